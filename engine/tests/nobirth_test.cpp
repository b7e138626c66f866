// Clones onto a file system that keeps no birth times, with nobody else at
// work: the clone's pipe copies users' home folders and a sticky folder
// whole, each folder with the times the archive gives (the one that held
// the run's private folder among them), and an update into a target whose
// shared folder hands down access control lists copies whole too, whether
// a folder only the run may write is at hand above it or not. The same
// updates onto the scratch's own file system (birth times kept) show that
// both kinds end alike. And a run that ends before its archive does
// leaves no private folder behind, or names it in the remove log.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "archive_edit.h"
#include "clone_checks.h"
#include "fed_run.h"
#include "nobirth_fs.h"
#include "pipe_run.h"

namespace {

// The clone's pipe from src into dst, its output kept. `played`: words put
// before the extract side's engine (see nobirth_place).
ShellRun clone(const PipeScratch &s, const std::string &src, const std::string &dst, const std::string &played = "")
{
    return s.sh("cd " + shq(src) + " && " + s.qel() + " -camF -b 16k . | (cd " + shq(dst) + " && " + played +
                s.qel() + " -xjvvvvvvvvvF -b 64k -ua)");
}

// users' home folders, each the user's own (one private), with folders and
// files in them, and a sticky folder where several users keep things; every
// time from 2011.
TEST(CloneWithoutBirthTimes, UsersHomeFoldersAndAStickyFolderCopyWhole)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "cloning users' folders with their owners needs root";
    PipeScratch s;
    const std::string src = s.dir("src");
    NoBirthFs fs(s.file("img"), s.file("fs"));
    const auto [base, played] = nobirth_place(s, fs);
    std::string make = "cd " + shq(src) + " && mkdir home tmp && chmod 1777 tmp && for u in 0 1 2 3 4 5 6 7 8 9; do "
                       "mkdir -p home/u$u/docs/old home/u$u/music && echo note$u > home/u$u/docs/old/n && "
                       "echo cfg$u > home/u$u/.cfg && mkdir home/u$u/docs/empty && "
                       "chown -R $((3000+u)):$((3000+u)) home/u$u; done && chmod 700 home/u3 && chmod 750 home/u8 && "
                       "mkdir tmp/build && echo o > tmp/build/o && chown -R 3001:3001 tmp/build && "
                       "echo x > tmp/x && chown 3002 tmp/x && mkdir tmp/.sock && chmod 1777 tmp/.sock && "
                       "find . -mindepth 1 -depth -exec touch -h -d 2011-01-01 {} +";
    ShellRun made = s.sh(make);
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string dst = base + "/dst";
    ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);

    ShellRun run = clone(s, src, dst, played);
    EXPECT_EQ(run.status, 0) << run.out;
    ShellRun same = compare_trees(s, src, dst);
    EXPECT_EQ(same.status, 0) << same.out;
    EXPECT_EQ(left_behind(dst), std::vector<std::string>{});
    EXPECT_FALSE(exists(s.file("removelog"))) << read_file(s.file("removelog"));
}

// A target whose shared folder (root's, 0775) lets another user write, and
// hands that right down, through access control lists; an update copies
// the archive's folders into it. The run's private folder is made in the
// target's top folder where only the run may write it; where the shared
// folder is the top folder itself, in the shared folder, whose lists it
// inherits and leaves. Every folder and file arrives, nothing is refused,
// the shared folder keeps its lists, and the run leaves nothing of its own.
TEST(CloneWithoutBirthTimes, AnUpdateIntoASharedFolderWithDefaultAclsCopiesWhole)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving folders to other users needs root";
    PipeScratch s;
    const std::string src = s.dir("src");
    ShellRun made = s.sh("cd " + shq(src) + " && mkdir shared && chmod 775 shared && for k in 0 1 2 3 4 5 6 7; do "
                         "mkdir -p shared/d$k/sub && echo f$k > shared/d$k/f && echo g$k > shared/d$k/sub/g; done && "
                         "chown -R 3005:3005 shared/d3 && find . -mindepth 1 -depth -exec touch -h -d 2011-01-01 {} +");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string acl = acl_letting_write(65534);

    NoBirthFs fs(s.file("img"), s.file("fs"));
    const auto [base, played] = nobirth_place(s, fs);
    struct Case {
        std::string what;
        std::string base;
        bool top_is_shared;
        std::string played;
    };
    const Case cases[] = {{"keeping birth times, the top folder the run's", s.file("b1"), false, ""},
                          {"keeping birth times, the shared folder on top", s.file("b2"), true, ""},
                          {"without birth times, the top folder the run's", base + "/n1", false, played},
                          {"without birth times, the shared folder on top", base + "/n2", true, played}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dst = c.base, shared = dst + "/shared";
        ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(shared.c_str(), 0775), 0);
        ASSERT_EQ(chmod(shared.c_str(), 0775), 0);
        for (const char *list : {"system.posix_acl_access", "system.posix_acl_default"})
            ASSERT_EQ(setxattr(shared.c_str(), list, acl.data(), acl.size(), 0), 0) << list << ": " << strerror(errno);

        ShellRun run = c.top_is_shared ? clone(s, src + "/shared", shared, c.played) : clone(s, src, dst, c.played);
        EXPECT_EQ(run.status, 0) << run.out;
        std::string from = c.top_is_shared ? src + "/shared" : src, to = c.top_is_shared ? shared : dst;
        ShellRun same = compare_trees(s, from, to);
        EXPECT_EQ(same.status, 0) << same.out;
        EXPECT_GE(getxattr(shared.c_str(), "system.posix_acl_default", nullptr, 0), 0) << "the shared folder's list";
        EXPECT_EQ(left_behind(dst), std::vector<std::string>{});
    }
    EXPECT_FALSE(exists(s.file("removelog"))) << read_file(s.file("removelog"));
}

// A run that ends before the archive does, on a file system that keeps no
// birth times, once it has made a folder in a user's folder (which goes
// through the run's private folder): by the warning limit (links to a
// name the archive does not hold, QELMAXWARNINGS=2), by the error limit
// (a name that leads out of the target, QELMAXERRORS=1), and by SIGTERM
// while it waits for the rest of a large file, its private folder holding
// a second name of that file, as one of a file held there does. Each ends
// with status 2 and its message, and leaves no private folder, or names
// the one it leaves in the remove log; the file keeps no second name.
// The private folder was put away only at the end of the archive: every
// other way out left it, named nowhere.
TEST(CloneWithoutBirthTimes, ARunEndedEarlyLeavesNoPrivateFolderUnnamed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving folders to other users needs root";
    PipeScratch s;
    const std::string src = s.dir("src"), arch = s.file("arch");
    ShellRun made = s.sh("cd " + shq(src) + " && mkdir -p home/u1/docs && for f in a b c d e; do echo $f > home/u1/docs/$f; "
                         "done && head -c 8388608 /dev/urandom > home/u1/docs/big && chown -R 3001:3001 home/u1");
    ASSERT_EQ(made.status, 0) << made.out;
    ASSERT_EQ(s.archive(src, "./home", arch, "-b 16k").status, 0);
    const std::string archive = read_file(arch);
    const size_t big_at = header_offset(archive, "./home/u1/docs/big");
    ASSERT_NE(big_at, std::string::npos);
    std::string linked = archive, escaping = archive;
    ASSERT_TRUE(edit_entries(linked, {relinked("./home/u1/docs/c", "./home/u1/docs/nope"),
                                      relinked("./home/u1/docs/d", "./home/u1/docs/nope"),
                                      relinked("./home/u1/docs/e", "./home/u1/docs/nope")}));
    ASSERT_TRUE(edit_entries(escaping, {renamed("./home/u1/docs/c", "./home/u1/docs/../../../../c")}));

    NoBirthFs fs(s.file("img"), s.file("fs"), "128M");
    const auto [base, played] = nobirth_place(s, fs);
    struct Case {
        std::string what, settings;
        const std::string &archive;
        std::string told;
    };
    const Case cases[] = {
        {"the warning limit", "QELMAXWARNINGS=2", linked, "[E173] error - exceeded warning count limit of 2"},
        {"the error limit", "QELMAXERRORS=1", escaping, "[E174] error - exceeded error count limit of 1"},
        {"SIGTERM", "", archive, "[E157] error - received terminate signal (SIGTERM)"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dst = base + "/dst" + std::to_string(n++);
        ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
        FedRun run("cd " + shq(dst) + " && exec env " + c.settings + " " + played + s.qel() + " -xjvvvvvvvvvF -b 64k -ua",
                   s.file("run-output"));
        ASSERT_TRUE(run.started());
        const bool signalled = c.settings.empty();
        const std::string big = dst + "/home/u1/docs/big";
        if (signalled) {
            // Halfway through the large file, the run waits for the rest.
            ASSERT_TRUE(run.feed(c.archive.substr(0, big_at + (4 << 20)))) << run.output();
            ASSERT_TRUE(run.wait_stalled([&] { return exists(big); })) << run.output();
            const std::vector<std::string> folders = left_behind(dst);
            ASSERT_EQ(folders.size(), 1u) << "the run made no private folder";
            ASSERT_EQ(link(big.c_str(), (folders[0] + "/held").c_str()), 0) << strerror(errno);
            ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
        } else {
            run.feed(c.archive);  // a run that ended early reads no more
        }
        const int status = run.finish();
        const std::string out = run.output();
        EXPECT_EQ(status, 2) << out;
        EXPECT_EQ(count_of(out, c.told), 1) << out;
        EXPECT_TRUE(exists(dst + "/home/u1/docs")) << out;
        const std::string removelog = read_file(s.file("removelog"));
        for (const std::string &left : left_behind(dst))
            EXPECT_NE(removelog.find(left), std::string::npos) << left << " left, named nowhere\n" << removelog;
        struct stat st;
        if (signalled && lstat(big.c_str(), &st) == 0) {
            EXPECT_EQ(st.st_nlink, 1u) << "a second name of the large file is left";
        }
    }
}

} // namespace
