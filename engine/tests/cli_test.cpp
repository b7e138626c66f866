// The engine as its callers see it: command lines, exit status, reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <sys/stat.h>

#include "run_qel.h"

namespace {

// The exact text the engine prints for a bare or malformed command line. Standard error is
// compared with it byte for byte, including the two blank lines at its end.
const char short_usage[] =
    "usage:  qel -cdeghitx [-#AabBCDEfFGIjlLmnNoOpPQRSrsTuUvVwXYZ] file(s)...\n"
    "Examples:\n"
    "  backup: qel -cvf /dev/tape /path-to-backup\n"
    " restore: qel -xvf /dev/tape /file(s)-to-restore\n\n\n";

// Throughout these tests, status 2 marks a command line the engine refuses. Status 1 marks a run
// that started but found nothing to read.
TEST(Cli, NoArgumentsPrintsShortUsageAndFails)
{
    ScratchDir dir;
    QelRun r = run_qel(dir, {});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, short_usage);
    EXPECT_EQ(r.out, "");
}

// Each case pairs an argument list with the exit status and the complete standard error it must
// produce.
TEST(Cli, ModeCombinations)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-cx"}, 2, "qel: [E170] error - illegal combination of mode options (-cdeghitx)\n"},
        {{"-c", "-d", "-i"}, 2,
         "qel: [E170] error - illegal combination of mode options (-cdeghitx)\n"},
        {{"-ct"}, 2, "qel: [E170] error - illegal combination of mode options (-cdeghitx)\n"},
        {{"-xt"}, 2, "qel: [E170] error - illegal combination of mode options (-cdeghitx)\n"},
        {{"-ce"}, 2, "qel: [E170] error - illegal combination of mode options (-cdeghitx)\n"},
        {{"-v"}, 2, "qel: [E001] specify mode (-cdeghitx)\n"},
        // creating archives the empty folder; -d also lists it
        // and the reading pass then finds nothing on standard input
        {{"-cd", "empty"}, 1, "empty\nqel: [W004] warning - archive read error at block 0\n"},
        {{"-ci", "empty"}, 1, "qel: [W004] warning - archive read error at block 0\n"},
        {{"-t"}, 1, "qel: [W004] warning - archive read error at block 0\n"},
        {{"-x"}, 1, "qel: [W004] warning - archive read error at block 0\n"},
    };
    // Each case gets a fresh scratch folder with an empty folder "empty" in it. That way no
    // archive, log or listing from one case can reach the next.
    for (const auto &c : cases) {
        ScratchDir dir;
        mkdir(dir.file("empty").c_str(), 0755);
        QelRun r = run_qel(dir, c.args);
        // Several cases share the same expected message, so the first argument is streamed into
        // the failure text to tell which case failed.
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

// Four h letters make the engine print one catalogue line per message number.
TEST(Cli, FourHelpLettersDumpTheWholeCatalogue)
{
    ScratchDir dir;
    QelRun r = run_qel(dir, {"-hhhh"});
    EXPECT_EQ(r.status, 0);
    auto lines = split_lines(r.out);
    // With 277 lines, index i holds message number i+1. Examples: lines[63] holds 064 and
    // lines[276] holds 277.
    ASSERT_EQ(lines.size(), 277u);
    EXPECT_EQ(lines[0], "[E001] specify mode (-cdeghitx)");
    EXPECT_EQ(lines[1], "[W002] \"%s\": can't open archive: errno = %d, {description}");
    EXPECT_EQ(lines[63], "[O064] *** OBSOLETE MESSAGE NUMBER ***");
    EXPECT_EQ(lines[114], "[A115] ");
    EXPECT_EQ(lines[276], "[E277] Error setting extended file attribute of '%s': errno = %d, "
                          "{description}");
}

TEST(Cli, LoggedRunLeavesStartAndFinishLines)
{
    ScratchDir dir;
    QelRun r = run_qel(dir, {"-t", "-b", "16k"});
    EXPECT_EQ(r.status, 1);  // nothing to read on standard input
    auto lines = split_lines(read_file(dir.file("execlog")));
    ASSERT_EQ(lines.size(), 3u);
    // The pattern matches the fixed prefix of a log line: eight digits, a time, a number and a
    // field without bars, each ending in a bar.
    std::regex head(R"(\d{8} \d\d:\d\d:\d\d\|\d+\|[^|]*\|)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[0], m, head));
    // Checking that the match starts at position 0 ties the prefix to the start of the line. The
    // rest after m.length(0) is then the bare message.
    EXPECT_EQ(m.position(0), 0);
    // The CMD field records the program path as started, followed by the arguments joined with
    // single spaces.
    EXPECT_EQ(lines[0].substr(m.length(0)),
              "[L163] START (r 17.1.0.1.15), CMD = '" + dir.file("qel") + " -t -b 16k'");
    ASSERT_TRUE(std::regex_search(lines[1], m, head));
    EXPECT_EQ(lines[1].substr(m.length(0)), "[W004] warning - archive read error at block 0");
    ASSERT_TRUE(std::regex_search(lines[2], m, head));
    EXPECT_EQ(lines[2].substr(m.length(0)), "[L165] FINISH - 1 warnings, 0 errors, exit code = 1");
}

}  // namespace

namespace {

// A reading pass with nothing on standard input ends with this warning.
const std::string read_error = "qel: [W004] warning - archive read error at block 0\n";

// Long options and unknown letters end with the short usage text. A bad value for a known option
// ends with that option's own numbered message instead.
TEST(Cli, BadCommandLinesEndWithTheirMessage)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--verbose"}, 2, short_usage},
        {{"-t", "--keys"}, 2, short_usage},
        {{"-t", "--key=NotOnACommandLine"}, 2, short_usage},
        {{"-tq"}, 2, std::string("DIR/qel: illegal option -- 'q'\n") + short_usage},
        {{"-tb"}, 2, std::string("DIR/qel: option 'b' requires an argument") + short_usage},
        {{"-c", "-s", "40k", "-b", "64k"}, 2, "qel: [E007] media size smaller than I/O buffer size!\n"},
        {{"-t", "-U", "1a"}, 2, "qel: [E239] error - invalid -U argument: \"1a\"\n"},
        {{"-t", "-U", ""}, 2, "qel: [E239] error - invalid -U argument: \"\"\n"},
        {{"-x", "-u", "az"}, 2, "qel: [E224] error - invalid -u argument \"az\"\n"},
        {{"-t", "-Q", "VZ"}, 2, "qel: [E238] error - invalid -Q argument: \"VZ\"\n"},
        {{"-t", "-T", ""}, 2, "qel: [E169] error - bad argument for -T option\n"},
        {{"-t", "-o", "no-such-user-here"}, 2,
         "qel: [E054] error - invalid uid/filename as -o argument: \"no-such-user-here\"\n"},
        {{"-t", "-", "-"}, 2, "qel: [E061] can't read both file list and archive from stdin!\n"},
        // The operator is asked for another medium; -B refuses the question.
        {{"-t", "-B", "-f", "arch", "-", "-"}, 2,
         "qel: [W002] \"arch\": can't open archive: errno = 2, No such file or directory\n"
         "qel: [A121] load volume 1 - press ENTER to continue on device 'arch'\a\n"
         "qel: [Q120] (C)ontinue  (N)ew device  (Q)uit [default: C] >> "
         "qel: [E070] interaction needed, aborted by -B option\n"},
        {{"-t", "-I", "zz"}, 2, "qel: [E098] warning - don't understand -I option 'zz'\n" + read_error},
        {{"-t", "-n", "no-such-marker"}, 2,
         "qel: [E051] date conversion error: \"no-such-marker\"\n" + read_error},
        {{"-c", "-E", "empty"}, 0, "qel: [I142] -E option ignored with -c, -e, -i or -t options\n"},
        {{"-t", "--", "-c"}, 1, read_error},
        {{"-t", "-#", "anything", "-b", "4k"}, 1, read_error},
    };
    for (const auto &c : cases) {
        ScratchDir dir;
        mkdir(dir.file("empty").c_str(), 0755);
        QelRun r = run_qel(dir, c.args);
        std::string expected = c.err;
        // Only the first "DIR" is replaced, with this case's scratch folder. The option parser's
        // message starts with the program path, and that path differs from case to case.
        size_t at = expected.find("DIR");
        if (at != std::string::npos)
            expected.replace(at, 3, dir.path());
        // The first and last arguments are printed, because many cases begin with the same mode
        // letter.
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back();
        EXPECT_EQ(r.err, expected) << c.args[0] << " " << c.args.back();
    }
    // An archive the device table lacks is refused when only the table
    // counts: a warning by its words, a failed run by its status.
    ScratchDir dir;
    // The third argument adds variables to the engine's environment.
    QelRun r = run_qel(dir, {"-t"}, {"QELTABONLY=yes"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "qel: [W133] warning - no entry for device \"-\" in \"qeltab\"\n");
}

// With -b 0 the engine always reports the buffer adjustment. The test follows where that report
// goes.
TEST(Cli, InformationGoesToStandardOutputUnlessItCarriesTheArchive)
{
    ScratchDir dir;
    const std::string adjusted = "qel: [I094] buffer size automatically adjusted to 2KB\n";
    QelRun reading = run_qel(dir, {"-t", "-b", "0"});
    EXPECT_EQ(reading.out, adjusted);
    EXPECT_EQ(reading.err, read_error);  // the archive on standard input is empty
    mkdir(dir.file("empty").c_str(), 0755);
    QelRun creating = run_qel(dir, {"-c", "-b", "0", "empty"});
    // With the archive on standard output, that stream carries only archive bytes, so the size is
    // exactly three 2048-byte blocks. Any message written there would change the count.
    EXPECT_EQ(creating.out.size(), 3u * 2048);  // archive header, the folder, end block
    EXPECT_EQ(creating.err, adjusted);
    // Once -f sends the archive to a file, the information message goes back to standard output.
    QelRun to_file = run_qel(dir, {"-c", "-b", "0", "-f", dir.file("arch"), "empty"});
    EXPECT_EQ(to_file.out, adjusted);
}

// The output shows the first of two -f options, so /dev/tape rather than /dev/tape2. It shows -s
// 2m as 2048 Kilobytes, and max warnings taken from QELMAXWARNINGS.
TEST(Cli, LongUsageShowsTheSettings)
{
    ScratchDir dir;
    QelRun r = run_qel(dir, {"-h", "-f", "/dev/tape", "-f", "/dev/tape2", "-b", "32k", "-s", "2m"},
                       {"QELMAXWARNINGS=50"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n"
                     "\trelease:              17.1 \n"
                     "\tvariant:              0.1.15\n"
                     "\tremote shell:         /usr/bin/rsh\n"
                     "\tremote device server: /etc/rmt\n"
                     "\tarchive:              /dev/tape\n"
                     "\tmedia size:           2048 Kilobytes (2.04 Megabytes) usable\n"
                     "\tbuffer size:          32k bytes\n"
                     "\tqueries to:           /dev/tty\n"
                     "\treplies from:         /dev/tty\n"
                     "\tdevice table:         /dev/null                [ QELTAB ]\n"
                     "\tincl/excl pattern:    ./qelxpat                [ QELXPAT ]\n"
                     "\tmax warnings:         50                       [ QELMAXWARNINGS ]\n"
                     "\tmax errors:           500                      [ QELMAXERRORS ]\n"
                     "\n");
}

// The fourth argument of run_qel is the name the engine is started under.
TEST(Cli, StartUpNames)
{
    ScratchDir dir;
    // Each run gets an unwritable log path, so any attempt to open it would add a W162 warning to
    // standard error. None of the expected outputs below contains one.
    std::string bad_log = "QELEXECLOG=" + dir.file("no/such/folder/log");
    // Write-count mode needs no option; without a count read it ends 255.
    QelRun count = run_qel(dir, {}, {bad_log}, "writecnt");
    EXPECT_EQ(count.status, 255);
    EXPECT_EQ(count.err, "writecnt: [W004] warning - archive read error at block 0\n");
    // Sanity checking runs no pass and stays unlogged.
    QelRun sane = run_qel(dir, {"-t", "-vvvv"}, {bad_log}, "saneqel");
    EXPECT_EQ(sane.status, 0);
    EXPECT_EQ(sane.err, "");
    EXPECT_EQ(sane.out, "");
    QelRun quiet = run_qel(dir, {"-t"}, {bad_log}, "Qel");
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err, "Qel: [W004] warning - archive read error at block 0\n");
    // Messages carry the name the engine was started under.
    QelRun alias = run_qel(dir, {"-cx"}, {}, "qel_4");
    EXPECT_EQ(alias.err, "qel_4: [E170] error - illegal combination of mode options (-cdeghitx)\n");
}

// A log path inside a folder that does not exist makes opening it fail with errno 2. The run still
// goes on to its read error and status 1.
TEST(Cli, UnwritableLogIsAWarningAndTheRunGoesOn)
{
    ScratchDir dir;
    std::string path = dir.file("no/such/folder/log");
    QelRun r = run_qel(dir, {"-t"}, {"QELEXECLOG=" + path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qel: [W162] warning - unable to open execution log file '" + path +
                         "': errno = 2, No such file or directory\n" + read_error);
}

// Both a help run and a refused help run are checked. The second shows that a bad option does not
// make help mode start a log.
TEST(Cli, UnloggedModesWriteNoLog)
{
    ScratchDir dir;
    QelRun r = run_qel(dir, {"-h"});
    EXPECT_EQ(r.status, 0);
    QelRun bad = run_qel(dir, {"-h", "-I", "zz"});
    EXPECT_EQ(bad.status, 2);
    struct stat st;
    // With no log given, the run writes "execlog" in the scratch folder, as the logged-run test
    // shows. A stat that fails here means no log was written.
    EXPECT_NE(stat(dir.file("execlog").c_str(), &st), 0);
}

// Removes the parts of a summary that change from run to run, so that it can be compared line by
// line.
std::vector<std::string> summary_without_times(const std::string &text)
{
    std::vector<std::string> out;
    for (const auto &line : split_lines(text)) {
        // Started and Completed lines are cut at their first tab, which drops the time. Archive id
        // lines keep their 13-character label and two tabs, then the length of the id. For
        // example, a 12-character id becomes "Archive id:\t\t12".
        if (line.rfind("Started:", 0) == 0 || line.rfind("Completed:", 0) == 0)
            out.push_back(line.substr(0, line.find('\t')));
        else if (line.rfind("Archive id:", 0) == 0)
            out.push_back(line.substr(0, 13) + std::to_string(line.size() - 13));
        else
            out.push_back(line);
    }
    return out;
}

TEST(Cli, ExecutionSummary)
{
    ScratchDir dir;
    QelRun r = run_qel(dir, {"-d", "-vvv", "-Z"});
    EXPECT_EQ(r.status, 1);  // nothing to read on standard input
    // The single warning is the read error on the empty standard input. That same error is counted
    // as one hard read error.
    EXPECT_EQ(summary_without_times(r.out),
              (std::vector<std::string>{
                  "", "**** qel: execution summary ****", "", "Started:", "Completed:",
                  "Archive id:\t\t12", "Messages:\t\t1 warnings,  0 errors",
                  "Archive I/O:\t\t0 blocks (0KB) written", "Archive I/O:\t\t0 blocks (0KB) read",
                  "Files written:\t\t0 files (0 regular, 0 other)",
                  "Files read:\t\t0 files (0 regular, 0 other)", "Files skipped:\t\t0 files",
                  "Volumes used:\t\t1", "Write errors:\t\t0 soft,  0 hard",
                  "Read errors:\t\t0 soft,  1 hard", "Checksum errors:\t0",
                  "Min Compression:\t0%", "Avg Compression:\t0%", "Max Compression:\t0%",
                  "Difference count:\t0"}));
    // Fewer than four v letters and no V: no summary.
    EXPECT_EQ(run_qel(dir, {"-t", "-vvv"}).out, "");
    // The filter's short form goes to standard error when the archive is
    // on standard output.
    mkdir(dir.file("empty").c_str(), 0755);
    // Started as qelfilter, -V asks for the short data stream summary. The 10 blocks written make
    // 20KB, which shows 2KB blocks.
    QelRun filter = run_qel(dir, {"-c", "-V", "empty"}, {}, "qelfilter");
    EXPECT_EQ(summary_without_times(filter.err),
              (std::vector<std::string>{"", "**** qelfilter: data stream summary ****", "",
                                        "Archive id:\t\t12",
                                        "Archive I/O:\t\t10 blocks (20KB) written"}));
}

TEST(Cli, CatalogueFileIsRemovedAtTheEnd)
{
    ScratchDir dir;
    std::string tmp = dir.file("tmp");
    mkdir(tmp.c_str(), 0700);
    mkdir(dir.file("empty").c_str(), 0755);
    // Named from the scratch folder: the create side stamps what it
    // archives, the folders leading to an absolute path too.
    QelRun r = run_qel(dir, {"-c", "-G", "empty"}, {"QELTMPDIR=" + tmp});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The shell test succeeds only when "ls -A" prints nothing, meaning the folder holds no names,
    // hidden ones included.
    EXPECT_EQ(system(("test -z \"$(ls -A '" + tmp + "')\"").c_str()), 0);
}

// A path list on standard input ("-" as the only path) is read line by line,
// empty lines passed over: into the path tree, or with -PF as a name list
// taken in its own order. Reading passes take their list the same way.
TEST(Cli, PathListFromStandardInput)
{
    ScratchDir dir;
    mkdir(dir.file("sub").c_str(), 0755);
    for (const char *name : {"a", "b", "c", "sub/d"})
        write_file(dir.file(name), name);
    // The empty line checks that empty lines are passed over. The order c, sub/d, b differs from
    // sorted order, so a listing kept in list order can be told from a sorted one.
    std::string list_input = "c\n\nsub/d\nb\n";

    // The fifth argument of run_qel is what the engine reads on standard input.
    QelRun named = run_qel(dir, {"-c", "-f", "named.qel", "-PF", "-"}, {}, "qel", list_input);
    ASSERT_EQ(named.status, 0) << named.err;
    QelRun tree = run_qel(dir, {"-c", "-f", "tree.qel", "-"}, {}, "qel", list_input);
    ASSERT_EQ(tree.status, 0) << tree.err;

    struct Case {
        std::vector<std::string> args;
        std::string input, listing;
        bool in_order;
    } cases[] = {
        {{"-t", "-f", "named.qel"}, "", "c\nsub/d\nb\n", true},
        {{"-t", "-f", "tree.qel"}, "", "b\nc\nsub\nsub/d\n", false},
        {{"-t", "-f", "named.qel", "-"}, "b\n\nsub/d\n", "b\nsub/d\n", false},
        {{"-t", "-f", "named.qel", "-PFe", "-"}, "sub/d\n", "sub/d\n", true},
    };
    for (const auto &c : cases) {
        QelRun r = run_qel(dir, c.args, {}, "qel", c.input);
        EXPECT_EQ(r.status, 0) << c.args[2] << " " << c.args.back() << r.err;
        std::vector<std::string> got = split_lines(r.out), want = split_lines(c.listing);
        // A listing taken from the path tree has no fixed order, so both sides are sorted first.
        // Listings marked in_order must match the order of the name list exactly.
        if (!c.in_order) {
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
        }
        EXPECT_EQ(got, want) << c.args[2] << " " << c.args.back() << "\n" << r.out;
    }
}

}  // namespace
