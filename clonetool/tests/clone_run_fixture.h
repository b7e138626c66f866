// The main window under test with a source and a target chosen among its
// directory volumes, and what the clone run's steps left behind: the Mac
// commands the stand-ins were called as (the state folder's log), and a way
// to put a command of the test's own in front of a stand-in.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "WMain.h"
#include "WStandby.h"
#include "folderitem.h"
#include "main_window_fixture.h"
#include "settings.h"
#include "shell.h"
#include "shellquote.h"
#include "text.h"

namespace crtest {

namespace fs = std::filesystem;

class CloneRunTest : public mwtest::MainWindowTest {
 protected:
  void TearDown() override {
    if (fw::WinExists<WStandby>()) fw::Win<WStandby>().Close();
    mwtest::MainWindowTest::TearDown();
  }

  // Opens the main window with the two sample volumes chosen.
  WMain &OpenWithVolumes(const std::string &source = "Sample Source", const std::string &target = "Sample Target") {
    WMain &w = Open();
    EXPECT_TRUE(Choose(*w.puSource, source));
    EXPECT_TRUE(Choose(*w.puClone, target));
    MarkLog();
    return w;
  }

  fs::path volume(const std::string &name) const { return volumes() / name; }
  // A volume's path as the tool writes it into a command, and so as the
  // stand-ins' log shows it.
  std::string shellPath(const std::string &name) const { return platform::ShellWord(volume(name).string()); }

  // The stand-ins' calls since the last mark, one line each: the command and
  // its arguments as shell words.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines = fw::Split(mwtest::ReadFile(scratch() / "state" / "log"), "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(mark_, lines.size())), lines.end());
  }
  // The same without the "sudo" lines that wrap each privileged command.
  std::vector<std::string> MacCalls() const {
    std::vector<std::string> out;
    for (const std::string &c : Calls())
      if (c.rfind("sudo ", 0) != 0) out.push_back(c);
    return out;
  }
  void MarkLog() {
    std::vector<std::string> lines = fw::Split(mwtest::ReadFile(scratch() / "state" / "log"), "\n");
    mark_ = lines.empty() ? 0 : lines.size() - (lines.back().empty() ? 1 : 0);
  }

  // Puts a command of the test's own in front of the stand-in of that name:
  // the tool's shells then find the script first. The other stand-ins stay.
  // An empty script takes the test's command away again.
  void Override(const std::string &name, const std::string &script) {
    const fs::path dir = scratch() / "tools";
    if (!fs::exists(dir)) {
      fs::create_directories(dir);
      for (const auto &e : fs::directory_iterator(fw::Shell::ToolsFolder()))
        fs::create_symlink(e.path(), dir / e.path().filename());
      tools_ = std::make_unique<mwtest::ScopedSetting>(platform::kToolsBin, dir.string());
    }
    fs::remove(dir / name);
    if (script.empty()) {
      if (fs::exists(StandIn(name))) fs::create_symlink(StandIn(name), dir / name);
      return;
    }
    mwtest::WriteFile(dir / name, "#!/bin/sh\n" + script + "\n");
    fs::permissions(dir / name, fs::perms::owner_all);
  }
  // The stand-in's own program, for a script that calls it after all.
  std::string StandIn(const std::string &name) const { return standIns_ + "/" + name; }

  static int ModeOf(const fs::path &p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  static std::vector<std::string> Entries(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  size_t mark_ = 0;
  const std::string standIns_ = fw::Shell::ToolsFolder();
  std::unique_ptr<mwtest::ScopedSetting> tools_;
};

}  // namespace crtest
