// bless, vsdbutil, mdutil, launchctl and defaults. None of them changes the
// machine: what they are told goes into the state folder, and what they
// print comes from there.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "tools.h"
#include "volumes.h"

namespace mactools {
namespace {

// The folder that holds a blessed volume's boot files. VolumeOfFolder strips it from the end of a
// path, and BlessInfo appends it to build the default folder it prints.
const char* kCoreServices = "/System/Library/CoreServices";

bool IsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns the inode number, or 0 when stat fails. BlessInfo reads 0 as "not blessed", so a path
// that cannot be read prints the unblessed lines.
unsigned long long Inode(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

// Removes trailing slashes but keeps a lone "/". "/Volumes/A//" becomes "/Volumes/A", so the keys
// in the state files match however the caller wrote the path.
std::string StripSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The volume a blessed folder belongs to: the folder without its
// "/System/Library/CoreServices" end.
std::string VolumeOfFolder(const std::string& folder) {
  std::string f = StripSlash(folder);
  std::string tail = kCoreServices;
  // For example, "/Volumes/A/System/Library/CoreServices/" gives "/Volumes/A".
  // "/System/Library/CoreServices" leaves an empty rest, which stands for "/". A folder without
  // that ending is taken to be the volume itself.
  if (f.size() >= tail.size() && f.compare(f.size() - tail.size(), tail.size(), tail) == 0) {
    std::string v = f.substr(0, f.size() - tail.size());
    return v.empty() ? "/" : v;
  }
  return f;
}

int BlessInfo(const std::string& path) {
  if (!IsDir(path)) {
    std::fprintf(stderr, "bless: No such file or directory: %s\n", path.c_str());
    return 1;
  }
  // The path is resolved the same way Bless resolves it when storing, so both look up the same
  // key.
  std::string vol = RealPath(path);
  StateFile blessed("bless");
  // Blessed by an earlier "bless --folder", or a Linux system on the volume.
  unsigned long long n = 0;
  // The volume counts as blessed if it was blessed earlier; failing that, if it has a /boot
  // folder; failing that, if it has /sbin/init. The number printed is the inode of the folder that
  // was found.
  if (blessed.Has(vol))
    n = Inode(vol);
  else if (IsDir(vol + "/boot"))
    n = Inode(vol + "/boot");
  else if (access((vol + "/sbin/init").c_str(), F_OK) == 0)
    n = Inode(vol + "/sbin");
  // Unless a folder was stored, the default is the volume plus the CoreServices path. For example,
  // "/mnt/x" gives "/mnt/x/System/Library/CoreServices". The root volume uses the bare path, which
  // avoids a double slash.
  std::string folder = blessed.Get(vol, vol == "/" ? std::string(kCoreServices) : vol + kCoreServices);
  if (n != 0)
    std::printf("finderinfo[0]:    %6llu => Blessed System Folder is %s\n", n, folder.c_str());
  else
    std::printf("finderinfo[0]:      0 => No Blessed System Folder\n");
  std::printf("finderinfo[1]:      0 => No Startup App folder (ignored anyway)\n");
  std::printf("finderinfo[2]:      0 => Open-folder linked list empty\n");
  std::printf("finderinfo[3]:      0 => No alternate OS blessed file/folder\n");
  std::printf("finderinfo[4]:      0 => Unused field unset\n");
  if (n != 0)
    std::printf("finderinfo[5]:    %6llu => OS X blessed folder is %s\n", n, folder.c_str());
  else
    std::printf("finderinfo[5]:      0 => No OS X blessed folder\n");
  // The id depends only on the volume's inode, so repeated runs print the same id for the same
  // volume. The product wraps modulo 2^64.
  std::printf("64-bit VSDB volume id:  0x%016llX\n", Inode(vol) * 0x9E3779B97F4A7C15ULL);
  return 0;
}

}  // namespace

int Bless(const Args& a) {
  std::string folder, info;
  bool hasInfo = false;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& o = a[i];
    bool next = i + 1 < a.size();
    // An option that takes an argument consumes the next word. The file given to --bootefi or
    // --bootinfo is skipped. The last branch accepts those two options with no file when they end
    // the line. Any other word is ignored.
    if ((o == "-info" || o == "--info") && next) hasInfo = true, info = a[++i];
    else if ((o == "-folder" || o == "--folder") && next) folder = a[++i];
    else if ((o == "-bootinfo" || o == "--bootinfo" || o == "--bootefi" || o == "-bootefi") && next) ++i;
    else if (o == "--bootefi" || o == "--bootinfo") continue;
  }
  // When both are given, -info takes precedence over --folder.
  if (hasInfo) return BlessInfo(info);
  if (folder.empty()) {
    std::fprintf(stderr, "Usage: bless --folder <folder> [--bootefi <file> | --bootinfo <file>] | -info <volume>\n");
    return 1;
  }
  std::string vol = VolumeOfFolder(folder);
  if (!IsDir(vol)) {
    std::fprintf(stderr, "bless: Can't access \"%s\": No such file or directory\n", vol.c_str());
    return 1;
  }
  // The key is the real path of the volume and the value is the folder as written. BlessInfo reads
  // this back.
  StateFile("bless").Set(RealPath(vol), StripSlash(folder));
  return 0;
}

int Vsdbutil(const Args& a) {
  // Exactly one flag and one path are accepted. The -i shown in the usage text is rejected here.
  if (a.size() != 2 || (a[0] != "-a" && a[0] != "-d" && a[0] != "-c")) {
    std::fprintf(stderr, "usage: vsdbutil [-a path] | [-c path] | [-d path] | [-i]\n");
    return 1;
  }
  if (!IsDir(a[1])) {
    std::fprintf(stderr, "vsdbutil: No such file or directory: %s\n", a[1].c_str());
    return 1;
  }
  StateFile owners("vsdbutil");
  std::string key = RealPath(a[1]);
  if (a[0] == "-a") owners.Set(key, "enabled");
  if (a[0] == "-d") owners.Set(key, "disabled");
  // A volume that was never set reports "enabled".
  if (a[0] == "-c")
    std::printf("Permissions on '%s' are %s.\n", a[1].c_str(), owners.Get(key, "enabled").c_str());
  return 0;
}

int Mdutil(const Args& a) {
  StateFile index("mdutil");
  std::string mode;
  bool status = false;
  Args paths;
  for (size_t i = 0; i < a.size(); ++i) {
    // If -i has no following word it is dropped, and the check below then fails because no mode
    // was given. Other words that start with "-" are ignored.
    if (a[i] == "-i" && i + 1 < a.size()) mode = a[++i];
    else if (a[i] == "-s") status = true;
    else if (!a[i].empty() && a[i][0] != '-') paths.push_back(a[i]);
  }
  if (paths.empty() || (mode.empty() && !status) || (!mode.empty() && mode != "on" && mode != "off")) {
    std::fprintf(stderr, "Usage: mdutil -i (on|off) | -s volumepath ...\n");
    return 1;
  }
  int rc = 0;
  for (const auto& p : paths) {
    if (!IsDir(p)) {
      std::fprintf(stderr, "%s: No such file or directory\n", p.c_str());
      rc = 1;
      continue;
    }
    std::string key = RealPath(p);
    if (!mode.empty()) index.Set(key, mode);
    // A volume that was never set prints as enabled. A missing path sets the exit code to 1, but
    // the remaining paths are still handled.
    std::printf("%s:\n\tIndexing %s.\n", p.c_str(), index.Get(key, "on") == "on" ? "enabled" : "disabled");
  }
  return rc;
}

int Launchctl(const Args& a) {
  StateFile daemons("launchctl");
  if (!a.empty() && a[0] == "list") {
    std::printf("PID\tStatus\tLabel\n");
    // Only labels in the "loaded" state are listed. They come out sorted by label, because All
    // returns a std::map.
    for (const auto& [label, state] : daemons.All())
      if (state == "loaded") std::printf("-\t0\t%s\n", label.c_str());
    return 0;
  }
  if (a.empty() || (a[0] != "load" && a[0] != "unload")) {
    std::fprintf(stderr, "usage: launchctl load|unload [-w] <path> ...\n");
    return 1;
  }
  for (size_t i = 1; i < a.size(); ++i) {
    // The -w and -F flags are skipped wherever they appear.
    if (a[i] == "-w" || a[i] == "-F") continue;
    // When the word has no "/", rfind returns npos, and npos + 1 wraps to 0, so the whole word is
    // used. For example, "/Library/LaunchDaemons/a.b.plist" becomes label "a.b". A word that is
    // exactly ".plist" keeps its name.
    std::string label = a[i].substr(a[i].rfind('/') + 1);
    if (label.size() > 6 && label.compare(label.size() - 6, 6, ".plist") == 0) label.resize(label.size() - 6);
    daemons.Set(label, a[0] == "load" ? "loaded" : "unloaded");
  }
  return 0;
}

int Defaults(const Args& a) {
  if (a.size() < 2) {
    std::fprintf(stderr, "usage: defaults read|write|delete <domain> [<key>] [-type] [<value>]\n");
    return 1;
  }
  std::string domain = a[1];
  std::string file = "defaults-";
  // Slashes become underscores so each domain maps to a single file in the state folder. For
  // example, "/Library/Preferences/x" is stored as "defaults-_Library_Preferences_x".
  for (char c : domain) file += (c == '/' ? '_' : c);
  StateFile store(file);
  const std::string& verb = a[0];
  if (verb == "read") {
    if (a.size() == 2) {
      std::printf("{\n");
      for (const auto& [k, v] : store.All()) std::printf("    %s = %s;\n", k.c_str(), v.c_str());
      std::printf("}\n");
      return 0;
    }
    if (!store.Has(a[2])) {
      std::fprintf(stderr, "\nThe domain/default pair of (%s, %s) does not exist\n", domain.c_str(), a[2].c_str());
      return 1;
    }
    std::printf("%s\n", store.Get(a[2]).c_str());
    return 0;
  }
  if (verb == "write" && a.size() >= 4) {
    // With five words, the fourth is the type and the fifth the value. With four words, the fourth
    // is the value and it is stored as a string. For a boolean, "YES" is stored as "1" and "no" as
    // "0".
    std::string type = a.size() == 5 ? a[3] : "-string";
    std::string value = a.back();
    if (type == "-bool" || type == "-boolean") {
      const bool truth = value == "yes" || value == "YES" || value == "true" || value == "TRUE" || value == "1";
      value = std::string(truth ? "1" : "0");
    }
    store.Set(a[2], value);
    return 0;
  }
  if (verb == "delete") {
    if (a.size() == 3) store.Erase(a[2]);
    else
      for (const auto& kv : std::map<std::string, std::string>(store.All())) store.Erase(kv.first);
    return 0;
  }
  // This line is reached for unknown verbs and for "write" with fewer than four words.
  std::fprintf(stderr, "defaults: unknown command %s\n", verb.c_str());
  return 1;
}

}  // namespace mactools
