// Recovery after a failed transfer, on the fault-injecting device: retries
// with re-positioning, the end of a volume taken from the device's error
// classes, write protection, unformatted media and their format command,
// time-outs, and a hard error that names every entry it lost. Whatever the
// recovery kept, extraction over the same volumes gives the tree back.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_keys.h"
#include "volume_run.h"

namespace {

struct Case {
    const char* what;
    std::vector<std::string> create;
    std::string faults;
    std::vector<std::string> env;  // the device table among them
    std::string replies;
    int status;
    std::vector<std::string> said;  // in the messages, the queries or the log
    std::vector<std::string> extract;
    std::function<void(const VolumeScratch&, const VolumeRun&)> check;
};

const std::vector<std::string> kCycle = {"-f", "v1", "-f", "v2", "-f", "v3", "tree"};

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

const std::vector<std::string> kExtractCycle = {"-x", "-f", "../v1", "-f", "../v2", "-f", "../v3"};
const std::vector<std::string> kExtractFromV2 = {"-x", "-f", "../v2"};

void run_case(const Case& c)
{
    SCOPED_TRACE(c.what);
    VolumeScratch s;
    VolumeRun w = s.qel({c.create, c.replies, c.env, c.faults, true});
    EXPECT_EQ(w.status, c.status) << w.err << w.queries << w.log;
    std::string all = w.out + w.err + w.queries + w.log;
    for (const std::string& text : c.said)
        EXPECT_TRUE(contains(all, text)) << text << "\n" << all;
    if (c.check)
        c.check(s, w);
    if (c.extract.empty())
        return;
    // The reader's retry pauses are not slept either.
    VolumeRun r = s.qel({c.extract, "", {}, "", true, s.file("out")});
    EXPECT_EQ(r.status, 0) << r.err << r.log;
    EXPECT_EQ(s.tree_differences(), "");
}

TEST(Recovery, RetriesAndTheEndsOfVolumes)
{
    const Case cases[] = {
        // A partial write is written again from where its buffer begins.
        {"partial write", with({"-c", "-s", "1m"}, kCycle), "v1 write 3 short 1000\n", {}, "", 0,
         {}, kExtractCycle,
         [](const VolumeScratch& s, const VolumeRun& w) {
             EXPECT_EQ(w.sleeps, "sleep 3\n");
             EXPECT_EQ(blocks_in(s.file("v1")) % 10, 0u);
         }},
        // No space: the device's known end. The media size shrinks to what
        // went out, and the buffer that failed opens the next volume.
        {"known end", with({"-c", "-s", "1m"}, kCycle), "v1 write 8 err ENOSPC\n", {"QELTAB=v1|v2|v3"}, "", 0,
         {"[I132] media size automatically adjusted to 140KB", "[L166] starting volume [2] on device \"v2\""},
         kExtractCycle,
         [](const VolumeScratch& s, const VolumeRun&) {
             EXPECT_EQ(blocks_in(s.file("v1")), 70u);
             blk first = block_at(s.file("v2"), 0);
             EXPECT_EQ(gethex(first.hdr.h_alba), 70u);
             EXPECT_EQ(gethex(first.hdr.h_vol), 1u);
             EXPECT_TRUE(chksum_ok(&first));
             EXPECT_EQ(gethex(block_at(s.file("v2"), 10).hdr.h_msize_blks), 70u);
         }},
        // A size that is too large: the volume ends early, with the advice.
        {"media size too large", with({"-c", "-s", "240k"}, kCycle), "v1 write 12- err EIO\n", {}, "", 1,
         {"[I109] attention - assuming end of volume 1 (unknown size)",
          "[W177] warning - specified size is too large, try setting size to 200 KBytes"},
         kExtractCycle,
         [](const VolumeScratch& s, const VolumeRun& w) {
             EXPECT_EQ(blocks_in(s.file("v1")), 110u);
             // The next volume goes on where this one ended, without a gap.
             EXPECT_EQ(gethex(block_at(s.file("v2"), 0).hdr.h_alba), 110u);
             EXPECT_EQ(gethex(block_at(s.file("v2"), 10).hdr.h_alba), 120u);
             EXPECT_EQ(count_of(w.sleeps, "sleep 3\n"), 4);
         }},
        // The first buffer fails on every try: the next medium is asked for.
        {"write error on the first buffer", with({"-c"}, kCycle), "v1 write 1-4 err EIO\n", {}, "", 1,
         {"[W130] warning - write error on first block: errno = 5, Input/output error",
          "[L166] starting volume [1] on device \"v2\""},
         kExtractFromV2,
         [](const VolumeScratch& s, const VolumeRun& w) {
             EXPECT_EQ(blocks_in(s.file("v1")), 0u);
             EXPECT_EQ(count_of(w.sleeps, "sleep 3\n"), 4);
         }},
        {"write-protected medium", with({"-c"}, kCycle), "v1 write 1 err EROFS\n", {"QELTAB=v1|v2|v3 wperr=EROFS"},
         "", 1, {"[W067] warning - media write protected or wrong density", "starting volume [1] on device \"v2\""},
         kExtractFromV2, nullptr},
        {"write protection midway ends the run", with({"-c"}, kCycle), "v1 write 3- err EROFS\n",
         {"QELTAB=v1|v2|v3 wperr=EROFS"}, "", 2,
         {"[W067] warning - media write protected or wrong density", "[E154] error - timed out trying to write"}, {},
         nullptr},
        {"unformatted medium", with({"-c"}, kCycle), "v1 write 1 err ENXIO\n", {"QELTAB=v1|v2|v3 fwerr=ENXIO"}, "", 1,
         {"[W063] warning - media appears to be unformatted", "starting volume [1] on device \"v2\""},
         kExtractFromV2, nullptr},
        // Unformatted or protected, and the operator lets the device be
        // formatted (the format command here does nothing and succeeds).
        {"format on the operator's word", with({"-c"}, kCycle), "v1 write 1 err EROFS\n",
         {"QELTAB=v1|v2|v3 fwerr=EROFS wperr=EROFS fmtcmd=\"/bin/true %s\""}, "y\n", 1,
         {"[W108] warning - media appears to be unformatted or write protected",
          "should I try to format this device? (y/n/q) [default: y] >> "},
         {"-x", "-f", "../v1"}, nullptr},
        {"format refused", with({"-c"}, kCycle), "v1 write 1 err EROFS\n",
         {"QELTAB=v1|v2|v3 fwerr=EROFS wperr=EROFS fmtcmd=\"/bin/true %s\""}, "n\n", 1,
         {"[I202] switching to next device", "starting volume [1] on device \"v2\""}, kExtractFromV2, nullptr},
    };
    for (const Case& c : cases)
        run_case(c);
}

// The device's format command gets the device's name as one word, however
// the name reads; so do the mount and unmount commands.
TEST(Recovery, FormatAndMountCommandsQuoteTheDeviceName)
{
    struct Case {
        const char* what;
        const char* fmt_exit;  // the format command's exit status
        std::vector<std::string> said;
        std::string archive;  // where the archive went
    } cases[] = {
        {"formatted", "0", {}, "hostile"},
        {"format fails", "1", {"[E138] error - unable to format device \""}, "v2"},
    };
    const std::string hostile = "v1$(touch${IFS}pwned)`touch${IFS}pwned2`";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VolumeScratch s;
        std::string record = s.file("calls");
        write_file(s.file("fmt.sh"), "#!/bin/sh\nprintf 'format %s\\n' \"$1\" >>'" + record + "'\nexit " +
                                         c.fmt_exit + "\n");
        write_file(s.file("mount.sh"), "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$2\" >>'" + record + "'\n");
        chmod(s.file("fmt.sh").c_str(), 0755);
        chmod(s.file("mount.sh").c_str(), 0755);
        std::string table = "QELTAB=" + hostile + "|v2 fwerr=ENXIO fmtcmd=\"" + s.file("fmt.sh") + " %s\"";
        std::vector<std::string> env = {table, "MOUNTCMD=" + s.file("mount.sh"), "UNMOUNTCMD=" + s.file("mount.sh")};
        std::string faults = hostile + " write 1 err ENXIO\n";
        VolumeRun w = s.qel({{"-c", "-f", hostile, "-f", "v2", "tree"}, "", env, faults, true});
        EXPECT_EQ(w.status, c.said.empty() ? 0 : 2) << w.err;
        for (const std::string& text : c.said)
            EXPECT_TRUE(contains(w.err, text)) << w.err;
        std::string calls = read_file(record);
        EXPECT_TRUE(contains(calls, hostile + " 1\n")) << calls;  // mounted as volume 1
        EXPECT_EQ(count_of(calls, "\n" + hostile + " "), 1) << calls;  // and unmounted
        EXPECT_TRUE(contains(calls, "format " + hostile + "\n")) << calls;
        EXPECT_FALSE(exists(s.file("pwned")));
        EXPECT_FALSE(exists(s.file("pwned2")));
        std::string archive = c.archive == "hostile" ? hostile : c.archive;
        EXPECT_GT(blocks_in(s.file(archive)), 0u);
    }
}

// The entries of every block of a buffer that could not be written are
// named, each once, and the run fails: also when the buffer went out
// encrypted, and when the double-buffering child wrote it. Without the
// child the buffer is skipped and the rest of the archive goes out.
TEST(Recovery, HardWriteErrorNamesTheLostEntries)
{
    const std::string key = "--key=" + public_key_of("Mm9Zc2Vj+cmV0LWtleQ-for-tests");
    struct Case {
        const char* what;
        std::vector<std::string> opts;  // the buffer size among them
        size_t blocks;                  // per buffer
        int call;                       // the write that fails on every try
        bool skipped;                   // the run goes on behind the lost buffer
    } cases[] = {
        {"plain", {}, 10, 12, true},
        {"double buffering", {"-D"}, 10, 12, false},
        {"encrypted", {"-b", "64k", key}, 32, 5, true},
        {"encrypted, double buffering", {"-D", "-b", "64k", key}, 32, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VolumeScratch s;
        write_file(s.file("tree/sub/d.bin"), pattern_text(300000, 3));
        // The same archive without faults or key tells which entries the
        // lost buffer holds.
        std::vector<std::string> ref = {"-c", "-s", "1m", "-f", "ref", "tree"};
        if (c.opts.size() > 1)
            ref.insert(ref.begin() + 1, {"-b", "64k"});
        ASSERT_EQ(s.qel({ref}).status, 0);
        size_t from = size_t(c.call - 1) * c.blocks;
        std::vector<std::string> lost;
        std::set<uint32_t> seen;
        for (size_t i = from; i < from + c.blocks; i++) {
            blk b = block_at(s.file("ref"), i);
            uint32_t seq = gethex(b.hdr.h_fseq);
            if (seq != 0 && seen.insert(seq).second)
                lost.push_back(b.hdr.h_name);
        }
        ASSERT_FALSE(lost.empty());

        std::vector<std::string> args = {"-c", "-s", "1m", "-f", "v1", "-f", "v2", "tree"};
        args.insert(args.begin() + 1, c.opts.begin(), c.opts.end());
        std::string calls = std::to_string(c.call) + "-" + std::to_string(c.call + 3);
        VolumeRun w = s.qel({args, "", {}, "v1 write " + calls + " err EIO\n", true});
        EXPECT_EQ(w.status, 2);
        EXPECT_TRUE(contains(w.err, "[W005] warning - archive write error at block " + std::to_string(from) +
                                        ": errno = 5"))
            << w.err;
        EXPECT_FALSE(contains(w.err, "[E156]")) << w.err;
        std::vector<std::string> named;
        const std::regex lost_line(R"re(^qel: \[E107\] "(.*)": error - unrecoverable archive write error, some data lost)re");
        for (const std::string& line : split_lines(w.err)) {
            std::smatch m;
            if (std::regex_search(line, m, lost_line))
                named.push_back(m[1].str());
        }
        EXPECT_EQ(named, lost) << w.err;
        if (c.skipped) {
            // The buffer was skipped, not written again in the next one's place.
            EXPECT_EQ(blocks_in(s.file("v1")), blocks_in(s.file("ref")));
            EXPECT_EQ(gethex(block_at(s.file("v1"), from + c.blocks).hdr.h_alba), uint32_t(from + c.blocks));
        }
    }
}

// A transfer that hangs is cut by the device's time-out; its buffer is lost
// and named like any other.
TEST(Recovery, TimedOutWriteIsAHardError)
{
    VolumeScratch s;
    VolumeRun w = s.qel({{"-c", "-b", "2k", "-f", "v1", "tree"}, "", {"QELTAB=v1 iotimeout=1 bufsize=2k"},
                         "v1 write 3 delay 30\n", true});
    EXPECT_EQ(w.status, 2);
    EXPECT_TRUE(contains(w.err, "[E154] error - timed out trying to write")) << w.err;
    EXPECT_TRUE(contains(w.err, "[W005] warning - archive write error at block 2")) << w.err;
    EXPECT_TRUE(contains(w.err, "[E107] \"tree")) << w.err;
}

// A read that fails once is tried again from the buffer's start; the
// extraction loses nothing and counts one soft read error.
TEST(Recovery, TransientReadErrorIsRetried)
{
    VolumeScratch s;
    ASSERT_EQ(s.qel({{"-c", "-f", "v1", "tree"}}).status, 0);
    VolumeRun r = s.qel({{"-x", "-V", "-f", "../v1"}, "", {}, "v1 read 4 err EIO\n", true, s.file("out")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(s.tree_differences(), "");
    EXPECT_TRUE(contains(r.out, "Read errors:\t\t1 soft,  0 hard")) << r.out;
    EXPECT_EQ(r.sleeps, "sleep 3\n");
}

}  // namespace
