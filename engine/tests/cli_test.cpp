// The engine as its callers see it: command lines, exit status, reports.
#include <gtest/gtest.h>

#include <regex>

#include "run_qel.h"

namespace {

const char short_usage[] =
    "usage:  qel -cdeghitx [-#AabBCDEfFGIjlLmnNoOpPQRSrsTuUvVwXYZ] file(s)...\n"
    "Examples:\n"
    "  backup: qel -cvf /dev/tape /path-to-backup\n"
    " restore: qel -xvf /dev/tape /file(s)-to-restore\n\n\n";

TEST(Cli, NoArgumentsPrintsShortUsageAndFails)
{
    ScratchDir dir;
    QelRun r = run_qel(dir, {});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, short_usage);
    EXPECT_EQ(r.out, "");
}

TEST(Cli, ModeCombinations)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-cx"}, 2, "qel: [E170] error - illegal combination of mode options (-cdeghitx)\n"},
        {{"-c", "-d", "-i"}, 2,
         "qel: [E170] error - illegal combination of mode options (-cdeghitx)\n"},
        {{"-ct"}, 2, "qel: [E170] error - illegal combination of mode options (-cdeghitx)\n"},
        {{"-xt"}, 2, "qel: [E170] error - illegal combination of mode options (-cdeghitx)\n"},
        {{"-ce"}, 2, "qel: [E170] error - illegal combination of mode options (-cdeghitx)\n"},
        {{"-v"}, 2, "qel: [E001] specify mode (-cdeghitx)\n"},
        {{"-cd"}, 0, ""},
        {{"-ci"}, 0, ""},
        {{"-t"}, 0, ""},
        {{"-x"}, 0, ""},
    };
    for (const auto &c : cases) {
        ScratchDir dir;
        QelRun r = run_qel(dir, c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

TEST(Cli, FourHelpLettersDumpTheWholeCatalogue)
{
    ScratchDir dir;
    QelRun r = run_qel(dir, {"-hhhh"});
    EXPECT_EQ(r.status, 0);
    auto lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 277u);
    EXPECT_EQ(lines[0], "[E001] specify mode (-cdeghitx)");
    EXPECT_EQ(lines[1], "[W002] \"%s\": can't open archive: errno = %d, {description}");
    EXPECT_EQ(lines[63], "[O064] *** OBSOLETE MESSAGE NUMBER ***");
    EXPECT_EQ(lines[114], "[A115] ");
    EXPECT_EQ(lines[276], "[E277] Error setting extended file attribute of '%s': errno = %d, "
                          "{description}");
}

TEST(Cli, LoggedRunLeavesStartAndFinishLines)
{
    ScratchDir dir;
    QelRun r = run_qel(dir, {"-t", "-b", "16k"});
    EXPECT_EQ(r.status, 0);
    auto lines = split_lines(read_file(dir.file("execlog")));
    ASSERT_EQ(lines.size(), 2u);
    std::regex head(R"(\d{8} \d\d:\d\d:\d\d\|\d+\|[^|]*\|)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[0], m, head));
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(lines[0].substr(m.length(0)),
              "[L163] START (r 17.1.0.1.15), CMD = '" + dir.file("qel") + " -t -b 16k'");
    ASSERT_TRUE(std::regex_search(lines[1], m, head));
    EXPECT_EQ(lines[1].substr(m.length(0)), "[L165] FINISH - 0 warnings, 0 errors, exit code = 0");
}

}  // namespace
