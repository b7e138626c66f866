// The main window running real clones: the engines beside the test program,
// directory volumes and the system folders in the scratch folder (see
// main_window_fixture.h), the file-system event daemon loaded and Time
// Machine's automatic backup on in the command stand-ins' state. What the
// run's steps left behind: the Mac commands the stand-ins were called as
// (the state folder's log), and a way to put a command of the test's own in
// front of a stand-in.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "CloneRun.h"
#include "WEditXpath.h"
#include "WExcludeAdd.h"
#include "WStandby.h"
#include "main_window_fixture.h"
#include "shell.h"
#include "shellquote.h"
#include "text.h"

namespace crtest {

namespace fs = std::filesystem;
using fw::testing::Answer;
using mwtest::ReadFile;
using mwtest::WriteFile;

inline const char *const kPassword = "Zebra-4711-pw";

// The stored form of a password: a backslash before every character.
inline std::string Backslashed(const std::string &pw) {
  std::string out;
  for (char c : pw) out += std::string("\\") + c;
  return out;
}

// Output and exit status of a shell command run for the test itself.
struct Ran {
  int status;
  std::string out;
};
inline Ran Sh(const std::string &command) {
  fw::Shell sh;
  sh.Mode = 0;
  sh.Execute(command);
  return {sh.ErrorCode(), sh.Result()};
}

inline void SetTimes(const fs::path &p, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  lutimes(p.c_str(), tv);
}

class CloneRunTest : public mwtest::MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    globals::passwd = Backslashed(kPassword);
    WriteFile(scratch() / "state" / "launchctl", "com.apple.fseventsd=loaded\n");
    SetAutoBackup("1");
  }
  // A test may end with the exclusion editor or its add sheet still open;
  // closing one may bring the other back to the front.
  void TearDown() override {
    if (fw::WinExists<WStandby>()) fw::Win<WStandby>().Close();
    for (bool open = true; open;) {
      open = false;
      if (fw::WinExists<WExcludeAdd>()) fw::Win<WExcludeAdd>().Close(), open = true;
      if (fw::WinExists<WEditXpath>()) fw::Win<WEditXpath>().Close(), open = true;
    }
    MainWindowTest::TearDown();
  }

  fs::path system() const { return scratch() / "system"; }
  fs::path Volume(const std::string &name) const { return volumes() / name; }
  // A volume's path as the tool writes it into a command, and so as the
  // stand-ins' log shows it.
  std::string ShellPathOf(const std::string &name) const { return platform::ShellWord(Volume(name).string()); }
  fs::path EtcMarker(const std::string &name) const { return system() / "etc" / ("QCMarker-" + name); }
  fs::path TmpMarker(const std::string &name) const { return system() / "tmp" / ("QCMarker-" + name); }
  fs::path LastClone() const { return system() / "etc" / "lastclone"; }

  void SetAutoBackup(const std::string &v) { WriteFile(TimeMachineState(), "AutoBackup=" + v + "\n"); }
  std::string AutoBackup() const { return ReadFile(TimeMachineState()); }
  bool DaemonLoaded() const {
    return ReadFile(scratch() / "state" / "launchctl").find("com.apple.fseventsd=loaded") != std::string::npos;
  }

  // Lets the event loop run until the condition holds; false after the
  // time limit (wall seconds).
  static bool WaitUntil(const std::function<bool()> &done, double seconds = 300) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      fw::App().DoEvents(20);
    }
    return true;
  }
  static bool WaitForRunEnd(WMain &w, double seconds = 300) {
    return WaitUntil([&] { return !globals::Cloning && !w.bSh->IsRunning(); }, seconds);
  }

  // Chooses the volumes and the mode, then presses Start.
  void StartClone(WMain &w, const std::string &source, const std::string &target, bool incremental = false) {
    ASSERT_TRUE(Choose(*w.puSource, source));
    ASSERT_TRUE(Choose(*w.puClone, target));
    w.rbCloneMode[incremental ? 1 : 0]->SetValue(true);
    w.pbClone->Push();
  }

  // Processes working in this test's scratch folder, the test's own aside:
  // what a run started (its shells, the stand-ins, the engines).
  std::vector<int> OurProcesses() const {
    std::vector<int> found;
    DIR *d = opendir("/proc");
    if (d == nullptr) return found;
    while (dirent *e = readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0 || pid == getpid()) continue;
      std::error_code ec;
      const std::string cwd = fs::read_symlink(std::string("/proc/") + e->d_name + "/cwd", ec).string();
      if (!ec && cwd.rfind(scratch().string(), 0) == 0) found.push_back(pid);
    }
    closedir(d);
    return found;
  }
  // The engine processes among them.
  std::vector<int> OurEngines() const {
    std::vector<int> found;
    for (int pid : OurProcesses())
      if (Trimmed(ReadFile("/proc/" + std::to_string(pid) + "/comm")) == globals::QEL) found.push_back(pid);
    return found;
  }

  // The engine's tree comparison: exit status 0 and "trees equal" when equal
  // (options: see the tool, such as --source-paths).
  static Ran Compare(const fs::path &a, const fs::path &b, const std::string &options = "") {
    return Sh("python3 " + platform::ShellWord(std::string(CLONETOOL_SOURCE_ROOT) + "/engine/tests/tools/treecompare.py") +
              " " + platform::ShellWord(a.string()) + " " + platform::ShellWord(b.string()) + options);
  }

  // A tree nobody here wrote (part of the system's documentation), with
  // owners, modes, kinds of entry and Mac attributes a clone has to carry.
  void MakeSourceTree(const fs::path &root) {
    Ran r = Sh("cp -a /usr/share/doc/[a-c]* " + platform::ShellWord(root.string()));
    ASSERT_EQ(r.status, 0) << r.out;
    r = Sh("cd " + platform::ShellWord(root.string()) +
           " && mkdir -p extra/sub && chmod 1777 extra && chmod 0700 extra/sub"
           " && printf 'script' >extra/tool && chmod 4755 extra/tool"
           " && printf 'linked' >extra/one && ln extra/one extra/two && ln extra/one extra/sub/three"
           " && mkfifo extra/pipe && ln -s ../nowhere extra/dangling"
           " && truncate -s 5M extra/sparse && printf x | dd of=extra/sparse bs=1 seek=3000000 conv=notrunc status=none"
           " && head -c 600000 /dev/urandom >extra/big"
           " && touch -d '1999-12-31 23:59' extra/sub extra/one");
    ASSERT_EQ(r.status, 0) << r.out;
    if (geteuid() == 0) {
      r = Sh("cd " + platform::ShellWord(root.string()) +
             " && mknod extra/null c 1 3 && chown -R 1:1 extra/sub && chown -h 7:8 extra/dangling && chown 2:3 extra/big");
      ASSERT_EQ(r.status, 0) << r.out;
    }
    const std::string tool = (root / "extra" / "tool").string();
    const char finder[32] = "APPLqelC";
    ASSERT_EQ(setxattr(tool.c_str(), "user.qel.finderinfo", finder, sizeof finder, 0), 0);
    const std::string fork(3000, 'r');
    ASSERT_EQ(setxattr(tool.c_str(), "user.qel.rsrc", fork.data(), fork.size(), 0), 0);
  }

  // Entries every clone leaves out, made in the source; RemoveExcluded takes
  // them out again after the clone (keeping their folders' times), so that
  // the rest compares whole.
  const std::vector<std::string> kExcluded = {
      "private/var/db/BootCache.playlist", ".fseventsd/0000001", "private/var/db/volinfo.database",
      "System/Library/Extensions.mkext",   "private/var/vm/swapfile0", "private/tmp/scratch",
      "var/log/system.log",               ".Spotlight-V100",           "extra/sub/.Spotlight-V100"};
  void MakeExcluded(const fs::path &root) {
    for (const std::string &rel : kExcluded) {
      fs::create_directories((root / rel).parent_path());
      WriteFile(root / rel, "left out");
    }
  }
  void RemoveExcluded(const fs::path &root) { RemoveKeepingTimes(root, kExcluded); }
  // Takes entries out of a tree, keeping their folders' times.
  static void RemoveKeepingTimes(const fs::path &root, const std::vector<std::string> &rels) {
    for (const std::string &rel : rels) {
      const fs::path parent = (root / rel).parent_path();
      struct stat st;
      ASSERT_EQ(lstat(parent.c_str(), &st), 0) << rel;
      fs::remove_all(root / rel);
      SetTimes(parent, st.st_mtime);
    }
  }

  // Opens the main window with the two volumes chosen, and marks the log.
  WMain &OpenWithVolumes(const std::string &source = "Sample Source", const std::string &target = "Sample Target") {
    WMain &w = Open();
    EXPECT_TRUE(Choose(*w.puSource, source));
    EXPECT_TRUE(Choose(*w.puClone, target));
    MarkLog();
    return w;
  }

  // The stand-ins' calls since the last mark, one line each: the command and
  // its arguments as shell words.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines = LogLines();
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(mark_, lines.size())), lines.end());
  }
  // The same without the "sudo" lines that wrap each privileged command.
  std::vector<std::string> MacCalls() const {
    std::vector<std::string> out;
    for (const std::string &c : Calls())
      if (c.rfind("sudo ", 0) != 0) out.push_back(c);
    return out;
  }
  void MarkLog() { mark_ = LogLines().size(); }

  // Puts a command of the test's own in front of the stand-in of that name:
  // the tool's shells then find the script first. The other stand-ins stay.
  // An empty script takes the test's command away again.
  void Override(const std::string &name, const std::string &script) {
    const fs::path dir = scratch() / "tools";
    if (!fs::exists(dir)) {
      fs::create_directories(dir);
      for (const auto &e : fs::directory_iterator(standIns_)) fs::create_symlink(e.path(), dir / e.path().filename());
      tools_ = std::make_unique<platform::ScopedSetting>(platform::kToolsBin, dir.string());
    }
    fs::remove(dir / name);
    if (script.empty()) {
      if (fs::exists(StandIn(name))) fs::create_symlink(StandIn(name), dir / name);
      return;
    }
    WriteFile(dir / name, "#!/bin/sh\n" + script + "\n");
    fs::permissions(dir / name, fs::perms::owner_all);
  }
  // The engines beside the tool, in a folder of the test's own (which
  // globals::QELPath is to name, as a shell word), with the extracting one
  // held: while `hold` exists it is given only the first `passed` bytes of
  // the archive, and then, when `until` is a shell condition, more a few
  // kilobytes at a time until it holds; while `full` exists its target is
  // out of space (writes to files fail with ENOSPC). A cancel or kill stops
  // the holding too.
  fs::path HeldEngines(const fs::path &hold, long passed = 0, const fs::path &full = {},
                       const std::string &until = "") {
    const fs::path engines = scratch() / "held-engines";
    const std::string real = fs::path(CLONETOOL_PROGRAM).parent_path().string();
    fs::create_directories(engines);
    fs::copy_file(real + "/qelxpat", engines / "qelxpat", fs::copy_options::overwrite_existing);
    std::string preload;
#ifdef QEL_FULL_DISK_LIBRARY
    if (!full.empty())
      preload = "  export QEL_FULL_DISK=" + platform::ShellWord(full.string()) +
                " LD_PRELOAD=" + platform::ShellWord(QEL_FULL_DISK_LIBRARY) + "\n";
#endif
    const std::string held = platform::ShellWord(hold.string()), engine = platform::ShellWord(real + "/qel_4");
    // Passed on until the condition holds or the archive ends (a step that
    // passed nothing), one program per step so that a loaded machine still
    // moves the archive along.
    const std::string more = until.empty() ? ""
                                           : " while [ -e " + held + " ] && ! { " + until +
                                                 "; }; do case \"$(LC_ALL=C dd bs=65536 count=1 iflag=fullblock "
                                                 "2>&1 >&3)\" in '0+0 records in'*) break ;; esac; done 3>&1;";
    WriteFile(engines / "qel_4", "#!/bin/sh\ncase \"$1\" in -x*)\n" + preload + "  if [ -e " + held +
                                     " ]; then\n    { head -c " + std::to_string(passed) + ";" + more + " while [ -e " +
                                     held + " ]; do sleep 0.05; done; cat; } | " + engine +
                                     " \"$@\"\n    exit $?\n  fi ;;\nesac\nexec " + engine + " \"$@\"\n");
    fs::permissions(engines / "qel_4", fs::perms::owner_all);
    return engines;
  }

  // The stand-in's own program, for a script that calls it after all.
  std::string StandIn(const std::string &name) const { return standIns_ + "/" + name; }

  static int ModeOf(const fs::path &p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }

 private:
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines = fw::Split(ReadFile(scratch() / "state" / "log"), "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  size_t mark_ = 0;
  const std::string standIns_ = fw::Shell::ToolsFolder();
  std::unique_ptr<platform::ScopedSetting> tools_;

  fs::path TimeMachineState() const {
    return scratch() / "state" / "defaults-_Library_Preferences_com.apple.TimeMachine";
  }
  static std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
};

}  // namespace crtest
