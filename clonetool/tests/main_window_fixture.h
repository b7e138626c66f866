// The main window under test: built by its accessor as at program start,
// against volumes of the test's own (a mountinfo file with a disk, a network
// volume, a disk image, a CD and a read-only disk, and directory volumes in a
// scratch folder), with the command stand-ins keeping their state in the
// scratch folder, the preferences there too, dialogs answered from a queue
// and the debug log recording. The tool's system folders (markers, last-clone
// stamp), the engines' execution log and the temporary files lie in the
// scratch folder as well, so that nothing writes to the machine's /etc or
// /tmp.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "App.h"
#include "Debug.h"
#include "WMain.h"
#include "WSplash.h"
#include "globals.h"
#include "settings.h"
#include "testing.h"

namespace mwtest {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const fs::path &p, const std::string &text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

using ScopedSetting = platform::ScopedSetting;

class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest() {
    fs::create_directories(volumes());
    fs::create_directories(scratch_ / "state");
    fs::create_directories(scratch_ / "config");
    fs::create_directories(scratch_ / "system" / "etc");
    fs::create_directories(scratch_ / "system" / "tmp");
    fs::create_directories(scratch_ / "run");
  }
  ~MainWindowTest() override {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }

  void SetUp() override {
    globals::SetStartValues();
    globals::Authenticated = true;
    fw::testing::ResetQuit();
    fw::testing::SetSystemLogSink([](int, const std::string &) {});
    // The pumps of the listing wait 50 ms at a time; the test clock runs faster.
    fw::testing::SetTimeScale(10);
    answers_.OnUnanswered = [](const fw::testing::DialogRecord &r) {
      ADD_FAILURE() << "unexpected dialog: " << r.message;
    };
    fw::Win<Debug>().DebugEnabled = true;
    AddVolume("Sample Source");
    AddVolume("Sample Target");
  }

  void TearDown() override {
    if (fw::WinExists<WMain>()) fw::Win<WMain>().Close();
    // A closed window lingers until the end of the tests, and with it the
    // status item it showed: that must not stay on screen into the next test.
    for (QWidget *top : QApplication::topLevelWidgets())
      if (top->objectName() == "qelCLONEStatusItem") top->hide();
    if (fw::WinExists<WSplash>()) fw::Win<WSplash>().Close();
    if (fw::WinExists<Debug>()) fw::Win<Debug>().Close();
    fw::testing::ResetQuit();
    fw::testing::SetTimeScale(1);
    fw::testing::SetSystemLogSink(nullptr);
    globals::SetStartValues();
    EXPECT_EQ(answers_.Pending(), 0u) << "answers left unused";
  }

  // The window as the program builds it at start: its Open runs the start-up.
  WMain &Open() { return fw::Win<WMain>(); }

  fs::path volumes() const { return scratch_ / "volumes"; }
  fs::path scratch() const { return scratch_; }
  fs::path prefsFile() const { return scratch_ / "config" / kApplicationIdentifier; }
  // The folder that stands for /etc.
  fs::path systemFolder() const { return scratch_ / "system" / "etc"; }
  void AddVolume(const std::string &name) { fs::create_directories(volumes() / name); }
  // The sizes df reports for a directory volume, in kilobytes.
  void GiveSizes(const std::string &name, int64_t size, int64_t used, int64_t available) {
    std::ofstream out(scratch_ / "state" / "df", std::ios::app);
    out << (volumes() / name).string() << "=" << size << " " << used << " " << available << "\n";
  }
  std::string Log() const { return fw::Win<Debug>().Output->Text(); }
  // Empties the debug log before a step whose lines are looked for: the log
  // keeps only its newest text, so a place in it moves once it is full.
  void ClearLog() const { fw::Win<Debug>().Output->SetText(""); }
  // The end of the debug log, where a run's end and the engines' messages
  // are: a failure shows it first, ahead of anything a long log would push
  // out of sight.
  std::string LogEnd(size_t bytes = 4000) const {
    const std::string log = Log();
    return log.size() > bytes ? "[...]" + log.substr(log.size() - bytes) : log;
  }

  // Chooses the row of that text, as a user would; false when there is none.
  static bool Choose(fw::PopupMenu &popup, const std::string &row) {
    for (int i = 0; i < popup.ListCount(); ++i) {
      if (popup.List(i) != row) continue;
      popup.SetListIndex(i);
      return true;
    }
    return false;
  }
  static std::vector<std::string> RowsOf(const fw::PopupMenu &popup) {
    std::vector<std::string> rows;
    for (int i = 0; i < popup.ListCount(); ++i) rows.push_back(popup.List(i));
    return rows;
  }

  fw::testing::DialogAnswerer answers_;

 private:
  static fs::path MakeScratch() {
    std::string t = (fs::temp_directory_path() / "qelmain-XXXXXX").string();
    return mkdtemp(t.data());
  }
  fs::path scratch_ = MakeScratch();
  ScopedSetting mountinfo_{platform::kMountInfo, std::string(CLONETOOL_TESTDATA) + "/mountinfo.txt"};
  ScopedSetting dirVolumes_{platform::kDirectoryVolumes, (scratch_ / "volumes").string()};
  ScopedSetting state_{platform::kStateFolder, (scratch_ / "state").string()};
  ScopedSetting config_{"XDG_CONFIG_HOME", (scratch_ / "config").string()};
  ScopedSetting release_{platform::kDarwinRelease, "10.8.0"};
  ScopedSetting systemRoot_{platform::kSystemRoot, (scratch_ / "system").string()};
  ScopedSetting execLog_{"QELEXECLOG", (scratch_ / "qelexeclog").string()};
  ScopedSetting tmpdir_{"TMPDIR", (scratch_ / "run").string()};
};

// A window's picture for a person to look at, in the build folder's
// "screenshots/".
template <class W>
void Shoot(W &w, const std::string &name) {
  fs::create_directories(CLONETOOL_SCREENSHOTS);
  const fs::path file = fs::path(CLONETOOL_SCREENSHOTS) / name;
  fs::remove(file);
  w.Refresh();
  ASSERT_TRUE(w.SaveScreenshot(file.string())) << file;
  EXPECT_GT(fs::file_size(file), 1000u) << file;
}

}  // namespace mwtest
