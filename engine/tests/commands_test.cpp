// Commands in child processes: exit values, programs that cannot run, and
// time limits that end a command however stubborn it is.
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include "commands.h"
#include "operator.h"
#include "params.h"
#include "services_state.h"

namespace {

class Commands : public ServicesTest {
  protected:
    void SetUp() override
    {
        ServicesTest::SetUp();
        // The base fixture's setup runs first, so these two ids, the test's own user and group,
        // are what the commands below see in info.
        info.qel_uid = getuid();
        info.qel_gid = getgid();
    }
};

TEST_F(Commands, ExitValuesComeBack)
{
    struct Case {
        const char *cmd;
        int value;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"/nonexistent/program", 127},
        {"echo hi > /dev/null", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(s_system(c.cmd, 0), c.value) << c.cmd;
    // After each s_system call returns, execute_pid is back at -1, so no child is left on record.
    EXPECT_EQ(execute_pid, -1);
}

TEST_F(Commands, AProgramThatCannotRunExitsWithOne)
{
    char *argv[] = {(char *)"nothing", nullptr};
    // A path that does not exist ends with 1, both as the return value and in execute_rtnval.
    EXPECT_EQ(execute("/nonexistent", "nothing", argv, 0), 1);
    EXPECT_EQ(execute_rtnval, 1);
}

TEST_F(Commands, ACommandKilledByASignalHasNoExitValue)
{
    // The shell kills itself with SIGKILL, so it has no exit value: s_system gives -1 and the
    // error names signal 9.
    EXPECT_EQ(s_system("kill -9 $$", 0), -1);
    EXPECT_NE(errors().find("\"/bin/sh\": fatal error; terminated by signal 9"),
              std::string::npos)
        << errors();
}

TEST_F(Commands, TimeLimitEndsTheCommandEvenWhenItIgnoresTermination)
{
    killpid_pause = 1;
    struct Case {
        const char *cmd;
    } cases[] = {
        {"exec sleep 60"},
        // Ignored signals stay ignored across exec, so only SIGKILL helps.
        {"trap '' TERM HUP INT; exec sleep 60"},
    };
    for (const auto &c : cases) {
        // With a limit of 3, a 60-second sleep ends early: s_system gives -1, clears execute_pid
        // and leaves *execute_flagp at 0.
        EXPECT_EQ(s_system(c.cmd, 3), -1) << c.cmd;
        EXPECT_EQ(execute_pid, -1) << c.cmd;
        EXPECT_EQ(*execute_flagp, 0) << c.cmd;
    }
    EXPECT_NE(errors().find("[E139] error - timed out during execution of pid"),
              std::string::npos);
    killpid_pause = 2;
}

TEST_F(Commands, KillpidLeavesLowProcessIdsAlone)
{
    // Process ids 0 and 1 are refused with 0; a real child is ended and reaped, with 1, so
    // kill(pid, 0) then fails.
    EXPECT_EQ(killpid(0), 0);
    EXPECT_EQ(killpid(1), 0);
    pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    killpid_pause = 1;
    EXPECT_EQ(killpid(pid), 1);
    EXPECT_EQ(kill(pid, 0), -1);
    killpid_pause = 2;
}

TEST_F(Commands, ResetAndFormatCommandsOfTheDevice)
{
    std::string mark = state.dir.file("formatted");
    // The device name carries a quote, and %s in fmtcmd becomes that name, so the mark file shows
    // how it reached the shell.
    std::string table = "/tmp/dev'x fmtcmd=\"echo %s > " + mark + "\" resetcmd=\"exit 4\"\n";
    ScopedEnv env("QELTAB", table.c_str());
    ScopedEnv execlog("QELEXECLOG", state.log_path.c_str());
    ardp = get_ardp("/tmp/dev'x");
    ASSERT_NE(ardp, nullptr);
    EXPECT_EQ(s_fmtcmd(), 1);
    EXPECT_EQ(read_file(mark), "/tmp/dev'x\n");
    // The reset command exits with 4, so s_resetdev still gives 0 but logs I180 and notes the
    // command in the exec log.
    EXPECT_EQ(s_resetdev(ardp), 0);
    EXPECT_NE(log().find("[I180] attention - reset cmd error"), std::string::npos) << log();
    EXPECT_NE(state.execlog_text().find("[L179] issued reset cmd 'exit 4'"), std::string::npos);
    EXPECT_EQ(s_resetdev(nullptr), 0);
}

} // namespace

namespace {

class OperatorShell : public Commands {};

TEST_F(OperatorShell, RunsTheShellOfTheEnvironment)
{
    struct Case {
        const char *shell;
        int value;
    } cases[] = {{"/bin/false", 1}, {"/bin/true", 0}};
    for (const auto &c : cases) {
        ScopedEnv shell("SHELL", c.shell);
        // fork_shell gives the exit value of $SHELL: 1 for /bin/false, 0 for /bin/true.
        EXPECT_EQ(fork_shell(), c.value) << c.shell;
    }
}

} // namespace
