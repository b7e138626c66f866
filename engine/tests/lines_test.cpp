// The pass's waits for input: what it hands on before waiting, and only then.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lines.h"
#include "options.h"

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

std::string written(FILE *f)
{
    fflush(f);
    std::string text;
    rewind(f);
    char piece[4096];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, f)) > 0)
        text.append(piece, n);
    return text;
}

TEST(GatheredLines, GoOutInOrderUpToTheFirstRunningWork)
{
    FILE *out = tmpfile();
    ASSERT_NE(out, nullptr);
    FILE *saved = logfp;
    logfp = out;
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
            ASSERT_EQ(written(out), all.substr(0, size_t(running_from - start))) << "line " << i;
            fseek(out, 0, SEEK_END);
        }
    }
    lines_flush();
    EXPECT_EQ(written(out), all);
    lines_set_settle(nullptr);
    lines_gather(false);
    logfp = saved;
    fclose(out);
}

} // namespace
