// diskutil, disktool and df: the volume list of the platform layer in the
// line forms the clone tool parses. Only directory volumes are ever
// unmounted or erased; a real device is refused.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "settings.h"
#include "tools.h"
#include "volumes.h"

namespace fs = std::filesystem;

namespace mactools {
namespace {

std::string FileSystemName(const platform::MountedVolume& v) {
  if (v.directoryVolume) return "Directory";
  if (v.fsType == "vfat") return "MS-DOS FAT32";
  if (v.fsType == "msdos") return "MS-DOS FAT16";
  if (v.fsType == "exfat") return "ExFAT";
  if (v.fsType == "hfsplus") return "Mac OS Extended";
  return v.fsType;
}

std::string Protocol(const platform::MountedVolume& v) {
  if (v.directoryVolume) return "Directory";
  if (v.network) return "Network";
  if (v.source.rfind("/dev/loop", 0) == 0) return "Disk Image";
  if (v.source.rfind("/dev/sr", 0) == 0) return "ATAPI";
  if (v.source.rfind("/dev/", 0) != 0) return "";
  std::string sys = RealPath("/sys/class/block/" + v.slice);
  if (sys.find("/usb") != std::string::npos) return "USB";
  if (sys.find("/nvme") != std::string::npos) return "PCI-Express";
  if (sys.find("/ata") != std::string::npos) return "SATA";
  if (sys.find("/virtio") != std::string::npos) return "Virtual";
  return "";
}

platform::VolumeLookup Find(const std::string& what) { return platform::FindVolume(what); }

int NotFound(const std::string& what) {
  std::fprintf(stderr, "Could not find disk: %s\n", what.c_str());
  return 1;
}

// Whatever name reaches a stand-in, a device node is never its business.
bool IsBlockDevice(const std::string& what) {
  struct stat st;
  for (const std::string& path : {what, "/dev/" + what})
    if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return true;
  return false;
}

int RefuseUnlessDirectoryVolume(const platform::VolumeLookup& v, const std::string& what, const char* action) {
  if (v.found && v.volume.directoryVolume && !IsBlockDevice(what)) return 0;
  std::fprintf(stderr,
               "diskutil: refusing to %s %s: only directory volumes can be %s here (see %s)\n", action,
               what.c_str(), action[0] == 'e' ? "erased" : "unmounted", platform::kDirectoryVolumes);
  return 1;
}

int Info(const std::string& what) {
  auto v = Find(what);
  if (!v.found) return NotFound(what);
  const auto& m = v.volume;
  // Only the two lines the tool picks out with grep. The tool takes the first
  // line holding "File System" or "Protocol", so a line with the volume's name
  // or mount point could stand in for them. The file system: a colon and
  // eight blanks, the form the tool splits on.
  std::printf("   File System:        %s\n", FileSystemName(m).c_str());
  std::printf("   Protocol:                 %s\n", Protocol(m).c_str());
  return 0;
}

// A file system mounted on the folder or below it: the erase would reach
// into another volume.
std::string MountInside(const std::string& folder) {
  if (platform::IsMountPoint(folder)) return folder;
  std::string prefix = RealPath(folder) + "/";
  for (const auto& m : platform::MountPoints())
    if (m.rfind(prefix, 0) == 0) return m;
  return "";
}

// Removes everything below dir that lies on the file system `dev`; a
// mount met all the same (one made meanwhile) stops the erase there.
bool EmptyOnOwnFileSystem(const std::string& dir, dev_t dev) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string path = e.path().string();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (st.st_dev != dev || (S_ISDIR(st.st_mode) && platform::IsMountPoint(path))) {
      std::fprintf(stderr, "diskutil: could not erase %s: another file system is mounted there\n", path.c_str());
      return false;
    }
    if (S_ISDIR(st.st_mode) && !EmptyOnOwnFileSystem(path, dev)) return false;
    if ((S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str())) != 0) {
      std::fprintf(stderr, "diskutil: could not erase %s: %s\n", path.c_str(), std::strerror(errno));
      return false;
    }
  }
  if (ec) {
    std::fprintf(stderr, "diskutil: could not erase %s: %s\n", dir.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

// A new file system is a new volume: the emptied folder is replaced by a
// new one with its owner and mode, so that nothing takes it for the volume
// it was (the clone tool tells a directory volume by its folder).
bool MakeFolderAnew(const std::string& folder, const struct stat& old) {
  std::string fresh = folder.substr(0, folder.rfind('/') + 1) + ".erasing-XXXXXX";
  if (mkdtemp(fresh.data()) == nullptr) {
    std::fprintf(stderr, "diskutil: could not erase %s: %s\n", folder.c_str(), std::strerror(errno));
    return false;
  }
  struct stat now;
  bool ok = lstat(fresh.c_str(), &now) == 0 && chmod(fresh.c_str(), old.st_mode & 07777) == 0 &&
            ((now.st_uid == old.st_uid && now.st_gid == old.st_gid) || lchown(fresh.c_str(), old.st_uid, old.st_gid) == 0) &&
            rename(fresh.c_str(), folder.c_str()) == 0;
  if (!ok) {
    std::fprintf(stderr, "diskutil: could not erase %s: %s\n", folder.c_str(), std::strerror(errno));
    rmdir(fresh.c_str());
  }
  return ok;
}

int Erase(const std::string& fsName, const std::string& name, const std::string& what) {
  auto v = Find(what);
  if (int r = RefuseUnlessDirectoryVolume(v, what, "erase")) return r;
  const auto& m = v.volume;
  struct stat st;
  if (lstat(m.mountPoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return NotFound(what);
  std::string mounted = MountInside(m.mountPoint);
  if (!mounted.empty()) {
    std::fprintf(stderr, "diskutil: refusing to erase %s: a file system is mounted at %s\n", what.c_str(),
                 mounted.c_str());
    return 1;
  }
  std::printf("Started erase on %s %s\nUnmounting disk\nErasing\n", m.slice.c_str(), m.name.c_str());
  if (!EmptyOnOwnFileSystem(m.mountPoint, st.st_dev) || !MakeFolderAnew(m.mountPoint, st)) return 1;
  std::string mount = m.mountPoint;
  if (!name.empty() && name != m.name && name.find('/') == std::string::npos) {
    std::string renamed = mount.substr(0, mount.rfind('/') + 1) + name;
    if (access(renamed.c_str(), F_OK) != 0 && std::rename(mount.c_str(), renamed.c_str()) == 0) mount = renamed;
  }
  std::printf("Initialized %s as a directory volume (%s) named %s\nMounting disk\nFinished erase on %s %s\n",
              m.slice.c_str(), fsName.c_str(), name.c_str(), m.slice.c_str(), name.c_str());
  return 0;
}

int RepairPermissions(const std::string& what, bool plist) {
  auto v = Find(what);
  if (!v.found) return NotFound(what);
  const auto& m = v.volume;
  if (plist) {
    std::printf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                "\t<key>Volume</key>\n\t<string>%s</string>\n\t<key>Result</key>\n\t<string>Finished</string>\n"
                "</dict>\n</plist>\n",
                m.name.c_str());
    return 0;
  }
  std::printf("Started verify/repair permissions on %s %s\n", m.slice.c_str(), m.name.c_str());
  std::printf("Determining correct file permissions.\n");
  std::printf("Permissions verification complete\n");
  std::printf("Finished verify/repair permissions on %s %s\n", m.slice.c_str(), m.name.c_str());
  return 0;
}

}  // namespace

int Diskutil(const Args& args) {
  Args a = args;
  bool plist = false;
  if (!a.empty() && a[0] == "-plist") {
    plist = true;
    a.erase(a.begin());
  }
  if (a.empty()) {
    std::fprintf(stderr, "Usage: diskutil <verb> <options>\n");
    return 1;
  }
  const std::string& verb = a[0];
  if ((verb == "info" || verb == "information") && a.size() == 2) return Info(a[1]);
  if ((verb == "unmount" || verb == "umount") && a.size() >= 2) {
    const std::string& what = a.back();
    auto v = Find(what);
    if (int r = RefuseUnlessDirectoryVolume(v, what, "unmount")) return r;
    std::printf("Volume %s on %s unmounted\n", v.volume.name.c_str(), v.volume.slice.c_str());
    return 0;
  }
  if (verb == "eraseVolume" && a.size() == 4) return Erase(a[1], a[2], a[3]);
  if (verb == "repairPermissions" && a.size() == 2) return RepairPermissions(a[1], plist);
  if (verb == "verifyPermissions" && a.size() == 2) return RepairPermissions(a[1], plist);
  if (verb == "list") {
    for (const auto& v : platform::ListVolumes())
      std::printf("%-12s %-24s %s\n", v.slice.c_str(), v.name.c_str(), v.mountPoint.c_str());
    return 0;
  }
  std::fprintf(stderr, "diskutil: did not recognize verb \"%s\"; type \"diskutil\" for a list\n", verb.c_str());
  return 1;
}

int Disktool(const Args& a) {
  if (a.size() != 1 || a[0] != "-l") {
    std::fprintf(stderr, "usage: disktool -l\n");
    return 1;
  }
  for (const auto& v : platform::ListVolumes())
    std::printf("***Disk Appeared ('%s',Mountpoint = '%s', fsType = '%s', volName = '%s')\n", v.slice.c_str(),
                v.mountPoint.c_str(), v.fsType.c_str(), v.name.c_str());
  return 0;
}

namespace {

uint64_t UsedKilobytes(const std::string& root) {
  uint64_t blocks = 0;
  struct stat rs;
  if (lstat(root.c_str(), &rs) != 0) return 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       it != end; it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    if (st.st_dev != rs.st_dev) {
      it.disable_recursion_pending();
      continue;
    }
    blocks += static_cast<uint64_t>(st.st_blocks);
  }
  return (blocks * 512 + rs.st_blocks * 512) / 1024;
}

// A directory volume's sizes in kilobytes, "SIZE USED AVAILABLE", given in
// the state file under its mount point: tests and demonstrations show volumes
// of any size without filling a disk.
bool GivenSizes(const StateFile& given, const std::string& mountPoint, uint64_t& size, uint64_t& used,
                uint64_t& avail) {
  if (!given.Has(mountPoint)) return false;
  unsigned long long s = 0, u = 0, a = 0;
  if (std::sscanf(given.Get(mountPoint).c_str(), "%llu %llu %llu", &s, &u, &a) != 3) return false;
  size = s, used = u, avail = a;
  return true;
}

int RealDf(const Args& a) {
  for (const char* p : {"/usr/bin/df", "/bin/df"}) {
    if (access(p, X_OK) != 0) continue;
    std::vector<char*> argv = {const_cast<char*>(p)};
    for (const auto& s : a) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    setenv("LC_ALL", "C", 1);
    execv(p, argv.data());
  }
  std::fprintf(stderr, "df: the system's df is missing\n");
  return 1;
}

}  // namespace

int Df(const Args& a) {
  Args paths;
  for (const auto& s : a)
    if (s.empty() || s[0] != '-') paths.push_back(s);
  if (paths.empty()) return RealDf(a);
  std::vector<platform::MountedVolume> vols;
  for (const auto& p : paths) {
    auto v = platform::VolumeOfPath(RealPath(p));
    if (!v.found || !v.volume.directoryVolume) return RealDf(a);
    vols.push_back(v.volume);
  }
  // Sizes of a directory volume: the folder's use, the free space of the file
  // system that holds it; or the sizes the state file "df" gives it.
  std::printf("Filesystem     1K-blocks      Used Available Use%% Mounted on\n");
  StateFile given("df");
  for (const auto& v : vols) {
    uint64_t size = 0, used = 0, avail = 0;
    if (!GivenSizes(given, v.mountPoint, size, used, avail)) {
      struct statvfs sv;
      if (statvfs(v.mountPoint.c_str(), &sv) == 0) avail = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize / 1024;
      used = UsedKilobytes(v.mountPoint);
      size = used + avail;
    }
    unsigned pct = size == 0 ? 0 : static_cast<unsigned>((used * 100 + size - 1) / size);
    std::printf("%-14s %9llu %9llu %9llu %3u%% %s\n", v.slice.c_str(), static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(used), static_cast<unsigned long long>(avail), pct,
                v.mountPoint.c_str());
  }
  return 0;
}

}  // namespace mactools
