// Selection tests outside the walk: the reading side's file-system rules,
// replacing on extraction, the archive file itself, name lists and the
// archive-name confirmation.
#include "select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "driver.h"
#include "fileinfo.h"
#include "message_capture.h"
#include "operator.h"
#include "options.h"
#include "run_qel.h"
#include "walk.h"

namespace {

// Fixture for selection: each test starts from default command flags, no time selection and no
// open archive, and gets back the caller's globals afterwards, so a test's settings never leak
// into the next. Its scratch folder and message capture last for the whole test.
class Select : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Every global a test may change is saved here and restored in TearDown, whatever the test
        // left in it.
        saved_flags_ = flags;
        saved_info_ = info;
        saved_mode_ = qel_mode;
        saved_ts_ = ts;
        flags = cmd_flags{};
        ts = time_select{};
        info.match_level = 2;
        info.root_only_restore = 0;
        // A descriptor of -1 and no name stand for no archive file, so the archive-file check
        // matches nothing unless a test sets them.
        afile.fildes = -1;
        afile.fname = nullptr;
    }
    void TearDown() override
    {
        flags = saved_flags_;
        info = saved_info_;
        qel_mode = saved_mode_;
        ts = saved_ts_;
        afile.fildes = -1;
        afile.fname = nullptr;
        // The name-list globals point into a test's own locals, so they are cleared before those
        // go out of scope, and the list is reset so the next test reads from its first name.
        cmd_pathname = nullptr;
        cmd_pathcount = 0;
        nextname_reset();
    }
    // An archived entry as a reading pass sees it.
    int select_entry(const char *name, mode_t mode, int32_t mflags = 0x21)
    {
        // The name is copied into a buffer owned by the fixture, so f_.fname stays valid after the
        // call for reason() and path_type to use.
        snprintf(name_, sizeof name_, "%s", name);
        st_ = bstat{};
        // The type bits from the caller get owner read-write and group and others read added, so
        // permission rules do not skip the entry.
        st_.bst_mode = (int32_t)(mode | 0644);
        st_.bst_mflags = mflags;
        f_ = finfo{};
        f_.fname = name_;
        f_.bstatp = &st_;
        // Returns 1 when selected and 0 when skipped; on a skip f_.skip_reason names the rule.
        return selected(&f_);
    }
    const char *reason() const { return f_.skip_reason; }

    ScratchDir dir_;
    MessageCapture messages_;
    finfo f_{};
    bstat st_{};
    // Room for a name in tests that build their own finfo instead of calling select_entry.
    char name_buf_[1024];

  private:
    char name_[1024];
    cmd_flags saved_flags_;
    qel_info saved_info_;
    char saved_mode_ = '?';
    time_select saved_ts_;
};

TEST_F(Select, ReadingSideFileSystemRules)
{
    qel_mode = 'x';
    struct {
        const char *label;
        const char *name;
        int32_t mflags;
        int root_only, remote;
        const char *why; // none: selected
    } cases[] = {
        {"plain", "./etc/hosts", 0x21, 0, 0, nullptr},
        {"root only, from root", "./etc/hosts", 0x21, 1, 0, nullptr},
        {"root only, other volume", "./Volumes/x", 0x01, 1, 0, SKIP_NOT_ROOT_FS},
        {"root only, flags unknown", "./Volumes/x", 0x00, 1, 0, nullptr},
        {"-R, network entry", "./net/x", 0x07, 0, 1, SKIP_RMT_FS},
        {"-R, local entry", "./x", 0x21, 0, 1, nullptr},
        {"network entry without -R", "./net/x", 0x07, 0, 0, nullptr},
        {"pseudo file system", "/proc/1/status", 0x21, 0, 0, SKIP_NON_FS},
        {"pseudo file system, relative", "./dev/fd/0", 0x21, 0, 0, SKIP_NON_FS},
        {"not quite /proc", "./process", 0x21, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        info.root_only_restore = c.root_only;
        flags.Rflag = c.remote;
        // The reason is compared as a pointer, so a skip must report the very SKIP_ constant, not
        // an equal string.
        EXPECT_EQ(select_entry(c.name, S_IFREG, c.mflags), c.why ? 0 : 1);
        EXPECT_EQ(reason(), c.why);
    }
}

TEST_F(Select, DateOwnerAndReadPermission)
{
    qel_mode = 'x';
    flags.nflag = 1;
    ts.ntime = 1000;
    ts.use_mod_time = 1;
    snprintf(name_buf_, sizeof name_buf_, "%s", dir_.file("absent").c_str());
    bstat b{};
    b.bst_mode = S_IFREG | 0600;
    b.bst_mtime = 999;
    b.bst_uid = 500;
    finfo f{};
    f.fname = name_buf_;
    f.bstatp = &b;
    // With -n on modification time and a bound of 1000, an entry modified at 999 is older and
    // skipped.
    EXPECT_EQ(selected(&f), 0);
    EXPECT_EQ(f.skip_reason, SKIP_nFLAG);

    // The entry is a directory: it takes the same test.
    b.bst_mode = S_IFDIR | 0755;
    f.skip_reason = nullptr;
    EXPECT_EQ(selected(&f), 0);
    // At 1001 the entry is newer than the bound and is selected.
    b.bst_mtime = 1001;
    f.skip_reason = nullptr;
    EXPECT_EQ(selected(&f), 1);

    // With -V, two -v and -B the tool is kept informed while entries are
    // skipped.
    b.bst_mtime = 10;
    flags.Vflag = 1;
    flags.vflag = 2;
    flags.Bflag = 1;
    einfo.fskipped = 50;
    f.skip_reason = nullptr;
    // Earlier output is drained so the next check sees only what this one call prints.
    messages_.take();
    EXPECT_EQ(selected(&f), 0);
    EXPECT_EQ(messages_.take(), "P:0\n");
    // -n is turned off so the date rule cannot skip the entries of the permission checks below.
    flags.nflag = 0;

    flags.Cflag = 1;
    // The pass runs as neither the owner nor the owner's group, so only the others' read bit
    // counts: 0600 gives none and is skipped with a warning, 0604 gives it and the entry is
    // selected.
    info.qel_uid = 777;
    info.qel_gid = 777;
    b.bst_mode = S_IFREG | 0600;
    b.bst_uid = 500;
    f.skip_reason = nullptr;
    EXPECT_EQ(selected(&f), 0);
    EXPECT_EQ(f.skip_reason, SKIP_CANT_READ);
    EXPECT_NE(messages_.take().find("[W058]"), std::string::npos);
    b.bst_mode = S_IFREG | 0604;
    f.skip_reason = nullptr;
    EXPECT_EQ(selected(&f), 1);
}

TEST_F(Select, ReplacingOnExtraction)
{
    struct {
        const char *letters;
        mode_t type;
        int take;
    } cases[] = {
        {"", S_IFREG, 0},      {"a", S_IFDIR, 1},  {"a", S_IFLNK, 1},  {"a", S_IFREG, 1},
        {"d", S_IFDIR, 1},     {"d", S_IFREG, 0},  {"r", S_IFREG, 1},  {"l", S_IFLNK, 1},
        {"l", S_IFREG, 0},     {"bc", S_IFBLK, 1}, {"bc", S_IFCHR, 1}, {"p", S_IFIFO, 1},
        {"p", S_IFSOCK, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("-u") + c.letters + " " + std::to_string(c.type));
        // Flags are rebuilt for each case so letters from the previous case do not carry over;
        // with no letters -u is off and nothing is replaced.
        flags = cmd_flags{};
        flags.uflag = *c.letters != 0;
        for (const char *p = c.letters; *p; p++) {
            switch (*p) {
            case 'a': flags.uaflag = 1; break;
            case 'b': flags.ubflag = 1; break;
            case 'c': flags.ucflag = 1; break;
            case 'd': flags.udflag = 1; break;
            case 'l': flags.ulflag = 1; break;
            case 'p': flags.upflag = 1; break;
            case 'r': flags.urflag = 1; break;
            }
        }
        bstat b{};
        b.bst_mode = (int32_t)c.type;
        finfo f{};
        char name[] = "./x";
        f.fname = name;
        f.bstatp = &b;
        EXPECT_EQ(u_select(&f), c.take);
        EXPECT_EQ(f.skip_reason, c.take ? nullptr : SKIP_uFLAG);
    }
}

TEST_F(Select, ArchiveFileIsNeverArchived)
{
    std::string tree = dir_.file("t");
    mkdir(tree.c_str(), 0755);
    write_file(tree + "/data", "x");
    // The archive is opened inside the tree being walked, so the walk meets it as an ordinary file
    // and must recognise and skip it.
    int fd = open((tree + "/out.qel").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    afile.fildes = fd;
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The walk starts from "." inside the tree; the test's working folder is restored afterwards
    // because later tests rely on it.
    ASSERT_EQ(chdir(tree.c_str()), 0);
    qel_mode = 'c';
    flags.PEflag = flags.PPflag = 1;
    // The tree is cleared before adding the root and after the walk, so no start points from
    // another test are walked or left behind.
    delete_tree();
    tree_add(".");
    // The callback captures nothing, so it reaches the local list through this static pointer.
    static std::vector<std::string> *seen;
    std::vector<std::string> got;
    seen = &got;
    tree_walk([](finfo *fip) { seen->push_back(fip->fname); });
    delete_tree();
    EXPECT_EQ(chdir(cwd), 0);
    close(fd);
    // Sorted because the test does not rely on the order the walk visits entries in.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{".", "./data"}));
    EXPECT_EQ(messages_.take(), "qel: [I209] skipped archive file \"./out.qel\"\n");

    // Extracting: by name.
    qel_mode = 'x';
    char aname[] = "backups/vol.qel";
    afile.fname = aname;
    finfo f{};
    bstat b{};
    f.bstatp = &b;
    // On the reading side the match is by name: "./backups/vol.qel" matches the archive name
    // "backups/vol.qel" despite the leading "./".
    char same[] = "./backups/vol.qel", other[] = "./backups/other";
    f.fname = same;
    EXPECT_EQ(skip_archive_file(&f), 1);
    EXPECT_EQ(f.skip_reason, SKIP_AFILE);
    // The record is cleared so the reason set by the match above cannot carry into the next check.
    f = finfo{};
    f.bstatp = &b;
    f.fname = other;
    EXPECT_EQ(skip_archive_file(&f), 0);
    EXPECT_EQ(messages_.take(), "qel: [I209] skipped archive file \"./backups/vol.qel\"\n");
}

TEST_F(Select, NameListFromTheCommandLine)
{
    std::string long_name(40, 'n');
    char a[] = "first", b[] = "second";
    std::vector<char *> list{a, b, long_name.data()};
    cmd_pathname = list.data();
    cmd_pathcount = 3;
    nextname_reset();
    // A 32-byte buffer holds names up to 31 characters: the 40-character name comes back cut to 31
    // with an E135 error and still counts as a name, and the fourth call returns 0 at the end of
    // the list.
    char buf[32];
    ASSERT_EQ(nextname(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "first");
    ASSERT_EQ(nextname(buf, sizeof buf), 1);
    ASSERT_EQ(nextname(buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), std::string(31, 'n'));
    EXPECT_EQ(nextname(buf, sizeof buf), 0);
    EXPECT_EQ(messages_.take(), "qel: [E135] path beginning with \"" + std::string(31, 'n') +
                                    "\" too large (31 characters max)\n");

    // Without command-line names the lines of standard input are the list.
    cmd_pathcount = 0;
    std::string fits(31, 'f'), too_long(40, 't');
    // The file holds an empty line, a name of exactly 31 characters, one of 40 and a last line
    // without a newline; the expected list shows the empty line and the long name dropped and the
    // last line still read.
    write_file(dir_.file("names"), "a\n\n" + fits + "\n" + too_long + "\nlast");
    // Standard input is swapped at the descriptor level and restored after, with clearerr so
    // stdio's end-of-file state from one file does not stop reading the other.
    int saved_in = dup(0);
    int in = open(dir_.file("names").c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    dup2(in, 0);
    close(in);
    clearerr(stdin);
    std::vector<std::string> got;
    while (nextname(buf, sizeof buf))
        got.push_back(buf);
    dup2(saved_in, 0);
    close(saved_in);
    clearerr(stdin);
    EXPECT_EQ(got, (std::vector<std::string>{"a", fits, "last"}));
    EXPECT_EQ(messages_.take(), "qel: [E135] path beginning with \"" + std::string(31, 't') +
                                    "\" too large (31 characters max)\n");
    // The command-line list is restored for the -PF checks, which read names from it again.
    cmd_pathname = list.data();
    cmd_pathcount = 3;

    // -PF on the reading side: the list names entries in archive order.
    flags.PFflag = 1;
    flags.PEflag = 0;
    qel_mode = 't';
    nextname_reset();
    auto type_of = [this](const char *name) {
        select_entry(name, S_IFREG);
        return path_type(&f_);
    };
    // "./zero" is not in the list; "./first" matches the first name, but a second "./first" does
    // not, because the list has moved on; "second" matches without the "./".
    EXPECT_EQ(type_of("./zero"), PT_UNWANTED);
    EXPECT_EQ(type_of("./first"), PT_BELOW);
    EXPECT_EQ(type_of("./first"), PT_UNWANTED);
    EXPECT_EQ(type_of("second"), PT_BELOW);
}

// Fixture that points the operator's terminal at files in the scratch folder, so nameconfirm's
// questions can be answered and read back.
class NameConfirm : public Select {
  protected:
    // Runs nameconfirm with the operator's replies; returns its answer and
    // what the operator was shown.
    int ask(const char *name, int askdev, const std::string &replies, std::string &shown)
    {
        write_file(dir_.file("replies"), replies);
        write_file(dir_.file("queries"), "");
        // Closed before, so the terminal of an earlier call is not reused, and after, so the
        // queries file is complete before it is read.
        tty_close();
        info.qel_ttyin = strdup(dir_.file("replies").c_str());
        info.qel_ttyout = strdup(dir_.file("queries").c_str());
        int r = nameconfirm(name, askdev);
        tty_close();
        shown = read_file(dir_.file("queries")) + messages_.take();
        return r;
    }
};

TEST_F(NameConfirm, Questions)
{
    qel_mode = 'c';
    info.devname_check = 1;
    std::string existing = dir_.file("old.qel");
    write_file(existing, "x");
    std::string shown;

    // An existing file brings an overwrite question and an A190 notice; "y" gives 1, while an
    // empty reply takes the default "n" and gives 0.
    EXPECT_EQ(ask(existing.c_str(), 0, "y\n", shown), 1);
    EXPECT_NE(shown.find("overwrite file \"" + existing + "\" ? [y/n] [default: n] >> "),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("[A190] file \"" + existing + "\" already exists"), std::string::npos);
    EXPECT_EQ(ask(existing.c_str(), 0, "\n", shown), 0);

    // A directory is refused without a question and reported with I205.
    EXPECT_EQ(ask(dir_.path().c_str(), 0, "", shown), 0);
    EXPECT_NE(shown.find("[I205]"), std::string::npos) << shown;

    // A name that does not exist yet is taken with nothing shown at all.
    EXPECT_EQ(ask(dir_.file("new.qel").c_str(), 0, "", shown), 1);
    EXPECT_EQ(shown, "");

    // The null device is never asked about.
    EXPECT_EQ(ask("/dev/null", 1, "", shown), 1);
    EXPECT_EQ(shown.find("use device"), std::string::npos) << shown;

    // With askdev set, another device brings a question; "n" refuses it.
    EXPECT_EQ(ask("/dev/zero", 1, "n\n", shown), 0);
    EXPECT_NE(shown.find("use device \"/dev/zero\" ? [y/n]"), std::string::npos) << shown;

    // An absent name under /dev brings a question about creating a file with that name; "y"
    // accepts it.
    EXPECT_EQ(ask("/dev/qel-no-such-device", 0, "y\n", shown), 1);
    EXPECT_NE(shown.find("create archive file with name \"/dev/qel-no-such-device\" ? [y/n]"),
              std::string::npos)
        << shown;

    // A name that looks like a reply to quit is checked first.
    qel_mode = 't';
    // In mode 't' the name "quit" brings a Quit or Continue question; "c" continues and gives 1.
    EXPECT_EQ(ask("quit", 0, "c\n", shown), 1);
    EXPECT_NE(shown.find("(Q)uit  (C)ontinue [default: Q] >> "), std::string::npos) << shown;
}

} // namespace
