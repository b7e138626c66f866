// The exit routine: the status from the counts, the last messages.
#include <gtest/gtest.h>

#include "driver.h"
#include "engine_state.h"

namespace {

// Ends the run with the counts given, in a child of the test. The child
// ends in the exit routine and removes nothing: the state it works on,
// with its scratch folder, is the test's.
void finish_with(int warnings, int errors, int diffs, int removed)
{
    errfp = stderr;
    einfo.warnings = warnings;
    einfo.errors = errors;
    einfo.diff_count = diffs;
    info.removelog_count = removed;
    info.qel_removelog = strdup("/var/log/qelremovelog");
    done();
}

TEST(ExitDeathTest, StatusFollowsTheCounts)
{
    EngineState s;
    EXPECT_EXIT(finish_with(0, 0, 0, 0), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(finish_with(3, 0, 0, 0), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(finish_with(0, 0, 2, 0), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(finish_with(5, 1, 2, 0), testing::ExitedWithCode(2), "");
    // The leftover-files warning comes after the status was chosen.
    EXPECT_EXIT(finish_with(0, 0, 0, 4), testing::ExitedWithCode(0),
                "qel: \\[W244\\] warning - left 4 temporary files, check removelog file "
                "\"/var/log/qelremovelog\"");
}

TEST(ExitDeathTest, LimitReachedOnTheWayOutKeepsTheChosenStatus)
{
    EngineState s;
    EXPECT_EXIT(
        {
            errfp = stderr;
            info.max_warnings = 1;
            info.removelog_count = 1;
            info.qel_removelog = strdup("rl");
            done();
        },
        testing::ExitedWithCode(0), "W244.*\n.*E173");
}

TEST(ExitDeathTest, WriteCountModeExitsWithTheCount)
{
    struct Case {
        int32_t count;
        int status;
    } cases[] = {{-1, 255}, {0, 0}, {7, 7}, {254, 254}, {1000, 254}};
    EngineState s;
    for (const auto &c : cases) {
        EXPECT_EXIT(
            {
                info.qel_countonly = 1;
                einfo.warnings = 2;
                t_count = c.count;
                done();
            },
            testing::ExitedWithCode(c.status), "")
            << c.count;
    }
}

TEST(ExitDeathTest, FinishIsLogged)
{
    EngineState s;
    EXPECT_EXIT(
        {
            einfo.warnings = 2;
            done();
        },
        testing::ExitedWithCode(1), "");
    std::string text = s.execlog_text();
    EXPECT_NE(text.find("|4242|tester|[L165] FINISH - 2 warnings, 0 errors, exit code = 1\n"),
              std::string::npos)
        << text;
}

}  // namespace
