// How signals end a run: the message, the exit status, and the interrupt
// that lets a create or extract pass finish the entry in hand. Each case
// runs the engine's handlers in a child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "driver.h"
#include "operator.h"
#include "services_state.h"
#include "signals.h"
#include "syscalls.h"

namespace {

struct ChildResult {
    int status = -1;  // exit status, -1 when it did not exit
    std::string err;
};

// Runs body in a child that has the engine's signal handlers, its error
// stream in a file; the parent sends sig once the child is ready and asleep
// in its wait (-1: none). A child that has not ended by the hang bound is
// killed, and its status is -1.
template <typename Body>
ChildResult run_child(ScratchDir &dir, char mode, int sig, bool ignore_int, Body body)
{
    std::string err_path = dir.file("child.err");
    int ready[2];
    if (pipe(ready) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        errfp = fopen(err_path.c_str(), "w");
        logfp = errfp;
        setvbuf(errfp, nullptr, _IONBF, 0);
        qel_mode = mode;
        flags.QBflag = 1; // no background mode: hang-ups end the run
        info.qel_ttyin = info.qel_ttyout = (char *)"/nonexistent/tty";
        // Whatever the test runner ignores, the engine starts from defaults
        // here, or from SIGINT ignored when the case asks for it.
        for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGALRM})
            signal(s, SIG_DFL);
        if (ignore_int) {
            flags.QBflag = 0;
            signal(SIGINT, SIG_IGN);
        }
        catch_termsigs();
        if (write(ready[1], "r", 1) != 1)
            _exit(98);
        body();
        _exit(99);
    }
    close(ready[1]);
    char c;
    ChildResult r;
    if (read(ready[0], &c, 1) == 1 && sig > 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(hang_seconds);
        while (!asleep(pid) && state_of(pid) != 'Z' && std::chrono::steady_clock::now() < until)
            usleep(1000);
        kill(pid, sig);
    }
    close(ready[0]);
    int ws = wait_or_kill(pid);
    r.status = ws != -1 && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.err = read_file(err_path);
    return r;
}

class Signals : public ServicesTest {};

TEST_F(Signals, FatalSignalsEndTheRunWithTheirMessage)
{
    std::string fifo = state.dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        int sig;
        char mode;
        const char *message;
    } cases[] = {
        {SIGTERM, 't', "qel: [E157] error - received terminate signal (SIGTERM)\n"},
        {SIGHUP, 't', "qel: [E160] error - received hangup signal (SIGHUP)\n"},
        {SIGINT, 't', "qel: [E159] error - received interrupt signal (SIGINT)\n"},
        {SIGINT, 'd', "qel: [E159] error - received interrupt signal (SIGINT)\n"},
        {SIGQUIT, 'x', "qel: [E158] error - received quit signal (SIGQUIT)\n"},
        {SIGSEGV, 'c', "qel: [E155] error - memory fault (SIGSEGV)\n"},
        {SIGALRM, 't', "qel: [E161] error - received strange signal (SIGARLM)\n"},
        {SIGUSR1, 't', "qel: [E161] error - received strange signal (SIGUSR1)\n"},
    };
    for (const auto &c : cases) {
        ChildResult r = run_child(state.dir, c.mode, c.sig, false, [&] {
            // Waiting like a pass for its archive, which never comes.
            int fd = open(fifo.c_str(), O_RDWR);
            char b;
            while (sig_wait_fd(fd, POLLIN) > 0 && read(fd, &b, 1) >= 0) {
            }
        });
        EXPECT_EQ(r.status, 2) << c.sig;
        EXPECT_EQ(r.err.substr(0, strlen(c.message)), c.message) << c.sig;
        EXPECT_EQ(r.err.find("[E1", strlen(c.message)), std::string::npos) << r.err;
    }
}

TEST_F(Signals, InterruptWhileCreatingLetsTheEntryFinish)
{
    for (char mode : {'c', 'x'}) {
        ChildResult r = run_child(state.dir, mode, SIGINT, false, [] {
            // The pass waits, and looks between its entries as it does.
            for (;;) {
                sig_poll();
                if (SIGINT_flag)
                    break;
                sig_sleep_ms(10);
            }
            // The pass goes on to the end of its entry, then ends the run.
            fprintf(errfp, "entry finished\n");
            done();
        });
        EXPECT_EQ(r.status, 2) << mode;
        EXPECT_EQ(r.err, "qel: [E159] error - received interrupt signal (SIGINT)\n"
                         "entry finished\n")
            << mode;
    }
}

TEST_F(Signals, ATerminationEndsARunWaitingForTheOperator)
{
    std::string fifo = state.dir.file("replies");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ChildResult r = run_child(state.dir, 'c', SIGTERM, false, [&] {
        // Nobody ever answers.
        ttyin = open(fifo.c_str(), O_RDWR);
        response("(C)ontinue", 'C', "Cc");
        _exit(96);
    });
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("qel: [E157] error - received terminate signal (SIGTERM)\n"),
              std::string::npos)
        << r.err;
}

TEST_F(Signals, StartedWithInterruptsIgnoredMeansNobodyCanAnswer)
{
    ChildResult r = run_child(state.dir, 't', -1, true, [] {
        if (!info.background_mode)
            _exit(97);
        response("(C)ontinue", 'C', "Cc");
        _exit(96);
    });
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("qel: [E070] interaction needed, aborted by -B option\n"),
              std::string::npos)
        << r.err;
}

TEST_F(Signals, ChildExitsReachTheirHandlers)
{
    static pid_t seen_pid;
    static int seen_status;
    static int calls;
    seen_pid = 0;
    calls = 0;
    auto handler = [](pid_t pid, int status) {
        seen_pid = pid;
        seen_status = status;
        calls++;
    };
    // More handlers than the first allocation holds.
    for (int i = 0; i < 25; i++)
        ASSERT_EQ(add_child_exit_handler(100000 + i, handler), 1);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &old);
    pid_t pid = fork();
    if (pid == 0)
        _exit(7);
    ASSERT_EQ(add_child_exit_handler(pid, handler), 1);
    sigsuspend(&old);  // returns after the dispatcher recorded the exit
    sigprocmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(calls, 0);  // nothing is called from the signal itself
    sig_poll();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen_pid, pid);
    EXPECT_TRUE(WIFEXITED(seen_status) && WEXITSTATUS(seen_status) == 7);
    EXPECT_EQ(del_child_exit_handler(pid, handler), 1);
    EXPECT_EQ(del_child_exit_handler(pid, handler), 0);
    for (int i = 0; i < 25; i++)
        EXPECT_EQ(del_child_exit_handler(100000 + i, handler), 1);
    s_signal(SIGCHLD, SIG_DFL);
    close(go[0]);
    close(go[1]);
}

} // namespace

namespace {

TEST(SignalsOfTheEngine, ASignalEndsAListingThatWaitsForItsArchive)
{
    struct Case {
        int sig;
        const char *message;
    } cases[] = {
        {SIGTERM, "qel: [E157] error - received terminate signal (SIGTERM)\n"},
        {SIGINT, "qel: [E159] error - received interrupt signal (SIGINT)\n"},
        {SIGALRM, "qel: [E161] error - received strange signal (SIGARLM)\n"},
    };
    for (const auto &c : cases) {
        ScratchDir dir;
        std::string fifo = dir.file("archive");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Held open for writing by us, so the engine waits for data forever.
        int archive = open(fifo.c_str(), O_RDWR);
        ASSERT_GE(archive, 0);
        std::string err_path = dir.file("err");
        std::string log = "QELEXECLOG=" + dir.file("execlog");
        char *argv[] = {(char *)"qel", (char *)"-t", nullptr};
        char *envp[] = {log.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, archive, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT, 0600);
        // Without a controlling terminal, as under the clone tool's pipe.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // With the default dispositions, whatever the test runner ignores.
        sigset_t defaults, none;
        sigemptyset(&defaults);
        for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGALRM})
            sigaddset(&defaults, sig);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                            POSIX_SPAWN_SETSIGMASK);
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, QEL_BINARY, &fa, &attr, argv, envp), 0);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        int ws = 0;
        bool ended_early = false;
        // SIGTERM is caught once the start-up (whose own timed reads also
        // catch SIGALRM for a moment) is over; then the engine goes to sleep
        // waiting for its archive.
        while (!(catches(pid, SIGTERM) && catches(pid, c.sig) && asleep(pid))) {
            if (waitpid(pid, &ws, WNOHANG) == pid) {
                ended_early = true;
                break;
            }
            usleep(10000);
        }
        if (ended_early) {
            close(archive);
            FAIL() << "the engine did not wait for its archive";
        }
        kill(pid, c.sig);
        ws = wait_or_kill(pid);
        close(archive);
        ASSERT_NE(ws, -1) << c.sig << ": the engine did not end";
        ASSERT_TRUE(WIFEXITED(ws)) << c.sig;
        EXPECT_EQ(WEXITSTATUS(ws), 2) << c.sig;
        // The fatal-signal path adds an empty line for the operator.
        EXPECT_EQ(read_file(err_path), c.message + std::string(c.sig == SIGINT ? "" : "\n"))
            << c.sig;
    }
}

} // namespace
