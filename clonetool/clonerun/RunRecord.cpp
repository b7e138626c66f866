#include "RunRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "CloneRun.h"
#include "Debug.h"
#include "folderitem.h"
#include "privileges.h"
#include "settings.h"
#include "shell.h"
#include "shellquote.h"

namespace clonerun {
namespace {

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
std::string Escaped(const std::string &value) { return EscapedValue(value); }
std::string Unescaped(const std::string &value) { return UnescapedValue(value); }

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

bool Digits(const std::string &s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only what WriteRunRecord writes is a record: a line of any other form, or
// no process number, makes the whole text something else.
std::optional<Record> Parse(const std::string &text) {
  Record r;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string key = line.substr(0, eq), value = Unescaped(line.substr(eq + 1));
    if (key == "pid") r.pid = value;
    else if (key == "started") r.started = value;
    else if (key == "boot") r.boot = value;
    else if (key == "autobackup") r.automaticBackupPaused = value == "paused";
    else if (key == "fseventsd") r.daemonUnloaded = value == "unloaded";
    else if (key == "file") r.files.push_back(value);
    else if (key == "channel") r.channelFolder = value;
    else return std::nullopt;
  }
  if (!Digits(r.pid)) return std::nullopt;
  return r;
}

// A text of any bytes on one line of a log, not too long.
std::string Shown(const std::string &text, size_t most = 400) {
  std::string out;
  for (unsigned char c : text.substr(0, most)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return text.size() > most ? out + "..." : out;
}

bool StillRunning(const Record &r) {
  const int pid = std::atoi(r.pid.c_str());
  if (pid <= 0 || r.boot != BootId()) return false;
  const std::string started = StartTicks(pid);
  return !started.empty() && started == r.started;
}

void LeftAlone(const std::string &named, const std::string &why) {
  Print("Left alone after the interrupted run: " + Shown(named) + " (" + why + ")");
}

// The folder and the last name of a path, as written.
std::pair<std::string, std::string> FolderAndName(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// A folder's path without doubled or trailing slashes, so that "/tmp/" and
// "/tmp" are one folder; "." and ".." stay, and make another folder.
std::string FolderText(const std::string &folder) {
  std::string out;
  for (char c : folder)
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool SameFolder(const std::string &a, const std::string &b) { return !a.empty() && FolderText(a) == FolderText(b); }

enum class Made { File, ChannelFolder };

// The channel's folder holds nothing but the socket the tool listened on.
bool RemoveChannelFolder(int folder, const std::string &name, const std::string &named) {
  const int channel = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (channel < 0) {
    LeftAlone(named, std::strerror(errno));
    return false;
  }
  struct stat st;
  bool ok = true;
  if (fstatat(channel, "sudo.sock", &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid()) {
      LeftAlone(named, "its sudo.sock is not a socket of this user");
      ok = false;
    } else if (unlinkat(channel, "sudo.sock", 0) != 0) {
      LeftAlone(named, std::string("cannot remove its socket: ") + std::strerror(errno));
      ok = false;
    }
  }
  close(channel);
  if (!ok) return false;
  if (unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) {
    LeftAlone(named, errno == ENOTEMPTY || errno == EEXIST ? std::string("holds more than the channel's socket")
                                                            : std::strerror(errno));
    return false;
  }
  return true;
}

// An entry the run made is removed as the user, never as root, found by its
// name in the folder it was made in without following a link at either, and
// only while it is still the user's and of the kind the run made: a link or
// another user's file planted at its name in a shared folder stays.
void RemoveMade(const std::string &named, const std::string &folderPath, const std::string &name, Made made) {
  // The folder is the tool's own setting, not the record's, and may be a
  // link (a TMPDIR in the user's home); the entry in it is never followed.
  const int folder = open(FolderText(folderPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    LeftAlone(named, "cannot open its folder " + Shown(folderPath) + ": " + std::strerror(errno));
    return;
  }
  struct stat st;
  bool removed = false;
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      Print("Already gone after the interrupted run: " + Shown(named));
    else
      LeftAlone(named, std::strerror(errno));
  } else if (S_ISLNK(st.st_mode)) {
    LeftAlone(named, "a symbolic link");
  } else if (made == Made::File && !S_ISREG(st.st_mode)) {
    LeftAlone(named, "not a regular file");
  } else if (made == Made::ChannelFolder && !S_ISDIR(st.st_mode)) {
    LeftAlone(named, "not a folder");
  } else if (st.st_uid != getuid()) {
    LeftAlone(named, "owned by another user");
  } else if (made == Made::ChannelFolder) {
    removed = RemoveChannelFolder(folder, name, named);
  } else if (unlinkat(folder, name.c_str(), 0) == 0) {
    removed = true;
  } else {
    LeftAlone(named, std::strerror(errno));
  }
  close(folder);
  if (removed) Print("Removed after the interrupted run: " + Shown(named));
}

// A file the record names: the "/tmp/" marker, or the status or messages
// file, directly in the folder the tool makes it in.
void RemoveLeftFile(const std::string &path) {
  const auto [folder, name] = FolderAndName(path);
  const bool inMarkerFolder = SameFolder(folder, TmpMarkerFolder());
  const bool inRunFileFolder = SameFolder(folder, RunFileFolder());
  if (inMarkerFolder && IsMarkerName(name))
    RemoveMade(path, TmpMarkerFolder(), name, Made::File);
  else if (inRunFileFolder && IsRunFileName(name))
    RemoveMade(path, RunFileFolder(), name, Made::File);
  else if (inMarkerFolder || inRunFileFolder)
    LeftAlone(path, "not a name a run gives its files");
  else
    LeftAlone(path, "not directly in a temporary folder the tool uses");
}

void RemoveLeftChannelFolder(const std::string &path) {
  const auto [folder, name] = FolderAndName(path);
  if (!SameFolder(folder, fw::PrivilegeChannelParent())) {
    LeftAlone(path, "not directly in a temporary folder the tool uses");
  } else if (!fw::IsPrivilegeChannelFolderName(name)) {
    LeftAlone(path, "not a name a run gives its privilege channel");
  } else if (name == FolderAndName(FolderAndName(fw::PrivilegeChannelPath()).first).second) {
    LeftAlone(path, "the privilege channel this start uses");
  } else {
    RemoveMade(path, fw::PrivilegeChannelParent(), name, Made::ChannelFolder);
  }
}

void RemoveRecord() {
  RemoveRunRecord();
  if (access(RunRecordPath().c_str(), F_OK) == 0)
    Print("Cannot remove " + RunRecordPath() + ": the next start will find it again");
}

// The record as written: through sudo when the user cannot read it (it is
// written through sudo, under the user's umask and sudo's own); nothing when
// it cannot be read at all.
std::optional<std::string> ReadRecord() {
  fw::TextInputStream in(RunRecordPath());
  if (in.IsOpen()) return in.ReadAll();
  fw::Shell sh;
  sh.Execute("sudo cat " + platform::ShellWord(RunRecordPath()));
  if (sh.ErrorCode() != 0) return std::nullopt;
  return sh.Result();
}

// What the recovery says is kept while the debug log is off: it runs at the
// start, before anyone can turn the log on.
struct KeptLines {
  KeptLines() { fw::Win<Debug>().KeepLinesWhileOff(true); }
  ~KeptLines() { fw::Win<Debug>().KeepLinesWhileOff(false); }
  KeptLines(const KeptLines &) = delete;
  KeptLines &operator=(const KeptLines &) = delete;
};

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
  // Written beside its place and moved there, so that a start reading it
  // meanwhile finds the whole record or none, never a part.
  const std::string why = ReplaceSystemFile(RunRecordPath(), RunRecordPath() + ".new", Text(r));
  if (!why.empty()) Print("Cannot record the run in " + RunRecordPath() + ": " + why);
}

void RemoveRunRecord() {
  if (access(RunRecordPath().c_str(), F_OK) != 0) return;
  SudoWithPassword("rm -f " + platform::ShellWord(RunRecordPath()));
}

void RecoverInterruptedRun() {
  if (access(RunRecordPath().c_str(), F_OK) != 0) return;
  const KeptLines kept;
  const std::optional<std::string> read = ReadRecord();
  if (!read) {
    Print("Cannot read " + RunRecordPath() + ": left as it is, nothing was put back");
    return;
  }
  const std::string &text = *read;
  const std::optional<Record> r = Parse(text);
  if (!r) {
    // Whatever it says was paused or left may be wrong: nothing is acted on.
    Print("Dropped " + RunRecordPath() + ": not a record this tool writes, so nothing was put back (" + Shown(text) +
          ")");
    RemoveRecord();
    return;
  }
  if (StillRunning(*r)) {
    Print("A clone of another qelCLONE (process " + r->pid + ") is running");
    return;
  }
  Print("The last clone was interrupted: putting back what it paused");
  RefreshPrivileges();
  fw::Shell sh;
  sh.Mode = 0;
  if (r->daemonUnloaded) RestartFseventsd(sh);
  if (r->automaticBackupPaused) ResumeAutomaticBackup(sh);
  for (const std::string &f : r->files) RemoveLeftFile(f);
  if (!r->channelFolder.empty()) RemoveLeftChannelFolder(r->channelFolder);
  RemoveRecord();
}

}  // namespace clonerun
