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

TEST(PrivilegeText, UnbackslashUndoesTheShellForm) {
  EXPECT_EQ(fw::Unbackslash("\\a\\ \\$\\\\"), "a $\\");
  EXPECT_EQ(fw::Unbackslash(""), "");
}

}  // namespace
