// The option parser over argument vectors.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "getopt.h"
#include "options.h"

namespace {

// The outcome of one parse: letters holds each result character in order, with args parallel to
// it.
struct Parsed {
    std::string letters;  // each result, '?' for a bad one
    std::vector<std::string> args;
    int optind;
    std::string diagnostics;
};

// argv_text is taken by value so that its strings stay writable and alive while the char* vector,
// null-terminated as getopt expects, points into them. errfp is swapped for a memory stream so
// that diagnostics can be compared, then restored.
Parsed parse(std::vector<std::string> argv_text, const char *letters = "ctxvb:f:")
{
    std::vector<char *> argv;
    for (auto &a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The parser keeps its position in globals such as qel_optind, so it must be reset before each
    // new vector.
    qel_getopt_reset();
    char *buf = nullptr;
    size_t len = 0;
    FILE *saved = errfp;
    errfp = open_memstream(&buf, &len);
    Parsed p;
    int c;
    while ((c = qel_getopt((int)argv_text.size(), argv.data(), letters, long_options)) != -1) {
        p.letters += (char)c;
        p.args.push_back(qel_optarg ? qel_optarg : "");
        // Parsing stops at the first '?', so at most one bad result is recorded.
        if (c == '?')
            break;
    }
    p.optind = qel_optind;
    // fclose flushes the memory stream; only then are buf and len final.
    fclose(errfp);
    errfp = saved;
    p.diagnostics = buf ? buf : "";
    free(buf);
    return p;
}

TEST(Getopt, LettersArgumentsAndTheEndOfOptions)
{
    struct Case {
        std::vector<std::string> argv;
        std::string letters;
        std::vector<std::string> args;
        int optind;
    } cases[] = {
        {{"qel", "-cv", "dir"}, "cv", {"", ""}, 2},
        {{"qel", "-c", "-v", "-v"}, "cvv", {"", "", ""}, 4},
        {{"qel", "-cb16k", "x"}, "cb", {"", "16k"}, 2},
        {{"qel", "-cb", "16k", "-f", "/dev/tape", "a"}, "cbf", {"", "16k", "/dev/tape"}, 5},
        {{"qel", "-cf/dev/tape", "-v"}, "cfv", {"", "/dev/tape", ""}, 3},
        {{"qel", "-c", "--", "-v"}, "c", {""}, 3},
        {{"qel", "-c", "-", "-v"}, "c", {""}, 2},
        {{"qel", "dir", "-c"}, "", {}, 1},
        {{"qel"}, "", {}, 1},
    };
    for (const auto &c : cases) {
        Parsed p = parse(c.argv);
        EXPECT_EQ(p.letters, c.letters) << c.argv.back();
        EXPECT_EQ(p.args, c.args) << c.argv.back();
        EXPECT_EQ(p.optind, c.optind) << c.argv.back();
        EXPECT_EQ(p.diagnostics, "");
    }
}

TEST(Getopt, BadOptionsAreReported)
{
    struct Case {
        std::vector<std::string> argv;
        std::string letters;
        std::string diagnostics;
    } cases[] = {
        {{"./qel", "-cq"}, "c?", "./qel: illegal option -- 'q'\n"},
        {{"qel", "-:"}, "?", "qel: illegal option -- ':'\n"},
        {{"qel", "-cb"}, "c?", "qel: option 'b' requires an argument"},
        {{"qel", "--keys=abc", "-c"}, "?", ""},
        {{"qel", "--verbose"}, "?", ""},
    };
    for (const auto &c : cases) {
        Parsed p = parse(c.argv);
        EXPECT_EQ(p.letters, c.letters) << c.argv[1];
        EXPECT_EQ(p.diagnostics, c.diagnostics) << c.argv[1];
    }
}

TEST(Getopt, LongOptionTableRows)
{
    // A name ending in '=' takes the rest of the word as its value. The second field 0 marks a
    // disabled row, and the empty name ends the table.
    const long_option table[] = {{"key=", 1, 1000}, {"old", 0, 1001}, {"", 0, 0}};
    struct Case {
        const char *arg;
        int value;
        const char *optarg;
        const char *diagnostics;
    } cases[] = {
        {"key=ABC", 1000, "ABC", ""},
        {"old", '?', nullptr, "qel: Long option 'old' is disabled\n"},
        {"older", '?', nullptr, ""},
        {"ke", '?', nullptr, ""},
    };
    for (const auto &c : cases) {
        qel_getopt_reset();
        char *buf = nullptr;
        size_t len = 0;
        FILE *saved = errfp;
        errfp = open_memstream(&buf, &len);
        int value = match_long_option(c.arg, "qel", table);
        fclose(errfp);
        errfp = saved;
        EXPECT_EQ(value, c.value) << c.arg;
        if (c.optarg) {
            EXPECT_STREQ(qel_optarg, c.optarg);
        }
        EXPECT_EQ(std::string(buf), c.diagnostics) << c.arg;
        free(buf);
    }
    EXPECT_EQ(match_long_option("key=1", "qel", nullptr), '?');
}

}  // namespace
