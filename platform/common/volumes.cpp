/*
 * Builds the volume list from mountinfo text. ParseMountInfo drops pseudo file systems and
 * over-mounted entries and moves "/" to the front. ListVolumes then drops mount points that are
 * not folders, names each volume from its by-label link or the tail of its mount point, adds
 * directory volumes, and renames duplicates. FindVolume and VolumeOfPath rebuild that list on each
 * call. VolumeIdentity keys a volume to its by-uuid link, or a directory volume to its inode and
 * birth time. MountPoints and IsMountPoint always read the live /proc mountinfo, whatever the
 * fixture setting says.
 */
#include "volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "settings.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// File-system types not in this set, including fuse types not named here, stay in the list.
const std::set<std::string>& PseudoFileSystems() {
  static const std::set<std::string> s = {
      "proc",     "sysfs",      "devtmpfs", "devpts",   "tmpfs",     "cgroup",   "cgroup2",
      "autofs",   "debugfs",    "tracefs",  "securityfs", "pstore",  "bpf",      "configfs",
      "fusectl",  "mqueue",     "hugetlbfs", "binfmt_misc", "efivarfs", "nsfs",  "squashfs",
      "rpc_pipefs", "ramfs",    "overlay.sys", "selinuxfs", "fuse.portal", "fuse.gvfsd-fuse"};
  return s;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit((unsigned char)s[i + 1]) &&
        std::isdigit((unsigned char)s[i + 2]) && std::isdigit((unsigned char)s[i + 3])) {
      // "\040" gives 0*64 + 4*8 + 0 = 32, a blank; i then skips the three digits.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// /dev/disk/by-label names escape unusual characters as \xNN.
std::string UnescapeHex(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      // "\x20" decodes to byte 0x20, a blank; i then skips the x and the two hex digits.
      out += static_cast<char>(std::strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string LabelOf(const std::string& source) {
  // Only sources under /dev/ are looked up. Both the source and each link are resolved with
  // canonical, so a source given through a symlink still matches its node.
  if (source.rfind("/dev/", 0) != 0) return "";
  std::error_code ec;
  fs::path dev = fs::canonical(source, ec);
  if (ec) return "";
  // A missing by-label folder sets ec, the loop runs zero times, and the label is "".
  for (const auto& e : fs::directory_iterator("/dev/disk/by-label", ec)) {
    std::error_code ec2;
    if (fs::canonical(e.path(), ec2) == dev && !ec2) return UnescapeHex(e.path().filename().string());
  }
  return "";
}

// The UUID of the file system on a device: the name of the link in the
// by-uuid folder that leads to the same device node.
std::string UuidOf(const std::string& source) {
  // Sources that are not absolute paths, such as "server:/share", have no device node and give "".
  if (source.empty() || source[0] != '/') return "";
  std::error_code ec;
  const fs::path dev = fs::canonical(source, ec);
  if (ec) return "";
  // QEL_DISK_BY_UUID can point at a test folder of links in place of the system one.
  for (const auto& e : fs::directory_iterator(Setting(kDiskByUuid, "/dev/disk/by-uuid"), ec)) {
    std::error_code ec2;
    if (fs::canonical(e.path(), ec2) == dev && !ec2) return UnescapeHex(e.path().filename().string());
  }
  return "";
}

// A slice name that survives the stand-ins' line forms: no apostrophes,
// commas, brackets, blanks or slashes.
std::string SliceOf(const std::string& source) {
  // "/dev/mapper/vg-root" becomes "mapper_vg-root"; an empty source gives "none".
  std::string s = source.rfind("/dev/", 0) == 0 ? source.substr(5) : source;
  for (char& c : s)
    if (c == '\'' || c == ',' || c == '(' || c == ')' || c == ' ' || c == '/' || c == '"' || c == '\\' ||
        static_cast<unsigned char>(c) < 32)
      c = '_';
  return s.empty() ? "none" : s;
}

std::string NameOf(const std::string& label, const std::string& mountPoint) {
  std::string name = label;
  if (name.empty()) {
    std::string mp = mountPoint;
    while (mp.size() > 1 && mp.back() == '/') mp.pop_back();
    size_t slash = mp.rfind('/');
    // "/media/u/Backup/" trims to "/media/u/Backup" and gives "Backup". "/" keeps its single
    // slash, so its tail is empty and the name becomes "Startup".
    name = slash == std::string::npos ? mp : mp.substr(slash + 1);
  }
  if (name.empty()) name = "Startup";
  // A volume name never holds "/"; the Mac shows it as ":".
  std::replace(name.begin(), name.end(), '/', ':');
  return name;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A subfolder with a file system mounted on it is that file system, listed
// (or left out) as such: never a directory volume as well.
std::vector<MountedVolume> DirectoryVolumes(const std::vector<MountedVolume>& mounted) {
  std::vector<MountedVolume> out;
  std::string root = Setting(kDirectoryVolumes);
  if (root.empty()) return out;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    std::string n = e.path().filename().string();
    // Hidden entries and symlinked folders are skipped, so each directory volume is a real
    // subfolder of the root.
    if (n.empty() || n[0] == '.') continue;
    if (e.is_symlink(ec) || !e.is_directory(ec)) continue;
    std::string path = e.path().string();
    bool listed = std::any_of(mounted.begin(), mounted.end(),
                              [&](const MountedVolume& m) { return m.mountPoint == path; });
    // IsMountPoint also catches subfolders whose mount was left out of `mounted`, such as a tmpfs,
    // so they are not offered as directory volumes either.
    if (listed || IsMountPoint(path)) continue;
    names.push_back(n);
  }
  // Sorting fixes the numbering: subfolders B and A give A the slice dirv1s1 and B dirv2s1, in
  // whatever order the folder lists them.
  std::sort(names.begin(), names.end());
  int index = 0;
  for (const auto& n : names) {
    MountedVolume v;
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    v.mountPoint = base + "/" + n;
    v.name = NameOf("", v.mountPoint);
    v.fsType = "directory";
    v.source = v.mountPoint;
    v.slice = "dirv" + std::to_string(++index) + "s1";
    v.directoryVolume = true;
    out.push_back(v);
  }
  return out;
}

// The tool lists volumes by name and finds a chosen row again by its name.
// Two disks labelled alike would make two rows that both lead to the first
// one, so the later ones are called "Backup 2", "Backup 3" ...
void MakeNamesUnique(std::vector<MountedVolume>& vols) {
  std::set<std::string> taken;
  // taken holds every original name, so a generated name never takes a label that a later volume
  // really has.
  for (const auto& v : vols) taken.insert(v.name);
  std::set<std::string> seen;
  for (auto& v : vols) {
    if (seen.insert(v.name).second) continue;
    std::string unique;
    // For the names Backup, Backup, Backup 2, the second is called "Backup 3" because "Backup 2"
    // is taken, and the third keeps "Backup 2".
    for (int n = 2; unique.empty() || taken.count(unique); ++n) unique = v.name + " " + std::to_string(n);
    taken.insert(unique);
    seen.insert(unique);
    v.name = unique;
  }
}

}  // namespace

bool IsNetworkFileSystem(const std::string& t) {
  static const std::set<std::string> net = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs",
                                            "9p", "ceph", "glusterfs", "fuse.sshfs", "sshfs",
                                            "fuse.davfs2", "davfs", "afpfs", "fuse.afpfs"};
  return net.count(t) != 0;
}

std::vector<MountedVolume> ParseMountInfo(const std::string& text) {
  std::vector<MountedVolume> vols;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> f;
    std::string w;
    while (ls >> w) f.push_back(w);
    auto dash = std::find(f.begin(), f.end(), "-");
    // Lines with fewer than five fields, or without two fields after "-", are skipped.
    if (f.size() < 5 || dash == f.end() || std::distance(dash, f.end()) < 3) continue;
    MountedVolume v;
    v.mountPoint = Unescape(f[4]);
    v.fsType = *(dash + 1);
    v.source = Unescape(*(dash + 2));
    if (PseudoFileSystems().count(v.fsType)) continue;
    v.network = IsNetworkFileSystem(v.fsType);
    v.slice = SliceOf(v.source);
    // Over-mounts: the later mount hides the earlier one.
    vols.erase(std::remove_if(vols.begin(), vols.end(),
                              [&](const MountedVolume& o) { return o.mountPoint == v.mountPoint; }),
               vols.end());
    // A later line for the same mount point replaces the earlier entry and moves to the end, while
    // the rest keep mount order.
    vols.push_back(v);
  }
  // The over-mount removal leaves at most one "/" entry; stable_partition moves it to the front
  // without reordering the others.
  std::stable_partition(vols.begin(), vols.end(), [](const MountedVolume& v) { return v.mountPoint == "/"; });
  return vols;
}

std::vector<MountedVolume> ListVolumes() {
  std::string fixture = Setting(kMountInfo);
  // A fixture file replaces /proc/self/mountinfo. An unreadable file gives empty text and no
  // mounted volumes, though directory volumes are still added.
  std::ifstream in(fixture.empty() ? std::string("/proc/self/mountinfo") : fixture);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<MountedVolume> vols = ParseMountInfo(ss.str());
  std::vector<MountedVolume> out;
  for (auto& v : vols) {
    // Bind-mounted files (containers mount /etc/hosts this way) are no volumes.
    if (fixture.empty() && !IsDirectory(v.mountPoint)) continue;
    v.name = NameOf(LabelOf(v.source), v.mountPoint);
    out.push_back(v);
  }
  // DirectoryVolumes gets the kept volumes so that it does not add a listed subfolder twice.
  // Renaming comes after it, so directory volumes take part in the duplicate check.
  for (auto& v : DirectoryVolumes(out)) out.push_back(v);
  MakeNamesUnique(out);
  return out;
}

std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string f[5];
    // Only the fifth field is needed, so no "-" is looked for; lines with fewer than five fields
    // are skipped.
    if (ls >> f[0] >> f[1] >> f[2] >> f[3] >> f[4]) points.push_back(Unescape(f[4]));
  }
  return points;
}

bool IsMountPoint(const std::string& folder) {
  std::string given = folder;
  while (given.size() > 1 && given.back() == '/') given.pop_back();
  std::error_code ec;
  // Trailing slashes are trimmed both before and after normalising, so "/mnt/x/" and "/mnt/x" both
  // compare equal to the mountinfo entry.
  fs::path path = fs::weakly_canonical(fs::absolute(given, ec), ec);
  std::string p = path.string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  for (const auto& m : MountPoints())
    if (m == p) return true;
  struct stat own, up;
  std::string parent = path.has_parent_path() ? path.parent_path().string() : "/";
  // This catches mounts that the list does not show: a different st_dev from the parent marks a
  // file-system boundary. lstat does not follow a symlink at the last component.
  return lstat(p.c_str(), &own) == 0 && lstat(parent.c_str(), &up) == 0 && own.st_dev != up.st_dev;
}

std::string VolumeIdentity(const MountedVolume& v) {
  if (v.directoryVolume) {
    struct statx sx;
    // Both the inode and the birth time must be reported, and the entry must be a directory rather
    // than a symlink; otherwise the identity is "".
    if (statx(AT_FDCWD, v.mountPoint.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0 ||
        !(sx.stx_mask & STATX_BTIME) || !(sx.stx_mask & STATX_INO) || (sx.stx_mode & S_IFMT) != S_IFDIR)
      return "";
    // An inode of 1234 with a birth time of 100 s and 250000000 ns gives
    // "folder:1234:100.250000000".
    return "folder:" + std::to_string(sx.stx_ino) + ":" + std::to_string(sx.stx_btime.tv_sec) + "." +
           std::to_string(sx.stx_btime.tv_nsec);
  }
  if (v.network) return "";
  // Network volumes give "" before any device lookup.
  const std::string uuid = UuidOf(v.source);
  // One line of plain text, as the records that keep it are.
  for (unsigned char c : uuid)
    if (c < 0x20 || c == 0x7f) return "";
  return uuid.empty() ? "" : "uuid:" + uuid;
}

VolumeLookup FindVolume(const std::string& what) {
  std::string key = what;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  // "/dev/sdb1" becomes "sdb1" and matches a slice; "/mnt/x/" matches the mount point "/mnt/x".
  // The first match in list order wins.
  if (key.rfind("/dev/", 0) == 0) key = key.substr(5);
  for (const auto& v : ListVolumes())
    if (v.mountPoint == key || v.slice == key) return {true, v};
  return {};
}

VolumeLookup VolumeOfPath(const std::string& path) {
  VolumeLookup best;
  size_t bestLen = 0;
  for (const auto& v : ListVolumes()) {
    const std::string& mp = v.mountPoint;
    // A prefix counts only at a component boundary, so "/mnt/xy" is not under "/mnt/x"; "/" covers
    // every path.
    bool under = mp == "/" || path == mp || (path.rfind(mp, 0) == 0 && path.size() > mp.size() && path[mp.size()] == '/');
    // With >=, a later volume whose mount point has the same length replaces the earlier one.
    if (under && mp.size() >= bestLen) {
      best = {true, v};
      bestLen = mp.size();
    }
  }
  return best;
}

}  // namespace platform
