// Pictures of the foundation's windows for a person to look at, written to
// the build folder ("screenshots/").
#include <gtest/gtest.h>

#include <filesystem>

#include "Debug.h"
#include "WAbout.h"
#include "WPerm.h"
#include "WPrefs.h"
#include "globals.h"

namespace fs = std::filesystem;

namespace {

template <class W>
void shoot(W &w, const std::string &name) {
  fs::create_directories(CLONETOOL_SCREENSHOTS);
  const fs::path file = fs::path(CLONETOOL_SCREENSHOTS) / name;
  fs::remove(file);
  w.Refresh();
  ASSERT_TRUE(w.SaveScreenshot(file.string())) << file;
  EXPECT_GT(fs::file_size(file), 1000u) << file;
}

TEST(Screenshots, FoundationWindows) {
  globals::SetStartValues();
  WAbout &about = fw::Win<WAbout>();
  shoot(about, "about.png");
  about.Close();

  WPrefs &prefs = fw::Win<WPrefs>();
  prefs.TabPanel1->SetValue(0);
  shoot(prefs, "preferences-general.png");
  prefs.TabPanel1->SetValue(1);
  shoot(prefs, "preferences-clone-watch.png");
  prefs.Close();

  WPerm &perm = fw::Win<WPerm>();
  perm.efPasswd->SetText("password");
  shoot(perm, "authenticate.png");
  perm.Close();

  Debug &debug = fw::Win<Debug>();
  debug.DebugEnabled = true;
  debug.Print("Retrieving device info for /Volumes/Backup\\ HD");
  debug.Print("GetDeviceInfo: exit");
  debug.Show();
  shoot(debug, "debug-log.png");
  debug.Close();
}

}  // namespace
