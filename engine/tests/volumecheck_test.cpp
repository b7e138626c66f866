// The check of each volume read: a volume with another number, one from
// another archive or with another label is reported, and the operator's
// menu decides: reload another medium, continue with this one, a shell, or
// quit. A media change that finds no acceptable medium ends after ten rounds.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "volume_run.h"

namespace {

const std::vector<std::string> kCreate = {"-c", "-s", "100k", "-f", "v1", "-f", "v2", "-f", "v3", "tree"};

struct Answer {
    const char *what;
    std::vector<std::string> extract;
    std::string replies;
    int status;
    bool tree_back;            // the whole tree was extracted
    std::vector<std::string> said;  // in the messages or the queries
};

TEST(VolumeCheck, WrongVolumeAndEachAnswerOfTheMenu)
{
    const std::string menu = "(R)eload  (C)ontinue  (S)hell  (Q)uit [default: R] >> ";
    const Answer answers[] = {
        {"quit", {"-x", "-f", "../v2", "-f", "../v1", "-f", "../v3"}, "Q\n", 2, false,
         {"[W110] warning - found volume 2, expecting 1", "[E201] user entered Q => QUIT in routine [bad_vol]"}},
        {"a shell, then quit", {"-x", "-f", "../v2", "-f", "../v1", "-f", "../v3"}, "S\nQ\n", 2, false,
         {"[W110] warning - found volume 2, expecting 1"}},
        // Reload: the operator offers the right medium at the media change.
        {"reload", {"-x", "-f", "../v2"}, "R\nN\n../v1\nN\n../v2\nN\n../v3\n", 1, true,
         {"[W110] warning - found volume 2, expecting 1", "load volume 1 - press ENTER to continue on device '../v2'",
          "load volume 3 - press ENTER to continue on device '../v2'"}},
        // Continue with a volume of another archive of the same tree.
        {"continue", {"-x", "-f", "../v1", "-f", "../w2", "-f", "../v3"}, "C\n", 1, true,
         {"[W112] warning - volume not part of archive created "}},
    };
    for (const Answer &a : answers) {
        SCOPED_TRACE(a.what);
        VolumeScratch s;
        ASSERT_EQ(s.qel({kCreate}).status, 0);
        write_file(s.file("w2"), read_file(s.file("v2")));
        restamp(s.file("w2"), uint32_t(time(nullptr) - 86400));

        VolumeRun r = s.qel({a.extract, a.replies, {}, "", false, s.file("out")});
        EXPECT_EQ(r.status, a.status) << r.err << r.queries;
        for (const std::string &text : a.said)
            EXPECT_TRUE(contains(r.err + r.queries, text)) << text << "\n" << r.err << r.queries;
        // The menu is asked again after the shell.
        EXPECT_EQ(count_of(r.queries, menu), a.replies[0] == 'S' ? 2 : 1) << r.queries;
        if (a.tree_back)
            EXPECT_EQ(s.tree_differences(), "");
        else
            EXPECT_FALSE(exists(s.file("out/tree/a.bin")));
        EXPECT_EQ(exists(s.file("shell-ran")), a.replies[0] == 'S');
    }
}

// A volume whose label differs from the one asked for ends the run before
// anything is extracted.
TEST(VolumeCheck, LabelOfTheFirstVolumeMustMatch)
{
    VolumeScratch s;
    std::vector<std::string> create = kCreate;
    create.insert(create.begin() + 1, {"-L", "monday"});
    ASSERT_EQ(s.qel({create}).status, 0);
    VolumeRun r = s.qel({{"-x", "-L", "tuesday", "-f", "../v1", "-f", "../v2", "-f", "../v3"}, "", {}, "", false,
                         s.file("out")});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "[W246] tape label of volume 1 does not match with -L argument")) << r.err;
    EXPECT_FALSE(exists(s.file("out/tree")));
    VolumeRun same = s.qel({{"-x", "-L", "monday", "-f", "../v1", "-f", "../v2", "-f", "../v3"}, "", {}, "", false,
                            s.file("out")});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(s.tree_differences(), "");
}

// Ten rounds of the media change without a medium to take: names without a
// device-table entry while only the table's devices may be used, or the
// operator refusing to overwrite the medium in the drive.
TEST(VolumeCheck, AttemptLimitOfTheMediaChange)
{
    struct Limit {
        const char *what;
        std::string round;  // one round's replies
        std::vector<std::string> env;
        const char *refusal;
    } limits[] = {
        {"names without an entry", "N\nx9\nC\n", {"QELTABONLY=yes"}, "[W133] warning - no entry for device \"x9\" in \"qeltab\""},
        {"the medium in the drive is refused", "C\nn\n", {}, "overwrite file \"v1\" ? [y/n]"},
    };
    for (const Limit &l : limits) {
        SCOPED_TRACE(l.what);
        VolumeScratch s;
        std::string replies;
        for (int i = 0; i < 10; i++)
            replies += l.round;
        std::vector<std::string> env = l.env;
        env.push_back("QELTAB=v1 size=100k");
        VolumeRun r = s.qel({{"-c", "-f", "v1", "tree"}, replies, env, "", true});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(count_of(r.queries, "load volume 2 - press ENTER to continue on device 'v1'"), 10) << r.queries;
        EXPECT_EQ(count_of(r.err + r.queries, l.refusal), 10) << r.err << r.queries;
        EXPECT_TRUE(contains(r.err, "[E196] error - attempt limit exceeded ... QEL terminated")) << r.err;
    }
}

}  // namespace
