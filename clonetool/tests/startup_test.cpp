// The start-up: which systems it refuses, what it asks, what it records, and
// where the window appears.
#include <QTimer>

#include "WPerm.h"
#include "main_window_fixture.h"
#include "shell.h"
#include "text.h"

namespace {

using mwtest::MainWindowTest;
using mwtest::ScopedSetting;

// Releases are compared as numbers: 10.0.0 passes even though it sorts before 7.9.0 as text, while
// 6.8 and Linux, which has no number, fail.
TEST(StartupVersionTest, KernelReleasesFrom790OnPassAndPickTheirEngine) {
  const struct {
    const char *release;
    bool passes;
    const char *engine;
  } cases[] = {
      {"7.9.0", true, "qel_3"},  {"7.8.0", false, ""},      {"8.0.0", true, "qel_4"},
      {"8.11.1", true, "qel_4"}, {"9.8.0", true, "qel_4"},  {"10.0.0", true, "qel_4"},
      {"6.8", false, ""},        {"Linux", false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.release);
    ScopedSetting release(platform::kDarwinRelease, c.release);
    // A bare WMain that is never opened is enough to call CheckOSVersion.
    EXPECT_EQ(WMain().CheckOSVersion(), c.passes);
  }
}

class Startup : public MainWindowTest {};

TEST_F(Startup, TooOldASystemEndsAfterItsDialogAndWritesNoPreferences) {
  ScopedSetting release(platform::kDarwinRelease, "7.8.0");
  globals::Authenticated = false;  // as at program start: quitting asks nothing
  // One answer, for the single incompatibility dialog.
  answers_.Queue(fw::testing::Answer::Action);
  WMain &w = Open();
  ASSERT_EQ(answers_.Transcript().size(), 1u);
  const auto &dialog = answers_.Transcript()[0];
  EXPECT_EQ(dialog.message, "Incompatible Mac OS X Version");
  EXPECT_EQ(dialog.explanation, "qelCLONE is not compatible with versions of Mac OS X prior to 10.3.9.");
  EXPECT_EQ(dialog.buttons, std::vector<std::string>{"OK"});
  EXPECT_TRUE(fw::App().QuitRequested());
  EXPECT_FALSE(w.Visible());
  // Refused before any preferences are stored, so the file is never created.
  EXPECT_FALSE(mwtest::fs::exists(prefsFile()));
  EXPECT_EQ(w.puSource->ListCount(), 1);  // no volume was listed
}

TEST_F(Startup, AGoodSystemRecordsTheEngineAndItsFolderAndShowsTheOptions) {
  const struct {
    const char *release, *processor, *platform, *engine;
  } cases[] = {{"7.9.0", "ppc", "7", "qel_3"}, {"10.8.0", "i386", "10", "qel_4"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.release);
    ScopedSetting release(platform::kDarwinRelease, c.release);
    ScopedSetting processor(platform::kDarwinProcessor, c.processor);
    // Start-up must overwrite the stale InstallPath, while LastSource survives the rewrite.
    mwtest::WriteFile(prefsFile(), "LastSource=Old Disk\nInstallPath=/moved/away\n");
    WMain &w = Open();
    EXPECT_FALSE(fw::App().QuitRequested());
    EXPECT_EQ(globals::Platform, c.platform);
    EXPECT_EQ(globals::Processor, c.processor);
    EXPECT_EQ(globals::QEL, c.engine);
    EXPECT_EQ(globals::LastSource, "Old Disk");

    // InstallPath holds the tool's folder as one shell word.
    const std::string prefs = mwtest::ReadFile(prefsFile());
    // The text after InstallPath= up to the next line end.
    const std::string installPath = fw::NthField(fw::NthField(prefs, "InstallPath=", 2), "\n", 1);
    EXPECT_EQ(installPath, globals::QELPath);
    fw::Shell sh;
    // The path goes to the shell unquoted, so a folder containing blanks only works if InstallPath
    // holds them escaped; pwd -P resolves links so the result can be compared with the canonical
    // folder.
    sh.Execute("cd " + installPath + " && pwd -P");
    EXPECT_EQ(fw::Trim(sh.Result()), mwtest::fs::canonical(fw::App().ExecutableFolder()).string());
    EXPECT_NE(prefs.find("LastSource=Old Disk\n"), std::string::npos);

    EXPECT_TRUE(w.Visible());
    EXPECT_TRUE(w.gbOptions->Visible());
    EXPECT_FALSE(w.gbCloning->Visible());
    EXPECT_EQ(w.gbCloning->Top(), 420);
    EXPECT_EQ(w.stVersion->Text(), "Version: " + fw::App().ShortVersion);
    const fw::ScreenInfo screen = fw::Screen();
    EXPECT_EQ(w.Left(), (screen.AvailableWidth - 616) / 2);
    EXPECT_EQ(w.Top(), (screen.AvailableHeight - 386) / 3);
    ASSERT_NE(w.e, nullptr);
    EXPECT_EQ(w.e->Handle(), 0);  // made, not yet in the status area
    EXPECT_FALSE(fw::WinExists<WSplash>());
    w.Close();
    // Clears the quit request so the next case starts without one.
    fw::testing::ResetQuit();
  }
  // Neither case asked or told anything.
  EXPECT_TRUE(answers_.Transcript().empty());
}

TEST_F(Startup, CancelledAuthenticationQuitsWithoutAMessage) {
  globals::Authenticated = false;
  // Runs from the event loop that Open enters while the authentication window waits, and pushes
  // PushButton2 to cancel it.
  QTimer::singleShot(0, [] {
    ASSERT_TRUE(fw::WinExists<WPerm>());
    fw::Win<WPerm>().PushButton2->Push();
  });
  WMain &w = Open();
  EXPECT_TRUE(fw::App().QuitRequested());
  EXPECT_FALSE(w.Visible());
  EXPECT_TRUE(answers_.Transcript().empty());
  // Quitting at this point writes no preferences.
  EXPECT_FALSE(mwtest::fs::exists(prefsFile()));
}

TEST_F(Startup, WatchModeAtStartKeepsTheWindowHiddenWithTheListsFilled) {
  // Watch mode is read from the preferences before the window would be shown.
  mwtest::WriteFile(prefsFile(), "WatcherModeDefault=true\n");
  WMain &w = Open();
  EXPECT_FALSE(w.Visible());
  // More rows than the prompt: the volumes are listed even though the window stays hidden.
  EXPECT_GT(w.puSource->ListCount(), 1);
  EXPECT_NE(Log().find("in Watch mode"), std::string::npos) << Log();
  ASSERT_NE(w.e, nullptr);
  EXPECT_NE(w.e->Handle(), 0) << "the status item stands for the window";
  EXPECT_TRUE(globals::MiniWindow);
  // Closes the status item made for watch mode.
  w.e->Close();
}

}  // namespace
