// The pass's waits for input: what it hands on before waiting, and only then.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lines.h"
#include "message_capture.h"

namespace {

int idled;
void count_idle()
{
    idled++;
}

bool input_there(int)
{
    return true;
}

bool input_missing(int)
{
    return false;
}

struct IdleHook : ::testing::Test {
    void SetUp() override { idled = 0; }
    void TearDown() override { lines_set_idle(nullptr); }
};

TEST_F(IdleHook, RunsOnlyWhereTheInputIsNotThereYet)
{
    lines_set_idle(count_idle);
    lines_before_input(input_there);
    EXPECT_EQ(idled, 0);
    lines_before_input(input_missing);
    lines_before_input(input_missing);
    EXPECT_EQ(idled, 2);
    lines_set_idle(nullptr);
    lines_before_input(input_missing);
    EXPECT_EQ(idled, 2);
}

// Lines held back behind running work go out up to the mark of the first
// work still running, in order, however often a flush stops partway and
// more lines come meanwhile.
uint64_t running_from;
uint64_t first_running(bool wait)
{
    return wait ? UINT64_MAX : running_from;
}

TEST(GatheredLines, GoOutInOrderUpToTheFirstRunningWork)
{
    MessageCapture out;
    std::string written;
    lines_gather(true);
    lines_set_settle(first_running);
    uint64_t start = lines_mark();
    std::string all;
    std::vector<uint64_t> marks;
    for (int i = 0; i < 3000; i++) {
        marks.push_back(lines_mark());
        std::string line = "VL:x|" + std::to_string(i) + "|" + std::string(size_t(i % 50), 'n') + "\n";
        lines_puts(line.c_str());
        all += line;
        if (i % 7 == 6) {
            // The work of a line a few back still runs.
            running_from = marks[size_t(i) - 3 - size_t(i % 5)];
            lines_flush_ready();
            written += out.take();
            ASSERT_EQ(written, all.substr(0, size_t(running_from - start))) << "line " << i;
        }
    }
    // Some of the lines in hand written, most held back.
    uint64_t tenth = 0;
    for (int i = 0; i < 100; i++) {
        if (i == 10)
            tenth = lines_mark();
        std::string line = "held " + std::to_string(i) + "\n";
        lines_puts(line.c_str());
        all += line;
    }
    running_from = tenth;
    lines_flush_ready();
    written += out.take();
    // A process forked now (the double buffer's child) writes its own lines
    // at once and none of those held back.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        lines_puts("child\n");
        lines_written();
        lines_flush();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(out.take(), "child\n");
    lines_flush();
    EXPECT_EQ(written + out.take(), all);
    lines_set_settle(nullptr);
    lines_gather(false);
}

} // namespace
