// Clones onto a file system where no identity tells a reused inode: it
// keeps no birth times and gives no file handles, so that neither a birth
// nor a generation tells a file the run made from one made later under
// the same inode number (an overlay over an upper layer of 128-byte inodes
// is one). With nobody else at work the clone's pipe copies users' home
// folders whole: the further names of a first name in a folder its user
// may write, the resource forks and Finder information of the users'
// files, and a sticky folder's file and its second name; and an update
// that keeps a newer first name in the sticky folder gives its further
// name to the kept file. Where no overlay can be mounted, the engine is
// told by the test library that statx gives no birth times and
// name_to_handle_at no handles, on the scratch's file system.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "clone_checks.h"
#include "overlay_fs.h"
#include "pipe_run.h"

namespace {

// Where the target is made, and the words put before the extract side's
// engine: the overlay mounted and none, or the scratch's file system and
// the test library that plays one without identity (with a note why).
struct Place {
    std::string base;
    std::string played;
};

Place no_identity_place(const PipeScratch &s, const OverlayNoIdentityFs &fs)
{
    if (fs.mounted())
        return {fs.path(), ""};
    std::cout << "[ note     ] " << fs.why()
              << ": a file system without birth times or handles is played by the engine's statx and "
                 "name_to_handle_at\n";
    return {s.path(), played_by(s.file("noidentity"), "nobirth\nnohandle\n")};
}

// The clone's pipe from src into dst, the extract side updating as `update`
// says (-ua: every entry; -ud: folders, and files where the target's are
// not newer).
ShellRun clone(const PipeScratch &s, const std::string &src, const std::string &dst, const std::string &played,
               const std::string &update = "-ua")
{
    return s.sh("cd " + shq(src) + " && " + s.qel() + " -camF -b 16k . | (cd " + shq(dst) + " && " + played +
                s.qel() + " -xjvvvvvvvvvF -b 64k " + update + ")");
}

// Users' home folders, each the user's own (3001 to 3003; u2's private):
// a file with a further name in another of the user's folders, one with a
// further name in a folder below, and a file with a resource fork and
// Finder information and a further name elsewhere. And a sticky folder
// (1777) where a user keeps a file with a second name, another's file with
// a fork, and a folder. Every time from 2011.
void make_homes(const PipeScratch &s, const std::string &src)
{
    const std::string finder = "0sVEVYVHFlbEMAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // "TEXTqelC" and 24 zeros
    ShellRun made = s.sh(
        "cd " + shq(src) + " && mkdir home tmp && chmod 1777 tmp && for u in 1 2 3; do h=home/u$u && "
        "mkdir -p $h/d0 $h/d1 $h/d2/sub $h/d4/mac && echo a$u > $h/d0/f0 && ln $h/d0/f0 $h/d1/f0.ln && "
        "echo b$u > $h/d2/f1 && ln $h/d2/f1 $h/d2/sub/f1.ln && echo m$u > $h/d4/mac/file && "
        "setfattr -n user.qel.rsrc -v fork$u $h/d4/mac/file && setfattr -n user.qel.finderinfo -v " + finder +
        " $h/d4/mac/file && ln $h/d4/mac/file $h/d0/file.ln && chown -R $((3000+u)):$((3000+u)) $h; done && "
        "chmod 700 home/u2 && echo t > tmp/t && ln tmp/t tmp/t2 && chown 3001:3001 tmp/t && "
        "echo m > tmp/m && setfattr -n user.qel.rsrc -v tmpfork tmp/m && chown 3002:3002 tmp/m && "
        "mkdir tmp/build && echo o > tmp/build/o && chown -R 3003:3003 tmp/build && "
        "find . -mindepth 1 -depth -exec touch -h -d 2011-01-01 {} +");
    ASSERT_EQ(made.status, 0) << made.out;
}

// The users' home folders and the sticky folder cloned with nobody else at
// work: every further name, fork and Finder information arrives, nothing
// is refused and the run leaves nothing of its own. Where no identity
// told a reused inode, every link to a first name in a folder its user may
// write and every fork there was refused ("can't link to", "can't open").
// The users' home folders in the source, and an empty target on a file
// system where no identity tells a reused inode (or one played).
class CloneWhereNoIdentityTellsAReusedInode : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "cloning users' folders with their owners needs root";
        if (!user_attributes_work(s.path()))
            GTEST_SKIP() << "the scratch's file system keeps no user extended attributes";
        src = s.dir("src");
        ASSERT_NO_FATAL_FAILURE(make_homes(s, src));
        fs.emplace(s.file("layers"), s.file("merged"));
        place = no_identity_place(s, *fs);
        dst = place.base + "/dst";
        ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
    }

    PipeScratch s;
    std::string src, dst;
    std::optional<OverlayNoIdentityFs> fs;
    Place place;
};

TEST_F(CloneWhereNoIdentityTellsAReusedInode, UsersHomeFoldersCopyWhole)
{
    ShellRun run = clone(s, src, dst, place.played);
    EXPECT_EQ(run.status, 0) << run.out;
    ShellRun same = compare_trees(s, src, dst);
    EXPECT_EQ(same.status, 0) << same.out;
    EXPECT_EQ(left_behind(dst), std::vector<std::string>{});
    EXPECT_FALSE(exists(s.file("removelog"))) << read_file(s.file("removelog"));
}

// An update (-ud) onto a target whose sticky folder holds a newer tmp/t of
// the user's, which the run keeps; the archive's tmp/t2 is a further name
// of tmp/t. The further name is given to the kept file (which its user
// could have named so anyway), and everything else arrives as in a plain
// clone: the trees differ only in the kept file's data, times and size,
// under both names. Where no identity told a reused inode, the link to the
// kept first name was refused and the run ended with 1.
TEST_F(CloneWhereNoIdentityTellsAReusedInode, AnUpdateLinksAFurtherNameToAKeptFirstNameInAStickyFolder)
{
    ShellRun set = s.sh("cd " + shq(dst) + " && mkdir tmp && chmod 1777 tmp && echo kept > tmp/t && "
                        "chown 3001:3001 tmp/t && touch -d 2020-01-01 tmp/t");
    ASSERT_EQ(set.status, 0) << set.out;
    struct stat kept;
    ASSERT_EQ(lstat((dst + "/tmp/t").c_str(), &kept), 0);

    ShellRun run = clone(s, src, dst, place.played, "-ud");
    EXPECT_EQ(run.status, 0) << run.out;
    struct stat first, further;
    ASSERT_EQ(lstat((dst + "/tmp/t").c_str(), &first), 0);
    EXPECT_EQ(first.st_ino, kept.st_ino) << "the newer tmp/t was not kept";
    EXPECT_EQ(read_file(dst + "/tmp/t"), "kept\n");
    ASSERT_EQ(lstat((dst + "/tmp/t2").c_str(), &further), 0) << run.out;
    EXPECT_EQ(further.st_ino, first.st_ino) << "tmp/t2 is not a name of the kept file";
    EXPECT_EQ(first.st_uid, 3001u);

    // The source's paths compared: only the kept file's own facts differ.
    ShellRun cmp = s.sh("python3 " + shq(compare_tool()) + " --source-paths " + shq(src) + " " + shq(dst));
    std::string unexpected;
    for (const std::string &line : split_lines(cmp.out)) {
        if (line.rfind("trees equal", 0) == 0)
            continue;
        const size_t colon = line.find(": ");
        const std::string name = line.substr(0, colon);
        const std::string key =
            colon == std::string::npos ? "" : line.substr(colon + 2, line.find(' ', colon + 2) - colon - 2);
        const bool kept_fact = (name == "tmp/t" || name == "tmp/t2") &&
                               (key == "mtime" || key == "size" || key == "sha256" || key == "crtime");
        if (!kept_fact)
            unexpected += line + "\n";
    }
    EXPECT_EQ(unexpected, "");
    EXPECT_EQ(left_behind(dst), std::vector<std::string>{});
    EXPECT_FALSE(exists(s.file("removelog"))) << read_file(s.file("removelog"));
}

} // namespace
