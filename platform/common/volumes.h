// The mounted volumes as the clone tool sees them: the start-up volume ("/")
// first, then the real and network file systems in mount order, then the
// directory volumes named by a setting (subfolders of one folder, for tests
// and demonstrations). Read again at every call.
#pragma once
#include <string>
#include <vector>

namespace platform {

struct MountedVolume {
  std::string name;        // file-system label, else the last component of the mount point
  std::string mountPoint;  // absolute path
  std::string fsType;      // kernel file-system type ("ext4"), "directory" for a directory volume
  std::string source;      // mount source ("/dev/sdb1"), the folder for a directory volume
  std::string slice;       // BSD-like slice name ("sdb1", "dirv1s1")
  bool directoryVolume = false;
  bool network = false;
};

std::vector<MountedVolume> ListVolumes();

// Parses text in the form of /proc/self/mountinfo; the pseudo file systems
// are left out. Exposed for tests.
std::vector<MountedVolume> ParseMountInfo(const std::string& text);

// The volume whose mount point or slice is `what`; nullptr-like empty result
// when none matches (found == false).
struct VolumeLookup {
  bool found = false;
  MountedVolume volume;
};
VolumeLookup FindVolume(const std::string& mountPointOrSlice);

// The volume that holds path (the longest mount point that is a prefix).
VolumeLookup VolumeOfPath(const std::string& path);

bool IsNetworkFileSystem(const std::string& fsType);

// What tells a volume itself, whatever its name: a disk by the UUID of its
// file system (the links of /dev/disk/by-uuid), which a new format changes
// and an unmount, a remount or a restart keeps; a directory volume by its
// folder (inode and birth time), which its erase makes anew. Empty when the
// volume cannot be told: no UUID is known for its device (a network volume,
// a system without those links), or the folder's file system records no
// birth time.
std::string VolumeIdentity(const MountedVolume& volume);

// Every mount point of the running system, pseudo file systems included,
// from /proc/self/mountinfo whatever the settings say: what must never be
// written through.
std::vector<std::string> MountPoints();

// Whether a folder is a mount point: listed as one, or on another file
// system than the folder that holds it.
bool IsMountPoint(const std::string& folder);

}  // namespace platform
