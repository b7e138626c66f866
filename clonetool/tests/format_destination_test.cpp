// Formatting the target before a clone, through the stand-ins: the steps in
// their order, what the target looks like afterwards, each step's failure,
// a cancel in the middle, and that nothing but a directory volume is erased.
#include <sys/stat.h>
#include <unistd.h>

#include <QTimer>

#include "clone_run_fixture.h"
#include "testing.h"

namespace {

namespace fs = std::filesystem;

// The fixture fills a target volume with entries that an erase must remove, and reads back the
// messages of the dialogs answered so far, in the order they were shown.
class FormatDestination : public crtest::CloneRunTest {
 protected:
  // A target full of things an erase must take: folders, hidden files, a
  // link to a file outside the volume (which must survive).
  void FillTarget(const std::string &name = "Sample Target") {
    // FillTarget runs again on every pass of a loop, so it relies on the previous pass having
    // emptied the target: create_symlink throws if "link" is still there.
    const fs::path t = Volume(name);
    fs::create_directories(t / "Users/me/.hidden");
    mwtest::WriteFile(t / "Users/me/.hidden/x", "x");
    mwtest::WriteFile(t / ".DS_Store", "d");
    mwtest::WriteFile(outside(), "keep me");
    // The link points outside the volume. The erase must remove the link but leave its target,
    // which the "keep me" read after formatting confirms.
    fs::create_symlink(outside(), t / "link");
    ::chmod(t.c_str(), 0777);
  }
  // This file lies in scratch, next to the volumes rather than under the target, so erasing the
  // target cannot reach it.
  fs::path outside() const { return scratch() / "outside.txt"; }
  // Gathers only the message of each answered dialog, in the order the dialogs came up.
  std::vector<std::string> Dialogs() const {
    std::vector<std::string> d;
    for (const auto &r : answers_.Transcript()) d.push_back(r.message);
    return d;
  }
};

// The same format runs twice, as Darwin "10" and as Darwin "7". The target is refilled before each
// pass, and on "7" the Spotlight step is expected to be skipped.
TEST_F(FormatDestination, ErasesTheTargetInPlaceAndGivesItTheSourceRootsOwnerGroupAndMode) {
  const fs::path src = Volume("Sample Source");
  ::chmod(src.c_str(), 0750);
  // Another owner needs root; as anyone else the source is the user's own.
  if (getuid() == 0) {
    // A chown to 65534 works only as root. It gives the source an owner and group different from
    // the test user's, so copying them onto the target can be seen.
    ASSERT_EQ(::chown(src.c_str(), 65534, 65534), 0);
  }
  WMain &w = OpenWithVolumes();
  for (const char *platform : {"10", "7"}) {
    SCOPED_TRACE(std::string("Darwin ") + platform);
    FillTarget();
    globals::Platform = platform;
    // The debug log is emptied so the ordered search below cannot match lines left by the first
    // pass.
    ClearLog();
    MarkLog();

    EXPECT_TRUE(w.FormatDestination(w.destDInfo.bsdDevice));

    const fs::path t = Volume("Sample Target");
    EXPECT_TRUE(fs::is_directory(t));
    EXPECT_TRUE(fs::is_empty(t));
    EXPECT_EQ(mwtest::ReadFile(outside()), "keep me");
    // The mode is masked with 07777 so only the permission and special bits are compared against
    // the 0750 set on the source.
    struct stat s {}, d {};
    ASSERT_EQ(stat(src.c_str(), &s), 0);
    ASSERT_EQ(stat(t.c_str(), &d), 0);
    EXPECT_EQ(d.st_mode & 07777, 0750u);
    EXPECT_EQ(d.st_uid, s.st_uid);
    EXPECT_EQ(d.st_gid, s.st_gid);

    const std::string slice = w.destDInfo.bsdSlice, vol = ShellPathOf("Sample Target");
    std::vector<std::string> expected = {
        "sudo -S /usr/bin/true",
        "sudo diskutil unmount " + slice,
        "diskutil unmount " + slice,
        "sudo diskutil eraseVolume Directory Sample\\ Target " + slice,
        "diskutil eraseVolume Directory Sample\\ Target " + slice,
        "sudo vsdbutil -a " + vol,
        "vsdbutil -a " + vol,
        "sudo mdutil -i off " + vol,
        "mdutil -i off " + vol,
        "sudo -S /usr/bin/true",
        "sudo chown " + globals::SrcOwner + ":" + globals::SrcGroup + " " + vol,
        "sudo chmod 750 " + vol,
    };
    // Indices 7 and 8 are the sudo mdutil line and the bare mdutil line, so Darwin 7 expects no
    // Spotlight step at all.
    if (std::string(platform) == "7") expected.erase(expected.begin() + 7, expected.begin() + 9);
    EXPECT_EQ(Calls(), expected);
    EXPECT_EQ(mwtest::ReadFile(scratch() / "state" / "vsdbutil"), Volume("Sample Target").string() + "=enabled\n");

    // The debug log tells each step and its result.
    std::vector<std::string> lines = {
        "Format " + vol,
        "sudo diskutil unmount " + slice + "; sleep 1; sudo diskutil eraseVolume \"Directory\" \"Sample Target\" " + slice,
        "The diskutil call returned 0",
        "Activating onwnership on " + vol,
        "The vsdbutil call returned 0",
        "Disabling Spotlight updating on the clone drive",
        "The mdutil call returned 0",
        "Fixing owner, group, and permissions on new Volume",
        "Owner:Group details: 0, ",
        "Calling SetVolumePermissions with perms of 750",
        "tmpShell results for chmod: 0, ",
        "New Permissions for " + vol + ": drwxr-x---",
    };
    // Indices 5 and 6 are the "Disabling Spotlight" line and the mdutil result line, which are the
    // two log lines Darwin 7 does not write.
    if (std::string(platform) == "7") lines.erase(lines.begin() + 5, lines.begin() + 7);
    size_t at = 0;
    for (const std::string &line : lines) {
      // Each search starts where the previous match was found, so the lines must appear in this
      // order. The loop stops at the first missing line so that one failure does not cascade into
      // the rest.
      at = Log().find(line, at);
      EXPECT_NE(at, std::string::npos) << line << "\n" << Log();
      if (at == std::string::npos) break;
    }
    EXPECT_FALSE(fw::WinExists<WStandby>());
    EXPECT_TRUE(answers_.Transcript().empty());
  }
}

TEST_F(FormatDestination, AFailingStepIsToldWithItsOutputAndOnlySpotlightLetsTheStepsGoOn) {
  const std::string fail = "echo \"$0 $*: it went wrong\"; exit 1";
  const struct {
    const char *what;
    std::vector<std::pair<std::string, std::string>> overrides;
    std::vector<std::string> dialogs;
    bool result;
    // This value is checked as a prefix of the last recorded call. It shows which step the
    // formatting stopped after.
    const char *lastCommand;  // the last privileged command that ran
  } cases[] = {
      {"erase",
       {{"diskutil", "[ \"$1\" = eraseVolume ] && { " + fail + "; }; exec " + StandIn("diskutil") + " \"$@\""}},
       {"Unable to format the destination volume"},
       false,
       "sudo diskutil eraseVolume"},
      {"ownership", {{"vsdbutil", fail}}, {"Unable to enable file ownership on the destination volume"}, false,
       "sudo vsdbutil -a"},
      {"Spotlight", {{"mdutil", fail}}, {"Unable to shut off Spotlight scanning"}, true, "sudo chmod"},
      {"Spotlight, then owner and group",
       {{"mdutil", fail}, {"chown", fail}},
       {"Unable to shut off Spotlight scanning", "Unable to set the Owner / Group for the destination volume"},
       false,
       "sudo chown"},
      {"mode", {{"chmod", fail}}, {"Unable to set permissions on the destination volume"}, false, "sudo chmod"},
      {"the final listing", {{"ls", fail}}, {}, true, "sudo chmod"},
  };
  WMain &w = OpenWithVolumes();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto &[name, script] : c.overrides) Override(name, script);
    fw::testing::DialogAnswerer answers;
    // One Action answer is queued for each expected dialog. If a dialog comes up unexpectedly, the
    // transcript comparison shows it.
    for (size_t i = 0; i < c.dialogs.size(); ++i) answers.Queue(fw::testing::Answer::Action);
    MarkLog();

    EXPECT_EQ(w.FormatDestination(""), c.result);

    std::vector<std::string> shown;
    for (const auto &r : answers.Transcript()) shown.push_back(r.message);
    EXPECT_EQ(shown, c.dialogs);
    if (!answers.Transcript().empty()) {
      // The failing command's own words end the explanation.
      const std::string &exp = answers.Transcript().back().explanation;
      EXPECT_NE(exp.find("it went wrong"), std::string::npos) << exp;
      EXPECT_FALSE(answers.Transcript().back().sheet);
    }
    const std::vector<std::string> calls = Calls();
    ASSERT_FALSE(calls.empty());
    // rfind with position 0 can match only at the start of the string, so this is a prefix test.
    EXPECT_EQ(calls.back().rfind(c.lastCommand, 0), 0u) << calls.back();
    EXPECT_FALSE(fw::WinExists<WStandby>());
    for (const auto &o : c.overrides) Override(o.first, "");
  }
}

// The eraser's refusal, seen through the formatting: an ordinary folder and
// the mount point of a real disk keep every file, and the user is told why.
TEST_F(FormatDestination, NothingButADirectoryVolumeIsEverErased) {
  const fs::path plain = scratch() / "plain folder", disk = scratch() / "mnt" / "Real Disk";
  for (const fs::path &p : {plain, disk}) {
    fs::create_directories(p / "Documents");
    mwtest::WriteFile(p / "Documents" / "letter.txt", "dear");
  }
  // The real disk is mounted where the test says, as the system would list it.
  const fs::path mountinfo = scratch() / "mountinfo";
  // The system's mount table is extended with an ext4 line for /dev/sdz9 mounted at the "disk"
  // folder. Blanks in the path are written as \040, so "Real Disk" becomes "Real\040Disk".
  mwtest::WriteFile(mountinfo, mwtest::ReadFile(std::string(CLONETOOL_TESTDATA) + "/mountinfo.txt") +
                                   "60 28 8:40 / " + fw::ReplaceAll(disk.string(), " ", "\\040") +
                                   " rw,relatime shared:40 - ext4 /dev/sdz9 rw\n");
  // For the scope of this test, the platform reads its mount table from this file instead of the
  // system one.
  mwtest::ScopedSetting mi(platform::kMountInfo, mountinfo.string());
  WMain &w = OpenWithVolumes();
  const struct {
    const char *what;
    fs::path folder;
    std::string slice;
  } cases[] = {
      {"an ordinary folder by its path", plain, plain.string()},
      {"an ordinary folder, no slice", plain, ""},
      {"a real disk by its slice", disk, "sdz9"},
      {"a real disk by its mount point", disk, disk.string()},
      {"a real disk by its device", disk, "/dev/sdz9"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    w.destVol = platform::ShellWord(c.folder.string());
    // The same refusal is expected however the target is named: by path, by an empty slice, by the
    // slice "sdz9", by the mount point, or by "/dev/sdz9".
    w.destDInfo.bsdSlice = c.slice;
    answers_.Queue(fw::testing::Answer::Action);
    MarkLog();
    EXPECT_FALSE(w.FormatDestination(""));
    EXPECT_EQ(mwtest::ReadFile(c.folder / "Documents" / "letter.txt"), "dear");
    ASSERT_FALSE(answers_.Transcript().empty());
    const fw::testing::DialogRecord &d = answers_.Transcript().back();
    EXPECT_EQ(d.message, "Unable to format the destination volume");
    EXPECT_NE(d.explanation.find("only directory volumes can be erased"), std::string::npos) << d.explanation;
    // Any recorded call must start with "diskutil ", so no other command runs against these
    // folders.
    for (const std::string &call : MacCalls()) EXPECT_EQ(call.rfind("diskutil ", 0), 0u) << call;
  }
}

TEST_F(FormatDestination, ACancelWhileEventsRunStopsBeforeTheNextCommand) {
  const struct {
    const char *when;
    // nullptr makes the timer cancel on its very first tick.
    const char *cancelOnceLogged;  // nullptr: at the first chance
    bool erased;
  } cases[] = {
      {"before the erase", nullptr, false},
      {"during the erase", "diskutil unmount", true},
  };
  WMain &w = OpenWithVolumes();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.when);
    FillTarget();
    // The previous case left Canceled set, so it is cleared before this one.
    w.Canceled = false;
    MarkLog();
    // The cancel sequence sets Canceled; here a timer stands for the press.
    QTimer press;
    // The QTimer repeats every 1 ms while FormatDestination handles events. It sets Canceled only
    // once a call containing the given text has been recorded, so "during the erase" cancels after
    // the unmount. By then the erase has already happened, but vsdbutil never runs.
    QObject::connect(&press, &QTimer::timeout, [&] {
      bool seen = c.cancelOnceLogged == nullptr;
      for (const std::string &call : Calls()) seen = seen || call.find(c.cancelOnceLogged) != std::string::npos;
      if (seen) w.Canceled = true;
    });
    press.start(1);

    EXPECT_FALSE(w.FormatDestination(""));

    EXPECT_EQ(fs::is_empty(Volume("Sample Target")), c.erased);
    for (const std::string &call : MacCalls()) {
      EXPECT_EQ(call.find("vsdbutil"), std::string::npos);
      if (!c.erased) {
        EXPECT_EQ(call.find("diskutil"), std::string::npos);
      }
    }
    EXPECT_NE(Log().find("Formatting stopped by a cancel"), std::string::npos);
    EXPECT_FALSE(fw::WinExists<WStandby>());
    EXPECT_TRUE(answers_.Transcript().empty());
    // The target is emptied by hand because FillTarget cannot recreate the link over a leftover
    // one.
    for (const auto &e : fs::directory_iterator(Volume("Sample Target"))) fs::remove_all(e.path());
  }
}

TEST_F(FormatDestination, AHostileVolumeNameIsErasedUnderItsOwnNameAndRunsNothing) {
  // The name carries command substitution, backticks, quotes and a semicolon, so it would start
  // commands if any step split or expanded it.
  const std::string name = "Evil $(touch pwned) `touch pwned` \"q\" it's; touch pwned";
  AddVolume(name);
  FillTarget(name);
  WMain &w = OpenWithVolumes("Sample Source", name);
  ASSERT_EQ(w.destVol, ShellPathOf(name));

  EXPECT_TRUE(w.FormatDestination(""));

  EXPECT_TRUE(fs::is_directory(Volume(name)));
  EXPECT_TRUE(fs::is_empty(Volume(name)));
  const std::string vol = ShellPathOf(name), slice = w.destDInfo.bsdSlice;
  // eraseVolume receives the whole name as one shell word. After the run, no "pwned" file may
  // exist in the working directory, the volumes folder or scratch.
  EXPECT_EQ(MacCalls(), (std::vector<std::string>{"diskutil unmount " + slice,
                                                  "diskutil eraseVolume Directory " + platform::ShellWord(name) + " " + slice,
                                                  "vsdbutil -a " + vol, "mdutil -i off " + vol}));
  for (const fs::path &where : {fs::current_path(), volumes(), scratch()})
    EXPECT_FALSE(fs::exists(where / "pwned")) << where;
}

}  // namespace
