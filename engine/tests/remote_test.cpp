// The remote archive client: which names are remote, what the remote shell
// is started with, the line protocol against the system's own remote tape
// server, and a fake server that misbehaves on purpose.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "devices.h"
#include "engine_state.h"
#include "pipe_run.h"
#include "remote.h"
#include "scsitape.h"
#include "syscalls.h"
#include "volume_run.h"

namespace {

const std::string kLocalRsh = std::string(QEL_SOURCE_DIR) + "/tools/localrsh";

// The text with every `from` in it replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}
const std::string kFakeRmt = std::string(QEL_SOURCE_DIR) + "/engine/tests/tools/fakermt.py";
const char* const kSystemRmt = "/usr/sbin/rmt";

class RemoteTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        killpid_pause = 0;
        use(kLocalRsh, kSystemRmt);
    }
    void TearDown() override
    {
        reset_remote();
        unsetenv("FAKERMT_PLAN");
        unsetenv("FAKERMT_LOG");
        killpid_pause = 2;
    }
    void use(const std::string& shell, const std::string& server)
    {
        reset_remote();
        free(info.qel_rmtsh);
        free(info.qel_rmtsvr);
        info.qel_rmtsh = strdup(shell.c_str());
        info.qel_rmtsvr = strdup(server.c_str());
        rmt_prefer_shell(info.qel_rmtsh);
    }
    // The fake server answers each command with the next line of the plan
    // and records what it was sent.
    void fake(const std::vector<std::string>& plan)
    {
        std::string text;
        for (const auto& p : plan)
            text += p + "\n";
        write_file(st.dir.file("plan"), text);
        setenv("FAKERMT_PLAN", st.dir.file("plan").c_str(), 1);
        setenv("FAKERMT_LOG", st.dir.file("sent").c_str(), 1);
        use(kLocalRsh, kFakeRmt);
    }
    std::string sent() { return read_file(st.dir.file("sent")); }
    std::string remote(const std::string& path) { return "localhost:" + path; }

    EngineState st;
};

TEST(DeviceNames, ChooseTheOperationTable)
{
    struct Case {
        const char* name;
        int result;
        ad_kind kind;
    } cases[] = {
        {"host:/dev/nst0", 1, AD_REMOTE},     {"bob@host:/dev/nst0", 1, AD_REMOTE},
        {"host:dev/nst0", 0, AD_LOCAL},       {"/dev/nst0", 0, AD_LOCAL},
        {"tape0", 1, AD_SCSITAPE},            {"ntape9", 1, AD_SCSITAPE},
        {"tape10", 0, AD_LOCAL},              {"/dev/tape0", 0, AD_LOCAL},
        {"tape", 0, AD_LOCAL},                {"Ntape0", 0, AD_LOCAL},
        {"tapeX", 0, AD_LOCAL},               {"-", 0, AD_LOCAL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ad_setup(c.name), c.result) << c.name;
        EXPECT_EQ(ad_current(), c.kind) << c.name;
    }
    ad_setup("host:/x");
    EXPECT_EQ(ad_read, rmtread);
    ad_setup("tape0");
    EXPECT_EQ(ad_read, osx_read);
    ad_setup("plain");
    EXPECT_NE(ad_read, rmtread);
    EXPECT_NE(ad_read, osx_read);
}

TEST_F(RemoteTest, WritesAndReadsAFileThroughTheSystemServer)
{
    std::string path = st.dir.file("arch");
    std::string data(50000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char(i * 7 + 3);

    int fd = rmtopen(remote(path).c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_GE(fd, RMT_FDBASE) << strerror(errno);
    EXPECT_EQ(rmtwrite(fd, data.data(), data.size()), ssize_t(data.size()));
    EXPECT_EQ(rmtclose(fd), 0);
    EXPECT_EQ(read_file(path), data);

    fd = rmtopen(remote(path).c_str(), O_RDONLY);
    ASSERT_GE(fd, RMT_FDBASE);
    std::string back(data.size() + 100, 'x');
    EXPECT_EQ(rmtread(fd, back.data(), 20480), 20480);
    EXPECT_EQ(rmtread(fd, back.data() + 20480, 40000), ssize_t(data.size() - 20480));
    EXPECT_EQ(back.substr(0, data.size()), data);
    EXPECT_EQ(rmtread(fd, back.data(), 100), 0);  // the end of the file
    // Positioning, back and forth, as the server takes it.
    EXPECT_EQ(rmtlseek(fd, 4096, SEEK_SET), 4096) << strerror(errno);
    std::string piece(100, 'x');
    EXPECT_EQ(rmtread(fd, piece.data(), piece.size()), 100);
    EXPECT_EQ(piece, data.substr(4096, 100));
    EXPECT_EQ(rmtlseek(fd, 2, SEEK_SET), 2);
    EXPECT_EQ(rmtread(fd, piece.data(), 10), 10);
    EXPECT_EQ(piece.substr(0, 10), data.substr(2, 10));
    EXPECT_EQ(rmtclose(fd), 0);

    // The server's own refusal comes back as the error number it gave.
    errno = 0;
    EXPECT_EQ(rmtopen(remote(st.dir.file("missing")).c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(RemoteTest, SendsTheCommandsExactlyAsTheProtocolHasThem)
{
    fake({"-", "-", "-", "b'A0\\n'", "-", "-"});
    std::string path = st.dir.file("arch");
    int fd = rmtopen(remote(path).c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_GE(fd, RMT_FDBASE);
    EXPECT_EQ(rmtwrite(fd, "hello", 5), 5);
    EXPECT_EQ(rmtlseek(fd, 2048, SEEK_SET), 2048);
    char buf[512];
    EXPECT_EQ(rmtread(fd, buf, sizeof buf), 0);
    EXPECT_EQ(rmtclose(fd), 0);
    std::string expected = "O" + path + "\n" + std::to_string(O_WRONLY | O_CREAT) + "\n" +
                           "W5\nhello" + "L0\n2048\n" + "R512\n" + "C\n" + "X\n";
    EXPECT_EQ(sent(), expected);
}

// The remote shell is started with separate arguments, never through a
// shell, and as the user who started the run.
TEST_F(RemoteTest, StartsTheShellWithTheHostUserAndServer)
{
    std::string shell = st.dir.file("recordsh");
    write_file(shell, "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > \"$RECORD\"\nshift\n"
                      "[ \"$1\" = -l ] && shift 2\nexec \"$@\"\n");
    chmod(shell.c_str(), 0755);
    setenv("RECORD", st.dir.file("args").c_str(), 1);
    struct Case {
        std::string name, args;
    } cases[] = {
        {"somehost:" + st.dir.file("a"), shell + "|somehost|" + kSystemRmt + "|"},
        {"bob@otherhost:" + st.dir.file("a"), shell + "|otherhost|-l|bob|" + kSystemRmt + "|"},
        {"host name;rm -rf x:" + st.dir.file("a"), shell + "|host name;rm -rf x|" + kSystemRmt + "|"},
    };
    for (const auto& c : cases) {
        use(shell, kSystemRmt);
        int fd = rmtopen(c.name.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, RMT_FDBASE) << c.name;
        EXPECT_EQ(rmtclose(fd), 0);
        EXPECT_EQ(read_file(st.dir.file("args")), c.args) << c.name;
    }
    unsetenv("RECORD");
}

TEST_F(RemoteTest, RefusesNamesTheShellOrServerCouldMisread)
{
    std::string shell = st.dir.file("recordsh");
    write_file(shell, "#!/bin/sh\ntouch \"$RECORD\"\n");
    chmod(shell.c_str(), 0755);
    setenv("RECORD", st.dir.file("ran").c_str(), 1);
    use(shell, kSystemRmt);
    struct Case {
        std::string name;
        int err;
    } cases[] = {
        {"-oProxyCommand=touch" + st.dir.file("x") + ":/tmp/a", EINVAL},
        {"-lroot@host:/tmp/a", EINVAL},
        {"bob@-host:/tmp/a", EINVAL},
        {"@:/tmp/a", EINVAL},
        {"host:/tmp/a\nR99", EINVAL},
        {"ho\033st:/tmp/a", EINVAL},
        {"b\tob@host:/tmp/a", EINVAL},
        {"host:/" + std::string(64, 'p'), ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(rmtopen(c.name.c_str(), O_RDONLY), -1) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
    }
    EXPECT_FALSE(exists(st.dir.file("ran")));
    unsetenv("RECORD");
}

TEST_F(RemoteTest, HoldsAtMostFourConnections)
{
    std::vector<int> fds;
    for (int i = 0; i < RMT_MAXCONN; i++) {
        fds.push_back(rmtopen(remote(st.dir.file("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0600));
        EXPECT_EQ(fds.back(), RMT_FDBASE + i);
    }
    errno = 0;
    EXPECT_EQ(rmtopen(remote(st.dir.file("f4")).c_str(), O_WRONLY | O_CREAT, 0600), -1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(rmtclose(fds[1]), 0);
    EXPECT_EQ(rmtopen(remote(st.dir.file("f4")).c_str(), O_WRONLY | O_CREAT, 0600), RMT_FDBASE + 1);
}

TEST_F(RemoteTest, AnswersCallsTheProtocolHasNoCommandFor)
{
    int fd = rmtopen(remote(st.dir.file("a")).c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, RMT_FDBASE);
    errno = 0;
    EXPECT_EQ(rmtioctl(fd, 0, nullptr), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(rmtdup(fd), -1);
    EXPECT_EQ(rmtfcntl(fd, F_GETFL), -1);
    EXPECT_EQ(rmtisatty(fd), 0);
    EXPECT_EQ(rmtaccess("host:/no/such/file", R_OK), 0);
    EXPECT_NE(rmtaccess(st.dir.file("no-such-file").c_str(), R_OK), 0);
    // Plain descriptors go to the plain calls.
    int pfd = open(st.dir.file("a").c_str(), O_RDONLY);
    EXPECT_NE(rmtfcntl(pfd, F_GETFL), -1);
    close(pfd);
    rmtclose(fd);
}

// A reply after a read or a write: what the call returns, its error number,
// and whether the connection survives it (the next command then works).
TEST_F(RemoteTest, HandlesEveryKindOfReply)
{
    struct Case {
        const char* what;
        char op;  // R or W of 512 bytes
        std::string reply;
        ssize_t result;
        int err;
        bool kept;
    } cases[] = {
        {"data", 'R', "b'A512\\n' + b'd' * 512", 512, 0, true},
        {"blanks before the status", 'R', "b'  A3\\nabc'", 3, 0, true},
        {"short read", 'R', "b'A100\\n' + b'd' * 100", 100, 0, true},
        {"error reply", 'R', "b'E28\\nNo space left on device\\n'", -1, ENOSPC, true},
        {"fatal reply", 'R', "b'F5\\nInput/output error\\n'", -1, EIO, false},
        {"error without a number", 'R', "b'E\\nwhat\\n'", -1, EIO, true},
        {"longer than asked", 'R', "b'A600\\n' + b'd' * 600", -1, EIO, false},
        {"data cut short", 'R', "last b'A512\\n' + b'd' * 100", -1, EIO, false},
        {"status line too long", 'R', "b'A' + b'0' * 70 + b'5\\n'", -1, EIO, false},
        {"garbage", 'R', "b'Z12\\n'", -1, EIO, false},
        {"server gone", 'R', "exit", -1, EIO, false},
        {"status in slow pieces", 'R', "pieces 0.05 b'A4\\nabcd'", 4, 0, true},
        {"slow answer", 'W', "sleep 0.3", 512, 0, true},
        {"no space", 'W', "b'E28\\nNo space left on device\\n'", -1, ENOSPC, true},
        {"partly written, the rest sent again", 'W', "b'A200\\n'", 512, 0, true},
        {"more written than sent", 'W', "b'A600\\n'", -1, EIO, false},
    };
    for (const auto& c : cases) {
        fake({"-", c.reply});
        int fd = rmtopen(remote(st.dir.file("a")).c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, RMT_FDBASE) << c.what;
        char buf[1024];
        memset(buf, 'x', sizeof buf);
        errno = 0;
        ssize_t r = c.op == 'R' ? rmtread(fd, buf, 512) : rmtwrite(fd, buf, 512);
        EXPECT_EQ(r, c.result) << c.what;
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err) << c.what;
        }
        // Nothing beyond what was asked for is stored.
        EXPECT_EQ(buf[512], 'x') << c.what;
        errno = 0;
        off_t pos = rmtlseek(fd, 0, SEEK_SET);
        if (c.kept) {
            EXPECT_EQ(pos, 0) << c.what;
            EXPECT_EQ(rmtclose(fd), 0) << c.what;
        } else {
            EXPECT_EQ(pos, -1) << c.what;
            EXPECT_EQ(errno, EBADF) << c.what;
        }
        reset_remote();
    }
}

// A server that moved part of the data is sent the rest, never the whole
// again; one that then fails leaves its part as the last thing written and
// the connection ends.
TEST_F(RemoteTest, AShortWriteIsFollowedByTheRest)
{
    std::string data(5000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char(i * 13 + 1);
    struct Case {
        const char* what;
        std::vector<std::string> plan;  // after the open
        ssize_t result;
        int err;
        std::string written, sent;
    } cases[] = {
        {"the rest taken", {"part 1000", "part 3000"}, 5000, 0, data,
         "W5000\n" + data + "W4000\n" + data.substr(1000) + "W1000\n" + data.substr(4000)},
        {"the rest refused", {"part 1000", "b'E28\\nNo space left on device\\n'"}, -1, ENOSPC,
         data.substr(0, 1000), "W5000\n" + data + "W4000\n" + data.substr(1000)},
        {"nothing more taken", {"part 1000", "b'A0\\n'"}, -1, EIO, data.substr(0, 1000),
         "W5000\n" + data + "W4000\n" + data.substr(1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = st.dir.file("arch");
        unlink(path.c_str());
        unlink(st.dir.file("sent").c_str());
        std::vector<std::string> plan = {"-"};
        plan.insert(plan.end(), c.plan.begin(), c.plan.end());
        fake(plan);
        int fd = rmtopen(remote(path).c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, RMT_FDBASE);
        errno = 0;
        EXPECT_EQ(rmtwrite(fd, data.data(), data.size()), c.result);
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err);
            EXPECT_FALSE(rmt_connected(fd));
        } else {
            EXPECT_EQ(rmtclose(fd), 0);
        }
        EXPECT_EQ(read_file(path), c.written);
        std::string opened = "O" + path + "\n" + std::to_string(O_WRONLY | O_CREAT) + "\n";
        EXPECT_EQ(sent(), opened + c.sent + (c.err == 0 ? "C\nX\n" : ""));
        reset_remote();
    }
}

// A server that gives less than it was asked for is asked for the rest:
// the count comes back whole unless the server has no more or fails, and
// then what came before stays in the buffer.
TEST_F(RemoteTest, AShortReadIsReadOnToTheFullCount)
{
    struct Case {
        const char* what;
        std::vector<std::string> plan;  // after the open
        ssize_t result;
        std::string data, sent;
        bool refused;
    } cases[] = {
        {"the rest comes in pieces", {"b'A100\\n' + b'a' * 100", "b'A300\\n' + b'b' * 300", "b'A112\\n' + b'c' * 112"},
         512, std::string(100, 'a') + std::string(300, 'b') + std::string(112, 'c'), "R512\nR412\nR112\n", false},
        {"the end of the data", {"b'A100\\n' + b'a' * 100", "b'A0\\n'"}, 100, std::string(100, 'a'),
         "R512\nR412\n", false},
        {"the rest refused", {"b'A100\\n' + b'a' * 100", "b'E5\\nInput/output error\\n'"}, 100,
         std::string(100, 'a'), "R512\nR412\n", true},
        {"refused at once", {"b'E5\\nInput/output error\\n'"}, -1, "", "R512\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(st.dir.file("sent").c_str());
        std::vector<std::string> plan = {"-"};
        plan.insert(plan.end(), c.plan.begin(), c.plan.end());
        fake(plan);
        int fd = rmtopen(remote(st.dir.file("a")).c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, RMT_FDBASE);
        std::string buf(600, 'x');
        errno = 0;
        EXPECT_EQ(rmtread(fd, buf.data(), 512), c.result);
        EXPECT_EQ(rmt_refused(fd), c.refused);
        if (c.refused) {
            EXPECT_EQ(errno, EIO);
        }
        EXPECT_EQ(buf.substr(0, c.data.size()), c.data);
        EXPECT_EQ(buf.substr(c.data.size()), std::string(600 - c.data.size(), 'x'));
        // An error reply leaves the connection in step.
        EXPECT_EQ(rmtlseek(fd, 0, SEEK_SET), 0);
        EXPECT_FALSE(rmt_refused(fd));
        EXPECT_EQ(rmtclose(fd), 0);
        std::string opened = "O" + st.dir.file("a") + "\n" + std::to_string(O_RDWR | O_CREAT) + "\n";
        EXPECT_EQ(sent(), opened + c.sent + "L0\n0\nC\nX\n");
        reset_remote();
    }
}

TEST_F(RemoteTest, CloseReportsTheServersFirstAnswer)
{
    fake({"-", "b'E5\\nInput/output error\\n'"});
    int fd = rmtopen(remote(st.dir.file("a")).c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, RMT_FDBASE);
    errno = 0;
    EXPECT_EQ(rmtclose(fd), -1);
    EXPECT_EQ(errno, EIO);
    // The connection is gone either way and its place free again.
    fake({});
    EXPECT_EQ(rmtopen(remote(st.dir.file("a")).c_str(), O_RDONLY), RMT_FDBASE);
}

TEST_F(RemoteTest, EndsAConnectionWhoseServerDoesNotStart)
{
    use(kLocalRsh, st.dir.file("no-such-server"));
    errno = 0;
    EXPECT_EQ(rmtopen(remote(st.dir.file("a")).c_str(), O_WRONLY | O_CREAT, 0600), -1);
    EXPECT_EQ(errno, EIO);
    // Its place is free again.
    use(kLocalRsh, kSystemRmt);
    EXPECT_EQ(rmtopen(remote(st.dir.file("a")).c_str(), O_WRONLY | O_CREAT, 0600), RMT_FDBASE);
}

// Whole runs on a remote archive whose server misbehaves: the archive is
// whole and reads back as it was written, or the run fails at once with
// the server's error. A read-back over a broken connection ends at once
// instead of waiting for a rewind that cannot come.
TEST(RemoteArchives, ShortTransfersErrorRepliesAndBrokenConnections)
{
    const std::string io_error = "b'E5\\nInput/output error\\n'";
    struct Case {
        const char* what;
        std::vector<std::string> opts;  // for every run of the case
        std::string plan;               // each connection's part ends at "==="
        const char* pieces;             // every read and write moves at most this many bytes
        int status;
        size_t written;  // of a failed run: all that reached the archive; 0 for a whole one
        const char* said;
        const char* sleeps;  // what the run waited for: the read-back's rewind at most
    } cases[] = {
        {"first write moved in part", {}, "-\npart 5000\n", nullptr, 0, 0, nullptr, "sleep 2\n"},
        {"the rest refused", {}, "-\npart 5000\nb'E28\\nNo space left on device\\n'\n", nullptr, 2, 5000,
         "write error at block 0: errno = 28, No space left on device", ""},
        {"read-back longer than asked", {}, "===\n-\nb'A30000\\n' + b'd' * 30000\n", nullptr, 2, 0,
         "[E148] autoscan read error at block 0", "sleep 2\n"},
        {"every command after the first write refused", {}, "-\n-\nalways " + io_error + "\n", nullptr, 2, 20480,
         "write error at block 10: errno = 5, Input/output error", ""},
        {"every command after the first write refused, double-buffered", {"-D"},
         "-\n-\nalways " + io_error + "\n", nullptr, 2, 20480,
         "write error at block 10: errno = 5, Input/output error", ""},
        {"reads and writes in pieces", {}, "", "3000", 0, 0, nullptr, "sleep 2\n"},
        {"reads and writes in pieces, double-buffered", {"-D"}, "", "3000", 0, 0, nullptr, "sleep 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VolumeScratch s;
        std::string arch = "localhost:" + s.file("arch");
        write_file(s.file("plan"), c.plan);
        std::vector<std::string> env = {"QELTAB=" + arch + " rmtsh=" + kLocalRsh + " rmtsvr=" + kFakeRmt,
                                        "FAKERMT_PLAN=" + s.file("plan"), "FAKERMT_SPLIT=1"};
        if (c.pieces != nullptr)
            env.push_back(std::string("FAKERMT_SHORT=") + c.pieces);
        auto run = [&](std::vector<std::string> args, const std::string& cwd = "") {
            Engine e;
            e.args = args;
            e.args.insert(e.args.begin() + 1, c.opts.begin(), c.opts.end());
            e.env = env;
            e.faulty = true;  // its sleeps are only recorded
            e.cwd = cwd;
            return s.qel(e);
        };
        VolumeRun w = run({"-c", "-f", arch, "tree"});
        EXPECT_EQ(w.status, c.status) << w.err;
        if (c.said != nullptr) {
            EXPECT_TRUE(contains(w.err, c.said)) << w.err;
        }
        // A double-buffering child that ended the run itself has said why.
        EXPECT_FALSE(contains(w.err, "double buffer child")) << w.err;
        EXPECT_EQ(w.sleeps, c.sleeps);
        if (c.written > 0) {
            // Nothing behind the part the server took.
            EXPECT_EQ(read_file(s.file("arch")).size(), c.written);
            continue;
        }
        if (c.status == 0) {
            EXPECT_TRUE(contains(w.log, "autoscan of")) << w.log;
            EXPECT_EQ(w.err, "");
        }
        // Read back through the same server as from the file itself.
        Engine plain;
        plain.args = {"-t", "-f", s.file("arch")};
        VolumeRun local = s.qel(plain);
        ASSERT_EQ(local.status, 0) << local.err;
        VolumeRun t = run({"-t", "-f", arch});
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.out, local.out);
        VolumeRun x = run({"-x", "-f", arch}, s.file("out"));
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(s.tree_differences(), "");
    }
}

// A server's error answer to a read is the device's read error: the read
// is tried again, and a spot that keeps failing is given up as a local
// device gives it up. The same archive read through the fault device, as a
// local file with the same device entry, says the same, ends with the same
// status, and restores the same entries.
TEST(RemoteArchives, AReadErrorAnswerIsRecoveredAsALocalOneIs)
{
    struct Case {
        const char* what;
        const char* opt;  // "-D" or nothing
        bool always;      // else the spot fails once
        int status;
        bool whole;       // every entry comes back
    } cases[] = {
        {"one failed read", nullptr, false, 0, true},
        {"one failed read, double-buffered", "-D", false, 0, true},
        // A seekable archive skips the buffer; what it held is named.
        {"a bad spot", nullptr, true, 1, false},
        // The child reads on where it is, so the spot ends the volume.
        {"a bad spot, double-buffered", "-D", true, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VolumeScratch s;
        mkdir(s.file("tree/small").c_str(), 0755);
        for (int i = 0; i < 20; i++)
            write_file(s.file("tree/small/s" + std::to_string(100 + i)), pattern_text(3000, unsigned(i + 10)));
        const std::string arch = s.file("arch");
        Engine made({"-c", "-b", "20k", "-s", "10m", "-f", arch, "tree"});
        ASSERT_EQ(s.qel(made).status, 0);
        // The buffer that holds the header of a small file in the middle;
        // the entries with a block in it are lost or damaged.
        size_t spot = 0;
        for (size_t i = 0; i < blocks_in(arch); i++) {
            blk b = block_at(arch, i);
            if (is_magic(&b, FHMAGIC) && std::string(b.hdr.h_name) == "tree/small/s110")
                spot = i / 10 * 10;
        }
        ASSERT_GT(spot, 0u);
        std::set<std::string> hit;
        for (size_t i = spot; i < spot + 10; i++)
            hit.insert(block_at(arch, i).hdr.h_name);

        const std::string remote = "localhost:" + arch;
        const std::string table =
            "QELTAB=" + arch + "|" + remote + " seek=1 rmtsh=" + kLocalRsh + " rmtsvr=" + kFakeRmt;
        const std::string offset = std::to_string(spot * BLKSIZE);
        auto extract = [&](const std::string& name, const std::string& out) {
            mkdir(s.file(out).c_str(), 0755);
            Engine e({"-x", "-V", "-b", "20k", "-f", name}, "", {table}, "", true, s.file(out));
            if (c.opt != nullptr)
                e.args.insert(e.args.begin() + 1, c.opt);
            if (name == remote)
                e.env.push_back("FAKERMT_BAD=" + offset + (c.always ? "" : " 1"));
            else
                e.faults = "arch read @" + offset + (c.always ? "" : "/1") + " err EIO\n";
            return s.qel(e);
        };
        VolumeRun r = extract(remote, "out");
        VolumeRun l = extract(arch, "local");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(l.status, c.status) << l.err;
        EXPECT_EQ(replaced(r.err, remote, arch), l.err);
        EXPECT_EQ(r.sleeps, l.sleeps);
        EXPECT_EQ(r.sleeps, c.always ? "sleep 3\nsleep 3\nsleep 3\nsleep 3\n" : "sleep 3\n");
        if (c.whole) {
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(contains(r.out, "Read errors:\t\t1 soft,  0 hard")) << r.out;
            EXPECT_EQ(s.tree_differences(), "");
            continue;
        }
        EXPECT_TRUE(contains(r.err, "[W004] warning - archive read error at block " + std::to_string(spot) +
                                        ": errno = 5, Input/output error"))
            << r.err;
        EXPECT_TRUE(contains(r.out, "Read errors:\t\t0 soft,  1 hard")) << r.out;
        if (c.opt != nullptr)
            continue;
        // Past the lost buffer the archive reads on: every entry that had no
        // block in it comes back whole; of those that had, each one not
        // restored is named, or counted among the entries lost (their
        // headers, and so their names, were in the buffer).
        int unnamed = 0;
        for (int i = 0; i < 20; i++) {
            std::string name = "tree/small/s" + std::to_string(100 + i);
            bool whole = read_file(s.file("out/" + name)) == read_file(s.file(name));
            if (hit.count(name) == 0)
                EXPECT_TRUE(whole) << name;
            else if (!whole && !contains(r.err, name))
                unnamed++;
        }
        int counted = 0;
        const std::string lost = "[W281] warning - ";
        if (size_t at = r.err.find(lost); at != std::string::npos)
            counted = atoi(r.err.c_str() + at + lost.size());
        EXPECT_EQ(unnamed, counted) << r.err;
        EXPECT_GT(unnamed + int(contains(r.err, "tree/small/s1")), 0) << r.err;
    }
}

// A plain file read through the server with larger buffers than it was
// written with ends in a short buffer: that is the end of the archive, as
// it is for the file read here, not a failed read for the recovery.
TEST(RemoteArchives, APlainFilesShortLastBufferEndsTheArchive)
{
    for (const char* opt : {"-b", "-Db"}) {
        SCOPED_TRACE(opt);
        VolumeScratch s;
        const std::string arch = s.file("arch");
        ASSERT_EQ(s.qel(Engine({"-c", "-b", "20k", "-f", arch, "tree"})).status, 0);
        ASSERT_EQ(read_file(arch).size() % 40960, 20480u);  // the last 40k buffer is half full
        const std::string remote = "localhost:" + arch;
        Engine e({"-x", opt, "40k", "-f", remote}, "", {"QELTAB=" + remote + " rmtsh=" + kLocalRsh}, "", true,
                 s.file("out"));
        VolumeRun r = s.qel(e);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.sleeps, "");
        EXPECT_EQ(s.tree_differences(), "");
    }
}

// The device's end of medium answered by the server, or by a local device
// under double buffering, past the first buffer: the run goes on to the
// next volume as it does on a local device, and the set reads back whole
// (the read-back of the last volume included).
TEST(RemoteArchives, AnEndOfMediumAnswerMovesOnToTheNextVolume)
{
    const std::string no_space = "b'E28\\nNo space left on device\\n'";
    struct Case {
        const char* what;
        bool create;      // else the set is read (extracted) through the server
        bool remote;      // else the fault device ends the first volume
        const char* opt;  // "-D" or nothing
    } cases[] = {
        {"writing", true, true, nullptr},
        {"writing, double-buffered", true, true, "-D"},
        {"writing on a local device, double-buffered", true, false, "-D"},
        {"reading", false, true, nullptr},
        {"reading, double-buffered", false, true, "-D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VolumeScratch s;
        // The two volumes as one device set, here or through the server.
        auto set = [&](const std::string& v1, const std::string& v2) {
            return std::vector<std::string>{"QELTAB=" + v1 + "|" + v2 + " rmtsh=" + kLocalRsh + " rmtsvr=" + kFakeRmt,
                                            "FAKERMT_PLAN=" + s.file("plan"), "FAKERMT_SPLIT=1"};
        };
        const std::string prefix = c.remote ? "localhost:" : "";
        const std::string v1 = prefix + s.file("arch1"), v2 = prefix + s.file("arch2");
        const std::vector<std::string> env = set(v1, v2);
        // Open, a first buffer, then the end of the medium.
        write_file(s.file("plan"), "-\n-\n" + no_space + "\n===\n");
        const std::string end_of_first = "arch1 write 2 err ENOSPC";
        auto run = [&](std::vector<std::string> args, const std::string& faults, const std::string& cwd = "") {
            Engine e(std::move(args), "", env, faults, true, cwd);
            if (c.opt != nullptr)
                e.args.insert(e.args.begin() + 1, c.opt);
            return s.qel(e);
        };
        if (c.create) {
            VolumeRun w = run({"-c", "-b", "4k", "-f", v1, "-f", v2, "tree"}, c.remote ? "" : end_of_first);
            EXPECT_EQ(w.status, 0) << w.err;
            EXPECT_TRUE(contains(w.log, "[L151] autoscan of")) << w.log;
        } else {
            // The set as a local device ends its first volume.
            Engine made({"-c", "-b", "4k", "-f", s.file("arch1"), "-f", s.file("arch2"), "tree"}, "",
                        set(s.file("arch1"), s.file("arch2")), end_of_first);
            ASSERT_EQ(s.qel(made).status, 0);
        }
        EXPECT_EQ(read_file(s.file("arch1")).size(), 4096u);
        VolumeRun x = c.create ? run({"-x", "-f", s.file("arch1"), "-f", s.file("arch2")}, "", s.file("out"))
                               : run({"-x", "-b", "4k", "-f", v1, "-f", v2}, "", s.file("out"));
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(s.tree_differences(), "");
    }
}

// A no-space answer of the server to a write well into the medium, on a
// remote archive that has no device entry: the volume ends there as it
// does on a local device without an entry that keeps refusing there, and
// the run goes on with the next one. Both runs say the same and end with
// the same status, and either set reads back whole. The server's refusal
// is not tried again; the local device's is, three times.
TEST(RemoteArchives, ANoSpaceAnswerWithoutADeviceEntryEndsTheVolumeAsLocally)
{
    struct Case {
        const char* what;
        bool remote;  // else the fault device ends the first volume
        const char* sleeps;
    } cases[] = {
        {"through the server", true, "sleep 3\n"},
        {"on a local device", false, "sleep 3\nsleep 3\nsleep 3\nsleep 3\n"},
    };
    // Buffers of two blocks: the 52nd write begins at block 102.
    const int refused = 52;
    std::string said[2];
    for (int i = 0; i < 2; i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        VolumeScratch s;
        const std::string prefix = c.remote ? "localhost:" : "";
        const std::string v1 = prefix + s.file("arch1"), v2 = prefix + s.file("arch2");
        // No table: the names get the built-in shell and server, which
        // stand for the ones of the test here.
        const std::vector<std::string> env = {"QEL_DEFAULT_RMTSH=" + kLocalRsh, "QEL_DEFAULT_RMTSVR=" + kFakeRmt,
                                              "FAKERMT_PLAN=" + s.file("plan"), "FAKERMT_SPLIT=1"};
        const std::string faults = c.remote ? "" : "arch1 write " + std::to_string(refused) + "- err ENOSPC\n";
        const std::vector<std::string> args = {"-c", "-b", "4k", "-f", v1, "-f", v2, "tree"};

        // A run that takes only the names of the table refuses the first.
        std::vector<std::string> only = env;
        only.push_back("QELTABONLY=YES");
        VolumeRun no_entry = s.qel(Engine(args, "", only, faults, true));
        EXPECT_NE(no_entry.status, 0);
        EXPECT_TRUE(contains(no_entry.err, "no entry for device \"" + v1 + "\"")) << no_entry.err;

        // The open, the writes before, then no space.
        std::string plan = "-\n";
        for (int n = 1; n < refused; n++)
            plan += "-\n";
        write_file(s.file("plan"), plan + "b'E28\\nNo space left on device\\n'\n===\n");
        VolumeRun w = s.qel(Engine(args, "", env, faults, true));
        EXPECT_EQ(w.status, 0) << w.err;
        EXPECT_TRUE(contains(w.out, "[I109] attention - assuming end of volume 1 (unknown size)")) << w.out;
        EXPECT_EQ(w.sleeps, c.sleeps);
        EXPECT_EQ(read_file(s.file("arch1")).size(), size_t(refused - 1) * 4096);
        said[i] = replaced(replaced(w.err, v1, "VOLUME1"), v2, "VOLUME2");

        VolumeRun x = s.qel(Engine({"-x", "-f", s.file("arch1"), "-f", s.file("arch2")}, "", {}, "", false,
                                   s.file("out")));
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(s.tree_differences(), "");
    }
    EXPECT_EQ(said[0], said[1]);
}

}  // namespace
