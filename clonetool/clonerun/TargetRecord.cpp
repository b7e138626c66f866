#include "TargetRecord.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "CloneRun.h"
#include "shell.h"
#include "shellquote.h"
#include "settings.h"
#include "volumes.h"

namespace clonerun {
namespace {

const std::string kMarkerKey = "marker=", kTargetKey = "target=";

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
  const std::string path = platform::ShellWord(record), written = platform::ShellWord(beside);
  fw::Shell sh;
  sh.Mode = 0;
  // Moved into place whole: a reader finds the old record or the new one.
  sh.ExecuteFeeding("sudo tee " + written + " >/dev/null && sudo mv -f " + written + " " + path,
                    TargetRecordText(markerText, target));
  if (sh.ErrorCode() == 0) return true;
  Print("Cannot record the target in " + record + ": " + sh.Result());
  return false;
}

}  // namespace clonerun
