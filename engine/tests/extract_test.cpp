// Extraction: the rules for what exists already, names that would leave the
// target, damaged and foreign archives, busy and smart-restore files, long
// names, and an interrupt while an entry is being written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

#include "archive_edit.h"
#include "engine_state.h"
#include "extract.h"
#include "pipe_run.h"
#include "syscalls.h"

namespace {

void set_mtime(const std::string &path, time_t t)
{
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    utimes(path.c_str(), tv);
}

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

TEST(ExtractRules, ExistingEntriesAndTheUpdateLetters)
{
    PipeScratch s;
    std::string src = s.dir("src");
    write_file(src + "/f", "archived");
    set_mtime(src + "/f", 946684800);  // 2000
    std::string arch = s.file("arch");
    ASSERT_EQ(s.archive(src, "./f", arch).status, 0);

    struct Case {
        const char *opts;
        const char *kept_or_replaced;
        const char *report;
    } cases[] = {
        {"-vvvv", "disk", "\"./f\": skipped file, disk file mtime is same or newer"},
        {"-vvvv -ud", "disk", "disk file mtime is same or newer"},
        {"-ua", "archived", nullptr},
        {"-ur", "archived", nullptr},
    };
    for (const Case &c : cases) {
        std::string dst = s.dir(std::string("dst") + std::to_string(&c - cases));
        write_file(dst + "/f", "disk");
        set_mtime(dst + "/f", 1577836800);  // 2020: newer than the archived one
        ShellRun r = s.extract(arch, dst, c.opts);
        EXPECT_EQ(r.status, 0) << c.opts << "\n" << r.out;
        EXPECT_EQ(read_file(dst + "/f"), c.kept_or_replaced) << c.opts;
        if (c.report) {
            EXPECT_TRUE(has(r.out, c.report)) << c.opts << "\n" << r.out;
        }
    }
}

TEST(ExtractRules, FileAndDirectoryNeverReplaceEachOther)
{
    PipeScratch s;
    std::string src = s.dir("src");
    s.dir("src/d1");
    write_file(src + "/f1", "file");
    write_file(src + "/later", "still extracted");
    std::string arch = s.file("arch");
    ASSERT_EQ(s.archive(src, "./d1 ./f1 ./later", arch).status, 0);
    std::string dst = s.dir("dst");
    write_file(dst + "/d1", "a file where the archive has a folder");
    s.dir("dst/f1");
    ShellRun r = s.extract(arch, dst, "-ua");
    EXPECT_TRUE(has(r.out, "\"./d1\" : cannot overwrite file with directory")) << r.out;
    EXPECT_TRUE(has(r.out, "\"./f1\" : cannot overwrite directory with file")) << r.out;
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(dst + "/d1"), "a file where the archive has a folder");
    struct stat st;
    ASSERT_EQ(lstat((dst + "/f1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(read_file(dst + "/later"), "still extracted");
}

// A folder in the archive where the target has a symbolic link (left by
// an earlier copy when the name was a link): the link is replaced by a real
// folder, never followed, and the entries below it are extracted.
TEST(ExtractRules, FolderReplacesASymbolicLink)
{
    PipeScratch s;
    std::string src = s.dir("src");
    s.dir("src/docs");
    write_file(src + "/docs/a", "inside");
    std::string arch = s.file("arch");
    ASSERT_EQ(s.archive(src, "./docs ./docs/a", arch).status, 0);
    std::string elsewhere = s.dir("elsewhere");
    for (const char *target : {"elsewhere", "missing"}) {
        std::string dst = s.dir(std::string("dst-") + target);
        ASSERT_EQ(symlink(s.file(target).c_str(), (dst + "/docs").c_str()), 0);
        ShellRun r = s.extract(arch, dst, "-ua");
        EXPECT_EQ(r.status, 0) << target << "\n" << r.out;
        struct stat st;
        ASSERT_EQ(lstat((dst + "/docs").c_str(), &st), 0) << target;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << target;
        EXPECT_EQ(read_file(dst + "/docs/a"), "inside") << target;
    }
    EXPECT_EQ(s.sh("ls -A " + shq(elsewhere)).out, "");
    EXPECT_FALSE(exists(s.file("missing")));
}

// Each case: an archive and a target prepared so that an entry would be
// written outside the target; the entry is refused with an error, nothing
// outside changes, and the entry after it is extracted.
TEST(ExtractSafety, NothingIsWrittenOutsideTheTarget)
{
    PipeScratch s;
    std::string outside = s.dir("outside");
    write_file(outside + "/victim", "untouched");

    // A name that climbs out with "..".
    {
        std::string src = s.dir("src1");
        s.dir("src1/sub");
        write_file(src + "/secret", "climbed out");
        write_file(src + "/sub/ok", "ok");
        std::string arch = s.file("arch1");
        ASSERT_EQ(s.archive(src + "/sub", "../secret ./ok", arch).status, 0);
        std::string dst = s.dir("dst1");
        std::string inner = s.dir("dst1/t");
        ShellRun r = s.extract(arch, inner, "-ua");
        EXPECT_TRUE(has(r.out, "\"../secret\": write error: errno = ")) << r.out;
        EXPECT_FALSE(exists(dst + "/secret"));
        EXPECT_EQ(read_file(inner + "/ok"), "ok");
        EXPECT_EQ(r.status, 2);
    }
    // An absolute name that is not below the target.
    {
        std::string src = s.dir("src2");
        write_file(src + "/abs", "archived");
        write_file(src + "/ok", "ok");
        // Archived by a name from the source folder and renamed in the
        // archive: archiving the absolute name would stamp the folders
        // leading to it, / and /tmp among them.
        std::string arch = s.file("arch2");
        ASSERT_EQ(s.archive(src, "./abs ./ok", arch).status, 0);
        std::string bytes = read_file(arch);
        ASSERT_TRUE(edit_entries(bytes, {renamed("./abs", src + "/abs")}));
        write_file(arch, bytes);
        write_file(src + "/abs", "original");
        std::string dst = s.dir("dst2");
        ShellRun r = s.extract(arch, dst, "-ua");
        EXPECT_TRUE(has(r.out, src + "/abs\": write error: errno = ")) << r.out;
        EXPECT_EQ(read_file(src + "/abs"), "original");
        EXPECT_EQ(read_file(dst + "/ok"), "ok");
    }
    // A symbolic link to a folder outside, then an entry below it, both
    // from the archive (a link found in the target where the archive has a
    // folder is replaced: ExtractRules.FolderReplacesASymbolicLink).
    {
        std::string src = s.dir("src3");
        write_file(outside + "/victim", "through the link");
        ASSERT_EQ(symlink(outside.c_str(), (src + "/evil").c_str()), 0);
        write_file(src + "/ok", "ok");
        std::string arch = s.file("arch3");
        ASSERT_EQ(s.archive(src, "./evil ./evil/victim ./ok", arch).status, 0);
        write_file(outside + "/victim", "untouched");
        std::string dst = s.dir("dst3");
        ShellRun r = s.extract(arch, dst, "-ua");
        EXPECT_TRUE(has(r.out, "\"./evil/victim\": write error: errno = "))
            << r.out;
        EXPECT_EQ(read_file(outside + "/victim"), "untouched");
        EXPECT_EQ(read_file(dst + "/ok"), "ok");
        EXPECT_EQ(r.status, 2);
    }
    // A symbolic link in the target at a file's own name is replaced.
    {
        std::string src = s.dir("src4");
        write_file(src + "/victim", "archived");
        std::string arch = s.file("arch4");
        ASSERT_EQ(s.archive(src, "./victim", arch).status, 0);
        std::string dst = s.dir("dst4");
        ASSERT_EQ(symlink((outside + "/victim").c_str(), (dst + "/victim").c_str()), 0);
        set_mtime(src + "/victim", 946684800);
        ShellRun r = s.extract(arch, dst, "-ua");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(outside + "/victim"), "untouched");
        struct stat st;
        ASSERT_EQ(lstat((dst + "/victim").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(read_file(dst + "/victim"), "archived");
    }
}

// `depth` folders "p/d/d/..." as a path, the last without its slash.
std::string chain_of(const std::string &top, int depth)
{
    std::string path = top;
    for (int i = 1; i < depth; i++)
        path += "/d";
    return path;
}

void make_folders(const std::string &path)
{
    std::string at;
    for (size_t i = 0; i <= path.size(); i++)
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
}

// The archive itself makes a symbolic link to a folder outside, at the end
// of a chain of folders, and then has an entry below it. Names under "q/"
// and "r/" are read as "p/" (-T), so one archive holds, in this order,
// entries that no single tree could: the check must see what the run made
// in folders it already went through and cleared.
TEST(ExtractSafety, APathThroughALinkTheArchiveMadeIsRefusedAtAnyDepth)
{
    struct Case {
        int depth;        // folders above the link
        bool link_over_folder;  // the link entry meets a real folder the run made
    } cases[] = {
        {1, false}, {2, false}, {50, false}, {150, false},
        {1, true}, {2, true}, {50, true}, {150, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.depth) + (c.link_over_folder ? ", over a folder" : ""));
        PipeScratch s;
        std::string outside = s.dir("outside");
        std::string src = s.dir("src");
        std::string p = chain_of("p", c.depth), q = chain_of("q", c.depth), r = chain_of("r", c.depth);
        std::string names;
        if (!c.link_over_folder) {
            // A file in a folder beside the link first (the run has been
            // deeper than the link and cleared it all), then the link, then
            // a file through it.
            make_folders(src + "/" + p + "/y/z");
            make_folders(src + "/" + q + "/x");
            write_file(src + "/" + p + "/y/z/a", "a");
            ASSERT_EQ(symlink(outside.c_str(), (src + "/" + p + "/x").c_str()), 0);
            write_file(src + "/" + q + "/x/b", "through the link");
            names = "./" + p + "/y/z/a ./" + p + "/x ./" + q + "/x/b";
        } else {
            // A real folder x with a file, then a link entry named x, then a
            // file in x.
            make_folders(src + "/" + p + "/x");
            make_folders(src + "/" + q);
            make_folders(src + "/" + r + "/x");
            write_file(src + "/" + p + "/x/a", "a");
            ASSERT_EQ(symlink(outside.c_str(), (src + "/" + q + "/x").c_str()), 0);
            write_file(src + "/" + r + "/x/b", "in the real folder");
            names = "./" + p + "/x/a ./" + q + "/x ./" + r + "/x/b";
        }
        std::string arch = s.file("arch");
        ASSERT_EQ(s.archive(src, names, arch).status, 0);
        write_file(s.file("table"), "q p\nr p\n");
        std::string dst = s.dir("dst");
        ShellRun run = s.extract(arch, dst, "-T " + shq(s.file("table")));

        EXPECT_EQ(run.status, 2) << run.out;
        struct stat st;
        ASSERT_EQ(lstat((outside + "/b").c_str(), &st), -1) << run.out;
        EXPECT_EQ(read_file(dst + "/" + p + (c.link_over_folder ? "/x/a" : "/y/z/a")), "a");
        ASSERT_EQ(lstat((dst + "/" + p + "/x").c_str(), &st), 0);
        if (!c.link_over_folder) {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_TRUE(has(run.out, "\"" + p + "/x/b\": write error: errno = ")) << run.out;
        } else {
            // A folder is never replaced by anything else: the link is
            // refused, and the file goes into the real folder.
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_TRUE(has(run.out, "\"" + p + "/x\" : cannot overwrite directory with file")) << run.out;
            EXPECT_EQ(read_file(dst + "/" + p + "/x/b"), "in the real folder");
        }
    }
}

// ... and a hard link whose target lies through such a link: it would give
// a second name inside to a file outside.
TEST(ExtractSafety, AHardLinkThroughALinkTheArchiveMadeIsRefusedAtAnyDepth)
{
    for (int depth : {1, 2, 50, 150}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        PipeScratch s;
        std::string outside = s.dir("outside");
        write_file(outside + "/victim", "outside");
        std::string src = s.dir("src");
        std::string p = chain_of("p", depth), q = chain_of("q", depth);
        make_folders(src + "/" + p + "/y/z");
        make_folders(src + "/" + q + "/x");
        write_file(src + "/" + p + "/y/z/a", "a");
        ASSERT_EQ(symlink(outside.c_str(), (src + "/" + p + "/x").c_str()), 0);
        write_file(src + "/" + q + "/x/victim", "archived");
        ASSERT_EQ(link((src + "/" + q + "/x/victim").c_str(), (src + "/" + q + "/w").c_str()), 0);
        std::string arch = s.file("arch");
        ASSERT_EQ(s.archive(src, "./" + p + "/y/z/a ./" + p + "/x ./" + q + "/x/victim ./" + q + "/w",
                            arch)
                      .status,
                  0);
        write_file(s.file("table"), "q p\n");
        std::string dst = s.dir("dst");
        ShellRun run = s.extract(arch, dst, "-T " + shq(s.file("table")));

        EXPECT_EQ(run.status, 2) << run.out;
        EXPECT_TRUE(has(run.out, "\"" + p + "/w\": write error: errno = ")) << run.out;
        struct stat st;
        ASSERT_EQ(stat((outside + "/victim").c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u) << run.out;
        EXPECT_EQ(read_file(outside + "/victim"), "outside");
        EXPECT_EQ(lstat((dst + "/" + p + "/w").c_str(), &st), -1);
    }
}

// Folders get their archived times once extraction has left them, also
// when files are still being written by the writer threads as it leaves,
// and a folder met again later in the archive keeps the times it is to have.
TEST(ExtractTimes, FoldersKeepTheirTimesWhenLeftAndWhenMetAgain)
{
    PipeScratch s;
    std::string src = s.dir("src");
    struct Folder {
        const char *name;
        time_t mtime;
    } folders[] = {
        {"p", 978307200},          // 2001
        {"p/d1", 1009843200},      // 2002
        {"p/d1/sub", 1041379200},  // 2003
        {"p/d2", 1072915200},      // 2004
        {"q", 1104537600},         // 2005: read as p
        {"q/d1", 1136073600},      // 2006: read as p/d1, met again
    };
    for (const Folder &f : folders) {
        make_folders(src + "/" + f.name);
        if (std::string(f.name) != "q")
            for (int i = 0; i < 40; i++)
                write_file(src + "/" + f.name + "/f" + std::to_string(i) + "-" + (f.name[0] == 'q' ? "q" : "p"), std::string(size_t(i * 10), 'x'));
    }
    for (const Folder &f : folders)
        set_mtime(src + "/" + f.name, f.mtime);
    std::string arch = s.file("arch");
    ASSERT_EQ(s.archive(src, "./p ./q", arch).status, 0);
    write_file(s.file("table"), "q p\n");

    struct Run {
        const char *opts;
        time_t p, d1;  // what p and p/d1 are to have
    } runs[] = {
        // The folders met again exist: they keep the times of their first
        // entries.
        {"", 978307200, 1009843200},
        // ... unless they are extracted again.
        {"-ua", 1104537600, 1136073600},
    };
    for (const Run &r : runs) {
        SCOPED_TRACE(r.opts);
        std::string dst = s.dir(std::string("dst") + std::to_string(&r - runs));
        ShellRun run = s.extract(arch, dst, std::string(r.opts) + " -T " + shq(s.file("table")));
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(exists(dst + "/p/d1/f39-q")) << run.out;
        EXPECT_TRUE(exists(dst + "/p/d1/f39-p")) << run.out;
        struct Expect {
            const char *name;
            time_t mtime;
        } expect[] = {
            {"p", r.p},
            {"p/d1", r.d1},
            {"p/d1/sub", 1041379200},
            {"p/d2", 1072915200},
        };
        for (const Expect &e : expect) {
            struct stat st;
            ASSERT_EQ(lstat((dst + "/" + e.name).c_str(), &st), 0) << e.name;
            EXPECT_EQ(st.st_mtime, e.mtime) << e.name;
        }
    }
}

// A folder gets the mode it was archived with, whether mkdir gave it that
// already or not: under any umask, in a folder that hands down its group,
// and over an existing copy whose folders and files have other modes.
TEST(ExtractRules, FoldersGetTheirModesWhateverTheUmaskAndTheFolderAbove)
{
    PipeScratch s;
    std::string src = s.dir("src");
    struct Folder {
        const char *name;
        mode_t mode;
    } folders[] = {
        {"m755", 0755}, {"m777", 0777}, {"m700", 0700}, {"m555", 0555},
        {"m1777", 01777}, {"m2755", 02755}, {"m2755/inner", 0755},
        {"m755/sub", 0750}, {"m777/sub", 0777}, {"m2755/inner/sub", 0711},
    };
    for (const Folder &f : folders) {
        make_folders(src + "/" + f.name);
        write_file(src + "/" + f.name + "/f", f.name);
    }
    for (const Folder &f : folders) {
        ASSERT_EQ(chmod((src + "/" + f.name + "/f").c_str(), 0640), 0);
        ASSERT_EQ(chmod((src + "/" + f.name).c_str(), f.mode), 0);
    }
    std::string arch = s.file("arch");
    ASSERT_EQ(s.archive(src, ".", arch).status, 0);

    auto check = [&](const std::string &dst) {
        for (const Folder &f : folders) {
            struct stat st;
            ASSERT_EQ(lstat((dst + "/" + f.name).c_str(), &st), 0) << f.name;
            EXPECT_EQ(st.st_mode & 07777, f.mode) << f.name;
            ASSERT_EQ(lstat((dst + "/" + f.name + "/f").c_str(), &st), 0) << f.name;
            EXPECT_EQ(st.st_mode & 07777, 0640u) << f.name;
            EXPECT_EQ(read_file(dst + "/" + f.name + "/f"), f.name);
        }
    };
    for (const char *umask_text : {"022", "077", "000"}) {
        SCOPED_TRACE(std::string("umask ") + umask_text);
        std::string dst = s.dir(std::string("dst") + umask_text);
        ShellRun r = s.sh("cd " + shq(dst) + " && umask " + umask_text + " && " + s.qel() + " -xF -f " + shq(arch));
        EXPECT_EQ(r.status, 0) << r.out;
        check(dst);
        // Over the copy, its folders and files changed meanwhile (the files
        // older than the archived ones, so that they are rewritten).
        for (const Folder &f : folders) {
            chmod((dst + "/" + f.name + "/f").c_str(), 0604);
            set_mtime(dst + "/" + f.name + "/f", 946684800);
            chmod((dst + "/" + f.name).c_str(), 0701);
        }
        r = s.sh("cd " + shq(dst) + " && umask " + umask_text + " && " + s.qel() + " -xF -ua -f " + shq(arch));
        EXPECT_EQ(r.status, 0) << r.out;
        check(dst);
    }
}

// A target folder with a default access control list hands its
// permissions down to what is made in it, whatever mode mkdir or open ask
// for: files and folders made there still get their archived modes.
TEST(ExtractRules, ATargetThatHandsDownPermissionsDoesNotChangeTheArchivedModes)
{
    PipeScratch s;
    std::string src = s.dir("src");
    make_folders(src + "/d/sub");
    for (int i = 0; i < 20; i++) {
        std::string f = src + "/d/f" + std::to_string(i);
        write_file(f, "x");
        chmod(f.c_str(), 0644);
    }
    write_file(src + "/d/sub/g", "y");
    chmod((src + "/d/sub/g").c_str(), 0640);
    chmod((src + "/d/sub").c_str(), 0750);
    chmod((src + "/d").c_str(), 0755);
    std::string arch = s.file("arch");
    ASSERT_EQ(s.archive(src, ".", arch).status, 0);

    std::string dst = s.dir("dst");
    // user::rwx group::--- other::---
    struct __attribute__((packed)) acl_entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    struct __attribute__((packed)) {
        uint32_t version = 2;
        acl_entry e[3] = {{0x01, 7, 0xffffffff}, {0x04, 0, 0xffffffff}, {0x20, 0, 0xffffffff}};
    } acl;
    if (setxattr(dst.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) != 0)
        GTEST_SKIP() << "no access control lists here: " << strerror(errno);
    ShellRun r = s.extract(arch, dst);
    EXPECT_EQ(r.status, 0) << r.out;
    struct Expect {
        const char *name;
        mode_t mode;
    } expect[] = {{"d", 0755}, {"d/f0", 0644}, {"d/f19", 0644}, {"d/sub", 0750}, {"d/sub/g", 0640}};
    for (const Expect &e : expect) {
        struct stat st;
        ASSERT_EQ(lstat((dst + "/" + e.name).c_str(), &st), 0) << e.name;
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.name;
    }
}

// A file rewritten in place over an older copy holds exactly the archived
// data afterwards, whether the copy was longer or shorter, and whatever
// the entry's data look like (empty, many blocks, sparse).
TEST(ExtractRules, AFileRewrittenInPlaceHoldsOnlyTheArchivedData)
{
    PipeScratch s;
    std::string src = s.dir("src");
    std::string big(300000, 'b');
    for (size_t i = 0; i < big.size(); i += 1000)
        big[i] = char('A' + (i / 1000) % 26);
    struct Case {
        const char *name;
        std::string archived;
        std::string on_disk;
    } cases[] = {
        {"shorter", "new", std::string(100000, 'o')},
        {"longer", big, "old"},
        {"empty", "", std::string(5000, 'o')},
        {"same", std::string(4096, 'n'), std::string(4096, 'o')},
    };
    for (const Case &c : cases)
        write_file(src + "/" + c.name, c.archived);
    // A sparse file: data, a hole, data.
    {
        int fd = open((src + "/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
        ASSERT_EQ(pwrite(fd, "tail", 4, 1 << 20), 4);
        close(fd);
    }
    std::string sparse = read_file(src + "/sparse");
    std::string arch = s.file("arch");
    ASSERT_EQ(s.archive(src, ".", arch).status, 0);
    std::string dst = s.dir("dst");
    for (const Case &c : cases) {
        write_file(dst + "/" + c.name, c.on_disk);
        set_mtime(dst + "/" + c.name, 946684800);
    }
    write_file(dst + "/sparse", std::string(2 << 20, 'o'));
    set_mtime(dst + "/sparse", 946684800);
    ino_t before = inode_of(dst + "/longer");

    ShellRun r = s.extract(arch, dst, "-ua");
    EXPECT_EQ(r.status, 0) << r.out;
    for (const Case &c : cases)
        EXPECT_TRUE(read_file(dst + "/" + c.name) == c.archived) << c.name;
    EXPECT_TRUE(read_file(dst + "/sparse") == sparse);
    EXPECT_EQ(inode_of(dst + "/longer"), before);  // rewritten, not replaced
}

// A raw device's contents (an entry of -r, extracted with -QD) go into the
// device that stands at the entry's name, or into a new file where nothing
// does; a file of other names there (a second name of a file outside, say)
// is never written through.
TEST(ExtractFiles, ARawDeviceIsWrittenIntoTheDeviceAtItsNameOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a device node needs root";
    PipeScratch s;
    write_file(s.file("qelraw"), "# device size blocksize offset\n/dev/zero 8k 512 1024\n");
    std::string arch = s.file("arch");
    ShellRun made = s.sh("cd " + shq(s.path()) + " && QELRAW=" + shq(s.file("qelraw")) + " " + s.qel() + " -c -f " +
                         shq(arch) + " -r /dev/zero");
    ASSERT_EQ(made.status, 0) << made.out;
    std::string bytes = read_file(arch);
    ASSERT_TRUE(edit_entries(bytes, {renamed("/dev/zero", "raw")}));
    write_file(arch, bytes);
    const std::string outside = s.file("outside");
    write_file(outside, "outside\n");
    struct Case {
        const char *what;
        const char *target;
        int status;
        const char *said;
        mode_t type;
    } cases[] = {
        {"nothing at its name", "true", 0, "", S_IFREG},
        {"a device at its name", "mknod raw c 1 3", 0, "", S_IFCHR},
        {"a second name of a file outside", "ln ../outside raw", 1, "[W016] \"raw\": can't open: errno = 17", S_IFREG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dst = s.dir(std::string("dst-") + std::to_string(&c - cases));
        ASSERT_EQ(s.sh("cd " + shq(dst) + " && " + c.target).status, 0);
        ShellRun r = s.extract(arch, dst, "-ua -QD");
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(has(r.out, c.said)) << r.out;
        struct stat st;
        ASSERT_EQ(lstat((dst + "/raw").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        EXPECT_EQ(read_file(outside), "outside\n");
    }
    EXPECT_EQ(read_file(s.file("dst-0/raw")), std::string(1024 + 8192, '\0'));
}

class DamagedArchive : public ::testing::Test {
  protected:
    void SetUp() override
    {
        src = s.dir("src");
        write_file(src + "/a.txt", "first");
        std::string big;
        for (int i = 0; i < 20000; i++)
            big += char('a' + i % 26);
        write_file(src + "/big", big);
        set_mtime(src + "/big", 946684800);  // 2000
        write_file(src + "/z.txt", "last");
        arch = s.file("arch");
        // With checksums (no -F), so that damage shows.
        ShellRun r = s.sh("cd " + shq(src) + " && " + s.qel() + " -cf " + shq(arch) +
                          " ./a.txt ./big ./z.txt");
        ASSERT_EQ(r.status, 0) << r.out;
        bytes = read_file(arch);
        dst = s.dir("dst");
    }
    // Block numbers: 0 archive header, 1 a.txt, 2 big's header, 3.. its data.
    void flip(long block, int offset)
    {
        bytes[size_t(block * 2048 + offset)] ^= 0x55;
        write_file(arch, bytes);
    }
    ShellRun extract(const std::string &into)
    {
        return s.sh("cd " + shq(into) + " && " + s.qel() + " -x -ua -f " + shq(arch));
    }
    PipeScratch s;
    std::string src, arch, dst, bytes;
};

TEST_F(DamagedArchive, CorruptedDataBlockIsReportedAndTheRestExtracted)
{
    flip(4, 1000);
    ShellRun r = extract(dst);
    EXPECT_TRUE(has(r.out, "\"./big\": warning - 1 block checksum errors")) << r.out;
    EXPECT_EQ(read_file(dst + "/a.txt"), "first");
    EXPECT_EQ(read_file(dst + "/z.txt"), "last");
    EXPECT_EQ(r.status, 1);
}

TEST_F(DamagedArchive, CorruptedHeaderIsPassedOverWithOneSynchronisationWarning)
{
    flip(2, 300);
    ShellRun r = extract(dst);
    EXPECT_EQ(count_of(r.out, "file synchronization error"), 1) << r.out;
    EXPECT_FALSE(exists(dst + "/big"));
    EXPECT_EQ(read_file(dst + "/a.txt"), "first");
    EXPECT_EQ(read_file(dst + "/z.txt"), "last");
    EXPECT_EQ(r.status, 1);
}

// A damaged data block that begins a read buffer: on a pipe the reader
// cannot step back to the buffer before, so it must go on from the block it
// holds to the next entry.
TEST_F(DamagedArchive, DamagedBlockStartingAReadBufferOnAPipe)
{
    flip(8, 176);  // the magic of one of big's data blocks; 8 blocks a buffer
    ShellRun r = s.sh("cd " + shq(dst) + " && cat " + shq(arch) + " | " + s.qel() +
                      " -x -ua -b 16k");
    EXPECT_FALSE(has(r.out, "seek error")) << r.out;
    EXPECT_TRUE(has(r.out, "\"./big\": attention - file was truncated")) << r.out;
    EXPECT_EQ(read_file(dst + "/a.txt"), "first");
    EXPECT_EQ(read_file(dst + "/z.txt"), "last");
    EXPECT_EQ(r.status, 1) << r.out;

    // A header without a name borrows the next block's; when that block
    // begins the next buffer the header stays nameless instead.
    bytes = read_file(arch);
    flip(8, 176);  // undo
    bytes[size_t(1 * 2048 + 0)] = '\0';  // a.txt's name; 2 blocks a buffer
    write_file(arch, bytes);
    std::string into = s.dir("nameless");
    r = s.sh("cd " + shq(into) + " && cat " + shq(arch) + " | " + s.qel() + " -xF -ua -b 4k");
    EXPECT_FALSE(has(r.out, "seek error")) << r.out;
    EXPECT_EQ(read_file(into + "/big"), read_file(src + "/big")) << r.out;
    EXPECT_EQ(read_file(into + "/z.txt"), "last") << r.out;
}

TEST_F(DamagedArchive, TruncatedArchiveKeepsWhatArrived)
{
    bytes.resize(5 * 2048);  // into big's data
    write_file(arch, bytes);
    for (const char *how : {"file", "pipe"}) {
        std::string into = s.dir(std::string("t-") + how);
        ShellRun r = std::string(how) == "file"
                         ? extract(into)
                         : s.sh("cd " + shq(into) + " && cat " + shq(arch) + " | " + s.qel() +
                                " -x -ua");
        EXPECT_TRUE(has(r.out, "\"./big\": attention - file was truncated")) << how << r.out;
        EXPECT_EQ(read_file(into + "/a.txt"), "first") << how;
        EXPECT_FALSE(exists(into + "/z.txt")) << how;
        // The short copy must not look like the archived file.
        struct stat st;
        ASSERT_EQ(lstat((into + "/big").c_str(), &st), 0) << how;
        EXPECT_NE(st.st_mtime, 946684800) << how;
        EXPECT_EQ(r.status, 2) << how;
    }
}

TEST_F(DamagedArchive, ArchiveOfAnotherFormatExtractsNothing)
{
    ASSERT_EQ(s.sh("tar -cf " + shq(arch) + " -C " + shq(src) + " .").status, 0);
    ShellRun r = extract(dst);
    EXPECT_TRUE(has(r.out, "warning - info block checksum error")) << r.out;
    EXPECT_TRUE(has(r.out, "may have to use -F option")) << r.out;
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(exists(dst + "/a.txt"));
}

TEST(ExtractFiles, BusyProgramAndSmartRestoreGoThroughATemporaryName)
{
    PipeScratch s;
    std::string src = s.dir("src");
    ASSERT_EQ(s.sh("cp /bin/sleep " + shq(src + "/prog")).status, 0);
    write_file(src + "/libx.so", "new library");
    write_file(src + "/plain", "new text");
    std::string arch = s.file("arch");
    ASSERT_EQ(s.archive(src, "./prog ./libx.so ./plain", arch).status, 0);

    std::string dst = s.dir("dst");
    ASSERT_EQ(s.sh("cp /bin/sleep " + shq(dst + "/prog") + " && echo >>" + shq(dst + "/prog")).status, 0);
    write_file(dst + "/libx.so", "old library");
    write_file(dst + "/plain", "old text");
    ino_t lib_before = inode_of(dst + "/libx.so"), plain_before = inode_of(dst + "/plain");
    pid_t running = fork();
    if (running == 0) {
        execl((dst + "/prog").c_str(), "prog", "60", (char *)nullptr);
        _exit(127);
    }
    // The program is busy once it runs: opening it for writing is refused.
    for (int i = 0; i < 500; i++) {
        int fd = open((dst + "/prog").c_str(), O_WRONLY);
        if (fd < 0)
            break;
        close(fd);
        usleep(10000);
    }

    ShellRun r = s.extract(arch, dst, "-ua");
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(dst + "/prog") == read_file(src + "/prog"));
    EXPECT_EQ(read_file(dst + "/libx.so"), "new library");
    EXPECT_NE(inode_of(dst + "/libx.so"), lib_before);  // renamed into place
    EXPECT_EQ(read_file(dst + "/plain"), "new text");
    EXPECT_EQ(inode_of(dst + "/plain"), plain_before);  // rewritten in place
    EXPECT_EQ(s.sh("ls " + shq(dst) + " | grep -c DELETE").out, "0\n");
}

// A target file with a second name is an inode shared with an entry the
// archive may not even hold: writing one name must leave the other's data.
TEST(ExtractFiles, RewritingOneNameOfAHardLinkedTargetLeavesTheOtherName)
{
    PipeScratch s;
    std::string src = s.dir("src");
    s.dir("src/p");
    s.dir("src/q");
    write_file(src + "/p/x", "new x");
    write_file(src + "/q/y", "new y");
    struct Case {
        const char *names;
        const char *y_after;
    } cases[] = {
        {"./p/x ./q/y", "new y"},  // a full copy: both names come again
        {"./p/x", "old"},          // an incremental one: only x changed
    };
    for (const Case &c : cases) {
        std::string arch = s.file("arch" + std::to_string(&c - cases));
        ASSERT_EQ(s.archive(src, c.names, arch).status, 0);
        std::string dst = s.dir("dst" + std::to_string(&c - cases));
        s.dir("dst" + std::to_string(&c - cases) + "/p");
        s.dir("dst" + std::to_string(&c - cases) + "/q");
        write_file(dst + "/p/x", "old");
        ASSERT_EQ(link((dst + "/p/x").c_str(), (dst + "/q/y").c_str()), 0);
        ShellRun r = s.extract(arch, dst, "-ua");
        EXPECT_EQ(r.status, 0) << c.names << "\n" << r.out;
        EXPECT_EQ(read_file(dst + "/p/x"), "new x") << c.names;
        EXPECT_EQ(read_file(dst + "/q/y"), c.y_after) << c.names;
    }
}

// An archive compressed by a copy of gzip outside the system's folders,
// extracted where QELZEXTERN names /bin/gzip: the archive's decompressor is
// then neither the configured one nor a system one, so its entries are
// refused. A refused
// entry leaves nothing behind: no empty file, no temporary name, and a file
// already at its name keeps its data. Entries stored plain still come out.
TEST(ExtractFiles, RefusedDecompressorLeavesTheTargetAsItWas)
{
    PipeScratch s;
    std::string src = s.dir("src");
    std::string packed(5000, 'p'), library(3000, 'l');
    write_file(src + "/packed", packed);
    write_file(src + "/libx.so", library);  // a smart-restore name
    write_file(src + "/later", "stored plain");
    std::string arch = s.file("arch");
    std::string own_gzip = s.file("gzip");
    ASSERT_EQ(s.sh("cp /bin/gzip " + shq(own_gzip)).status, 0);
    // The archive names the copy as its decompressor.
    ShellRun made = s.sh("cd " + shq(src) + " && QELZEXTERN=" + shq(own_gzip) + " " + s.qel() +
                         " -cFZ -f " +
                         shq(arch) + " ./packed ./libx.so ./later");
    ASSERT_EQ(made.status, 0) << made.out;

    struct Case {
        const char *name;
        const char *before;  // what the target holds first (nullptr: nothing)
        bool second_name;    // the target file has another name too
    } cases[] = {
        {"absent", nullptr, false},
        {"present", "old data", false},
        {"linked", "old data", true},
    };
    for (const Case &c : cases) {
        std::string dst = s.dir(std::string("dst-") + c.name);
        ino_t inode[2] = {0, 0};
        if (c.before) {
            write_file(dst + "/packed", c.before);
            write_file(dst + "/libx.so", c.before);
            if (c.second_name) {
                ASSERT_EQ(link((dst + "/packed").c_str(), (dst + "/other").c_str()), 0);
                ASSERT_EQ(link((dst + "/libx.so").c_str(), (dst + "/other.so").c_str()), 0);
            }
            inode[0] = inode_of(dst + "/packed");
            inode[1] = inode_of(dst + "/libx.so");
        }
        ShellRun r = s.sh("cd " + shq(dst) + " && QELZEXTERN=/bin/gzip " + s.qel() + " -xF -ua -f " +
                          shq(arch));
        EXPECT_EQ(r.status, 2) << c.name << "\n" << r.out;
        EXPECT_EQ(count_of(r.out, "decompressor not allowed"), 2) << c.name << "\n" << r.out;
        EXPECT_EQ(read_file(dst + "/later"), "stored plain") << c.name;
        if (!c.before) {
            EXPECT_FALSE(exists(dst + "/packed")) << c.name;
            EXPECT_FALSE(exists(dst + "/libx.so")) << c.name;
        } else {
            EXPECT_EQ(read_file(dst + "/packed"), c.before) << c.name;
            EXPECT_EQ(read_file(dst + "/libx.so"), c.before) << c.name;
            EXPECT_EQ(inode_of(dst + "/packed"), inode[0]) << c.name;
            EXPECT_EQ(inode_of(dst + "/libx.so"), inode[1]) << c.name;
        }
        if (c.second_name) {
            EXPECT_EQ(read_file(dst + "/other"), c.before) << c.name;
            EXPECT_EQ(read_file(dst + "/other.so"), c.before) << c.name;
        }
        EXPECT_EQ(s.sh("ls -A " + shq(dst) + " | grep -c DELETE").out, "0\n") << c.name;
    }

    // With the copy configured the same archive extracts whole.
    std::string dst = s.dir("dst-allowed");
    ShellRun ok = s.sh("cd " + shq(dst) + " && QELZEXTERN=" + shq(own_gzip) + " " + s.qel() +
                       " -xF -ua -f " + shq(arch));
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_TRUE(read_file(dst + "/packed") == packed);
    EXPECT_TRUE(read_file(dst + "/libx.so") == library);

    // The configured decompressor gone: nothing is created either.
    ASSERT_EQ(unlink(own_gzip.c_str()), 0);
    std::string gone = s.dir("dst-missing");
    ShellRun missing = s.sh("cd " + shq(gone) + " && QELZEXTERN=" + shq(own_gzip) + " " +
                            s.qel() + " -xF -ua -f " + shq(arch));
    EXPECT_NE(missing.status, 0) << missing.out;
    EXPECT_EQ(count_of(missing.out, "no decompressor"), 2) << missing.out;
    EXPECT_EQ(s.sh("ls -A " + shq(gone)).out, "later\n");
}

TEST(ExtractFiles, OverlongNameIsShortened)
{
    PipeScratch s;
    std::string src = s.dir("src");
    std::string name = "abcdefghijklmnopqrstuvwxyz0123";  // 30 characters
    write_file(src + "/" + name, "long");
    std::string arch = s.file("arch");
    ASSERT_EQ(s.archive(src, "./" + name, arch).status, 0);
    std::string dst = s.dir("dst");
    ShellRun r = s.sh("cd " + shq(dst) + " && MAXFILENAMELEN=20 " + s.qel() + " -xF -ua -f " + shq(arch));
    // First 9 characters, two letters from the counter, the last 2.
    EXPECT_TRUE(has(r.out, "filename \"./" + name + "\" too long, changed to \"./abcdefghiAA23\""))
        << r.out;
    EXPECT_EQ(read_file(dst + "/abcdefghiAA23"), "long");
}

TEST(ExtractInterrupt, EntryInHandFinishesThenTheRunEnds)
{
    PipeScratch s;
    std::string src = s.dir("src");
    std::string big = write_large_between_small(src);
    std::string arch = s.file("arch");
    ASSERT_EQ(s.archive(src, "./a.txt ./big ./z.txt", arch).status, 0);
    std::string bytes = read_file(arch);
    std::string dst = s.dir("dst");
    std::string fifo = s.file("feed");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dst.c_str()) != 0)
            _exit(127);
        int in = open(fifo.c_str(), O_RDONLY);
        int out = open(s.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        setenv("QELEXECLOG", s.file("execlog").c_str(), 1);
        execl(QEL_BINARY, "qel", "-xvvvvvvvvvF", "-ua", (char *)nullptr);
        _exit(127);
    }
    signal(SIGPIPE, SIG_IGN);
    int feed = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    const size_t part = 1 << 20;
    ASSERT_EQ(write(feed, bytes.data(), part), ssize_t(part));
    // Wait until the big file is being written and the engine waits for the
    // rest of it, then interrupt.
    for (int i = 0; i < 3000 && !(exists(dst + "/big") && asleep(pid)); i++)
        usleep(10000);
    ASSERT_TRUE(exists(dst + "/big"));
    // The entry's per-file line went out before any of its data.
    EXPECT_TRUE(has(read_file(s.file("out")), "|./big\n"));
    kill(pid, SIGINT);
    for (size_t done = part; done < bytes.size();) {
        ssize_t n = write(feed, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    close(feed);
    int status = wait_or_kill(pid);
    signal(SIGPIPE, SIG_DFL);

    std::string out = read_file(s.file("out"));
    ASSERT_NE(status, -1) << "hung\n" << out;
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 2) << out;
    EXPECT_TRUE(read_file(dst + "/big") == big);
    EXPECT_FALSE(exists(dst + "/z.txt")) << out;
    EXPECT_TRUE(has(out, "VL:x|")) << out;
}

TEST(ExtractSafety, WhichNamesStayInsideTheCurrentDirectory)
{
    ScratchDir dir;
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    mkdir("real", 0755);
    write_file("file", "");
    ASSERT_EQ(symlink("/tmp", "link"), 0);
    reset_extract();
    struct Case {
        std::string name;
        bool inside;
        int err;
    } cases[] = {
        {"a/b/c", true, 0},
        {"./real/new/deeper", true, 0},
        {"./..hidden/x", true, 0},
        {"..", false, EPERM},
        {"../x", false, EPERM},
        {"real/../../x", false, EPERM},
        {"/etc/passwd", false, EPERM},
        {dir.path() + "/real/x", true, 0},
        {dir.path() + "x/y", false, EPERM},
        {"link/x", false, ELOOP},
        {"link/./x", false, ELOOP},
        {"link/.", true, 0},  // the link itself: the entry takes its place
        {"./real/../link/x", false, EPERM},
        {"file/x", false, ENOTDIR},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(name_stays_inside(c.name.c_str()), c.inside) << c.name;
        if (!c.inside) {
            EXPECT_EQ(errno, c.err) << c.name;
        }
    }
    ASSERT_EQ(chdir(here), 0);
}

// A folder below the one extracted into is reached without following a
// symbolic link anywhere on the way, by the kernel's resolution beneath a
// folder and by the walk that stands in for it on a kernel without.
TEST(ExtractSafety, AFolderBelowIsReachedWithoutFollowingALink)
{
    ScratchDir dir;
    std::string root = dir.file("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/a/b").c_str(), 0755), 0);
    write_file(root + "/file", "");
    ASSERT_EQ(symlink(dir.path().c_str(), (root + "/link").c_str()), 0);
    ASSERT_EQ(symlink("b", (root + "/a/tob").c_str()), 0);
    int top = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top, 0);
    struct Case {
        const char *path;
        const char *reached;  // below root; null: refused with err
        int err;
    } cases[] = {
        {"a/b", "a/b", 0},        {"./a//b/", "a/b", 0},   {"", "", 0},
        {"link", nullptr, ELOOP}, {"link/a", nullptr, ELOOP}, {"a/tob", nullptr, ELOOP},
        {"file", nullptr, ENOTDIR}, {"file/x", nullptr, ENOTDIR}, {"a/missing/b", nullptr, ENOENT},
        {"a/../a", nullptr, EXDEV}, {"..", nullptr, EXDEV},
    };
    for (bool walk : {false, true}) {
        s_pretend_no_openat2(walk);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(walk ? "walk: " : "openat2: ") + c.path);
            errno = 0;
            int fd = s_open_beneath(top, c.path);
            if (c.reached == nullptr) {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(errno, c.err);
                continue;
            }
            ASSERT_GE(fd, 0);
            struct stat got, want;
            ASSERT_EQ(fstat(fd, &got), 0);
            ASSERT_EQ(stat((root + "/" + c.reached).c_str(), &want), 0);
            EXPECT_EQ(got.st_ino, want.st_ino);
            close(fd);
        }
    }
    s_pretend_no_openat2(false);
    close(top);
}

TEST(ExtractFiles, RemoveLogGetsOneHeadingAndQuotedNames)
{
    EngineState state;
    reset_extract();
    std::string log = state.dir.file("removelog");
    info.qel_removelog = strdup(log.c_str());
    info.qel_time = 1000000000;
    log_removal("dir/DELETE.abc123");
    log_removal("it's\nbusy");
    char when[32];
    time_t t = info.qel_time;
    ctime_r(&t, when);  // ends with its line feed
    EXPECT_EQ(read_file(log), std::string("\n# ") + when + "# remove the following temporary files\n"
                              "rm  'dir/DELETE.abc123'\n"
                              "rm  'it'\\''s\\012busy'\n");
    EXPECT_EQ(info.removelog_count, 2);

    // A link at the log's place is not followed: the log is given up.
    reset_extract();
    std::string target = state.dir.file("elsewhere");
    std::string linked = state.dir.file("linkedlog");
    ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);
    info.qel_removelog = strdup(linked.c_str());
    log_removal("x");
    log_removal("y");
    EXPECT_FALSE(exists(target));
    EXPECT_NE(state.err.text().find("[W162] warning - unable to open removelog file"), std::string::npos)
        << state.err.text();
    EXPECT_NE(state.err.text().find("\"y\": warning - not deleted"), std::string::npos);
}

}  // namespace
