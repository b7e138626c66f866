// What an extracted entry could not be given of its Mac attributes is named
// and raises the run's status; what it can be given, it gets, also where
// its own mode keeps a run without root's rights from writing it.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "loop_ext4.h"
#include "pipe_run.h"

namespace {

std::string attribute(const std::string &path, const char *name)
{
    char value[8192];
    ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? std::string("none") : std::string(value, size_t(n));
}

// The clone's pipe from src into dst.
ShellRun clone(const PipeScratch &s, const std::string &src, const std::string &dst)
{
    return s.sh("cd " + shq(src) + " && " + s.qel() + " -camF -b 16k . | (cd " + shq(dst) + " && " + s.qel() +
                " -xjvvvvvvvvvF -b 64k -ua)");
}

// A file system whose attributes hold less than a fork the source keeps
// (ext4 with blocks of 1 KiB against the source's 4 KiB): the fork cannot
// be stored. Small files (the writer threads') and large ones (the reading
// loop's) alike are named with their fork, and the status says so; their
// data and Finder information arrive.
TEST(AttributesLost, AForkTheTargetCannotHoldIsNamed)
{
    PipeScratch s;
    if (!user_attributes_work(s.path()))
        GTEST_SKIP() << "the scratch's file system keeps no user extended attributes";
    const std::string src = s.dir("src");
    const std::string fork(3000, 'r');
    const std::string finder = "TEXTqelC" + std::string(24, '\0');
    ShellRun made = s.sh("cd " + shq(src) + " && echo small > small && head -c 2000000 /dev/zero > large");
    ASSERT_EQ(made.status, 0) << made.out;
    for (const char *name : {"small", "large"}) {
        const std::string path = src + "/" + name;
        if (setxattr(path.c_str(), "user.qel.rsrc", fork.data(), fork.size(), 0) != 0)
            GTEST_SKIP() << "the scratch's file system keeps no attribute of " << fork.size() << " bytes";
        ASSERT_EQ(setxattr(path.c_str(), "user.qel.finderinfo", finder.data(), finder.size(), 0), 0);
    }
    LoopExt4 fs(s.file("img"), s.file("fs"), "16M", "-b 1024");
    if (!fs.mounted())
        GTEST_SKIP() << fs.why();
    const std::string dst = fs.path() + "/dst";
    ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);

    ShellRun run = clone(s, src, dst);
    EXPECT_EQ(run.status, 1) << run.out;
    for (const char *name : {"small", "large"}) {
        SCOPED_TRACE(name);
        const std::string path = dst + "/" + name;
        EXPECT_NE(run.out.find("[W017] \"./" + std::string(name) + "/..namedfork/rsrc\": warning - file close error"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(attribute(path, "user.qel.rsrc"), "none");
        EXPECT_EQ(attribute(path, "user.qel.finderinfo"), finder);
        EXPECT_EQ(read_file(path), read_file(src + "/" + name));
    }
}

// A run without root's rights extracts read-only files (a small one, a
// writer thread's, and a large one, the reading loop's) and a read-only
// folder: each gets its creation time and Finder information all the same
// (given while its mode lets its owner, the run's user, write it), keeps its
// mode, and the run has nothing to say.
TEST(AttributesLost, AReadOnlyEntryGetsItsAttributesFromARunWithoutRootsRights)
{
    std::string why;
    const struct passwd *pw = user_nobody(&why);
    if (pw == nullptr)
        GTEST_SKIP() << why;
    PipeScratch s;
    if (!user_attributes_work(s.path()))
        GTEST_SKIP() << "the scratch's file system keeps no user extended attributes";
    chmod(s.path().c_str(), 0755);
    const std::string src = s.dir("src"), dst = s.dir("dst"), logs = s.dir("logs"), arch = s.file("arch");
    const std::string finder = "TEXTqelC" + std::string(24, '\0');
    ShellRun made = s.sh("cd " + shq(src) + " && mkdir rodir && echo r > ro && echo r > big && "
                         "head -c 2000000 /dev/zero >> big");
    ASSERT_EQ(made.status, 0) << made.out;
    for (const char *name : {"rodir", "ro", "big"})
        ASSERT_EQ(setxattr((src + "/" + name).c_str(), "user.qel.finderinfo", finder.data(), finder.size(), 0), 0);
    made = s.sh("cd " + shq(src) + " && chmod 444 ro big && chmod 555 rodir && chown -R " +
                std::to_string(pw->pw_uid) + ":" + std::to_string(pw->pw_gid) + " .");
    ASSERT_EQ(made.status, 0) << made.out;
    ASSERT_EQ(s.archive(src, "rodir ro big", arch).status, 0);
    for (const std::string &mine : {dst, logs})
        ASSERT_EQ(chown(mine.c_str(), pw->pw_uid, pw->pw_gid), 0);

    ShellRun run = sh_as(pw->pw_uid, pw->pw_gid,
                         "cd " + shq(dst) + " && exec " + qel_logging_to(logs) + " -xF -ua -f " + shq(arch));
    EXPECT_EQ(run.status, 0) << run.out;
    for (const char *name : {"rodir", "ro", "big"}) {
        SCOPED_TRACE(name);
        const std::string path = dst + "/" + name;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0555u : 0444u);
        EXPECT_EQ(attribute(path, "user.qel.finderinfo"), finder);
        EXPECT_NE(attribute(path, "user.qel.crtime"), "none");
    }
}

} // namespace
