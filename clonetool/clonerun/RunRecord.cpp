#include "RunRecord.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>

#include "CloneRun.h"
#include "folderitem.h"
#include "privileges.h"
#include "settings.h"
#include "shell.h"
#include "shellquote.h"

namespace clonerun {
namespace {

// The privilege channel's folder is made by the tool under this name.
constexpr const char *kChannelFolderPrefix = "qelclone-";

// A process is known by its number, the time it started (in clock ticks
// since boot) and the boot: a number used again by a later process, or
// after a restart, is not the same process.
std::string StartTicks(int pid) {
  const std::string stat = fw::TextInputStream("/proc/" + std::to_string(pid) + "/stat").ReadAll();
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // From the state (field 3) to the start time (field 22).
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return "";
  return field;
}

std::string BootId() {
  std::string id = fw::TextInputStream("/proc/sys/kernel/random/boot_id").ReadAll();
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// Values may hold any character a file name does: line ends and
// backslashes are written escaped.
std::string Escaped(const std::string &value) {
  std::string out;
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string Unescaped(const std::string &value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      ++i;
      out += value[i] == 'n' ? '\n' : value[i];
    } else {
      out += value[i];
    }
  }
  return out;
}

struct Record {
  std::string pid, started, boot;
  bool automaticBackupPaused = false;
  bool daemonUnloaded = false;
  std::vector<std::string> files;
  std::string channelFolder;
};

std::string Text(const Record &r) {
  std::string text = "pid=" + r.pid + "\nstarted=" + r.started + "\nboot=" + r.boot + "\n";
  if (r.automaticBackupPaused) text += "autobackup=paused\n";
  if (r.daemonUnloaded) text += "fseventsd=unloaded\n";
  for (const std::string &f : r.files)
    if (!f.empty()) text += "file=" + Escaped(f) + "\n";
  if (!r.channelFolder.empty()) text += "channel=" + Escaped(r.channelFolder) + "\n";
  return text;
}

Record Parse(const std::string &text) {
  Record r;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = Unescaped(line.substr(eq + 1));
    if (key == "pid") r.pid = value;
    else if (key == "started") r.started = value;
    else if (key == "boot") r.boot = value;
    else if (key == "autobackup") r.automaticBackupPaused = value == "paused";
    else if (key == "fseventsd") r.daemonUnloaded = value == "unloaded";
    else if (key == "file") r.files.push_back(value);
    else if (key == "channel") r.channelFolder = value;
  }
  return r;
}

bool StillRunning(const Record &r) {
  const int pid = std::atoi(r.pid.c_str());
  if (pid <= 0 || r.boot != BootId()) return false;
  const std::string started = StartTicks(pid);
  return !started.empty() && started == r.started;
}

bool OwnedByThisUser(const struct stat &st) { return st.st_uid == getuid(); }

// What the run left is removed as the user, never as root: a record that
// names something else removes nothing the user could not remove anyway.
void RemoveLeftFile(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) || !OwnedByThisUser(st)) {
    Print("Left alone after the interrupted run: " + path);
    return;
  }
  if (unlink(path.c_str()) == 0) Print("Removed after the interrupted run: " + path);
}

void RemoveChannelFolder(const std::string &folder) {
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) return;
  const std::string name = std::filesystem::path(folder).filename().string();
  if (!S_ISDIR(st.st_mode) || !OwnedByThisUser(st) || name.rfind(kChannelFolderPrefix, 0) != 0) {
    Print("Left alone after the interrupted run: " + folder);
    return;
  }
  unlink((folder + "/sudo.sock").c_str());
  if (rmdir(folder.c_str()) == 0) Print("Removed after the interrupted run: " + folder);
}

}  // namespace

std::string RunRecordPath() { return platform::SystemPath("/etc/QCRunning"); }

void WriteRunRecord(bool pausesAutomaticBackup) {
  const Run &run = CurrentRun();
  Record r;
  r.pid = std::to_string(getpid());
  r.started = StartTicks(getpid());
  r.boot = BootId();
  r.automaticBackupPaused = pausesAutomaticBackup;
  r.daemonUnloaded = true;
  r.files = {TmpMarker(run.sourceName), run.statusFile, run.messagesFile};
  r.channelFolder = std::filesystem::path(fw::PrivilegeChannelPath()).parent_path().string();
  fw::Shell sh;
  sh.ExecuteFeeding("sudo tee " + platform::ShellWord(RunRecordPath()) + " >/dev/null", Text(r));
  if (sh.ErrorCode() != 0) Print("Cannot record the run in " + RunRecordPath() + ": " + sh.Result());
}

void RemoveRunRecord() {
  if (access(RunRecordPath().c_str(), F_OK) != 0) return;
  SudoWithPassword("rm -f " + platform::ShellWord(RunRecordPath()));
}

void RecoverInterruptedRun() {
  const std::string text = fw::TextInputStream(RunRecordPath()).ReadAll();
  if (text.empty()) return;
  const Record r = Parse(text);
  if (StillRunning(r)) {
    Print("A clone of another qelCLONE (process " + r.pid + ") is running");
    return;
  }
  Print("The last clone was interrupted: putting back what it paused");
  RefreshPrivileges();
  fw::Shell sh;
  sh.Mode = 0;
  if (r.daemonUnloaded) RestartFseventsd(sh);
  if (r.automaticBackupPaused) ResumeAutomaticBackup(sh);
  for (const std::string &f : r.files) RemoveLeftFile(f);
  if (!r.channelFolder.empty()) RemoveChannelFolder(r.channelFolder);
  SudoWithPassword("rm -f " + platform::ShellWord(RunRecordPath()));
}

}  // namespace clonerun
