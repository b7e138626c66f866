// Clones onto a file system where no identity tells a reused inode: it
// keeps no birth times and gives no file handles, so that neither a birth
// nor a generation tells a file the run made from one made later under
// the same inode number (an overlay over an upper layer of 128-byte inodes
// is one). With nobody else at work the clone's pipe copies users' home
// folders whole: the further names of a first name in a folder its user
// may write, the resource forks and Finder information of the users'
// files, and a sticky folder's file and its second name; and an update
// that keeps a newer first name in the sticky folder gives its further
// name to the kept file. Users' snapshots of thousands of files, every
// file waiting for its further name at once, copy whole at any limit on
// open files of 64 or more; with the user making first names anew, only
// those lose their forks and further names, each named. Where no overlay
// can be mounted, the engine is told by the test library that statx gives
// no birth times and name_to_handle_at no handles, on the scratch's file
// system.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <set>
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

// The names in dir in the order a walk lists them.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Users' home folders, each the user's own (3001 to 3003; u2's private):
// a file with a further name in another of the user's folders, one with a
// further name in a folder below, and a file with a resource fork and
// Finder information and a further name elsewhere. And a sticky folder
// (1777) where a user keeps a file with a second name, another's file with
// a fork, and a folder; and root's folder, walked before the sticky one,
// with a file with a fork whose further name is in the sticky folder.
// Every time from 2011.
void make_homes(const PipeScratch &s, const std::string &src)
{
    const std::string finder = "0sVEVYVHFlbEMAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // "TEXTqelC" and 24 zeros
    // The walk lists a folder in its file system's order: root's folder
    // takes the first name that comes before "tmp".
    ASSERT_EQ(mkdir((src + "/tmp").c_str(), 0755), 0);
    std::string sys;
    for (int k = 0; sys.empty(); k++) {
        ASSERT_LT(k, 100) << "no name is listed before tmp";
        std::string name = "sys" + std::to_string(k);
        ASSERT_EQ(mkdir((src + "/" + name).c_str(), 0755), 0);
        for (const std::string &listed : names_in(src)) {
            if (listed == name)
                sys = name;
            if (listed == name || listed == "tmp")
                break;
        }
        if (sys.empty()) {
            ASSERT_EQ(rmdir((src + "/" + name).c_str()), 0);
        }
    }
    ShellRun root_file = s.sh("cd " + shq(src) + " && echo r > " + sys + "/lib && setfattr -n user.qel.rsrc -v rootfork " +
                              sys + "/lib && ln " + sys + "/lib tmp/lib.ln");
    ASSERT_EQ(root_file.status, 0) << root_file.out;
    ShellRun made = s.sh(
        "cd " + shq(src) + " && mkdir home && chmod 1777 tmp && for u in 1 2 3; do h=home/u$u && "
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

// A source tree of users' folders made by `make`, and the place of the
// targets on a file system where no identity tells a reused inode (or
// one played).
class NoIdentityTarget : public ::testing::Test {
  protected:
    void set_up(void (*make)(const PipeScratch &, const std::string &))
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "cloning users' folders with their owners needs root";
        if (!user_attributes_work(s.path()))
            GTEST_SKIP() << "the scratch's file system keeps no user extended attributes";
        src = s.dir("src");
        ASSERT_NO_FATAL_FAILURE(make(s, src));
        fs.emplace(s.file("layers"), s.file("merged"));
        place = no_identity_place(s, *fs);
        // The test library compares the paths the engine's calls lead to.
        char real[PATH_MAX];
        ASSERT_NE(realpath(place.base.c_str(), real), nullptr);
        base = real;
    }

    // A new, empty target folder.
    std::string target(const std::string &name)
    {
        std::string dst = base + "/" + name;
        EXPECT_EQ(mkdir(dst.c_str(), 0755), 0) << dst;
        return dst;
    }

    PipeScratch s;
    std::string src, base;
    std::optional<OverlayNoIdentityFs> fs;
    Place place;
};

// The users' home folders in the source, and an empty target.
class CloneWhereNoIdentityTellsAReusedInode : public NoIdentityTarget {
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(set_up(make_homes));
        if (!IsSkipped())
            dst = target("dst");
    }

    std::string dst;
};

// The users' home folders and the sticky folder cloned with nobody else at
// work: every further name, fork and Finder information arrives, nothing
// is refused and the run leaves nothing of its own. Where no identity
// told a reused inode, every link to a first name in a folder its user may
// write and every fork there was refused ("can't link to", "can't open").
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

// Users' snapshots made with cp -al: in each user's home folder (3001's
// 0755, 3002's 0700) `a` holds 1,100 files of the user's, every fifth (the
// names ending in 2 or 7) with a resource fork and Finder information; the
// sticky folder (1777) holds 600 files of both users. In `snap` (root's),
// the user's folder u1, u2 and root's tmp hold a second name of each.
// Archived in that order (home, tmp, snap), so that every first name lies
// in a folder another user may write, and all 2,800 files wait for their
// further names at once. u1's `deep` is a chain of 30 folders with a file
// at its end: more folders than a low limit on open files lets the run
// hold. Every time from 2011.
void make_snapshots(const PipeScratch &s, const std::string &src)
{
    ShellRun made = s.sh(
        "cd " + shq(src) + " && mkdir -p home/u1/a home/u2/a tmp snap && chmod 1777 tmp && python3 -c " +
        shq("import os\n"
            "for u in (1, 2):\n"
            "    for i in range(1100):\n"
            "        f = 'home/u%d/a/f%d' % (u, i)\n"
            "        open(f, 'w').write('%d-%d\\n' % (u, i))\n"
            "        if i % 5 == 2:\n"
            "            os.setxattr(f, 'user.qel.rsrc', b'fork%d' % i)\n"
            "            os.setxattr(f, 'user.qel.finderinfo', b'TEXTqelC' + bytes(24))\n"
            "        os.chown(f, 3000 + u, 3000 + u)\n"
            "deep = 'home/u1/deep/' + '/'.join('d%d' % i for i in range(30))\n"
            "os.makedirs(deep)\n"
            "open(deep + '/end', 'w').write('end\\n')\n"
            "for i in range(600):\n"
            "    f = 'tmp/t%d' % i\n"
            "    open(f, 'w').write('t%d\\n' % i)\n"
            "    os.chown(f, 3001 + i % 2, 3001 + i % 2)\n") +
        " && for u in 1 2; do cp -al home/u$u/a snap/u$u && chown -R $((3000+u)):$((3000+u)) home/u$u snap/u$u; done && "
        "chmod 700 home/u2 && cp -al tmp snap/tmp && chmod 755 snap/tmp && "
        "find . -mindepth 1 -depth -exec touch -h -d 2011-01-01 {} +");
    ASSERT_EQ(made.status, 0) << made.out;
}

// The snapshots cloned onto a file system where no identity tells a reused
// inode, the extract side as `limit` says ("": the limit it inherits, which
// the engine raises to the hard one; else soft and hard), with `played`
// before it. The create side names the top folders in their order.
ShellRun clone_snapshots(const PipeScratch &s, const std::string &src, const std::string &dst,
                         const std::string &played, const std::string &limit)
{
    return s.sh("cd " + shq(src) + " && " + s.qel() + " -camF -b 16k home tmp snap | (cd " + shq(dst) + " && " +
                (limit.empty() ? "" : "ulimit -n " + limit + " && ") + played + s.qel() +
                " -xjvvvvvvvvvF -b 64k -ua)");
}

// The snapshots in the source.
class SnapshotsWhereNoIdentityTellsAReusedInode : public NoIdentityTarget {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up(make_snapshots)); }
};

// With nobody at work, the files waiting for their further names are held
// past what descriptors allow, by a second name in the run's private
// folder: the copy is whole at the limit the engine inherits and at limits
// of 256 and 64, and no private folder is left. Where the files held were
// bounded by descriptor alone, the further names past the bound were
// refused as if attacked ("errno = 116"), and at a low limit descriptors
// ran out for the files themselves and their forks.
TEST_F(SnapshotsWhereNoIdentityTellsAReusedInode, CopyWholeAtAnyLimitOf64OrMore)
{
    for (const std::string limit : {"", "256", "64"}) {
        SCOPED_TRACE(limit.empty() ? "the inherited limit" : "a limit of " + limit);
        const std::string dst = target("dst" + limit);
        ShellRun run = clone_snapshots(s, src, dst, place.played, limit);
        EXPECT_EQ(run.status, 0) << run.out.substr(0, 4000);
        ShellRun same = compare_trees(s, src, dst);
        EXPECT_EQ(same.status, 0) << same.out.substr(0, 4000);
        EXPECT_EQ(left_behind(dst), std::vector<std::string>{});
    }
    EXPECT_FALSE(exists(s.file("removelog"))) << read_file(s.file("removelog"));
}

// At a limit of 64, the users remake first names (every name ending in 7,
// in u1's `a` and in the sticky folder) the moment the run closes them: a
// file of the user's own at the name, which a file system without birth
// times may give the inode number just freed. Each such file is left as
// the user made it, gets neither fork nor Finder information nor a further
// name, and each of these is named; the run's own file goes with its
// second name. Every other file arrives whole, nothing is refused as if
// attacked or for want of descriptors, and no private folder is left.
TEST_F(SnapshotsWhereNoIdentityTellsAReusedInode, FirstNamesRemadeByTheirUsersGetNothing)
{
    const std::string dst = target("dst");
    const std::string rules = "closed* " + dst + "/home/u1/a/f*7 new:3001\nclosed* " + dst + "/tmp/t*7 new:3002\n";
    const std::string played = played_by(s.file("rules"), (place.played.empty() ? "" : "nobirth\nnohandle\n") + rules);
    ShellRun run = clone_snapshots(s, src, dst, played, "64");
    EXPECT_EQ(run.status, 1) << run.out.substr(0, 4000);

    std::set<std::string> remade;
    for (int i = 7; i < 1100; i += 10)
        remade.insert("home/u1/a/f" + std::to_string(i));
    for (int i = 7; i < 600; i += 10)
        remade.insert("tmp/t" + std::to_string(i));
    for (const std::string &first : remade) {
        SCOPED_TRACE(first);
        const std::string path = dst + "/" + first;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, mode_t(S_IFREG | 0644));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, first[0] == 'h' ? 3001u : 3002u);
        EXPECT_EQ(read_file(path), "user's\n");
        char names[256];
        ssize_t n = llistxattr(path.c_str(), names, sizeof names);
        EXPECT_EQ(n > 0 ? std::string(names, size_t(n)) : "", std::string("user.swap.users", sizeof "user.swap.users"));
        // Its further name is not made, and named.
        const std::string leaf = first.substr(first.rfind('/') + 1);
        const std::string further = (first[0] == 'h' ? "snap/u1/" : "snap/tmp/") + leaf;
        EXPECT_FALSE(exists(dst + "/" + further)) << further;
        EXPECT_NE(run.out.find("[W045] \"" + further + "\": can't link to \"" + first + "\": errno = 2"),
                  std::string::npos)
            << further;
        // So is its fork.
        if (first[0] == 'h') {
            EXPECT_NE(run.out.find("\"" + first + "/..namedfork/rsrc\""), std::string::npos);
        }
    }
    EXPECT_EQ(run.out.find("errno = 116"), std::string::npos) << run.out.substr(0, 4000);
    EXPECT_EQ(run.out.find("errno = 24"), std::string::npos) << run.out.substr(0, 4000);

    // Everything else is as in the source, but for the times of the two
    // folders the users changed.
    ShellRun cmp = compare_trees(s, src, dst);
    std::string unexpected;
    for (const std::string &line : split_lines(cmp.out)) {
        const std::string name = line.substr(0, line.find(": "));
        const std::string leaf = name.substr(name.rfind('/') + 1);
        const bool remade_or_further = remade.count(name) ||
                                       (name.rfind("snap/u1/", 0) == 0 && remade.count("home/u1/a/" + leaf)) ||
                                       (name.rfind("snap/tmp/", 0) == 0 && remade.count("tmp/" + leaf));
        const bool users_folder = (name == "home/u1/a" || name == "tmp") && line.find(": mtime ") != std::string::npos;
        if (line.rfind("trees", 0) != 0 && !remade_or_further && !users_folder)
            unexpected += line + "\n";
    }
    EXPECT_EQ(unexpected, "") << run.out.substr(0, 4000);
    EXPECT_EQ(left_behind(dst), std::vector<std::string>{});
}

} // namespace
