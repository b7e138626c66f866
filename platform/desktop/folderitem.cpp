/*
 * Wraps a path string and answers each question with a fresh stat, lstat, user or group lookup, or
 * extended-attribute call, so only the path and an optional volume name are stored. Text files are
 * read whole into a TextInputStream or written through a TextOutputStream. The FolderItem methods
 * hand these streams out only when opening succeeded. Special folders come from settings and the
 * XDG user-dirs file, and volumes are listed again on every call.
 */
#include "folderitem.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "settings.h"
#include "shellquote.h"
#include "volumes.h"

namespace fw {

// Trailing slashes go but a lone root stays: "/a/b//" becomes "/a/b" and "///" becomes "/", so
// Name and Parent never see an empty last part.
FolderItem::FolderItem(const std::string& path) : path_(path) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
}

std::string FolderItem::Name() const {
  if (!volumeName_.empty()) return volumeName_;
  if (path_ == "/") {
    auto vols = platform::ListVolumes();
    // The root takes the first volume's name only when that volume is mounted at "/"; otherwise it
    // is "/" itself.
    return !vols.empty() && vols[0].mountPoint == "/" ? vols[0].name : "/";
  }
  size_t slash = path_.rfind('/');
  // "/home/a/b.txt" gives "b.txt"; a path without a slash is its own name.
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

std::string FolderItem::ShellPath() const { return platform::ShellWord(path_); }

bool FolderItem::Exists() const {
  struct stat st;
  // lstat, so a link whose target is gone still exists; Directory uses stat and follows links.
  return !path_.empty() && lstat(path_.c_str(), &st) == 0;
}

bool FolderItem::Directory() const {
  struct stat st;
  return !path_.empty() && stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FolderItem FolderItem::Parent() const {
  if (path_.empty() || path_ == "/") return FolderItem();
  size_t slash = path_.rfind('/');
  if (slash == std::string::npos) return FolderItem();
  // "/a" gives "/" and "/a/b" gives "/a"; a relative name without a slash gives a null item.
  return FolderItem(slash == 0 ? "/" : path_.substr(0, slash));
}

FolderItem FolderItem::Child(const std::string& name) const {
  if (name.empty()) return *this;
  // Avoids a doubled slash under the root: Child("x") of "/" is "/x".
  return FolderItem(path_ == "/" ? "/" + name : path_ + "/" + name);
}

std::string FolderItem::Owner() const {
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) return "";
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // With no entry or a failed lookup, the numeric id is returned as text; an unreadable path gives
  // "".
  if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &res) == 0 && res != nullptr) return pw.pw_name;
  return std::to_string(st.st_uid);
}

std::string FolderItem::Group() const {
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) return "";
  struct group gr, *res = nullptr;
  char buf[4096];
  if (getgrgid_r(st.st_gid, &gr, buf, sizeof buf, &res) == 0 && res != nullptr) return gr.gr_name;
  return std::to_string(st.st_gid);
}

int FolderItem::Permissions() const {
  struct stat st;
  // 07777 keeps the set-id and sticky bits with rwx; a failed stat gives 0.
  return stat(path_.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : 0;
}

std::string FolderItem::PermissionsOctal() const {
  char buf[16];
  // Octal without a leading zero: 0755 gives "755", a failed stat "0".
  std::snprintf(buf, sizeof buf, "%o", Permissions());
  return buf;
}

Date FolderItem::ModificationDate() const {
  struct stat st;
  return Date::FromUnix(stat(path_.c_str(), &st) == 0 ? st.st_mtime : 0);
}

bool FolderItem::Delete() {
  // Folders go through rmdir, which removes only empty ones; anything else is unlinked.
  if (Directory()) return rmdir(path_.c_str()) == 0;
  return unlink(path_.c_str()) == 0;
}

std::unique_ptr<TextOutputStream> FolderItem::CreateTextFile() {
  auto s = std::make_unique<TextOutputStream>(path_, false);
  // Callers test the pointer for null rather than calling IsOpen.
  return s->IsOpen() ? std::move(s) : nullptr;
}

std::unique_ptr<TextOutputStream> FolderItem::AppendToTextFile() {
  auto s = std::make_unique<TextOutputStream>(path_, true);
  return s->IsOpen() ? std::move(s) : nullptr;
}

std::unique_ptr<TextInputStream> FolderItem::OpenAsTextFile() const {
  auto s = std::make_unique<TextInputStream>(path_);
  return s->IsOpen() ? std::move(s) : nullptr;
}

// The Finder information attribute: 32 bytes, the file type in the first four.
static const char* kFinderInfo = "user.qel.finderinfo";

void FolderItem::SetMacType(const std::string& fourChars) {
  unsigned char info[32] = {0};
  // The existing attribute is read first so that its bytes after the type survive.
  getxattr(path_.c_str(), kFinderInfo, info, sizeof info);
  // Short types are padded with blanks and long ones cut to four: "ab" becomes "ab  ".
  for (int i = 0; i < 4; ++i) info[i] = i < static_cast<int>(fourChars.size()) ? fourChars[i] : ' ';
  bool zero = true;
  for (unsigned char c : info) zero = zero && c == 0;
  // All zeros happen only for four NUL characters with no other byte set; the attribute is then
  // removed.
  if (zero)
    removexattr(path_.c_str(), kFinderInfo);
  else
    setxattr(path_.c_str(), kFinderInfo, info, sizeof info, 0);  // best effort
}

std::string FolderItem::MacType() const {
  char info[32] = {0};
  if (getxattr(path_.c_str(), kFinderInfo, info, sizeof info) < 4) return "";
  return std::string(info, 4);
}

TextInputStream::TextInputStream(const std::string& path) {
  // A file that cannot be opened leaves ok_ false and the data empty.
  std::ifstream in(path, std::ios::binary);
  ok_ = in.is_open();
  std::stringstream ss;
  ss << in.rdbuf();
  data_ = ss.str();
}

std::string TextInputStream::ReadLine() {
  size_t start = pos_;
  while (pos_ < data_.size() && data_[pos_] != '\r' && data_[pos_] != '\n') ++pos_;
  std::string line = data_.substr(start, pos_ - start);
  if (pos_ < data_.size()) {
    // CR LF counts as one ending, so "a\r\nb\rc\n" yields "a", "b", "c", then EndOfFile, with no
    // empty line after the last ending.
    if (data_[pos_] == '\r' && pos_ + 1 < data_.size() && data_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
  }
  return line;
}

std::string TextInputStream::ReadAll() {
  std::string rest = data_.substr(pos_);
  pos_ = data_.size();
  return rest;
}

bool TextInputStream::EndOfFile() const { return pos_ >= data_.size(); }

// Binary mode writes "\n" unchanged; without append the file is truncated.
TextOutputStream::TextOutputStream(const std::string& path, bool append)
    : out_(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary) {}

namespace SpecialFolder {

FolderItem Preferences() {
  std::string c = platform::Setting("XDG_CONFIG_HOME");
  return FolderItem(c.empty() ? platform::Setting("HOME", "/tmp") + "/.config" : c);
}

FolderItem Desktop() {
  std::string home = platform::Setting("HOME", "/tmp");
  std::string dirs = Preferences().POSIXPath() + "/user-dirs.dirs";
  std::ifstream in(dirs);
  std::string line;
  while (std::getline(in, line)) {
    // Only lines starting "XDG_DESKTOP_DIR=" count; substr(16) skips that key.
    if (line.rfind("XDG_DESKTOP_DIR=", 0) != 0) continue;
    std::string v = line.substr(16);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // "$HOME/Desk" in quotes becomes home + "/Desk"; values still not absolute are skipped and the
    // first absolute one wins.
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    if (!v.empty() && v[0] == '/') return FolderItem(v);
  }
  return FolderItem(home + "/Desktop");
}

FolderItem Temporary() { return FolderItem(platform::Setting("TMPDIR", "/tmp")); }

}  // namespace SpecialFolder

int VolumeCount() { return static_cast<int>(platform::ListVolumes().size()); }

FolderItem Volume(int index) {
  auto vols = platform::ListVolumes();
  if (index < 0 || index >= static_cast<int>(vols.size())) return FolderItem();
  FolderItem f(vols[index].mountPoint);
  // The name makes Name report it and IsVolumeRoot true.
  f.SetVolumeName(vols[index].name);
  return f;
}

bool IsNetworkVolume(const FolderItem& item) {
  if (item.IsNull()) return false;
  auto v = platform::VolumeOfPath(item.POSIXPath());
  return v.found && v.volume.network;
}

std::string KindMBS(const FolderItem& item) {
  if (item.IsNull() || !item.Exists()) return "";
  // Only items made by Volume carry a volume name, so FolderItem("/") reports "Folder".
  if (item.IsVolumeRoot()) return "Volume";
  return item.Directory() ? "Folder" : "Document";
}

}  // namespace fw
