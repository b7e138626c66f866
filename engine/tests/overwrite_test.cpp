// Media that hold a recent or worn archive are not overwritten unless the
// operator agrees: this run's own volume 1, an archive of the last days, one
// written too often. Every write counts on the medium. A device that asks
// for it warns before its data are destroyed.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "volume_run.h"

namespace {

const std::string kMenu = "(C)ontinue  (O)verwrite  (Q)uit [default: C] >> ";

// Changes every block of an archive file as if it had been written so.
void rewrite_blocks(const std::string& path, const std::function<void(blk&)>& change)
{
    std::string bytes = read_file(path);
    for (size_t off = 0; off + BLKSIZE <= bytes.size(); off += BLKSIZE) {
        blk b;
        memcpy(static_cast<void*>(&b), bytes.data() + off, BLKSIZE);
        change(b);
        puthex(b.hdr.h_chk, chksum(&b));
        memcpy(bytes.data() + off, static_cast<const void*>(&b), BLKSIZE);
    }
    write_file(path, bytes);
}

// One drive for all volumes: the second volume would go over the first.
TEST(Overwrite, ThisRunsVolumeOneIsProtected)
{
    struct Case {
        const char* what;
        std::string replies;
        int status;
        int asked;          // how often the protection spoke
        uint32_t last_vol;  // the volume v1 holds at the end
    } cases[] = {
        {"quit", "C\ny\nQ\n", 2, 1, 0},
        // Continue checks the medium again; overwrite takes it, volume after volume.
        {"continue, then overwrite", "C\ny\nC\nO\nC\ny\nO\n", 0, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VolumeScratch s;
        // The engine on the fault device without faults: the rewind waits of
        // the check are counted, not slept.
        VolumeRun r = s.qel({{"-c", "-s", "100k", "-f", "v1", "tree"}, c.replies, {}, "", true});
        EXPECT_EQ(r.status, c.status) << r.err << r.queries;
        EXPECT_TRUE(contains(r.queries, "OVERWRITE PROTECT: this is volume [1] of current backup archive\a"))
            << r.queries;
        EXPECT_EQ(count_of(r.queries, "OVERWRITE PROTECT: this is volume ["), c.asked) << r.queries;
        EXPECT_EQ(count_of(r.queries, "insert another volume and press ENTER to continue"), c.asked) << r.queries;
        EXPECT_EQ(count_of(r.queries, kMenu), c.asked);
        EXPECT_EQ(count_of(r.sleeps, "sleep 2\n"), c.asked) << r.sleeps;  // one rewind wait per check
        EXPECT_EQ(gethex(block_at(s.file("v1"), 0).hdr.h_vol), c.last_vol);
        if (c.status == 2) {
            EXPECT_TRUE(contains(r.err, "[E201] user entered Q => QUIT in routine [overwrite_check]"));
        }
    }
}

// An archive from an earlier run: its age, its write count and MAXWRITES
// decide; the new archive counts one write more than the old one.
TEST(Overwrite, OldArchivesByAgeAndWrites)
{
    time_t now = time(nullptr);
    struct Case {
        const char* what;
        long age_days;
        uint32_t writes;
        std::vector<std::string> env;
        std::string reason;  // empty: written without a question
    } cases[] = {
        {"three days old", 3, 4, {}, "volume is from archive written on "},
        {"older than the recycle days", 10, 4, {}, ""},
        {"recycled sooner", 3, 4, {"RECYCLEDAYS=2"}, ""},
        {"written too often", 10, 5, {"MAXWRITES=5"}, "volume has been written 5 times, max write limit is 5 times"},
        {"protection off", 0, 4, {"OVERWRITEPROTECT=no"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VolumeScratch s;
        ASSERT_EQ(s.qel({{"-c", "-O", "-f", "v1", "tree"}}).status, 0);
        rewrite_blocks(s.file("v1"), [&](blk& b) {
            puthex(b.hdr.h_time, uint32_t(now - c.age_days * 86400 - 60));
            puthex(b.hdr.h_write_count, c.writes);
        });
        VolumeRun r = s.qel({{"-c", "-f", "v1", "tree"}, c.reason.empty() ? "" : "O\n", c.env, "", true});
        EXPECT_EQ(r.status, 0) << r.err << r.queries;
        if (!c.reason.empty()) {
            EXPECT_TRUE(contains(r.queries, "OVERWRITE PROTECT: " + c.reason)) << r.queries;
            EXPECT_EQ(count_of(r.queries, kMenu), 1);
        }
        // The medium's write count as the write-count mode reads it.
        uint32_t want = contains(c.env.empty() ? "" : c.env[0], "OVERWRITEPROTECT") ? 0 : c.writes + 1;
        EXPECT_EQ(gethex(block_at(s.file("v1"), 0).hdr.h_write_count), want);
        QelRun count = run_qel(s, {"-f", "v1"}, {}, "writecnt");
        EXPECT_EQ(count.status, int(want)) << count.err;
    }
}

// The write count is the medium's: a new medium after a worn one starts
// from nothing.
TEST(Overwrite, EachMediumCountsItsOwnWrites)
{
    VolumeScratch s;
    ASSERT_EQ(s.qel({{"-c", "-O", "-f", "v1", "tree"}}).status, 0);
    rewrite_blocks(s.file("v1"), [](blk& b) { puthex(b.hdr.h_write_count, 4); });
    VolumeRun r = s.qel({{"-c", "-O", "-s", "100k", "-f", "v1", "-f", "v2", "-f", "v3", "tree"}, "", {}, "", true});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(gethex(block_at(s.file("v1"), 0).hdr.h_write_count), 0u);  // -O: not read, not counted
    VolumeRun checked = s.qel({{"-c", "-s", "100k", "-f", "v1", "-f", "v4", "-f", "v5", "tree"}, "O\n", {}, "", true});
    ASSERT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(gethex(block_at(s.file("v1"), 0).hdr.h_write_count), 1u);
    EXPECT_EQ(gethex(block_at(s.file("v4"), 0).hdr.h_write_count), 0u);
    EXPECT_EQ(gethex(block_at(s.file("v5"), 0).hdr.h_write_count), 0u);
}

// A device whose entry says so warns that its data will be destroyed, with
// the overwrite protection off.
TEST(Overwrite, DeviceThatWarnsBeforeItsDataAreDestroyed)
{
    struct Case {
        std::string replies;
        int status;
        bool written;
    } cases[] = {
        {"Q\n", 2, false},
        {"C\n", 0, true},
        {"S\nC\n", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.replies);
        VolumeScratch s;
        VolumeRun r = s.qel({{"-c", "-f", "v1", "tree"},
                             c.replies,
                             {"QELTAB=v1 qfwrite", "OVERWRITEPROTECT=no"},
                             "",
                             true});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.queries, "[A113] alert - all data currently on \"v1\" will be destroyed")) << r.queries;
        EXPECT_EQ(count_of(r.queries, "(R)eload  (C)ontinue  (Q)uit  (S)hell [default: R] >> "),
                  c.replies[0] == 'S' ? 2 : 1);
        EXPECT_EQ(blocks_in(s.file("v1")) > 0, c.written);
        EXPECT_EQ(exists(s.file("shell-ran")), c.replies[0] == 'S');
    }
}

}  // namespace
