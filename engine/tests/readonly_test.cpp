// A user restores a tree of their own as that user, without root's rights:
// what the user could restore by hand comes out whole, read-only folders
// with their entries and read-only files with their forks, each with its
// own mode once the run is done with it.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "clone_checks.h"
#include "noproc_run.h"
#include "pipe_run.h"

namespace {

// A folder of mode 0555 holding a second name of a file whose other names
// lie in a folder of its own and outside it, and a folder with a file; a
// file of mode 0444 with a resource fork and Finder information, and two
// more of modes 0200 and 0000 (which their owner may not even read); a file
// of mode 0444 and two names. All the user's, every time from 2011.
void make_users_tree(const std::string &src, const struct passwd *pw)
{
    ShellRun made = sh_as(pw->pw_uid, pw->pw_gid,
                          "cd " + shq(src) +
                              " && mkdir -p ro/sub other && echo g > other/g && ln other/g ro/g && "
                              "ln other/g ro/sub/g2 && echo h > ro/sub/h && echo data > rofile && "
                              "echo w > wofile && echo n > nofile && echo two > two && ln two two2");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string fork = "the read-only file's fork";
    const std::string finder = "TEXTqelC" + std::string(24, '\0');
    for (const char *name : {"rofile", "wofile", "nofile"}) {
        const std::string file = src + "/" + name;
        ASSERT_EQ(setxattr(file.c_str(), "user.qel.rsrc", fork.data(), fork.size(), 0), 0);
        ASSERT_EQ(setxattr(file.c_str(), "user.qel.finderinfo", finder.data(), finder.size(), 0), 0);
    }
    made = sh_as(pw->pw_uid, pw->pw_gid,
                 "cd " + shq(src) + " && chmod 444 rofile two && chmod 200 wofile && "
                 "chmod 000 nofile && chmod 555 ro && "
                 "find . -depth -exec touch -h -d 2011-01-01 {} +");
    ASSERT_EQ(made.status, 0) << made.out;
}

// The tree archived by root and extracted by the user, as the clone's pipe
// runs them, into a folder of the user's; the extract side without /proc
// where asked.
TEST(ReadOnly, AUsersOwnTreeComesOutWholeWithAndWithoutProc)
{
    std::string why;
    const struct passwd *pw = user_nobody(&why);
    if (pw == nullptr)
        GTEST_SKIP() << why;
    PipeScratch s;
    if (!user_attributes_work(s.path()))
        GTEST_SKIP() << "the scratch's file system keeps no user extended attributes";
    chmod(s.path().c_str(), 0755);
    const std::string src = s.dir("src"), logs = s.dir("logs");
    for (const std::string &mine : {src, logs})
        ASSERT_EQ(chown(mine.c_str(), pw->pw_uid, pw->pw_gid), 0);
    make_users_tree(src, pw);
    if (HasFatalFailure())
        return;
    const std::string why_not_without_proc = why_no_run_without_proc(s);

    for (bool with_proc : {true, false}) {
        SCOPED_TRACE(with_proc ? "with /proc" : "without /proc");
        if (!with_proc && !why_not_without_proc.empty())
            continue;
        const std::string dst = s.dir(with_proc ? "dst" : "dst-noproc");
        ASSERT_EQ(chown(dst.c_str(), pw->pw_uid, pw->pw_gid), 0);
        std::string extract = "setpriv --reuid=" + std::to_string(pw->pw_uid) + " --regid=" +
                              std::to_string(pw->pw_gid) + " --clear-groups " + qel_logging_to(logs);
        if (!with_proc)
            extract = without_proc(extract);
        ShellRun run = s.sh("cd " + shq(src) + " && " + s.qel() + " -camF -b 16k . | (cd " + shq(dst) + " && " +
                            extract + " -xjvvvvvvvvvF -b 64k -ua)");
        EXPECT_EQ(run.status, 0) << run.out;
        ShellRun same = compare_trees(s, src, dst);
        EXPECT_EQ(same.status, 0) << same.out << run.out;
        EXPECT_TRUE(left_behind(dst).empty());
    }
    if (!why_not_without_proc.empty())
        GTEST_SKIP() << "compared with /proc only: " << why_not_without_proc;
}

} // namespace
