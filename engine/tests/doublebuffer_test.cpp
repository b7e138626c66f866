// Double-buffered device I/O (-D): whole runs on files, remote archives and
// tape drives, the buffer layout the limits give, the fallback to normal
// buffering, encryption, a child that dies or fails, and nothing of the
// shared memory or the queue left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "doublebuffer.h"
#include "engine_state.h"
#include "faketape.h"
#include "message_capture.h"
#include "pipe_run.h"
#include "test_keys.h"
#include "volume_run.h"

namespace {

const std::string kLocalRsh = std::string(QEL_SOURCE_DIR) + "/tools/localrsh";
const std::string kFakeRmt = std::string(QEL_SOURCE_DIR) + "/engine/tests/tools/fakermt.py";

// Rows of "ipcs -q -p" and "ipcs -m -p" that name one of the processes:
// the queue's last sender or receiver, a segment's creator or last user.
std::vector<std::string> ipc_rows_of(const PipeScratch& w, const std::set<std::string>& pids)
{
    std::vector<std::string> rows;
    for (const char* kind : {"-q", "-m"}) {
        std::istringstream in(w.sh(std::string("ipcs -p ") + kind).out);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string id, owner, a, b;
            if (f >> id >> owner >> a >> b && (pids.count(a) || pids.count(b)))
                rows.push_back(std::string(kind) + " " + line);
        }
    }
    return rows;
}

class DoubleBufferTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        src = work.dir("src");
        work.sh("cd " + shq(src) + " && mkdir -p d/e && seq 1 60000 > d/numbers && head -c 300000 /dev/urandom > "
                "d/e/random && echo hi > hello && ln -s hello link");
        drives = work.dir("drives");
    }
    // Runs qel in `where`; the engine's process id goes to a file so that
    // what it leaves behind can be looked for.
    // With `faulty`, the engine on the fault-injecting device.
    ShellRun qel(const std::string& args, const std::string& where, const std::string& env = "",
                 bool faulty = false)
    {
        std::string engine = work.qel();
        if (faulty)
            engine.replace(engine.rfind(shq(QEL_BINARY)), shq(QEL_BINARY).size(), shq(QEL_FAULTY_BINARY));
        return work.sh("cd " + shq(where) + " && sh -c 'echo $$ > " + shq(work.file("pid")) + "; exec \"$@\"' qel env " +
                       env + " " + engine + " " + args + " 2>" + shq(work.file("stderr")));
    }
    std::string stderr_text() { return read_file(work.file("stderr")); }
    // The engine of the last run and every double-buffering child it had.
    std::set<std::string> run_pids()
    {
        std::set<std::string> pids = {split_lines(read_file(work.file("pid"))).at(0)};
        for (const auto& line : split_lines(read_file(work.file("execlog"))))
            if (line.find("[L164]") != std::string::npos)
                pids.insert(line.substr(line.find('|') + 1, line.find('|', line.find('|') + 1) - line.find('|') - 1));
        return pids;
    }
    void expect_nothing_left()
    {
        auto rows = ipc_rows_of(work, run_pids());
        EXPECT_TRUE(rows.empty()) << rows.front();
    }
    bool same_tree(const std::string& out) { return work.sh("diff -r " + shq(src) + " " + shq(out)).status == 0; }
    std::string written_line(const std::string& summary)
    {
        for (const auto& l : split_lines(summary))
            if (l.find("written") != std::string::npos && l.find("Archive I/O") != std::string::npos)
                return l;
        return "";
    }

    PipeScratch work;
    std::string src, drives;
};

TEST_F(DoubleBufferTest, CreatesAndExtractsOnEveryKindOfDevice)
{
    fake_tape_make(drives + "/drive0", {512});
    struct Case {
        const char* what;
        std::string archive, env;
    } cases[] = {
        {"file", work.file("arch"), ""},
        {"remote", "localhost:" + work.file("rarch"),
         "QELTAB=" + shq("localhost:" + work.file("rarch") + " rmtsh=" + kLocalRsh)},
        {"tape", "tape0", "QEL_FAKE_TAPES=" + shq(drives) + " QELTAB=" + shq("tape0 minrewindtime=0 noautoscan")},
    };
    ShellRun plain = qel("-cF -vvvv -f " + shq(work.file("plain")) + " .", src);
    ASSERT_EQ(plain.status, 0) << stderr_text();
    for (const auto& c : cases) {
        ShellRun cr = qel("-cFD -vvvv -f " + shq(c.archive) + " .", src, c.env);
        ASSERT_EQ(cr.status, 0) << c.what << stderr_text();
        // With the default limits and 20 KB transfers: four data buffers
        // of six transfers each, the fifth segment for the shared state.
        EXPECT_NE(cr.out.find("double buffering to " + c.archive + ", 4 shared memory segments, each 120Kb"),
                  std::string::npos)
            << c.what << cr.out;
        EXPECT_EQ(written_line(cr.out), written_line(plain.out)) << c.what;
        expect_nothing_left();

        std::string out = work.dir(std::string("out-") + c.what);
        ShellRun x = qel("-xFD -vvvv -f " + shq(c.archive), out, c.env);
        ASSERT_EQ(x.status, 0) << c.what << stderr_text();
        EXPECT_TRUE(same_tree(out)) << c.what;
        EXPECT_NE(x.out.find("double buffering to"), std::string::npos) << c.what;
        expect_nothing_left();
    }
    // The child wrote the tape and its closing filemark.
    auto recs = fake_tape_records(drives + "/drive0");
    ASSERT_FALSE(recs.empty());
    EXPECT_TRUE(recs.back().filemark);
}

TEST_F(DoubleBufferTest, LimitsOfTheDeviceEntrySetTheBuffers)
{
    struct Case {
        const char* items;
        const char* layout;  // what -vvvv shows, or none when double buffering is refused
    } cases[] = {
        {"shmseg=3", "2 shared memory segments, each 120Kb"},
        {"shmseg=2", "1 shared memory segments, each 120Kb"},
        {"shmmax=40k", "4 shared memory segments, each 40Kb"},
        {"shmseg=1", nullptr},
    };
    for (const auto& c : cases) {
        std::string arch = work.file(std::string("arch-") + c.items);
        std::string env = "QELTAB=" + shq(arch + " " + c.items);
        ShellRun cr = qel("-cFD -vvvv -f " + shq(arch) + " .", src, env);
        std::string said = cr.out + stderr_text();
        std::string out = work.dir(std::string("out-") + c.items);
        ShellRun x = qel("-xF -f " + shq(arch), out);
        EXPECT_EQ(x.status, 0) << c.items << stderr_text();
        EXPECT_TRUE(same_tree(out)) << c.items;
        if (c.layout != nullptr) {
            EXPECT_EQ(cr.status, 0) << c.items;
            EXPECT_NE(cr.out.find(c.layout), std::string::npos) << c.items << cr.out;
        } else {
            // Normal buffering takes over and the archive is still whole.
            EXPECT_EQ(cr.status, 1) << c.items;
            EXPECT_NE(said.find("need more than 1 shared memory segments"), std::string::npos);
            EXPECT_NE(said.find("problem setting up double buffering, using normal buffering"), std::string::npos);
        }
        expect_nothing_left();
    }
}

// The engine encrypts each buffer once; the child only stamps it again.
TEST_F(DoubleBufferTest, EncryptsOnce)
{
    const std::string private_key = "Mm9Zc2Vj+cmV0LWtleQ-for-tests";
    ShellRun cr = qel("-cFD -b 64k -f " + shq(work.file("arch")) + " --key=" + public_key_of(private_key) + " .", src);
    ASSERT_EQ(cr.status, 0) << stderr_text();
    write_file(work.file("reply"), private_key + "\n");
    std::string out = work.dir("out");
    ShellRun x = qel("-xF -b 64k -f " + shq(work.file("arch")) + " --key -Ir," + shq(work.file("reply")) + " -Iq," +
                         shq(work.file("queries")),
                     out);
    EXPECT_EQ(x.status, 0) << stderr_text();
    EXPECT_TRUE(same_tree(out));
}

// A file written with smaller buffers ends with a buffer shorter than the
// reader's: the child hands it over like the others, and it is the end of
// the archive, not of the volume.
TEST_F(DoubleBufferTest, ReadsThePlainFilesShortLastBuffer)
{
    std::string from = work.dir("one");
    work.sh("head -c 40000 /dev/urandom > " + shq(from + "/f") + " && echo tail > " + shq(from + "/g"));
    std::string arch = work.file("arch");
    ASSERT_EQ(qel("-c -b 20k -f " + shq(arch) + " f g", from).status, 0) << stderr_text();
    ASSERT_EQ(read_file(arch).size(), 3u * 20480);  // the reader's second buffer is half full
    for (const char* mode : {"-t", "-d", "-i", "-x"}) {
        SCOPED_TRACE(mode);
        std::string out = std::string(mode) == "-x" ? work.dir("out") : from;
        ShellRun r = qel(std::string(mode) + "D -b 40k -f " + shq(arch) + " </dev/null", out);
        EXPECT_EQ(r.status, 0) << r.out << stderr_text();
        EXPECT_EQ(stderr_text().find("volume"), std::string::npos) << stderr_text();
    }
    EXPECT_EQ(work.sh("diff -r " + shq(from) + " " + shq(work.file("out"))).status, 0);
}

TEST(DoubleBufferMessages, OnlyMessagesThatFitTheSetupAreTakenUp)
{
    const int32_t lengths[4] = {0, 4096, 8192, 8193};
    struct Case {
        qelmsg m;
        long channel;
        bool ok;
    } cases[] = {
        {{1, DBL_FULL, 1, 0, 0, 0, 0}, 1, true},
        {{1, DBL_FULL, 3, 0, 0, 0, 0}, 1, false},   // its length does not fit a buffer
        {{1, DBL_FULL, 4, 0, 0, 0, 0}, 1, false},   // no such buffer
        {{1, DBL_FULL, -1, 0, 0, 0, 0}, 1, false},
        {{2, DBL_FREE, 2, 0, 0, 0, 0}, 2, true},
        {{2, DBL_FREE, 9, 0, 0, 0, 0}, 2, false},
        {{2, DBL_FULL, 1, 0, 0, 0, 0}, 2, false},   // full buffers travel on channel 1
        {{1, DBL_FULL, 1, 0, 0, 0, 0}, 2, false},   // not the channel asked for
        {{1, DBL_RPC, 0, 2, 0, 0, 0}, 1, true},
        {{3, DBL_RPC, 0, 0, 0, 0, 0}, 3, true},
        {{1, DBL_RPC, 0, 3, 0, 0, 0}, 1, false},    // beyond the table of calls
        {{1, DBL_RPC, 0, -1, 0, 0, 0}, 1, false},
        {{1, DBL_END, 0, 0, 0, 5, 0}, 1, true},
        {{2, DBL_END, 0, 0, 0, 5, 0}, 2, false},
        {{1, 3, 0, 0, 0, 0, 0}, 1, false},          // no such action
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        EXPECT_EQ(dbl_message_ok(cases[i].m, cases[i].channel, 3, 8192, lengths), cases[i].ok) << "case " << i;
}

// A recovery of the caller's, run in the child: it says what it was asked
// on the stream that both processes share, and gives up.
int recovery_that_gives_up(int count, int err)
{
    fprintf(errfp, "recovery asked: %d bytes, %s\n", count, strerrorname_np(err));
    fflush(errfp);
    return 0;
}

// A transfer of the child that fails goes to the caller's recovery; without
// one it is reported (message 84, with the bytes moved and the system's
// reason) and given up: the child writes nothing more.
TEST(DoubleBufferErrors, AFailedTransferGoesToTheRecoveryOrIsReported)
{
    struct Case {
        dbl_err_fn recovery;
        std::string said;
        const char* not_said;
    } cases[] = {
        {nullptr, "double buffering I/O error, 0 bytes read/written: errno = " + std::to_string(ENOSPC) + ", " + strerror(ENOSPC),
         "recovery asked"},
        {recovery_that_gives_up, "recovery asked: -1 bytes, ENOSPC", "double buffering I/O error"},
    };
    for (const auto& c : cases) {
        EngineState state;
        MessageCapture said;
        // Every write to it fails with ENOSPC.
        afile.fildes = open("/dev/full", O_WRONLY);
        ASSERT_GE(afile.fildes, 0);
        afile.io_timeout = 0;
        dbl_parms(5, 131072, 655360, 20480);
        dbl_iop(nullptr, nullptr);
        dbl_errp(nullptr, c.recovery);
        ASSERT_EQ(dbl_setup(1, 1), 0);
        std::vector<char> two_buffers(size_t(2 * dbl_segsize()), 0);
        EXPECT_EQ(dbl_write(two_buffers.data(), int(two_buffers.size())), int(two_buffers.size()));
        dbl_flush();
        dbl_done();
        dbl_setup(0, 1);
        std::string text = said.take();
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        EXPECT_EQ(text.find(c.not_said), std::string::npos) << text;
        // Given up at the first failure: one attempt, nothing tried again.
        EXPECT_EQ(einfo.wsoft, 1) << text;
    }
}

// Blocks of the output of a script that prints "#NAME" before each part.
std::vector<std::vector<std::string>> parts_of(const std::string& text, const std::vector<std::string>& names)
{
    std::vector<std::vector<std::string>> parts(names.size());
    int cur = -1;
    for (const auto& line : split_lines(text)) {
        auto at = line.empty() ? names.end() : std::find(names.begin(), names.end(), line.substr(1));
        if (at != names.end() && line[0] == '#') {
            cur = int(at - names.begin());
            continue;
        }
        if (cur >= 0)
            parts[size_t(cur)].push_back(line);
    }
    return parts;
}

// The ids of the rows of "ipcs -p" that name one of the processes.
std::set<std::string> ids_of(const std::vector<std::string>& rows, const std::set<std::string>& pids)
{
    std::set<std::string> ids;
    for (const auto& row : rows) {
        std::istringstream f(row);
        std::string id, owner, a, b;
        if (f >> id >> owner >> a >> b && (pids.count(a) || pids.count(b)))
            ids.insert(id);
    }
    return ids;
}

// The permissions of the rows of "ipcs" with these ids.
std::vector<std::string> perms_of(const std::vector<std::string>& rows, const std::set<std::string>& ids)
{
    std::vector<std::string> perms;
    for (const auto& row : rows) {
        std::istringstream f(row);
        std::string key, id, owner, p;
        if (f >> key >> id >> owner >> p && ids.count(id))
            perms.push_back(p);
    }
    return perms;
}

// A child that is killed in the middle of a write: the engine says so and
// ends the run, and removes what the two shared.
TEST_F(DoubleBufferTest, ReportsAChildThatDied)
{
    write_file(work.file("plan"), "-\n-\nsleep 5\n");
    std::string arch = "localhost:" + work.file("arch");
    std::string env = "QELTAB=" + shq(arch + " rmtsh=" + kLocalRsh + " rmtsvr=" + kFakeRmt) +
                      " FAKERMT_PLAN=" + shq(work.file("plan"));
    std::string pidfile = shq(work.file("pid"));
    // The child is known by its own start line: the engine forks for the
    // remote shell too, and such a fork bears the engine's name until it
    // runs the shell.
    std::string log = shq(work.file("execlog"));
    std::string script =
        "cd " + shq(src) + " && (sh -c 'echo $$ > " + pidfile + "; exec \"$@\"' qel env QELEXECLOG=" + log + " " +
        env + " " + work.qel() + " -cFD -f " + shq(arch) + " . 2>" + shq(work.file("stderr")) +
        "; echo status=$? > " + shq(work.file("status")) + ") &\n"
        "for i in $(seq 200); do c=$(grep L164 " + log + " 2>/dev/null | cut -d'|' -f2) && [ -n \"$c\" ] && break; "
        "sleep 0.1; done\n"
        // The queue names a process of the pair once a message went through
        // it (grep reads to the end: under pipefail an early exit fails).
        "for i in $(seq 600); do ipcs -q -p | grep -w -e \"$c\" -e \"$(cat " + pidfile + ")\" >/dev/null && break; "
        "sleep 0.1; done\n"
        "echo '#child'; echo $c; echo '#qp'; ipcs -q -p; echo '#q'; ipcs -q; echo '#mp'; ipcs -m -p; echo '#m'; ipcs -m\n"
        "kill -KILL $c\n"
        "wait\n";
    ShellRun r = work.sh(script);
    auto parts = parts_of(r.out, {"child", "qp", "q", "mp", "m"});
    ASSERT_FALSE(parts[0].empty()) << r.out;
    std::set<std::string> pids = {split_lines(read_file(work.file("pid"))).at(0), parts[0][0]};
    // While it ran, its queue and its segments were for its user alone.
    auto queue_perms = perms_of(parts[2], ids_of(parts[1], pids));
    auto segment_perms = perms_of(parts[4], ids_of(parts[3], pids));
    EXPECT_EQ(queue_perms, std::vector<std::string>{"600"}) << r.out;
    EXPECT_GE(segment_perms.size(), 2u) << r.out;
    for (const auto& p : segment_perms)
        EXPECT_EQ(p, "600");

    EXPECT_EQ(read_file(work.file("status")), "status=2\n") << stderr_text();
    EXPECT_NE(stderr_text().find("double buffer child died"), std::string::npos) << stderr_text();
    expect_nothing_left();
}

// Runs the engine with the fault device in the background, waits for its
// double-buffering child (or for the line `wait_for` of its execution
// log), and gives the script `then` the engine's and the child's process
// ids as $e and $c. The run's exit status goes to the file "status" (124
// when the time limit of `limit` seconds ended it), its standard error to
// "stderr"; `out` is where its standard output goes.
std::string faulty_run(const PipeScratch& w, const std::string& where, const std::string& args,
                       const std::string& faults, const std::string& out, const std::string& then,
                       const std::string& env = "", const std::string& wait_for = "L164", int limit = 40)
{
    std::string log = w.file("execlog");
    write_file(w.file("faults"), faults + "\n");
    unlink(log.c_str());
    unlink(w.file("status").c_str());
    return "cd " + shq(where) + " && (env QELEXECLOG=" + shq(log) + " QEL_FAULTS=" + shq(w.file("faults")) +
           " QEL_SLEEPS=" + shq(w.file("sleeps")) + " " + env + " timeout " + std::to_string(limit) + " " +
           QEL_FAULTY_BINARY + " " + args + " >" + out + " 2>" + shq(w.file("stderr")) + "; echo $? > " +
           shq(w.file("status")) + ") 2>/dev/null &\n" + "for i in $(seq 200); do grep -q " + wait_for + " " +
           shq(log) + " 2>/dev/null && break; sleep 0.1; done\n" + "e=$(grep L163 " + shq(log) +
           " | cut -d'|' -f2); c=$(grep L164 " + shq(log) + " | cut -d'|' -f2)\n" +
           "echo '#pids'; echo $e; echo $c\n" + "alive() { ps -o stat= -p $1 | grep -q '^[^Z]'; }\n" + then +
           "wait\n";
}

// A process of the pair killed at a bad moment: the engine while the child
// waits on the device (writing or reading), or the child while the engine
// waits for the read-back it asked for. The survivor ends promptly, the
// run does not pass for a success, and nothing shared is left.
TEST_F(DoubleBufferTest, AKilledEngineOrChildLeavesNothingBehind)
{
    std::string arch = work.file("arch");
    ASSERT_EQ(qel("-cF -f " + shq(arch) + " .", src).status, 0) << stderr_text();
    std::string out = work.dir("out");
    struct Case {
        const char* what;
        std::string args, faults, table, wait_for, victim;
        const char* said;  // by the engine, when it survives
    } cases[] = {
        {"engine killed while the child writes", "-cD -f " + shq(work.file("arch2")) + " .", "arch2 write 3 delay 30",
         "", "L164", "engine", nullptr},
        {"engine killed while the child reads", "-xD -f " + shq(arch), "arch read 3 delay 30", "", "L164", "engine",
         nullptr},
        {"child killed in the read-back the engine waits for", "-cD -f " + shq(work.file("arch3")) + " .",
         "arch3 read 1 delay 30", "QELTAB=" + shq(work.file("arch3")), "L178", "child",
         "double buffer child died"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string where = c.args.substr(0, 3) == "-xD" ? out : src;
        ShellRun r = work.sh(faulty_run(work, where, c.args, c.faults, "/dev/null",
                                        "sleep 0.5\n"
                                        "[ " + c.victim + " = engine ] && kill -KILL $e || kill -KILL $c\n"
                                        "for i in $(seq 100); do alive $c || alive $e || break; sleep 0.1; done\n"
                                        "echo '#alive'; alive $c && echo child; alive $e && echo engine\n"
                                        "kill -KILL $c $e 2>/dev/null\n",
                                        c.table, c.wait_for, 30));
        auto parts = parts_of(r.out, {"pids", "alive"});
        ASSERT_EQ(parts[0].size(), 2u) << r.out;
        EXPECT_TRUE(parts[1].empty()) << r.out;
        EXPECT_TRUE(ipc_rows_of(work, {parts[0][0], parts[0][1]}).empty());
        if (c.said != nullptr) {
            EXPECT_EQ(read_file(work.file("status")), "2\n") << stderr_text();
            EXPECT_NE(stderr_text().find(c.said), std::string::npos) << stderr_text();
        }
    }
}

// A signal that lands after the engine last looked and before its wait on
// the queue blocks, while the device stalls so that no message will ever
// come: the run still ends with the signal's message and status 2 (not
// when the device moves again, long after the test's limit), the child's
// stalled transfer is cut, and nothing shared is left.
TEST_F(DoubleBufferTest, ASignalJustBeforeTheEnginesQueueWaitEndsTheRun)
{
    std::string arch = work.file("arch");
    ASSERT_EQ(qel("-cF -f " + shq(arch) + " .", src).status, 0) << stderr_text();
    struct Case {
        const char* what;
        std::string args, device;
        const char *sig, *said;
    } cases[] = {
        {"writing, SIGTERM", "-cD -f " + shq(work.file("w1")) + " .", "w1 write 1- delay 120", "TERM",
         "received terminate signal (SIGTERM)"},
        {"writing, SIGQUIT", "-cD -f " + shq(work.file("w2")) + " .", "w2 write 1- delay 120", "QUIT",
         "received quit signal (SIGQUIT)"},
        {"reading, SIGTERM", "-xD -f " + shq(arch), "arch read 1- delay 120", "TERM",
         "received terminate signal (SIGTERM)"},
        {"reading, SIGQUIT", "-xD -f " + shq(arch), "arch read 1- delay 120", "QUIT",
         "received quit signal (SIGQUIT)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string where = c.args.substr(0, 3) == "-xD" ? work.dir(std::string("out-") + c.what) : src;
        ShellRun r = work.sh(faulty_run(work, where, c.args, c.device + "\nqueue engine 1 raise " + c.sig,
                                        "/dev/null", "wait $!\necho '#alive'; alive $c && echo child\n"));
        auto parts = parts_of(r.out, {"pids", "alive"});
        ASSERT_EQ(parts[0].size(), 2u) << r.out;
        EXPECT_EQ(read_file(work.file("status")), "2\n") << stderr_text();
        EXPECT_NE(stderr_text().find(c.said), std::string::npos) << stderr_text();
        EXPECT_TRUE(parts[1].empty()) << r.out;
        EXPECT_TRUE(ipc_rows_of(work, {parts[0][0], parts[0][1]}).empty());
    }
}

// The engine killed just as its child begins to wait on the queue: the
// system's word of it reaches the child after its last look, and no
// message will ever come. The child still ends, and takes the queue with
// it. The reading engine is held up by a full output pipe, so that its
// child fills every buffer and has to wait.
TEST_F(DoubleBufferTest, AChildOrphanedJustBeforeItsQueueWaitEnds)
{
    std::string many = work.dir("many");
    work.sh("cd " + shq(many) + " && for i in $(seq 3000); do echo $i > file-with-a-long-name-$i; done");
    std::string arch = work.file("arch");
    ASSERT_EQ(qel("-cF -f " + shq(arch) + " .", many).status, 0) << stderr_text();
    std::string fifo = work.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string where, args, out;
    } cases[] = {
        {"writing", src, "-cD -f " + shq(work.file("warch")) + " .", "/dev/null"},
        {"reading", many, "-tvD -f " + shq(arch), shq(fifo)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShellRun r = work.sh("exec 3<>" + shq(fifo) + "\n" +
                             faulty_run(work, c.where, c.args, "queue child 1 orphan", c.out,
                                        "for i in $(seq 100); do alive $c || break; sleep 0.1; done\n"
                                        "echo '#alive'; alive $c && echo child\n"
                                        "kill -KILL $c 2>/dev/null; exec 3>&-\n"));
        auto parts = parts_of(r.out, {"pids", "alive"});
        ASSERT_EQ(parts[0].size(), 2u) << r.out;
        EXPECT_EQ(read_file(work.file("status")), "137\n") << stderr_text();  // the engine was killed
        EXPECT_TRUE(parts[1].empty()) << r.out;
        EXPECT_TRUE(ipc_rows_of(work, {parts[0][0], parts[0][1]}).empty());
    }
}

// A run that ends on its own in the middle (here its warning limit) while
// the child still writes to a slow device: the child writes everything it
// was handed before the shared state goes, so the archive holds all that
// the engine wrote, as much as the same run leaves without -D. A child
// that cannot finish (stopped) holds the end up only for a bounded time.
TEST_F(DoubleBufferTest, TheRunsEndLetsTheChildFinishWithinALimit)
{
    write_file(src + "/big", pattern_text(1500000, 7));
    std::string plain = work.file("plain"), slow = work.file("slow");
    ShellRun p = qel("-cF -f " + shq(plain) + " big missing", src, "QELMAXWARNINGS=1");
    ASSERT_EQ(p.status, 2) << stderr_text();
    ShellRun r = work.sh(faulty_run(work, src, "-cFD -f " + shq(slow) + " big missing", "slow write 60-62 delay 1",
                                    "/dev/null", "wait $!\n", "QELMAXWARNINGS=1"));
    EXPECT_EQ(read_file(work.file("status")), "2\n") << stderr_text();
    EXPECT_NE(stderr_text().find("limit"), std::string::npos) << stderr_text();
    EXPECT_EQ(read_file(slow).size(), read_file(plain).size());
    auto parts = parts_of(r.out, {"pids"});
    ASSERT_EQ(parts[0].size(), 2u) << r.out;
    EXPECT_TRUE(ipc_rows_of(work, {parts[0][0], parts[0][1]}).empty());

    // The child stopped while the engine waits for it; a terminating
    // signal still ends the run, and the child is made to go.
    r = work.sh(faulty_run(work, src, "-cD -f " + shq(work.file("stuck")) + " .", "stuck write 1- delay 120",
                           "/dev/null",
                           "sleep 0.5; kill -STOP $c; kill -TERM $e\n"
                           "for i in $(seq 100); do [ -s " + shq(work.file("status")) + " ] && break; sleep 0.1; done\n"
                           "for i in $(seq 100); do alive $c || break; sleep 0.1; done\n"
                           "echo '#alive'; alive $c && echo child; kill -KILL $c 2>/dev/null\n"));
    parts = parts_of(r.out, {"pids", "alive"});
    ASSERT_EQ(parts[0].size(), 2u) << r.out;
    EXPECT_EQ(read_file(work.file("status")), "2\n") << stderr_text();
    EXPECT_NE(stderr_text().find("received terminate signal"), std::string::npos) << stderr_text();
    EXPECT_TRUE(parts[1].empty()) << r.out;
    EXPECT_TRUE(ipc_rows_of(work, {parts[0][0], parts[0][1]}).empty());
}

// The child killed while it finishes (its device slow to close) just as the
// engine, waiting for it at the end of the archive, looks whether it has
// ended: the engine's own look collects it, not the child-exit handler.
// What it held is lost all the same: the run says the child died and
// fails, and does not pass the death off as a child error 0.
TEST_F(DoubleBufferTest, AChildKilledAsTheEngineWaitsAtTheEndIsReportedAsDied)
{
    write_file(work.file("faults"), "arch close 1- delay 30\nchild look 1 kill\n");
    ShellRun r = qel("-cD -f " + shq(work.file("arch")) + " .", src, "QEL_FAULTS=" + shq(work.file("faults")), true);
    EXPECT_EQ(r.status, 2) << stderr_text();
    EXPECT_NE(stderr_text().find("[E103] double buffer child died, status 0x9"), std::string::npos)
        << stderr_text();
    EXPECT_EQ(stderr_text().find("[W104]"), std::string::npos) << stderr_text();
    EXPECT_EQ(stderr_text().find("error 0"), std::string::npos) << stderr_text();
    expect_nothing_left();
}

// Transfers that fail in the child go through the recovery there: one that
// a retry mends is counted, one that keeps failing ends the run as failed;
// an error answered by a remote server ends it at once, without the retries
// meant for a local device. Nothing is left behind either way.
TEST_F(DoubleBufferTest, CopyErrorsInTheChildAreRecoveredOrFailTheRun)
{
    struct Case {
        const char* what;
        const char* faults;  // of the fault device, on a local archive
        int replies;         // error replies of a remote server instead
        int status;
        const char* summary;
        const char* sleeps;
    } cases[] = {
        {"once", "arch0 write 2 err EIO", 0, 0, "Write errors:\t\t1 soft,  0 hard", "sleep 3\n"},
        {"every time", "arch1 write 2- err EIO", 0, 2, nullptr, "sleep 3\nsleep 3\nsleep 3\nsleep 3\n"},
        {"answered by the server", "", 1, 2, "Write errors:\t\t0 soft,  1 hard", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = work.file("arch" + std::to_string(&c - cases));
        std::string arch = file;
        std::string env = "QEL_FAULTS=" + shq(work.file("faults")) + " QEL_SLEEPS=" + shq(work.file("sleeps"));
        write_file(work.file("faults"), std::string(c.faults) + "\n");
        write_file(work.file("sleeps"), "");
        if (c.replies > 0) {
            std::string plan = "-\n-\n";
            for (int i = 0; i < c.replies; i++)
                plan += "b'E5\\nInput/output error\\n'\n";
            write_file(work.file("plan"), plan);
            arch = "localhost:" + file;
            env += " QELTAB=" + shq(arch + " rmtsh=" + kLocalRsh + " rmtsvr=" + kFakeRmt) +
                   " FAKERMT_PLAN=" + shq(work.file("plan"));
        }
        ShellRun cr = qel("-cFDvvvv -f " + shq(arch) + " .", src, env, true);
        EXPECT_EQ(cr.status, c.status) << stderr_text();
        EXPECT_EQ(read_file(work.file("sleeps")), c.sleeps);
        if (c.summary != nullptr) {
            EXPECT_NE(cr.out.find(c.summary), std::string::npos) << cr.out;
        }
        if (c.status == 0) {
            std::string out = work.dir("out" + std::to_string(&c - cases));
            EXPECT_EQ(qel("-xF -f " + shq(file), out).status, 0);
            EXPECT_TRUE(same_tree(out));
        }
        expect_nothing_left();
    }
}

// An interrupt that reaches the engine and its child together, as one
// from the terminal does: the engine finishes the entry in hand and the end
// block, and the child writes all of it, so the archive reads to its end.
TEST_F(DoubleBufferTest, AnInterruptLetsTheArchiveEndProperly)
{
    std::string plan = "-\n";
    for (int i = 0; i < 80; i++)
        plan += "sleep 0.1\n";  // a slow device: the interrupt comes in the middle
    write_file(work.file("plan"), plan);
    for (int i = 1; i <= 6; i++)
        write_file(src + "/f" + std::to_string(i), pattern_text(200000, unsigned(i)));
    std::string arch = work.file("arch");
    std::vector<std::string> env = {"QELTAB=localhost:" + arch + " rmtsh=" + kLocalRsh + " rmtsvr=" + kFakeRmt,
                                    "FAKERMT_PLAN=" + work.file("plan"), "QELEXECLOG=" + work.file("execlog")};
    for (char** e = environ; *e; e++)
        if (strncmp(*e, "QEL", 3) != 0)
            env.push_back(*e);
    std::vector<std::string> args = {"qel", "-cF", "-D", "-f", "localhost:" + arch, "f1", "f2", "f3", "f4", "f5", "f6"};
    pid_t engine = fork();
    if (engine == 0) {
        signal(SIGINT, SIG_DFL);
        std::vector<char*> a, e;
        for (auto& x : args)
            a.push_back(x.data());
        a.push_back(nullptr);
        for (auto& x : env)
            e.push_back(x.data());
        e.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        if (chdir(src.c_str()) != 0 || null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
            _exit(126);
        execve(QEL_BINARY, a.data(), e.data());
        _exit(127);
    }
    ASSERT_GT(engine, 0);
    // The child is known by its own start line: a fork for the remote shell
    // also bears the engine's name for a moment.
    std::string child;
    for (int i = 0; i < 100 && child.empty(); i++) {
        usleep(100000);
        for (const auto& line : split_lines(read_file(work.file("execlog"))))
            if (line.find("[L164]") != std::string::npos) {
                size_t a = line.find('|') + 1;
                child = line.substr(a, line.find('|', a) - a);
            }
    }
    ASSERT_FALSE(child.empty());
    // The interrupt comes once the device has the archive's first data: the
    // engine has an entry in hand then, or done.
    struct stat st;
    for (int i = 0; i < 6000 && (stat(arch.c_str(), &st) != 0 || st.st_size == 0); i++)
        usleep(10000);
    ASSERT_EQ(stat(arch.c_str(), &st), 0);
    ASSERT_GT(st.st_size, 0);
    kill(engine, SIGINT);
    kill(pid_t(std::stol(child)), SIGINT);
    int ws = 0;
    waitpid(engine, &ws, 0);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 2) << ws;
    EXPECT_NE(read_file(work.file("execlog")).find("received interrupt signal"), std::string::npos);

    // Fewer entries than asked for, but a whole archive.
    ShellRun t = work.sh("cd " + shq(src) + " && " + work.qel() + " -tF -f " + shq(arch));
    EXPECT_EQ(t.status, 0) << t.out;
    auto listed = split_lines(t.out);
    EXPECT_GE(listed.size(), 1u);
    EXPECT_LT(listed.size(), 6u) << t.out;
    EXPECT_TRUE(ipc_rows_of(work, {std::to_string(engine), child}).empty());
}

// An interrupt from the terminal reaches the engine and its reading child
// together, here once the engine is in a large file that the device
// stalls in the middle of:
// the child reads on, so the engine finishes that file whole before it
// ends with status 2, and extracts nothing after it. A child that stopped
// at the interrupt left the file cut short and unnamed, the end of its data
// taken for the end of the volume.
TEST_F(DoubleBufferTest, AnInterruptWhileReadingLetsTheEntryInHandFinish)
{
    std::string tree = work.dir("three");
    write_file(tree + "/a.txt", "first\n");
    write_file(tree + "/big", pattern_text(3 << 20, 7));
    write_file(tree + "/z.txt", "last\n");
    std::string arch = work.file("arch");
    ASSERT_EQ(qel("-cF -b 64k -f " + shq(arch) + " a.txt big z.txt", tree).status, 0) << stderr_text();
    std::string out = work.dir("out");
    ShellRun r = work.sh(faulty_run(work, out, "-xDF -b 64k -ua -f " + shq(arch), "arch read 8 delay 2", "/dev/null",
                                    "for i in $(seq 200); do [ -e " + shq(out + "/big") + " ] && break; sleep 0.05; done\n"
                                    "kill -INT $e $c\nwait $!\n"));
    auto parts = parts_of(r.out, {"pids"});
    ASSERT_EQ(parts[0].size(), 2u) << r.out;
    EXPECT_EQ(read_file(work.file("status")), "2\n") << stderr_text();
    EXPECT_NE(stderr_text().find("received interrupt signal (SIGINT)"), std::string::npos) << stderr_text();
    EXPECT_EQ(stderr_text().find("load volume"), std::string::npos) << stderr_text();
    EXPECT_TRUE(read_file(out + "/big") == read_file(tree + "/big")) << stderr_text();
    EXPECT_FALSE(exists(out + "/z.txt"));
    EXPECT_TRUE(ipc_rows_of(work, {parts[0][0], parts[0][1]}).empty());
}

// Volumes change through the child when writing, and a new child reads
// each volume: the old one is gone before the next volume is opened, and
// nothing waits on it.
TEST(DoubleBufferVolumes, CreateAndExtractOverThreeVolumes)
{
    struct Case {
        const char* what;
        std::vector<std::string> create, extract, env;
    } cases[] = {
        {"size limit over the device cycle",
         {"-cDvvvv", "-s", "100k", "-f", "v1", "-f", "v2", "-f", "v3", "tree"},
         {"-xDvvvv", "-f", "../v1", "-f", "../v2", "-f", "../v3"},
         {}},
        {"device-table sizes, each volume read back by the child",
         {"-cDvvvv", "-f", "v1", "-f", "v2", "-f", "v3", "tree"},
         {"-xDvvvv", "-f", "../v1", "-f", "../v2", "-f", "../v3"},
         {"QELTAB=v1|v2|v3|../v1|../v2|../v3 size=100k"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VolumeScratch s;
        VolumeRun w = s.qel({c.create, "", c.env, "", true});
        ASSERT_EQ(w.status, 0) << w.err << w.log;
        EXPECT_EQ(blocks_in(s.file("v1")), 50u);
        EXPECT_EQ(blocks_in(s.file("v2")), 50u);
        for (int v = 0; v < 3; v++)
            EXPECT_EQ(gethex(block_at(s.file("v" + std::to_string(v + 1)), 0).hdr.h_vol), uint32_t(v));
        EXPECT_EQ(contains(w.log, "[L151] autoscan of 50 blocks (100 kbytes) on volume [2], "), !c.env.empty());
        // Each volume's speed is reported once, by the child that wrote it.
        int speeds = 0;
        for (const auto& line : split_lines(w.log))
            speeds += contains(line, "[L182] wrote ");
        EXPECT_EQ(speeds, 3) << w.log;
        // One child writes every volume; each volume read has a child of
        // its own, and each set-up is shown.
        auto setups = [](const std::string& out) {
            std::vector<std::string> names;
            for (const auto& line : split_lines(out))
                if (line.rfind("double buffering to ", 0) == 0)
                    names.push_back(line.substr(20, line.find(',') - 20));
            return names;
        };
        EXPECT_EQ(setups(w.out), std::vector<std::string>{"v1"}) << w.out;

        VolumeRun r = s.qel({c.extract, "", c.env, "", true, s.file("out")});
        EXPECT_EQ(r.status, 0) << r.err << r.log;
        EXPECT_EQ(s.tree_differences(), "");
        EXPECT_TRUE(contains(r.log, "[L166] starting volume [3] on device \"../v3\""));
        // The recovery pauses at each volume's end; a wait on the old child
        // (once a second for its done flag) would show besides.
        for (const auto& line : split_lines(r.sleeps))
            EXPECT_EQ(line, "sleep 3");
        int children = 0;
        for (const auto& line : split_lines(r.log))
            children += contains(line, "[L164]");
        EXPECT_EQ(children, 3);
        EXPECT_EQ(setups(r.out), (std::vector<std::string>{"../v1", "../v2", "../v3"})) << r.out;
    }
}

}  // namespace
