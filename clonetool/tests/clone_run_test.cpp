// Whole clones through the main window with the real engines: Start copies
// the source volume onto the target, an incremental update carries what
// changed, a cancel stops every engine of the run, and what the run leaves
// in the system folder (markers, last-clone stamp) and in the paused
// services is what the next run and watch mode rely on.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>

#include "TargetRecord.h"
#include "VornEasyPrefs.h"
#include "WEstimating.h"
#include "clone_run_fixture.h"
#include "text.h"
#include "volumes.h"

namespace {

using crtest::Answer;
using crtest::CloneRunTest;
using crtest::Ran;
using crtest::Sh;
namespace fs = std::filesystem;

using mwtest::Shoot;

class CloneRun : public CloneRunTest {
 protected:
  // A full clone of "Sample Source" onto "Sample Target" through the
  // window; false when it did not end or the copy differs from the source.
  bool FullClone(WMain &w, const fs::path &source, const fs::path &target) {
    answers_.Queue(Answer::Action);
    StartClone(w, "Sample Source", "Sample Target");
    return WaitForRunEnd(w) && Compare(source, target).status == 0;
  }
  // Runs the program headless with those steps for its automation, each
  // step given that many seconds; its exit status and all it printed.
  Ran Drive(const std::string &steps, int stepSeconds = 600) {
    mwtest::WriteFile(scratch() / "steps", steps);
    return Sh("QT_QPA_PLATFORM=offscreen QEL_AUTOMATION=" + platform::ShellWord((scratch() / "steps").string()) +
              " QEL_AUTOMATION_TIMEOUT=" + std::to_string(stepSeconds) +
              " XDG_CONFIG_HOME=" + platform::ShellWord((scratch() / "program-config").string()) + " timeout 300 " +
              platform::ShellWord(CLONETOOL_PROGRAM) + " 2>&1");
  }
  std::string LastDialog() const {
    return answers_.Transcript().empty() ? "" : answers_.Transcript().back().message;
  }
  bool Logged(const std::string &text) const { return Log().find(text) != std::string::npos; }
  time_t ModificationTime(const fs::path &p) const {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mtime : 0;
  }
  static size_t FileCount(const fs::path &root) {
    size_t n = 0;
    for (const auto &e : fs::recursive_directory_iterator(root)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  // A source of a few thousand files: long enough to cancel in the middle.
  void MakeLongTree(const fs::path &root) {
    const Ran r = Sh("cd " + platform::ShellWord(root.string()) +
                     " && for d in $(seq 1 10); do mkdir d$d; head -c 2400000 /dev/urandom | split -b 8000 -a 3 - d$d/f;"
                     " done");
    ASSERT_EQ(r.status, 0) << r.out;
  }
};

TEST_F(CloneRun, AFullCloneCopiesTheSourceExceptTheExclusions) {
  const fs::path source = Volume("Sample Source"), target = Volume("Sample Target");
  MakeSourceTree(source);
  MakeExcluded(source);
  WMain &w = Open();
  ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
  ASSERT_TRUE(Choose(*w.puClone, "Sample Target"));
  Shoot(w, "clone-options.png");
  // The closing message: the window as it stands behind it.
  answers_.OnDialog = [&](const fw::testing::DialogRecord &d) {
    if (d.message != globals::kCloneComplete()) return;
    EXPECT_EQ(w.stFilename->Text(), globals::kCloneComplete());
    EXPECT_EQ(w.stBytecount->Text(), w.stByteTotal->Text());
    EXPECT_EQ(w.pbTotalProgress->Maximum(), 1);
    EXPECT_EQ(w.pbTotalProgress->Value(), 1);
    EXPECT_TRUE(d.sheet);
    Shoot(w, "clone-complete.png");
  };
  answers_.Queue(Answer::Action);
  w.pbClone->Push();
  ASSERT_TRUE(globals::Cloning);
  EXPECT_EQ(w.pbClone->Caption(), globals::kCancel());
  EXPECT_FALSE(DaemonLoaded());
  EXPECT_EQ(AutoBackup(), "AutoBackup=0\n");
  EXPECT_TRUE(fs::exists(TmpMarker("Sample Source")));
  // What the run paused is on record while it runs, for a start after a crash.
  EXPECT_NE(mwtest::ReadFile(system() / "etc" / "QCRunning").find("autobackup=paused"), std::string::npos);
  if (WaitUntil([&] { return !w.stFilename->Text().empty() || !globals::Cloning; }) && globals::Cloning)
    Shoot(w, "clone-cloning.png");
  ASSERT_TRUE(WaitForRunEnd(w));
  EXPECT_EQ(LastDialog(), globals::kCloneComplete());

  // The copy: every entry but the excluded ones, which the target lacks.
  for (const std::string &rel : kExcluded) EXPECT_FALSE(fs::exists(target / rel)) << rel;
  EXPECT_TRUE(fs::is_directory(target / "private" / "tmp"));
  RemoveExcluded(source);
  const Ran compared = Compare(source, target);
  EXPECT_EQ(compared.status, 0) << compared.out.substr(0, 3000);

  // What the run leaves: its marker in the system folder, the stamp, the
  // services as they were, the options layout.
  EXPECT_TRUE(fs::exists(EtcMarker("Sample Source")));
  EXPECT_FALSE(fs::exists(TmpMarker("Sample Source")));
  EXPECT_TRUE(fs::exists(LastClone()));
  EXPECT_TRUE(DaemonLoaded());
  EXPECT_EQ(AutoBackup(), "AutoBackup=1\n");
  EXPECT_FALSE(fs::exists(system() / "etc" / "QCRunning"));
  EXPECT_FALSE(globals::Cloning);
  EXPECT_TRUE(w.gbOptions->Visible());
  EXPECT_EQ(w.pbClone->Caption(), globals::kStart());
  EXPECT_EQ(w.Title(), globals::kMainStartTitle());
  EXPECT_TRUE(Logged("cd " + w.SourceVol + " ; ")) << Log();
  EXPECT_TRUE(Logged("Engine pipe ended: create side status 0, extract side status 0")) << LogEnd();
  EXPECT_TRUE(Logged("Clone operation thread exited - clone complete.")) << LogEnd();
}

TEST_F(CloneRun, AnIncrementalUpdateCarriesWhatChanged) {
  const fs::path source = Volume("Sample Source"), target = Volume("Sample Target");
  MakeSourceTree(source);
  WMain &w = Open();
  ASSERT_TRUE(FullClone(w, source, target));

  // The last clone started a while ago; the changes come after it.
  const time_t now = time(nullptr);
  crtest::SetTimes(EtcMarker("Sample Source"), now - 60);
  const fs::path changed = source / "bash" / "copyright";
  const fs::path untouched = source / "bzip2" / "copyright";
  mwtest::WriteFile(changed, "changed text\n");
  fs::create_directories(source / "added" / "deeper");
  mwtest::WriteFile(source / "added" / "deeper" / "new.txt", "new\n");
  mwtest::WriteFile(source / "adduser" / "new-here", "new here\n");
  fs::remove(source / "attr" / "copyright");
  // A file the update must not copy again: its copy is marked.
  const time_t untouchedTime = ModificationTime(target / "bzip2" / "copyright");
  mwtest::WriteFile(target / "bzip2" / "copyright", "copy left alone\n");
  crtest::SetTimes(target / "bzip2" / "copyright", untouchedTime);

  answers_.Queue(Answer::Action);
  StartClone(w, "Sample Source", "Sample Target", true);
  ASSERT_TRUE(globals::Cloning);
  EXPECT_TRUE(fw::WinExists<WEstimating>());
  if (fw::WinExists<WEstimating>()) Shoot(fw::Win<WEstimating>(), "clone-estimating.png");
  ASSERT_TRUE(WaitForRunEnd(w));
  EXPECT_EQ(LastDialog(), globals::kCloneComplete());
  EXPECT_FALSE(fw::WinExists<WEstimating>());

  EXPECT_EQ(mwtest::ReadFile(target / "bash" / "copyright"), "changed text\n");
  EXPECT_EQ(mwtest::ReadFile(target / "added" / "deeper" / "new.txt"), "new\n");
  EXPECT_EQ(mwtest::ReadFile(target / "adduser" / "new-here"), "new here\n");
  EXPECT_EQ(mwtest::ReadFile(target / "bzip2" / "copyright"), "copy left alone\n");
  // A removed file is not carried: the copy keeps it.
  EXPECT_TRUE(fs::exists(target / "attr" / "copyright"));
  EXPECT_GT(ModificationTime(EtcMarker("Sample Source")), now - 60);
  EXPECT_TRUE(Logged("bSh.Execute cd ")) << Log();
  EXPECT_TRUE(Logged(" -camF -n \"" + EtcMarker("Sample Source").string() + "\" ")) << Log();
  (void)untouched;
}

// Waits until a change made now gets a change time clearly later than the
// backup stamps the run that has just ended wrote (a file system's clock may
// lag by a tick), so that what the test changes next counts as a change.
void WaitPastStamps(const fs::path &probe) {
  struct timespec end;
  clock_gettime(CLOCK_REALTIME, &end);
  const int64_t past = static_cast<int64_t>(end.tv_sec) * 1000000000 + end.tv_nsec + 20000000;
  for (;;) {
    mwtest::WriteFile(probe, "");
    struct stat st;
    ASSERT_EQ(stat(probe.c_str(), &st), 0);
    if (static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec > past) break;
    usleep(2000);
  }
  fs::remove(probe);
}

// Renames, moves, a file moved over another, a log rotation and new modes
// and owners keep their dates: the update still brings every path of the
// source onto the target as the source has it.
TEST_F(CloneRun, AnIncrementalUpdateCarriesRenamesMovesAndNewModes) {
  const fs::path source = Volume("Sample Source"), target = Volume("Sample Target");
  MakeSourceTree(source);
  const Ran made = Sh("cd " + platform::ShellWord(source.string()) +
                      " && mkdir -p Photos/2023 Docs/2024/q1 && echo a >Photos/a.jpg && echo b >Photos/2023/b.jpg"
                      " && ln -s a.jpg Photos/latest && mkfifo Photos/2023/pipe"
                      " && echo q >Docs/2024/q1/report && echo plan >Docs/2024/plan"
                      " && echo report >report.txt && echo 'old notes' >notes.old && echo notes >notes.txt"
                      " && echo s0 >syslog && echo s1 >syslog.1 && echo s2 >syslog.2"
                      " && echo key >key.pem && chmod 644 key.pem && echo mine >owned.txt"
                      " && touch -d '2001-01-01 00:00' Photos/a.jpg notes.old key.pem");
  ASSERT_EQ(made.status, 0) << made.out;
  WMain &w = Open();
  ASSERT_TRUE(FullClone(w, source, target));
  WaitPastStamps(scratch() / "probe");

  const Ran changed = Sh("cd " + platform::ShellWord(source.string()) +
                         " && mv Photos Pictures && mv report.txt report-final.txt && mv notes.old notes.txt"
                         " && mv syslog.2 syslog.3 && mv syslog.1 syslog.2 && mv syslog syslog.1 && echo new >syslog"
                         " && chmod 600 key.pem && mv Docs/2024 Docs/archive-2024 && echo q2 >Docs/archive-2024/q2"
                         " && mv Pictures/2023 Docs/archive-2024/photos" +
                         std::string(geteuid() == 0 ? " && chown 5:6 owned.txt" : ""));
  ASSERT_EQ(changed.status, 0) << changed.out;
  answers_.Queue(Answer::Action);
  StartClone(w, "Sample Source", "Sample Target", true);
  ASSERT_TRUE(WaitForRunEnd(w));
  EXPECT_EQ(LastDialog(), globals::kCloneComplete());

  EXPECT_EQ(mwtest::ReadFile(target / "notes.txt"), "old notes\n");
  EXPECT_EQ(mwtest::ReadFile(target / "syslog.3"), "s2\n");
  EXPECT_EQ(ModeOf(target / "key.pem"), 0600);
  EXPECT_TRUE(fs::is_symlink(target / "Pictures" / "latest"));
  EXPECT_EQ(mwtest::ReadFile(target / "Docs" / "archive-2024" / "photos" / "b.jpg"), "b\n");
  // Every path of the source is on the target as the source has it; what
  // the source no longer has stays.
  const Ran compared = Compare(source, target, " --source-paths");
  EXPECT_EQ(compared.status, 0) << compared.out.substr(0, 3000);
  EXPECT_TRUE(fs::exists(target / "Photos" / "a.jpg"));
}

// The inode of an entry; a missing one fails the test, so that two missing
// entries never pass for one.
static ino_t InodeOf(const fs::path &p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) == 0) return st.st_ino;
  ADD_FAILURE() << p << " is missing";
  return 0;
}

// Names given to a file after the clone: the update carries every one of
// them, linked as on the source, also in a second update; none is lost
// behind the stamp that archiving the first name wrote.
TEST_F(CloneRun, AnIncrementalUpdateCarriesEveryNameOfAFile) {
  const fs::path source = Volume("Sample Source"), target = Volume("Sample Target");
  const Ran made = Sh("cd " + platform::ShellWord(source.string()) +
                      " && echo text >f.txt && mkdir sub && echo other >sub/other.txt && echo alone >alone.txt");
  ASSERT_EQ(made.status, 0) << made.out;
  WMain &w = Open();
  ASSERT_TRUE(FullClone(w, source, target));
  WaitPastStamps(scratch() / "probe");

  const struct {
    const char *links;
    std::vector<std::string> names;
  } rounds[] = {
      {"ln f.txt f2.txt && ln f.txt sub/f3.txt", {"f.txt", "f2.txt", "sub/f3.txt"}},
      {"ln sub/f3.txt sub/f4.txt", {"f.txt", "f2.txt", "sub/f3.txt", "sub/f4.txt"}},
  };
  for (const auto &round : rounds) {
    SCOPED_TRACE(round.links);
    const Ran linked = Sh("cd " + platform::ShellWord(source.string()) + " && " + round.links);
    ASSERT_EQ(linked.status, 0) << linked.out;
    ClearLog();
    answers_.Queue(Answer::Action);
    StartClone(w, "Sample Source", "Sample Target", true);
    ASSERT_TRUE(WaitForRunEnd(w));
    EXPECT_EQ(LastDialog(), globals::kCloneComplete());
    EXPECT_TRUE(Logged("Engine pipe ended: create side status 0, extract side status 0")) << LogEnd();
    EXPECT_EQ(Log().find("unresolved link"), std::string::npos) << LogEnd();
    for (const std::string &name : round.names) {
      EXPECT_EQ(mwtest::ReadFile(target / name), "text\n") << name;
      EXPECT_EQ(InodeOf(target / name), InodeOf(target / "f.txt")) << name << " is not linked to f.txt";
    }
    const Ran compared = Compare(source, target, " --source-paths");
    EXPECT_EQ(compared.status, 0) << compared.out.substr(0, 3000);
    WaitPastStamps(scratch() / "probe");
  }
}

// What the engine's backup stamp on an entry tells (nanoseconds; -1
// without a stamp): the moment it was written (its first and third fields),
// and the first change time it does not vouch for (its fourth and fifth,
// else just after that moment).
struct StampTimes {
  int64_t at = -1, changesFrom = -1;
};
static StampTimes StampOf(const fs::path &p) {
  char text[128] = {};
  if (lgetxattr(p.c_str(), "user.qel.btime", text, sizeof text - 1) <= 0) return {};
  long long seconds = 0, ino = 0, nanoseconds = 0, fromSeconds = 0, fromNanoseconds = 0;
  const int n = sscanf(text, "%lld:%lld:%lld:%lld:%lld", &seconds, &ino, &nanoseconds, &fromSeconds, &fromNanoseconds);
  if (n < 3) return {};
  const int64_t at = seconds * 1000000000 + nanoseconds;
  return {at, n == 5 ? fromSeconds * 1000000000 + fromNanoseconds : at + 1};
}

// Changes made as soon as the file system's clock has moved on from the
// tick in which a create pass stamped the files (to the first change time
// their stamps do not vouch for): a new mode, a rename, new contents in the
// same second as the reference time, another name. The update carries them
// all.
TEST_F(CloneRun, AnIncrementalUpdateCarriesChangesMadeRightAfterTheStamps) {
  const fs::path source = Volume("Sample Source"), target = Volume("Sample Target");
  const std::vector<std::string> files = {"mode.txt", "name.txt", "edit.txt", "linked.txt", "same.txt"};
  for (const std::string &f : files) mwtest::WriteFile(source / f, f + "\n");
  WMain &w = Open();
  ASSERT_TRUE(FullClone(w, source, target));

  // The update's reference is now, and these files are archived again just
  // after it, as a clone that came to them last would: the engine stamps
  // them, then they change at once.
  const fs::path marker = EtcMarker("Sample Source");
  ASSERT_EQ(utimensat(AT_FDCWD, marker.c_str(), nullptr, 0), 0);
  std::string names;
  for (const std::string &f : files) names += " ./" + f;
  const Ran stamped = Sh("cd " + platform::ShellWord(source.string()) + " && " + platform::ShellWord(QEL_ENGINE) +
                         " -c -f /dev/null" + names);
  ASSERT_EQ(stamped.status, 0) << stamped.out;
  // That clone completed: the marker records it, and keeps its time, and
  // the target it wrote is recorded beside it.
  std::string completion;
  ASSERT_TRUE(clonerun::RecordCompletion(marker.string(), &completion));
  ASSERT_TRUE(clonerun::WriteTargetRecord("Sample Source", completion, clonerun::TargetIdentity("Sample Target")));
  int64_t seen = 0;
  for (const std::string &f : files) seen = std::max(seen, StampOf(source / f).changesFrom);
  ASSERT_GT(seen, 0);
  for (struct timespec t;;) {
    clock_gettime(CLOCK_REALTIME_COARSE, &t);
    if (static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec >= seen) break;
    struct timespec nap = {0, 100000};
    nanosleep(&nap, nullptr);
  }
  const std::string src = source.string() + "/";
  ASSERT_EQ(chmod((src + "mode.txt").c_str(), 0600), 0);
  ASSERT_EQ(rename((src + "name.txt").c_str(), (src + "renamed.txt").c_str()), 0);
  mwtest::WriteFile(source / "edit.txt", "new contents\n");
  ASSERT_EQ(link((src + "linked.txt").c_str(), (src + "linked2.txt").c_str()), 0);

  struct stat before {};
  ASSERT_EQ(lstat((target / "same.txt").c_str(), &before), 0);
  answers_.Queue(Answer::Action);
  StartClone(w, "Sample Source", "Sample Target", true);
  ASSERT_TRUE(WaitForRunEnd(w));
  EXPECT_EQ(LastDialog(), globals::kCloneComplete());
  EXPECT_EQ(ModeOf(target / "mode.txt"), 0600);
  EXPECT_TRUE(fs::exists(target / "renamed.txt"));
  EXPECT_EQ(mwtest::ReadFile(target / "edit.txt"), "new contents\n");
  EXPECT_EQ(InodeOf(target / "linked2.txt"), InodeOf(target / "linked.txt"));
  const Ran compared = Compare(source, target, " --source-paths");
  EXPECT_EQ(compared.status, 0) << compared.out.substr(0, 3000);
  // What did not change stays out (its stamp's own write is no change):
  // its copy on the target was not written again.
  struct stat after {};
  ASSERT_EQ(lstat((target / "same.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

// The completion that a marker records ("completed SECONDS.NANOSECONDS");
// -1 without one.
static int64_t RecordedCompletion(const fs::path &marker) {
  long long seconds = 0, nanoseconds = 0;
  if (sscanf(mwtest::ReadFile(marker).c_str(), "completed %lld.%9lld", &seconds, &nanoseconds) != 2) return -1;
  return seconds * 1000000000 + nanoseconds;
}

// An update that never completes (cancelled, its engines killed, its target
// full) has stamped entries its target never got whole: files restored with
// old times, a new name, a new mode. The next update that completes carries
// them, and nothing that the last completed clone left on the target.
TEST_F(CloneRun, TheUpdateAfterOneThatNeverCompletedCarriesWhatThatOneStamped) {
  enum class End { Cancel, Kill, FullTarget };
  const struct {
    const char *what;
    End end;
  } cases[] = {{"a cancel", End::Cancel}, {"both engines killed", End::Kill}, {"a full target", End::FullTarget}};
  const fs::path source = Volume("Sample Source"), target = Volume("Sample Target");
  const fs::path marker = EtcMarker("Sample Source");
  // The engines beside the tool, but the extracting one gets nothing while
  // a hold file is there, and finds its target full while a full file is.
  const fs::path hold = scratch() / "hold", full = scratch() / "full";
  const fs::path engines = HeldEngines(hold, 0, full);
#ifdef QEL_FULL_DISK_LIBRARY
  constexpr bool canFill = true;
#else
  constexpr bool canFill = false;
#endif
  // A large enough buffer that the create side stamps all it takes before
  // its pipe fills.
  globals::PriorityLevel = 4;
  WMain &w = Open();
  const std::string tool = globals::QELPath;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.end == End::FullTarget && !canFill) GTEST_SKIP() << "no preload library for a full target";
    fs::remove_all(source);
    fs::remove_all(target);
    AddVolume("Sample Source");
    AddVolume("Sample Target");
    const Ran made = Sh("cd " + platform::ShellWord(source.string()) +
                        " && mkdir kept restored && head -c 300000 /dev/urandom >kept/big && echo one >restored/one"
                        " && echo name >name.before && echo mode >mode.txt && chmod 644 mode.txt");
    ASSERT_EQ(made.status, 0) << made.out;
    globals::QELPath = tool;
    ASSERT_TRUE(FullClone(w, source, target));
    const int64_t completed = RecordedCompletion(marker);
    ASSERT_GT(completed, 0) << mwtest::ReadFile(marker);
    struct stat keptBefore {};
    ASSERT_EQ(lstat((target / "kept" / "big").c_str(), &keptBefore), 0);
    WaitPastStamps(scratch() / "probe");

    // Unpacked from an archive: old times. Then a new name and a new mode.
    const Ran changed = Sh("cd " + platform::ShellWord(source.string()) +
                           " && for i in $(seq -w 1 40); do echo restored $i >restored/r$i; done"
                           " && touch -d '2019-05-01 12:00' restored/r* && mv name.before name.after"
                           " && chmod 600 mode.txt");
    ASSERT_EQ(changed.status, 0) << changed.out;
    std::vector<fs::path> stamped = {source / "name.after", source / "mode.txt"};
    for (int i = 1; i <= 40; ++i) stamped.push_back(source / "restored" / ((i < 10 ? "r0" : "r") + std::to_string(i)));

    globals::QELPath = platform::ShellWord(engines.string());
    mwtest::WriteFile(c.end == End::FullTarget ? full : hold, "");
    answers_.Queue(Answer::Action);  // canceled, or failed
    StartClone(w, "Sample Source", "Sample Target", true);
    if (c.end != End::FullTarget) {
      // Once the create side has stamped them all, the run ends.
      ASSERT_TRUE(WaitUntil(
          [&] {
            return std::all_of(stamped.begin(), stamped.end(), [&](const fs::path &p) { return StampOf(p).at > completed; });
          },
          120));
      if (c.end == End::Cancel) {
        if (fw::WinExists<WEstimating>())
          fw::Win<WEstimating>().PushButton1->Push();
        else
          w.pbClone->Push();
      } else {
        // The extracting engine starts through a chain of commands of its
        // own and may come only after the creating one has stamped all, or
        // even ended (an update's archive can fit in the pipe): the engines
        // are killed once the extracting one runs, so that its hold ends.
        const fs::path binary = fs::canonical(fs::path(CLONETOOL_PROGRAM).parent_path() / globals::QEL);
        const fs::path into = fs::canonical(target);
        ASSERT_TRUE(WaitUntil(
            [&] {
              for (int pid : OurEngines()) {
                const std::string proc = "/proc/" + std::to_string(pid);
                std::error_code noExe, noCwd;
                if (fs::read_symlink(proc + "/exe", noExe) == binary && fs::read_symlink(proc + "/cwd", noCwd) == into)
                  return true;
              }
              return false;
            },
            120));
        for (int pid : OurEngines()) kill(pid, SIGKILL);
      }
    }
    ASSERT_TRUE(WaitForRunEnd(w, 120));
    EXPECT_EQ(LastDialog(), c.end == End::Cancel ? globals::kCloneCanceled() : globals::kCloneFailedMsg());
    EXPECT_TRUE(WaitUntil([&] { return OurEngines().empty(); }, 120));
    EXPECT_EQ(RecordedCompletion(marker), completed);
    if (c.end == End::FullTarget) {
      for (const fs::path &p : stamped) EXPECT_GT(StampOf(p).at, completed) << p;
    }

    // Space freed, nothing held: the next update completes.
    fs::remove(hold);
    fs::remove(full);
    globals::QELPath = tool;
    answers_.Queue(Answer::Action);
    StartClone(w, "Sample Source", "Sample Target", true);
    ASSERT_TRUE(WaitForRunEnd(w));
    EXPECT_EQ(LastDialog(), globals::kCloneComplete());
    const Ran compared = Compare(source, target, " --source-paths");
    EXPECT_EQ(compared.status, 0) << compared.out.substr(0, 3000);
    // What the completed clone left on the target stays as it was.
    struct stat keptAfter {};
    ASSERT_EQ(lstat((target / "kept" / "big").c_str(), &keptAfter), 0);
    EXPECT_EQ(keptAfter.st_ino, keptBefore.st_ino);
    EXPECT_EQ(keptAfter.st_ctim.tv_nsec, keptBefore.st_ctim.tv_nsec);
    // The marker keeps the time of the run's start, before its completion.
    EXPECT_GT(RecordedCompletion(marker), completed);
    struct stat markerAfter {};
    ASSERT_EQ(stat(marker.c_str(), &markerAfter), 0);
    EXPECT_LT(static_cast<int64_t>(markerAfter.st_mtim.tv_sec) * 1000000000 + markerAfter.st_mtim.tv_nsec,
              RecordedCompletion(marker));
    EXPECT_GT(static_cast<int64_t>(markerAfter.st_mtim.tv_sec) * 1000000000 + markerAfter.st_mtim.tv_nsec, completed);
  }
}

// One source kept on two backup volumes in turn. The stamps a run leaves
// on the source vouch only for the target it wrote: an update onto the
// other volume cannot rely on them, asks as without an earlier clone, and
// copies every entry. Each volume then holds all the source has, also what
// the update onto the other one carried (new contents, a file restored with
// an old time, a new mode, a new name).
class TwoTargets : public CloneRun {
 protected:
  // Runs a clone of "Sample Source" onto the target through the window;
  // `asked` when the update is to put the question of a missing earlier
  // clone, answered with `answer`. What the window showed is checked.
  void Run(WMain &w, const std::string &target, bool incremental, bool asked, Answer answer = Answer::Action) {
    RunOf(w, "Sample Source", target, incremental, asked, answer);
  }
  // The same for any source.
  void RunOf(WMain &w, const std::string &source, const std::string &target, bool incremental, bool asked,
             Answer answer = Answer::Action) {
    const size_t shown = answers_.Transcript().size();
    if (asked) answers_.Queue(answer);
    if (!asked || answer == Answer::Action) answers_.Queue(Answer::Action);
    StartClone(w, source, target, incremental);
    ASSERT_TRUE(WaitForRunEnd(w));
    std::vector<std::string> messages;
    for (size_t i = shown; i < answers_.Transcript().size(); ++i) messages.push_back(answers_.Transcript()[i].message);
    std::vector<std::string> expected;
    if (asked) expected.push_back(globals::kNoPreviousFullMsg());
    if (!asked || answer == Answer::Action) expected.push_back(globals::kCloneComplete());
    EXPECT_EQ(messages, expected) << target << LogEnd();
  }
  void Change(const fs::path &source, const std::string &commands) {
    WaitPastStamps(scratch() / "probe");
    const Ran changed = Sh("cd " + platform::ShellWord(source.string()) + " && " + commands);
    ASSERT_EQ(changed.status, 0) << changed.out;
  }
  void MakeDocs(const fs::path &source) {
    const Ran made = Sh("cd " + platform::ShellWord(source.string()) +
                        " && mkdir docs && for i in 1 2 3 4 5; do echo old $i >docs/f$i.txt; done"
                        " && chmod 644 docs/f2.txt && head -c 3000000 /dev/urandom >big");
    ASSERT_EQ(made.status, 0) << made.out;
  }
  // The source with its documents, cloned whole onto "Backup A" and then
  // onto "Backup B".
  WMain &ClonedOntoBoth() {
    AddVolume("Backup A");
    AddVolume("Backup B");
    MakeDocs(Volume("Sample Source"));
    WMain &w = Open();
    Run(w, "Backup A", false, false);
    Run(w, "Backup B", false, false);
    return w;
  }
  void ExpectEqual(const fs::path &source, const fs::path &target) {
    const Ran compared = Compare(source, target, " --source-paths");
    EXPECT_EQ(compared.status, 0) << target << "\n" << compared.out.substr(0, 3000);
  }
};

TEST_F(TwoTargets, AnUpdateOntoTheOtherTargetMissesNothingTheLastOneCarried) {
  const fs::path source = Volume("Sample Source"), a = Volume("Backup A"), b = Volume("Backup B");
  WMain &w = ClonedOntoBoth();
  ExpectEqual(source, a);
  ExpectEqual(source, b);

  // Monday, onto A.
  Change(source,
         "echo monday >docs/f1.txt && echo restored >docs/f6.txt && touch -d '2019-05-01 12:00' docs/f6.txt"
         " && chmod 600 docs/f2.txt && mv docs/f3.txt docs/f3r.txt");
  Run(w, "Backup A", true, true);
  ExpectEqual(source, a);
  // Tuesday, onto B: Monday's changes come along.
  Change(source, "echo tuesday >docs/f4.txt");
  Run(w, "Backup B", true, true);
  ExpectEqual(source, b);
  EXPECT_EQ(mwtest::ReadFile(b / "docs" / "f1.txt"), "monday\n");
  EXPECT_EQ(mwtest::ReadFile(b / "docs" / "f6.txt"), "restored\n");
  EXPECT_EQ(ModificationTime(b / "docs" / "f6.txt"), ModificationTime(source / "docs" / "f6.txt"));
  EXPECT_EQ(ModeOf(b / "docs" / "f2.txt"), 0600);
  EXPECT_TRUE(fs::exists(b / "docs" / "f3r.txt"));
  // Wednesday, onto A again: Tuesday's and Wednesday's changes come along.
  Change(source, "echo wednesday >docs/f5.txt");
  Run(w, "Backup A", true, true);
  ExpectEqual(source, a);
  EXPECT_EQ(mwtest::ReadFile(a / "docs" / "f4.txt"), "tuesday\n");
  EXPECT_EQ(mwtest::ReadFile(a / "docs" / "f5.txt"), "wednesday\n");
}

// Onto the target its last completed clone wrote, the update runs as it
// always did: the engine's reference is the source's marker, the question
// is not put, and only what changed is written (a large file that did not
// change keeps its copy on the target). Onto the other target it asks, and
// Cancel runs nothing.
TEST_F(TwoTargets, AnUpdateOntoTheTargetOfTheLastCloneCarriesOnlyWhatChanged) {
  const fs::path source = Volume("Sample Source"), a = Volume("Backup A"), b = Volume("Backup B");
  WMain &w = ClonedOntoBoth();
  struct stat bigBefore {};
  ASSERT_EQ(lstat((b / "big").c_str(), &bigBefore), 0);

  Change(source, "echo changed >docs/f1.txt");
  ClearLog();
  Run(w, "Backup B", true, false);
  const std::string reference = "-camF -n " + platform::DoubleQuotedWord(EtcMarker("Sample Source").string()) + " ";
  EXPECT_NE(Log().find(reference), std::string::npos) << LogEnd();
  ExpectEqual(source, b);
  struct stat bigAfter {};
  ASSERT_EQ(lstat((b / "big").c_str(), &bigAfter), 0);
  EXPECT_EQ(bigAfter.st_ino, bigBefore.st_ino);
  EXPECT_EQ(bigAfter.st_ctim.tv_sec, bigBefore.st_ctim.tv_sec);
  EXPECT_EQ(bigAfter.st_ctim.tv_nsec, bigBefore.st_ctim.tv_nsec);
  // The marker still holds its one line for the engine.
  const std::string marker = mwtest::ReadFile(EtcMarker("Sample Source"));
  long long seconds = 0, nanoseconds = 0;
  char end = 0;
  EXPECT_EQ(sscanf(marker.c_str(), "completed %lld.%9lld%c", &seconds, &nanoseconds, &end), 3) << marker;
  EXPECT_EQ(marker.find('\n'), marker.size() - 1) << marker;

  ClearLog();
  Run(w, "Backup A", true, true, Answer::Cancel);
  EXPECT_EQ(Log().find("bSh.Execute"), std::string::npos) << LogEnd();
  EXPECT_FALSE(globals::Cloning);
  EXPECT_EQ(mwtest::ReadFile(a / "docs" / "f1.txt"), "old 1\n");
  // The cancel changed nothing: B is still the target of the last clone.
  Change(source, "echo again >docs/f1.txt");
  ClearLog();
  Run(w, "Backup B", true, false);
  EXPECT_NE(Log().find(reference), std::string::npos) << LogEnd();
  ExpectEqual(source, b);
}

// A target erased since its last clone (by hand, or by a formatting clone
// that then never completed) is a new one: the update asks, and copies the
// whole source onto it, not only what changed.
TEST_F(TwoTargets, AnUpdateOntoATargetErasedSinceItsCloneCopiesEverything) {
  const fs::path source = Volume("Sample Source"), target = Volume("Sample Target");
  MakeDocs(source);
  WMain &w = Open();
  Run(w, "Sample Target", false, false);
  Change(source, "echo changed >docs/f1.txt");
  const Ran erased = Sh("sudo diskutil eraseVolume Directory " + platform::ShellWord("Sample Target") + " " +
                        platform::FindVolume(target.string()).volume.slice);
  ASSERT_EQ(erased.status, 0) << erased.out;
  ASSERT_TRUE(fs::is_empty(target));
  Run(w, "Sample Target", true, true);
  ExpectEqual(source, target);
}

// The record of the last completed clone is gone (removed by hand, or the
// system folder put back from an older copy), while its marker, which this
// build wrote, stays: the update cannot tell which target the marker's
// stamps vouch for, and asks, onto either target.
TEST_F(TwoTargets, AnUpdateAfterTheRecordOfTheLastCloneIsGoneAsks) {
  const fs::path source = Volume("Sample Source"), a = Volume("Backup A");
  WMain &w = ClonedOntoBoth();
  ASSERT_TRUE(fs::remove(clonerun::TargetRecordPath("Sample Source")));
  Change(source, "echo changed >docs/f1.txt && chmod 600 docs/f2.txt");
  ClearLog();
  Run(w, "Backup B", true, true, Answer::Cancel);
  EXPECT_EQ(Log().find("bSh.Execute"), std::string::npos) << LogEnd();
  ClearLog();
  Run(w, "Backup A", true, true);
  EXPECT_NE(Log().find("Reference of the update: none, the record of its target is gone"), std::string::npos)
      << LogEnd();
  EXPECT_EQ(Log().find("-camF -n "), std::string::npos) << LogEnd();
  ExpectEqual(source, a);
}

// One backup volume written by two sources in turn (a second machine's
// volume, or the wrong source picked once). The volume then holds what the
// last run that wrote it left there: after another source's run onto it
// (completed, cancelled once it had written a shared path, or an erase
// that failed halfway), the next update of the first source onto it cannot
// rely on its own stamps. It asks, and copies every entry, so that every
// path of the source is the source's again: contents, mode and time. With
// no other run onto the volume in between (or the source's own full clone
// after the other one), the update runs as ever, with the source's marker
// as the reference and no question.
class TwoSources : public TwoTargets {
 protected:
  // Paths the first source has too, with other contents, modes and times,
  // and some of its own.
  void MakeOther(const fs::path &other) {
    const Ran made = Sh("cd " + platform::ShellWord(other.string()) +
                        " && mkdir docs && for i in 1 2 3 4 5; do echo other $i >docs/f$i.txt; done"
                        " && touch -d '2026-03-01 12:00' docs/f4.txt && chmod 600 docs/f2.txt"
                        " && head -c 2000000 /dev/urandom >big && mkdir only && head -c 2000000 /dev/urandom >only/bulk");
    ASSERT_EQ(made.status, 0) << made.out;
  }
  // A formatting clone of the source onto the volume whose erase takes one
  // path of it and then fails.
  void FailingErase(WMain &w, const std::string &source, const std::string &target, const std::string &taken) {
    Override("diskutil", "case \"$1\" in eraseVolume) rm -f " + platform::ShellWord((Volume(target) / taken).string()) +
                             "; echo 'diskutil: could not erase: Resource busy' >&2; exit 1 ;;\n*) exec " +
                             platform::ShellWord(StandIn("diskutil")) + " \"$@\" ;;\nesac");
    const size_t shown = answers_.Transcript().size();
    answers_.Queue(Answer::Action);  // the format confirmation
    answers_.Queue(Answer::Action);  // the erase's failure
    ASSERT_TRUE(Choose(*w.puSource, source));
    ASSERT_TRUE(Choose(*w.puClone, target));
    w.rbCloneMode[0]->SetValue(true);
    const std::function<void()> action = w.cbFormatDest->Action;
    w.cbFormatDest->Action = nullptr;
    w.cbFormatDest->SetValue(true);
    w.pbClone->Push();
    w.cbFormatDest->SetValue(false);
    w.cbFormatDest->Action = action;
    Override("diskutil", "");
    EXPECT_FALSE(globals::Cloning);
    ASSERT_EQ(answers_.Transcript().size(), shown + 2);
    EXPECT_EQ(answers_.Transcript().back().message, globals::kFormatFailureMsg());
    EXPECT_FALSE(fs::exists(Volume(target) / taken));
  }
};

TEST_F(TwoSources, AnUpdateAfterAnotherSourcesRunOntoItsTargetCopiesEveryEntry) {
  enum class Between { Nothing, OtherCompleted, OtherCancelled, OtherErased, OwnErased, OtherOntoB, OwnAfterOther };
  const std::string writtenOver = "a run of another source has written its target since",
                    erased = "an erase of its target has started since";
  const struct {
    const char *what;
    Between between;
    // Why the update asks; empty when it does not.
    std::string why;
  } cases[] = {
      {"another source's clone onto it", Between::OtherCompleted, writtenOver},
      {"another source's clone onto it, cancelled after a shared path", Between::OtherCancelled, writtenOver},
      {"another source's formatting clone onto it, whose erase failed", Between::OtherErased, erased},
      {"its own formatting clone, whose erase failed", Between::OwnErased, erased},
      {"no run in between", Between::Nothing, ""},
      {"another source's clone onto another volume", Between::OtherOntoB, ""},
      {"its own full clone after another source's", Between::OwnAfterOther, ""},
  };
  const fs::path source = Volume("Src Vol"), other = Volume("Other Src"), a = Volume("Backup A");
  const fs::path hold = scratch() / "hold";
  const char *const volumes[] = {"Src Vol", "Other Src", "Backup A", "Backup B"};
  for (const char *v : volumes) AddVolume(v);
  WMain &w = Open();
  const std::string tool = globals::QELPath;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (const char *v : volumes) {
      fs::remove_all(Volume(v));
      AddVolume(v);
    }
    for (const auto &e : fs::directory_iterator(system() / "etc")) fs::remove_all(e.path());
    MakeDocs(source);
    MakeOther(other);
    RunOf(w, "Src Vol", "Backup A", false, false);
    switch (c.between) {
      case Between::Nothing:
        break;
      case Between::OtherCompleted:
        RunOf(w, "Other Src", "Backup A", false, false);
        ExpectEqual(other, a);
        break;
      case Between::OtherCancelled: {
        // The extracting engine gets the archive until the other source's
        // docs/f4.txt is on the volume with its time; then the run is
        // cancelled.
        const std::string f4 = platform::ShellWord((a / "docs" / "f4.txt").string());
        globals::QELPath = platform::ShellWord(
            HeldEngines(hold, 0, {},
                        "{ read -r f4 <" + f4 + "; } 2>/dev/null && [ \"$f4\" = 'other 4' ] && [ \"$(stat -c %Y " + f4 + ")\" = " +
                            std::to_string(ModificationTime(other / "docs" / "f4.txt")) + " ]")
                .string());
        mwtest::WriteFile(hold, "");
        answers_.Queue(Answer::Action);
        StartClone(w, "Other Src", "Backup A");
        ASSERT_TRUE(WaitUntil(
            [&] { return ModificationTime(a / "docs" / "f4.txt") == ModificationTime(other / "docs" / "f4.txt"); }, 120));
        ASSERT_TRUE(globals::Cloning);
        w.pbClone->Push();
        ASSERT_TRUE(WaitForRunEnd(w, 120));
        EXPECT_EQ(LastDialog(), globals::kCloneCanceled());
        fs::remove(hold);
        globals::QELPath = tool;
        EXPECT_EQ(mwtest::ReadFile(a / "docs" / "f4.txt"), "other 4\n");
        break;
      }
      case Between::OtherErased:
        FailingErase(w, "Other Src", "Backup A", "docs/f3.txt");
        break;
      case Between::OwnErased:
        FailingErase(w, "Src Vol", "Backup A", "docs/f3.txt");
        break;
      case Between::OtherOntoB:
        RunOf(w, "Other Src", "Backup B", false, false);
        break;
      case Between::OwnAfterOther:
        RunOf(w, "Other Src", "Backup A", false, false);
        RunOf(w, "Src Vol", "Backup A", false, false);
        break;
    }
    Change(source, "echo changed >docs/f1.txt");
    ClearLog();
    RunOf(w, "Src Vol", "Backup A", true, !c.why.empty());
    const std::string reference = "-camF -n " + platform::DoubleQuotedWord(EtcMarker("Src Vol").string()) + " ";
    EXPECT_EQ(Log().find(reference) != std::string::npos, c.why.empty()) << LogEnd();
    if (!c.why.empty()) {
      EXPECT_NE(Log().find("Reference of the update: none, " + c.why), std::string::npos) << LogEnd();
    }
    ExpectEqual(source, a);
    EXPECT_EQ(mwtest::ReadFile(a / "docs" / "f4.txt"), "old 4\n");
    EXPECT_EQ(ModificationTime(a / "docs" / "f4.txt"), ModificationTime(source / "docs" / "f4.txt"));
    EXPECT_EQ(ModeOf(a / "docs" / "f2.txt"), 0644);
  }
}

// Another source's record that names the target cannot be written over:
// its next update would rely on a volume this run changes, so nothing is
// written to the volume. The user is told which record, and the paused
// services come back, for a full clone as for an update.
TEST_F(TwoSources, AStartThatCannotWriteOverAnotherSourcesRecordWritesNothing) {
  for (const char *v : {"Src Vol", "Other Src", "Backup A"}) AddVolume(v);
  MakeDocs(Volume("Src Vol"));
  WMain &w = Open();
  const std::string line = "completed 1797000000.123456789\n";
  mwtest::WriteFile(EtcMarker("Other Src"), line);
  ASSERT_TRUE(clonerun::WriteTargetRecord("Other Src", line, clonerun::TargetIdentity("Backup A")));
  fs::create_directory(system() / "etc" / "QCTargetWrittenOver.new");
  for (bool incremental : {false, true}) {
    SCOPED_TRACE(incremental ? "an update" : "a full clone");
    ClearLog();
    const size_t shown = answers_.Transcript().size();
    if (incremental) answers_.Queue(Answer::Action);  // no earlier clone: copy every entry
    answers_.Queue(Answer::Action);
    StartClone(w, "Src Vol", "Backup A", incremental);
    ASSERT_EQ(answers_.Transcript().size(), shown + (incremental ? 2 : 1));
    const fw::testing::DialogRecord &told = answers_.Transcript().back();
    EXPECT_EQ(told.message, "Clone Not Started");
    EXPECT_NE(told.explanation.find(clonerun::TargetRecordPath("Other Src")), std::string::npos) << told.explanation;
    EXPECT_FALSE(globals::Cloning);
    EXPECT_FALSE(w.bSh->IsRunning());
    EXPECT_FALSE(fw::WinExists<WEstimating>());
    EXPECT_TRUE(w.gbOptions->Visible());
    EXPECT_EQ(w.pbClone->Caption(), globals::kStart());
    EXPECT_EQ(Log().find("qel_4"), std::string::npos) << LogEnd();
    EXPECT_TRUE(fs::is_empty(Volume("Backup A")));
    EXPECT_EQ(AutoBackup(), "AutoBackup=1\n");
    EXPECT_TRUE(DaemonLoaded());
    EXPECT_FALSE(fs::exists(TmpMarker("Src Vol")));
    EXPECT_FALSE(fs::exists(system() / "etc" / "QCRunning"));
    EXPECT_TRUE(clonerun::MarkerVouchesFor("Other Src", clonerun::TargetIdentity("Backup A")).trusted);
  }
}

// Two disks of the same name at the same place, one after the other, as
// the mount table shows them: the update onto the second one asks. The
// first one mounted again (another mount, another device number) is the
// target of the last clone again.
TEST_F(TwoTargets, TwoDisksOfOneNameAreTwoTargets) {
  const fs::path mnt = scratch() / "mnt" / "Backup", devices = scratch() / "dev";
  fs::create_directories(mnt);
  fs::create_directories(devices / "by-uuid");
  for (const char *dev : {"sdx1", "sdy1"}) mwtest::WriteFile(devices / dev, "");
  fs::create_symlink(devices / "sdx1", devices / "by-uuid" / "5e1f-0001");
  fs::create_symlink(devices / "sdy1", devices / "by-uuid" / "5e1f-0002");
  const fs::path table = scratch() / "mountinfo";
  const auto mount = [&](const std::string &id, const std::string &device) {
    mwtest::WriteFile(table, "1 0 8:2 / / rw - ext4 /dev/sdz2 rw\n" + id + " 1 / " + mnt.string() +
                                 " rw - ext4 " + (devices / device).string() + " rw\n");
  };
  mount("2 8:17", "sdx1");
  const platform::ScopedSetting mountinfo(platform::kMountInfo, table.string());
  const platform::ScopedSetting uuids(platform::kDiskByUuid, (devices / "by-uuid").string());
  // The disk's sizes, as df tells those of a disk.
  const std::string at = platform::ShellWord(mnt.string());
  Override("df", "case \"$*\" in *" + at + "*) printf 'Filesystem 1K-blocks Used Available Use%% Mounted on\\n"
                 "sdx1 100000000 10 99999990 1%% %s\\n' " + at + " ;;\n*) exec " + platform::ShellWord(StandIn("df")) +
                 " \"$@\" ;;\nesac");
  const fs::path source = Volume("Sample Source");
  MakeDocs(source);
  WMain &w = Open();
  Run(w, "Backup", false, false);
  ExpectEqual(source, mnt);

  Change(source, "echo changed >docs/f1.txt");
  mount("3 8:33", "sdy1");
  ClearLog();
  Run(w, "Backup", true, true, Answer::Cancel);
  EXPECT_EQ(Log().find("bSh.Execute"), std::string::npos) << LogEnd();

  mount("4 8:49", "sdx1");
  ClearLog();
  Run(w, "Backup", true, false);
  EXPECT_NE(Log().find("-camF -n "), std::string::npos) << LogEnd();
  ExpectEqual(source, mnt);
}

// Without an earlier clone of the source an incremental update copies
// everything, after asking.
TEST_F(CloneRun, AnIncrementalUpdateWithoutAnEarlierCloneIsPromoted) {
  const fs::path source = Volume("Sample Source"), target = Volume("Sample Target");
  MakeSourceTree(source);
  WMain &w = Open();
  // Cancel: nothing runs, the paused backup comes back.
  answers_.OnDialog = [&](const fw::testing::DialogRecord &d) {
    if (d.message == globals::kNoPreviousFullMsg()) {
      EXPECT_EQ(AutoBackup(), "AutoBackup=0\n");
    }
  };
  answers_.Queue(Answer::Cancel);
  StartClone(w, "Sample Source", "Sample Target", true);
  EXPECT_EQ(LastDialog(), globals::kNoPreviousFullMsg());
  EXPECT_FALSE(globals::Cloning);
  EXPECT_FALSE(w.bSh->IsRunning());
  EXPECT_TRUE(w.gbOptions->Visible());
  EXPECT_EQ(AutoBackup(), "AutoBackup=1\n");
  EXPECT_TRUE(DaemonLoaded());
  EXPECT_FALSE(fs::exists(TmpMarker("Sample Source")));
  EXPECT_FALSE(fs::exists(system() / "etc" / "QCRunning"));
  EXPECT_FALSE(Logged("bSh.Execute")) << Log();

  // OK: the whole source, recorded as the reference of the next update.
  answers_.Queue(Answer::Action);
  answers_.Queue(Answer::Action);
  StartClone(w, "Sample Source", "Sample Target", true);
  ASSERT_TRUE(WaitForRunEnd(w));
  EXPECT_EQ(LastDialog(), globals::kCloneComplete());
  const Ran compared = Compare(source, target);
  EXPECT_EQ(compared.status, 0) << compared.out.substr(0, 3000);
  EXPECT_TRUE(fs::exists(EtcMarker("Sample Source")));
  EXPECT_FALSE(Logged("-camF -n")) << Log();
}

TEST_F(CloneRun, ACancelStopsEveryEngineOfTheRunAndRestoresTheServices) {
  const fs::path source = Volume("Sample Source");
  MakeLongTree(source);
  const struct {
    const char *what;
    bool incremental;
  } cases[] = {{"the Cancel button", false}, {"the estimating dialog", true}};
  // Stopped in the middle, however quick the machine: the extracting engine
  // gets the first megabyte of the archive, then waits.
  const fs::path hold = scratch() / "hold";
  mwtest::WriteFile(hold, "");
  const fs::path engines = HeldEngines(hold, 1 << 20);
  WMain &w = Open();
  globals::QELPath = platform::ShellWord(engines.string());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Volume("Sample Target"));
    AddVolume("Sample Target");
    if (c.incremental) answers_.Queue(Answer::Action);  // no earlier clone: copy everything
    answers_.Queue(Answer::Action);                      // "Clone Operation Canceled"
    StartClone(w, "Sample Source", "Sample Target", c.incremental);
    ASSERT_TRUE(WaitUntil([&] { return !OurEngines().empty() && !w.stFilename->Text().empty(); }, 120));
    if (c.incremental) {
      ASSERT_TRUE(fw::WinExists<WEstimating>());
      fw::Win<WEstimating>().PushButton1->Push();
    } else {
      w.pbClone->Push();
      EXPECT_FALSE(globals::Cloning);
    }
    EXPECT_TRUE(w.Canceled);
    EXPECT_TRUE(w.gbOptions->Visible());
    EXPECT_TRUE(DaemonLoaded());
    EXPECT_EQ(AutoBackup(), "AutoBackup=1\n");
    EXPECT_FALSE(fs::exists(system() / "etc" / "QCRunning"));
    ASSERT_TRUE(WaitForRunEnd(w, 60));
    EXPECT_TRUE(WaitUntil([&] { return OurEngines().empty(); }, 120));
    EXPECT_EQ(LastDialog(), globals::kCloneCanceled());
    EXPECT_EQ(answers_.Transcript().back().explanation, "User canceled the cloning operation");
    EXPECT_EQ(w.stFilename->Text(), globals::kCloneCanceled());
    EXPECT_FALSE(fs::exists(TmpMarker("Sample Source")));
    EXPECT_FALSE(fs::exists(EtcMarker("Sample Source")));
    EXPECT_FALSE(fs::exists(LastClone()));
    EXPECT_FALSE(fw::WinExists<WEstimating>());
    // Stopped in the middle: the copy is not whole.
    EXPECT_LT(FileCount(Volume("Sample Target")), FileCount(source));
  }
}

// Quitting while a clone runs stops it first: nothing of the run is left.
TEST_F(CloneRun, QuittingDuringACloneStopsIt) {
  MakeLongTree(Volume("Sample Source"));
  const fs::path hold = scratch() / "hold";
  mwtest::WriteFile(hold, "");
  const fs::path engines = HeldEngines(hold, 1 << 20);
  WMain &w = Open();
  globals::QELPath = platform::ShellWord(engines.string());
  StartClone(w, "Sample Source", "Sample Target");
  ASSERT_TRUE(WaitUntil([&] { return !OurEngines().empty(); }, 120));
  answers_.Queue(Answer::Action);  // Quit
  EXPECT_FALSE(w.Event_CancelClose(true));
  EXPECT_EQ(LastDialog(), globals::kCancelMsg());
  EXPECT_TRUE(WaitUntil([&] { return OurEngines().empty(); }, 120));
  EXPECT_FALSE(w.bSh->IsRunning());
  EXPECT_FALSE(globals::Cloning);
  EXPECT_TRUE(DaemonLoaded());
  EXPECT_EQ(AutoBackup(), "AutoBackup=1\n");
  EXPECT_FALSE(fs::exists(TmpMarker("Sample Source")));
  EXPECT_FALSE(fs::exists(LastClone()));
}

// A pipe whose engines failed is no clone: nothing is recorded.
TEST_F(CloneRun, AFailedPipeIsReportedAndRecordsNothing) {
  // The engine beside the tool is replaced by one that fails at once.
  const fs::path engines = scratch() / "engines";
  fs::create_directories(engines);
  mwtest::WriteFile(engines / "qel_4", "#!/bin/sh\necho \"qel_4: [E999] cannot work today\" >&2\nexit 2\n");
  fs::permissions(engines / "qel_4", fs::perms::owner_all);
  WMain &w = Open();
  globals::QELPath = platform::ShellWord(engines.string());
  answers_.Queue(Answer::Action);
  StartClone(w, "Sample Source", "Sample Target");
  ASSERT_TRUE(WaitForRunEnd(w));
  EXPECT_EQ(LastDialog(), globals::kCloneFailedMsg());
  EXPECT_NE(answers_.Transcript().back().explanation.find("cannot work today"), std::string::npos)
      << answers_.Transcript().back().explanation;
  EXPECT_FALSE(fs::exists(EtcMarker("Sample Source")));
  EXPECT_FALSE(fs::exists(TmpMarker("Sample Source")));
  EXPECT_FALSE(fs::exists(LastClone()));
  EXPECT_TRUE(DaemonLoaded());
  EXPECT_EQ(AutoBackup(), "AutoBackup=1\n");
  EXPECT_TRUE(w.gbOptions->Visible());
}

// Time Machine exists from Darwin 9 on; a backup that is off stays off.
// While a full clone runs, the target is measured against the source's use:
// a bracket in the target's name is a name, not a pattern that finds no
// line, and what the target held before the start is no part of the copy,
// so that the whole-clone bar and "Data Copied" grow with the copy, never
// past the whole and never back.
TEST_F(CloneRun, TheWholeCloneBarFollowsWhatTheCloneAddsToTheTarget) {
  const struct {
    const char *what, *target;
    bool holdsData;
  } cases[] = {
      {"a bracket in the target's name", "Backup [1]", false},
      {"a target that already holds more than the source", "Sample Target", true},
  };
  AddVolume("Backup [1]");
  MakeLongTree(Volume("Sample Source"));
  const Ran held = Sh("mkdir " + ShellPathOf("Sample Target") + "/Old && head -c 40000000 /dev/urandom >" +
                      ShellPathOf("Sample Target") + "/Old/data");
  ASSERT_EQ(held.status, 0) << held.out;
  // However quick the machine, the copy waits after its first 8 MiB until
  // the bar has shown them.
  const fs::path hold = scratch() / "hold";
  const fs::path engines = HeldEngines(hold, 8 << 20);
  WMain &w = Open();
  globals::QELPath = platform::ShellWord(engines.string());
  // Measured often, so that a quick copy is measured a good many times.
  w.tmGetWriteProgress->SetPeriod(100);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    mwtest::WriteFile(hold, "");
    answers_.Queue(Answer::Action);  // the closing message
    StartClone(w, "Sample Source", c.target);
    ASSERT_TRUE(globals::Cloning);
    std::vector<int32_t> bar;
    std::vector<uint64_t> copied;
    ASSERT_TRUE(WaitUntil(
        [&] {
          if (globals::Cloning) {
            bar.push_back(w.pbTotalProgress->Value());
            copied.push_back(w.RollingBytes);
            if (bar.back() > 0) fs::remove(hold);
          }
          return !globals::Cloning && !w.bSh->IsRunning();
        },
        120))
        << "the bar never moved";
    EXPECT_EQ(LastDialog(), globals::kCloneComplete());
    ASSERT_FALSE(copied.empty());
    EXPECT_GT(copied.back(), 0u) << "the copy was never measured";
    EXPECT_TRUE(std::is_sorted(copied.begin(), copied.end()));
    EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
    EXPECT_LE(*std::max_element(bar.begin(), bar.end()), 1000);
    EXPECT_GT(bar.back(), 0);
  }
}

TEST_F(CloneRun, TimeMachineIsPausedOnlyWhenItIsOnAndTheSystemHasIt) {
  const struct {
    const char *release, *before, *during;
    bool paused;
  } cases[] = {
      {"8.11.0", "1", "1", false},
      {"10.8.0", "1", "0", true},
      {"10.8.0", "0", "0", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.release) + " with AutoBackup " + c.before);
    mwtest::ScopedSetting release(platform::kDarwinRelease, c.release);
    SetAutoBackup(c.before);
    globals::TimeMachine = false;
    WMain &w = Open();
    std::string during;
    answers_.OnDialog = [&](const fw::testing::DialogRecord &) { during = AutoBackup(); };
    answers_.Queue(Answer::Cancel);  // the promotion question: end without a run
    StartClone(w, "Sample Source", "Sample Target", true);
    EXPECT_EQ(during, "AutoBackup=" + std::string(c.during) + "\n");
    EXPECT_EQ(globals::TimeMachine, c.paused);
    EXPECT_EQ(AutoBackup(), "AutoBackup=" + std::string(c.before) + "\n");
    EXPECT_TRUE(Logged("Platform type is " + fw::NthField(c.release, ".", 1))) << Log();
    w.Close();
    fw::testing::ResetQuit();
    fw::Win<Debug>().DebugEnabled = true;
  }
}

TEST_F(CloneRun, TheFormatQuestionAndAFailedFormatEndTheStart) {
  WMain &w = Open();
  ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
  // A disk of the mountinfo file, not a directory volume: it cannot be
  // erased here. It reads as too small; the user keeps it.
  answers_.Queue(Answer::Action);
  ASSERT_TRUE(Choose(*w.puClone, "Backup HD"));
  // The box as the user left it after the format warning.
  w.cbFormatDest->Action = nullptr;
  w.cbFormatDest->SetValue(true);
  VornEasyPrefs::SetPrefString("LastTarget", "");
  VornEasyPrefs::WritePrefsFile();
  answers_.Queue(Answer::Cancel);
  w.pbClone->Push();
  EXPECT_EQ(LastDialog(), globals::kMDFormatWarningMsg());
  EXPECT_FALSE(globals::Cloning);
  EXPECT_NE(mwtest::ReadFile(prefsFile()).find("LastTarget=Backup HD"), std::string::npos);
  EXPECT_FALSE(Logged("Platform type is")) << Log();

  // The formatting may tell its own failure.
  answers_.OnUnanswered = [](const fw::testing::DialogRecord &r) {
    if (r.message != globals::kFormatFailureMsg()) ADD_FAILURE() << "unexpected dialog: " << r.message;
  };
  answers_.Queue(Answer::Action);
  w.pbClone->Push();
  EXPECT_FALSE(globals::Cloning);
  EXPECT_TRUE(w.Canceled);
  EXPECT_FALSE(w.bSh->IsRunning());
  EXPECT_FALSE(w.bbStatusBar->Visible());
  EXPECT_TRUE(w.gbOptions->Visible());
  EXPECT_EQ(w.stStatus->Text(), globals::kReady());
  EXPECT_EQ(AutoBackup(), "AutoBackup=1\n");
  EXPECT_FALSE(fs::exists(TmpMarker("Sample Source")));
}

// Names are outside input: quotes, "$(...)", backquotes and a line feed
// reach the engines and the markers as the names they are.
TEST_F(CloneRun, HostileVolumeNamesCloneAndRunNothing) {
  const std::string source = "Evil \"$(touch pwned1)\" `touch pwned2` ; touch pwned3 it's";
  const std::string target = "Line\nfeed $(touch pwned4)";
  AddVolume(source);
  AddVolume(target);
  mwtest::WriteFile(Volume(source) / "file", "content\n");
  fs::create_directories(Volume(source) / "folder $(touch pwned5)");
  const fs::path cwd = scratch() / "cwd";
  fs::create_directories(cwd);
  const fs::path oldCwd = fs::current_path();
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  WMain &w = Open();
  for (bool incremental : {false, true}) {
    SCOPED_TRACE(incremental ? "incremental" : "full");
    answers_.Queue(Answer::Action);
    StartClone(w, source, target, incremental);
    ASSERT_TRUE(WaitForRunEnd(w));
    EXPECT_EQ(LastDialog(), globals::kCloneComplete());
    EXPECT_TRUE(fs::exists(EtcMarker(source)));
  }
  ASSERT_EQ(chdir(oldCwd.c_str()), 0);
  const Ran compared = Compare(Volume(source), Volume(target));
  EXPECT_EQ(compared.status, 0) << compared.out;
  std::vector<std::string> payloads;
  for (const fs::path &dir : {cwd, volumes(), system() / "tmp", system() / "etc", scratch() / "run",
                              fs::path(std::getenv("HOME"))})
    for (const auto &e : fs::recursive_directory_iterator(dir))
      if (e.path().filename().string().rfind("pwned", 0) == 0) payloads.push_back(e.path().string());
  EXPECT_EQ(payloads, std::vector<std::string>{});
}

// The program itself, driven as a user would drive it (its automation
// setting): it asks for the password, the volumes are chosen, Start copies
// the source, the closing message is answered, the window goes behind the
// status item and comes back with a click on it, and the program quits.
TEST_F(CloneRun, TheProgramClonesWhenDrivenAsAUser) {
  MakeSourceTree(Volume("Sample Source"));
  const fs::path shots = scratch() / "shots";
  fs::create_directories(shots);
  const Ran r = Drive("wait-enabled efPasswd\n"
                      "type efPasswd secret\n"
                      "press PushButton1\n"
                      "choose puSource Sample Source\n"
                      "choose puClone Sample Target\n"
                      "press pbClone\n"
                      "wait-dialog\n"
                      "screenshot " + (shots / "complete.png").string() + "\n"
                      "answer action\n"
                      "wait-text pbClone Start\n"
                      "press bbStatusBar\n"
                      "wait-status-item\n"
                      "click-status-item\n"
                      "wait-enabled bbStatusBar\n"
                      "quit\n"
                      "wait-dialog\n"
                      "answer action\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("automation: "), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(shots / "complete.png"));
  const Ran compared = Compare(Volume("Sample Source"), Volume("Sample Target"));
  EXPECT_EQ(compared.status, 0) << compared.out.substr(0, 3000);
  EXPECT_TRUE(fs::exists(EtcMarker("Sample Source")));
  EXPECT_TRUE(fs::exists(LastClone()));
}

// The automation reaches the second clone mode by its index, reports the
// typed password masked, and a step that cannot find its control ends the
// program with a message, also when no window of the program is in front.
TEST_F(CloneRun, TheAutomationNamesArrayElementsMasksThePasswordAndFailsCleanly) {
  MakeSourceTree(Volume("Sample Source"));
  const std::string signIn = "wait-enabled efPasswd\ntype efPasswd Zebra-secret\npress PushButton1\n";
  const struct {
    const char *what;
    std::string steps;
    int status;
    std::string said;
    int stepSeconds;  // a clone's end may take a while on a busy machine
  } cases[] = {
      // No earlier clone: the update is promoted after a question, and only
      // an incremental update asks it.
      {"an incremental update", signIn + "choose puSource Sample Source\nchoose puClone Sample Target\n"
       "set rbCloneMode(1) on\npress pbClone\nwait-dialog\nanswer action\nwait-dialog\nanswer action\n"
       "wait-text pbClone Start\nquit\nwait-dialog\nanswer action\n",
       0, "set rbCloneMode(1) on", 600},
      // Behind the status item no window of the program is in front.
      {"a control step with no window in front", signIn + "wait-enabled bbStatusBar\npress bbStatusBar\n"
       "wait-status-item\npress pbClone\n",
       3, "failed: line 7 \"press pbClone\" did not come about: no window is in front", 10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Ran r = Drive(c.steps, c.stepSeconds);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("type efPasswd ********"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Zebra-secret"), std::string::npos) << r.out;
  }
}

// The password reaches sudo on standard input only: no command line of any
// process on the machine shows it during a whole clone, nor does the log.
TEST_F(CloneRun, ThePasswordIsInNoCommandLineAndNotInTheLog) {
  MakeSourceTree(Volume("Sample Source"));
  // The copy is held until the process list has been read more than ten
  // times, however slow each read is.
  const fs::path hold = scratch() / "hold";
  mwtest::WriteFile(hold, "");
  const fs::path engines = HeldEngines(hold);
  WMain &w = Open();
  globals::QELPath = platform::ShellWord(engines.string());
  std::vector<std::string> seen;
  std::atomic<size_t> scans{0};
  auto scan = [&] {
    ++scans;
    DIR *d = opendir("/proc");
    if (d == nullptr) return;
    while (dirent *e = readdir(d)) {
      if (std::atoi(e->d_name) <= 0) continue;
      const std::string cmdline = mwtest::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
      if (cmdline.find(crtest::kPassword) != std::string::npos) seen.push_back(cmdline);
    }
    closedir(d);
  };
  answers_.Queue(Answer::Action);
  // The process list is read by a thread of its own, over and over while
  // the clone runs, also while the tool waits for a command.
  std::atomic<bool> over{false};
  std::thread watcher([&] {
    while (!over.load()) {
      scan();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  StartClone(w, "Sample Source", "Sample Target");
  const bool ended = WaitUntil([&] {
    if (scans.load() > 10) fs::remove(hold);
    return !globals::Cloning && !w.bSh->IsRunning();
  });
  over.store(true);
  watcher.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(LastDialog(), globals::kCloneComplete());
  EXPECT_GT(scans.load(), 10u);
  EXPECT_EQ(seen, std::vector<std::string>{});
  EXPECT_EQ(Log().find(crtest::kPassword), std::string::npos);
  for (const auto &e : fs::recursive_directory_iterator(scratch() / "state"))
    if (e.is_regular_file()) {
      EXPECT_EQ(mwtest::ReadFile(e.path()).find(crtest::kPassword), std::string::npos) << e.path();
    }
}

}  // namespace
