// Pictures of the foundation's windows for a person to look at, written to
// the build folder ("screenshots/").
#include <gtest/gtest.h>

#include <filesystem>

#include "Debug.h"
#include "WAbout.h"
#include "WPerm.h"
#include "WPrefs.h"
#include "globals.h"
#include "main_window_fixture.h"

namespace fs = std::filesystem;

namespace {

// Each window is fetched with Win, put into a state worth seeing, shot with Shoot into the named
// PNG, and closed before the next one.
TEST(Screenshots, FoundationWindows) {
  // Start values, so the windows show defaults rather than settings left by earlier tests.
  globals::SetStartValues();
  WAbout &about = fw::Win<WAbout>();
  mwtest::Shoot(about, "about.png");
  about.Close();

  WPrefs &prefs = fw::Win<WPrefs>();
  // Values 0 and 1 of TabPanel1 pick the two tabs, which are shot in turn.
  prefs.TabPanel1->SetValue(0);
  mwtest::Shoot(prefs, "preferences-general.png");
  prefs.TabPanel1->SetValue(1);
  mwtest::Shoot(prefs, "preferences-clone-watch.png");
  prefs.Close();

  WPerm &perm = fw::Win<WPerm>();
  perm.efPasswd->SetText("password");
  mwtest::Shoot(perm, "authenticate.png");
  perm.Close();

  Debug &debug = fw::Win<Debug>();
  debug.DebugEnabled = true;
  debug.Print("Retrieving device info for /Volumes/Backup\\ HD");
  debug.Print("GetDeviceInfo: exit");
  debug.Show();
  mwtest::Shoot(debug, "debug-log.png");
  debug.Close();
}

class MainWindowScreenshots : public mwtest::MainWindowTest {};

TEST_F(MainWindowScreenshots, BothLayoutsAndTheSplash) {
  // The sizes are given before Open, so the size labels in the shot come from these numbers.
  GiveSizes("Sample Source", 488281250, 183105468, 305175782);
  GiveSizes("Sample Target", 976562500, 1024, 976561476);
  WMain &w = Open();
  ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
  ASSERT_TRUE(Choose(*w.puClone, "Sample Target"));
  w.cbVerifyPerms->SetValue(true);
  mwtest::Shoot(w, "main-options.png");

  // Captions and progress values are set by hand, so the cloning layout is shot mid-run without
  // starting a clone.
  w.bbStatusBar->SetCaption(globals::kMiniMonitor());
  w.pbClone->SetCaption(globals::kCancel());
  w.CloningWindow();
  w.stFilename->SetText("/Documents/Letters/hello.txt");
  w.pbFileProgress->SetValue(40);
  w.pbTotalProgress->SetMaximum(1000);
  w.pbTotalProgress->SetValue(350);
  w.stByteTotal->SetText(w.stSourceUsed->Text());
  w.stBytecount->SetText("61.04G");
  mwtest::Shoot(w, "main-cloning.png");
  // Back to the options layout before the splash is shot.
  w.OptionWindow();

  WSplash &splash = fw::Win<WSplash>();
  splash.stVolName->SetText("Sample Source");
  mwtest::Shoot(splash, "splash.png");
  splash.Close();
}

}  // namespace
