/*
 * Tests small helpers against real files and the real event loop: File's name and path functions,
 * the user and process queries, the network-volume check, and DoEvents. In the DoEvents test,
 * TimerHost carries two timers, and the outer timer's action arms the probe and then calls
 * DoEvents again. A nested call must only sleep, so the probe fires only after the outer action
 * returns.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "CarbonDeclares.h"
#include "File.h"
#include "globals.h"
#include "timer.h"
#include "window.h"

namespace fs = std::filesystem;

namespace {

TEST(FileModule, FilenameIsTheLastComponent) {
  const struct {
    const char *path, *name;
  } cases[] = {
      {"/Volumes/Backup HD/System", "System"},
      {"/Volumes/Backup HD/", ""},
      {"plain", "plain"},
      {"/", ""},
      {"", ""},
      {"a/b", "b"},
  };
  // A trailing slash gives an empty name, and a path with no slash is its own name.
  for (const auto &c : cases) EXPECT_EQ(File::filename(c.path), c.name) << c.path;
}

TEST(FileModule, POSIXPathOfPresentAndAbsentItems) {
  // The folder is named by the process id so parallel runs do not collide.
  const fs::path base = fs::temp_directory_path() / ("file_module_" + std::to_string(::getpid()));
  fs::create_directories(base / "present");
  EXPECT_EQ(File::POSIXPath(fw::FolderItem()), "");
  EXPECT_EQ(File::POSIXPath(fw::FolderItem("/")), "/");
  EXPECT_EQ(File::POSIXPath(fw::FolderItem((base / "present").string())), (base / "present").string());
  // The trailing slash is dropped.
  EXPECT_EQ(File::POSIXPath(fw::FolderItem((base / "present/").string())), (base / "present").string());
  // Absent items: the parent's path, "/" and the name, however deep.
  EXPECT_EQ(File::POSIXPath(fw::FolderItem((base / "absent/deeper").string())), (base / "absent/deeper").string());
  EXPECT_EQ(File::POSIXPath(fw::FolderItem("/no-such-top-folder")), "/no-such-top-folder");
  // NewFSRef succeeds only for an item that exists.
  EXPECT_TRUE(File::NewFSRef(fw::FolderItem((base / "present").string())).has_value());
  EXPECT_FALSE(File::NewFSRef(fw::FolderItem((base / "absent").string())).has_value());
  fs::remove_all(base);
}

TEST(CarbonDeclaresModule, UserNamesAndOwnProcess) {
  EXPECT_FALSE(CarbonDeclares::GetUserName(true).empty());
  EXPECT_FALSE(CarbonDeclares::GetUserName(false).empty());
  const auto psn = CarbonDeclares::GetCurrentProcess();
  ASSERT_TRUE(psn.has_value());
  // The low part of the process serial number is the POSIX process id.
  EXPECT_EQ(psn->lowLongOfPSN, static_cast<uint32_t>(::getpid()));
  CarbonDeclares::SetAppToFrontmost(std::nullopt);  // does nothing
  CarbonDeclares::SetAppToFrontmost();
}

TEST(IsNetworkVolumeHelper, AbsentItemAndLocalFolderAreNotNetwork) {
  EXPECT_FALSE(globals::IsNetworkVolume(fw::FolderItem()));
  EXPECT_FALSE(globals::IsNetworkVolume(fw::FolderItem(fs::temp_directory_path().string())));
}

// A window that only carries timers for the event-loop test.
class TimerHost : public fw::Window {
 public:
  // Both are set by CreateControls, and the test gives each one an Action.
  fw::Timer *outer = nullptr;
  fw::Timer *probe = nullptr;

 protected:
  // Kept hidden, since the window only hosts timers.
  void Layout() override { SetVisible(false); }
  void CreateControls() override {
    outer = AddItem<fw::Timer>("outer");
    probe = AddItem<fw::Timer>("probe");
  }
};

TEST(DoEvents, ANestedCallOnlySleeps) {
  TimerHost &host = fw::Win<TimerHost>();
  bool nestedSawLoop = false, probeFiredInside = false, probeFired = false, outerRan = false;
  bool loopFlagAfterInner = false;
  host.probe->Action = [&] { probeFired = true; };
  host.outer->Action = [&] {
    outerRan = true;
    nestedSawLoop = globals::InEventLoop;
    // Armed with period 1 and mode 1 while the outer action runs, so it is already due during the
    // nested DoEvents.
    host.probe->SetPeriod(1);
    host.probe->SetMode(1);
    // A pumping call here would deliver the probe.
    globals::DoEvents(30);
    probeFiredInside = probeFired;
    loopFlagAfterInner = globals::InEventLoop;
  };
  host.outer->SetPeriod(1);
  host.outer->SetMode(1);
  // Pumps in 10 steps, up to 200 times, and stops once the outer timer has run and the probe has
  // fired.
  for (int i = 0; i < 200 && !(outerRan && probeFired); ++i) globals::DoEvents(10);
  EXPECT_TRUE(outerRan);
  EXPECT_TRUE(nestedSawLoop);
  EXPECT_FALSE(probeFiredInside);
  EXPECT_TRUE(loopFlagAfterInner);
  EXPECT_TRUE(probeFired);  // the outer pump delivers it afterwards
  // Cleared once the outermost pump returns.
  EXPECT_FALSE(globals::InEventLoop);
  host.Close();
}

}  // namespace
