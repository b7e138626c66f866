// Each command stand-in against the command text and the parsing that the
// tool applies to its output.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "desktop.h"
#include "helpers.h"
#include "shellquote.h"
#include "volumes.h"

namespace {

std::string Sh(const std::string& cmd, int* code = nullptr) {
  fw::Shell sh;
  sh.Execute(cmd);
  if (code != nullptr) *code = sh.ErrorCode();
  return fw::ReplaceLineEndings(sh.Result(), fw::EndOfLine);
}

std::string Squeeze(std::string s) {
  while (s.find("  ") != std::string::npos) s = fw::ReplaceAll(s, "  ", " ");
  return s;
}

class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The commands run through "sudo" as the tool writes them; as root the
    // stand-in runs them directly (as in CI), anyone else would need a real sudo.
    if (getuid() != 0) GTEST_SKIP() << "runs the tool's sudo commands, which needs root here";
    std::filesystem::create_directories(vols / "Backup HD/Users");
    std::filesystem::create_directories(vols / "Data");
    test::WriteFile(vols / "Backup HD/Users/a.txt", std::string(10000, 'x'));
  }
  test::TempDir vols, state;
  test::ScopedSetting dv{platform::kDirectoryVolumes, vols.path()};
  test::ScopedSetting st{platform::kStateFolder, state.path()};
  test::ScopedSetting mi{platform::kMountInfo, std::string(QEL_PLATFORM_TESTDATA) + "/mountinfo.txt"};
  test::ScopedSetting pw{platform::kSudoPasswordHash, ""};
  std::string backup() const { return vols / "Backup HD"; }
  std::string backupShell() const { return fw::FolderItem(backup()).ShellPath(); }
};

TEST_F(StandIns, UnameAnswersTheDarwinIdentity) {
  EXPECT_EQ(Sh("uname -r | cut -d '.' -f 1"), "10\n");
  EXPECT_EQ(Sh("uname -p"), "i386\n");
  test::ScopedSetting r(platform::kDarwinRelease, "9.8.0");
  test::ScopedSetting p(platform::kDarwinProcessor, "powerpc");
  EXPECT_EQ(Sh("uname -r"), "9.8.0\n");
  EXPECT_EQ(Sh("uname -p"), "powerpc\n");
  EXPECT_EQ(Sh("uname"), "Darwin\n");
}

TEST_F(StandIns, ListingProtocolsFollowTheVolumeKind) {
  struct Case {
    std::string path, protocol;
  } cases[] = {{backup(), "Directory"}, {"/media/Installer", "Disk Image"}, {"/mnt/server", "Network"}};
  for (const Case& c : cases) {
    std::string out = Sh("diskutil info \"" + c.path + "\" | grep Protocol");
    EXPECT_EQ(fw::Trim(fw::NthField(out, ":", 2)), c.protocol) << c.path;
  }
  int code = 0;
  Sh("diskutil info /nowhere", &code);
  EXPECT_EQ(code, 1);
}

TEST_F(StandIns, MeasuringCommandsGiveSizesSliceAndFileSystem) {
  std::string path = backupShell();
  std::string df = Squeeze(Sh("df -k " + path + " | grep " + path));
  int64_t size = static_cast<int64_t>(fw::Val(fw::NthField(df, " ", 2)));
  int64_t used = static_cast<int64_t>(fw::Val(fw::NthField(df, " ", 3)));
  int64_t avail = static_cast<int64_t>(fw::Val(fw::NthField(df, " ", 4)));
  EXPECT_GE(used, 10) << df;
  EXPECT_GT(avail, 0);
  EXPECT_EQ(size, used + avail);

  std::string node = Sh("disktool -l | grep \\'" + path + "\\' | cut -d '(' -f 2");
  std::string slice = fw::ReplaceAll(fw::NthField(node, ",", 1), "'", "");
  EXPECT_EQ(slice, "dirv1s1") << node;
  EXPECT_EQ(fw::Left(slice, 5), "dirv1");

  std::string fsLine = Sh("diskutil info " + slice + " | grep \"File System\"");
  EXPECT_EQ(fw::LTrim(fw::NthField(fw::NthField(fsLine, ":        ", 2), fw::EndOfLine, 1)), "Directory");

  // The start-up volume of the listing appears as '/'.
  EXPECT_NE(Sh("disktool -l | grep \\'/\\'").find("('sda2',Mountpoint = '/',"), std::string::npos);
}

TEST_F(StandIns, DfTakesADirectoryVolumesSizesFromTheStateFolderWhenGiven) {
  // Three terabytes: more kilobytes than a 32-bit count holds.
  test::WriteFile(state / "df", backup() + "=3221225472 5000000 3216225472\n");
  auto fields = [](const std::string& path) {
    std::string df = Squeeze(Sh("df -k " + path + " | grep " + path));
    return std::vector<std::string>{fw::NthField(df, " ", 2), fw::NthField(df, " ", 3), fw::NthField(df, " ", 4)};
  };
  EXPECT_EQ(fields(backupShell()), (std::vector<std::string>{"3221225472", "5000000", "3216225472"}));
  // A volume without given sizes is measured.
  std::vector<std::string> data = fields(fw::FolderItem(vols / "Data").ShellPath());
  EXPECT_EQ(fw::Val(data[0]), fw::Val(data[1]) + fw::Val(data[2]));
}

TEST_F(StandIns, VolumeNamesNeverReachTheLinesTheToolPicksFromDiskutilInfo) {
  // The tool keeps the first line holding "Protocol" or "File System", so a
  // volume whose name or mount point holds those words must not be on one.
  for (const char* n : {"File System Copy", "Protocol Image", "Protocol: File System:        x"})
    std::filesystem::create_directory(vols / n);
  for (const char* n : {"Backup HD", "File System Copy", "Protocol Image", "Protocol: File System:        x"}) {
    SCOPED_TRACE(n);
    const std::string path = vols / n;
    std::string out = Sh("diskutil info \"" + fw::FolderItem(path).POSIXPath() + "\" | grep Protocol");
    EXPECT_EQ(fw::Trim(fw::NthField(out, ":", 2)), "Directory") << out;
    std::string node = Sh("disktool -l | grep \\'" + fw::FolderItem(path).ShellPath() + "\\' | cut -d '(' -f 2");
    std::string slice = fw::ReplaceAll(fw::NthField(node, ",", 1), "'", "");
    ASSERT_NE(slice, "");
    for (const std::string& what : {slice, fw::FolderItem(path).ShellPath()}) {
      std::string fsLine = Sh("diskutil info " + what + " | grep \"File System\"");
      EXPECT_EQ(fw::LTrim(fw::NthField(fw::NthField(fsLine, ":        ", 2), fw::EndOfLine, 1)), "Directory")
          << fsLine;
    }
  }
}

TEST_F(StandIns, BlessReportsTheBlessedFolderNumber) {
  auto folder = [&](const std::string& v) {
    std::string out = Sh("bless -info " + v + " | grep finderinfo\\\\[5\\\\]");
    return fw::Trim(fw::NthField(fw::NthField(out, ": ", 2), " => ", 1));
  };
  std::string data = fw::FolderItem(vols / "Data").ShellPath();
  EXPECT_EQ(folder(backupShell()), "0");
  std::filesystem::create_directory(vols / "Data/boot");
  EXPECT_NE(folder(data), "0");
  EXPECT_NE(folder(data), "");
  int code = -1;
  Sh("sudo bless --folder " + backupShell() + "/System/Library/CoreServices --bootefi " + backupShell() +
          "/usr/standalone/i386/boot.efi",
      &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(folder(backupShell()), "0");
  Sh("sudo bless -folder /nowhere/System/Library/CoreServices -bootinfo /nowhere/x", &code);
  EXPECT_EQ(code, 1);
}

TEST_F(StandIns, FormattingStepsWorkOnDirectoryVolumesOnly) {
  int code = -1;
  chmod(backup().c_str(), 0750);
  struct stat before {};
  ASSERT_EQ(stat(backup().c_str(), &before), 0);
  const std::string identity = platform::VolumeIdentity(platform::FindVolume("dirv1s1").volume);
  std::string out = Sh("sudo diskutil unmount dirv1s1; sleep 0; sudo diskutil eraseVolume \"Directory\" \"Backup HD\" dirv1s1", &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(std::filesystem::is_directory(backup()));
  EXPECT_TRUE(std::filesystem::is_empty(backup()));
  // Erased, the volume is a new one in a new folder of the same owner and mode.
  struct stat after {};
  ASSERT_EQ(stat(backup().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  if (!identity.empty()) {
    EXPECT_NE(platform::VolumeIdentity(platform::FindVolume("dirv1s1").volume), identity);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(vols.path()), std::filesystem::directory_iterator()), 2)
      << "a folder of the erase is left";
  EXPECT_EQ(Sh("sudo vsdbutil -a  " + backupShell(), &code), "");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Sh("vsdbutil -c " + backupShell()), "Permissions on '" + backup() + "' are enabled.\n");
  EXPECT_EQ(Sh("sudo mdutil -i off " + backupShell(), &code), backup() + ":\n\tIndexing disabled.\n");
  EXPECT_EQ(code, 0);

  // Anything that is not a directory volume is refused, with a reason.
  for (const std::string& cmd : {std::string("diskutil eraseVolume \"ext4\" \"Startup\" sda2"),
                                 std::string("diskutil eraseVolume \"ext4\" \"x\" /"),
                                 std::string("diskutil unmount sdb1"), std::string("diskutil eraseVolume \"x\" \"y\" nothing")}) {
    out = Sh(cmd, &code);
    EXPECT_EQ(code, 1) << cmd;
    EXPECT_NE(out.find("only directory volumes"), std::string::npos) << out;
  }
}

// File systems mounted for one test inside the scratch folders, unmounted
// again however the test ends; "mount -n" and "umount -n" leave the
// system's own record of mounts (/run/mount) as it was.
class Mounts {
 public:
  bool Mount(const std::string& how, const std::string& at) {
    if (std::system((how + " " + platform::SingleQuoted(at) + " 2>/dev/null").c_str()) != 0) return false;
    points_.push_back(at);
    return true;
  }
  ~Mounts() {
    for (auto it = points_.rbegin(); it != points_.rend(); ++it)
      if (std::system(("umount -n " + platform::SingleQuoted(*it)).c_str()) != 0)
        (void)!std::system(("umount -n -l " + platform::SingleQuoted(*it)).c_str());
  }

 private:
  std::vector<std::string> points_;
};

// The eraser stays on a directory volume's own file system: a file system
// mounted inside the folder, or on it, is never reached, whatever name the
// erase is given; a loop device mounted on a folder is listed once, as the
// device it is.
TEST_F(StandIns, EraseNeverReachesAnotherFileSystem) {
  test::ScopedSetting realMounts{platform::kMountInfo, ""};
  test::TempDir images;
  std::filesystem::create_directories(vols / "Backup HD/inner");
  std::filesystem::create_directories(vols / "Loop");
  test::WriteFile(vols / "Backup HD/own.txt", "own");
  Mounts m;
  std::string image = images / "ext4.img";
  if (!m.Mount("mount -n -t tmpfs -o size=1m tmpfs", vols / "Backup HD/inner") ||
      std::system(("truncate -s 8M " + platform::SingleQuoted(image) + " && mkfs.ext4 -q -F " + platform::SingleQuoted(image) + " >/dev/null 2>&1").c_str()) != 0 ||
      !m.Mount("mount -n -o loop " + image, vols / "Loop"))
    GTEST_SKIP() << "mounting a tmpfs and a loop device is refused here (CI runs as root)";
  test::WriteFile(vols / "Backup HD/inner/precious", "precious");
  test::WriteFile(vols / "Loop/device-data", "device data");

  std::string listed = Sh("diskutil list");
  EXPECT_EQ(Squeeze(listed).find(" " + vols / "Loop\n"), Squeeze(listed).rfind(" " + vols / "Loop\n")) << listed;
  auto loop = platform::FindVolume(vols / "Loop");
  ASSERT_TRUE(loop.found);
  ASSERT_FALSE(loop.volume.directoryVolume);

  struct Case {
    std::string what;
    std::string reason;
  } cases[] = {
      {"dirv1s1", "a file system is mounted at " + vols / "Backup HD/inner"},
      {fw::FolderItem(backup()).ShellPath(), "a file system is mounted at"},
      {loop.volume.slice, "only directory volumes"},
      {"/dev/" + loop.volume.slice, "only directory volumes"},
      {fw::FolderItem(vols / "Loop").ShellPath(), "only directory volumes"},
  };
  for (const Case& c : cases) {
    int code = -1;
    std::string out = Sh("sudo diskutil eraseVolume \"Directory\" \"Backup HD\" " + c.what, &code);
    EXPECT_EQ(code, 1) << c.what << "\n" << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << c.what << "\n" << out;
    EXPECT_EQ(test::ReadFile(vols / "Backup HD/own.txt"), "own") << c.what;
    EXPECT_EQ(test::ReadFile(vols / "Backup HD/inner/precious"), "precious") << c.what;
    EXPECT_EQ(test::ReadFile(vols / "Loop/device-data"), "device data") << c.what;
  }

  // With nothing mounted inside any more, the same volume erases.
  ASSERT_EQ(std::system(("umount -n " + platform::SingleQuoted(vols / "Backup HD/inner")).c_str()), 0);
  int code = -1;
  std::string out = Sh("sudo diskutil eraseVolume \"Directory\" \"Backup HD\" dirv1s1", &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(std::filesystem::is_empty(backup()));
  EXPECT_EQ(test::ReadFile(vols / "Loop/device-data"), "device data");
}

TEST_F(StandIns, EveryCallIsNotedInOrderInTheStateFoldersLog) {
  const std::string odd = "it's $(x) \"q\"";
  Sh("sudo vsdbutil -a " + backupShell() + "; mdutil -i off " + platform::ShellWord(odd) + "; uname -p");
  EXPECT_EQ(test::ReadFile(state / "log"), "sudo vsdbutil -a " + backupShell() + "\nvsdbutil -a " + backupShell() +
                                               "\nmdutil -i off " + platform::ShellWord(odd) + "\nuname -p\n");
}

TEST_F(StandIns, RepairPermissionsPrintsLines) {
  int code = -1;
  std::string out = Sh("diskutil repairPermissions " + backupShell(), &code);
  EXPECT_EQ(code, 0);
  // The fixture's disk "Backup HD" came first, so the folder is "Backup HD 2".
  EXPECT_EQ(fw::NthField(out, "\n", 1), "Started verify/repair permissions on dirv1s1 Backup HD 2");
  EXPECT_NE(Sh("diskutil -plist repairPermissions " + backupShell()).find("<plist"), std::string::npos);
  Sh("diskutil repairPermissions /nowhere", &code);
  EXPECT_EQ(code, 1);
}

TEST_F(StandIns, TimeMachineAndDaemonSettingsAreKeptInTheStateFolder) {
  int code = -1;
  const std::string read = "sudo defaults read /Library/Preferences/com.apple.TimeMachine \"AutoBackup\"";
  Sh(read, &code);
  EXPECT_EQ(code, 1);
  Sh("sudo defaults write /Library/Preferences/com.apple.TimeMachine \"AutoBackup\" -boolean yes");
  EXPECT_EQ(fw::NthField(Sh(read), "\n", 1), "1");
  Sh("sudo defaults write /Library/Preferences/com.apple.TimeMachine \"AutoBackup\" -boolean no");
  EXPECT_EQ(fw::NthField(Sh(read), "\n", 1), "0");

  Sh("sudo launchctl unload /System/Library/LaunchDaemons/com.apple.fseventsd", &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Sh("launchctl list | grep fseventsd"), "");
  Sh("sudo launchctl load /System/Library/LaunchDaemons/com.apple.fseventsd");
  EXPECT_EQ(Sh("launchctl list | grep fseventsd"), "-\t0\tcom.apple.fseventsd\n");
}

TEST_F(StandIns, RegularExpressionCharactersInAMountPointCanMislead) {
  // The listing finds a volume with "grep": a point matches any character,
  // so "A.B" also matches "AxB" (listed after it, so the first line is still
  // right), and a bracket is a character class, which finds nothing. A wrong
  // slice, never a command.
  for (const char* n : {"A.B", "AxB", "Disk [1]"}) std::filesystem::create_directory(vols / n);
  auto slice = [&](const std::string& name) {
    std::string out = Sh("disktool -l | grep \\'" + fw::FolderItem(vols / name).ShellPath() + "\\' | cut -d '(' -f 2");
    return fw::ReplaceAll(fw::NthField(out, ",", 1), "'", "");
  };
  EXPECT_EQ(fw::CountFields(Sh("disktool -l | grep \\'" + fw::FolderItem(vols / "A.B").ShellPath() + "\\'"), "\n"), 3);
  EXPECT_EQ(slice("A.B"), "dirv1s1");
  EXPECT_EQ(slice("AxB"), "dirv2s1");
  EXPECT_EQ(slice("Disk [1]"), "");
}

TEST_F(StandIns, HostileVolumeNamesNeverRunACommand) {
  // Quotes, "$(...)", backquotes and an apostrophe: grep still finds the
  // name. A backslash makes grep's pattern wrong (a wrong result, never a
  // command), so that name is only checked for not running anything.
  const std::string plain = "Evil $(touch pwned) `touch pwned` \"q\" it's";
  const std::string names[] = {plain, plain + "\\", "Line\nfeed $(touch pwned)"};
  for (const std::string& name : names) {
    std::filesystem::create_directory(vols / name);
    std::string path = fw::FolderItem(vols / name).ShellPath();
    ASSERT_EQ(path.front(), '\'');
    struct Cmd {
      std::string text;
      bool mustSucceed;
    } cmds[] = {{"df -k " + path + " | grep " + path, name == plain},
                {"disktool -l | grep \\'" + path + "\\'", name == plain},
                {"diskutil info " + path, true},
                {"bless -info " + path, true},
                {"mdutil -i off " + path, true},
                {"touch " + platform::DoubleQuotedWord(state / ("QCMarker-" + name)) + " && rm " +
                     platform::DoubleQuotedWord(state / ("QCMarker-" + name)),
                 true}};
    for (const Cmd& c : cmds) {
      int code = -1;
      std::string out = Sh("cd " + vols.path() + " && " + c.text, &code);
      if (c.mustSucceed) { EXPECT_EQ(code, 0) << c.text << "\n" << out; }
      EXPECT_FALSE(std::filesystem::exists(vols / "pwned")) << c.text;
    }
  }
  std::string node = Sh("disktool -l | grep \\'" + fw::FolderItem(vols / plain).ShellPath() + "\\' | cut -d '(' -f 2");
  EXPECT_EQ(fw::NthField(node, ",", 1), "'dirv3s1'");
}

}  // namespace
