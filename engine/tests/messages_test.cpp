// Numbered messages: prefix, routing by type, counting, limits, the log.
#include <gtest/gtest.h>

#include <cerrno>

#include "engine_state.h"
#include "execlog.h"
#include "messages.h"

namespace {

// The log line without its date, process and user columns.
std::vector<std::string> logged_texts(const std::string &log)
{
    // Keeps what follows the third '|' of each line, so "date|pid|user|[W013] text" gives "[W013]
    // text".
    std::vector<std::string> out;
    for (const auto &line : split_lines(log)) {
        size_t bar = line.find('|');
        bar = line.find('|', bar + 1);
        bar = line.find('|', bar + 1);
        out.push_back(line.substr(bar + 1));
    }
    return out;
}

TEST(Messages, CatalogueHoldsEveryNumberedMessage)
{
    // The catalogue ends at a row whose msg_no is 0; every row before it is counted.
    int rows = 0;
    for (const usermsg *m = messages; m->msg_no; m++)
        rows++;
    EXPECT_EQ(rows, 278);
    // These numbers have no row; find_message still returns a row (the terminator, with msg_no 0)
    // rather than null, since the result is dereferenced.
    for (int missing : {64, 111, 168, 260, 261, 266, 268})
        EXPECT_EQ(find_message(missing)->msg_no, 0) << missing;
    struct Row {
        int no;
        uint32_t flags, type, oldtype;
        const char *text;
    } rows_checked[] = {
        {2, MF_ERRNO | MF_PREFIX, MT_W, MT_W, "\"%s\": can't open archive"},
        {65, MF_PREFIX, MT_W, MT_I, "using internal default device table"},
        {115, 0, MT_A, MT_A, ""},
        {119, 0, MT_Q, MT_Q, "%s %s: please confirm [y/n/g] "},
        {163, MF_PREFIX, MT_L, MT_L, "START (%s), CMD = '%s'"},
        {180, MF_ERRNO | MF_PREFIX, MT_I, MT_W, "attention - reset cmd error"},
        {194, MF_ERRNO | MF_PREFIX, MT_W, MT_E, "\"%s\": warning - file was not backed up"},
        {279, MF_ERRNO | MF_PREFIX, MT_W, MT_W,
         "Filesystem does not support extended file attributes.  EA lost on '%s'"},
        // What a reading pass lost of a damaged archive.
        {280, MF_PREFIX, MT_W, MT_W, "\"%s\": warning - file header damaged or missing, entry not read"},
        {281, MF_PREFIX, MT_W, MT_W, "warning - %s entries lost before \"%s\""},
        {282, MF_PREFIX, MT_W, MT_W, "warning - %ld blocks lost after \"%s\""},
        {283, MF_PREFIX, MT_W, MT_W,
         "\"%s\": warning - %s time outside 1901-2038, archived as the nearest it can hold"},
        // Why what needed /proc was not done, once.
        {284, MF_PREFIX, MT_I, MT_I, "attention - /proc is not mounted: %s"},
        // An extracted entry's attributes that could not be given.
        {285, MF_ERRNO | MF_PREFIX, MT_W, MT_W, "\"%s\": warning - error setting creation time or Finder information"},
    };
    for (const auto &r : rows_checked) {
        const usermsg *m = find_message(r.no);
        // ASSERT stops the test here, so the fields of a row that was not found are never
        // compared.
        ASSERT_EQ(m->msg_no, r.no);
        EXPECT_EQ(m->msg_flags, r.flags) << r.no;
        EXPECT_EQ(m->msg_type, r.type) << r.no;
        EXPECT_EQ(m->msg_oldtype, r.oldtype) << r.no;
        EXPECT_STREQ(m->msg_longfmt, r.text);
    }
}

TEST(Messages, RoutingByType)
{
    // The name given here becomes the "qel_4:" prefix of each printed line; a default EngineState
    // prints "qel:".
    EngineState s("qel_4");
    qel_message(51, "/no/such/path");             // E: error stream and log
    qel_message(133, "-", "qeltab");              // W
    qel_message(94, 16);                          // I: log stream only
    qel_message(163, "r 17", "qel -t");           // L: execution log only
    EXPECT_EQ(s.err.text(), "qel_4: [E051] date conversion error: \"/no/such/path\"\n"
                            "qel_4: [W133] warning - no entry for device \"-\" in \"qeltab\"\n");
    EXPECT_EQ(s.log.text(), "qel_4: [I094] buffer size automatically adjusted to 16KB\n");
    EXPECT_EQ(logged_texts(s.execlog_text()),
              (std::vector<std::string>{
                  "[E051] date conversion error: \"/no/such/path\"",
                  "[W133] warning - no entry for device \"-\" in \"qeltab\"",
                  "[L163] START (r 17), CMD = 'qel -t'"}));
    EXPECT_EQ(einfo.errors, 1);
    EXPECT_EQ(einfo.warnings, 1);
}

TEST(Messages, OldTypesErrnoAndUnknownNumbers)
{
    EngineState s;
    info.use_old_messages = 1;
    qel_message(65);  // a warning that the old types make information
    EXPECT_EQ(s.log.text(), "qel: [I065] using internal default device table\n");
    EXPECT_EQ(einfo.warnings, 0);

    // With MF_ERRNO the ", errno = N, text" tail is added only while errno is nonzero, so the
    // second call, with errno 0, prints the bare text.
    errno = ENOENT;
    qel_message(16, "a-file");
    errno = 0;
    qel_message(16, "b-file");
    EXPECT_EQ(s.err.text(), "qel: [W016] \"a-file\": can't open: errno = 2, " +
                                std::string(strerror(ENOENT)) +
                                "\nqel: [W016] \"b-file\": can't open\n");

    // A number missing from the catalogue and one beyond it are both reported as E999 and each
    // counts as an error, so errors goes from 0 to 2.
    qel_message(64);
    qel_message(999);
    EXPECT_EQ(einfo.errors, 2);
    auto logged = logged_texts(s.execlog_text());
    // Two W016 lines, then the two E999 lines.
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[2], "[E999] unknown internal error 64!!!");
    EXPECT_EQ(logged[3], "[E999] unknown internal error 999!!!");
}

TEST(Messages, QueriesInBackgroundModeAreLoggedWithoutPrefix)
{
    EngineState s;
    // In background mode the query is logged as its bare text without the "[Q119]" code, while the
    // alert keeps its code.
    flags.Bflag = 1;
    qel_message(119, "extract", "a/b");
    qel_message(113, "/dev/tape");
    EXPECT_EQ(logged_texts(s.execlog_text()),
              (std::vector<std::string>{"extract a/b: please confirm [y/n/g] ",
                                        "[A113] alert - all data currently on \"/dev/tape\" "
                                        "will be destroyed"}));
}

TEST(Messages, RepeatsAreSummarisedInTheLog)
{
    EngineState s;
    for (int i = 0; i < 12; i++)
        qel_message(13, "same");
    qel_message(16, "other");
    for (int i = 0; i < 8; i++)
        qel_message(17, "eight");  // exactly eight: no summary line
    qel_message(18, "last");
    auto logged = logged_texts(s.execlog_text());
    // 8 of "same", 1 summary, 1 "other", 8 of "eight" with no summary, 1 "last": 19 lines.
    ASSERT_EQ(logged.size(), 8u + 1 + 1 + 8 + 1);
    EXPECT_EQ(logged[7], "[W013] \"same\": can't stat");
    EXPECT_EQ(logged[8], "[W013] PREVIOUS MESSAGE REPEATED 4 MORE TIMES");
    EXPECT_EQ(logged[9], "[W016] \"other\": can't open");
    EXPECT_EQ(logged[18], "[W018] \"last\": read error");
    // Every one still reached the error stream.
    EXPECT_EQ(split_lines(s.err.text()).size(), 22u);
}

TEST(Messages, ExecutionLogEscapesControlCharacters)
{
    EngineState s;
    // Control characters become a backslash and three octal digits: newline is \012, tab is \011.
    qel_message(13, "bad\nname\tx");
    EXPECT_EQ(logged_texts(s.execlog_text()),
              std::vector<std::string>{"[W013] \"bad\\012name\\011x\": can't stat"});
}

TEST(Messages, NothingAfterFinish)
{
    EngineState s;
    // Message 165 closes the run; after it the late warning is neither printed nor logged.
    qel_message(165, 0, 0, 0);
    qel_message(13, "late");
    EXPECT_EQ(s.err.text(), "");
    EXPECT_EQ(logged_texts(s.execlog_text()),
              std::vector<std::string>{"[L165] FINISH - 0 warnings, 0 errors, exit code = 0"});
}

TEST(MessagesDeathTest, WarningLimitEndsTheRun)
{
    EngineState s;
    EXPECT_EXIT(
        {
            errfp = stderr;
            for (int i = 0; i < 1000; i++)
                qel_message(13, "x");
        },
        testing::ExitedWithCode(2), "qel: \\[E173\\] error - exceeded warning count limit of 1000");
}

TEST(MessagesDeathTest, ErrorLimitEndsTheRun)
{
    EngineState s;
    EXPECT_EXIT(
        {
            errfp = stderr;
            info.max_errors = 3;
            for (int i = 0; i < 3; i++)
                qel_message(51, "x");
            fprintf(stderr, "still running\n");
        },
        testing::ExitedWithCode(2), "exceeded error count limit of 3\n$");
}

TEST(Messages, LogThatCannotBeOpenedIsReportedOnce)
{
    EngineState s;
    // Frees the configured log path before replacing it with a path that is a symbolic link to an
    // empty file.
    free(info.qel_execlog);
    std::string target = s.dir.file("target");
    write_file(target, "");
    std::string link = s.dir.file("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    info.qel_execlog = strdup(link.c_str());
    qel_message(13, "one");
    qel_message(13, "two");
    auto lines = split_lines(s.err.text());
    // One W162 for the log and the two W013 lines; the second message does not repeat the W162.
    ASSERT_EQ(lines.size(), 3u);
    // The failure is found while logging the first message, so it comes first.
    EXPECT_EQ(lines[0].rfind("qel: [W162] warning - unable to open execution log file '" + link +
                                 "': errno = ",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1], "qel: [W013] \"one\": can't stat");
    // The target stays empty, so the log was not opened through the link.
    EXPECT_EQ(read_file(target), "");  // never written through the link
    // The two W013 warnings plus the single W162.
    EXPECT_EQ(einfo.warnings, 3);
}

}  // namespace
