// Volume names are outside input: whatever they hold must reach the commands
// as a name and nothing else. A chosen volume may also be gone by the time
// it is used.
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "main_window_fixture.h"
#include "text.h"

namespace {

using mwtest::MainWindowTest;
namespace fs = std::filesystem;

// Double quotes, a $( ) substitution, backticks, a semicolon and a single quote: any shell that
// reinterprets this name would create a file whose name starts with "pwned".
const std::string kQuoting = "Evil \"$(touch pwned1)\" `touch pwned2` ; touch pwned3 it's";
// A line feed inside a command line would end it early and start the substitution as a command of
// its own.
const std::string kLineFeed = "Line\nfeed $(touch pwned4)";

// Each test runs in a fresh scratch "cwd" folder, so a payload run by a command would land there.
// TearDown goes back to the folder the test started in.
class VolumeSafety : public MainWindowTest {
 protected:
  // The commands run in the tool's working folder: a payload would land here.
  void SetUp() override {
    MainWindowTest::SetUp();
    fs::create_directories(scratch() / "cwd");
    ASSERT_EQ(chdir((scratch() / "cwd").c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    MainWindowTest::TearDown();
  }
  std::vector<std::string> Payloads() const {
    std::vector<std::string> found;
    // Looks in the working folder, the volumes folder and HOME. rfind with position 0 matches only
    // names that start with "pwned".
    for (const fs::path &dir : {scratch() / "cwd", volumes(), fs::path(std::getenv("HOME"))})
      for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("pwned", 0) == 0) found.push_back(e.path().string());
    return found;
  }
  bool Logged(const std::string &text) const { return Log().find(text) != std::string::npos; }

 private:
  // Set when the fixture is constructed, before SetUp changes folder, so TearDown can return
  // there.
  fs::path oldCwd_ = fs::current_path();
};

TEST_F(VolumeSafety, HostileNamesAreMeasuredAndRunNothing) {
  AddVolume(kQuoting);
  AddVolume(kLineFeed);
  WMain &w = Open();
  ASSERT_TRUE(Choose(*w.puSource, kQuoting));
  // The quoted name reached every command whole.
  EXPECT_EQ(w.SourceVol.front(), '\'');
  EXPECT_GT(w.sourceDInfo.Size, 0);
  EXPECT_EQ(w.sourceDInfo.fsType, "Directory");
  EXPECT_FALSE(w.sourceDInfo.bsdSlice.empty());
  EXPECT_FALSE(globals::SourceBootable) << "bless -info saw another folder";
  const std::vector<std::string> targets = RowsOf(*w.puClone);
  // The line-feed name is still offered as a target.
  EXPECT_NE(std::find(targets.begin(), targets.end(), kLineFeed), targets.end());

  ASSERT_TRUE(Choose(*w.puClone, kLineFeed));
  EXPECT_EQ(w.destVol.front(), '\'');
  EXPECT_TRUE(w.pbClone->Enabled());
  ASSERT_TRUE(Choose(*w.puSource, kLineFeed));
  // No "pwned" entry anywhere means no part of either name was run by the measuring commands or
  // the target check.
  EXPECT_EQ(Payloads(), std::vector<std::string>{});
}

TEST_F(VolumeSafety, AVanishedSourceGoesBackToThePromptAndRunsNoCommand) {
  WMain &w = Open();
  // The volume is removed after the listing but before it is chosen, so the pop-up still offers
  // it.
  fs::remove(volumes() / "Sample Source");
  ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
  EXPECT_EQ(w.puSource->ListIndex(), 0);
  EXPECT_EQ(w.SourceVol, "");
  EXPECT_FALSE(w.puClone->Enabled());
  EXPECT_EQ(globals::LastSource, "");
  EXPECT_TRUE(Logged("Volume Sample Source is no longer mounted")) << Log();
  EXPECT_FALSE(Logged("Source Drive is")) << Log();
  EXPECT_FALSE(Logged("Retrieving device info")) << Log();
}

TEST_F(VolumeSafety, AVanishedTargetGoesBackToThePromptAndRunsNoCommand) {
  WMain &w = Open();
  ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
  fs::remove(volumes() / "Sample Target");
  const std::string before = Log();
  ASSERT_TRUE(Choose(*w.puClone, "Sample Target"));
  EXPECT_EQ(w.puClone->ListIndex(), 0);
  EXPECT_EQ(w.destVol, "");
  EXPECT_FALSE(w.pbClone->Enabled());
  EXPECT_EQ(globals::LastTarget, "");
  // Only the log written after the target choice is checked, because the source choice logged
  // "Retrieving device info" earlier.
  const std::string added = Log().substr(before.size());
  EXPECT_NE(added.find("Volume Sample Target is no longer mounted"), std::string::npos) << added;
  EXPECT_EQ(added.find("Retrieving device info"), std::string::npos) << added;
  // Going back to the prompt shows no dialog.
  EXPECT_TRUE(answers_.Transcript().empty());
}

TEST_F(VolumeSafety, StartNeedsBothVolumesStillWhereTheyWereMeasured) {
  const fs::path elsewhere = scratch() / "elsewhere";
  fs::create_directories(elsewhere / "Sample Source");
  fs::create_directories(elsewhere / "Sample Target");
  const struct {
    const char *what;
    std::function<void()> change;
    bool sourceKept, targetKept;
  } cases[] = {
      {"nothing changed", [] {}, true, true},
      {"target removed", [&] { fs::remove(volumes() / "Sample Target"); }, true, false},
      {"source removed", [&] { fs::remove(volumes() / "Sample Source"); }, false, true},
      {"both mounted elsewhere", [&] { platform::SetSetting(platform::kDirectoryVolumes, elsewhere.string()); }, false,
       true},
  };
  WMain &w = Open();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case adds both volumes again, resets the volume folder setting, refreshes and chooses
    // again, so the previous case's change does not carry over.
    AddVolume("Sample Source");
    AddVolume("Sample Target");
    platform::SetSetting(platform::kDirectoryVolumes, volumes().string());
    w.pbRefreshVolumes->Push();
    ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
    ASSERT_TRUE(Choose(*w.puClone, "Sample Target"));
    c.change();
    const std::string before = Log();
    const bool kept = c.sourceKept && c.targetKept;
    // The closing message of the run, or the message about the volume
    // that is gone.
    answers_.Queue(fw::testing::Answer::Action);
    w.pbClone->Push();
    const std::string added = Log().substr(before.size());
    // "Platform type is" in the new log marks a run that started.
    const bool started = added.find("Platform type is") != std::string::npos;
    EXPECT_EQ(started, kept) << added;
    EXPECT_EQ(w.puSource->ListIndex() > 0, c.sourceKept);
    // When the source is the missing one, the target pop-up keeps its choice. The target is reset
    // only when it is the missing one and the source is still present.
    EXPECT_EQ(w.puClone->ListIndex() > 0, c.targetKept || !c.sourceKept);
    EXPECT_EQ(w.pbClone->Enabled(), started);
    if (!kept) {
      EXPECT_EQ(answers_.Transcript().back().message,
                c.sourceKept ? "Target Volume Preparation Failed" : "Source Volume Not Available");
      // The volumes by the names the user chose them by, not as shell words.
      const std::string &explanation = answers_.Transcript().back().explanation;
      EXPECT_NE(explanation.find("We are unable to copy your Sample Source to Sample Target."), std::string::npos)
          << explanation;
    }
    // A started run ends before the next case.
    for (int i = 0; i < 15000 && (globals::Cloning || w.bSh->IsRunning()); ++i) fw::App().DoEvents(20);
    EXPECT_FALSE(globals::Cloning);
  }
}

}  // namespace
