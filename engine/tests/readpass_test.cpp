// The reading passes over an archive file: listing at each verbosity,
// comparison with the disk at each level, inspection and the header
// information.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <regex>

#include "pipe_run.h"

namespace {

// What the output of a pass run with opts has to show, and must not.
struct MentionCase {
    // The label printed with every failure, and substrings of the pass's output that must appear
    // and must not appear.
    const char *opts;
    std::vector<std::string> present, absent;
};

// Only r.out is searched; one failure is reported for each missing or unwanted string, so a single
// run can fail several ways at once.
void expect_mentions(const MentionCase &c, const ShellRun &r)
{
    for (const auto &p : c.present)
        EXPECT_NE(r.out.find(p), std::string::npos) << c.opts << " lacks " << p << "\n" << r.out;
    for (const auto &a : c.absent)
        EXPECT_EQ(r.out.find(a), std::string::npos) << c.opts << " has " << a << "\n" << r.out;
}

// Each test gets a fresh scratch holding a.txt, dir/b.bin of 5000 bytes, dir/link pointing at
// ../a.txt and hard as a second name of a.txt, all archived into arch.
class ReadPass : public ::testing::Test {
  protected:
    void SetUp() override
    {
        src = s.dir("src");
        s.dir("src/dir");
        write_file(src + "/a.txt", "hello\n");
        write_file(src + "/dir/b.bin", std::string(5000, 'b'));
        // Fixed modes keep the listed "-rw-r--r--" independent of the umask.
        chmod((src + "/a.txt").c_str(), 0644);
        chmod((src + "/dir/b.bin").c_str(), 0644);
        ASSERT_EQ(symlink("../a.txt", (src + "/dir/link").c_str()), 0);
        // The second name is what -tvv shows as "linked to ./".
        ASSERT_EQ(link((src + "/a.txt").c_str(), (src + "/hard").c_str()), 0);
        arch = s.file("arch");
        ShellRun r = s.archive(src, ".", arch);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    PipeScratch s;
    std::string src, arch;
};

TEST_F(ReadPass, ListingAtEachVerbosity)
{
    const MentionCase cases[] = {
        {"-t", {"./a.txt\n", "./dir/b.bin\n", "./dir/link\n"}, {"symbolic link to", "VL:"}},
        {"-tv", {"-rw-r--r--", "        5000 ", " ./dir/b.bin\n"}, {"symbolic link to"}},
        {"-tvv", {" symbolic link to ../a.txt", " linked to ./"}, {"VL:"}},
        {"-tvvvvvv", {"lrwxrwxrwx"}, {"VL:"}},
        {"-tvvvvvvvvv", {"VL:t|", "|5000|", std::string("./dir/link\0../a.txt\n", 20)}, {}},
    };
    for (const MentionCase &c : cases) {
        // "F" is joined to the options, so "-tv" runs as "-tvF".
        ShellRun r = s.sh(s.qel() + " " + c.opts + "F -f " + shq(arch));
        EXPECT_EQ(r.status, 0) << c.opts << "\n" << r.out;
        expect_mentions(c, r);
    }
}

// Each side ends its volume with a speed line: on the terminal with more
// than two -v, in the execution log always. A reader of the clone's output
// takes the extract side's line as the end of the volume.
TEST_F(ReadPass, SpeedLineEndsTheVolume)
{
    std::string made = s.file("made");
    struct Case {
        std::string cmd;
        bool shown;
        const char *verb, *note;
    } cases[] = {
        {"cat " + shq(arch) + " | " + s.qel() + " -xvvvF -ua", true, "read", ""},
        {"cat " + shq(arch) + " | " + s.qel() + " -xvvF -ua", false, "read", ""},
        {s.qel() + " -cvvvF -f " + shq(made) + " .", true, "wrote", ""},
        {s.qel() + " -cvvvZF -f " + shq(made + "2") + " .", true, "wrote", "(effective)"},
    };
    const std::regex line(R"(\[([IL])18[12]\] (\w+) (\d+) blocks \((\d+) KBytes\) on volume \[1\], )"
                          R"(\d+:\d\d:\d\d, \d+ KB/sec (.*))");
    for (const Case &c : cases) {
        // The case's index, from its address, gives each case its own empty folder, into0 to
        // into3.
        std::string into = s.dir("into" + std::to_string(&c - cases));
        // Removing the log first leaves only this run's lines in it.
        unlink(s.file("execlog").c_str());
        // Create commands run in src; extracts run in the empty folder.
        ShellRun r = s.sh("cd " + shq(c.cmd.find(" -c") != std::string::npos ? src : into) + " && " + c.cmd);
        EXPECT_EQ(r.status, 0) << c.cmd << "\n" << r.out;
        std::string log = read_file(s.file("execlog"));
        for (const std::string *text : {&r.out, &log}) {
            bool terminal = text == &r.out;
            std::smatch m;
            bool found = false;
            for (const auto &l : split_lines(*text))
                if (std::regex_search(l, m, line)) {
                    found = true;
                    EXPECT_EQ(m[1].str(), terminal ? "I" : "L") << l;
                    EXPECT_EQ(m[2].str(), c.verb) << l;
                    EXPECT_GT(std::stoull(m[3].str()), 0u) << l;
                    // Blocks are 2 KB each: 130 blocks must be shown as 260 KBytes.
                    EXPECT_EQ(std::stoull(m[4].str()), 2 * std::stoull(m[3].str())) << l;
                    EXPECT_EQ(m[5].str(), c.note) << l;
                    // Only an uncompressed write's log count is checked against the archive: a
                    // 266240-byte file must show 130 blocks.
                    if (!terminal && c.verb == std::string("wrote") && !*c.note) {
                        EXPECT_EQ(std::stoull(m[3].str()), read_file(made).size() / 2048) << l;
                    }
                }
            // The log must always hold the line; the terminal holds it only for cases marked
            // shown, those with -vvv.
            EXPECT_EQ(found, terminal ? c.shown : true) << c.cmd << (terminal ? " terminal\n" : " log\n")
                                                        << *text;
        }
    }
}

TEST_F(ReadPass, ListingOfNamedPathsReportsNamesNeverMatched)
{
    // ./nothere matches no entry, so the listing still shows ./dir's entries but ends with status
    // 2 and names it.
    ShellRun r = s.sh(s.qel() + " -tF -f " + shq(arch) + " ./dir ./nothere");
    EXPECT_NE(r.out.find("./dir/b.bin\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("./a.txt\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"nothere\": filename not found or not selected"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 2);
}

TEST_F(ReadPass, ComparisonReportsWhatItsLevelCovers)
{
    std::string dst = s.dir("dst");
    ASSERT_EQ(s.extract(arch, dst, "-ua").status, 0);
    ShellRun same = s.sh("cd " + shq(dst) + " && " + s.qel() + " -dddF -f " + shq(arch));
    EXPECT_EQ(same.status, 0) << same.out;

    // The size stays 5000, so only the contents comparison of the lowest level can catch it.
    write_file(dst + "/dir/b.bin", std::string(4999, 'b') + "c");  // same size, other bytes
    // Both access and modification time go to 1000000000 seconds, away from the archived time.
    struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    utimes((dst + "/dir/b.bin").c_str(), old);
    // ./hard shares a.txt's inode, so this one change makes -dd report both names.
    chmod((dst + "/a.txt").c_str(), 0600);
    // The missing link is reported at the lowest level already.
    unlink((dst + "/dir/link").c_str());
    const MentionCase cases[] = {
        {"-d",
         {"\"./dir/b.bin\": file contents different",
          "\"./dir/link\": file missing from file system different"},
         {"file access mode", "time of last modification"}},
        {"-dd",
         {"\"./a.txt\": file access mode different", "\"./hard\": file access mode different",
          "\"./dir/b.bin\": time of last modification different"},
         {}},
    };
    for (const MentionCase &c : cases) {
        ShellRun r = s.sh("cd " + shq(dst) + " && " + s.qel() + " " + c.opts + "F -f " +
                          shq(arch));
        // Differences give status 1, not the 2 of a failed run.
        EXPECT_EQ(r.status, 1) << c.opts << "\n" << r.out;
        expect_mentions(c, r);
    }
}

// Data that compression cannot shrink begin in the file header and go on
// in the data blocks; the comparison feeds each kind of stream all of them
// and hears its answer about the last bytes too.
TEST_F(ReadPass, ComparisonOfEveryStreamKindReadsTheWholeData)
{
    std::string noise;
    unsigned seed = 7;
    // A fixed seed makes the same 20000 bytes every run, which compression cannot shrink.
    for (int i = 0; i < 20000; i++) {
        seed = seed * 1103515245u + 12345u;
        noise += char(seed >> 16);
    }
    write_file(src + "/noise", noise);
    // 1500 bytes, so it also ends inside the file header.
    write_file(src + "/short", noise.substr(0, 1500));
    struct Case {
        const char *kind, *env, *opts;
    } cases[] = {
        {"plain", "", ""},
        {"zlib", "", "-Z"},
        {"external", "QELZEXTERN=/bin/gzip ", "-Z"},
    };
    for (const Case &c : cases) {
        // The previous case left the changed copy in place, so the original is written again
        // first.
        write_file(src + "/noise", noise);
        std::string made = s.file(std::string("arch-") + c.kind);
        ShellRun r = s.sh("cd " + shq(src) + " && " + c.env + s.qel() + " -c " + c.opts + " -f " +
                          shq(made) + " ./noise ./short ./a.txt");
        ASSERT_EQ(r.status, 0) << c.kind << "\n" << r.out;
        std::string compare = "cd " + shq(src) + " && " + c.env + s.qel() + " -d -f " + shq(made);
        r = s.sh(compare);
        EXPECT_EQ(r.status, 0) << c.kind << "\n" << r.out;
        EXPECT_EQ(r.out.find("different"), std::string::npos) << c.kind << "\n" << r.out;

        std::string changed = noise;
        // Flipping the lowest bit of the last byte leaves the length alone, so only a reader that
        // reached the very end notices.
        changed.back() ^= 1;  // same size, other last byte
        write_file(src + "/noise", changed);
        r = s.sh(compare);
        EXPECT_EQ(r.status, 1) << c.kind << "\n" << r.out;
        EXPECT_NE(r.out.find("\"./noise\": file contents different"), std::string::npos) << c.kind << "\n" << r.out;
        // The changed file must be reported as different data, never as a failure of the stream
        // itself.
        EXPECT_EQ(r.out.find("decompression"), std::string::npos) << c.kind << "\n" << r.out;
    }
}

TEST_F(ReadPass, InspectionReadsPlainAndCompressedData)
{
    std::string zarch = s.file("zarch");
    ASSERT_EQ(s.archive(src, ".", zarch, "-Z").status, 0);
    // The same checks run on the plain archive and on one made with -Z.
    for (const std::string &a : {arch, zarch}) {
        ShellRun r = s.sh(s.qel() + " -ivvvvvvvvvF -f " + shq(a));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("VL:i|"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("|./dir/b.bin\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("truncated"), std::string::npos) << r.out;
    }
}

// An old-format archive keeps 0 as the stored size of a compressed entry
// (its writer learns that size only after the data); its data end at their
// first block that is not full, as in the new format. "exact" passes
// through the stand-in compressor unchanged and so fills its blocks to the
// last byte: an empty block ends it.
TEST_F(ReadPass, OldFormatArchiveGivesBackEveryKindOfEntryWhole)
{
    std::string tree = s.dir("old");
    std::string text;
    // Numbered lines are added until the text reaches 3 MiB (3145728 bytes).
    for (int i = 1; text.size() < (3u << 20); i++)
        text += std::to_string(i) + "\n";
    write_file(tree + "/text", text);
    std::string noise;
    unsigned seed = 11;
    for (int i = 0; i < 3 * 1792; i++) {
        seed = seed * 1103515245u + 12345u;
        noise += char(seed >> 16);
    }
    // exact is two of the same units long and noise is 5000 bytes, so their last blocks are not
    // full.
    write_file(tree + "/exact", noise.substr(0, 2 * 1792));
    write_file(tree + "/noise", noise.substr(0, 5000));
    write_file(tree + "/small", "small\n");
    // A 6 MiB file that holds a single "x" at offset 3000000.
    ASSERT_EQ(s.sh("cd " + shq(tree) + " && truncate -s 6M sparse && printf x | dd of=sparse bs=1 "
                   "seek=3000000 conv=notrunc status=none").status, 0);
    std::string same = s.file("same-bytes");
    // A "compressor" whose output is its input byte for byte.
    write_file(same, "#!/bin/sh\nexec cat\n");
    chmod(same.c_str(), 0755);

    struct Case {
        const char *kind;
        std::string env;
        const char *opts;
    } cases[] = {
        {"plain", "", "-QH"},
        {"zlib", "", "-QH -Z"},
        {"external", "QELZEXTERN=/bin/gzip ", "-QH -Z"},
        {"external, output as long as input", "QELZEXTERN=" + shq(same) + " ", "-QH -Z"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        // The case's index names its archive and its extract folder.
        std::string made = s.file("old-" + std::to_string(&c - cases));
        std::string into = s.dir("old-into-" + std::to_string(&c - cases));
        ShellRun r = s.sh("cd " + shq(tree) + " && " + c.env + s.qel() + " -c " + c.opts + " -f " +
                          shq(made) + " .");
        ASSERT_EQ(r.status, 0) << r.out;
        struct Pass {
            const char *mode;
            // A reference is enough here: tree and into outlive every pass.
            const std::string &where;
        } passes[] = {{"-t", tree}, {"-d", tree}, {"-i", tree}, {"-x", into}};
        for (const Pass &p : passes) {
            // Listing, comparison and inspection run against the source tree; extraction runs into
            // the empty folder.
            r = s.sh("cd " + shq(p.where) + " && " + c.env + s.qel() + " " + p.mode + " -f " + shq(made));
            EXPECT_EQ(r.status, 0) << p.mode << "\n" << r.out;
            // No qel message of any kind may appear, so no pass may even warn.
            EXPECT_EQ(r.out.find("qel: ["), std::string::npos) << p.mode << "\n" << r.out;
        }
        for (const char *n : {"text", "exact", "noise", "small", "sparse"})
            EXPECT_TRUE(read_file(into + "/" + n) == read_file(tree + "/" + n)) << n;
    }
}

TEST_F(ReadPass, HeaderInformation)
{
    ShellRun r = s.sh(s.qel() + " -gF -f " + shq(arch));
    EXPECT_EQ(r.status, 0) << r.out;
    // The label is empty and the buffer size is 20480; the other fields are only checked to be
    // present.
    for (const char *line : {"label:\t\t\n", "artime:\t\t", "archive_id:\t", "volume:\t\t1\n",
                             "release:\t17.1\n", "bufsize:\t20480\n", "device:\t\t", "command_line:\t"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // A single -g prints the fields without this heading.
    EXPECT_EQ(r.out.find("**** archive header info ****"), std::string::npos) << r.out;

    // Without a catalogue in the archive -gg says so.
    ShellRun gg = s.sh(s.qel() + " -ggF -f " + shq(arch));
    EXPECT_NE(gg.out.find("[E237] no archive catalog"), std::string::npos) << gg.out;

    // With one (-G when creating), -gg shows it, long names whole.
    std::string long_name = "./dir/" + std::string(181, 'n');
    // substr(1) drops the leading ".", giving src/dir/ followed by the long name.
    write_file(src + long_name.substr(1), "x");
    std::string with_list = s.file("with_list");
    // Only ./dir is archived, now with a catalogue.
    ASSERT_EQ(s.archive(src, "./dir", with_list, "-G").status, 0);
    ShellRun cat = s.sh(s.qel() + " -ggF -f " + shq(with_list));
    EXPECT_EQ(cat.status, 0) << cat.out;
    EXPECT_NE(cat.out.find("./dir/b.bin\n"), std::string::npos) << cat.out;
    EXPECT_NE(cat.out.find("./dir/link\n"), std::string::npos) << cat.out;
    EXPECT_NE(cat.out.find(long_name + "\n"), std::string::npos) << cat.out;
}

}  // namespace
