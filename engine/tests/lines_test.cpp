// The pass's waits for input: what it hands on before waiting, and only then.
#include <gtest/gtest.h>

#include "lines.h"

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

} // namespace
