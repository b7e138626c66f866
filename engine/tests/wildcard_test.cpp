// Shell wildcards.
#include "wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Wildcard, Matches)
{
    struct {
        const char *name;
        const char *pattern;
        int basename;
        int expect;
    } cases[] = {
        {"abc", "abc", 0, 1},
        {"abc", "ab", 0, 0}, // the whole name must match
        {"abc", "a?c", 0, 1},
        {"a/c", "a?c", 0, 1},
        {"", "*", 0, 1},
        {"dir/sub/x.tmp", "*.tmp", 0, 1}, // '*' crosses '/'
        {"dir/sub/x.tmp", "dir/*", 0, 1},
        {"dx", "[!a-c]x", 0, 1},
        {"bx", "[!a-c]x", 0, 0},
        {"bx", "[a-c]x", 0, 1},
        {"-", "[a-]", 0, 1},
        {"*", "[\\*]", 0, 1},
        {"A", "[\\101]", 0, 1},           // octal code
        {"]", "[\\]]", 0, 1},
        {"a.o", "!*.o", 0, 0},
        {"a.c", "!*.c*", 0, 0},
        {"a.h", "!*.c", 0, 1},
        {"deep/dir/file.tmp", "*.tmp", 1, 1},
        {"deep/dir/xfile", "x*", 1, 1},   // only the last component
        {"deep/dir/xfile", "x*", 0, 0},
        {"deep/dir/xfile", "deep/x*", 1, 0}, // '/' in pattern: whole name
        {"a\\b", "a\\b", 0, 1},           // backslash outside a set is plain
        {"aaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*c", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.name);
        const char *err = "unset";
        EXPECT_EQ(wild(c.name, c.pattern, c.basename, &err), c.expect);
        EXPECT_EQ(err, nullptr);
    }
}

TEST(Wildcard, MissingBracketIsAnError)
{
    for (const char *pattern : {"[abc", "x*[a-", "!a[", "PARSE[\\]"}) {
        SCOPED_TRACE(pattern);
        const char *err = nullptr;
        // Also when the name would fail earlier: the whole pattern is
        // checked, so a one-off trial finds the fault.
        EXPECT_EQ(wild("PARSE TEST", pattern, 0, &err), 0);
        EXPECT_STREQ(err, "missing right bracket");
    }
}

TEST(Wildcard, IsWild)
{
    EXPECT_EQ(iswild("a*"), 1);
    EXPECT_EQ(iswild("a?"), 1);
    EXPECT_EQ(iswild("[a]"), 1);
    EXPECT_EQ(iswild("plain/name"), 0);
    EXPECT_EQ(iswild(nullptr), 0);
}

} // namespace
