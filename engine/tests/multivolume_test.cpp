// Archives over several volumes: the size limit of -s or of the device
// table ends each volume, the next one comes from the -f device cycle or
// from the operator, and extraction over the same volumes gives the tree
// back. Each volume carries its number, and each ends with a speed line.
#include <gtest/gtest.h>

#include <regex>

#include <string>
#include <vector>

#include "volume_run.h"

namespace {

struct Case {
    const char *what;
    std::vector<std::string> create, extract;
    std::string create_replies, extract_replies;
    std::vector<std::string> env;
    bool faulty;  // device entries are read back; their rewind waits are not slept
};

const Case kCases[] = {
    {"size limit over the device cycle",
     {"-c", "-s", "100k", "-f", "v1", "-f", "v2", "-f", "v3", "tree"},
     {"-x", "-f", "../v1", "-f", "../v2", "-f", "../v3"},
     "",
     "",
     {},
     false},
    {"device-table sizes over the device cycle",
     {"-c", "-f", "v1", "-f", "v2", "-f", "v3", "tree"},
     {"-x", "-f", "../v1", "-f", "../v2", "-f", "../v3"},
     "",
     "",
     {"QELTAB=v1|v2|v3|../v1|../v2|../v3 size=100k"},
     true},
    {"the operator names each next device",
     {"-c", "-s", "100k", "-f", "v1", "tree"},
     {"-x", "-f", "../v1"},
     "N\nv2\nC\nN\nv3\nC\n",
     "N\n../v2\nN\n../v3\n",
     {},
     false},
};

TEST(MultiVolume, CreateAndExtractOverThreeVolumes)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        VolumeScratch s;
        VolumeRun w = s.qel({c.create, c.create_replies, c.env, "", c.faulty});
        ASSERT_EQ(w.status, 0) << w.err << w.log;
        // Volumes of 50 blocks (100 KB), each with its number.
        ASSERT_EQ(blocks_in(s.file("v1")), 50u);
        ASSERT_EQ(blocks_in(s.file("v2")), 50u);
        ASSERT_GT(blocks_in(s.file("v3")), 0u);
        for (int v = 0; v < 3; v++) {
            blk first = block_at(s.file("v" + std::to_string(v + 1)), 0);
            EXPECT_EQ(gethex(first.hdr.h_vol), uint32_t(v));
            EXPECT_EQ(gethex(first.hdr.h_alba), uint32_t(50 * v));
            EXPECT_TRUE(chksum_ok(&first));
        }
        EXPECT_TRUE(contains(w.log, "[L166] starting volume [2] on device \"v2\""));
        EXPECT_TRUE(contains(w.log, "[L166] starting volume [3] on device \"v3\""));
        EXPECT_TRUE(contains(w.log, "[L182] wrote 50 blocks (100 KBytes) on volume [1], "));
        EXPECT_TRUE(contains(w.log, "[L182] wrote 50 blocks (100 KBytes) on volume [2], "));
        EXPECT_TRUE(contains(w.log, "on volume [3], "));
        // Device entries have their volumes read back, the others not.
        EXPECT_EQ(contains(w.log, "[L151] autoscan of 50 blocks (100 kbytes) on volume [2], "), c.faulty);
        if (!c.create_replies.empty()) {
            EXPECT_TRUE(contains(w.queries, "load volume 2 - press ENTER to continue on device 'v1'"));
            EXPECT_TRUE(contains(w.queries, "load volume 3 - press ENTER to continue on device 'v2'"));
        }

        Engine x{c.extract, c.extract_replies, c.env, "", c.faulty, s.file("out")};
        VolumeRun r = s.qel(x);
        EXPECT_EQ(r.status, 0) << r.err << r.log;
        EXPECT_EQ(s.tree_differences(), "");
        EXPECT_TRUE(contains(r.log, "[L182] read 50 blocks (100 KBytes) on volume [1], "));
        EXPECT_TRUE(contains(r.log, "[L166] starting volume [3] on device \"../v3\""));
    }
}

// With three -v the speed of each volume is shown as it ends; the line has
// the form the clone tool and the operator read.
TEST(MultiVolume, SpeedOfEachVolumeIsShown)
{
    VolumeScratch s;
    VolumeRun w = s.qel({{"-cvvv", "-s", "100k", "-f", "v1", "-f", "v2", "-f", "v3", "tree"}});
    ASSERT_EQ(w.status, 0) << w.err;
    std::vector<std::string> speeds;
    for (const std::string &line : split_lines(w.out))
        if (contains(line, "[I181]"))
            speeds.push_back(line);
    ASSERT_EQ(speeds.size(), 3u) << w.out;
    const std::regex form(R"(^qel: \[I181\] wrote (\d+) blocks \((\d+) KBytes\) on volume \[(\d)\], )"
                          R"(\d+:\d\d:\d\d, \d+ KB/sec $)");
    for (size_t i = 0; i < speeds.size(); i++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(speeds[i], m, form)) << speeds[i];
        EXPECT_EQ(m[3].str(), std::to_string(i + 1));
        EXPECT_EQ(std::stoul(m[2].str()), 2 * std::stoul(m[1].str()));
        if (i < 2) {
            EXPECT_EQ(m[1].str(), "50");
        }
    }
}

// The last volume's first file header and its end block change places:
// the end block, read where the header belonged, is this archive's own but
// not where the blocks before it lead, and blocks of the archive follow it.
// The reading goes on up to where the end belongs; the entry whose header
// is gone is named, the rest comes back, and the status says so.
TEST(MultiVolume, AnEndBlockOutOfPlaceIsDamage)
{
    VolumeScratch s;
    ASSERT_EQ(s.qel({{"-c", "-s", "100k", "-f", "v1", "-f", "v2", "-f", "v3", "tree"}}).status, 0);
    std::string v3 = read_file(s.file("v3"));
    long header = -1, end = -1;
    for (long b = 0; size_t(b + 1) * BLKSIZE <= v3.size(); b++) {
        if (header < 0 && v3.compare(size_t(b) * BLKSIZE + 176, 4, FHMAGIC) == 0)
            header = b;
        if (v3.compare(size_t(b) * BLKSIZE + 176, 4, EOAMAGIC) == 0)
            end = b;
    }
    ASSERT_GE(header, 0);
    ASSERT_GT(end, header + 1);  // data of the entry lie between them
    std::string name = v3.substr(size_t(header) * BLKSIZE, 128).c_str();
    std::string moved = v3.substr(size_t(header) * BLKSIZE, BLKSIZE);
    v3.replace(size_t(header) * BLKSIZE, BLKSIZE, v3, size_t(end) * BLKSIZE, BLKSIZE);
    v3.replace(size_t(end) * BLKSIZE, BLKSIZE, moved);
    write_file(s.file("v3"), v3);

    const std::string lost = "\"" + name + "\": warning - file header damaged or missing, entry not read";
    for (const char *mode : {"-t", "-x"}) {
        SCOPED_TRACE(mode);
        VolumeRun r = s.qel({{mode, "-f", "../v1", "-f", "../v2", "-f", "../v3"}, "", {}, "", false, s.file("out")});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(count_of(r.err, lost), 1) << r.err;
        EXPECT_FALSE(contains(r.err, "load volume 4")) << r.err;
    }
    EXPECT_EQ(s.tree_differences(), name.substr(5) + ": missing from the copy\n");
}

}  // namespace
