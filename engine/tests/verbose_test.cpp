// Per-file lines and progress lines, as the clone tool reads them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

#include "blockio.h"
#include "engine_state.h"
#include "fileinfo.h"
#include "namecache.h"
#include "verbose.h"

namespace {

using namespace std::string_literals;

int32_t tell_43() { return 43; }
int vol_0() { return 0; }
int vol_1() { return 1; }

struct Entry {
    bstat st{};
    finfo fi{};
    std::string name;
    std::string link;

    // The constructor points fi at this object's own st, name and link, so the pointers refer to
    // the object they were built in; lname stays null without a link, and then no link part
    // follows the name.
    Entry(const std::string &n, int mode, uint64_t size, const std::string &l = "") : name(n), link(l)
    {
        st.bst_mode = mode;
        st.bst_size = size;
        st.bst_nlink = 1;
        fi.bstatp = &st;
        fi.fname = name.data();
        fi.lname = link.empty() ? nullptr : link.data();
    }
};

class Verbose : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Listing dates are formatted in local time, so UTC fixes them: 978393600 plus 5 h 7 min
        // shows as Jan 2 05:07.
        setenv("TZ", "UTC", 1);
        tzset();
        // The position field shows ar_tell() minus one: 43 gives 42, and 0 (the limits test) gives
        // -1.
        ar_tell = tell_43;
        // The volume field shows ar_vol() plus one: 0 gives 1, and 254 gives ff in the hexadecimal
        // line.
        ar_vol = vol_0;
        position = 0;
        qel_mode = 'x';
        // For mode 'x' the second field is twice breads, so 5 shows as 10.
        einfo.breads = 5;
    }
    // s.log and s.err gather what was written to the log and error streams; the checks below read
    // them.
    EngineState s;
};

TEST_F(Verbose, DecimalMachineLines)
{
    flags.vflag = 9;
    struct Case {
        Entry e;
        std::string line;
    } cases[] = {
        {Entry("a/file", S_IFREG | 0644, 1234), "VL:x|10|1|1234|42|a/file\n"},
        {Entry("a/dir", S_IFDIR | 0755, 0), "VL:x|10|1|0|42|a/dir/\n"},
        {Entry("/", S_IFDIR | 0755, 0), "VL:x|10|1|0|42|/\n"},
        {Entry("a/sym", S_IFLNK | 0777, 6, "target"), "VL:x|10|1|6|42|a/sym\0target\n"s},
        {Entry("a/hard", S_IFREG | 0644, 9, "a/file"), "VL:x|10|1|9|42|a/hard\0a/file\n"s},
    };
    std::string expected;
    for (auto &c : cases) {
        // Copying an Entry into the array leaves fi's pointers on the source object, so each
        // element is re-aimed at its own members before use.
        c.e.fi.fname = c.e.name.data();
        c.e.fi.bstatp = &c.e.st;
        c.e.fi.lname = c.e.link.empty() ? nullptr : c.e.link.data();
        verbosity(&c.e.fi);
        expected += c.line;
    }
    EXPECT_EQ(s.log.text(), expected);
    // filebytes adds up every size handed over: 1234 + 0 + 0 + 6 + 9.
    EXPECT_EQ(einfo.filebytes, 1234u + 6 + 9);
}

int32_t tell_0() { return 0; }
int vol_254() { return 254; }

// The line's numbers at their widest and a position before the first
// block (-1), as the format "VL:%c|%llu|%x|%llu|%ld|%s" writes them.
TEST_F(Verbose, DecimalMachineLinesAtTheirLimits)
{
    flags.vflag = 9;
    ar_tell = tell_0;
    ar_vol = vol_254;
    // Doubled, this gives UINT64_MAX - 1, which still fits the %llu field.
    einfo.breads = UINT64_MAX / 2;
    // A name holding % signs must come out as given, not be read as a format.
    Entry big("n%s%d", S_IFREG | 0644, UINT64_MAX);
    verbosity(&big.fi);
    char expected[128];
    int n = snprintf(expected, sizeof expected, "VL:x|%llu|%x|%llu|%ld|n%%s%%d\n",
                     2 * (unsigned long long)(UINT64_MAX / 2), 255, (unsigned long long)UINT64_MAX, -1L);
    EXPECT_EQ(s.log.text(), std::string(expected, size_t(n)));
}

TEST_F(Verbose, MachineLinesFollowTheModeAndVolume)
{
    flags.vflag = 9;
    ar_vol = vol_1;
    einfo.bwrites = 100;
    einfo.est_blocks = 7;
    Entry e("f", S_IFREG | 0600, 3);
    // Mode 'c' doubles bwrites (100 gives 200); mode 'e' doubles est_blocks (7 gives 14).
    qel_mode = 'c';
    verbosity(&e.fi);
    qel_mode = 'e';
    verbosity(&e.fi);
    Entry cat("tmp.b123", S_IFREG | 0600, 3);
    // An entry flagged FI_ARCHCAT is shown as "Archive File List" instead of its own name.
    cat.fi.fi_flags = FI_ARCHCAT;
    verbosity(&cat.fi);
    EXPECT_EQ(s.log.text(), "VL:c|200|2|3|42|f\nVL:e|14|2|3|42|f\nVL:e|14|2|3|42|Archive File List\n");
}

TEST_F(Verbose, HexadecimalMachineLineHasSeventeenFields)
{
    flags.vflag = 10;
    Entry e("dev/tty9", S_IFCHR | 0620, 0);
    e.st.bst_uid = 501;
    e.st.bst_gid = 20;
    e.st.bst_atime = 0x10;
    e.st.bst_ctime = 0x20;
    e.st.bst_mtime = 0x30;
    e.st.bst_rdev = 0x409;
    e.st.bst_dev = 0xe000004;
    verbosity(&e.fi);
    // Every field is hex: a is 2 × 5 reads, 2190 is S_IFCHR|0620, 1f5 is uid 501, 14 is gid 20,
    // and 2a is position 42.
    EXPECT_EQ(s.log.text(), "VL:x|a|1|0|2190|1f5|14|10|20|30|409|2a|e000004||||dev/tty9\n");
}

TEST_F(Verbose, Listings)
{
    Entry file("docs/readme", S_IFREG | 0644, 4321);
    file.st.bst_mtime = 978393600 + 3600 * 5 + 60 * 7;  // 2 Jan 2001 05:07
    file.st.bst_ino = 77;
    Entry link("docs/sym", S_IFLNK | 0777, 0, "readme");
    link.st.bst_mtime = file.st.bst_mtime;
    Entry sparse("big", S_IFREG | 0600, 1 << 20);
    // With these mflags, level 3 adds "sparse file" after the name.
    sparse.st.bst_mflags = 0x41;
    sparse.st.bst_mtime = file.st.bst_mtime;
    // Because the run's year differs from the entry's, the listing shows the year, not the time of
    // day.
    info.qel_time = 1700000000;  // a 2023 run
    ur_init();  // owner and group names come from the caches filled at start-up
    gp_init();

    struct Case {
        int vflag;
        Entry *e;
        std::string line;
    } cases[] = {
        {1, &file, "docs/readme\n"},
        {1, &link, "docs/sym\n"},
        {2, &file, "x  10K [1]       4321 Jan  2 2001 docs/readme\n"},
        {2, &link, "x  10K [1]          0 Jan  2 2001 docs/sym symbolic link to readme\n"},
        {3, &sparse, "x  10K [1]    1048576 Jan  2 2001 big sparse file\n"},
        {5, &file, "x  10K [1] -rw-r--r--  1 root     root           4321 Jan  2 2001    77 "
                   "docs/readme\n"},
    };
    for (auto &c : cases) {
        CapturedStream out;
        logfp = out.fp();
        flags.vflag = c.vflag;
        verbosity(&c.e->fi);
        EXPECT_EQ(out.text(), c.line) << c.vflag;
    }
    logfp = s.log.fp();
    // An entry of the run's own year shows the time of day.
    info.qel_time = file.st.bst_mtime + 86400;
    flags.vflag = 2;
    verbosity(&file.fi);
    EXPECT_EQ(s.log.text(), "x  10K [1]       4321 Jan  2  5:07 docs/readme\n");
}

TEST_F(Verbose, MissingRecordIsAnInternalBug)
{
    flags.vflag = 9;
    // A null record is reported on the error stream and writes nothing to the log.
    verbosity(nullptr);
    EXPECT_EQ(s.err.text(), "qel: [W034] internal bug in routine \"verbosity\"\n");
    EXPECT_EQ(s.log.text(), "");
}

TEST_F(Verbose, ProgressLinesForMachineReaders)
{
    flags.jflag = 1;
    flags.vflag = 9;
    Entry small("small", S_IFREG | 0644, update_threshold - 1);
    Entry large("large", S_IFREG | 0644, update_threshold);
    // Below update_threshold, neither setup nor update writes anything.
    progress_setup(&small.fi);
    progress_update(&small.fi);
    EXPECT_EQ(s.log.text(), "");

    progress_setup(&large.fi);
    // For a large entry, setup at once writes the first line, P:1.
    EXPECT_EQ(s.log.text(), "P:1\n");
    large.fi.bytes_done = update_threshold / 2;
    progress_update(&large.fi);  // within half a second: nothing
    EXPECT_EQ(s.log.text(), "P:1\n");
    // Clearing next_update lifts the half-second hold, so the next update writes. The value is one
    // above the percentage done: half gives 51 and all gives 101.
    large.fi.next_update = {};
    progress_update(&large.fi);
    large.fi.bytes_done = update_threshold;
    large.fi.next_update = {};
    progress_update(&large.fi);
    progress_cleanup(&large.fi);  // no final line for machine readers
    EXPECT_EQ(s.log.text(), "P:1\nP:51\nP:101\n");
}

TEST_F(Verbose, ProgressForPeopleIsRubbedOut)
{
    flags.jflag = 1;
    flags.vflag = 1;
    Entry large("f", S_IFREG | 0644, update_threshold);
    progress_setup(&large.fi);
    large.fi.bytes_done = update_threshold;
    progress_cleanup(&large.fi);
    // For people, each value is backspaced over, and cleanup blanks the last one out.
    EXPECT_EQ(s.log.text(), "f:   0%\b\b\b\b  1%\b\b\b\b101%\b\b\b\b\b\b\b       \b\b\b\b\b\b\b");
}

TEST_F(Verbose, NoProgressWithoutTheOption)
{
    flags.vflag = 9;
    Entry large("f", S_IFREG | 0644, update_threshold * 4);
    progress_setup(&large.fi);
    progress_cleanup(&large.fi);
    // Progress needs both jflag and a nonzero vflag; each run here lacks one of them.
    flags.jflag = 1;
    flags.vflag = 0;
    progress_setup(&large.fi);
    EXPECT_EQ(s.log.text(), "");
}

}  // namespace
