// Word splitting of command texts and the ls-style mode text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "argsplit.h"
#include "fileinfo.h"

namespace {

// Runs arg_split and copies the null-terminated list it returns into strings, then frees it with
// FreeArgv. The count starts at -1, so the check fails if arg_split never sets it or sets it to a
// number other than the list's length.
std::vector<std::string> words(const char *text)
{
    int count = -1;
    char **list = arg_split(text, &count);
    std::vector<std::string> out;
    for (char **w = list; *w; w++)
        out.push_back(*w);
    EXPECT_EQ(count, (int)out.size());
    FreeArgv(list);
    return out;
}

// Single and double quotes group words, and a backslash escapes the next character. Empty quotes
// alone make no word, as in "'' a \"\"" giving just "a". Quoted pieces next to plain text join
// into one word, and a backslash at the very end stays as it is.
TEST(ArgSplit, QuotesAndBackslashes)
{
    using W = std::vector<std::string>;
    struct Case {
        const char *text;
        W expected;
    } cases[] = {
        {"a 'b c' \"d'e\" f\\ g", {"a", "b c", "d'e", "f g"}},
        {"  leading\tand   trailing  \n", {"leading", "and", "trailing"}},
        {"'' a \"\"", {"a"}},
        {"x'y z'w", {"xy zw"}},
        {"\"a\\\"b\" 'c\\'d'", {"a\"b", "c'd"}},
        {"one\n", {"one"}},
        {"", {}},
        {"   ", {}},
        {"end\\", {"end\\"}},
        {"a 'b c", {"a", "b c"}},          // an open quote runs to the end
        {"\"x y", {"x y"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(words(c.text), c.expected) << c.text;
}

// A hundred words come back whole and in order. BuildArgv also ends its array with a null pointer
// after the last word.
TEST(ArgSplit, ManyWordsGrowTheList)
{
    std::string text;
    for (int i = 0; i < 100; i++)
        text += "w" + std::to_string(i) + " ";
    auto list = words(text.c_str());
    ASSERT_EQ(list.size(), 100u);
    EXPECT_EQ(list[0], "w0");
    EXPECT_EQ(list[99], "w99");
    char **built = BuildArgv("a b");
    EXPECT_STREQ(built[1], "b");
    EXPECT_EQ(built[2], nullptr);
    FreeArgv(built);
}

// The first letter gives the type: '|' for a socket and 'C' for 0110000. Special bits show in
// lowercase even when the execute bit is clear: 04644 gives "rws" and 01000 gives 't'. A mode of 0
// prints all dashes.
TEST(ModeText, TypesAndSpecialBits)
{
    struct Case {
        int mode;
        const char *text;
    } cases[] = {
        {040000 | 01777, "drwxrwxrwt"},
        {0100000 | 04644, "-rwsr--r--"},
        {0100000 | 02010, "------s---"},
        {0120000 | 0777, "lrwxrwxrwx"},
        {020000 | 0620, "crw--w----"},
        {060000 | 0660, "brw-rw----"},
        {010000 | 0644, "prw-r--r--"},
        {0140000 | 0755, "|rwxr-xr-x"},
        {0110000 | 0600, "Crw-------"},
        {0100000 | 01000, "---------t"},
        {0, "----------"},
    };
    for (const auto &c : cases) {
        // Ten characters and the terminator.
        char text[11];
        filemode(text, c.mode);
        EXPECT_STREQ(text, c.text) << std::oct << c.mode;
    }
}

} // namespace
