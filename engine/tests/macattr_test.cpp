// Mac attributes kept in extended attributes: creation and backup time,
// Finder information and the resource fork, on the memory backend and, where
// the file system has user attributes, on the real one.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <ctime>
#include <sys/xattr.h>
#include <unistd.h>

#include "fdpath.h"
#include "macattr.h"
#include "run_qel.h"
#include "syscalls.h"

namespace {

struct Backend {
    const char *name;
    const attr_backend *backend;
};

bool user_attributes_work(const std::string &dir)
{
    std::string probe = dir + "/probe";
    write_file(probe, "x");
    // Overlay file systems take user attributes but are never stamped.
    bool ok = setxattr(probe.c_str(), "user.qel.probe", "1", 1, 0) == 0 &&
              attr_system_backend.stampable(AT_FDCWD, probe.c_str(), 1);
    unlink(probe.c_str());
    return ok;
}

class MacAttributes : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override
    {
        if (GetParam().backend == &attr_system_backend && !user_attributes_work(dir.path()))
            GTEST_SKIP() << "no stampable user attributes on " << dir.path();
        attr_memory_clear();
        attr_use_backend(GetParam().backend);
        file = dir.file("file");
        write_file(file, "data");
    }
    void TearDown() override { attr_use_backend(nullptr); }

    struct Read {
        uint32_t length;
        attr_timespec crtime;
        unsigned char finder[32];
    };
    Read read_crtime_finder(const std::string &path)
    {
        attrlist al = {ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_CRTIME | ATTR_CMN_FNDRINFO, 0, 0, 0, 0};
        Read r = {};
        EXPECT_EQ(getattrlist(path.c_str(), &al, &r, sizeof r, FSOPT_NOFOLLOW), 0);
        return r;
    }
    int32_t read_btime(const std::string &path)
    {
        attrlist al = {ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_BKUPTIME, 0, 0, 0, 0};
        struct {
            uint32_t length;
            attr_timespec t;
        } r = {};
        if (getattrlist(path.c_str(), &al, &r, sizeof r, 0) != 0)
            return -1;
        EXPECT_EQ(r.length, 12u);
        return r.t.tv_sec;
    }
    int set_btime(const std::string &path, int32_t t)
    {
        attrlist al = {ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_BKUPTIME, 0, 0, 0, 0};
        attr_timespec ts = {t, 0};
        return setattrlist(path.c_str(), &al, &ts, sizeof ts, FSOPT_NOFOLLOW);
    }

    static ino_t ino_of(const std::string &path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    ScratchDir dir;
    std::string file;
};

TEST_P(MacAttributes, BackupTimeBelongsToTheFileItWasStampedOn)
{
    EXPECT_EQ(read_btime(file), 0);
    ASSERT_EQ(set_btime(file, 1234567), 0);
    EXPECT_EQ(read_btime(file), 1234567);

    // A stamp that names another inode counts as never backed up, as for a
    // copy that took the attributes along.
    std::string text = "1234567:999999999";
    ASSERT_EQ(GetParam().backend->set(AT_FDCWD, file.c_str(), "user.qel.btime", text.data(), text.size(),
                                      1),
              0);
    EXPECT_EQ(read_btime(file), 0);
    EXPECT_EQ(read_btime(dir.file("missing")), -1);
}

// The create pass's stamp tells when it was written, to the nanosecond, the
// first change time it does not vouch for (the next tick of the file
// system's clock, after the change time its own write gave the entry), and
// a folder's where; it is not written on an entry that changed since the
// pass looked at it.
TEST_P(MacAttributes, CreatePassStampTellsWhenAndWhereAndSkipsAChangedEntry)
{
    auto now = [] {
        struct timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
    };
    struct timespec res;
    ASSERT_EQ(clock_getres(CLOCK_REALTIME_COARSE, &res), 0);
    const int64_t tick = (int64_t)res.tv_sec * 1000000000 + res.tv_nsec;
    std::string folder = dir.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (const std::string &path : {file, folder}) {
        SCOPED_TRACE(path);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        stamp_request req{st.st_ino, st.st_ctim.tv_sec, (int32_t)st.st_ctim.tv_nsec, path == folder,
                          0x0123456789abcdefull, path == folder};
        int64_t before = now();
        ASSERT_EQ(attr_stamp(-1, path.c_str(), req), 0);
        int64_t after = now();
        backup_stamp got;
        ASSERT_EQ(attr_read_backup_stamp(path.c_str(), &got), 0);
        EXPECT_EQ(got.kind, STAMP_TIMED);
        int64_t at = got.seconds * 1000000000 + got.nanoseconds;
        EXPECT_LE(before, at);
        EXPECT_LE(at, after);
        int64_t changed_from = got.changed_from_seconds * 1000000000 + got.changed_from_nanoseconds;
        struct stat stamped;
        ASSERT_EQ(lstat(path.c_str(), &stamped), 0);
        EXPECT_LT((int64_t)stamped.st_ctim.tv_sec * 1000000000 + stamped.st_ctim.tv_nsec, changed_from);
        EXPECT_LE(changed_from, after + std::max<int64_t>(tick, 1000000));
        EXPECT_EQ(got.has_place, path == folder);
        if (path == folder) {
            EXPECT_EQ(got.place, 0x0123456789abcdefull);
            EXPECT_TRUE(got.carried);
        }

        // A new mode since the entry was looked at: the stamp stays as it was.
        ASSERT_EQ(chmod(path.c_str(), 0700), 0);
        EXPECT_EQ(attr_stamp(-1, path.c_str(), req), 1);
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(attr_stamp(fd, path.c_str(), req), 1);
        close(fd);
        backup_stamp again;
        ASSERT_EQ(attr_read_backup_stamp(path.c_str(), &again), 0);
        EXPECT_EQ(again.seconds, got.seconds);
        EXPECT_EQ(again.nanoseconds, got.nanoseconds);
    }

    backup_stamp none;
    EXPECT_EQ(attr_read_backup_stamp(dir.file("missing").c_str(), &none), -1);
}

// Stamps as every build wrote them: those of earlier builds say only that
// the file was archived once (and when, to the second); one that names
// another file, or no time at all, is none.
TEST_P(MacAttributes, StampsOfEveryBuildAreRead)
{
    const std::string ino = std::to_string(ino_of(file));
    const struct {
        std::string text;
        int kind;
        bool has_place;
        bool carried = false;
    } cases[] = {
        {"1234567:" + ino, STAMP_EARLIER, false},
        {"1234567:" + ino + ":000000123", STAMP_EARLIER, false},
        {"1234567:" + ino + ":000000123:0123456789abcdef", STAMP_EARLIER, false},
        {"1234567:" + ino + ":000000123:1234568:000000456", STAMP_TIMED, false},
        {"1234567:" + ino + ":000000123:1234568:000000456:0123456789abcdef", STAMP_TIMED, true},
        {"1234567:" + ino + ":12x:1234568:000000456", STAMP_EARLIER, false},
        {"1234567:" + ino + ":000000123:1234568:1000000000", STAMP_EARLIER, false},
        {"1234567:" + ino + ":000000123:1234568:000000456:0123456789abcdef:c", STAMP_TIMED, true, true},
        {"1234567:" + ino + ":000000123:1234568:000000456:place", STAMP_EARLIER, false},
        {"1234567:" + ino + ":000000123:1234568:000000456:0123456789abcdef:x", STAMP_EARLIER, false},
        {"1234567:" + ino + "1:000000123:1234568:000000456", STAMP_NONE, false},
        {"0:" + ino, STAMP_NONE, false},
        {"9223372036:" + ino, STAMP_NONE, false},
        {"1234567:" + ino + ":000000123:9223372036:000000456", STAMP_EARLIER, false},
        {"-5:" + ino, STAMP_NONE, false},
        {"1234567", STAMP_NONE, false},
        {"", STAMP_NONE, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(GetParam().backend->set(AT_FDCWD, file.c_str(), "user.qel.btime", c.text.data(),
                                          c.text.size(), 1),
                  0);
        attr_forget_listings();
        backup_stamp got;
        ASSERT_EQ(attr_read_backup_stamp(file.c_str(), &got), 0);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.seconds, c.kind == STAMP_NONE ? 0 : 1234567);
        EXPECT_EQ(read_btime(file), c.kind == STAMP_NONE ? 0 : 1234567);  // as -n reads it
        EXPECT_EQ(got.has_place, c.has_place);
        EXPECT_EQ(got.carried, c.carried);
        if (c.kind == STAMP_TIMED) {
            EXPECT_EQ(got.nanoseconds, 123);
            EXPECT_EQ(got.changed_from_seconds, 1234568);
            EXPECT_EQ(got.changed_from_nanoseconds, 456);
        }
        if (c.has_place) {
            EXPECT_EQ(got.place, 0x0123456789abcdefull);
        }
    }
}

TEST_P(MacAttributes, CreationTimeAndFinderInformationTravelTogether)
{
    Read before = read_crtime_finder(file);
    EXPECT_EQ(before.length, 44u);
    static const unsigned char zero[32] = {};
    EXPECT_EQ(memcmp(before.finder, zero, 32), 0);

    struct {
        attr_timespec crtime, btime;
        unsigned char finder[32];
    } all = {{1000000, 0}, {2000000, 0}, {}};
    memcpy(all.finder, "TEXTttxt", 8);
    attrlist al = {ATTR_BIT_MAP_COUNT, 0,
                   ATTR_CMN_CRTIME | ATTR_CMN_BKUPTIME | ATTR_CMN_FNDRINFO, 0, 0, 0, 0};
    ASSERT_EQ(setattrlist(file.c_str(), &al, &all, sizeof all, FSOPT_NOFOLLOW), 0);
    Read after = read_crtime_finder(file);
    EXPECT_EQ(after.crtime.tv_sec, 1000000);
    EXPECT_EQ(memcmp(after.finder, "TEXTttxt", 8), 0);
    EXPECT_EQ(read_btime(file), 2000000);

    // All-zero Finder information removes the attribute.
    memset(all.finder, 0, 32);
    ASSERT_EQ(setattrlist(file.c_str(), &al, &all, sizeof all, FSOPT_NOFOLLOW), 0);
    EXPECT_EQ(GetParam().backend->get(AT_FDCWD, file.c_str(), "user.qel.finderinfo", nullptr, 0, 1), -1);
}

// Reading attributes of a path that is not there fails like a stat of it,
// whichever attributes are asked for; a link that leads nowhere is there
// when it is not followed.
TEST_P(MacAttributes, ReadsFailWhereAStatFails)
{
    std::string dangling = dir.file("dangling");
    ASSERT_EQ(symlink("nowhere", dangling.c_str()), 0);
    struct {
        const char *label;
        std::string path;
        unsigned long options;
        int rc, err;
    } cases[] = {
        {"file", file, FSOPT_NOFOLLOW, 0, 0},
        {"file, followed", file, 0, 0, 0},
        {"missing", dir.file("missing"), FSOPT_NOFOLLOW, -1, ENOENT},
        {"below a file", file + "/below", 0, -1, ENOTDIR},
        {"dangling link", dangling, FSOPT_NOFOLLOW, 0, 0},
        {"dangling link, followed", dangling, 0, -1, ENOENT},
    };
    for (uint32_t bits : {ATTR_CMN_CRTIME | ATTR_CMN_FNDRINFO, (uint32_t)ATTR_CMN_FNDRINFO,
                          (uint32_t)ATTR_CMN_CRTIME, (uint32_t)ATTR_CMN_BKUPTIME}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.label) + " " + std::to_string(bits));
            attrlist al = {ATTR_BIT_MAP_COUNT, 0, bits, 0, 0, 0, 0};
            unsigned char buf[64] = {};
            errno = 0;
            EXPECT_EQ(getattrlist(c.path.c_str(), &al, buf, sizeof buf, c.options), c.rc);
            if (c.rc != 0) {
                EXPECT_EQ(errno, c.err);
            }
        }
    }
}

TEST_P(MacAttributes, ResourceForkThroughItsNamedForkPath)
{
    std::string fork = file + "/..namedfork/rsrc";
    ASSERT_TRUE(is_namedfork_path(fork.c_str()));
    int fd = s_open(fork.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[4000];
    EXPECT_EQ(read(fd, buf, sizeof buf), 0);
    s_close(fd);

    std::string payload(3000, 'r');
    payload[0] = 'R';
    fd = s_open(fork.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(s_writet(fd, payload.data(), payload.size(), 15), (ssize_t)payload.size());
    EXPECT_EQ(s_close(fd), 0);

    fd = s_opent(fork.c_str(), O_RDONLY, 0, 15);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(s_readt(fd, buf, sizeof buf, 15), 3000);
    EXPECT_EQ(std::string(buf, 3000), payload);
    s_close(fd);
    EXPECT_EQ(read_file(file), "data");

    EXPECT_EQ(s_open((dir.path() + "/..namedfork/rsrc").c_str(), O_RDONLY), -1);
    EXPECT_EQ(s_open((dir.file("missing") + "/..namedfork/rsrc").c_str(), O_RDONLY), -1);
}

// The names of a file's attributes are listed once and kept while the same
// path is asked about; what changes behind the calls' back must still show
// where a new entry begins, or once the name was removed or replaced.
TEST_P(MacAttributes, AttributesChangedByOthersShowAtTheNextEntry)
{
    const attr_backend *b = GetParam().backend;
    static const unsigned char zero[32] = {};
    read_btime(file);
    EXPECT_EQ(memcmp(read_crtime_finder(file).finder, zero, 32), 0);

    ASSERT_EQ(b->set(AT_FDCWD, file.c_str(), "user.qel.finderinfo", "FOUNDinfo-FOUNDinfo-FOUNDinfo-12", 32, 0),
              0);
    ASSERT_EQ(b->set(AT_FDCWD, file.c_str(), "user.qel.rsrc", "fork", 4, 1), 0);
    read_btime(file);  // the next entry
    EXPECT_EQ(memcmp(read_crtime_finder(file).finder, "FOUNDinfo", 9), 0);
    EXPECT_EQ(rsrc_get(file.c_str(), nullptr, 0), 4);

    ASSERT_EQ(b->remove(AT_FDCWD, file.c_str(), "user.qel.finderinfo", 0), 0);
    read_btime(file);
    EXPECT_EQ(memcmp(read_crtime_finder(file).finder, zero, 32), 0);

    // A name replaced through the services is looked at anew. (The memory
    // store knows a file by its inode number, which a new file may reuse.)
    if (b == &attr_memory_backend)
        return;
    std::string other = dir.file("other"), third = dir.file("third");
    write_file(other, "o");
    write_file(third, "t");
    EXPECT_EQ(rsrc_get(other.c_str(), nullptr, 0), 0);
    ASSERT_EQ(s_unlink(other.c_str()), 0);
    write_file(other, "new");
    ASSERT_EQ(b->set(AT_FDCWD, other.c_str(), "user.qel.rsrc", "longer fork", 11, 1), 0);
    EXPECT_EQ(rsrc_get(other.c_str(), nullptr, 0), 11);
    EXPECT_EQ(rsrc_get(third.c_str(), nullptr, 0), 0);
    ASSERT_EQ(s_rename(other.c_str(), third.c_str()), 0);
    EXPECT_EQ(rsrc_get(third.c_str(), nullptr, 0), 11);
}

// Attributes set and removed through the calls read back at once, on a file
// just made as on one that was there.
TEST_P(MacAttributes, SetAndRemovedAttributesReadBackOnNewAndOldFiles)
{
    std::string made = dir.file("made");
    write_file(made, "x");
    for (const std::string &path : {made, file}) {
        SCOPED_TRACE(path);
        if (path == made)
            attr_note_new_file(path.c_str());
        else
            read_btime(path);
        struct {
            attr_timespec crtime, btime;
            unsigned char finder[32];
        } all = {{1000000, 0}, {2000000, 0}, {}};
        attrlist al = {ATTR_BIT_MAP_COUNT, 0,
                       ATTR_CMN_CRTIME | ATTR_CMN_BKUPTIME | ATTR_CMN_FNDRINFO, 0, 0, 0, 0};
        ASSERT_EQ(setattrlist(path.c_str(), &al, &all, sizeof all, FSOPT_NOFOLLOW), 0);
        EXPECT_EQ(read_crtime_finder(path).crtime.tv_sec, 1000000);
        EXPECT_EQ(GetParam().backend->get(AT_FDCWD, path.c_str(), "user.qel.finderinfo", nullptr, 0, 0), -1);

        memcpy(all.finder, "TEXTttxt", 8);
        ASSERT_EQ(setattrlist(path.c_str(), &al, &all, sizeof all, FSOPT_NOFOLLOW), 0);
        EXPECT_EQ(memcmp(read_crtime_finder(path).finder, "TEXTttxt", 8), 0);
        memset(all.finder, 0, 32);
        ASSERT_EQ(setattrlist(path.c_str(), &al, &all, sizeof all, FSOPT_NOFOLLOW), 0);
        EXPECT_EQ(GetParam().backend->get(AT_FDCWD, path.c_str(), "user.qel.finderinfo", nullptr, 0, 0), -1);
        static const unsigned char zero[32] = {};
        EXPECT_EQ(memcmp(read_crtime_finder(path).finder, zero, 32), 0);

        ASSERT_EQ(rsrc_set(path.c_str(), "fork", 4), 0);
        EXPECT_EQ(rsrc_get(path.c_str(), nullptr, 0), 4);
        ASSERT_EQ(rsrc_set(path.c_str(), "", 0), 0);
        EXPECT_EQ(rsrc_get(path.c_str(), nullptr, 0), 0);
        EXPECT_EQ(GetParam().backend->get(AT_FDCWD, path.c_str(), "user.qel.rsrc", nullptr, 0, 1), -1);
    }
}

// A stamp names the file the caller saw: a file put in its place after that
// counts as never backed up.
TEST_P(MacAttributes, StampNamesTheFileTheCallerSaw)
{
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    attr_note_not_a_link(file.c_str(), st.st_dev, st.st_ino);
    read_btime(file);
    ASSERT_EQ(set_btime(file, 1500000), 0);
    EXPECT_EQ(read_btime(file), 1500000);

    std::string other = dir.file("other");
    write_file(other, "replacement");
    struct stat seen = st;
    ASSERT_EQ(s_rename(other.c_str(), file.c_str()), 0);
    attr_note_not_a_link(file.c_str(), seen.st_dev, seen.st_ino);  // looked before the rename
    read_btime(file);
    ASSERT_EQ(set_btime(file, 1600000), 0);
    EXPECT_EQ(read_btime(file), 0);
}

// A birth time the caller's stat gave stands for the creation time of a
// file that keeps none of its own.
TEST_P(MacAttributes, NotedBirthTimeServesAsCreationTime)
{
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    struct {
        bool known;
        int32_t want;
    } cases[] = {{true, 1234567}, {false, 0}};
    for (const auto &c : cases) {
        attr_note_not_a_link(file.c_str(), st.st_dev, st.st_ino);
        attr_note_birth(file.c_str(), c.known, 1234567);
        read_btime(file);
        EXPECT_EQ(read_crtime_finder(file).crtime.tv_sec, c.want);
    }
    attrlist al = {ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_CRTIME, 0, 0, 0, 0};
    attr_timespec own = {7654321, 0};
    ASSERT_EQ(setattrlist(file.c_str(), &al, &own, sizeof own, FSOPT_NOFOLLOW), 0);
    attr_note_not_a_link(file.c_str(), st.st_dev, st.st_ino);
    attr_note_birth(file.c_str(), true, 1234567);
    read_btime(file);
    EXPECT_EQ(read_crtime_finder(file).crtime.tv_sec, 7654321);
}

// A name in a folder held open is reached through that folder, with the
// kernel's attribute calls relative to a folder and without them: never
// through a symbolic link at the name, nor through one that took the
// folder's place on its path meanwhile.
TEST_P(MacAttributes, ANameInAFolderHeldOpenIsReachedThroughThatFolder)
{
    const attr_backend *b = GetParam().backend;
    // The routes a name in a folder is reached by: the kernel's calls
    // relative to a folder; the folder's entry in /proc; the name opened.
    struct Route {
        const char *what;
        bool no_at_calls, no_proc;
    } routes[] = {{"with the calls relative to a folder", false, false},
                  {"through /proc", true, false},
                  {"without either", true, true}};
    for (const Route &route : routes) {
        SCOPED_TRACE(route.what);
        attr_pretend_no_at_calls(route.no_at_calls);
        pretend_no_proc(route.no_proc);
        // The memory backend keeps attributes by inode: what the last
        // round's files had must not pass to new files that take their
        // numbers.
        attr_memory_clear();
        ScratchDir d;
        std::string sub = d.file("sub"), outside = d.file("outside"), elsewhere = d.file("elsewhere");
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
        write_file(sub + "/f", "f");
        write_file(elsewhere + "/f", "other f");
        write_file(outside, "outside");
        ASSERT_EQ(symlink(outside.c_str(), (sub + "/l").c_str()), 0);
        int held = open(sub.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        // The folder moves away and a link to another takes its place.
        std::string moved = d.file("moved");
        ASSERT_EQ(rename(sub.c_str(), moved.c_str()), 0);
        ASSERT_EQ(symlink(elsewhere.c_str(), sub.c_str()), 0);

        struct {
            attr_timespec crtime;
            unsigned char finder[32];
        } set = {{1000000, 0}, {'T', 'E', 'X', 'T'}};
        attrlist al = {ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_CRTIME | ATTR_CMN_FNDRINFO, 0, 0, 0, 0};
        ASSERT_EQ(setattrlist(held, "f", &al, &set, sizeof set, FSOPT_NOFOLLOW), 0);
        ASSERT_EQ(rsrc_set(held, "f", "fork", 4), 0);
        EXPECT_EQ(read_crtime_finder(moved + "/f").crtime.tv_sec, 1000000);
        EXPECT_EQ(rsrc_get((moved + "/f").c_str(), nullptr, 0), 4);
        EXPECT_EQ(rsrc_get(held, "f", nullptr, 0), 4);
        EXPECT_EQ(b->get(AT_FDCWD, (elsewhere + "/f").c_str(), "user.qel.crtime", nullptr, 0, 0), -1);

        // A symbolic link at the name is never followed: the file it leads
        // to gets nothing (a link keeps no user attributes of its own).
        setattrlist(held, "l", &al, &set, sizeof set, FSOPT_NOFOLLOW);
        rsrc_set(held, "l", "fork", 4);
        EXPECT_EQ(b->get(AT_FDCWD, outside.c_str(), "user.qel.crtime", nullptr, 0, 0), -1);
        EXPECT_EQ(b->get(AT_FDCWD, outside.c_str(), "user.qel.rsrc", nullptr, 0, 0), -1);

        // What was listed of a name belongs to its folder: the same name
        // in another folder, which has none of the attributes, tells
        // nothing of this one.
        struct {
            uint32_t length;
            attr_timespec crtime;
            unsigned char finder[32];
        } got{};
        int other = open(elsewhere.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(getattrlist(other, "f", &al, &got, sizeof got, FSOPT_NOFOLLOW), 0);
        EXPECT_NE(got.crtime.tv_sec, 1000000);
        EXPECT_NE(memcmp(got.finder, "TEXT", 4), 0);
        ASSERT_EQ(getattrlist(held, "f", &al, &got, sizeof got, FSOPT_NOFOLLOW), 0);
        EXPECT_EQ(got.crtime.tv_sec, 1000000);
        EXPECT_EQ(memcmp(got.finder, "TEXT", 4), 0);
        close(other);
        close(held);
        attr_forget_listings();
    }
    attr_pretend_no_at_calls(false);
    pretend_no_proc(false);
}

// A file or folder held open only as a place (O_PATH), as extraction holds
// what it made, and given its attributes through that descriptor: a folder
// is reached through its own "." entry, with or without /proc; a file
// through its entry in /proc, and, where /proc is not mounted, not at all:
// the call fails (EBADF, as on its descriptor) rather than reach anything
// by a name.
TEST(MacAttributesHeldAsAPlace, AFolderWithOrWithoutProcAFileOnlyThroughProc)
{
    ScratchDir d;
    std::string folder = d.file("folder"), file = d.file("file");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    write_file(file, "f");
    if (setxattr(file.c_str(), "user.qel.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "no user attributes on " << d.path();
    for (bool no_proc : {false, true}) {
        SCOPED_TRACE(no_proc ? "without /proc" : "with /proc");
        pretend_no_proc(no_proc);
        int f = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        int g = open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        ASSERT_GE(f, 0);
        ASSERT_GE(g, 0);
        EXPECT_EQ(rsrc_set(f, "", "folder fork", 11), 0) << strerror(errno);
        EXPECT_EQ(rsrc_get(f, "", nullptr, 0), 11);
        if (no_proc) {
            EXPECT_EQ(rsrc_set(g, "", "file fork", 9), -1);
            EXPECT_EQ(errno, EBADF);
        } else {
            EXPECT_EQ(rsrc_set(g, "", "file fork", 9), 0) << strerror(errno);
            EXPECT_EQ(rsrc_get(file.c_str(), nullptr, 0), 9);
            removexattr(file.c_str(), "user.qel.rsrc");
        }
        removexattr(folder.c_str(), "user.qel.rsrc");
        close(f);
        close(g);
        attr_forget_listings();
    }
    pretend_no_proc(false);
}

INSTANTIATE_TEST_SUITE_P(Backends, MacAttributes,
                         ::testing::Values(Backend{"memory", &attr_memory_backend},
                                           Backend{"system", &attr_system_backend}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MacAttributesOnLinks, SymbolicLinksAreNotStampedButNotBroken)
{
    ScratchDir dir;
    std::string link = dir.file("link");
    ASSERT_EQ(symlink("nowhere", link.c_str()), 0);
    attrlist al = {ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_BKUPTIME, 0, 0, 0, 0};
    attr_timespec ts = {5, 0};
    // Linux keeps no user attributes on links; the call fails, nothing else.
    EXPECT_EQ(setattrlist(link.c_str(), &al, &ts, sizeof ts, FSOPT_NOFOLLOW), -1);
    attrlist bad = {3, 0, ATTR_CMN_BKUPTIME, 0, 0, 0, 0};
    EXPECT_EQ(getattrlist(link.c_str(), &bad, &ts, sizeof ts, FSOPT_NOFOLLOW), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace

// A link and the file it leads to have attributes of their own: reading
// one must not answer for the other.
TEST(MacAttributesOnLinks, LinkAndTargetAreListedApart)
{
    ScratchDir dir;
    std::string target = dir.file("target"), link = dir.file("link");
    write_file(target, "data");
    if (setxattr(target.c_str(), "user.qel.finderinfo", "TARGETinfo-TARGETinfo-TARGETinf", 32, 0) != 0)
        GTEST_SKIP() << "no user attributes on " << dir.path();
    ASSERT_EQ(setxattr(target.c_str(), "user.qel.rsrc", "fork", 4, 0), 0);
    ASSERT_EQ(symlink("target", link.c_str()), 0);

    attrlist bk = {ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_BKUPTIME, 0, 0, 0, 0};
    attrlist cf = {ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_CRTIME | ATTR_CMN_FNDRINFO, 0, 0, 0, 0};
    struct {
        uint32_t length;
        attr_timespec crtime;
        unsigned char finder[32];
    } r = {};
    unsigned char buf[64];
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(getattrlist(link.c_str(), &bk, buf, sizeof buf, 0), 0);  // the target
        ASSERT_EQ(getattrlist(link.c_str(), &cf, &r, sizeof r, FSOPT_NOFOLLOW), 0);
        static const unsigned char zero[32] = {};
        EXPECT_EQ(memcmp(r.finder, zero, 32), 0);  // the link's own: none
        EXPECT_EQ(rsrc_get(link.c_str(), nullptr, 0), 4);  // the target's
        ASSERT_EQ(getattrlist(link.c_str(), &cf, &r, sizeof r, 0), 0);
        EXPECT_EQ(memcmp(r.finder, "TARGETinfo", 10), 0);
    }
}
