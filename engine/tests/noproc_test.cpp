// Clones where /proc is not mounted (a chroot, a rescue system, a container
// without it), on one side of the pipe or the other: the engine reaches
// extended attributes and folders held open without /proc/self/fd, so the
// copy carries every resource fork and Finder information, its further
// names, owners, devices and the target's shared folders as with /proc;
// whatever it could not do is named and the run ends with a status not 0.
// And the run's private folder, made where another user may write on a
// file system without birth times, loses the access control lists it
// inherited there before anything is made in it. A run whose /proc goes
// away while it runs goes on without it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "archive_edit.h"
#include "clone_checks.h"
#include "fed_run.h"
#include "nobirth_fs.h"
#include "noproc_run.h"
#include "overlay_fs.h"
#include "pipe_run.h"

namespace {

const std::string kFinderInfo = std::string("TEXTqelC") + std::string(24, '\0');

std::string repeated(const std::string &text, int times)
{
    std::string out;
    for (int i = 0; i < times; i++)
        out += text;
    return out;
}

// The clone's pipe from src into dst; each side run without /proc where
// asked. `played`: words put before the extract side's engine (the test
// library that plays a file system without birth times), or none.
ShellRun clone(const PipeScratch &s, const std::string &src, const std::string &dst, bool create_without,
               bool extract_without, const std::string &played = "")
{
    std::string create = s.qel(), extract = played + s.qel();
    if (create_without)
        create = without_proc(create);
    if (extract_without)
        extract = without_proc(extract);
    return s.sh("cd " + shq(src) + " && " + create + " -camF -b 16k . | (cd " + shq(dst) + " && " + extract +
                " -xjvvvvvvvvvF -b 64k -ua)");
}

// A tree with what a clone of a Mac volume carries: a letter with a
// resource fork and Finder information and three further names in other
// folders, a note with a fork only, an application folder with Finder
// information and a set-user-id tool of another owner, a photo of another
// owner, a device, a FIFO and symbolic links, and a shared folder (0775)
// with files with forks, one of its folders another user's. Every time
// from 2011.
void make_mac_tree(const PipeScratch &s, const std::string &src)
{
    ShellRun made = s.sh(
        "cd " + shq(src) + " && mkdir -p Documents/Letters Library/empty Applications/Tool.app/Contents "
        "shared/d0/sub shared/d1 && printf 'Dear reader,\\nthis tree was cloned by qel.\\n' > "
        "Documents/Letters/hello.txt && echo notes > Documents/notes.txt && "
        "head -c 200000 /dev/urandom > Documents/photo.raw && printf '#!/bin/sh\\necho tool\\n' > "
        "Applications/Tool.app/Contents/tool && chmod 4755 Applications/Tool.app/Contents/tool && "
        "ln Documents/Letters/hello.txt Documents/hello-hardlink && ln Documents/Letters/hello.txt "
        "Library/hello-again && ln Documents/Letters/hello.txt shared/d1/hello-shared && "
        "ln -s ../Documents/Letters/hello.txt Library/hello-link && mkfifo Library/pipe && "
        "mknod Library/null c 1 3 && chmod 700 Library/empty && chmod 775 shared && "
        "for k in 0 1; do echo f$k > shared/d$k/f; done && echo g > shared/d0/sub/g && "
        "chown -R 1:1 Applications && chown 2:3 Documents/photo.raw && chown -R 3005:3005 shared/d0");
    ASSERT_EQ(made.status, 0) << made.out;
    const struct {
        const char *path, *name;
        std::string value;
    } attributes[] = {
        {"Documents/Letters/hello.txt", "user.qel.finderinfo", kFinderInfo},
        {"Documents/Letters/hello.txt", "user.qel.rsrc", repeated("resource fork ", 60)},
        {"Documents/notes.txt", "user.qel.rsrc", "the note's fork"},
        {"Applications/Tool.app", "user.qel.finderinfo", std::string("APPLqelT") + std::string(24, '\0')},
        {"shared/d0/f", "user.qel.rsrc", "fork of f0"},
        {"shared/d1/f", "user.qel.rsrc", "fork of f1"},
        {"shared/d1/f", "user.qel.finderinfo", kFinderInfo},
    };
    for (const auto &a : attributes) {
        const std::string path = src + "/" + a.path;
        ASSERT_EQ(setxattr(path.c_str(), a.name, a.value.data(), a.value.size(), 0), 0)
            << a.path << " " << a.name << ": " << strerror(errno);
    }
    made = s.sh("cd " + shq(src) + " && find . -mindepth 1 -depth -exec touch -h -d 2011-01-01 {} +");
    ASSERT_EQ(made.status, 0) << made.out;
}

// Whether the run's output names the entry in a warning or error (as in
// `qel: [E071] "./d": error making directory: errno = 17`).
bool named_in_message(const std::string &out, const std::string &entry)
{
    for (const std::string &line : split_lines(out))
        if ((line.find("[E") != std::string::npos || line.find("[W") != std::string::npos) &&
            line.find("\"" + entry + "\"") != std::string::npos)
            return true;
    return false;
}

// Whether the kernel has the extended attribute calls relative to a folder
// (getxattrat and its kin, Linux 6.13 on), which reach a name in a folder
// held open, or a file held only as a place, without /proc.
bool kernel_has_xattr_at_calls()
{
#if defined(SYS_getxattrat)
    const long getxattrat = SYS_getxattrat;
#else
    const long getxattrat = 464;  // the same on every architecture
#endif
    struct {
        uint64_t value;
        uint32_t size, flags;
    } args{0, 0, 0};
    errno = 0;
    long rc = syscall(getxattrat, AT_FDCWD, "/", 0, "user.qel.probe", &args, sizeof args);
    return !(rc < 0 && errno == ENOSYS);
}

// The names below root (relative to it) of each file of several names.
std::map<std::string, std::vector<std::string>> names_of_each_file(const PipeScratch &s, const std::string &root)
{
    std::map<std::string, std::vector<std::string>> by_inode;
    ShellRun found = s.sh("find " + shq(root) + " -type f -links +1 -printf '%i %P\\n'");
    for (const std::string &line : split_lines(found.out)) {
        const size_t blank = line.find(' ');
        if (blank != std::string::npos)
            by_inode[line.substr(0, blank)].push_back(line.substr(blank + 1));
    }
    return by_inode;
}

// The copy in dst compared with src after a run without /proc. On a kernel
// with the attribute calls relative to a folder it must be equal, and the
// run end with 0. Without them, where something could not be done the run
// ends with a status not 0 and names each entry that differs, or another
// name of its file (a fork is restored through the first name).
void expect_equal_or_losses_named(const PipeScratch &s, const std::string &src, const std::string &dst,
                                  const ShellRun &run)
{
    ShellRun same = compare_trees(s, src, dst);
    if (kernel_has_xattr_at_calls() || same.status == 0) {
        EXPECT_EQ(same.status, 0) << same.out;
        EXPECT_EQ(run.status, 0) << run.out;
        return;
    }
    EXPECT_NE(run.status, 0) << run.out;
    const auto groups = names_of_each_file(s, src);
    std::string unnamed;
    for (const std::string &line : split_lines(same.out)) {
        const std::string entry = line.substr(0, line.find(": "));
        std::vector<std::string> names = {entry};
        for (const auto &[inode, group] : groups)
            if (std::find(group.begin(), group.end(), entry) != group.end())
                names = group;
        bool named = false;
        for (const std::string &n : names)
            named = named || named_in_message(run.out, "./" + n) ||
                    named_in_message(run.out, "./" + n + "/..namedfork/rsrc");
        if (!named)
            unnamed += line + "\n";
    }
    EXPECT_EQ(unnamed, "") << run.out;
}

// Whether a run may be made without /proc, and the tree's attributes kept
// on the scratch's file system: else the reason to skip.
std::string why_skip(const PipeScratch &s)
{
    if (geteuid() != 0)
        return "hiding /proc in a mount namespace, devices and other owners need root";
    if (!user_attributes_work(s.path()))
        return "the scratch's file system keeps no user extended attributes";
    return why_no_run_without_proc(s);
}

// The tree cloned with one side of the pipe without /proc, into a target
// whose shared folder (root's, 0775) lets another user write and hands that
// right down through access control lists: onto the scratch's file system,
// either side, and with the extract side onto a file system without birth
// times, where folders in the shared folder are made in the run's private
// folder. On a kernel with the attribute calls relative to a folder
// nothing needs /proc: the copy is equal to its source (every fork and its
// file's further names, Finder information, owners, the device), the run
// ends with 0 and leaves nothing of its own. (Without those calls, what
// could not be done is named and the status is not 0.) A fork read or
// written only through /proc/self/fd was lost without a word.
TEST(CloneWithoutProc, EitherSideCopiesForksLinksOwnersAndDevicesWhole)
{
    PipeScratch s;
    if (std::string why = why_skip(s); !why.empty())
        GTEST_SKIP() << why;
    const std::string src = s.dir("src");
    ASSERT_NO_FATAL_FAILURE(make_mac_tree(s, src));

    NoBirthFs fs(s.file("img"), s.file("fs"));
    const NoBirthPlace nobirth = nobirth_place(s, fs);
    struct Case {
        std::string what;
        std::string dst;
        bool create_without, extract_without;
        std::string played;
    };
    const Case cases[] = {
        {"the extract side without /proc", s.file("dst-extract"), false, true, ""},
        {"the create side without /proc", s.file("dst-create"), true, false, ""},
        {"the extract side without /proc, no birth times", nobirth.base + "/dst-nobirth", false, true, nobirth.played},
    };
    const std::string acl = acl_letting_write(65534);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shared = c.dst + "/shared";
        ASSERT_EQ(mkdir(c.dst.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(shared.c_str(), 0775), 0);
        ASSERT_EQ(chmod(shared.c_str(), 0775), 0);
        for (const char *list : {"system.posix_acl_access", "system.posix_acl_default"})
            ASSERT_EQ(setxattr(shared.c_str(), list, acl.data(), acl.size(), 0), 0) << list << ": " << strerror(errno);

        ShellRun run = clone(s, src, c.dst, c.create_without, c.extract_without, c.played);
        expect_equal_or_losses_named(s, src, c.dst, run);
        EXPECT_EQ(left_behind(c.dst), std::vector<std::string>{});
    }
    EXPECT_FALSE(exists(s.file("removelog"))) << read_file(s.file("removelog"));
}

// The names directly in folder that start with "DELETE.".
std::vector<std::string> private_folders_in(const std::string &folder)
{
    std::vector<std::string> found;
    for (const std::string &p : left_behind(folder))
        if (p.rfind(folder + "/DELETE.", 0) == 0)
            found.push_back(p);
    return found;
}

// A file system that keeps no birth times, whose target's top folder is
// another user's (nobody's, 0775) and hands down through access control
// lists a right to write for yet another user: the run's private folder,
// which a folder of the archive needs there, can only be made in that top
// folder and inherits its lists. The extract side runs without /proc.
// While the run waits for the rest of the archive (the first part fed
// holds the folder d and the start of its large file), the private folder
// is looked at: it is root's, 0700, and carries neither list, so nobody
// else can reach it nor a folder made in it. (Its lists are taken away just
// after it is made, and the folder d is made in it only after that: the
// test waits for d's large file to appear, not for the private folder,
// which it would then catch before the run has made it private.) Should
// the run refuse a private folder instead, it names the folder d and ends
// with a status not 0. At the end the copy is equal to its source and no
// private folder is left. Without /proc a failed read of the lists was
// taken for "no list", and the default list stayed on the private folder.
TEST(CloneWithoutProc, ThePrivateFolderKeepsNoInheritedAccessControlList)
{
    PipeScratch s;
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a file system and giving folders to other users needs root";
    if (std::string why = why_no_run_without_proc(s); !why.empty())
        GTEST_SKIP() << why;
    const std::string src = s.dir("src"), arch = s.file("arch");
    ShellRun made = s.sh("cd " + shq(src) + " && mkdir -p d/e && echo f > d/e/f && "
                         "head -c 8388608 /dev/urandom > d/big && find . -mindepth 1 -depth -exec touch -h -d "
                         "2011-01-01 {} + && " + s.qel() + " -camF -b 16k . > " + shq(arch));
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string archive = read_file(arch);
    const size_t first_part = 512 * 1024;
    ASSERT_GT(archive.size(), first_part + (4u << 20)) << "the large file is not in the archive";

    NoBirthFs fs(s.file("img"), s.file("fs"));
    const auto [base, played] = nobirth_place(s, fs);
    const std::string dst = base + "/dst";
    ASSERT_EQ(mkdir(dst.c_str(), 0775), 0);
    ASSERT_EQ(chown(dst.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(dst.c_str(), 0775), 0);
    const std::string acl = acl_letting_write(65533);
    for (const char *list : {"system.posix_acl_access", "system.posix_acl_default"})
        ASSERT_EQ(setxattr(dst.c_str(), list, acl.data(), acl.size(), 0), 0) << list << ": " << strerror(errno);

    FedRun run("cd " + shq(dst) + " && " + without_proc(played + s.qel()) + " -xjvvvvvvvvvF -b 64k -ua",
               s.file("run-output"));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.feed(archive.substr(0, first_part))) << run.output();
    // The folder d made and its large file begun, or d named as refused.
    const std::string big = dst + "/d/big";
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    bool held = false, refused = false;
    for (;;) {
        held = exists(big);
        refused = named_in_message(run.output(), "./d");
        if (held || refused || !run.running() || std::chrono::steady_clock::now() > until)
            break;
        usleep(10000);
    }
    ASSERT_TRUE(held || refused) << "the run neither made ./d/big nor named ./d\n" << run.output();
    if (held) {
        const std::vector<std::string> folders = private_folders_in(dst);
        EXPECT_EQ(folders.size(), 1u) << "the run made d without a private folder in the top folder";
        for (const std::string &p : folders) {
            struct stat st;
            ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
            EXPECT_EQ(st.st_uid, 0u) << p;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << std::oct << st.st_mode << " " << p;
            for (const char *list : {"system.posix_acl_access", "system.posix_acl_default"}) {
                errno = 0;
                bool none = getxattr(p.c_str(), list, nullptr, 0) < 0 && errno == ENODATA;
                EXPECT_TRUE(none) << p << " carries " << list << " (" << strerror(errno) << ")";
            }
        }
    }
    ASSERT_TRUE(run.feed(archive.substr(first_part)) || refused) << run.output();
    const int status = run.finish();
    const std::string out = run.output();
    if (refused) {
        EXPECT_NE(status, 0) << out;
    } else {
        EXPECT_EQ(status, 0) << out;
        ShellRun same = compare_trees(s, src, dst);
        EXPECT_EQ(same.status, 0) << same.out;
    }
    EXPECT_EQ(left_behind(dst), std::vector<std::string>{});
    EXPECT_FALSE(exists(s.file("removelog"))) << read_file(s.file("removelog"));
}

// Why /proc cannot be taken away from a run's own mount namespace here
// (a namespace or the unmount refused); empty where it can.
std::string why_proc_cannot_go(const PipeScratch &s)
{
    ShellRun probe = s.sh("unshare -m --propagation private -- sh -c " +
                          shq("umount -l /proc && test ! -e /proc/self/fd/0 && test -e /dev/null"));
    if (probe.status != 0)
        return "/proc cannot be unmounted in a mount namespace made here (" + probe.out + ")";
    return {};
}

// /proc unmounted from the extract side's own mount namespace while the
// run waits for the rest of its archive: in the middle of a large file, or
// in the middle of a fork (the fork opened through /proc, read in blocks
// of 2 KB); and onto an overlay, where no identity tells a reused inode and
// the files in a folder another user may write (1777) are held until
// their fork or further name comes. The folders, forks, Finder information
// and further names that follow (of files before that moment and after
// it) take the routes without /proc from then on, and so does the fork in
// hand. On a kernel with the attribute calls relative to a folder the copy
// is equal and the run ends with 0; message 284 says once that /proc went
// away. /proc was looked at once, at the start: each later fork was
// refused (messages 16 and 17; onto the overlay, errno 116 for a file
// whose hold could not be taken) and nothing said why.
TEST(CloneWithoutProc, ProcGoneDuringTheRunIsTakenForGone)
{
    PipeScratch s;
    if (std::string why = why_skip(s); !why.empty())
        GTEST_SKIP() << why;
    if (std::string why = why_proc_cannot_go(s); !why.empty())
        GTEST_SKIP() << why;
    const std::string src = s.dir("src"), arch = s.file("arch");
    ShellRun made = s.sh("cd " + shq(src) + " && mkdir -p a/sub z/sub && echo one > a/one && echo two > a/two && "
                         "echo three > z/three && echo note > z/sub/note && ln a/two a/two-again && "
                         "ln a/one z/one-again && ln z/three z/sub/three-again && head -c 8388608 /dev/urandom > big && "
                         "mkdir shared && chmod 1777 shared && echo f > shared/f && echo g > shared/g && "
                         "ln shared/g shared/g-again && chown -R 3001:3001 shared/f shared/g");
    ASSERT_EQ(made.status, 0) << made.out;
    for (const char *file : {"a/one", "a/two", "z/three", "z/sub/note", "shared/f"}) {
        const std::string path = src + "/" + file, fork = repeated(std::string("fork of ") + file + " ", 200).substr(0, 3000);
        ASSERT_EQ(setxattr(path.c_str(), "user.qel.rsrc", fork.data(), fork.size(), 0), 0) << file;
    }
    for (const char *entry : {"a", "a/one", "z", "z/sub", "z/three"})
        ASSERT_EQ(setxattr((src + "/" + entry).c_str(), "user.qel.finderinfo", kFinderInfo.data(), kFinderInfo.size(), 0), 0)
            << entry;
    made = s.sh("cd " + shq(src) + " && find . -mindepth 1 -depth -exec touch -h -d 2011-01-01 {} + && " + s.qel() +
                " -camF -b 16k ./a ./big ./z ./shared > " + shq(arch));
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string archive = read_file(arch);
    // Where the archive stops for a while: 4 MB into the large file; just
    // after the first block of a/one's fork (the block after its header
    // that carries a metadata item).
    const size_t big_at = header_offset(archive, "./big"), one_at = header_offset(archive, "./a/one");
    ASSERT_NE(big_at, std::string::npos);
    ASSERT_NE(one_at, std::string::npos);
    size_t fork_at = one_at + 2048;
    while (fork_at + 2048 <= archive.size() && memcmp(&archive[fork_at + 176], "6789", 4) != 0)
        fork_at += 2048;
    ASSERT_LT(fork_at + 2048, archive.size()) << "a/one's fork is not in the archive";
    // Forks of 3000 bytes need blocks of 4 KB.
    OverlayNoIdentityFs overlay(s.file("overlay-parts"), s.file("overlay"), "600M");
    struct Case {
        std::string what;
        size_t stop;
        std::string block, made, base;
    };
    const Case cases[] = {{"in the middle of a large file", big_at + (4 << 20), "64k", "big", s.path()},
                          {"in the middle of a fork", fork_at + 2048, "2k", "a/one", s.path()},
                          {"onto an overlay, in the middle of a large file", big_at + (4 << 20), "64k", "big",
                           overlay.mounted() ? overlay.path() : ""}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.base.empty()) {
            std::cout << "[ note     ] " << overlay.why() << ": no clone onto an overlay\n";
            continue;
        }
        const std::string dst = c.base + "/dst" + std::to_string(n++);
        ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
        FedRun run("cd " + shq(dst) + " && exec unshare -m --propagation private -- " + s.qel() +
                       " -xjvvvvvvvvvF -b " + c.block + " -ua",
                   s.file("run-output"));
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.feed(archive.substr(0, c.stop))) << run.output();
        ASSERT_TRUE(run.wait_stalled([&] { return exists(dst + "/" + c.made); })) << run.output();
        const std::string in_run = "nsenter -t " + std::to_string(run.pid()) + " -m ";
        ShellRun gone = s.sh(in_run + "umount -l /proc && " + in_run + "test ! -e /proc/self/fd/0");
        ASSERT_EQ(gone.status, 0) << gone.out;
        ASSERT_TRUE(run.feed(archive.substr(c.stop))) << run.output();
        const int status = run.finish();
        const std::string out = run.output();
        expect_equal_or_losses_named(s, src, dst, ShellRun{status, out});
        EXPECT_EQ(count_of(out, "[I284] attention - /proc is not mounted: it went away during the run"), 1) << out;
        if (kernel_has_xattr_at_calls()) {
            EXPECT_EQ(count_of(out, "[I284]"), 1) << out;
        }
    }
}

} // namespace
