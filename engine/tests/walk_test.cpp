// The create-side walk with its selection tests, the name tree of the
// reading side, hard links and the path helpers.
#include "walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <set>
#include <string>
#include <thread>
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
#include "startup.h"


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
    // What an incremental walk (-n) takes against a reference file of that
    // time: by modification time and backup stamp.
    std::set<std::string> walk_since(const struct timespec &reference, walk_handler handler = collect)
    {
        flags.nflag = 1;
        ts.ntime = reference.tv_sec;
        ts.ntime_ns = (int32_t)reference.tv_nsec;
        ts.use_mod_time = 1;
        ts.use_backup_time = 1;
        return walk(".", handler);
    }
    std::set<std::string> walk(const char *start = ".", walk_handler handler = collect)
    {
        names_.clear();
        delete_tree();
        tree_add(start);
        tree_walk(handler);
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

// Collects what the walk hands over and stamps it, as the create pass does
// once an entry is in the archive (the folder the copy is made in is not
// archived itself).
void collect_and_stamp(finfo *fip)
{
    collect(fip);
    if (strcmp(fip->fname, ".") != 0)
        stamp(fip->fname);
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

// Ages every entry below root by `age` seconds and archives the tree whole
// with the engine, which stamps every entry as a full clone does; then waits
// until a change made next counts as one.
void archive_whole(ScratchDir &dir, const std::string &root, int age)
{
    age_tree(root, age);
    QelCall full;
    full.args = {"-c", "-f", dir.file("full.qel"), "."};
    full.cwd = root;
    QelRun r = run_engine(dir, full);
    ASSERT_EQ(r.status, 0) << r.err;
    wait_past_stamps(dir.file("probe"));
}

// A name in a folder of the walk ("." the folder itself).
std::string in_folder(const std::string &folder, const std::string &rel)
{
    return rel == "." ? folder : folder + "/" + rel;
}

// After a whole archive (the engine itself, which stamps every entry), an
// incremental walk that stamps what it takes, as the create pass does,
// takes every entry whose path, contents, mode or owner changed since, with
// everything below a folder that was moved, and every name of a file it
// takes, and leaves the rest. Each case lives in a folder of its own.
TEST_F(Walk, IncrementalTakesRenamedMovedAndChangedEntries)
{
    if (!attributes_work(root_))
        GTEST_SKIP() << "the scratch folder's file system keeps no user extended attributes";
    // Entries: "name/" a folder, "name@text" a symbolic link, "name|" a pipe,
    // "name=other" another name of the file other.
    struct Case {
        const char *label;
        std::vector<std::string> entries;
        void (*change)();  // run in the case's folder
        names taken, left;  // ".": the case's folder
        bool as_root = false;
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
        {"names added to a file", {"f.txt", "sub/", "sub/keep"},
         [] {
             link("f.txt", "f2.txt");
             link("f.txt", "sub/f3.txt");
         },
         {".", "f.txt", "f2.txt", "sub", "sub/f3.txt"}, {"sub/keep"}},
        {"a file of three names given a new mode", {"a", "b=a", "d/", "d/c=a", "other"},
         [] { chmod("d/c", 0600); }, {"a", "b", "d/c"}, {".", "d", "other"}},
        {"nothing changed in a file of two names", {"x", "y=x"}, [] {}, {}, {".", "x", "y"}},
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
            size_t eq = e.find('=');
            if (at != std::string::npos)
                ASSERT_EQ(symlink(e.substr(at + 1).c_str(), path.substr(0, path.size() - (e.size() - at)).c_str()), 0);
            else if (eq != std::string::npos)
                ASSERT_EQ(link((root_ + "/" + folder + "/" + e.substr(eq + 1)).c_str(),
                               path.substr(0, path.size() - (e.size() - eq)).c_str()),
                          0)
                    << e;
            else if (e.back() == '|')
                ASSERT_EQ(mkfifo(path.substr(0, path.size() - 1).c_str(), 0644), 0);
            else
                make({folder + "/" + e});
        }
    }
    ASSERT_NO_FATAL_FAILURE(archive_whole(dir_, root_, 3600));

    n = 0;
    for (const Case &c : cases) {
        std::string folder = root_ + "/case" + std::to_string(n++);
        if (c.as_root && geteuid() != 0)
            continue;
        ASSERT_EQ(chdir(folder.c_str()), 0);
        c.change();
    }
    ASSERT_EQ(chdir(root_.c_str()), 0);
    names got = walk_since({time(nullptr) - 1800, 0}, collect_and_stamp);

    n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string folder = "./case" + std::to_string(n++);
        if (c.as_root && geteuid() != 0)
            continue;
        for (const std::string &rel : c.taken)
            EXPECT_EQ(got.count(in_folder(folder, rel)), 1u) << rel << " was left out";
        for (const std::string &rel : c.left)
            EXPECT_EQ(got.count(in_folder(folder, rel)), 0u) << rel << " was taken";
    }
}

// The reference of an update records when the run it marks completed. The
// stamps a later run wrote vouch for nothing when that run never completed
// (cancelled, failed, killed): the next update takes what it stamped, and
// carries whole again a folder it carried whole, though it was cut off
// before the folder's contents. Stamps of the completed run keep vouching.
TEST_F(Walk, StampsOfARunThatNeverCompletedVouchForNothing)
{
    if (!attributes_work(root_))
        GTEST_SKIP() << "the scratch folder's file system keeps no user extended attributes";
    make({"keep", "dir/", "dir/old", "moved/", "moved/a", "moved/sub/", "moved/sub/b", "into/", "name.before",
          "mode.txt"});
    ASSERT_EQ(symlink("a", (root_ + "/moved/l").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(archive_whole(dir_, root_, 7200));
    // That clone completed now: its marker records it.
    struct timespec completed;
    clock_gettime(CLOCK_REALTIME, &completed);
    const std::string marker = dir_.file("marker");
    char record[64];
    snprintf(record, sizeof record, "completed %lld.%09ld\n", (long long)completed.tv_sec, completed.tv_nsec);
    write_file(marker, record);
    age_file(marker, 3600);

    // New files with old times (as a restore leaves them), a new name, a
    // new mode, a folder moved.
    make({"dir/new1", "dir/new2"});
    age_file(root_ + "/dir/new1", 7200);
    age_file(root_ + "/dir/new2", 7200);
    ASSERT_EQ(rename((root_ + "/name.before").c_str(), (root_ + "/name.after").c_str()), 0);
    ASSERT_EQ(chmod((root_ + "/mode.txt").c_str(), 0600), 0);
    ASSERT_EQ(rename((root_ + "/moved").c_str(), (root_ + "/into/moved").c_str()), 0);
    wait_past_stamps(dir_.file("probe"));
    // An update stamps them and is cut off before the moved folder's
    // contents; it never completes, so the marker stays.
    QelCall unfinished;
    unfinished.args = {"-c", "-n", marker, "-X", "./into/moved/*", "-f", "/dev/null", "."};
    unfinished.cwd = root_;
    QelRun r = run_engine(dir_, unfinished);
    ASSERT_EQ(r.status, 0) << r.err;
    backup_stamp moved{};
    ASSERT_EQ(attr_read_backup_stamp((root_ + "/into/moved").c_str(), &moved), 0);
    EXPECT_TRUE(moved.carried);

    const names changed = {"./dir", "./dir/new1", "./dir/new2", "./name.after", "./mode.txt", "./into",
                           "./into/moved", "./into/moved/a", "./into/moved/sub", "./into/moved/sub/b",
                           "./into/moved/l"};
    flags.nflag = 1;
    init_time(marker.c_str());
    ASSERT_EQ(ts.completed_ns, (int64_t)completed.tv_sec * 1000000000 + completed.tv_nsec);
    names got = walk();
    for (const std::string &name : changed)
        EXPECT_EQ(got.count(name), 1u) << name << " was left out";
    for (const char *name : {"./keep", "./dir/old"})
        EXPECT_EQ(got.count(name), 0u) << name << " was taken, though unchanged";

    // A marker that records no completion (an earlier build's): every
    // stamp vouches, as it always did.
    write_file(marker, "");
    age_file(marker, 3600);
    init_time(marker.c_str());
    ASSERT_EQ(ts.completed_ns, 0);
    got = walk();
    for (const char *name : {"./dir/new1", "./name.after", "./mode.txt", "./into/moved/a"})
        EXPECT_EQ(got.count(name), 0u) << name << " was taken";
}

// What a reference file's text records as the completion of its run: one
// line, exactly; anything else records none.
TEST_F(Walk, AReferenceRecordsItsCompletionInOneExactLine)
{
    const std::string marker = dir_.file("marker");
    const struct {
        std::string text;
        int64_t completed_ns;
    } cases[] = {
        {"completed 1797000000.123456789\n", 1797000000123456789},
        {"completed 1797000000.000000001", 1797000000000000001},
        {"", 0},
        {"\n", 0},
        {"completed 1797000000.12345678\n", 0},
        {"completed 1797000000.1234567890\n", 0},
        {"completed -1797000000.123456789\n", 0},
        {"completed +1797000000.123456789\n", 0},
        {"completed 1797000000.-23456789\n", 0},
        {"completed 1797000000123456789\n", 0},
        {"completed .123456789\n", 0},
        {"completed 1797000000.123456789\n\n", 0},
        {"completed 1797000000.123456789 extra\n", 0},
        {"Completed 1797000000.123456789\n", 0},
        {"completed 99999999999999.123456789\n", 0},
        {"completed 9223372035.999999999\n", 9223372035999999999},
        {"completed 9223372036.000000000\n", 0},
        {"completed 09223372035.999999999\n", 0},
        {"completed 1797000000.123456789\n" + std::string(64, 'x'), 0},
    };
    flags.nflag = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        write_file(marker, c.text);
        ts.completed_ns = -1;
        init_time(marker.c_str());
        EXPECT_EQ(ts.completed_ns, c.completed_ns);
    }
    // A date given as text, and a reference that is no plain file, record none.
    for (const std::string &reference : {std::string("2001-01-01"), dir_.file("")}) {
        ts.completed_ns = -1;
        init_time(reference.c_str());
        EXPECT_EQ(ts.completed_ns, 0) << reference;
    }
}

// Clock readings in nanoseconds.
int64_t clock_ns(clockid_t clock)
{
    struct timespec t;
    clock_gettime(clock, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// The moment the entry's backup stamp was written, and the first change
// time it does not vouch for; -1 without a stamp.
int64_t stamped_at(const std::string &path)
{
    backup_stamp st{};
    if (attr_read_backup_stamp(path.c_str(), &st) != 0 || st.kind == STAMP_NONE)
        return -1;
    return st.seconds * 1000000000 + st.nanoseconds;
}
int64_t changes_seen_from(const std::string &path)
{
    backup_stamp st{};
    if (attr_read_backup_stamp(path.c_str(), &st) != 0 || st.kind != STAMP_TIMED)
        return -1;
    return st.changed_from_seconds * 1000000000 + st.changed_from_nanoseconds;
}

// Waits until the kernel's coarse clock, which the file system dates
// changes by, has reached `at`.
void wait_for_coarse_clock(int64_t at)
{
    while (clock_ns(CLOCK_REALTIME_COARSE) < at) {
        struct timespec nap = {0, 100000};
        nanosleep(&nap, nullptr);
    }
}

// What a user may do to an archived file, in the file's folder ("f"), and
// which names of the folder an incremental walk must then take ("." the
// folder itself) and leave.
struct EditOfFile {
    const char *label;
    void (*edit)();
    std::vector<std::string> taken, left;
};
const EditOfFile edits_of_a_file[] = {
    {"new mode", [] { chmod("f", 0600); }, {"f"}, {"."}},
    {"renamed", [] { rename("f", "g"); }, {".", "g"}, {}},
    {"contents rewritten", [] { write_file("f", "new contents"); }, {"f"}, {"."}},
    {"another name", [] { link("f", "f2"); }, {".", "f", "f2"}, {}},
};

// The folder of an edit's round.
std::string edited(size_t e, int round) { return "./edit" + std::to_string(e) + "-" + std::to_string(round); }

// A change made as soon as the file system's clock has left the tick of
// the file's stamp (has reached the first change time the stamp does not
// vouch for) is taken; so is a new content in the same second as the
// reference time. The stamp's own write is not a change.
TEST_F(Walk, AChangeOnceTheClockHasLeftTheTickOfItsStampIsTaken)
{
    if (!attributes_work(root_))
        GTEST_SKIP() << "the scratch folder's file system keeps no user extended attributes";
    constexpr int ROUNDS = 5;
    std::vector<std::string> unchanged;
    for (int round = 0; round < ROUNDS; round++) {
        std::string folder = "./same" + std::to_string(round);
        make({folder + "/", folder + "/f"});
        unchanged.push_back(folder);
        unchanged.push_back(folder + "/f");
        for (size_t e = 0; e < std::size(edits_of_a_file); e++)
            make({edited(e, round) + "/", edited(e, round) + "/f"});
    }
    // The reference: the moment the last clone started; it stamped what it
    // archived after that.
    struct timespec reference;
    clock_gettime(CLOCK_REALTIME, &reference);
    for (int round = 0; round < ROUNDS; round++)
        ASSERT_TRUE(stamp(unchanged[2 * round]) && stamp(unchanged[2 * round + 1]));
    for (size_t e = 0; e < std::size(edits_of_a_file); e++)
        for (int round = 0; round < ROUNDS; round++) {
            std::string folder = edited(e, round);
            ASSERT_TRUE(stamp(folder) && stamp(folder + "/f"));
            wait_for_coarse_clock(changes_seen_from(folder + "/f"));
            ASSERT_EQ(chdir(folder.c_str()), 0);
            edits_of_a_file[e].edit();
            ASSERT_EQ(chdir(root_.c_str()), 0);
        }

    names got = walk_since(reference);
    for (size_t e = 0; e < std::size(edits_of_a_file); e++) {
        const EditOfFile &edit = edits_of_a_file[e];
        SCOPED_TRACE(edit.label);
        for (int round = 0; round < ROUNDS; round++) {
            std::string folder = edited(e, round);
            for (const std::string &rel : edit.taken)
                EXPECT_EQ(got.count(in_folder(folder, rel)), 1u) << in_folder(folder, rel) << " was left out";
            for (const std::string &rel : edit.left)
                EXPECT_EQ(got.count(in_folder(folder, rel)), 0u) << in_folder(folder, rel) << " was taken";
        }
    }
    for (const std::string &name : unchanged)
        EXPECT_EQ(got.count(name), 0u) << name << " was taken, though unchanged";
}

// Measured on a busy machine: each kind of change made 10 ms after the
// stamp of the file it changes, many times, while other threads keep every
// processor busy and have the file system hand out fine change times.
// None may be missed.
TEST_F(Walk, ChangesTenMillisecondsAfterTheirStampAreTakenOnABusyMachine)
{
    if (!attributes_work(root_))
        GTEST_SKIP() << "the scratch folder's file system keeps no user extended attributes";
    constexpr int ROUNDS = 50;
    constexpr int64_t AFTER_NS = 10000000;
    for (size_t e = 0; e < std::size(edits_of_a_file); e++)
        for (int round = 0; round < ROUNDS; round++)
            make({edited(e, round) + "/", edited(e, round) + "/f"});

    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    unsigned cpus = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < 2 * cpus; i++)
        load.emplace_back([&stop, i, this] {
            if (i % 4 != 0) {
                volatile uint64_t spin = 0;
                while (!stop.load(std::memory_order_relaxed))
                    spin = spin + 1;
                return;
            }
            // A change right after a look at the file gets a fine change
            // time, which all later coarse ones must not be earlier than.
            std::string churn = dir_.file("churn" + std::to_string(i));
            int fd = open(churn.c_str(), O_CREAT | O_RDWR, 0644);
            struct stat st;
            for (unsigned n = 0; !stop.load(std::memory_order_relaxed); n++) {
                fstat(fd, &st);
                fchmod(fd, n % 2 ? 0600 : 0644);
            }
            close(fd);
        });

    struct timespec reference;
    clock_gettime(CLOCK_REALTIME, &reference);
    int64_t longest_ns = 0, lag_ns = 0;
    std::vector<std::string> unstamped;
    for (size_t e = 0; e < std::size(edits_of_a_file); e++)
        for (int round = 0; round < ROUNDS; round++) {
            std::string folder = edited(e, round);
            // A stamp whose write was held up too long is not kept: the
            // next run takes the file again, whatever was done to it.
            if (!stamp(folder) || !stamp(folder + "/f")) {
                unstamped.push_back(folder);
                continue;
            }
            int64_t at = stamped_at(folder + "/f") + AFTER_NS;
            struct timespec when = {(time_t)(at / 1000000000), (long)(at % 1000000000)};
            while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &when, nullptr) == EINTR) {
            }
            if (chdir(folder.c_str()) != 0)
                break;
            int64_t now = clock_ns(CLOCK_REALTIME);
            lag_ns = std::max(lag_ns, now - clock_ns(CLOCK_REALTIME_COARSE));
            edits_of_a_file[e].edit();
            longest_ns = std::max(longest_ns, now - (at - AFTER_NS));
            if (chdir(root_.c_str()) != 0)
                break;
        }
    stop = true;
    for (std::thread &t : load)
        t.join();
    ASSERT_EQ(chdir(root_.c_str()), 0);

    names got = walk_since(reference);
    int edits = 0, missed = 0;
    for (size_t e = 0; e < std::size(edits_of_a_file); e++) {
        const EditOfFile &edit = edits_of_a_file[e];
        int missed_here = 0, edits_here = 0;
        for (int round = 0; round < ROUNDS; round++) {
            std::string folder = edited(e, round);
            if (std::count(unstamped.begin(), unstamped.end(), folder))
                continue;
            edits_here++;
            for (const std::string &rel : edit.taken)
                if (!got.count(in_folder(folder, rel))) {
                    missed_here++;
                    break;
                }
        }
        printf("%-20s %d of %d missed\n", edit.label, missed_here, edits_here);
        edits += edits_here;
        missed += missed_here;
    }
    printf("%d edits 10 ms or more after their stamp (at most %.1f ms after; the coarse "
           "clock up to %.1f ms behind), %d missed; %zu stamps not kept\n",
           edits, longest_ns / 1e6, lag_ns / 1e6, missed, unstamped.size());
    EXPECT_EQ(missed, 0);
    // A stamp is seldom given up; if most were, this measured nothing.
    EXPECT_GT(edits, (int)std::size(edits_of_a_file) * ROUNDS / 2);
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

// The names of a file met one by one, in the order of a table: each later
// name is recorded under the first, and the report after the pass names
// every first name whose count did not come out even, newest first, with
// the count of the names not met (49) or met beyond it (79). A name met
// through a record that lacks the full device and inode looks them up.
TEST_F(Walk, LinkRecordsAndTheirReportFollowTheOrderMet)
{
    make({"g1", "g2", "g3", "g4", "d/"});
    auto add = [&](const char *from, const char *to) {
        ASSERT_EQ(link((root_ + "/" + from).c_str(), (root_ + "/" + to).c_str()), 0) << to;
    };
    add("g1", "d/g1b");
    add("g1", "d/g1c");
    add("g2", "d/g2b");
    add("g3", "d/g3b");
    add("g3", "d/g3c");  // three names, though the first was met with two
    add("g4", "d/g4b");
    add("g4", "d/g4c");
    add("g4", "d/g4d");
    struct Met {
        const char *name;
        const char *first;     // "" where the name is the first met
        uint32_t nlink;        // the count the record states, 0: the file's own
        bool ident;            // met through the walk's stat
    } met[] = {
        {"g1", "", 0, true},      {"g3", "", 2, true},       {"d/g2b", "", 0, true},
        {"d/g3b", "g3", 0, true}, {"g4", "", 0, false},      {"g2", "d/g2b", 0, true},
        {"d/g4c", "g4", 0, true}, {"d/g3c", "g3", 0, false}, {"d/g4b", "g4", 0, false},
    };
    for (const Met &m : met) {
        SCOPED_TRACE(m.name);
        static bstat rec;
        char buf[256];
        snprintf(buf, sizeof buf, "%s", m.name);
        finfo f;
        finfo_init(&f, buf, &rec);
        ASSERT_TRUE(fipstat(&f, 0));
        if (m.nlink)
            rec.bst_nlink = m.nlink;
        f.ident_known = m.ident;
        const char *first = add_link(&f);
        EXPECT_STREQ(first ? first : "", m.first);
    }
    unresolved();
    EXPECT_EQ(messages_.take(),
              "qel: [I049] \"g4\": attention - 1 unresolved link(s)\n"
              "qel: [I079] \"g3\": attention - 1 additional link(s) added while archiving\n"
              "qel: [I049] \"g1\": attention - 2 unresolved link(s)\n");
    free_list();
    unresolved();
    EXPECT_EQ(messages_.take(), "");
}

// Thousands of files met under two names each, the second names in
// another order than the first: every one is found under its own first
// name, and none is left over.
TEST_F(Walk, ManyLinkGroupsAreEachFoundUnderTheirFirstName)
{
    const int files = 3000;
    make({"a/", "b/"});
    for (int i = 0; i < files; i++) {
        std::string n = std::to_string(i);
        write_file(root_ + "/a/" + n, n);
        ASSERT_EQ(link((root_ + "/a/" + n).c_str(), (root_ + "/b/" + n).c_str()), 0);
    }
    auto meet = [](const std::string &name) {
        static bstat rec;
        static char buf[256];
        snprintf(buf, sizeof buf, "%s", name.c_str());
        finfo f;
        finfo_init(&f, buf, &rec);
        EXPECT_TRUE(fipstat(&f, 0)) << name;
        const char *first = add_link(&f);
        return std::string(first ? first : "");
    };
    for (int i = 0; i < files; i++)
        ASSERT_EQ(meet("a/" + std::to_string(i)), "") << i;
    for (int i = files - 1; i >= 0; i -= 2)
        ASSERT_EQ(meet("b/" + std::to_string(i)), "a/" + std::to_string(i));
    for (int i = 0; i < files; i += 2)
        ASSERT_EQ(meet("b/" + std::to_string(i)), "a/" + std::to_string(i));
    unresolved();
    EXPECT_EQ(messages_.take(), "");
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
