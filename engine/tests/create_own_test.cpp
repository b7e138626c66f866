// What the create side archives of a file is that file's own. A program
// that saves by writing a new file and renaming it over the old one does so
// while a clone reads the tree, and so may another user: the file's data,
// resource fork, Finder information and creation time all come from the
// file whose data are read, never one part from another file that its name
// leads to by then, and a fork that exists is archived or named. An
// entry's file-system flags are those of the file system it is on: a
// symbolic link to a tmpfs, into /proc or to nothing does not decide them
// for the files after it. And a source that keeps no creation time gives
// its copy none.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "clone_checks.h"
#include "nobirth_fs.h"
#include "noproc_run.h"
#include "own_mounts.h"
#include "pipe_run.h"

namespace {

constexpr int kFiles = 60;
constexpr uid_t kUser = 65534;

std::string two_digits(int n)
{
    char text[8];
    snprintf(text, sizeof text, "%02d", n);
    return text;
}

// A file whose data, fork and Finder information all carry the same mark
// ("MARK f07" and so on), and whose Finder information is the mark padded
// to its 32 bytes.
void marked_file(const std::string &path, const std::string &mark, bool fork)
{
    write_file(path, mark + "\n");
    std::string finder = mark;
    finder.resize(32, '.');
    ASSERT_EQ(setxattr(path.c_str(), "user.qel.finderinfo", finder.data(), finder.size(), 0), 0) << path;
    if (fork) {
        std::string rsrc = mark + " fork";
        ASSERT_EQ(setxattr(path.c_str(), "user.qel.rsrc", rsrc.data(), rsrc.size(), 0), 0) << path;
    }
    ASSERT_EQ(chown(path.c_str(), kUser, kUser), 0);
}

// Every how many files one has a further name.
constexpr int kLinkEvery = 6;

// The user's folder src/u: files fNN (each with a fork) that a clone
// reads, and the user's other files oNN (a fork on every second) that the
// user puts over them or trades names with. And src/w: further names lNN
// of some of the files, and other files pNN for them.
void make_marked_tree(const std::string &src)
{
    const std::string u = src + "/u", w = src + "/w";
    for (const std::string &dir : {u, w}) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(chown(dir.c_str(), kUser, kUser), 0);
    }
    for (int n = 0; n < kFiles; n++) {
        std::string nn = two_digits(n);
        marked_file(u + "/f" + nn, "MARK f" + nn, true);
        marked_file(u + "/o" + nn, "OTHER o" + nn, n % 2 == 0);
        if (n % kLinkEvery == 0) {
            ASSERT_EQ(link((u + "/f" + nn).c_str(), (w + "/l" + nn).c_str()), 0);
            marked_file(w + "/p" + nn, "OTHER p" + nn, n % 2 == 0);
        }
    }
}

// Reads the archive with the independent decoder and checks every file in
// it: its Finder information and fork carry the mark of its data (a
// further name's, those of the data of its first name). Prints "mismatch
// NAME ..." for a part of another file, "lost NAME" for a fork that the
// file archived has and the archive lacks ("lost-further-name NAME" for one
// a further name lacks).
ShellRun check_marks(const PipeScratch &s, const std::string &archive)
{
    static const char script[] =
        "import sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import qeldecode\n"
        "d = qeldecode.decode(open(sys.argv[2], 'rb').read(), allow_ff=True)\n"
        "for p in d['problems']:\n"
        "    print('problem', p)\n"
        "files = [e for e in d['entries'] if e['mode'] & 0o170000 == 0o100000]\n"
        "marks = {}\n"
        "for e in files:\n"
        "    if not e['link']:\n"
        "        marks[e['name']] = e['_content'].decode('latin-1').strip()\n"
        "        if e['data_len'] != e['size']:\n"
        "            print('mismatch', e['name'], 'data', repr(marks[e['name']]), 'size', e['size'])\n"
        "for e in files:\n"
        "    mark = marks.get(e['link'] or e['name'])\n"
        "    if mark is None:\n"
        "        print('mismatch', e['name'], 'a further name of', e['link'], 'not archived')\n"
        "        continue\n"
        "    finder = bytes.fromhex(e['finder']).rstrip(b'.').decode('latin-1')\n"
        "    if finder != mark:\n"
        "        print('mismatch', e['name'], 'data', repr(mark), 'finder', repr(finder))\n"
        "    forks = [m['_payload'].decode('latin-1') for m in e['meta'] if m['type'] == 1]\n"
        "    for f in forks:\n"
        "        if f != mark + ' fork':\n"
        "            print('mismatch', e['name'], 'data', repr(mark), 'fork', repr(f))\n"
        "    has_fork = mark.startswith('MARK') or int(mark[-2:]) % 2 == 0\n"
        "    if has_fork and not forks:\n"
        "        print('lost' if not e['link'] else 'lost-further-name', e['name'])\n"
        "print('files', len(files))\n";
    std::string tools = std::string(QEL_SOURCE_DIR) + "/engine/tests/tools";
    return s.sh("python3 -c " + shq(script) + " " + shq(tools) + " " + shq(archive));
}

// What check_marks found is sound: no part of another file, and each fork
// missing named by the run (`run`), whose status then says so.
void expect_marks_sound(const ShellRun &checked, const ShellRun &run)
{
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(count_of(checked.out, "mismatch "), 0) << checked.out;
    EXPECT_EQ(count_of(checked.out, "problem "), 0) << checked.out;
    EXPECT_NE(checked.out.find("files "), std::string::npos) << checked.out;
    size_t at = 0;
    while ((at = checked.out.find("lost", at)) != std::string::npos) {
        size_t from = checked.out.find(' ', at) + 1, end = checked.out.find('\n', at);
        std::string name = checked.out.substr(from, end - from);
        at = end;
        EXPECT_NE(run.out.find("\"" + name), std::string::npos) << name << " lost its fork unnamed\n" << run.out;
        EXPECT_NE(run.status, 0) << name << " lost its fork\n" << run.out;
    }
}

// The create side of the clone into an archive file, where /proc is not
// mounted where asked.
ShellRun create_archive(const PipeScratch &s, const std::string &src, const std::string &archive,
                        bool without_proc_mounted = false)
{
    std::string engine = s.qel();
    if (without_proc_mounted)
        engine = without_proc(engine);
    return s.sh("cd " + shq(src) + " && " + engine + " -camF -b 16k -f " + shq(archive) + " .");
}

// The user puts a file of theirs over each file the create side reads, or
// trades names with it, just before the create side opens it or just
// after: whether the reader threads opened it or the pass itself (as it
// does for compressed files), each file in the archive is one file's
// whole, its status, data, fork and Finder information; the file read
// keeps its own fork.
TEST(CreateWhileFilesAreReplaced, AFileReplacedAroundItsOpenGoesInWithItsOwnForkAndFinderInformation)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "files of another user need root";
    PipeScratch s;
    for (const char *moment : {"held", "opened"}) {
        for (const char *options : {"", "-Z"}) {
            SCOPED_TRACE(std::string(moment) + " " + options);
            const std::string src = s.dir(std::string("src-") + moment + options);
            make_marked_tree(src);
            std::string rules;
            int rule_count = 0;
            auto rule = [&](const std::string &at, const std::string &other, bool exchange) {
                rules += std::string(moment) + " " + at + (exchange ? " xchg:" : " mv:") + other + "\n";
                rule_count++;
            };
            for (int n = 0; n < kFiles; n++) {
                std::string nn = two_digits(n);
                rule(src + "/u/f" + nn, src + "/u/o" + nn, n % 2);
                if (n % kLinkEvery == 0)
                    rule(src + "/w/l" + nn, src + "/w/p" + nn, n % 4);
            }
            const std::string rules_file = src + ".rules", archive = src + ".arch";
            ShellRun run = s.sh("cd " + shq(src) + " && " + played_by(rules_file, rules) + s.qel() + " -camF " +
                                options + " -b 16k -f " + shq(archive) + " .");
            ASSERT_LE(run.status, 1) << run.out;
            EXPECT_EQ(count_of(s.sh("ls " + shq(s.path())).out, src.substr(s.path().size() + 1) + ".rules.fired."),
                      rule_count);
            ShellRun checked = check_marks(s, archive);
            expect_marks_sound(checked, run);
            // Nothing is lost of a file whose data are read: every fork is
            // read through the descriptor. (A further name found to lead to
            // another file by the time it is opened goes in without a fork,
            // and is named.)
            EXPECT_EQ(count_of(checked.out, "lost "), 0) << checked.out;
            if (std::string(moment) == "held") {
                EXPECT_EQ(count_of(checked.out, "lost"), 0) << checked.out;
            }
        }
    }
}

// Whether /proc is mounted for each run to make: with it, and without it
// where that can be arranged here (else a note says why not).
std::vector<bool> with_and_without_proc(const PipeScratch &s)
{
    std::string why_not = why_no_run_without_proc(s);
    if (why_not.empty())
        return {true, false};
    std::cout << "[ note     ] " << why_not << ": the run without /proc is left out\n";
    return {true};
}

// The user trades names of their files in a loop all the while, as
// RENAME_EXCHANGE does it: with and without /proc, whatever the moment,
// each archived file is one file's whole.
TEST(CreateWhileFilesAreReplaced, NamesTradedInALoopLeaveEachArchivedFileWhole)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "files of another user need root";
    PipeScratch s;
    ASSERT_EQ(chmod(s.path().c_str(), 0755), 0);  // the user reaches the files
    for (bool proc : with_and_without_proc(s)) {
        SCOPED_TRACE(proc ? "with /proc" : "without /proc");
        const std::string src = s.dir(proc ? "src-proc" : "src-noproc");
        make_marked_tree(src);
        std::vector<std::string> f, o;
        for (int n = 0; n < kFiles; n++) {
            f.push_back(src + "/u/f" + two_digits(n));
            o.push_back(src + "/u/o" + two_digits(n));
        }
        pid_t trader = fork();
        if (trader == 0) {
            if (setgid(kUser) != 0 || setuid(kUser) != 0)
                _exit(1);
            for (unsigned round = 0;; round++) {
                int n = int(round % kFiles);
                renameat2(AT_FDCWD, f[n].c_str(), AT_FDCWD, o[n].c_str(), RENAME_EXCHANGE);
            }
        }
        ASSERT_GT(trader, 0);
        const std::string archive = s.file(proc ? "arch-proc" : "arch-noproc");
        ShellRun run = create_archive(s, src, archive, !proc);
        kill(trader, SIGKILL);
        waitpid(trader, nullptr, 0);
        ASSERT_LE(run.status, 1) << run.out;
        expect_marks_sound(check_marks(s, archive), run);
    }
}

// Removes the folder dir and what it holds: 0, or the failing status.
int s_remove_tree(const std::string &dir)
{
    return std::system(("rm -rf " + shq(dir)).c_str());
}

// Names in dir in the order a walk lists them.
std::vector<std::string> listed_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// A folder holding a symbolic link to `target` and files with forks, the
// link listed first: a walk of an overlay comes to it just after its
// folder, whose device is another. (File systems list a folder in the
// order its names were made, the reverse, or the order of their hashes:
// the link is made before the files or after them, under names tried in
// turn, until it comes first.)
void link_before_forked_files(const std::string &dir, const std::string &target)
{
    for (int k = 0;; k++) {
        ASSERT_LT(k, 200) << "no name lists a link first in " << dir;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        std::string link = "link" + std::to_string(k);
        auto make_link = [&] { return symlink(target.c_str(), (dir + "/" + link).c_str()); };
        if (k % 2 == 0) {
            ASSERT_EQ(make_link(), 0);
        }
        for (int f = 0; f < 3; f++) {
            std::string file = dir + "/zfile" + std::to_string(f);
            write_file(file, "data\n");
            ASSERT_EQ(setxattr(file.c_str(), "user.qel.rsrc", "forkdata", 8, 0), 0) << file;
        }
        if (k % 2 == 1) {
            ASSERT_EQ(make_link(), 0);
        }
        if (listed_in(dir).front() == link)
            return;
        ASSERT_EQ(s_remove_tree(dir), 0) << dir;
    }
}

// An overlay whose lower layer lies on the scratch's file system and its
// upper on a tmpfs, as a live system or a container has it: the devices of
// its entries change from one to the next. A link to a tmpfs, one into
// /proc and a dangling one, each before files with forks in its folder (on
// either layer): with and without /proc, every fork goes into the archive,
// no flags of what a link points to reach another entry, nothing is said
// of a file system's status, and the run ends with status 0.
TEST(CreateFileSystemFlags, ALinkDecidesNothingForTheFilesAfterIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting an overlay needs root";
    if (!own_mount_namespace())
        GTEST_SKIP() << "a mount namespace of the test's own is refused here";
    PipeScratch s;
    const std::string lower = s.dir("lower"), upper_fs = s.dir("upper-fs"), at = s.dir("overlay");
    if (mount("qeltest", upper_fs.c_str(), "tmpfs", 0, "size=16m") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } upper_gone{upper_fs};
    const std::string upper = upper_fs + "/upper", work = upper_fs + "/work";
    mkdir(upper.c_str(), 0755);
    mkdir(work.c_str(), 0755);
    const struct {
        const char *folder;
        const char *target;
    } links[] = {{"shm", "/dev/shm"}, {"stdin", "/proc/self/fd/0"}, {"gone", "/nonexistent/qel/x"}};
    for (const auto &l : links)
        link_before_forked_files(lower + "/" + l.folder, l.target);
    std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", at.c_str(), "overlay", 0, options.c_str()) != 0)
        GTEST_SKIP() << "an overlay cannot be mounted here";
    Unmount overlay_gone{at};
    // The same on the upper layer: made through the overlay.
    for (const auto &l : links)
        link_before_forked_files(at + "/up-" + l.folder, l.target);

    for (bool proc : with_and_without_proc(s)) {
        SCOPED_TRACE(proc ? "with /proc" : "without /proc");
        const std::string archive = s.file(proc ? "arch-proc" : "arch-noproc");
        ShellRun run = create_archive(s, at, archive, !proc);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.out.find("[W251]"), std::string::npos) << run.out;
        ShellRun listed = s.sh("python3 " + std::string(QEL_SOURCE_DIR) + "/engine/tests/tools/qeldecode.py --allow-ff --json " +
                               shq(archive) + " | python3 -c " +
                               shq("import json, sys\n"
                                   "d = json.load(sys.stdin)\n"
                                   "for e in d['entries']:\n"
                                   "    if '/zfile' in e['name']:\n"
                                   "        forks = [m for m in e['meta'] if m['type'] == 1]\n"
                                   "        print(e['name'], 'fork' if forks else 'NOFORK', hex(e['mflags']))\n"));
        EXPECT_EQ(count_of(listed.out, " fork "), 18) << listed.out;
        EXPECT_EQ(count_of(listed.out, "NOFORK"), 0) << listed.out;
    }
}

// Whether the file at path carries a creation time of its own.
bool has_crtime(const std::string &path)
{
    char value[64];
    return lgetxattr(path.c_str(), "user.qel.crtime", value, sizeof value) >= 0;
}

// A tree on a file system that keeps no birth times, some of its files
// with a creation time of their own: cloned onto one that keeps them and
// onto one that does not, the copies are equal to it, and an entry whose
// source had none gets none.
TEST(CreationTimes, ASourceWithoutBirthTimesGivesItsCopyNone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a file system needs root";
    PipeScratch s;
    NoBirthFs source_fs(s.file("src.img"), s.file("srcfs"));
    const auto [source_base, played] = nobirth_place(s, source_fs);
    const std::string src = source_base + "/src";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ShellRun made = s.sh("cd " + shq(src) + " && mkdir -p a/b && echo f > a/f && echo g > a/b/g && "
                         "echo kept > a/kept && setfattr -n user.qel.crtime -v 1300000000 a/kept && "
                         "setfattr -n user.qel.crtime -v 1200000000 a/b && ln -s f a/link && "
                         "find . -mindepth 1 -depth -exec touch -h -d 2011-01-01 {} +");
    ASSERT_EQ(made.status, 0) << made.out;
    NoBirthFs target_fs(s.file("dst.img"), s.file("dstfs"));
    std::vector<std::string> targets = {s.dir("with-births")};
    if (target_fs.mounted())
        targets.push_back(target_fs.path() + "/dst");
    else
        std::cout << "[ note     ] " << target_fs.why() << ": no target without birth times\n";
    for (const std::string &dst : targets) {
        SCOPED_TRACE(dst);
        mkdir(dst.c_str(), 0755);
        ShellRun run = s.sh("cd " + shq(src) + " && " + played + s.qel() + " -camF -b 16k . | (cd " + shq(dst) +
                            " && " + s.qel() + " -xjvvvvvvvvvF -b 64k -ua)");
        EXPECT_EQ(run.status, 0) << run.out;
        ShellRun compared = compare_trees(s, src, dst);
        EXPECT_EQ(compared.status, 0) << compared.out;
        for (const char *name : {"a", "a/f", "a/b/g"})
            EXPECT_FALSE(has_crtime(dst + "/" + name)) << name;
        for (const char *name : {"a/kept", "a/b"})
            EXPECT_TRUE(has_crtime(dst + "/" + name)) << name;
    }
}

} // namespace
