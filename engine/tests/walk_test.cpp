// The create-side walk with its selection tests, the name tree of the
// reading side, hard links and the path helpers.
#include "walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "driver.h"
#include "fileinfo.h"
#include "macattr.h"
#include "macmeta.h"
#include "message_capture.h"
#include "options.h"
#include "patterns.h"
#include "run_qel.h"
#include "select.h"


namespace {

std::vector<std::string> *collected;
void collect(finfo *fip) { collected->push_back(fip->fname); }

// Gives a file the modification time `age` seconds in the past.
void age_file(const std::string &path, int age)
{
    struct timeval tv[2];
    gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= age;
    tv[1] = tv[0];
    ASSERT_EQ(lutimes(path.c_str(), tv), 0) << path;
}

// Stamps an entry as archived now under the name the walk gives it, as a
// create pass does once the entry is in the archive.
bool stamp(const std::string &name)
{
    static bstat rec;
    static char buf[1024];
    snprintf(buf, sizeof buf, "%s", name.c_str());
    finfo f;
    finfo_init(&f, buf, &rec);
    stamp_request req;
    return fipstat(&f, 0) && backup_stamp_request(&f, &req) &&
           stamp_backup(-1, buf, req) == 0;
}

bool attributes_work(const std::string &dir)
{
    std::string probe = dir + "/.probe";
    write_file(probe, "x");
    bool ok = stamp(probe);
    unlink(probe.c_str());
    return ok;
}

class Walk : public ::testing::Test {
  protected:
    void SetUp() override
    {
        saved_flags_ = flags;
        saved_ts_ = ts;
        saved_mode_ = qel_mode;
        saved_level_ = info.match_level;
        saved_depth_ = info.max_dir_depth;
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        flags = cmd_flags{};
        flags.PEflag = flags.PPflag = 1;
        ts = time_select{};
        qel_mode = 'c';
        info.match_level = 2;
        afile.fildes = -1;
        free_patterns();
        delete_tree();
        free_list();
        root_ = dir_.file("tree");
        mkdir(root_.c_str(), 0755);
        ASSERT_EQ(chdir(root_.c_str()), 0);
        collected = &names_;
    }
    void TearDown() override
    {
        if (chdir(cwd_) != 0) {
        }
        delete_tree();
        free_list();
        free_patterns();
        flags = saved_flags_;
        ts = saved_ts_;
        qel_mode = saved_mode_;
        info.match_level = saved_level_;
        info.max_dir_depth = saved_depth_;
    }
    void make(const std::vector<std::string> &paths)
    {
        for (const auto &p : paths) {
            if (p.back() == '/')
                ASSERT_EQ(mkdir((root_ + "/" + p).c_str(), 0755), 0) << p;
            else
                write_file(root_ + "/" + p, "data of " + p);
        }
    }
    std::set<std::string> walk(const char *start = ".")
    {
        names_.clear();
        delete_tree();
        tree_add(start);
        tree_walk(collect);
        return std::set<std::string>(names_.begin(), names_.end());
    }

    ScratchDir dir_;
    std::string root_;
    std::vector<std::string> names_;
    MessageCapture messages_;

  private:
    char cwd_[1024];
    cmd_flags saved_flags_;
    time_select saved_ts_;
    char saved_mode_ = '?';
    int saved_level_ = 2;
    int saved_depth_ = -1;
};

using names = std::set<std::string>;

TEST_F(Walk, EveryEntryBelowTheStartOnce)
{
    make({"a/", "a/b/", "a/b/f1", "a/f2", "top"});
    EXPECT_EQ(walk(), (names{".", "./a", "./a/b", "./a/b/f1", "./a/f2", "./top"}));
    EXPECT_EQ(names_.size(), 6u);
    EXPECT_EQ(walk("a/b"), (names{"a", "a/b", "a/b/f1"}));
    EXPECT_EQ(messages_.take(), "");
}

TEST_F(Walk, SelectionTable)
{
    make({"keep/", "keep/one", "skip/", "skip/two", "x.tmp", "deep/", "deep/er/", "deep/er/f",
          "My Folder/", "My Folder/f"});
    struct {
        const char *label;
        void (*setup)();
        names expect;
    } cases[] = {
        {"-X pattern", [] { exclude_path("skip"); flags.Xflag = 1; },
         {".", "./keep", "./keep/one", "./x.tmp", "./deep", "./deep/er", "./deep/er/f",
          "./My Folder", "./My Folder/f"}},
        {"-X with blanks", [] { exclude_path("My Folder"); flags.Xflag = 1; },
         {".", "./keep", "./keep/one", "./skip", "./skip/two", "./x.tmp", "./deep", "./deep/er",
          "./deep/er/f"}},
        {"-X everything: the start stays", [] { exclude_path("*"); flags.Xflag = 1; }, {"."}},
        {"-U 1", [] { flags.Uflag = 1; info.max_dir_depth = 1; },
         {".", "./keep", "./keep/one", "./skip", "./skip/two", "./x.tmp", "./deep", "./deep/er",
          "./My Folder", "./My Folder/f"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        free_patterns();
        flags.Xflag = flags.Uflag = 0;
        c.setup();
        EXPECT_EQ(walk(), c.expect);
    }
}

TEST_F(Walk, PatternFileExcludesAFolderWithoutEnteringIt)
{
    make({"Volumes/", "Volumes/Backup/", "Volumes/Backup/f", "a.o", "b.c"});
    write_file(dir_.file("qelxpat"), "xs /Volumes\nxr \\\\.o$\n");
    free(info.qel_xpat);
    info.qel_xpat = strdup(dir_.file("qelxpat").c_str());
    flags.QXflag = 1;
    read_xpat();
    flags.vflag = 4; // skip reports are shown from four -v on
    messages_.take();
    EXPECT_EQ(walk(), (names{".", "./b.c"}));
    std::string shown = messages_.take();
    EXPECT_NE(shown.find("qel: [I245] \"./Volumes\": skipped file, excluded by -QX option\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("Backup"), std::string::npos); // never entered
    free(info.qel_xpat);
    info.qel_xpat = nullptr;
}

TEST_F(Walk, IncrementalByReferenceAndBackupTime)
{
    if (!attributes_work(root_))
        GTEST_SKIP() << "the scratch folder's file system keeps no user extended attributes";
    make({"new", "old_never_archived", "old_archived", "olddir/", "olddir/newfile",
          "olddir/oldfile", "newdir/"});
    for (const char *p : {"old_never_archived", "old_archived", "olddir/oldfile", "olddir", "."})
        age_file(root_ + "/" + p, 3600);
    for (const char *p : {"./old_archived", "./olddir/oldfile", "./olddir", "."})
        ASSERT_TRUE(stamp(p));
    write_file(dir_.file("marker"), "");
    age_file(dir_.file("marker"), 1800);
    struct stat mst;
    ASSERT_EQ(stat(dir_.file("marker").c_str(), &mst), 0);

    flags.nflag = 1;
    flags.PPflag = 1;
    ts.ntime = mst.st_mtime;
    ts.use_mod_time = 1;
    ts.use_backup_time = 1;
    // Old entries with a stamp stay out; the old folder is not archived
    // but its new file is found.
    EXPECT_EQ(walk(), (names{"./new", "./old_never_archived", "./olddir/newfile", "./newdir"}));

    // Without the backup-time rule only the modification time counts.
    ts.use_backup_time = 0;
    EXPECT_EQ(walk(), (names{"./new", "./olddir/newfile", "./newdir"}));

    // A missing marker leaves the reference at 0: everything.
    ts.ntime = 0;
    ts.use_backup_time = 1;
    EXPECT_EQ(walk(), (names{".", "./new", "./old_never_archived", "./old_archived", "./olddir",
                             "./olddir/newfile", "./olddir/oldfile", "./newdir"}));

    // "!" turns the test round.
    ts.ntime = mst.st_mtime;
    ts.select_older = 1;
    EXPECT_EQ(walk(), (names{".", "./old_archived", "./olddir", "./olddir/oldfile"}));
}

// Gives every entry below root (links too) the modification time `age`
// seconds in the past.
void age_tree(const std::string &root, int age)
{
    DIR *d = opendir(root.c_str());
    ASSERT_NE(d, nullptr) << root;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = root + "/" + name;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        if (S_ISDIR(st.st_mode))
            age_tree(path, age);
        age_file(path, age);
    }
    closedir(d);
}

// Waits until a change made now gets a change time clearly later than the
// pass that has just ended stamped (the file system's clock may lag the
// one the stamps are written with by a tick).
void wait_past_stamps(const std::string &probe)
{
    struct timespec end;
    clock_gettime(CLOCK_REALTIME, &end);
    int64_t past = (int64_t)end.tv_sec * 1000000000 + end.tv_nsec + 20000000;
    for (;;) {
        write_file(probe, "");
        struct stat st;
        ASSERT_EQ(stat(probe.c_str(), &st), 0);
        if ((int64_t)st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec > past)
            break;
        usleep(2000);
    }
    unlink(probe.c_str());
}

// After a whole archive (the engine itself, which stamps every entry), an
// incremental walk takes every entry whose path, contents, mode or owner
// changed since, with everything below a folder that was moved, and leaves
// the rest. Each case lives in a folder of its own.
TEST_F(Walk, IncrementalTakesRenamedMovedAndChangedEntries)
{
    if (!attributes_work(root_))
        GTEST_SKIP() << "the scratch folder's file system keeps no user extended attributes";
    // Entries: "name/" a folder, "name@text" a symbolic link, "name|" a pipe.
    struct Case {
        const char *label;
        std::vector<std::string> entries;
        void (*change)();  // run in the case's folder
        names taken, left;  // ".": the case's folder
        bool as_root;
        Case(const char *label, std::vector<std::string> entries, void (*change)(), names taken, names left,
             bool as_root = false)
            : label(label), entries(std::move(entries)), change(change), taken(std::move(taken)),
              left(std::move(left)), as_root(as_root)
        {
        }
    } cases[] = {
        {"file renamed", {"a.txt", "b"}, [] { rename("a.txt", "renamed.txt"); },
         {".", "renamed.txt"}, {"b"}},
        {"file moved into another folder", {"f", "to/", "to/other"},
         [] { rename("f", "to/f"); }, {".", "to", "to/f"}, {"to/other"}},
        {"file moved over another", {"notes.old", "notes.txt", "x"},
         [] { rename("notes.old", "notes.txt"); }, {".", "notes.txt"}, {"x"}},
        {"logs rotated", {"syslog", "syslog.1", "syslog.2"},
         [] {
             rename("syslog.2", "syslog.3");
             rename("syslog.1", "syslog.2");
             rename("syslog", "syslog.1");
         },
         {".", "syslog.1", "syslog.2", "syslog.3"}, {}},
        {"folder renamed", {"Photos/", "Photos/p", "Photos/sub/", "Photos/sub/q", "Photos/l@p", "Photos/pipe|"},
         [] { rename("Photos", "Pictures"); },
         {".", "Pictures", "Pictures/p", "Pictures/sub", "Pictures/sub/q", "Pictures/l", "Pictures/pipe"}, {}},
        {"folder renamed deep down, then changed inside",
         {"a/", "a/keep", "a/b/", "a/b/c/", "a/b/c/f", "a/b/c/g", "a/b/c/d/", "a/b/c/d/h"},
         [] {
             rename("a/b/c", "a/b/c2");
             write_file("a/b/c2/f", "new contents");
         },
         {"a/b", "a/b/c2", "a/b/c2/f", "a/b/c2/g", "a/b/c2/d", "a/b/c2/d/h"}, {".", "a", "a/keep"}},
        {"folder moved into another", {"from/", "from/f", "into/"},
         [] { rename("from", "into/from"); }, {".", "into", "into/from", "into/from/f"}, {}},
        {"link renamed", {"target", "l@target"}, [] { rename("l", "l2"); }, {".", "l2"}, {"target"}},
        {"mode changed", {"key.pem", "other"}, [] { chmod("key.pem", 0600); }, {"key.pem"},
         {".", "other"}},
        {"folder mode changed", {"d/", "d/f"}, [] { chmod("d", 0700); }, {"d"}, {".", "d/f"}},
        {"owner changed", {"owned", "other", "l@other"},
         [] {
             lchown("owned", 1, 1);
             lchown("l", 2, 2);
         },
         {"owned", "l"}, {".", "other"}, true},
        {"nothing changed", {"same", "sub/", "sub/same", "sub/l@same", "sub/pipe|"}, [] {}, {},
         {".", "same", "sub", "sub/same", "sub/l", "sub/pipe"}},
        {"stamps of an earlier build", {"old", "dir/", "dir/inside"},
         [] {
             // Dated well after the change that writing them makes.
             for (const char *p : {"old", "dir"}) {
                 struct stat st;
                 lstat(p, &st);
                 std::string text = std::to_string(time(nullptr) + 3600) + ":" +
                                    std::to_string(st.st_ino);
                 setxattr(p, "user.qel.btime", text.data(), text.size(), 0);
             }
         },
         {"old", "dir", "dir/inside"}, {"."}},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string folder = "case" + std::to_string(n++);
        make({folder + "/"});
        for (const std::string &e : c.entries) {
            std::string path = root_ + "/" + folder + "/" + e;
            size_t at = e.find('@');
            if (at != std::string::npos)
                ASSERT_EQ(symlink(e.substr(at + 1).c_str(), path.substr(0, path.size() - (e.size() - at)).c_str()), 0);
            else if (e.back() == '|')
                ASSERT_EQ(mkfifo(path.substr(0, path.size() - 1).c_str(), 0644), 0);
            else
                make({folder + "/" + e});
        }
    }
    age_tree(root_, 3600);
    QelCall full;
    full.args = {"-c", "-f", dir_.file("full.qel"), "."};
    full.cwd = root_;
    QelRun r = run_engine(dir_, full);
    ASSERT_EQ(r.status, 0) << r.err;
    wait_past_stamps(dir_.file("probe"));

    n = 0;
    for (const Case &c : cases) {
        std::string folder = root_ + "/case" + std::to_string(n++);
        if (c.as_root && geteuid() != 0)
            continue;
        ASSERT_EQ(chdir(folder.c_str()), 0);
        c.change();
    }
    ASSERT_EQ(chdir(root_.c_str()), 0);
    flags.nflag = 1;
    ts.ntime = time(nullptr) - 1800;
    ts.use_mod_time = 1;
    ts.use_backup_time = 1;
    names got = walk();

    n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string folder = "./case" + std::to_string(n++);
        if (c.as_root && geteuid() != 0)
            continue;
        auto name = [&](const std::string &rel) { return rel == "." ? folder : folder + "/" + rel; };
        for (const std::string &rel : c.taken)
            EXPECT_EQ(got.count(name(rel)), 1u) << rel << " was left out";
        for (const std::string &rel : c.left)
            EXPECT_EQ(got.count(name(rel)), 0u) << rel << " was taken";
    }
}

TEST_F(Walk, OwnerSelection)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving files away needs root";
    make({"mine", "theirs", "sub/", "sub/mine2"});
    ASSERT_EQ(chown((root_ + "/mine").c_str(), 4321, 4321), 0);
    ASSERT_EQ(chown((root_ + "/sub/mine2").c_str(), 4321, 4321), 0);
    flags.oflag = 1;
    int32_t saved = uid;
    uid = 4321;
    // Folders of another owner are passed through, not archived.
    EXPECT_EQ(walk(), (names{"./mine", "./sub/mine2"}));
    uid = saved;
}

TEST_F(Walk, MountPointIsAnEmptyDirectoryWithDashM)
{
    make({"Volumes/", "Volumes/Backup/", "file"});
    std::string mnt = root_ + "/Volumes/Backup";
    if (mount("qeltest", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a file system here: " << strerror(errno);
    write_file(mnt + "/inside", "on the other volume");
    flags.mflag = 1;
    names with_m = walk();
    flags.mflag = 0;
    names without_m = walk();
    umount2(mnt.c_str(), MNT_DETACH);
    EXPECT_EQ(with_m, (names{".", "./Volumes", "./Volumes/Backup", "./file"}));
    EXPECT_EQ(without_m.count("./Volumes/Backup/inside"), 1u);
}

TEST_F(Walk, MountedStartIsEntered)
{
    make({"vol/"});
    std::string mnt = root_ + "/vol";
    if (mount("qeltest", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a file system here: " << strerror(errno);
    write_file(mnt + "/inside", "x");
    flags.mflag = 1;
    names got = walk("vol");
    umount2(mnt.c_str(), MNT_DETACH);
    EXPECT_EQ(got, (names{"vol", "vol/inside"}));
}

TEST_F(Walk, HardLinksAndUnresolvedCount)
{
    make({"a", "d/"});
    ASSERT_EQ(link((root_ + "/a").c_str(), (root_ + "/d/b").c_str()), 0);
    ASSERT_EQ(link((root_ + "/a").c_str(), dir_.file("outside").c_str()), 0);
    make({"single"});
    static std::vector<std::pair<std::string, std::string>> *seen;
    std::vector<std::pair<std::string, std::string>> got;
    seen = &got;
    tree_add(".");
    tree_walk([](finfo *fip) {
        if (!S_ISDIR((mode_t)fip->bstatp->bst_mode) && fip->bstatp->bst_nlink > 1) {
            const char *first = add_link(fip);
            seen->push_back({fip->fname, first ? first : ""});
        }
    });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].second, "");            // the first name is remembered
    EXPECT_EQ(got[1].second, got[0].first); // the second links to it
    unresolved();
    EXPECT_EQ(messages_.take(),
              "qel: [I049] \"" + got[0].first + "\": attention - 1 unresolved link(s)\n");
    free_list();
}

TEST_F(Walk, UnreadableFolderIsReportedAndTheWalkGoesOn)
{
    make({"a/", "closed/", "closed/secret", "z"});
    chmod(root_.c_str(), 0755);
    chmod(dir_.path().c_str(), 0755);
    chmod((root_ + "/closed").c_str(), 0);
    // Root reads every folder; the child gives up its privileges first.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(3);
            MessageCapture m;
            names got = walk();
            std::string text = m.take();
            fprintf(stderr, "%s", text.c_str());
            for (const auto &n : got)
                fprintf(stderr, "walked %s\n", n.c_str());
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        "\\[W058\\] \"./closed\": can't access for read(.|\n)*walked ./z\n");
    chmod((root_ + "/closed").c_str(), 0755);
}

TEST_F(Walk, ReadingSideClassification)
{
    qel_mode = 'x';
    delete_tree();
    tree_add("a");
    tree_add("b/c");
    auto type_of = [](const char *name) {
        bstat st{};
        finfo f{};
        char buf[1024];
        snprintf(buf, sizeof buf, "%s", name);
        f.fname = buf;
        f.bstatp = &st;
        return path_type(&f);
    };
    clear_tree();
    EXPECT_EQ(type_of("./a"), PT_NAMED);
    EXPECT_EQ(type_of("/a/x"), PT_BELOW);
    EXPECT_EQ(type_of("b"), PT_ABOVE);
    EXPECT_EQ(type_of("zz"), PT_UNWANTED);
    EXPECT_EQ(type_of("b/c"), PT_NAMED);
    // Every name has been matched and no wildcard was used: nothing later
    // can be wanted.
    EXPECT_EQ(type_of("q"), PT_DONE);

    clear_tree();
    EXPECT_EQ(type_of("a"), PT_NAMED);
    std::vector<std::string> missing;
    static std::vector<std::string> *out;
    out = &missing;
    nodes_ignored([](const char *p) { out->push_back(p); });
    EXPECT_EQ(missing, (std::vector<std::string>{"b/c"}));

    delete_tree();
    tree_add("d*");
    clear_tree();
    EXPECT_EQ(type_of("dx/y"), PT_BELOW);
    EXPECT_EQ(type_of("e"), PT_UNWANTED); // a wildcard matched: never done
    EXPECT_EQ(wildcards, 1);

    delete_tree();
    tree_add("/");
    clear_tree();
    out->clear();
    nodes_ignored([](const char *p) { out->push_back(p); });
    EXPECT_EQ(missing, (std::vector<std::string>{"/"}));
}

TEST_F(Walk, BadWildcardInTheTreeEndsTheRun)
{
    qel_mode = 't';
    tree_add("a[b");
    clear_tree();
    bstat st{};
    finfo f{};
    char name[] = "x";
    f.fname = name;
    f.bstatp = &st;
    EXPECT_EXIT(
        {
            errfp = stderr;
            path_type(&f);
        },
        ::testing::ExitedWithCode(2),
                "\\[E055\\] error - illegal wildcard pattern: \"a\\[b\", missing right bracket");
}

TEST(PathHelpers, DepthNormalizeMatch)
{
    struct {
        const char *path;
        int depth;
    } depths[] = {{"", -1}, {"a", 0}, {"./a/b", 1}, {"/a/b/c", 2}, {"a/b", 1}, {".", 0}};
    for (const auto &d : depths)
        EXPECT_EQ(dir_depth(d.path), d.depth) << d.path;

    struct {
        const char *path;
        int level;
        const char *out;
    } norms[] = {{"./a", 0, "./a"}, {"./a", 1, "a"},  {"/a", 1, "/a"},
                 {"/a", 2, "a"},    {"./a", 2, "a"},  {".//a", 2, "/a"}};
    for (const auto &n : norms)
        EXPECT_STREQ(path_normalize(n.path, n.level), n.out) << n.path << " " << n.level;
    EXPECT_EQ(path_normalize((const char *)nullptr, 2), nullptr);
    EXPECT_TRUE(path_match("./etc/x", "/etc/x", 2));
    EXPECT_FALSE(path_match("./etc/x", "/etc/x", 1));
}

TEST(PathHelpers, ConditionalLinks)
{
    EXPECT_EQ(iscondlink(" 1:/usr/5bin/ls 2:/usr/ucb/ls"), 1);
    EXPECT_EQ(iscondlink("/plain/target"), 0);
    EXPECT_STREQ(univlink(" 2:/ucb/x 1:/att/x"), "/att/x");
    EXPECT_STREQ(univlink("/plain"), "/plain");
    EXPECT_STREQ(namelink(" 1:/a 2:/b"), " att:/a ucb:/b");
    EXPECT_STREQ(namelink(" 2:/b 1:/a"), " ucb:/b att:/a");
    EXPECT_STREQ(namelink("/plain"), "/plain");
}

} // namespace
