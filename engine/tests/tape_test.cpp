// SCSI tape drives on fake drives: what each command asks the drive for,
// block lengths, the end of the medium, write protection, filemarks,
// rewinding and no-rewind names, quick file access, and whole runs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine_state.h"
#include "faketape.h"
#include "params.h"
#include "pipe_run.h"
#include "scsitape.h"

namespace {

class FakeDrives {
  public:
    FakeDrives() : top_(scratch_.file("drives")) { mkdir(top_.c_str(), 0700); }
    // Makes drive number n (drives are taken in name order).
    std::string make(int n, const fake_tape_settings& s)
    {
        std::string d = drive(n);
        fake_tape_make(d, s);
        return d;
    }
    std::string drive(int n) const { return top_ + "/drive" + std::to_string(n); }
    const std::string& top() const { return top_; }
    std::vector<std::string> commands(int n) const { return split_lines(read_file(drive(n) + "/commands")); }
    std::string env() const { return "QEL_FAKE_TAPES=" + top_; }

  private:
    ScratchDir scratch_;
    std::string top_;
};

class TapeTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        setenv("QEL_FAKE_TAPES", drives.top().c_str(), 1);
        saved_bufsize = bufsize;
        qel_mode = 'x';
        // These drives are back at the start as soon as they answer.
        saved_ardp = ardp;
        ardp = &quick_drive;
    }
    void TearDown() override
    {
        osx_release();
        unsetenv("QEL_FAKE_TAPES");
        bufsize = saved_bufsize;
        ardp = saved_ardp;
    }
    std::string last_command(int n = 0)
    {
        auto c = drives.commands(n);
        return c.empty() ? "" : c.back();
    }

    EngineState st;
    FakeDrives drives;
    unsigned saved_bufsize = 0;
    ar_device quick_drive{};  // no rewind time
    ar_device* saved_ardp = nullptr;
};

TEST_F(TapeTest, AsksForTheBlocksOfEachTransfer)
{
    struct Case {
        uint32_t blocklen;
        unsigned buffer;
        size_t count;  // bytes handed to one read or write
        const char* write_cdb;
        const char* read_cdb;
    } cases[] = {
        {512, 20480, 20480, "0a 01 00 00 28 00", "08 01 00 00 28 00"},
        {512, 262144, 262144, "0a 01 00 02 00 00", "08 01 00 02 00 00"},
        {0, 20480, 20480, "0a 00 00 50 00 00", "08 00 00 50 00 00"},
        // A transfer shorter than the buffer asks for its own blocks, never
        // for a whole buffer that would run past the caller's memory.
        {512, 20480, 2048, "0a 01 00 00 04 00", "08 01 00 00 04 00"},
    };
    for (const auto& c : cases) {
        drives.make(0, {c.blocklen});
        bufsize = c.buffer;
        ASSERT_EQ(osx_open("ntape0", 0), 0);
        EXPECT_EQ(osx_blksize(), int(c.blocklen));
        std::string data(c.count, 'q');
        EXPECT_EQ(osx_write(0, data.data(), data.size()), ssize_t(c.count)) << c.count;
        EXPECT_EQ(last_command(), c.write_cdb);
        osx_rewind();
        std::string back(c.count, '\0');
        EXPECT_EQ(osx_read(0, back.data(), back.size()), ssize_t(c.count));
        EXPECT_EQ(last_command(), c.read_cdb);
        EXPECT_EQ(back, data);
        osx_release();
    }
}

TEST_F(TapeTest, RefusesATransferTheCommandCannotName)
{
    drives.make(0, {0});
    bufsize = 20480;
    ASSERT_EQ(osx_open("ntape0", 0), 0);
    std::string big(16 << 20, 'b');
    errno = 0;
    EXPECT_EQ(osx_write(0, big.data(), big.size()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(last_command(), "1a 00 0f 00 10 00");  // nothing went to the drive
}

TEST_F(TapeTest, ReportsTheEndOfTheMediumOnTheNextWrite)
{
    drives.make(0, {0, 0, 3 * 1024});
    bufsize = 1024;
    ASSERT_EQ(osx_open("ntape0", 0), 0);
    std::string data(1024, 'e');
    EXPECT_EQ(osx_write(0, data.data(), 1024), 1024);
    EXPECT_EQ(osx_write(0, data.data(), 1024), 1024);
    EXPECT_EQ(osx_write(0, data.data(), 1024), 1024);  // past the warning, yet written
    size_t sent = drives.commands(0).size();
    errno = 0;
    EXPECT_EQ(osx_write(0, data.data(), 1024), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(drives.commands(0).size(), sent);  // answered without the drive
    EXPECT_EQ(fake_tape_records(drives.drive(0)).size(), 3u);
}

TEST_F(TapeTest, TellsAWriteProtectedMediumFromOtherWriteFailures)
{
    struct Case {
        fake_tape_settings s;
        int writeprotect, err;
    } cases[] = {
        {{0, 0, 0, true}, 128, EROFS},
        {{0, 1000}, 0, EIO},  // the medium is full
    };
    for (const auto& c : cases) {
        drives.make(0, c.s);
        bufsize = 2048;
        ASSERT_EQ(osx_open("ntape0", 0), 0);
        EXPECT_EQ(osx_writeprotect(), c.writeprotect);
        std::string data(2048, 'w');
        errno = 0;
        EXPECT_EQ(osx_write(0, data.data(), data.size()), -1);
        EXPECT_EQ(errno, c.err);
        osx_release();
    }
}

TEST_F(TapeTest, RewindsUnlessTheNameSaysNot)
{
    struct Case {
        const char* name;
        long after_open, after_close;
    } cases[] = {
        {"tape0", 0, 0},
        {"ntape0", 2, 3},
    };
    for (const auto& c : cases) {
        drives.make(0, {0});
        bufsize = 2048;
        ASSERT_EQ(osx_open("ntape0", 0), 0);
        std::string data(2048, 'r');
        for (int i = 0; i < 3; i++)
            osx_write(0, data.data(), data.size());
        ASSERT_EQ(MTIO_seek(0, 2), 0);
        osx_release();

        ASSERT_EQ(osx_open(c.name, 0), 0);
        EXPECT_EQ(MTIO_tell(0), c.after_open) << c.name;
        EXPECT_EQ(osx_read(0, data.data(), data.size()), 2048) << c.name;
        EXPECT_EQ(osx_close(0), 0);
        EXPECT_EQ(fake_tape_position(drives.drive(0)), c.after_close) << c.name;
    }
}

TEST_F(TapeTest, QuickFileAccessNeedsAnOpenDrive)
{
    EXPECT_EQ(MTIO_tell(0), 0);
    EXPECT_EQ(MTIO_seek(0, 1), 1);
    drives.make(0, {0});
    bufsize = 2048;
    ASSERT_EQ(osx_open("ntape0", 0), 0);
    std::string one(2048, '1'), two(2048, '2'), back(2048, '\0');
    osx_write(0, one.data(), 2048);
    osx_write(0, two.data(), 2048);
    EXPECT_EQ(MTIO_tell(0), 2);
    EXPECT_EQ(MTIO_seek(0, 1), 0);
    EXPECT_EQ(osx_read(0, back.data(), 2048), 2048);
    EXPECT_EQ(back, two);
    EXPECT_EQ(MTIO_seek(0, 7), 1);  // beyond the data
}

TEST_F(TapeTest, ReadsFailAtAFilemarkAndPastTheData)
{
    drives.make(0, {0});
    bufsize = 2048;
    qel_mode = 'c';
    ASSERT_EQ(osx_open("ntape0", 0), 0);
    std::string data(2048, 'f');
    osx_write(0, data.data(), 2048);
    EXPECT_EQ(osx_close(0), 0);  // a create ends with a filemark
    auto recs = fake_tape_records(drives.drive(0));
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_TRUE(recs[1].filemark);

    qel_mode = 'x';
    ASSERT_EQ(osx_open("tape0", 0), 0);
    EXPECT_EQ(osx_read(0, data.data(), 2048), 2048);
    for (int i = 0; i < 2; i++) {
        errno = 0;
        EXPECT_EQ(osx_read(0, data.data(), 2048), -1);
        EXPECT_EQ(errno, EIO);
    }
}

TEST_F(TapeTest, HoldsTheDriveForOneUserAtATime)
{
    drives.make(0, {0});
    ASSERT_EQ(osx_open("ntape0", 0), 0);
    // The drive is busy for anyone else, in this process or another.
    ShellRun other = PipeScratch().sh("flock -n " +
                                      shq(drives.drive(0) + "/lock") + " true");
    EXPECT_NE(other.status, 0);
    osx_release();
    other = PipeScratch().sh("flock -n " + shq(drives.drive(0) + "/lock") + " true");
    EXPECT_EQ(other.status, 0);
}

// Whole runs of the engine on a fake drive.
class TapeRunTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        src = work.dir("src");
        work.sh("mkdir -p " + shq(src) + "/d && seq 1 30000 > " + shq(src) + "/d/numbers && echo hi > " +
                shq(src) + "/hello");
    }
    // The drives get a table entry that waits for no rewind, and reads
    // nothing back, as without an entry.
    ShellRun qel(const std::string& args, const std::string& where,
                 const std::string& table = "tape0|tape1|ntape0 minrewindtime=0 noautoscan")
    {
        return work.sh("cd " + shq(where) + " && QELTAB=" + shq(table) + " " + drives.env() + " " + work.qel() +
                       " " + args + " 2>" + shq(work.file("stderr")));
    }
    std::string stderr_text() { return read_file(work.file("stderr")); }

    PipeScratch work;
    FakeDrives drives;
    std::string src;
};

TEST_F(TapeRunTest, CreatesAndReadsBackAnArchiveOnATape)
{
    drives.make(0, {512});
    drives.make(1, {0});
    ShellRun c = qel("-cF -f tape1 .", src);
    ASSERT_EQ(c.status, 0) << c.out << stderr_text();
    EXPECT_EQ(c.out, "");  // nothing of the tape on standard output
    EXPECT_TRUE(fake_tape_records(drives.drive(0)).empty());  // tape1 is the second drive
    auto recs = fake_tape_records(drives.drive(1));
    ASSERT_GE(recs.size(), 2u);
    EXPECT_TRUE(recs.back().filemark);
    for (size_t i = 0; i + 1 < recs.size(); i++) {
        EXPECT_FALSE(recs[i].filemark);
        EXPECT_EQ(recs[i].data.size(), 20480u);
    }
    EXPECT_EQ(fake_tape_position(drives.drive(1)), 0);  // rewound at the end

    std::string out = work.dir("out");
    ShellRun x = qel("-xF -f tape1", out);
    ASSERT_EQ(x.status, 0) << x.out << stderr_text();
    EXPECT_EQ(work.sh("diff -r " + shq(src) + " " + shq(out)).status, 0);
}

TEST_F(TapeRunTest, NoRewindNamesLeaveArchivesOneAfterAnother)
{
    drives.make(0, {512});
    ASSERT_EQ(qel("-cF -f ntape0 hello", src).status, 0) << stderr_text();
    size_t first = fake_tape_records(drives.drive(0)).size();
    EXPECT_EQ(fake_tape_position(drives.drive(0)), long(first));
    ASSERT_EQ(qel("-cF -f ntape0 d", src).status, 0) << stderr_text();
    auto recs = fake_tape_records(drives.drive(0));
    int marks = 0;
    for (const auto& r : recs)
        marks += r.filemark;
    EXPECT_EQ(marks, 2);
    EXPECT_GT(recs.size(), first + 1);

    // The rewinding name reads the first archive from the start.
    ShellRun t = qel("-tF -f tape0", src);
    EXPECT_EQ(t.status, 0) << stderr_text();
    EXPECT_NE(t.out.find("hello"), std::string::npos);
    EXPECT_EQ(t.out.find("numbers"), std::string::npos);
}

// The engine waits for a rewinding drive at open and at close, as long as
// the device entry gives for the share of the medium it wound forward.
TEST_F(TapeRunTest, WaitsForTheRewindAtOpenAndClose)
{
    drives.make(0, {512});
    struct Case {
        const char* name;
        std::vector<std::string> waits;
    } cases[] = {
        // One buffer of 10 blocks on a medium of 20: half the longest wait.
        {"tape0", {"waiting 0 seconds", "waiting 1 seconds"}},
        {"ntape0", {}},
    };
    for (const auto& c : cases) {
        unlink(work.file("execlog").c_str());
        ShellRun r = qel(std::string("-cF -f ") + c.name + " hello", src,
                         std::string(c.name) + " maxrewindtime=2 minrewindtime=0 size=40k noautoscan");
        ASSERT_EQ(r.status, 0) << stderr_text();
        std::vector<std::string> waits;
        for (const auto& line : split_lines(read_file(work.file("execlog"))))
            if (line.find("[L185] ") != std::string::npos)
                waits.push_back(line.substr(line.find("[L185] ") + 7, 17));
        EXPECT_EQ(waits, c.waits) << c.name;
    }
}

TEST_F(TapeRunTest, RefusesABufferTheDriveCannotTake)
{
    struct Case {
        uint32_t blocklen;
        const char* buffer;
        const char* message;
    } cases[] = {
        {4096, "10k", "Buffer size must be a multiple of tape blocksize (4096)"},
        {0, "16m", "buffer size (16384KB) exceeds maximum (16383KB) allowed for device"},
    };
    for (const auto& c : cases) {
        drives.make(0, {c.blocklen});
        ShellRun r = qel(std::string("-cF -b ") + c.buffer + " -f tape0 .", src);
        EXPECT_EQ(r.status, 2) << c.buffer;
        EXPECT_NE(stderr_text().find(c.message), std::string::npos) << stderr_text();
        EXPECT_TRUE(fake_tape_records(drives.drive(0)).empty()) << c.buffer;  // no data, no filemark
    }
}

TEST_F(TapeRunTest, DriveFailuresGoToTheErrorStream)
{
    fake_tape_settings s;
    s.fail_opcode = 0x1A;  // the mode data cannot be read
    drives.make(0, s);
    ShellRun c = qel("-cF -f tape0 .", src);
    EXPECT_EQ(c.status, 0) << stderr_text();
    EXPECT_EQ(c.out.find("ERROR"), std::string::npos) << c.out;
    EXPECT_NE(stderr_text().find("ERROR Executing Task"), std::string::npos);
}

}  // namespace
