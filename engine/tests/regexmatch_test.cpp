// Regular expressions: the dialect, the '|' alternatives and the error
// texts of compilation.
#include "regexmatch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the expression matcher in four ways: where regexp_match finds the first match in a
// subject, how Regexp_compile fills a caller's buffer and which code and text it reports for each
// bad pattern, how an empty pattern reuses the last compiled one, and how match_regexp splits a
// pattern at bars into alternatives. regexp_match reports the matched span through the shared
// match_start and match_end pointers and its error through an out parameter. Regexp_compile keeps
// state between calls, since an empty pattern stands for the last one that compiled, so the order
// of calls in each test matters.
struct match_case {
    const char *pattern;
    const char *string;
    int offset; // of the first match, -1 for none
    const char *matched; // the matched text when offset >= 0
};

// Each row is one pattern and subject; a -1 offset asserts no match and leaves the matched text
// unchecked.
TEST(Regex, DialectMatchesWhereExpected)
{
    const match_case cases[] = {
        {"abc", "xxabcxx", 2, "abc"},
        {"^abc", "xxabc", -1, nullptr},
        {"^abc", "abcx", 0, "abc"},
        {"\\.o$", "lib/file.o", 8, ".o"},
        {"\\.o$", "lib/file.oo", -1, nullptr},
        {".o$", "xo", 0, "xo"},
        {"a$b", "xa$b", 1, "a$b"},          // '$' inside is ordinary
        {"x^y", "x^y", 0, "x^y"},           // so is '^'
        {"ab*c", "ac", 0, "ac"},
        {"ab*c", "abbbc", 0, "abbbc"},
        {"*a", "x*a", 1, "*a"},             // a leading '*' is ordinary
        {"\\(*a\\)", "*a", 0, "*a"},        // and right after a group opens
        {"a.*z", "0a123z9z", 1, "a123z9z"}, // longest at the first place
        {"[abc]x", "zcx", 1, "cx"},
        {"[a-c]*d", "xxabcabd", 2, "abcabd"},
        {"[^0-9]", "123a", 3, "a"},
        {"[]x]", "a]", 1, "]"},             // ']' first is ordinary
        {"[a-]", "-", 0, "-"},
        {"a\\{3\\}", "aa aaaa", 3, "aaa"},
        {"a\\{2,\\}", "a aaaaa", 2, "aaaaa"},
        {"a\\{1,2\\}b", "aaab", 1, "aab"},
        {"[0-9]\\{2\\}x", "1x22x", 2, "22x"},
        {"\\(ab\\)\\1", "abaabab", 3, "abab"},
        {"\\(a*\\)b\\1$", "aabaa", 0, "aabaa"},
        {"\\(a*\\)x\\1*y", "xy", 0, "xy"},  // empty group repeated
        {"a\\nb", "a\nb", 0, "a\nb"},
        {"a\\.b", "axb a.b", 4, "a.b"},
        {"\\{x", "a{x", 1, "{x"},         // nothing to repeat: ordinary
        {"\\(a", "ba", 1, "a"},             // an open group is no error
        {"", "anything", -1, nullptr},      // see EmptyReusesLast
    };
    for (const match_case &c : cases) {
        // The empty pattern depends on what was compiled before it, so this loop skips it and
        // EmptyExpressionReusesTheLastOne covers it.
        if (!*c.pattern)
            continue;
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.string);
        // A non-null sentinel proves that regexp_match really writes nullptr on success rather
        // than leaving the pointer alone.
        const char *err = "unset";
        int at = regexp_match(c.string, c.pattern, &err);
        EXPECT_EQ(err, nullptr);
        EXPECT_EQ(at, c.offset);
        if (at >= 0 && c.matched) {
            // match_start and match_end are set by the regexp_match call just above, so they must
            // be read before the next call.
            EXPECT_EQ(std::string(match_start, match_end), c.matched);
        }
    }
}

TEST(Regex, LineFeedEndsTheExpression)
{
    // Only "ab" is compiled, because the line feed ends the pattern; it matches "abz" at offset 0,
    // and the "c" after the line feed is never used.
    EXPECT_EQ(regexp_match("abz", "ab\nc", nullptr), 0);
}

TEST(Regex, EmptyExpressionReusesTheLastOne)
{
    unsigned char buf[REGEXP_BUFSIZE] = {};
    const char *err = nullptr;
    // With nothing compiled yet, an empty pattern fails with RE_NO_PREVIOUS and its text.
    EXPECT_EQ(Regexp_compile("", buf, sizeof buf, &err), RE_NO_PREVIOUS);
    EXPECT_STREQ(err, "No previous regular expression");
    ASSERT_EQ(Regexp_compile("^b+", buf, sizeof buf, &err), 0);
    ASSERT_EQ(Regexp_compile("", buf, sizeof buf, &err), 0);
    EXPECT_EQ(err, nullptr);
    // The empty pattern reused "^b+", so the subject that begins with 'b' is found and the one
    // that begins with 'a' is not.
    EXPECT_EQ(regexp_scan("b+c", buf), 1);
    EXPECT_EQ(regexp_scan("ab+", buf), 0); // still anchored
    // A failed compilation leaves nothing to reuse.
    EXPECT_NE(Regexp_compile("[x", buf, sizeof buf, nullptr), 0);
    // After "[x" fails, the empty pattern again has nothing to reuse, even though "^b+" compiled
    // earlier.
    EXPECT_EQ(Regexp_compile("", buf, sizeof buf, nullptr), RE_NO_PREVIOUS);
}

TEST(Regex, CompileErrorsAndTheirTexts)
{
    // Repeat counts of 255 or more are rejected as too large, and a code's text is the same from
    // Regexp_compile and regexp_errtext.
    struct {
        const char *pattern;
        int err;
        const char *text;
    } cases[] = {
        {"a\\{300\\}", 1, "Range endpoint too large"},
        {"a\\{255\\}", 1, "Range endpoint too large"},
        {"a\\{x\\}", 2, "Bad number"},
        {"a\\{\\}", 2, "Bad number"},
        {"a\\{2", 2, "Bad number"},
        {"\\(a\\)\\2", 3, "\"\\digit\" out of range"},
        {"\\(a\\1\\)", 3, "\"\\digit\" out of range"},
        {"ab\\", 4, "Illegal or missing delimiter"},
        {"ab\\\nc", 4, "Illegal or missing delimiter"},
        {"a\\)", 6, "More \\)'s than \\('s in regular expression"},
        {"\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(a", 7, "More \\('s than \\)'s in regular expression"},
        {"a\\{1,2,3\\}", 8, "More than 2 numbers in \\{ \\}"},
        {"a\\{2\\x", 9, "\\} expected after \\"},
        {"a\\{3,2\\}", 10, "First number exceeds second in \\{ \\}"},
        {"[abc", 11, "[] imbalance"},
        {"[a-", 11, "[] imbalance"},
        {"[ab\nc]", 11, "[] imbalance"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        unsigned char buf[REGEXP_BUFSIZE];
        const char *text = nullptr;
        EXPECT_EQ(Regexp_compile(c.pattern, buf, sizeof buf, &text), c.err);
        EXPECT_STREQ(text, c.text);
        EXPECT_STREQ(regexp_errtext(c.err), c.text);
        // Every failing pattern also makes match_regexp return -1, so a bad pattern never matches.
        EXPECT_EQ(match_regexp("aaaaaaaa", c.pattern), -1);
    }
    // A code with no known text gets a generic message that names the code.
    EXPECT_STREQ(regexp_errtext(13), "Unknown Regexp_compile error 13");
    // Nine open groups still compile into the shared cmpbuf, while the ten in the table above fail
    // with code 7.
    EXPECT_EQ(Regexp_compile("\\(\\(\\(\\(\\(\\(\\(\\(\\(a", cmpbuf, sizeof cmpbuf, nullptr), 0);
}

TEST(Regex, TooComplexWhenTheBufferIsFull)
{
    std::string many;
    // Eight bracket expressions overflow REGEXP_BUFSIZE. Below, 200 literal characters do too and
    // 100 fit, which puts the limit between them.
    for (int i = 0; i < 8; i++)
        many += "[a-z]";
    unsigned char buf[REGEXP_BUFSIZE];
    const char *text = nullptr;
    EXPECT_EQ(Regexp_compile(many.c_str(), buf, sizeof buf, &text), RE_TOO_COMPLEX);
    EXPECT_STREQ(text, "Regular expression too complex");
    EXPECT_EQ(Regexp_compile(std::string(200, 'a').c_str(), buf, sizeof buf, nullptr), RE_TOO_COMPLEX);
    EXPECT_EQ(Regexp_compile(std::string(100, 'a').c_str(), buf, sizeof buf, nullptr), 0);
}

TEST(Regex, AlternativesSplitAtBars)
{
    // The subject has no 'a', so the second alternative matches at offset 2.
    EXPECT_EQ(match_regexp("xxbyy", "a|b"), 2);
    EXPECT_EQ(match_regexp("xxayb", "a|b"), 2);
    EXPECT_EQ(match_regexp("zzz", "a|b"), -1);
    // A bar at the start of an alternative is an ordinary character.
    EXPECT_EQ(match_regexp("x|q", "|q"), 1);
    // In "|q" the leading bar is a literal, so a subject without a bar does not match.
    EXPECT_EQ(match_regexp("q", "|q"), -1);
    // "a\|b" tries "a|" and then "b".
    EXPECT_EQ(match_regexp("xa|", "a\\|b"), 1);
    EXPECT_EQ(match_regexp("xa", "a\\|b"), -1);
    EXPECT_EQ(match_regexp("xb", "a\\|b"), 1);
    // A bad expression never matches.
    EXPECT_EQ(match_regexp("abc", "[abc"), -1);
}

} // namespace
