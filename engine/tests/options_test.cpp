// Start-up: command lines into flags, info and sizes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <csignal>

#include "engine_state.h"
#include "startup.h"

namespace {

// Runs the whole start-up in this process on a command line that is known
// not to end the run.
class Startup {
  public:
    // init reads globals and environment, so the log and temporary folder are pointed at the
    // scratch, "qel" is put first as argv[0], and flags and options_parsed are cleared for a fresh
    // parse.
    explicit Startup(std::vector<std::string> args)
    {
        setenv("QELEXECLOG", state.log_path.c_str(), 1);
        setenv("QELTMPDIR", state.dir.path().c_str(), 1);
        args.insert(args.begin(), "qel");
        args_ = args;
        // argv_ points into the strings of args_, which is not changed afterwards, so the pointers
        // stay valid for init.
        for (auto &a : args_)
            argv_.push_back(a.data());
        argv_.push_back(nullptr);
        flags = {};
        options_parsed = 0;
        init((int)args_.size(), argv_.data());
    }
    ~Startup()
    {
        // Unset so that later tests do not inherit this run's log or temporary folder.
        unsetenv("QELEXECLOG");
        unsetenv("QELTMPDIR");
        // The start-up reaps children for the engine's handlers: the tests
        // that follow wait for their own.
        signal(SIGCHLD, SIG_DFL);
    }
    // Declared before args_ and argv_, so it is built before the constructor body runs init.
    EngineState state;

  private:
    std::vector<std::string> args_;
    std::vector<char *> argv_;
};

// Buffers round up to 2048: 5000 gives 6144, and 0 gives the 2048 minimum. Media appear rounded
// down to whole buffers in 2048-byte units: 10m = 160 buffers of 64k = 5120, and 100k holds one
// 65536-byte buffer = 32.
TEST(Options, BufferAndMediaSizes)
{
    struct Case {
        std::vector<std::string> args;
        unsigned buffer;
        unsigned long media;
        int known;
    } cases[] = {
        {{"-t"}, 20480, 0, 0},
        {{"-t", "-b", "100k"}, 102400, 0, 0},
        {{"-t", "-b5000"}, 6144, 0, 0},
        {{"-t", "-b", "0"}, 2048, 0, 0},
        {{"-c", "-b", "64k", "-s", "10m"}, 65536, 5120, 1},
        {{"-c", "-b", "64k", "-s", "100k"}, 65536, 32, 1},
        {{"-c", "-s", "1kt"}, 20480, 0, 0},  // 1000 bytes: no whole block
    };
    for (const auto &c : cases) {
        Startup s(c.args);
        // Each failure is labelled with the case's last argument.
        EXPECT_EQ(bufsize, c.buffer) << c.args.back();
        EXPECT_EQ(msize_blks, c.media) << c.args.back();
        EXPECT_EQ(known_msize, c.known) << c.args.back();
    }
}

TEST(Options, CountsLevelsAndThresholds)
{
    {
        // Ten v's count to 10; listing (-t) gets a threshold of 2560.
        Startup s({"-tvvvvvvvvvv"});
        EXPECT_EQ(flags.vflag, 10);
        EXPECT_EQ(info.sfthreshold, 2560);
    }
    {
        // Each -d also counts as a -v.
        Startup s({"-ddd"});
        EXPECT_EQ(flags.dflag, 3);
        EXPECT_EQ(flags.vflag, 3);
    }
    struct Case {
        std::vector<std::string> args;
        int Zflag, Nflag, threshold;
    } cases[] = {
        {{"-c", "-Z"}, 2, 3, 2560},
        {{"-c", "-Z", "-N12"}, 2, 1, 2560},
        {{"-c", "-Z", "-N", "0"}, 2, 0, 2560},
        {{"-c", "-S", "4k"}, 1, 3, 4096},
        {{"-x", "-Z", "-N7"}, 2, 7, 2097152},
        {{"-x"}, 0, 0, 2097152},
        {{"-c", "-Z", "-N", "99999999999999999999"}, 2, 1, 2560},
    };
    for (const auto &c : cases) {
        Startup s(c.args);
        EXPECT_EQ(flags.Zflag, c.Zflag) << c.args.back();
        EXPECT_EQ(flags.Nflag, c.Nflag) << c.args.back();
        EXPECT_EQ(info.sfthreshold, c.threshold) << c.args.back();
    }
}

TEST(Options, LetterArguments)
{
    {
        // In -PAeFp the capitals A and F set their flags, e and p leave theirs 0, and -P also sets
        // Tflag.
        Startup s({"-t", "-PAeFp"});
        EXPECT_EQ(flags.PAflag, 1);
        EXPECT_EQ(flags.PEflag, 0);
        EXPECT_EQ(flags.PFflag, 1);
        EXPECT_EQ(flags.PPflag, 0);
        EXPECT_EQ(flags.Tflag, 1);
    }
    {
        Startup s({"-x", "-u", "abf", "-Q", "BVX"});
        // Sums count the letters given: three of each option set, and the rest 0.
        EXPECT_EQ(flags.uaflag + flags.ubflag + flags.urflag, 3);
        EXPECT_EQ(flags.ucflag + flags.udflag + flags.ulflag + flags.upflag + flags.uqflag, 0);
        EXPECT_EQ(flags.QBflag + flags.QVflag + flags.QXflag, 3);
        EXPECT_EQ(flags.QHflag + flags.QFflag, 0);
    }
    {
        Startup s({"-t", "-B", "-U", "12"});
        EXPECT_EQ(flags.Bflag, 1);
        EXPECT_EQ(info.background_mode, 1);
        EXPECT_EQ(info.max_dir_depth, 12);
    }
    {
        // Queries and replies both redirected: no longer a silent run.
        Startup s({"-t", "-B", "-I", "q,/tmp/q", "-I", "r,/tmp/r"});
        // Redirecting both queries and replies cancels -B.
        EXPECT_EQ(flags.Bflag, 0);
        EXPECT_STREQ(info.qel_ttyout, "/tmp/q");
        EXPECT_STREQ(info.qel_ttyin, "/tmp/r");
    }
    {
        Startup s({"-t", "-U", "99999999999999999999"});
        // An overflowing depth is clamped to INT32_MAX.
        EXPECT_EQ(info.max_dir_depth, INT32_MAX);
    }
    {
        Startup s({"-t", "-B", "-QB"});
        // -QB keeps background_mode at 0 even with -B.
        EXPECT_EQ(info.background_mode, 0);
    }
}

TEST(Options, ArchiveNameAndLogStream)
{
    struct Case {
        std::vector<std::string> args;
        const char *archive;
        FILE *log;
    } cases[] = {
        {{"-c"}, "-", stderr},
        {{"-x"}, "-", stdout},
    };
    for (const auto &c : cases) {
        Startup s(c.args);
        EXPECT_STREQ(afile.fname, c.archive);
        EXPECT_EQ(logfp, c.log) << c.args.back();
    }
}

TEST(Options, LogStreamToAFile)
{
    ScratchDir dir;
    std::string path = dir.file("listing");
    // -b 0 provokes the I094 notice, which gives the redirected log something to hold; it is
    // flushed before reading.
    Startup s({"-t", "-I", "l," + path, "-b", "0"});
    EXPECT_NE(logfp, stdout);
    fflush(logfp);
    EXPECT_EQ(read_file(path), "qel: [I094] buffer size automatically adjusted to 2KB\n");
}

TEST(Options, ReferenceTime)
{
    ScratchDir dir;
    std::string marker = dir.file("marker");
    write_file(marker, "");
    struct stat st;
    ASSERT_EQ(stat(marker.c_str(), &st), 0);
    {
        // A file path takes its mtime; by default both mod and backup times are used.
        Startup s({"-t", "-n", marker});
        EXPECT_EQ(ts.ntime, st.st_mtime);
        EXPECT_EQ(ts.use_mod_time, 1);
        EXPECT_EQ(ts.use_backup_time, 1);
        EXPECT_EQ(flags.PPflag, 0);
        EXPECT_EQ(einfo.errors, 0);
    }
    {
        // A leading '!' selects older files, and ",am" picks access and mod times only.
        Startup s({"-t", "-n", "!" + marker + ",am"});
        EXPECT_EQ(ts.ntime, st.st_mtime);
        EXPECT_EQ(ts.select_older, 1);
        EXPECT_EQ(ts.use_access_time, 1);
        EXPECT_EQ(ts.use_mod_time, 1);
        EXPECT_EQ(ts.use_create_time, 0);
        EXPECT_EQ(ts.use_backup_time, 0);
    }
    {
        // More than three characters after the comma: all of it is the path.
        Startup s({"-t", "-n", marker + ",amcx"});
        EXPECT_EQ(ts.ntime, 0);
        EXPECT_EQ(einfo.errors, 1);
    }
    {
        // A missing file counts one error and leaves ntime 0.
        Startup s({"-t", "-n", dir.file("missing")});
        EXPECT_EQ(ts.ntime, 0);
        EXPECT_EQ(ts.use_backup_time, 1);
        EXPECT_EQ(einfo.errors, 1);
    }
    {
        // The date is read as local time: tm_year 101 is 2001, tm_mon 2 is March, and tm_isdst -1
        // lets mktime settle daylight saving.
        Startup s({"-t", "-n", "2-Mar-2001,10:20:30"});
        struct tm tm = {};
        tm.tm_year = 101, tm.tm_mon = 2, tm.tm_mday = 2, tm.tm_hour = 10, tm.tm_min = 20;
        tm.tm_sec = 30, tm.tm_isdst = -1;
        EXPECT_EQ(ts.ntime, mktime(&tm));
    }
}

TEST(Options, Owner)
{
    ScratchDir dir;
    std::string owned = dir.file("owned");
    write_file(owned, "");
    // Only root can give the file owner 4321; otherwise the case uses whatever owner the file has.
    ASSERT_EQ(chown(owned.c_str(), 4321, 0) == 0 || getuid() != 0, true);
    struct stat st;
    ASSERT_EQ(stat(owned.c_str(), &st), 0);
    struct Case {
        std::string arg;
        int32_t uid;
    } cases[] = {{"root", 0}, {"987654", 987654}, {owned, (int32_t)st.st_uid}};
    for (const auto &c : cases) {
        // The owner may be given as a user name, a number, or a file whose owner is taken.
        Startup s({"-t", "-o", c.arg});
        EXPECT_EQ(uid, c.uid) << c.arg;
    }
}

TEST(Options, PathListFromStandardInputWhenCreating)
{
    // With -c, a "-" path list is read from standard input.
    Startup s({"-c", "-"});
    EXPECT_EQ(info.stdin_pathlist, 1);
}

TEST(Options, CommandLineTextMasksKeys)
{
    EngineState s;
    std::vector<std::string> args = {"qel", "-c", "--key=SECRET", "dir"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    // A third argument of 1 replaces the key's value with "[]"; 0 keeps it.
    bld_cmdline((int)argv.size(), argv.data(), 1);
    EXPECT_STREQ(info.qel_cmdline, "qel -c --key=[] dir");
    bld_cmdline((int)argv.size(), argv.data(), 0);
    EXPECT_STREQ(info.qel_cmdline, "qel -c --key=SECRET dir");
}

TEST(Options, ModeRule)
{
    struct Case {
        const char *modes;
        int ok;
    } cases[] = {
        {"c", 1}, {"cd", 1}, {"ci", 1}, {"cdi", 0}, {"ct", 0}, {"ce", 0}, {"cg", 0},
        {"ch", 0}, {"cx", 0}, {"xt", 0}, {"d", 1},  {"e", 1},  {"g", 1},  {"h", 1},
        {"i", 1},  {"t", 1},  {"x", 1},  {"", 0},   {"di", 0},
    };
    for (const auto &c : cases) {
        EngineState s;
        // tflag is cleared so that only cases listing 't' have it set.
        flags.tflag = 0;
        for (const char *p = c.modes; *p; p++) {
            switch (*p) {
            case 'c': flags.cflag = 1; break;
            case 'd': flags.dflag = 2; break;
            case 'e': flags.eflag = 1; break;
            case 'g': flags.gflag = 2; break;
            case 'h': flags.hflag = 3; break;
            case 'i': flags.iflag = 1; break;
            case 't': flags.tflag = 1; break;
            case 'x': flags.xflag = 1; break;
            }
        }
        EXPECT_EQ(mode_okay(), c.ok) << c.modes;
    }
}

}  // namespace
