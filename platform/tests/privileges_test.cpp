// The password reaches sudo on standard input only: never a command line, a
// log or a file.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "desktop.h"
#include "helpers.h"
#include "testing.h"

namespace {

const std::string kPassword = "s3cret pass$(x)";

std::string Digest(const std::string& s) {
  fw::Shell sh;
  sh.ExecuteFeeding("sha256sum | cut -d' ' -f1", s);
  return fw::Trim(sh.Result());
}

// Every process's command line, read from /proc.
std::vector<std::string> CommandLines() {
  std::vector<std::string> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process may end while it is read: plain reads, no exceptions.
    std::string c;
    int fd = open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) c.append(buf, static_cast<size_t>(n));
    close(fd);
    for (char& ch : c)
      if (ch == '\0') ch = ' ';
    out.push_back(c);
  }
  closedir(d);
  return out;
}

class Privileges : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "the sudo stand-in runs commands itself only for root";
  }
  test::TempDir state;
  test::ScopedSetting st{platform::kStateFolder, state.path()};
  test::ScopedSetting hash{platform::kSudoPasswordHash, Digest(kPassword)};
};

TEST_F(Privileges, ThePasswordNeverAppearsOnACommandLineOrInALog) {
  std::vector<std::string> logged;
  fw::SetLayerDebugSink([&](const std::string& l) { logged.push_back(l); });
  fw::testing::SetSystemLogSink([&](int, const std::string& l) { logged.push_back(l); });
  std::atomic<bool> stop{false};
  std::atomic<int> scans{0}, sawCommand{0}, leaks{0};
  // The command runs until the scanner has seen it (or a minute has gone),
  // so the scan meets it however slowly either of them is scheduled.
  test::TempDir marks;
  const std::string seen = marks / "seen";
  const std::string command =
      "sh -c 'n=0; until [ -e " + seen + " ] || [ $n -ge 1200 ]; do sleep 0.05; n=$((n+1)); done'";
  std::thread scanner([&] {
    while (!stop) {
      for (const std::string& c : CommandLines()) {
        if (c.find("s3cret") != std::string::npos) ++leaks;
        if (c.find("until [ -e " + seen) != std::string::npos && sawCommand++ == 0) test::WriteFile(seen, "");
      }
      ++scans;
    }
  });
  fw::SudoResult r = fw::SudoRun(kPassword, command);
  fw::SudoResult refresh = fw::RefreshPrivileges(kPassword);
  stop = true;
  scanner.join();
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(refresh.exitCode, 0) << refresh.output;
  EXPECT_GT(sawCommand.load(), 0) << "the scan ran while the command did";
  EXPECT_EQ(leaks.load(), 0);
  for (const auto& l : logged) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  for (const auto& f : std::filesystem::recursive_directory_iterator(state.path()))
    EXPECT_EQ(test::ReadFile(f.path()).find("s3cret"), std::string::npos) << f.path();
  fw::SetLayerDebugSink(nullptr);
  fw::testing::SetSystemLogSink(nullptr);
}

TEST_F(Privileges, AWrongPasswordIsRefusedAndThePasswordStaysOffTheCommandsInput) {
  fw::SudoResult wrong = fw::SudoRun("guess", "/usr/bin/true");
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_NE(wrong.output.find("Sorry, try again."), std::string::npos);
  // The command's own standard input does not start with the password.
  fw::SudoResult r = fw::SudoRun(kPassword, "cat");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "");
  // After a refresh, plain "sudo" works without a password; "sudo -K" forgets.
  fw::Shell sh;
  sh.Execute("sudo -K; sudo true");
  EXPECT_EQ(sh.ErrorCode(), 1);
  fw::RefreshPrivileges(kPassword);
  sh.Execute("sudo true");
  EXPECT_EQ(sh.ErrorCode(), 0);
}

TEST_F(Privileges, ForOtherUsersTheSystemSudoGetsThePasswordOverThePrivateChannel) {
  // A stand-in for the system's sudo that checks what its askpass program
  // answers and then runs the command.
  test::TempDir bin;
  test::WriteFile(bin / "system-sudo",
                  "#!/bin/sh\n"
                  "[ \"$1\" = -A ] || { echo \"no askpass: $*\"; exit 1; }\n"
                  "shift 2\n"
                  "got=$(\"$SUDO_ASKPASS\" | sha256sum | cut -d' ' -f1)\n"
                  "[ \"$got\" = \"$QEL_SUDO_PASSWORD_SHA256\" ] || { echo 'wrong password'; exit 1; }\n"
                  "exec \"$@\"\n");
  std::filesystem::permissions(bin / "system-sudo", std::filesystem::perms::owner_all);
  test::ScopedSetting sys(platform::kSystemSudo, bin / "system-sudo");
  test::ScopedSetting asUser(platform::kSudoAsUser, "1");
  // The digest the stand-in checks is of the password with its line end.
  test::ScopedSetting digest(platform::kSudoPasswordHash, Digest(kPassword + "\n"));
  fw::ForgetPassword();
  fw::Shell sh;
  sh.Execute("sudo touch " + bin / "made");
  EXPECT_NE(sh.ErrorCode(), 0) << "no password known yet";
  // The tool keeps the password after a successful refresh.
  {
    test::ScopedSetting plain(platform::kSudoAsUser, "");
    test::ScopedSetting h(platform::kSudoPasswordHash, Digest(kPassword));
    ASSERT_EQ(fw::RefreshPrivileges(kPassword).exitCode, 0);
  }
  sh.Execute("sudo touch " + bin / "made");
  EXPECT_EQ(sh.ErrorCode(), 0) << sh.Result();
  EXPECT_TRUE(std::filesystem::exists(bin / "made"));
  fw::ForgetPassword();
}

// Stand-ins for the system's sudo: one as a Debian sudoers sets it up
// (env_reset, secure_path), one that keeps the caller's environment. Both
// take the password from the askpass program (-A) or standard input (-S).
std::string FakeSystemSudo(bool resetsEnvironment) {
  return std::string(
             "#!/bin/sh\n"
             "while :; do case \"$1\" in\n"
             "  -A) got=$(\"$SUDO_ASKPASS\" | sha256sum | cut -d' ' -f1); shift;;\n"
             "  -S) IFS= read -r pw; got=$(printf '%s\\n' \"$pw\" | sha256sum | cut -d' ' -f1); shift;;\n"
             "  -K) exit 0;;\n"
             "  --) shift; break;;\n"
             "  -*) echo \"sudo: unexpected option $1\"; exit 1;;\n"
             "  *) break;;\n"
             "esac; done\n"
             "[ \"$got\" = \"$QEL_SUDO_PASSWORD_SHA256\" ] || { echo 'sudo: wrong password'; exit 1; }\n") +
         (resetsEnvironment
              ? "exec env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \"$@\"\n"
              : "exec \"$@\"\n");
}

std::string ShellRun(const std::string& cmd, int* code = nullptr) {
  fw::Shell sh;
  sh.Execute(cmd);
  if (code != nullptr) *code = sh.ErrorCode();
  return sh.Result();
}

TEST(SystemSudo, EveryPrivilegedCommandOfTheToolWorksThroughTheSystemSudo) {
  if (getuid() != 0) GTEST_SKIP() << "the stand-ins behind the fake system sudo must run as root";
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "env_reset and secure_path" : "environment kept");
    test::TempDir bin, vols, stateHome;
    test::WriteFile(bin / "system-sudo", FakeSystemSudo(reset));
    // A command in a folder whose name holds "=", which env would take for a setting.
    std::filesystem::create_directories(bin / "a=b");
    test::WriteFile(bin / "a=b/probe", "#!/bin/sh\necho \"probe $QEL_DIRECTORY_VOLUMES $*\"\n");
    for (const char* f : {"system-sudo", "a=b/probe"})
      std::filesystem::permissions(bin / f, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(vols / "Backup HD/Users");
    std::filesystem::create_directories(vols / "Data");
    test::WriteFile(vols / "Backup HD/Users/a.txt", "x");
    const std::string backup = vols / "Backup HD";
    const std::string v = fw::FolderItem(backup).ShellPath();

    test::ScopedSetting path("PATH", bin / "a=b" + ":" + platform::Setting("PATH", "/usr/bin:/bin"));
    test::ScopedSetting dv(platform::kDirectoryVolumes, vols.path());
    test::ScopedSetting mi(platform::kMountInfo, std::string(QEL_PLATFORM_TESTDATA) + "/mountinfo.txt");
    // No state folder named: the stand-ins find it from the user's XDG folder.
    test::ScopedSetting st(platform::kStateFolder, "");
    test::ScopedSetting xdg("XDG_STATE_HOME", stateHome.path());
    test::ScopedSetting release(platform::kDarwinRelease, "9.8.0");
    test::ScopedSetting sys(platform::kSystemSudo, bin / "system-sudo");
    test::ScopedSetting asUser(platform::kSudoAsUser, "1");
    test::ScopedSetting digest(platform::kSudoPasswordHash, Digest(kPassword + "\n"));

    // The privilege refresh, password on standard input.
    EXPECT_NE(fw::RefreshPrivileges("guess").exitCode, 0);
    fw::SudoResult refresh = fw::RefreshPrivileges(kPassword);
    ASSERT_EQ(refresh.exitCode, 0) << refresh.output;

    // The commands as the tool writes them; the password comes over the channel.
    int code = -1;
    ShellRun("vsdbutil -d " + v);
    struct Case {
      std::string command, expected;
    } cases[] = {
        {"sudo diskutil unmount dirv1s1; sleep 0; sudo diskutil eraseVolume \"Directory\" \"Backup HD\" dirv1s1",
         "Finished erase"},
        {"sudo vsdbutil -a  " + v + "; vsdbutil -c " + v, "are enabled."},
        {"sudo mdutil -i off " + v, "Indexing disabled."},
        {"sudo bless --folder " + v + "/System/Library/CoreServices --bootefi " + v +
             "/usr/standalone/i386/boot.efi && bless -info " + v + " | grep 'finderinfo\\[5\\]'",
         "finderinfo[5]: "},
        {"sudo defaults write /Library/Preferences/com.apple.TimeMachine \"AutoBackup\" -boolean yes && "
         "sudo defaults read /Library/Preferences/com.apple.TimeMachine \"AutoBackup\"",
         "1\n"},
        {"sudo launchctl unload /System/Library/LaunchDaemons/com.apple.fseventsd && launchctl list", ""},
        {"sudo launchctl load /System/Library/LaunchDaemons/com.apple.fseventsd && launchctl list",
         "com.apple.fseventsd"},
        {"sudo chmod 750 " + v + " && stat -c %a " + v, "750"},
        {"sudo probe one", "probe " + vols.path() + " one"},
        {"sudo nice -n 19 " + fw::FolderItem(bin / "a=b/probe").ShellPath() + " two", "probe " + vols.path() + " two"},
    };
    for (const Case& c : cases) {
      std::string out = ShellRun(c.command, &code);
      EXPECT_EQ(code, 0) << c.command << "\n" << out;
      EXPECT_NE(out.find(c.expected), std::string::npos) << c.command << "\n" << out;
    }
    EXPECT_TRUE(std::filesystem::is_empty(backup)) << "the erase reached the directory volume";
    EXPECT_EQ(ShellRun("bless -info " + v + " | grep -c 'finderinfo\\[5\\]: 0 '"), "0\n") << "blessed";
    EXPECT_FALSE(std::filesystem::is_empty(stateHome / "qelclone/mactools")) << "root kept the user's state";

    // What a command run as root sees: the layer's settings, never the channel.
    std::string env = ShellRun("sudo env");
    for (const std::string& want : {std::string(platform::kDirectoryVolumes) + "=" + vols.path(),
                                    std::string(platform::kStateFolder) + "=" + stateHome / "qelclone/mactools",
                                    std::string(platform::kDarwinRelease) + "=9.8.0",
                                    std::string(platform::kMountInfo) + "="})
      EXPECT_NE(env.find(want), std::string::npos) << want << "\n" << env;
    for (const char* never : {platform::kSudoSocket, platform::kSudoPasswordHash, "SUDO_ASKPASS"})
      EXPECT_EQ(env.find(never), std::string::npos) << never << "\n" << env;

    std::string missing = ShellRun("sudo no-such-command-here", &code);
    EXPECT_EQ(code, 1);
    EXPECT_NE(missing.find("no-such-command-here: command not found"), std::string::npos) << missing;
    fw::ForgetPassword();
  }
}

TEST(SystemSudo, AnotherUserOrGroupIsRefusedNotTurnedIntoRoot) {
  test::TempDir dir;
  test::WriteFile(dir / "system-sudo", "#!/bin/sh\nexec \"$@\"\n");
  std::filesystem::permissions(dir / "system-sudo", std::filesystem::perms::owner_all);
  test::ScopedSetting sys(platform::kSystemSudo, dir / "system-sudo");
  test::ScopedSetting hash(platform::kSudoPasswordHash, "");
  const std::string marker = fw::FolderItem(dir / "ran").ShellPath();
  for (const char* asUser : {"", "1"}) {
    if (asUser[0] == '\0' && getuid() != 0) continue;  // the stand-in's own path is root's
    test::ScopedSetting mode(platform::kSudoAsUser, asUser);
    for (const char* options : {"-u nobody", "-g nogroup", "-Su nobody", "--user=nobody", "--group nogroup"}) {
      SCOPED_TRACE(std::string(options) + (asUser[0] ? " through the system sudo" : " as root"));
      int code = -1;
      std::string out = ShellRun(std::string("sudo ") + options + " touch " + marker, &code);
      EXPECT_EQ(code, 1);
      EXPECT_NE(out.find("not supported"), std::string::npos) << out;
      EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
    }
  }
}

TEST(PrivilegeChannel, OnlyTheToolsOwnCommandsThroughSudoGetThePassword) {
  test::TempDir dir;
  test::WriteFile(dir / "system-sudo", FakeSystemSudo(false));
  std::filesystem::permissions(dir / "system-sudo", std::filesystem::perms::owner_all);
  test::ScopedSetting sys(platform::kSystemSudo, dir / "system-sudo");
  test::ScopedSetting asUser(platform::kSudoAsUser, "1");
  test::ScopedSetting digest(platform::kSudoPasswordHash, Digest(kPassword + "\n"));
  fw::ForgetPassword();
  ASSERT_EQ(fw::RefreshPrivileges(kPassword).exitCode, 0);

  // A command of the tool that does not go through sudo.
  int code = -1;
  EXPECT_EQ(ShellRun("qel-askpass", &code), "");
  EXPECT_EQ(code, 1);

  // While a command through sudo runs, a process of the same user that does
  // not descend from the tool asks: it was started by the tool's shell, which
  // then ended, so it belongs to another parent now, as any program would.
  fw::Shell privileged;
  privileged.Mode = 2;
  privileged.Execute("sudo sh -c 'read line; echo \"got $line\"'");
  const std::string out = dir / "outsider", done = dir / "done";
  ShellRun("( while kill -0 $$ 2>/dev/null; do sleep 0.02; done; qel-askpass > " + out + "; echo $? > " + done +
           " ) </dev/null >/dev/null 2>&1 &");
  ASSERT_TRUE(test::PumpUntil([&] { return fw::Trim(test::ReadFile(done)) != ""; }));
  EXPECT_EQ(fw::Trim(test::ReadFile(done)), "1");
  EXPECT_EQ(test::ReadFile(out), "") << "an outsider got the password";
  EXPECT_TRUE(privileged.IsRunning());

  // The tool's own command through sudo was answered.
  privileged.WriteLine("x");
  ASSERT_TRUE(test::PumpUntil([&] { return !privileged.IsRunning(); }));
  EXPECT_EQ(privileged.ErrorCode(), 0) << privileged.Result();
  EXPECT_EQ(privileged.Result(), "got x\n");

  // Once it has ended, nothing is answered again.
  EXPECT_EQ(ShellRun("qel-askpass", &code), "");
  EXPECT_EQ(code, 1);
  fw::ForgetPassword();
}

TEST(PrivilegeText, UnbackslashUndoesTheShellForm) {
  EXPECT_EQ(fw::Unbackslash("\\a\\ \\$\\\\"), "a $\\");
  EXPECT_EQ(fw::Unbackslash(""), "");
}

}  // namespace
