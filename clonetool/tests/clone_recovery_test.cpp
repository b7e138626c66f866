// A clone cut short by the end of the tool (kill -9, a crash, the machine
// stopping): the next start of the tool puts back what the run paused (Time
// Machine's automatic backup, the file-system event daemon) and removes what
// it left (its marker, its files, the privilege channel's folder).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "RunRecord.h"
#include "WPrefs.h"
#include "clone_run_fixture.h"

namespace {

using crtest::CloneRunTest;
using crtest::Ran;
using crtest::Sh;
namespace fs = std::filesystem;

class CloneRecovery : public CloneRunTest {
 protected:
  fs::path Record() const { return system() / "etc" / "QCRunning"; }
  fs::path Runtime() const { return scratch() / "runtime"; }

  // The program itself, as a user starts it, driven by a script of steps;
  // the command ends by the time limit or, unbounded, becomes the program.
  std::string ProgramCommand(const std::string &name, const std::string &steps, bool bounded = true) {
    mwtest::WriteFile(scratch() / name, steps);
    fs::create_directories(Runtime());
    fs::permissions(Runtime(), fs::perms::owner_all);
    return "QT_QPA_PLATFORM=offscreen QEL_AUTOMATION=" + platform::ShellWord((scratch() / name).string()) +
           " XDG_CONFIG_HOME=" + platform::ShellWord((scratch() / "program-config").string()) +
           " XDG_RUNTIME_DIR=" + platform::ShellWord(Runtime().string()) + (bounded ? " timeout 300 " : " ") +
           platform::ShellWord(CLONETOOL_PROGRAM) + " >>" + platform::ShellWord((scratch() / "program.log").string()) +
           " 2>&1";
  }
  std::vector<std::string> Listed(const fs::path &folder, const std::string &prefix) const {
    std::vector<std::string> found;
    for (const auto &e : fs::directory_iterator(folder))
      if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path().filename().string());
    return found;
  }
  // This boot's id, as a record holds it.
  static std::string BootId() {
    std::string boot = mwtest::ReadFile("/proc/sys/kernel/random/boot_id");
    boot.pop_back();
    return boot;
  }
  // The id of a process that has ended (and was waited for).
  static pid_t EndedPid() {
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    waitpid(ended, nullptr, 0);
    return ended;
  }
  static std::string Field(const std::string &record, const std::string &key) {
    for (const std::string &line : fw::Split(record, "\n"))
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
  }
};

const std::string kPasswordSteps =
    "wait-enabled efPasswd\n"
    "type efPasswd secret\n"
    "press PushButton1\n";

TEST_F(CloneRecovery, AStartAfterTheToolWasKilledMidCloneRestoresTheServices) {
  const Ran made = Sh("cd " + platform::ShellWord(Volume("Sample Source").string()) +
                      " && for d in $(seq 1 10); do mkdir d$d; head -c 2400000 /dev/urandom | split -b 8000 -a 3 - d$d/f;"
                      " done");
  ASSERT_EQ(made.status, 0) << made.out;
  // The closing message is never answered: until the tool is killed the
  // run is in its clone or waiting at its end, its services paused.
  const std::string clone = ProgramCommand("clone-steps", kPasswordSteps +
                                                              "choose puSource Sample Source\n"
                                                              "choose puClone Sample Target\n"
                                                              "press pbClone\n"
                                                              "wait-dialog\n"
                                                              "sleep 600000\n",
                                           false);
  const pid_t tool = fork();
  ASSERT_GE(tool, 0);
  if (tool == 0) {
    execl("/bin/sh", "sh", "-c", ("exec env " + clone).c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // Killed while the engines run or, where they were quicker than a look,
  // once they have written the target and the run waits at its end.
  const bool running = WaitUntil(
      [&] { return fs::exists(Record()) && (!OurEngines().empty() || !fs::is_empty(Volume("Sample Target"))); }, 120);
  kill(tool, SIGKILL);
  int status = 0;
  waitpid(tool, &status, 0);
  ASSERT_TRUE(running) << mwtest::ReadFile(scratch() / "program.log");
  // Engines that have not ended by themselves when their reader went.
  if (!WaitUntil([&] { return OurEngines().empty(); }, 60))
    for (int pid : OurEngines()) kill(pid, SIGKILL);
  // The rest of the run's command ends after them: its shell still writes
  // the create side's status file.
  ASSERT_TRUE(WaitUntil([&] { return OurProcesses().empty(); }, 120));

  // What the killed tool left.
  const std::string record = mwtest::ReadFile(Record());
  const fs::path channel = Field(record, "channel");
  EXPECT_EQ(AutoBackup(), "AutoBackup=0\n");
  EXPECT_FALSE(DaemonLoaded());
  EXPECT_TRUE(fs::is_directory(channel)) << record;
  EXPECT_EQ(channel.parent_path(), Runtime()) << record;
  EXPECT_FALSE(Listed(scratch() / "run", "qelclone-").empty());

  const Ran started = Sh(ProgramCommand("start-steps", kPasswordSteps +
                                                           "wait-enabled bbStatusBar\n"
                                                           "quit\n"
                                                           "wait-dialog\n"
                                                           "answer action\n"));
  EXPECT_EQ(started.status, 0) << mwtest::ReadFile(scratch() / "program.log");
  EXPECT_EQ(AutoBackup(), "AutoBackup=1\n");
  EXPECT_TRUE(DaemonLoaded());
  EXPECT_FALSE(fs::exists(Record()));
  EXPECT_FALSE(fs::exists(TmpMarker("Sample Source")));
  EXPECT_EQ(Listed(scratch() / "run", "qelclone-"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(channel));
  // Later runs find the backup on, and pause and restore it as usual.
  EXPECT_EQ(Listed(Runtime(), "qelclone-"), std::vector<std::string>{});
}

// The record of a run whose tool still runs (another qelCLONE of this user)
// is that tool's business; one whose process has ended is put right.
TEST_F(CloneRecovery, OnlyARunWhoseToolHasEndedIsPutRight) {
  const pid_t ended = EndedPid();
  auto ticks = [](pid_t pid) {
    const std::string stat = mwtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string f;
    for (int i = 3; i <= 22; ++i) fields >> f;
    return f;
  };
  const std::string boot = BootId();
  const struct {
    const char *what;
    pid_t pid;
    std::string started;
    bool putRight;
  } cases[] = {
      {"a tool that ended", ended, "1", true},
      {"a tool still running", getpid(), ticks(getpid()), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SetAutoBackup("0");
    mwtest::WriteFile(scratch() / "state" / "launchctl", "com.apple.fseventsd=unloaded\n");
    const fs::path marker = TmpMarker("Sample Source"), left = scratch() / "run" / "qelclone-status-L3ft0v";
    mwtest::WriteFile(marker, "");
    mwtest::WriteFile(left, "");
    mwtest::WriteFile(Record(), "pid=" + std::to_string(c.pid) + "\nstarted=" + c.started + "\nboot=" + boot +
                                    "\nautobackup=paused\nfseventsd=unloaded\nfile=" + marker.string() +
                                    "\nfile=" + left.string() + "\n");
    WMain &w = Open();
    EXPECT_EQ(AutoBackup(), c.putRight ? "AutoBackup=1\n" : "AutoBackup=0\n");
    EXPECT_EQ(DaemonLoaded(), c.putRight);
    EXPECT_NE(fs::exists(Record()), c.putRight);
    EXPECT_NE(fs::exists(marker), c.putRight);
    EXPECT_NE(fs::exists(left), c.putRight);
    w.Close();
    fw::testing::ResetQuit();
    fs::remove(Record());
  }
}

// A record may name anything (a damaged file, one written by hand): the
// recovery removes only what a run makes, under the names a run gives it,
// directly in the tool's temporary folders, and never through a link.
// Everything else stays where it is, and both logs say what was left and
// why, the debug log once the user turns it on after the start.
TEST_F(CloneRecovery, ARecordNamesNothingButWhatARunMakesInTheTemporaryFolders) {
  const fs::path home = scratch() / "home", run = scratch() / "run";
  fs::create_directories(home);
  const std::string endedRun = "pid=" + std::to_string(EndedPid()) + "\nstarted=1\nboot=" + BootId() + "\n";

  // What a case planted: the record's lines after the process's, the thing it
  // names that must stay, and why the recovery leaves it.
  struct Planted {
    std::string lines;
    fs::path named;
    std::string why;
    bool garbage = false;
  };
  const struct {
    const char *what;
    std::function<Planted()> plant;
  } cases[] = {
      {"a file of a run's name outside the temporary folders",
       [&] {
         mwtest::WriteFile(home / "qelclone-status-Ab3dE9", "mine");
         return Planted{"file=" + (home / "qelclone-status-Ab3dE9").string(), home / "qelclone-status-Ab3dE9",
                        "not directly in a temporary folder"};
       }},
      {"a path that climbs out with ..",
       [&] {
         mwtest::WriteFile(EtcMarker("Sample Source"), "mine");
         return Planted{"file=" + run.string() + "/../system/etc/QCMarker-Sample Source", EtcMarker("Sample Source"),
                        "not directly in a temporary folder"};
       }},
      {"a file under a folder linked into the temporary folder",
       [&] {
         mwtest::WriteFile(home / "qelclone-messages-Zx81Qa", "mine");
         fs::create_directory_symlink(home, run / "linked");
         return Planted{"file=" + (run / "linked" / "qelclone-messages-Zx81Qa").string(),
                        home / "qelclone-messages-Zx81Qa", "not directly in a temporary folder"};
       }},
      {"a symbolic link at the marker's name",
       [&] {
         mwtest::WriteFile(home / "precious", "mine");
         fs::create_symlink(home / "precious", TmpMarker("Sample Source"));
         return Planted{"file=" + TmpMarker("Sample Source").string(), home / "precious", "a symbolic link"};
       }},
      {"a file of the user under another name in the temporary folder",
       [&] {
         mwtest::WriteFile(run / "notes.txt", "mine");
         return Planted{"file=" + (run / "notes.txt").string(), run / "notes.txt", "not a name a run gives"};
       }},
      {"a file of a run's name owned by another user",
       [&] {
         mwtest::WriteFile(run / "qelclone-status-Ot4er1", "mine");
         // Only root can give a file away; otherwise the owner stays ours and
         // the file goes, as it should.
         if (geteuid() == 0 && chown((run / "qelclone-status-Ot4er1").c_str(), 65534, 65534) != 0)
           ADD_FAILURE() << "cannot give the file away";
         return geteuid() == 0 ? Planted{"file=" + (run / "qelclone-status-Ot4er1").string(),
                                         run / "qelclone-status-Ot4er1", "owned by another user"}
                               : Planted{};
       }},
      {"a channel folder outside the temporary folders",
       [&] {
         fs::create_directory(home / "qelclone-Ch4nnl");
         mwtest::WriteFile(home / "qelclone-Ch4nnl" / "sudo.sock", "mine");
         return Planted{"channel=" + (home / "qelclone-Ch4nnl").string(), home / "qelclone-Ch4nnl" / "sudo.sock",
                        "not directly in a temporary folder"};
       }},
      {"a garbage record",
       [&] {
         mwtest::WriteFile(home / "qelclone-status-G4rbag", "mine");
         return Planted{"pid=twelve\n\x01\x02 noise\nfile=" + (home / "qelclone-status-G4rbag").string(),
                        home / "qelclone-status-G4rbag", "not a record", true};
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Planted planted = c.plant();
    if (planted.named.empty()) continue;
    SetAutoBackup("0");
    // A real leftover beside the hostile line still goes.
    const fs::path real = run / "qelclone-messages-Re4lLf";
    mwtest::WriteFile(real, "");
    mwtest::WriteFile(Record(), (planted.garbage ? "" : endedRun + "autobackup=paused\nfile=" + real.string() + "\n") +
                                    planted.lines + "\n");
    std::vector<std::string> systemLog;
    fw::testing::SetSystemLogSink([&](int, const std::string &text) { systemLog.push_back(text); });
    fw::Win<Debug>().DebugEnabled = false;

    WMain &w = Open();
    EXPECT_EQ(mwtest::ReadFile(planted.named), "mine");
    EXPECT_FALSE(fs::exists(Record()));
    EXPECT_NE(fs::exists(real), !planted.garbage);
    EXPECT_EQ(AutoBackup(), planted.garbage ? "AutoBackup=0\n" : "AutoBackup=1\n");
    // One line names what the record stated (or the record itself, when it
    // was dropped) and why it stayed.
    const std::string stated = planted.garbage ? Record().string() : planted.lines.substr(planted.lines.find('=') + 1);
    auto said = [&](const std::string &text) {
      for (const std::string &line : fw::Split(text, "\n"))
        if (line.find(planted.why) != std::string::npos && line.find(stated) != std::string::npos) return true;
      return false;
    };
    std::string logged;
    for (const std::string &line : systemLog) logged += line + "\n";
    EXPECT_TRUE(said(logged)) << logged;
    EXPECT_EQ(fw::Win<Debug>().Output->Text(), "");
    // The user turns the debug log on from the preferences.
    fw::Win<WPrefs>().BevelButton1->Push();
    ASSERT_TRUE(fw::Win<Debug>().DebugEnabled);
    EXPECT_TRUE(said(fw::Win<Debug>().Output->Text())) << fw::Win<Debug>().Output->Text();
    if (!planted.garbage) {
      EXPECT_NE(fw::Win<Debug>().Output->Text().find("Removed after the interrupted run: " + real.string()),
                std::string::npos);
    }

    fw::testing::SetSystemLogSink([](int, const std::string &) {});
    fw::Win<WPrefs>().Close();
    fw::Win<Debug>().Close();
    w.Close();
    fw::testing::ResetQuit();
    fs::remove(Record());
    fs::remove(real);
    fs::remove(TmpMarker("Sample Source"));
    fs::remove(run / "linked");
  }
}

}  // namespace
