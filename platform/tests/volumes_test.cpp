// The volume list: mounted file systems first, then directory volumes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "desktop.h"
#include "helpers.h"
#include "volumes.h"

namespace {

// Path of the mount table fixture in mountinfo format, read through the kMountInfo setting.
std::string Fixture() { return std::string(QEL_PLATFORM_TESTDATA) + "/mountinfo.txt"; }

// An empty kDirectoryVolumes turns directory volumes off, so all five rows come from the fixture;
// "/" is first and named Startup, and the others take the last part of their mount point.
TEST(Volumes, MountInfoGivesRealFileSystemsStartupFirst) {
  test::ScopedSetting mi(platform::kMountInfo, Fixture());
  test::ScopedSetting dv(platform::kDirectoryVolumes, "");
  auto vols = platform::ListVolumes();
  ASSERT_EQ(vols.size(), 5u);
  struct Want {
    const char *mount, *name, *fs, *slice;
    bool network;
  } want[] = {
      {"/", "Startup", "ext4", "sda2", false},
      {"/media/Backup HD", "Backup HD", "ext4", "sdb1", false},
      {"/mnt/server", "server", "nfs4", "fileserver:_export", true},
      {"/media/Installer", "Installer", "hfsplus", "loop0", false},
      {"/media/Stick", "Stick", "exfat", "sdc2", false},  // the later mount hides the earlier
  };
  for (size_t i = 0; i < vols.size(); ++i) {
    EXPECT_EQ(vols[i].mountPoint, want[i].mount);
    EXPECT_EQ(vols[i].name, want[i].name);
    EXPECT_EQ(vols[i].fsType, want[i].fs);
    EXPECT_EQ(vols[i].slice, want[i].slice);
    EXPECT_EQ(vols[i].network, want[i].network);
  }
}

// Directory volumes are the plain subfolders of dir and follow the five mounts, with Alpha before
// Clone Target though made after it; ".hidden", the symlink Link and the file don't count, which
// leaves 7.
TEST(Volumes, DirectoryVolumesFollowAndFolderItemsNameThem) {
  test::TempDir dir;
  for (const char* n : {"Clone Target", "Alpha", ".hidden"}) std::filesystem::create_directory(dir / n);
  std::filesystem::create_directory_symlink("/", dir / "Link");
  test::WriteFile(dir / "file", "x");
  test::ScopedSetting mi(platform::kMountInfo, Fixture());
  test::ScopedSetting dv(platform::kDirectoryVolumes, dir.path());
  ASSERT_EQ(fw::VolumeCount(), 7);
  fw::FolderItem alpha = fw::Volume(5), target = fw::Volume(6);
  EXPECT_EQ(alpha.Name(), "Alpha");
  EXPECT_EQ(target.Name(), "Clone Target");
  EXPECT_EQ(target.POSIXPath(), dir / "Clone Target");
  EXPECT_EQ(target.ShellPath(), dir / "Clone\\ Target");
  EXPECT_EQ(fw::KindMBS(target), "Volume");
  // An index past the last volume gives a null item.
  EXPECT_TRUE(fw::Volume(99).IsNull());
  // FindVolume("dirv2s1") gives the second directory volume, Clone Target.
  auto found = platform::FindVolume("dirv2s1");
  ASSERT_TRUE(found.found);
  EXPECT_EQ(found.volume.mountPoint, dir / "Clone Target");
  // IsNetworkVolume goes by the volume that holds the path, so a folder under /mnt/server counts,
  // and an empty item does not.
  EXPECT_TRUE(fw::IsNetworkVolume(fw::FolderItem("/mnt/server/docs")));
  EXPECT_FALSE(fw::IsNetworkVolume(fw::FolderItem("/media/Backup HD")));
  EXPECT_FALSE(fw::IsNetworkVolume(fw::FolderItem()));
}

TEST(Volumes, AVolumeNameIsNeverListedTwice) {
  // Rows are found again by name: a second "Data" must not lead to the first.
  test::TempDir dir;
  std::filesystem::create_directory(dir / "vols");
  std::filesystem::create_directory(dir / "vols/Data");
  test::WriteFile(dir / "mountinfo",
                  "1 0 8:2 / / rw - ext4 /dev/sdz2 rw\n"
                  "2 1 8:3 / /media/a/Data rw - ext4 /dev/sdz3 rw\n"
                  "3 1 8:4 / /media/Data\\0402 rw - ext4 /dev/sdz4 rw\n"
                  "4 1 8:5 / /media/b/Data rw - ext4 /dev/sdz5 rw\n");
  test::ScopedSetting mi(platform::kMountInfo, dir / "mountinfo");
  test::ScopedSetting dv(platform::kDirectoryVolumes, dir / "vols");
  std::vector<std::string> names;
  for (int i = 0; i < fw::VolumeCount(); ++i) names.push_back(fw::Volume(i).Name());
  // Later rows are renamed to stay unique. The third mount point, with mountinfo's \040 escape for
  // a space, is already "Data 2", so /media/b/Data moves on to "Data 3" and the folder vols/Data
  // to "Data 4".
  EXPECT_EQ(names, (std::vector<std::string>{"Startup", "Data", "Data 2", "Data 3", "Data 4"}));
  EXPECT_EQ(fw::Volume(3).POSIXPath(), "/media/b/Data");
  EXPECT_EQ(fw::Volume(4).POSIXPath(), dir / "vols/Data");
}

// A volume is told by itself, not by its name: two disks of one name (one
// after the other at the same mount point) are two, the same disk mounted
// again is one; a directory volume is its folder, and a folder made anew
// at the same path is another. What cannot be told gives nothing.
TEST(Volumes, AVolumeIsToldByItselfNotByItsName) {
  test::TempDir dir;
  for (const char* dev : {"sdx1", "sdy1", "sdw1"}) test::WriteFile(dir / dev, "");
  std::filesystem::create_directory(dir / "by-uuid");
  std::filesystem::create_symlink(dir / "sdx1", dir / "by-uuid/0c1d-aaaa");
  std::filesystem::create_symlink(dir / "sdy1", dir / "by-uuid/0c1d-bbbb");
  test::ScopedSetting uuids(platform::kDiskByUuid, dir / "by-uuid");
  test::ScopedSetting dv(platform::kDirectoryVolumes, "");
  // The one disk that is mounted, as the mount table shows it.
  auto backup = [&](const std::string& line) {
    test::WriteFile(dir / "mountinfo", "1 0 8:2 / / rw - ext4 /dev/sdz2 rw\n" + line + "\n");
    test::ScopedSetting mi(platform::kMountInfo, dir / "mountinfo");
    const auto vols = platform::ListVolumes();
    EXPECT_EQ(vols.size(), 2u);
    EXPECT_EQ(vols.back().name, "Backup");
    return platform::VolumeIdentity(vols.back());
  };
  const std::string first = backup("2 1 8:17 / /media/Backup rw - ext4 " + (dir / "sdx1") + " rw");
  // The device file sdx1 is where the by-uuid link 0c1d-aaaa points, and that link's name gives
  // the identity. The calls below keep it when only the mount id, device number and mount point
  // change, and get "" for sdw1, which no link names.
  EXPECT_EQ(first, "uuid:0c1d-aaaa");
  // Mounted again elsewhere, under another device number: the same disk.
  EXPECT_EQ(backup("7 1 8:33 / /media/u/Backup rw - ext4 " + (dir / "sdx1") + " rw"), first);
  // Another disk of the same name at the same place.
  EXPECT_EQ(backup("3 1 8:17 / /media/Backup rw - ext4 " + (dir / "sdy1") + " rw"), "uuid:0c1d-bbbb");
  // No UUID known, a network volume: nothing tells them.
  EXPECT_EQ(backup("4 1 8:17 / /media/Backup rw - ext4 " + (dir / "sdw1") + " rw"), "");
  // An nfs4 source is no device file, so it yields no identity.
  EXPECT_EQ(backup("5 1 0:50 / /mnt/Backup rw - nfs4 server:/Backup rw"), "");

  std::filesystem::create_directories(dir / "vols/Backup");
  test::ScopedSetting dirs(platform::kDirectoryVolumes, dir / "vols");
  test::WriteFile(dir / "mountinfo", "1 0 8:2 / / rw - ext4 /dev/sdz2 rw\n");
  test::ScopedSetting mi(platform::kMountInfo, dir / "mountinfo");
  auto folder = [&] { return platform::VolumeIdentity(platform::FindVolume("dirv1s1").volume); };
  const std::string made = folder();
  struct statx sx;
  // statx asks whether this file system reports the folder's birth time; where it does not, the
  // folder must get the empty identity and the rest is skipped.
  if (statx(AT_FDCWD, (dir / "vols/Backup").c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) {
    EXPECT_EQ(made, "");
    GTEST_SKIP() << "this file system records no birth time";
  }
  EXPECT_NE(made, "");
  // New content inside the folder leaves its identity unchanged.
  test::WriteFile(dir / "vols/Backup/file", "x");
  EXPECT_EQ(folder(), made);
  // A new folder at the same path must get a different identity.
  std::filesystem::remove_all(dir / "vols/Backup");
  std::filesystem::create_directory(dir / "vols/Backup");
  EXPECT_NE(folder(), made);
}

TEST(FolderItems, ReadLikeTheFrameworksFiles) {
  test::TempDir dir;
  fw::FolderItem d(dir.path());
  EXPECT_EQ(d.Child("").POSIXPath(), dir.path());
  fw::FolderItem f = d.Child("prefs");
  auto out = f.CreateTextFile();
  ASSERT_TRUE(out);
  // The text mixes \r, \r\n and \n line ends, and ReadLine splits on each and drops it, which
  // gives three lines.
  out->Write("WatchCurrentValue=48\rRedWarningValue=2\r\nLastSource=Macintosh HD\n");
  out->Close();
  auto in = f.OpenAsTextFile();
  ASSERT_TRUE(in);
  std::vector<std::string> lines;
  while (!in->EndOfFile()) lines.push_back(in->ReadLine());
  EXPECT_EQ(lines, (std::vector<std::string>{"WatchCurrentValue=48", "RedWarningValue=2", "LastSource=Macintosh HD"}));
  // Permissions returns the mode bits, and PermissionsOctal gives the same bits as octal digits.
  chmod(f.POSIXPath().c_str(), 0640);
  EXPECT_EQ(f.Permissions(), 0640);
  EXPECT_EQ(f.PermissionsOctal(), "640");
  EXPECT_EQ(f.Owner(), fw::UserName(true));
  EXPECT_EQ(f.Parent().POSIXPath(), dir.path());
  EXPECT_EQ(fw::FolderItem("/").Parent().IsNull(), true);
  EXPECT_TRUE(f.Delete());
  EXPECT_FALSE(f.Exists());
}

TEST(SpecialFolders, FollowHomeAndXdg) {
  test::TempDir home;
  test::ScopedSetting h("HOME", home.path());
  // An empty XDG_CONFIG_HOME falls back to HOME/.config, and Desktop is HOME/Desktop until
  // user-dirs.dirs names another folder.
  test::ScopedSetting x("XDG_CONFIG_HOME", "");
  EXPECT_EQ(fw::SpecialFolder::Preferences().POSIXPath(), home / ".config");
  EXPECT_EQ(fw::SpecialFolder::Desktop().POSIXPath(), home / "Desktop");
  std::filesystem::create_directories(home / ".config");
  // $HOME inside the XDG_DESKTOP_DIR value is replaced by HOME.
  test::WriteFile(home / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  EXPECT_EQ(fw::SpecialFolder::Desktop().POSIXPath(), home / "Schreibtisch");
}

}  // namespace

namespace {

TEST(FolderItems, MacTypeIsKeptInTheFinderInformation) {
  test::TempDir dir;
  fw::FolderItem f(dir / "org.qel.qelclone");
  f.CreateTextFile()->Close();
  f.SetMacType("pref");
  // File systems without user attributes leave MacType empty, and the test stops there.
  if (f.MacType().empty()) GTEST_SKIP() << "this file system keeps no user attributes";
  EXPECT_EQ(f.MacType(), "pref");
  char info[64] = {0};
  // SetMacType keeps a 32 byte value in the user.qel.finderinfo attribute with the type in its
  // first four bytes; the 64 byte buffer leaves room to read the full size.
  ASSERT_EQ(getxattr(f.POSIXPath().c_str(), "user.qel.finderinfo", info, sizeof info), 32);
  EXPECT_EQ(std::string(info, 4), "pref");
}

}  // namespace
