// The path translation table: its checks, the translation of names and
// the listing.
#include "translate.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "fileinfo.h"
#include "message_capture.h"
#include "options.h"
#include "run_qel.h"

namespace {

// Empties the global translation table before and after each test, and saves and restores the
// global flags and match level. Each test therefore starts with Tflag set, level 2 and no pairs,
// and leaves nothing behind.
class Translate : public ::testing::Test {
  protected:
    void SetUp() override
    {
        free_tran_table();
        saved_flags_ = flags;
        saved_level_ = info.match_level;
        flags = cmd_flags{};
        flags.Tflag = 1;
        info.match_level = 2;
    }
    void TearDown() override
    {
        free_tran_table();
        flags = saved_flags_;
        info.match_level = saved_level_;
    }
    MessageCapture messages_;

  private:
    cmd_flags saved_flags_;
    int saved_level_ = 2;
};

// tran_parse_line returns null when it accepts a line, else the error text. Accepted pairs stay in
// the table across cases, which is why the last two lines clash with the first. A third field such
// as "f" or "F" lets a trailing "/" or "." through, but "force" does not excuse a "//".
TEST_F(Translate, LineChecks)
{
    struct {
        const char *line;
        const char *error; // none: accepted
    } cases[] = {
        {"/usr/local /opt", nullptr},
        {"# a comment", nullptr},
        {"/a", "missing 2nd field"},
        {"/b /x//y", "illegal char sequence in 2nd field"},
        {"/b /x//y force", "illegal char sequence in 2nd field"},
        {"/c* /x", "cannot use \"*\" or \"?\" chars"},
        {"/c /x?", "cannot use \"*\" or \"?\" chars"},
        {"/d/ /x", "dangerous translation"},
        {"/d/ /x f", nullptr},
        {"/e/ /x/", nullptr},
        {"/g /x/../y", "dangerous translation"},
        {"/g /x/./y", "dangerous translation"},
        {"/g /x/./y F", nullptr},
        {". /x", "first field is \".\""},
        {"/h /x\001y", "second field contans an unprintable character"},
        {"/usr/local /other", "duplicate first field"},
        {"usr/local /other", "duplicate first field"}, // same path without its "/"
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const char *err = tran_parse_line(c.line);
        if (c.error)
            EXPECT_STREQ(err, c.error);
        else
            EXPECT_EQ(err, nullptr);
    }
}

// add_tran_pair returns 1 when it adds a pair and 0 when the first field is already present.
// "/usr/local/bin/x" matches both "/usr" and "/usr/local" and takes the longer "/opt". A null
// result means no pair applies, as for "/usr//odd".
TEST_F(Translate, NamesTakeTheLongestPrefixFirst)
{
    ASSERT_EQ(add_tran_pair("/usr", "/base"), 1);
    ASSERT_EQ(add_tran_pair("/usr/local", "/opt"), 1);
    ASSERT_EQ(add_tran_pair("/usr", "/again"), 0);
    ASSERT_EQ(add_tran_pair("./var", "/v"), 1);
    struct {
        const char *name;
        const char *result; // none: unchanged
    } cases[] = {
        {"/usr/local/bin/x", "/opt/bin/x"},
        {"/usr/bin/y", "/base/bin/y"},
        {"/var/log", "/v/log"}, // "./var" compared without its "./"
        {"var/log", "/v/log"},
        {"/etc/passwd", nullptr},
        {"/", nullptr},
        {".", nullptr},
        {"/usr//odd", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tran_pair *used = nullptr;
        int too_long = 0;
        const char *r = path_tran(c.name, &used, &too_long);
        if (c.result)
            EXPECT_STREQ(r, c.result);
        else
            EXPECT_EQ(r, nullptr);
        EXPECT_EQ(too_long, 0);
    }
}

// translate returns 1 to keep the entry, renamed or not, and 0 to skip it. "/src" would become the
// root itself, and "/src/a" would become "//a". A 1020-character replacement plus "/abcdef" no
// longer fits, so that entry is skipped as well.
TEST_F(Translate, EntriesAreRenamedOrSkipped)
{
    add_tran_pair("/usr/local", "/opt");
    add_tran_pair("/src", "/");
    add_tran_pair("/long", std::string(1020, 'x').c_str());

    struct {
        const char *name;
        mode_t type;
        int go_on;
        const char *after;
    } cases[] = {
        {"/usr/local/bin/x", S_IFREG, 1, "/opt/bin/x"},
        {"/usr/local/lib", S_IFDIR, 1, "/opt/lib"},
        {"/src", S_IFDIR, 0, nullptr},     // would become the root itself
        {"/src/a", S_IFREG, 0, nullptr},   // "//a"
        {"/long/abcdef", S_IFREG, 0, nullptr}, // too long
        {"/other", S_IFREG, 1, "/other"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bstat st{};
        st.bst_mode = (int32_t)(c.type | 0644);
        finfo f{};
        char name[1024];
        snprintf(name, sizeof name, "%s", c.name);
        f.fname = name;
        f.bstatp = &st;
        EXPECT_EQ(translate(&f), c.go_on);
        if (c.after) {
            EXPECT_STREQ(f.fname, c.after);
        }
    }
    // Both "/usr/local" entries used the same pair, yet the I215 line appears only once.
    std::string text = messages_.take();
    EXPECT_NE(text.find("qel: [I215] translating \"/usr/local\" to \"/opt\"\n"), std::string::npos);
    EXPECT_EQ(text.find("[I215] translating \"/usr/local\"", text.find("[I215]") + 1),
              std::string::npos); // announced once
    EXPECT_NE(text.find("qel: [W241] warning - cannot translate \"/src/a\" to \"//a\"\n"),
              std::string::npos);
}

// fname is set again before each call so every call sees the untranslated name. With a
// regular-file mode the entry is a hard link and its target is translated too. A symbolic link
// keeps its target text unless QSflag is set.
TEST_F(Translate, LinkTargetsFollowTheirEntry)
{
    add_tran_pair("/a", "/b");
    bstat st{};
    finfo f{};
    char name[] = "/a/link";
    char target[] = "/a/target";
    f.fname = name;
    f.lname = target;
    f.bstatp = &st;

    st.bst_mode = S_IFREG | 0644; // a hard link: its target moves along
    ASSERT_EQ(translate(&f), 1);
    EXPECT_STREQ(f.lname, "/b/target");

    f.fname = name;
    f.lname = target;
    st.bst_mode = S_IFLNK | 0777; // a symbolic link keeps its text
    ASSERT_EQ(translate(&f), 1);
    EXPECT_STREQ(f.lname, "/a/target");
    flags.QSflag = 1; // unless asked
    f.fname = name;
    ASSERT_EQ(translate(&f), 1);
    EXPECT_STREQ(f.lname, "/b/target");
}

// With -hh the table is listed, and a backslash at a line's end carries a pair onto the next line.
// Every bad line is reported before the run ends with status 2, while "/fine /ok" draws no error.
// A table file that cannot be read also ends with status 2.
TEST(TranslateTable, ListingAndRefusal)
{
    ScratchDir dir;
    write_file(dir.file("good"), "# pairs\n"
                                 "/usr/local /opt\n"
                                 "/Users/old \\\n"
                                 "  /Users/new\n");
    QelRun r = run_qel(dir, {"-hh", "-T", "good"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("**** pathname translation table ****\n\n"
                         "\"/usr/local\" ==> \"/opt\"\n"
                         "\"/Users/old\" ==> \"/Users/new\"\n"),
              std::string::npos)
        << r.out;

    write_file(dir.file("bad"), "/data/ /restored\n"
                                "/x /y/../z\n"
                                "/fine /ok\n");
    r = run_qel(dir, {"-t", "-T", "bad"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("qel: [E219] translation table error '/data/ /restored' : "
                         "dangerous translation\n"
                         "qel: [E219] translation table error '/x /y/../z' : "
                         "dangerous translation\n"),
              std::string::npos)
        << r.err;

    r = run_qel(dir, {"-t", "-T", "absent"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("qel: [E218] error - unable to read translate table file: \"absent\"\n"),
              std::string::npos)
        << r.err;
}

} // namespace
