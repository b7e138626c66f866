#include "TargetRecord.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "CloneRun.h"
#include "shell.h"
#include "shellquote.h"
#include "settings.h"
#include "volumes.h"

namespace clonerun {
namespace {

const std::string kMarkerKey = "marker=", kTargetKey = "target=";
const std::string kRecordPrefix = "QCTarget-";
// What a record names once a run of another source has written its
// target, or once an erase of it started: no volume's identity (those begin
// "uuid:" or "folder:"), so no target matches it.
const std::string kWrittenOver = "written over", kErased = "erased";

struct Record {
  bool valid = false;
  std::string markerText, target;
};

// Exactly the two lines the tool writes; anything else is no record.
Record Parse(const std::string &text) {
  Record r;
  std::istringstream lines(text);
  std::string marker, target, more;
  if (!std::getline(lines, marker) || !std::getline(lines, target) || std::getline(lines, more)) return r;
  if (marker.rfind(kMarkerKey, 0) != 0 || target.rfind(kTargetKey, 0) != 0) return r;
  r.markerText = UnescapedValue(marker.substr(kMarkerKey.size()));
  r.target = UnescapedValue(target.substr(kTargetKey.size()));
  r.valid = !r.markerText.empty();
  return r;
}

// The names of the records in the system folder; false when it cannot be
// listed.
bool RecordNames(std::vector<std::string> *names, std::string *why) {
  DIR *d = opendir(EtcFolder().c_str());
  if (d == nullptr) {
    *why = std::strerror(errno);
    return false;
  }
  errno = 0;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > kRecordPrefix.size() && name.compare(0, kRecordPrefix.size(), kRecordPrefix) == 0)
      names->push_back(name);
    errno = 0;
  }
  const int error = errno;
  closedir(d);
  if (error != 0) {
    *why = std::strerror(error);
    return false;
  }
  return true;
}

// Makes one record stop vouching for the target, naming instead what
// happened to it; empty when done (or when it never vouched for it), else
// what went wrong.
std::string Withdraw(const std::string &path, const std::string &target, const std::string &instead) {
  // Only a plain file is ever read as a record.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 ? errno == ENOENT : !S_ISREG(st.st_mode)) return "";
  const FileRead read = ReadSystemFile(path);
  if (read.state == FileRead::Missing) return "";
  if (read.state == FileRead::Unreadable) {
    // Its target cannot be told: it goes, and its source's next update asks.
    fw::Shell sh;
    sh.Mode = 0;
    sh.Execute("sudo rm -f " + platform::ShellWord(path));
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      Print("Removed " + path + ", which could not be read: it may have named the target");
      return "";
    }
    return "it cannot be read, nor removed";
  }
  const Record r = Parse(read.text);
  // A record of no form the tool writes, or naming no target, or another
  // one, vouches for nothing here.
  if (!r.valid || r.target.empty() || r.target == kWrittenOver || r.target == kErased ||
      (!target.empty() && r.target != target))
    return "";
  const std::string why =
      ReplaceSystemFile(path, platform::SystemPath("/etc/QCTargetWrittenOver.new"), TargetRecordText(r.markerText, instead));
  if (why.empty()) Print("The record " + path + " no longer vouches for its target: " + instead);
  return why;
}

}  // namespace

std::string TargetIdentity(const std::string &volumeName) {
  for (const platform::MountedVolume &v : platform::ListVolumes())
    if (v.name == volumeName) return platform::VolumeIdentity(v);
  return "";
}

FileRead ReadSystemFile(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {errno == ENOENT ? FileRead::Missing : FileRead::Unreadable, ""};
  if (!S_ISREG(st.st_mode)) return {FileRead::Unreadable, ""};
  std::ifstream in(path, std::ios::binary);
  if (in.is_open()) {
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.bad()) return {FileRead::Read, text.str()};
  }
  // Written through sudo: the user may not be let to read it.
  fw::Shell sh;
  sh.Mode = 0;
  sh.Execute("sudo cat " + platform::ShellWord(path));
  if (sh.ErrorCode() != 0) return {FileRead::Unreadable, ""};
  return {FileRead::Read, sh.Result()};
}

std::string TargetRecordText(const std::string &markerText, const std::string &target) {
  return kMarkerKey + EscapedValue(markerText) + "\n" + kTargetKey + EscapedValue(target) + "\n";
}

Verdict Judge(const FileRead &marker, const FileRead &record, const std::string &target) {
  if (marker.state == FileRead::Missing) return {false, "no completed clone of this source is recorded"};
  if (marker.state == FileRead::Unreadable) return {false, "the marker cannot be read"};
  if (record.state == FileRead::Missing) {
    // A marker of an earlier build is empty, and recorded no target:
    // trusted as that build trusted it. One with a text is this build's,
    // which always leaves its record first.
    if (marker.text.empty()) return {true, "the marker records no target (an earlier build wrote it)"};
    return {false, "the record of its target is gone"};
  }
  if (record.state == FileRead::Unreadable) return {false, "the record of its target cannot be read"};
  const Record r = Parse(record.text);
  if (!r.valid) return {false, "the record of its target is not one the tool writes"};
  if (r.markerText != marker.text) return {false, "the record of its target belongs to another run"};
  if (r.target == kWrittenOver) return {false, "a run of another source has written its target since"};
  if (r.target == kErased) return {false, "an erase of its target has started since"};
  if (r.target.empty()) return {false, "the target of the last completed clone could not be told"};
  if (target.empty()) return {false, "this target cannot be told"};
  if (r.target != target) return {false, "the last completed clone of this source wrote another target"};
  return {true, "the last completed clone of this source wrote this target"};
}

Verdict MarkerVouchesFor(const std::string &sourceName, const std::string &target) {
  const FileRead marker = ReadSystemFile(EtcMarker(sourceName));
  // Only a marker that is there needs its record.
  const FileRead record = marker.state == FileRead::Read ? ReadSystemFile(TargetRecordPath(sourceName)) : FileRead{};
  return Judge(marker, record, target);
}

bool WriteTargetRecord(const std::string &sourceName, const std::string &markerText, const std::string &target) {
  const std::string record = TargetRecordPath(sourceName);
  // A name of the same length rule, so that a long source name still fits.
  const std::string beside = platform::SystemPath("/etc/") + SourceFileName("QCTargetNew-", sourceName);
  const std::string why = ReplaceSystemFile(record, beside, TargetRecordText(markerText, target));
  if (why.empty()) return true;
  Print("Cannot record the target in " + record + ": " + why);
  return false;
}

bool WithdrawClaimsOn(const std::string &target, const std::string &sourceName, bool erasing,
                      std::string *failures) {
  std::vector<std::string> names;
  std::string why;
  if (!RecordNames(&names, &why)) {
    *failures = EtcFolder() + ": " + why;
    Print("Cannot look for the records that name the target in " + *failures);
    return false;
  }
  const std::string own = SourceFileName(kRecordPrefix, sourceName);
  failures->clear();
  for (const std::string &name : names) {
    if (name == own && !erasing) continue;
    const std::string path = EtcFolder() + "/" + name;
    why = Withdraw(path, target, erasing ? kErased : kWrittenOver);
    if (why.empty()) continue;
    Print("Cannot withdraw the record " + path + " from the target: " + why);
    *failures += (failures->empty() ? "" : "\n") + path + ": " + why;
  }
  return failures->empty();
}

}  // namespace clonerun
