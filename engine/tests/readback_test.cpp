// The read-back of a written volume on a device of the device table: every
// block is read again after the rewind and checked for its checksum, its
// address and its archive time; the findings are messages, with advice on
// the buffer size, and a volume of another archive ends the run.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "volume_run.h"

namespace {

VolumeRun create_on(const VolumeScratch& s, const std::string& table, const std::string& faults,
                    std::vector<std::string> args = {"-cv", "-f", "v1", "tree"})
{
    return s.qel({args, "", {"QELTAB=" + table}, faults, true});
}

TEST(ReadBack, CleanVolumeIsReportedWithItsSpeed)
{
    VolumeScratch s;
    VolumeRun w = create_on(s, "v1", "");
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_TRUE(contains(w.out, "qel: [I143] rewinding volume [1] to begin autoscan\n")) << w.out;
    EXPECT_TRUE(contains(w.out, "qel: [I144] begin autoscan of volume [1]\n")) << w.out;
    const std::regex shown(R"(qel: \[I150\] autoscan of 130 blocks \(260 kbytes\) on volume \[1\], \d+:\d\d:\d\d, \d+ KB/sec\n)");
    EXPECT_TRUE(std::regex_search(w.out, shown)) << w.out;
    EXPECT_TRUE(contains(w.log, "[L178] rewinding volume [1] to begin autoscan")) << w.log;
    EXPECT_TRUE(contains(w.log, "[L151] autoscan of 130 blocks (260 kbytes) on volume [1], ")) << w.log;
    EXPECT_EQ(w.sleeps, "sleep 2\n");  // the table's default rewind time

    // Archives on a pipe or without a device entry are not read back.
    VolumeRun plain = s.qel({{"-cv", "-f", "v2", "tree"}, "", {}, "", true});
    EXPECT_EQ(plain.status, 0);
    EXPECT_FALSE(contains(plain.out + plain.log, "autoscan"));
}

// Blocks that come back damaged are named; many of them in a large buffer
// bring the advice to use a smaller one.
TEST(ReadBack, DamagedBlocksAndTheBufferSizeAdvice)
{
    struct Case {
        const char* table;
        std::string flips;  // offsets in the first buffer written
        int errors;
        const char* summary;
    } cases[] = {
        {"v1 bufsize=32k", "100,2148,4196,6244,8292,10340", 6,
         "qel: [W198] try using a smaller buffer size (like 20K)"},
        {"v1 bufsize=16k", "100,2148,4196,6244,8292,10340", 6,
         "qel: [W198] try using a smaller buffer size (like 12K)"},
        {"v1 bufsize=32k", "100,2148", 2, "qel: [W149] autoscan detected errors - media or hardware may be bad"},
        {"v1 bufsize=10k", "100,2148,4196,6244,8292,10340", 5,
         "qel: [W149] autoscan detected errors - media or hardware may be bad"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " " + c.flips);
        VolumeScratch s;
        VolumeRun w = create_on(s, c.table, "v1 write 1 flip " + c.flips + "\n");
        EXPECT_EQ(w.status, 2) << w.err;
        std::vector<std::string> named;
        const std::regex bad(R"(^qel: \[E145\] autoscan checksum error at block (\d+) \(.*\)$)");
        for (const std::string& line : split_lines(w.err)) {
            std::smatch m;
            if (std::regex_match(line, m, bad))
                named.push_back(m[1].str());
        }
        std::vector<std::string> want;
        for (int i = 1; i <= c.errors; i++)
            want.push_back(std::to_string(i));
        EXPECT_EQ(named, want) << w.err;
        EXPECT_TRUE(contains(w.err, c.summary)) << w.err;
        EXPECT_FALSE(contains(w.log, "[L151]"));
    }
}

// A device still rewinding gives nothing at first: the read-back waits and
// tries again; one that never comes back is reported, not taken as empty.
TEST(ReadBack, RewindingDevice)
{
    struct Case {
        const char* what;
        std::string faults;
        int status;
        int waits;  // of 15 seconds
        std::vector<std::string> said;
    } cases[] = {
        {"ready after two waits", "v1 read 1-2 short 0\n", 0, 2,
         {"[I184] waiting 15 seconds to finish rewind", "[L151] autoscan of 130 blocks"}},
        {"never ready", "v1 read 1- short 0\n", 2, 12,
         {"[E148] autoscan read error at block 0 (", "[W210] warning - could not rewind device"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VolumeScratch s;
        VolumeRun w = create_on(s, "v1", c.faults);
        EXPECT_EQ(w.status, c.status) << w.err;
        EXPECT_EQ(count_of(w.sleeps, "sleep 15\n"), c.waits) << w.sleeps;
        EXPECT_EQ(count_of(w.log, "[L185] waiting 15 seconds to do rewind"), c.waits);
        for (const std::string& text : c.said)
            EXPECT_TRUE(contains(w.out + w.err + w.log, text)) << text << "\n" << w.out << w.err << w.log;
    }
}

// A volume that comes back shorter than it was written: the blocks that
// could not be read are named, and the run fails.
TEST(ReadBack, ShortVolumeIsNeverTakenAsComplete)
{
    VolumeScratch s;
    VolumeRun w = create_on(s, "v1", "v1 read 3- short 0\n");
    EXPECT_EQ(w.status, 2);
    EXPECT_EQ(count_of(w.err, "[E148] autoscan read error at block 20 ("), 4) << w.err;
    EXPECT_TRUE(contains(w.err, "[W198] try using a smaller buffer size (like 16K)")) << w.err;
    EXPECT_FALSE(contains(w.log, "[L151]"));
}

// The medium gives back another archive than the one written: the run ends.
TEST(ReadBack, VolumeOfAnotherArchiveEndsTheRun)
{
    VolumeScratch s;
    ASSERT_EQ(s.qel({{"-c", "-f", "other", "tree"}}).status, 0);
    restamp(s.file("other"), uint32_t(time(nullptr) - 3600));
    VolumeRun w = create_on(s, "v1", "v1 read 1- from " + s.file("other") + "\n");
    EXPECT_EQ(w.status, 2);
    EXPECT_TRUE(contains(w.err, "[W112] warning - volume not part of archive created ")) << w.err;
    EXPECT_TRUE(contains(w.err, "[E212] QEL terminated, media may be write protected or wrong density")) << w.err;
}

// Devices that cannot be rewound and reopened are not read back; one whose
// entry turns the read-back off neither.
TEST(ReadBack, DevicesThatAreNotReadBack)
{
    struct Case {
        const char* table;
        const char* said;
    } cases[] = {
        {"v1 norewind", "[I147] cannot do autoscan - device 'v1' has \"norewind\" flag set in qeltab"},
        {"v1 noreopen", "[I147] cannot do autoscan - device 'v1' has \"noreopen\" flag set in qeltab"},
        {"v1 noautoscan", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        VolumeScratch s;
        VolumeRun w = create_on(s, c.table, "");
        EXPECT_EQ(w.status, 0) << w.err;
        if (*c.said) {
            EXPECT_TRUE(contains(w.out, c.said)) << w.out;
        }
        EXPECT_FALSE(contains(w.log, "[L151]"));
        EXPECT_FALSE(contains(w.out, "[I143]"));
    }
}

// The read-back's own buffer: a part of the archive buffer no larger than
// the entry's setting, never less than one block.
TEST(ReadBack, ReadBackBufferSize)
{
    struct Case {
        const char* asbufsize;
        const char* said;  // empty: the archive buffer's size, no message
    } cases[] = {
        {"8k", "[I208] autoscan buffer size adjusted to 8KB"},
        {"6k", "[I208] autoscan buffer size adjusted to 6KB"},
        {"1000", "[I208] autoscan buffer size adjusted to 2KB"},
        {"0", "[I208] autoscan buffer size adjusted to 2KB"},
        {"64k", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asbufsize);
        VolumeScratch s;
        VolumeRun w = create_on(s, std::string("v1 asbufsize=") + c.asbufsize, "");
        EXPECT_EQ(w.status, 0) << w.err;
        if (*c.said)
            EXPECT_EQ(count_of(w.out, c.said), 1) << w.out;
        else
            EXPECT_FALSE(contains(w.out, "[I208]")) << w.out;
        EXPECT_TRUE(contains(w.log, "[L151] autoscan of 130 blocks")) << w.log;
    }
}

// The rewind wait grows with the share of the medium written, up to the
// entry's maximum, also when more went out than a cut-down media size.
TEST(ReadBack, RewindWaitFollowsTheShareWritten)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string faults;
        int seconds;
    } cases[] = {
        // 130 of 510 blocks: a third of the longest wait.
        {"a part of the medium", {"-cv", "-s", "1m", "-f", "v1", "tree"}, "", 20},
        // 110 blocks went out before the size was cut down to 100.
        {"beyond a cut-down size", {"-cv", "-s", "240k", "-f", "v1", "-f", "v2", "tree"}, "v1 write 12- err EIO\n", 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VolumeScratch s;
        VolumeRun w = create_on(s, "v1|v2 maxrewindtime=60 minrewindtime=1", c.faults, c.args);
        EXPECT_NE(w.status, 2) << w.err;
        std::string line = "waiting " + std::to_string(c.seconds) + " seconds to do rewind";
        EXPECT_TRUE(contains(w.log, "[L185] " + line)) << w.log;
        EXPECT_TRUE(contains(w.out, "[I184] waiting " + std::to_string(c.seconds) + " seconds to finish rewind"));
        EXPECT_TRUE(contains(w.sleeps, "sleep " + std::to_string(c.seconds) + "\n")) << w.sleeps;
    }
}

}  // namespace
