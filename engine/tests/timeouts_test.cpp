// Time limits on system calls: a call that hangs ends at its limit, and the
// next timed call is limited too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services_state.h"
#include "signals.h"
#include "syscalls.h"

namespace {

class TimedCalls : public ServicesTest {};

TEST_F(TimedCalls, HangingCallsOnAFifoTimeOutAgainAndAgain)
{
    std::string fifo = state.dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // Opening for reading waits for a writer that never comes.
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(s_opent(fifo.c_str(), O_RDONLY, 0, 1), -1) << round;
        EXPECT_EQ(waited_too_long, 1) << round;
    }
    std::string expected = "qel: [E152] error - timed out trying to open \"" + fifo + "\"\n";
    EXPECT_EQ(errors(), expected + expected);

    // Reading an open fifo without data waits too; no message of its own.
    int fd = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char buf[16];
    for (int round = 0; round < 2; round++) {
        read_timeout_flag = 0;
        EXPECT_EQ(s_readt(fd, buf, sizeof buf, 1), -1) << round;
        EXPECT_EQ(read_timeout_flag, 1) << round;
    }
    // Data that is there is read at once, and the flag is not touched.
    read_timeout_flag = 0;
    ASSERT_EQ(write(fd, "abc", 3), 3);
    EXPECT_EQ(s_readt(fd, buf, sizeof buf, 1), 3);
    EXPECT_EQ(read_timeout_flag, 0);
    close(fd);
    EXPECT_EQ(einfo.errors, 2);
}

TEST_F(TimedCalls, WriteToAFullPipeTimesOut)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    char block[4096] = {};
    while (write(fds[1], block, sizeof block) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);
    write_timeout_flag = 0;
    EXPECT_EQ(s_writet(fds[1], block, 1, 1), -1);
    EXPECT_EQ(write_timeout_flag, 1);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(TimedCalls, ARunningAlarmAndItsHandlerComeBack)
{
    static int fired;
    fired = 0;
    s_signal(SIGALRM, [](int) { fired = 1; });
    alarm(100);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    char c;
    EXPECT_EQ(s_readt(fds[0], &c, 1, 5), 1);
    unsigned left = alarm(0);
    EXPECT_GT(left, 0u);
    raise(SIGALRM);
    EXPECT_EQ(fired, 1);
    s_signal(SIGALRM, SIG_DFL);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(TimedCalls, UntimedReadsAndWritesUseNoAlarm)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    alarm(0);
    EXPECT_EQ(s_writet(fds[1], "hello", 5, 0), 5);
    char buf[8];
    EXPECT_EQ(s_readt(fds[0], buf, sizeof buf, 0), 5);
    EXPECT_EQ(alarm(0), 0u);
    close(fds[0]);
    close(fds[1]);
}

// Counts the opens of the archive device, failing them as told.
static int opens;
static int fail_errno;
static int counting_open(const char *, int, ...)
{
    opens++;
    errno = fail_errno;
    return -1;
}

TEST_F(TimedCalls, OpenRetriesStopAtTheLimitOrWhenNothingWentWrong)
{
    struct Case {
        int retries;
        int err;
        int attempts;
    } cases[] = {
        {3, ENXIO, 3},
        {0, ENXIO, 1},
        {3, 0, 1},
    };
    for (const auto &c : cases) {
        opens = 0;
        fail_errno = c.err;
        ad_open = counting_open;
        EXPECT_EQ(ad_opentr("/dev/tape", O_RDONLY, 0, 5, c.retries), -1);
        EXPECT_EQ(opens, c.attempts) << c.retries << " " << c.err;
        ad_local();
    }
}

} // namespace
