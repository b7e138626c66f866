// The pattern file, -X patterns and the smart-restore file.
#include "patterns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "message_capture.h"
#include "options.h"
#include "run_qel.h"

namespace {

// Each test starts with empty pattern and smart-restore tables, default flags and match level 2.
// TearDown puts the saved globals back, so one test's entries never decide another's selections.
class Patterns : public ::testing::Test {
  protected:
    void SetUp() override
    {
        free_patterns();
        FreeSmartRestoreTable();
        // The saved values are what TearDown restores after SetUp and the test have overwritten
        // them.
        saved_flags_ = flags;
        saved_level_ = info.match_level;
        flags = cmd_flags{};
        info.match_level = 2;
    }
    void TearDown() override
    {
        free_patterns();
        FreeSmartRestoreTable();
        flags = saved_flags_;
        info.match_level = saved_level_;
        // The tests set these paths with strdup, so they are freed here and nulled; a later free
        // in read_lines then does nothing.
        free(info.qel_xpat);
        info.qel_xpat = nullptr;
        free(info.qel_SmartRestoreFile);
        info.qel_SmartRestoreFile = nullptr;
    }
    // Reads a pattern file with the given lines.
    void read_lines(const std::string &text, bool qx = true)
    {
        write_file(dir_.file("qelxpat"), text);
        // Freeing the previous path first lets a test read twice without a leak, as
        // FirstMatchingEntryDecides does.
        free(info.qel_xpat);
        info.qel_xpat = strdup(dir_.file("qelxpat").c_str());
        // QXflag defaults to true; MissingFileIsReportedOnlyWhenAsked shows that with it clear a
        // missing file is not reported.
        flags.QXflag = qx;
        read_xpat();
    }
    ScratchDir dir_;
    MessageCapture messages_;

  private:
    cmd_flags saved_flags_;
    int saved_level_ = 2;
};

struct select_case {
    const char *name;
    // 1 when the name goes into the archive, 0 when an entry excludes it; a name that no entry
    // matches gives 1.
    int archived; // xpat_select
};

// Streaming the name into each expectation makes a failure say which case broke.
void expect_selection(const std::vector<select_case> &cases)
{
    for (const auto &c : cases)
        EXPECT_EQ(xpat_select(c.name), c.archived) << c.name;
}

TEST_F(Patterns, ExcludeLinesSelectAsExpected)
{
    // An "xs" pattern matches the name or any leading folder of it, so "private/var/vm" excludes
    // "./private/var/vm/swapfile0" but not "./private/var/vmx". An "xr" expression matches
    // anywhere, so "core" hits "./lib/score.c".
    read_lines("# a comment\n"
               "\n"
               "xs     private/var/vm\n"
               "xs /Volumes\n"
               "xs *.tmp\n"
               "xr \\\\.o$\n" // the line splitter takes one backslash away
               "xr core\n"
               "xl ./exact/name\n");
    EXPECT_EQ(messages_.take(), "");
    expect_selection({
        {"./private/var/vm/swapfile0", 0},
        {"./private/var/vm", 0},
        {"./private/var/vmx", 1},
        {"./Volumes", 0},
        {"/Volumes/Backup/file", 0},
        {"./VolumesX", 1},
        {"./deep/dir/x.tmp", 0},
        {"x.tmp", 0},
        {"./deep/x.tmpl", 1},
        {"./src/main.o", 0},
        {"./src/main.oc", 1},
        {"./hello", 1},
        {"./lib/score.c", 0},
        {"./exact/name", 0},
        {"exact/name", 1}, // literal: the name exactly as written
        {"./Users/me/file", 1},
    });
}

TEST_F(Patterns, FirstMatchingEntryDecides)
{
    // The "is" line comes first, so "./keep" and everything below it are archived while "xs *"
    // excludes the rest; swapped, "xs *" decides every name.
    read_lines("is ./keep\nxs *\n");
    expect_selection({{"./keep", 1}, {"./keep/inside", 1}, {"./other", 0}});
    // Clearing between reads keeps the second file's order from being mixed with the first's
    // entries.
    free_patterns();
    read_lines("xs *\nis ./keep\n");
    expect_selection({{"./keep", 0}, {"./other", 0}});
}

TEST_F(Patterns, NoCompressionLinesAreSeparate)
{
    // "zs" lines feed only z_select: "./a.gz" is still archived but not compressed, and "./a.tmp"
    // is excluded without being marked.
    read_lines("zs *.gz\nxs *.tmp\n");
    EXPECT_EQ(xpat_select("./a.gz"), 1);
    EXPECT_EQ(z_select("./a.gz"), 1);
    EXPECT_EQ(z_select("./b/a.gz/inner"), 1); // the derived folder entry
    EXPECT_EQ(xpat_select("./a.tmp"), 0);
    EXPECT_EQ(z_select("./a.tmp"), 0);
    EXPECT_EQ(z_select("./plain"), 0);
}

TEST_F(Patterns, BadLinesAreReportedAndSkipped)
{
    // Each malformed line gives one W141 warning, in file order, and is dropped; comment and blank
    // lines give none.
    read_lines("xy foo\n"
               "xs\n"
               "xss foo\n"
               "xr [abc\n"
               "xr a\\\\{300\\\\}\n"
               "xs foo[bar\n"
               "#only a comment\n"
               "   \n"
               "xs *.ok\n");
    EXPECT_EQ(messages_.take(),
              "qel: [W141] warning - qelxpat pattern: \"xy foo\", 1st field incorrect\n"
              "qel: [W141] warning - qelxpat pattern: \"xs\", 2nd field missing\n"
              "qel: [W141] warning - qelxpat pattern: \"xss foo\", 1st field incorrect\n"
              "qel: [W141] warning - qelxpat pattern: \"xr [abc\", [] imbalance\n"
              "qel: [W141] warning - qelxpat pattern: \"xr a\\\\{300\\\\}\", Range endpoint too large\n"
              "qel: [W141] warning - qelxpat pattern: \"xs foo[bar\", missing right bracket\n");
    // The good line still counts.
    EXPECT_EQ(xpat_select("./x.ok"), 0);
    // None of the rejected lines excludes anything, so "./foo" is still archived.
    EXPECT_EQ(xpat_select("./foo"), 1);
}

TEST_F(Patterns, MissingFileIsReportedOnlyWhenAsked)
{
    free(info.qel_xpat);
    info.qel_xpat = strdup(dir_.file("absent").c_str());
    flags.QXflag = 1;
    // With QXflag set, an unreadable file gives W140 and leaves no entries, so every name is
    // archived.
    read_xpat();
    EXPECT_EQ(messages_.take(),
              "qel: [W140] error - unable to read include/exclude pattern file: \"" +
                  dir_.file("absent") + "\". Archive may contain unexpected files.\n");
    EXPECT_EQ(xpat_select("./anything"), 1);
    flags.QXflag = 0;
    // With QXflag clear, the same missing file passes silently.
    read_xpat();
    EXPECT_EQ(messages_.take(), "");
}

TEST_F(Patterns, DashXIsOnePatternBlanksIncluded)
{
    // The whole argument is one "xs" pattern, blank included, so neither "./My" nor "./Folder" is
    // excluded. The leading "/" still matches names that start with "./".
    exclude_path("/My Folder");
    exclude_path("*.bak");
    expect_selection({{"./My Folder", 0},
                      {"./My Folder/file", 0},
                      {"./My", 1},
                      {"./x/y.bak", 0},
                      {"./Folder", 1}});
    // -X entries come before those of the file.
    read_lines("is *.bak\n");
    // The -X exclusion of "*.bak" precedes the file's "is *.bak", and the first match decides, so
    // "./y.bak" stays out.
    EXPECT_EQ(xpat_select("./y.bak"), 0);
    // A bad -X pattern is reported as if it were an "xs" line of the pattern file.
    exclude_path("bad[");
    EXPECT_EQ(messages_.take(),
              "qel: [W141] warning - qelxpat pattern: \"xs bad[\", missing right bracket\n");
}

TEST_F(Patterns, SmartRestoreDefaultsAndFile)
{
    free(info.qel_SmartRestoreFile);
    info.qel_SmartRestoreFile = strdup(dir_.file("absent").c_str());
    // Without a readable file, built-in defaults apply: ".so" names match with or without a
    // version suffix, while ".a" names do not.
    ReadSmartRestoreFile();
    EXPECT_EQ(SmartRestoreMatch("./usr/lib/libz.so", 2), 1);
    EXPECT_EQ(SmartRestoreMatch("./usr/lib/libz.so.1.2", 2), 1);
    EXPECT_EQ(SmartRestoreMatch("./usr/lib/libz.a", 2), 0);

    write_file(dir_.file("smart"), "# busy files\n"
                                   "l ./usr/bin/tool\n"
                                   "r ^\\./Applications/.*\\.app/\n"
                                   "s *.dylib\n"
                                   "q oops\n"
                                   "s\n"
                                   "r \\\\(\\\\)\\\\)\n");
    free(info.qel_SmartRestoreFile);
    info.qel_SmartRestoreFile = strdup(dir_.file("smart").c_str());
    // Reading a file replaces the defaults, which is why "./usr/lib/libz.so" no longer matches.
    // Bad lines give W234 warnings and are skipped.
    ReadSmartRestoreFile();
    EXPECT_EQ(messages_.take(),
              "qel: [W234] warning - smart-restore parse error '1st field incorrect' on line 'q oops'\n"
              "qel: [W234] warning - smart-restore parse error '2nd field missing' on line 's'\n"
              "qel: [W234] warning - smart-restore parse error 'More \\)'s than \\('s in regular "
              "expression' on line 'r \\\\(\\\\)\\\\)'\n");
    // The "l ./usr/bin/tool" line matches the name even when it is given with a leading "/".
    EXPECT_EQ(SmartRestoreMatch("/usr/bin/tool", 2), 1);
    EXPECT_EQ(SmartRestoreMatch("./Applications/Mail.app/Contents/x", 2), 1);
    EXPECT_EQ(SmartRestoreMatch("./lib/x/libfoo.dylib", 2), 1);
    EXPECT_EQ(SmartRestoreMatch("./usr/lib/libz.so", 2), 0); // defaults only without a file
}

} // namespace
