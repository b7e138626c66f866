/*
 * Keeps the one record of the clone run in hand and the helpers the run's start, cancel and
 * completion share. BeginRun resets the record and makes two per-run files in the temporary
 * folder, and EndRun removes them. Marker names derive from the source's name, shortened by a hash
 * when too long, and the marker is touched and later written only when it is a plain file of this
 * user with one name. Privileged commands go through sudo. Engine output is read into the record,
 * and the engines are found through /proc and killed by pid.
 */
#include "CloneRun.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include "Debug.h"
#include "RunRecord.h"
#include "WMain.h"
#include "globals.h"
#include "privileges.h"
#include "settings.h"
#include "shell.h"
#include "shellquote.h"
#include "tempname.h"
#include "text.h"
#include "watch.h"

namespace clonerun {
namespace {

constexpr const char *kDaemon = "/System/Library/LaunchDaemons/com.apple.fseventsd";
constexpr const char *kTimeMachine = "/Library/Preferences/com.apple.TimeMachine";
// ReadEngineOutput keeps at most this many of the newest output bytes in run.tail.
constexpr size_t kTailBytes = 4096;
const std::string kMarkerPrefix = "QCMarker-";
const std::string kTargetRecordPrefix = "QCTarget-";
// The longest name of a file in a folder.
constexpr size_t kLongestFileName = 255;

bool Darwin9OrLater() { return fw::Val(globals::Platform) >= 9; }

std::string Password() { return fw::Unbackslash(globals::passwd); }

// pid -> (parent, process group, command name) of every process now.
struct ProcessInfo {
  int parent = 0;
  int group = 0;
  std::string name;
};

// An empty map when /proc cannot be opened; EngineProcesses then finds no engine and
// KillEngineProcesses does nothing.
std::map<int, ProcessInfo> Processes() {
  std::map<int, ProcessInfo> all;
  DIR *d = opendir("/proc");
  if (d == nullptr) return all;
  while (dirent *e = readdir(d)) {
    // Entries that are not numbers give 0 from atoi and are skipped.
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    // A process may end between the open and the read (the read then fails
    // with ESRCH): it is left out, as one already gone.
    const int fd = open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0) continue;
    const std::string stat(buf, static_cast<size_t>(n));
    // "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ProcessInfo p;
    p.name = stat.substr(open + 1, close - open - 1);
    char state = 0;
    // The state is read only to step past it; a line without all three fields leaves the process
    // out.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &p.parent, &p.group) != 3) continue;
    all[pid] = p;
  }
  closedir(d);
  return all;
}

const char *const kRunFileKinds[] = {"status", "messages"};
constexpr const char *kRunFilePrefix = "qelclone-";

// An empty file of this user for the run, in the temporary folder; empty
// when none could be made.
std::string MakeRunFile(const std::string &what) {
  // mkstemp fills in the unique part and creates the file readable only by its owner, so two runs
  // never share a file; only the name is kept.
  std::string name = platform::UniqueNameTemplate(RunFileFolder() + "/" + kRunFilePrefix + what + "-");
  const int fd = mkstemp(name.data());
  if (fd < 0) return "";
  close(fd);
  return name;
}

}  // namespace

void Print(const std::string &line) { fw::Win<Debug>().Print(line); }

uint64_t LeadingNumber(const std::string &s) {
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// One record for the whole life of the tool, made on the first call.
Run &CurrentRun() {
  static Run run;
  return run;
}

// EndRun first removes the last run's files. Assigning a fresh Run clears tail, archiveSeen,
// messages and targetUsedAtStart, while the generation goes on counting: a last run of 4 makes
// this one 5. A file mkstemp could not make stays empty, and the completion then takes the create
// side's status as 0.
void BeginRun(const std::string &sourceName, bool incremental) {
  EndRun();
  Run &run = CurrentRun();
  const uint64_t generation = run.generation + 1;
  run = Run();
  run.generation = generation;
  run.sourceName = sourceName;
  run.incremental = incremental;
  run.statusFile = MakeRunFile(kRunFileKinds[0]);
  run.messagesFile = MakeRunFile(kRunFileKinds[1]);
}

std::string RunFileFolder() { return platform::Setting("TMPDIR", "/tmp"); }

bool IsRunFileName(const std::string &name) {
  return std::any_of(std::begin(kRunFileKinds), std::end(kRunFileKinds), [&](const char *kind) {
    return platform::IsUniqueName(name, std::string(kRunFilePrefix) + kind + "-");
  });
}

// Generation, messages and tail stay, so the next BeginRun keeps counting. A second call does
// nothing more, as the names are already cleared.
void EndRun() {
  Run &run = CurrentRun();
  for (std::string *file : {&run.statusFile, &run.messagesFile}) {
    if (!file->empty()) unlink(file->c_str());
    file->clear();
  }
  run.sourceName.clear();
  run.targetName.clear();
  run.targetIdentity.clear();
}

// With a 9-byte prefix and a 300-byte name the whole is 309 bytes, over 255; the tail of a dash
// and 16 hex digits is 17 bytes, so 238 bytes are kept before it and the result is at most 255.
std::string SourceFileName(const std::string &prefix, const std::string &sourceName) {
  const std::string name = prefix + sourceName;
  if (name.size() <= kLongestFileName) return name;
  // FNV-1a: fixed by its definition, so every build names a marker alike.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : sourceName) hash = (hash ^ c) * 0x100000001b3ull;
  char tail[18];
  std::snprintf(tail, sizeof tail, "-%016llx", static_cast<unsigned long long>(hash));
  size_t keep = kLongestFileName - std::strlen(tail);
  // Never half a character: cut before a UTF-8 continuation byte.
  while (keep > prefix.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + tail;
}

std::string MarkerName(const std::string &sourceName) { return SourceFileName(kMarkerPrefix, sourceName); }

std::string TargetRecordPath(const std::string &sourceName) {
  return platform::SystemPath("/etc/") + SourceFileName(kTargetRecordPrefix, sourceName);
}

// "a\b" then a line end gives "a\\b\n" on one line. UnescapedValue reads it back; any other
// escaped character stands for itself, and a lone trailing backslash is kept.
std::string EscapedValue(const std::string &value) {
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

std::string UnescapedValue(const std::string &value) {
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

// Needs at least one character after the prefix, and no slash, so a path is not taken for a name.
bool IsMarkerName(const std::string &name) {
  return name.size() > kMarkerPrefix.size() && name.compare(0, kMarkerPrefix.size(), kMarkerPrefix) == 0 &&
         name.find('/') == std::string::npos;
}

std::string TmpMarkerFolder() { return platform::SystemPath("/tmp"); }
std::string TmpMarker(const std::string &sourceName) { return TmpMarkerFolder() + "/" + MarkerName(sourceName); }
std::string EtcMarker(const std::string &sourceName) { return platform::SystemPath("/etc/") + MarkerName(sourceName); }
std::string EtcFolder() { return platform::SystemPath("/etc"); }
std::string LastCloneStamp() { return watch::LastCloneStampPath(); }

bool TouchTmpMarker(const std::string &path) {
  // In a folder everyone writes to, a link planted at the marker's name
  // would make the run touch, and later move, a file of someone else's
  // choosing.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    Print("Cannot make the marker " + path + ": " + std::strerror(errno));
    return false;
  }
  struct stat st;
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() && st.st_nlink == 1 &&
                  futimens(fd, nullptr) == 0;
  close(fd);
  if (!ok) Print("The marker " + path + " is not a file of this user; it is left alone");
  return ok;
}

// The record reads like "completed 12.000000005" and a line end; 48 bytes hold the longest one
// (about 41).
bool RecordCompletion(const std::string &path, std::string *written) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char record[48];
  const int length = std::snprintf(record, sizeof record, "completed %lld.%09ld\n", static_cast<long long>(now.tv_sec),
                                   static_cast<long>(now.tv_nsec));
  const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    Print("Cannot record the completion in the marker " + path + ": " + std::strerror(errno));
    return false;
  }
  struct stat st;
  // Another name of the same file (a link planted in the folder everyone
  // writes to) would have the run overwrite a file of someone's choosing.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() && st.st_nlink == 1;
  if (ok) {
    // The access time is left as it is and the modification time is put back to what it was before
    // the truncate and write, so the marker still shows the run's start.
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ok = ftruncate(fd, 0) == 0 && write(fd, record, static_cast<size_t>(length)) == length &&
         futimens(fd, times) == 0 && fsync(fd) == 0;
    if (!ok) Print("Cannot record the completion in the marker " + path + ": " + std::strerror(errno));
    if (ok && written) *written = std::string(record, static_cast<size_t>(length));
  } else {
    Print("The marker " + path + " is not a file of this user; it is left alone");
  }
  close(fd);
  return ok;
}

void RemoveTmpMarker(const std::string &sourceName) {
  // An empty name means no run is in hand (EndRun clears it); the rm then runs as the user,
  // without sudo.
  if (sourceName.empty()) return;
  fw::Shell sh;
  sh.Mode = 0;
  sh.Execute("rm " + platform::DoubleQuotedWord(TmpMarker(sourceName)));
}

bool MarkerMayMove(const std::string &path) {
  struct stat st;
  // lstat looks at a link standing at the name rather than where it points, so a link is never
  // moved.
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == getuid() && st.st_nlink == 1;
}

void RefreshPrivileges() { fw::RefreshPrivileges(Password()); }

void SudoWithPassword(const std::string &command) { fw::SudoRun(Password(), command); }

std::string ReplaceSystemFile(const std::string &path, const std::string &beside, const std::string &text) {
  fw::Shell sh;
  sh.Mode = 0;
  // The text reaches tee on its standard input; the move runs only when tee succeeded. On failure
  // the shell's output, or the exit status when it printed nothing, is returned.
  sh.ExecuteFeeding("sudo tee " + platform::ShellWord(beside) + " >/dev/null && sudo mv -f " +
                        platform::ShellWord(beside) + " " + platform::ShellWord(path),
                    text);
  if (sh.ErrorCode() == 0) return "";
  const std::string out = sh.Result();
  return out.empty() ? "exit status " + std::to_string(sh.ErrorCode()) : out;
}

bool AutomaticBackupOn(fw::Shell &sh) {
  if (!Darwin9OrLater()) return false;
  RefreshPrivileges();
  sh.Execute(std::string("sudo defaults read ") + kTimeMachine + " \"AutoBackup\"");
  // On only when the first line of the answer is exactly "1".
  return fw::NthField(fw::ReplaceLineEndings(sh.Result(), fw::EndOfLine), fw::EndOfLine, 1) == "1";
}

void PauseTimeMachine(fw::Shell &sh) {
  // Remembered so that RestoreTimeMachine switches back on only what this tool switched off.
  globals::TimeMachine = true;
  sh.Execute(std::string("sudo defaults write ") + kTimeMachine + " \"AutoBackup\" -boolean no");
}

void RestoreTimeMachine(fw::Shell &sh) {
  if (!Darwin9OrLater() || !globals::TimeMachine) return;
  ResumeAutomaticBackup(sh);
}

void ResumeAutomaticBackup(fw::Shell &sh) {
  sh.Execute(std::string("sudo defaults write ") + kTimeMachine + " \"AutoBackup\" -boolean yes");
}

void StopFseventsd(fw::Shell &sh) {
  Print("Stopping fseventsd");
  sh.Execute(std::string("sudo launchctl unload ") + kDaemon);
}

void RestartFseventsd(fw::Shell &sh) {
  Print("Restarting fseventsd");
  sh.Execute(std::string("sudo launchctl load ") + kDaemon);
}

// The same load as RestartFseventsd, after a privilege refresh, then automatic backup; the run
// record goes last.
void RestoreServices() {
  fw::Shell sh;
  sh.Mode = 0;
  Print("Restarting fseventsd");
  RefreshPrivileges();
  sh.Execute(std::string("sudo launchctl load ") + kDaemon);
  RestoreTimeMachine(sh);
  RemoveRunRecord();
}

std::string ReadEngineOutput() {
  std::string text = fw::Win<WMain>().bSh->ReadAll();
  if (text.empty()) return text;
  Run &run = CurrentRun();
  run.messages.TakeOutput(text);
  run.tail += text;
  // The search runs on the tail after the new text is added, so a mark split across two reads is
  // still found; the trim comes after it. A 4000-byte tail and 200 new bytes make 4200, searched,
  // then the first 104 go.
  if (!run.archiveSeen && run.tail.find("archive ID =") != std::string::npos) run.archiveSeen = true;
  if (run.tail.size() > kTailBytes) run.tail.erase(0, run.tail.size() - kTailBytes);
  return text;
}

std::vector<int> EngineProcesses() {
  const int shell = fw::Win<WMain>().bSh->ProcessGroup();
  std::vector<int> engines;
  if (shell <= 0) return engines;
  const std::map<int, ProcessInfo> all = Processes();
  // The command's process group, and whatever descends from it (a sudo
  // may start its command in a session of its own).
  std::set<int> pipe;
  // Seeds with the shell's process group and the group's leader; every pid put in the set comes
  // from `all`, so the at() below finds it.
  for (const auto &[pid, p] : all)
    if (p.group == shell || pid == shell) pipe.insert(pid);
  // Adds children of members until a whole pass adds none, reaching descendants in other groups or
  // sessions.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto &[pid, p] : all)
      if (!pipe.count(pid) && pipe.count(p.parent)) grew = pipe.insert(pid).second || grew;
  }
  // Only processes named as globals::QEL are returned, not the shells and sudo around them.
  for (int pid : pipe)
    if (all.at(pid).name == globals::QEL) engines.push_back(pid);
  return engines;
}

void KillEngineProcesses() {
  const std::vector<int> engines = EngineProcesses();
  if (engines.empty()) return;
  std::string pids;
  for (int pid : engines) pids += " " + std::to_string(pid);
  fw::Shell sh;
  sh.Mode = 0;
  // One kill for all pids; it relies on a privilege refresh made just before, as StopEngines does.
  sh.Execute("sudo kill -KILL" + pids);
}

}  // namespace clonerun
