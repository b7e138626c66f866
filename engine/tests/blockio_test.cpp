// Block I/O: archives written through the block layer at one buffer size
// and read back at another, through a pipe and through a named file; damaged
// and truncated archives are reported per block and never crash the reader.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "block.h"
#include "block_state.h"
#include "blockio.h"
#include "driver.h"
#include "execlog.h"
#include "messages.h"
#include "options.h"
#include "run_qel.h"

namespace {

constexpr uint32_t kTime = 0x5f5e1000;
constexpr int kPid = 0x1a2b;

struct Entry {
    std::string name;
    size_t size;
};

std::string long_name() { return "deep/" + std::string(140, 'n') + "/leaf"; }

const std::vector<Entry>& sample_entries()
{
    static const std::vector<Entry> entries = {
        {"empty", 0}, {"one-block", 1792}, {"small", 5000}, {long_name(), 3000},
        {"big", 200000}, {"last", 100},
    };
    return entries;
}

char pattern_byte(const std::string& name, size_t i)
{
    return char((i * 31 + name.size() * 7 + i / 1792) & 0xff);
}

void fresh_engine_state()
{
    reset_block_state();
    info.qel_time = kTime;
    info.qel_pid = kPid;
}

blk* next_clean_block()
{
    blk* b = ar_next();
    memset(static_cast<void*>(b), 0, sizeof *b);
    return b;
}

// Writes an archive of the entries, the way the create pass lays it out:
// archive header, per entry a header and data blocks ending with one that is
// not full, then the end block.
void write_archive_test_mode(const char* name, unsigned bs, const std::vector<Entry>& entries);

void write_archive(const char* name, unsigned bs, const std::vector<Entry>& entries)
{
    fresh_engine_state();
    write_archive_test_mode(name, bs, entries);
}

// Writes with whatever settings are in force (the test mode among them).
void write_archive_test_mode(const char* name, unsigned bs, const std::vector<Entry>& entries)
{
    qel_mode = 'c';
    afile.fname = const_cast<char*>(name);
    bufsize = bs;
    ar_open();
    namesfit(&afile);
    blk* b = ar_seek(0, 0);
    memset(static_cast<void*>(b), 0, sizeof *b);
    puttext(b->ah.a_name, name);
    afile.flba = 0;
    afile.fseq = 0;
    ar_write(&afile, ARMAGIC);
    uint32_t seq = 0;
    for (const auto& e : entries) {
        static bstat st;
        finfo f;
        finfo_init(&f, const_cast<char*>(e.name.c_str()), &st);
        st.bst_mode = S_IFREG | 0644;
        st.bst_size = e.size;
        namesfit(&f);
        f.fseq = ++seq;
        f.flba = 0;
        b = next_clean_block();
        puthex(b->fh.f_mode, uint32_t(st.bst_mode));
        put64(b->fh.f_size_lo32, b->fh.f_size_hi32, e.size);
        puthex(b->fh.f_flags, f.fi_flags);
        if (f.fi_flags & FI_LONGNAME)
            memcpy(b->fh.f_xname, f.bname3, XNAMESIZE);
        ar_write(&f, FHMAGIC);
        for (size_t off = 0;;) {
            b = next_clean_block();
            size_t n = std::min<size_t>(BLKDATASIZE, e.size - off);
            for (size_t i = 0; i < n; i++)
                b->data[i] = pattern_byte(e.name, off + i);
            puthex(b->hdr.h_used, uint32_t(n));
            f.flba++;
            ar_write(&f, DATAMAGIC);
            off += n;
            if (n < size_t(BLKDATASIZE))
                break;
        }
    }
    next_clean_block();
    afile.flba = 0;
    afile.fseq = 0;
    ar_write(&afile, EOAMAGIC);
    ar_close();
}

// Reads the archive block by block and writes what it finds, one line per
// header and data block, to the report file.
void read_archive(const char* name, unsigned bs, const std::string& report, bool fresh = true)
{
    if (fresh)
        fresh_engine_state();
    qel_mode = 't';
    flags.bflag = 1;
    afile.fname = const_cast<char*>(name);
    bufsize = bs;
    FILE* out = fopen(report.c_str(), "w");
    setvbuf(out, nullptr, _IONBF, 0);  // the run may end inside the loop
    ar_open();
    fprintf(out, "I %08x %s\n", artime, info.archive_id);
    static bstat st;
    finfo f;
    finfo_init(&f, nullptr, &st);
    std::string current;
    size_t offset = 0;
    for (;;) {
        blk* b = ar_next();
        ar_read(&f);
        if (eoablk(b)) {
            fprintf(out, "E\n");
            break;
        }
        if (allzero(b)) {
            fprintf(out, "Z\n");  // an empty block, as after a short last read
            continue;
        }
        if (hcheck(b) == 1) {
            hstat(b, &f);
            f.flba = 1;
            current = f.fname;
            offset = 0;
            fprintf(out, "F %s %llu\n", f.fname, (unsigned long long)st.bst_size);
            continue;
        }
        uint32_t used = gethex(b->hdr.h_used);
        bool ok = chksum_ok(b) && is_magic(b, DATAMAGIC) && used <= uint32_t(BLKDATASIZE) &&
                  !(f.fi_flags & FI_SEQERR);
        for (uint32_t i = 0; ok && i < used; i++)
            ok = b->data[i] == pattern_byte(current, offset + i);
        offset += used;
        fprintf(out, "D %s %u %u %s\n", current.c_str(), gethex(b->hdr.h_flba), used, ok ? "ok" : "bad");
        f.fi_flags &= ~uint32_t(FI_SEQERR);
    }
    // Whatever follows the end block in the buffer is empty: never a block
    // left over from an earlier buffer.
    bool stale = false;
    for (int i = lbi + 1; i < blocks_per_buffer(); i++)
        if (blocks[i].hdr.h_magic[0] != '\0' || blocks[i].hdr.h_name[0] != '\0')
            stale = true;
    fprintf(out, "T %s\nC %d\n", stale ? "stale" : "clean", einfo.chkerr);
    fclose(out);
    ar_close();
}

std::string expected_report(const std::vector<Entry>& entries)
{
    char head[64];
    snprintf(head, sizeof head, "I %08x %08x%04x\n", kTime, kTime, kPid);
    std::string r = head;
    for (const auto& e : entries) {
        r += "F " + e.name + " " + std::to_string(e.size) + "\n";
        size_t off = 0;
        for (int flba = 1;; flba++) {
            size_t n = std::min<size_t>(BLKDATASIZE, e.size - off);
            r += "D " + e.name + " " + std::to_string(flba) + " " + std::to_string(n) + " ok\n";
            off += n;
            if (n < size_t(BLKDATASIZE))
                break;
        }
    }
    return r + "E\nT clean\nC 0\n";
}

struct ChildResult {
    bool exited = false;
    int status = -1;
};

template <class F> pid_t spawn(F body, int in_fd = -1, int out_fd = -1, const std::string& err_path = "")
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (in_fd >= 0)
            dup2(in_fd, STDIN_FILENO);
        if (out_fd >= 0)
            dup2(out_fd, STDOUT_FILENO);
        if (!err_path.empty()) {
            int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDERR_FILENO);
        }
        for (int fd = 3; fd < 64; fd++)
            close(fd);
        body();
        fflush(nullptr);
        _exit(0);
    }
    return pid;
}

ChildResult wait_child(pid_t pid)
{
    int st = 0;
    ChildResult r;
    if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) {
        r.exited = true;
        r.status = WEXITSTATUS(st);
    }
    return r;
}

// Writer and reader joined by a pipe, each on its own standard stream.
ChildResult through_pipe(unsigned wbs, unsigned rbs, const std::string& report,
                         const std::string& err = "")
{
    int p[2];
    if (pipe(p) != 0)
        return {};
    pid_t w = spawn([&] { write_archive("-", wbs, sample_entries()); }, -1, p[1]);
    pid_t r = spawn([&] { read_archive("-", rbs, report); }, p[0], -1, err);
    close(p[0]);
    close(p[1]);
    ChildResult wr = wait_child(w);
    ChildResult rr = wait_child(r);
    EXPECT_TRUE(wr.exited && wr.status == 0);
    return rr;
}

ChildResult read_archive_file(const std::string& path, unsigned rbs, const std::string& report,
                      const std::string& err = "")
{
    return wait_child(spawn([&] { read_archive(path.c_str(), rbs, report); }, -1, -1, err));
}

void write_archive_file(const std::string& path, unsigned wbs)
{
    ChildResult w = wait_child(spawn([&] { write_archive(path.c_str(), wbs, sample_entries()); }));
    ASSERT_TRUE(w.exited);
    ASSERT_EQ(w.status, 0);
}

struct Sizes {
    unsigned writer, reader;
};
// The last pairs' final buffers run far past the end block and beyond what
// a pipe holds, even one widened to 1 MiB: the writer must still be able to
// write them whole.
const Sizes kSizes[] = {{20480, 81920}, {81920, 20480},   {6144, 10240},   {2048, 2048},
                        {10240, 6144},  {1048576, 20480}, {4194304, 20480}};

TEST(BlockIO, PipeCarriesBlocksBetweenDifferentBufferSizes)
{
    for (const auto& s : kSizes) {
        ScratchDir dir;
        ChildResult r = through_pipe(s.writer, s.reader, dir.file("report"));
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0) << s.writer << " -> " << s.reader;
        EXPECT_EQ(read_file(dir.file("report")), expected_report(sample_entries()))
            << s.writer << " -> " << s.reader;
    }
}

TEST(BlockIO, NamedFileCarriesBlocksBetweenDifferentBufferSizes)
{
    for (const auto& s : kSizes) {
        ScratchDir dir;
        std::string archive = dir.file("archive.qel");
        write_archive_file(archive, s.writer);
        struct stat st;
        ASSERT_EQ(stat(archive.c_str(), &st), 0);
        EXPECT_EQ(st.st_size % s.writer, 0) << "whole buffers go to the file";
        ChildResult r = read_archive_file(archive, s.reader, dir.file("report"));
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0) << s.writer << " -> " << s.reader;
        EXPECT_EQ(read_file(dir.file("report")), expected_report(sample_entries()))
            << s.writer << " -> " << s.reader;
    }
}

TEST(BlockIO, CommandLineReadsANamedArchiveAtAnotherBufferSize)
{
    ScratchDir dir;
    std::string archive = dir.file("archive.qel");
    write_archive_file(archive, 20480);
    for (const char* bs : {"8k", "80k"}) {
        QelRun r = run_qel(dir, {"-t", "-f", archive, "-b", bs});
        EXPECT_EQ(r.status, 0) << bs << r.err;
        std::string names;
        for (const auto& e : sample_entries())
            names += e.name + "\n";
        EXPECT_EQ(r.out, names) << bs;
    }
}

TEST(BlockIO, CommandLineReadsStandardInputAtAnotherBufferSize)
{
    ScratchDir dir;
    std::string archive = dir.file("archive.qel");
    write_archive_file(archive, 20480);
    std::string names;
    for (const auto& e : sample_entries())
        names += e.name + "\n";
    QelRun r = run_qel(dir, {"-t", "-b", "80k"}, {}, "qel", read_file(archive));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, names);
}

TEST(BlockIO, EmptyStandardInputEndsWithReadErrorAtBlockZero)
{
    ScratchDir dir;
    QelRun r = run_qel(dir, {"-t"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qel: [W004] warning - archive read error at block 0\n");

    std::string cmd = "cd '" + dir.path() + "' && QELEXECLOG='" + dir.file("log") + "' '" +
                      QEL_BINARY + "' -t </dev/null 2>err";
    int st = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(read_file(dir.file("err")), "qel: [W004] warning - archive read error at block 0\n");
}

// The independent decoder reads what the block layer wrote: entries, sizes,
// data and the zero tail of the last buffer.
TEST(BlockIO, IndependentDecoderAgreesWithTheWriter)
{
    ScratchDir dir;
    std::string archive = dir.file("archive.qel");
    write_archive_file(archive, 6144);
    std::string tool = std::string(QEL_SOURCE_DIR) + "/engine/tests/tools/qeldecode.py";
    std::string listing = dir.file("listing");
    std::string cmd = "python3 '" + tool + "' '" + archive + "' >'" + listing + "' 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << read_file(listing);
    std::string want;
    for (const auto& e : sample_entries()) {
        char line[512];
        snprintf(line, sizeof line, "%06o %10zu %s\n", 0100644, e.size, e.name.c_str());
        want += line;
    }
    EXPECT_EQ(read_file(listing), want);

    std::string data = dir.file("big.data");
    cmd = "python3 '" + tool + "' --data big '" + archive + "' >'" + data + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string got = read_file(data);
    ASSERT_EQ(got.size(), 200000u);
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] != pattern_byte("big", i))
            FAIL() << "byte " << i;
}

// A small archive written in the test mode (no time, no process id) is
// checked in, so that any change to the bytes of the format shows at once.
// QEL_WRITE_FIXTURES=1 writes it anew.
TEST(BlockIO, TestModeArchiveMatchesTheCheckedInFixture)
{
    const std::vector<Entry> entries = {{"empty", 0}, {"small", 5000}, {long_name(), 300}};
    ScratchDir dir;
    std::string path = dir.file("fixture.qel");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ChildResult w = wait_child(spawn(
        [&] {
            fresh_engine_state();
            flags.QTflag = 1;
            write_archive_test_mode("-", 4096, entries);
        },
        -1, fd));
    close(fd);
    ASSERT_TRUE(w.exited && w.status == 0);
    std::string fixture = std::string(QEL_TESTDATA_DIR) + "/blocks-sample.qel";
    if (getenv("QEL_WRITE_FIXTURES") != nullptr)
        write_file(fixture, read_file(path));
    std::string want = read_file(fixture);
    ASSERT_EQ(want.size(), 20480u);
    EXPECT_TRUE(read_file(path) == want) << "the block layer no longer writes the fixture's bytes";
}

// A named pipe given with -f is read like standard input, in pieces, and
// what the archive is gets found out anew at the next open.
TEST(BlockIO, NamedPipeThenPlainFileInOneRun)
{
    ScratchDir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string file = dir.file("archive.qel");
    write_archive_file(file, 6144);
    pid_t w = spawn([&] { write_archive(fifo.c_str(), 20480, sample_entries()); });
    ChildResult r = wait_child(spawn([&] {
        read_archive(fifo.c_str(), 81920, dir.file("report1"));
        read_archive(file.c_str(), 10240, dir.file("report2"), false);
    }));
    ChildResult wr = wait_child(w);
    EXPECT_TRUE(wr.exited && wr.status == 0);
    EXPECT_TRUE(r.exited && r.status == 0);
    EXPECT_EQ(read_file(dir.file("report1")), expected_report(sample_entries()));
    EXPECT_EQ(read_file(dir.file("report2")), expected_report(sample_entries()));
}

// The operator's mount and unmount commands run around the archive's use,
// with the device, the volume, the mode and the sizes as arguments; a
// failing mount ends the run before the archive is opened.
TEST(BlockIO, MountAndUnmountCommands)
{
    ScratchDir dir;
    std::string archive = dir.file("archive.qel");
    write_archive_file(archive, 20480);
    std::string record = dir.file("calls");
    std::string ok_cmd = dir.file("record.sh");
    write_file(ok_cmd, "#!/bin/sh\necho \"$0 $*\" >>'" + record + "'\n");
    std::string bad_cmd = dir.file("refuse.sh");
    write_file(bad_cmd, "#!/bin/sh\nexit 3\n");
    chmod(ok_cmd.c_str(), 0755);
    chmod(bad_cmd.c_str(), 0755);

    QelRun r = run_qel(dir, {"-t", "-B", "-f", archive, "-b", "20k"},
                       {"MOUNTCMD=" + ok_cmd, "UNMOUNTCMD=" + ok_cmd});
    EXPECT_EQ(r.status, 0) << r.err;
    // The archive's 129 blocks went out in 13 buffers of 10 blocks.
    EXPECT_EQ(read_file(record), ok_cmd + " " + archive + " 1 t 0\n" + ok_cmd + " " + archive +
                                     " 2 t 260 0\n");

    QelRun refused = run_qel(dir, {"-t", "-B", "-f", archive}, {"MOUNTCMD=" + bad_cmd});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "qel: [E207] error - failed MOUNTCMD of volume 1 on device \"" + archive +
                               "\" (exit code = 3)\n");
}

// With a known media size the archive changes volume at the size: the full
// volume went out, and the operator is asked for the next one (nobody answers
// here, which ends the run as a failure).
TEST(BlockIO, KnownMediaSizeEndsTheVolume)
{
    ScratchDir dir;
    std::string archive = dir.file("archive.qel");
    std::string err = dir.file("err");
    ChildResult w = wait_child(spawn(
        [&] {
            fresh_engine_state();
            msize_blks = 40;
            known_msize = 1;
            write_archive_test_mode(archive.c_str(), 20480, sample_entries());
        },
        -1, -1, err));
    EXPECT_TRUE(w.exited);
    EXPECT_EQ(w.status, 2);
    EXPECT_EQ(read_file(err).rfind("qel: [A121] load volume 2 - press ENTER to continue on device '" + archive +
                                       "'\a\n",
                                   0),
              0u)
        << read_file(err);
    std::string bytes = read_file(archive);
    ASSERT_EQ(bytes.size(), 40u * BLKSIZE);
    blk last;
    memcpy(static_cast<void*>(&last), bytes.data() + 39 * BLKSIZE, BLKSIZE);
    EXPECT_EQ(gethex(last.hdr.h_alba), 39u);
    EXPECT_EQ(gethex(last.hdr.h_msize_blks), 40u);
    EXPECT_EQ(gethex(last.hdr.h_msize), 40u * BLKSIZE);
}

// A change of buffer size reopens the volume; reading starts again from
// its beginning with the new size.
TEST(BlockIO, NewBufferSizeReadsTheVolumeAgain)
{
    ScratchDir dir;
    std::string archive = dir.file("archive.qel");
    write_archive_file(archive, 20480);
    std::string report = dir.file("report");
    ChildResult r = wait_child(spawn([&] {
        fresh_engine_state();
        qel_mode = 't';
        flags.bflag = 1;
        afile.fname = const_cast<char*>(archive.c_str());
        bufsize = 2048;
        ar_open();
        for (int i = 0; i < 5; i++)
            ar_read(&afile), ar_next();
        new_bufsize(8192);
        FILE* out = fopen(report.c_str(), "w");
        int n = 0;
        for (blk* b = ar_seek(0, 0);; b = ar_next(), n++) {
            ar_read(&afile);
            if (!chksum_ok(b) || gethex(b->hdr.h_alba) != uint32_t(n))
                fprintf(out, "bad %d\n", n);
            if (eoablk(b))
                break;
        }
        fprintf(out, "%d blocks, buffer %u\n", n + 1, bufsize);
        fclose(out);
        ar_close();
    }));
    EXPECT_TRUE(r.exited && r.status == 0);
    EXPECT_EQ(read_file(report), "129 blocks, buffer 8192\n");
}

std::vector<std::string> sorted_lines(const std::string& text);
std::vector<std::string> lines_of(const std::string& text);

// A device-table entry for the archive: the trailing zero bytes it asks for
// are written at the close, and reading it back stops at the end block.
TEST(BlockIO, DeviceEntryEndNulls)
{
    ScratchDir dir;
    mkdir(dir.file("tree").c_str(), 0755);
    write_file(dir.file("tree/file"), std::string(5000, 'x'));
    std::string archive = dir.file("arch.qel");
    std::string table = "QELTAB=" + archive + " | arch endnulls=4096";
    QelRun c = run_qel(dir, {"-c", "-B", "-f", archive, "-b", "20k", "tree"}, {table});
    ASSERT_EQ(c.status, 0) << c.err;
    std::string bytes = read_file(archive);
    ASSERT_EQ(bytes.size() % 20480, 4096u);
    EXPECT_EQ(bytes.substr(bytes.size() - 4096), std::string(4096, '\0'));
    QelRun t = run_qel(dir, {"-t", "-B", "-f", archive, "-b", "8k"}, {table});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(sorted_lines(t.out), (std::vector<std::string>{"tree", "tree/file"}));
}


// The engine's own create pass through a shell pipe into a reader with
// another buffer size, and into a file that the decoder reads.
TEST(BlockIO, EngineToEngineThroughAShellPipe)
{
    ScratchDir dir;
    std::string src = dir.file("src");
    mkdir(src.c_str(), 0755);
    mkdir((src + "/sub").c_str(), 0755);
    std::string big(70000, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = pattern_byte("big", i);
    write_file(src + "/big", big);
    write_file(src + "/sub/small", "hello\n");
    std::string qel = QEL_BINARY;
    std::string log = "QELEXECLOG='" + dir.file("log") + "' ";
    std::string cmd = "cd '" + src + "' && " + log + "'" + qel + "' -c -b 20k . 2>'" + dir.file("cerr") +
                      "' | " + log + "'" + qel + "' -t -b 80k >'" + dir.file("list") + "' 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << read_file(dir.file("cerr")) << read_file(dir.file("list"));
    EXPECT_EQ(sorted_lines(read_file(dir.file("list"))),
              (std::vector<std::string>{"./big", "./sub", "./sub/small"}));

    std::string tool = std::string(QEL_SOURCE_DIR) + "/engine/tests/tools/qeldecode.py";
    cmd = "cd '" + src + "' && " + log + "'" + qel + "' -c -b 6k . >'" + dir.file("a.qel") + "' && python3 '" +
          tool + "' --data ./big '" + dir.file("a.qel") + "' >'" + dir.file("big.out") + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_TRUE(read_file(dir.file("big.out")) == big);
}

// Into a pipe the engine writes several buffers at a time; the bytes are
// those it writes into a plain file of the same name, whatever the buffer
// size (one beyond the pieces a pipe is given included).
TEST(BlockIO, APipeGetsTheBytesOfAFile)
{
    std::vector<Entry> entries = sample_entries();
    for (int i = 0; i < 6; i++)
        entries.push_back({"more" + std::to_string(i), 150000 + 999 * size_t(i)});
    for (unsigned size : {2048u, 16384u, 65536u, 1048576u}) {
        ScratchDir dir;
        std::string name = dir.file("archive");
        ChildResult fw = wait_child(spawn([&] { write_archive(name.c_str(), size, entries); }));
        ASSERT_TRUE(fw.exited && fw.status == 0) << size;
        std::string in_file = read_file(name);
        EXPECT_GT(in_file.size(), 1000000u) << size;
        ASSERT_EQ(unlink(name.c_str()), 0);
        ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
        std::string copy = "cat '" + name + "' >'" + dir.file("copy") + "'";
        pid_t r = spawn([&] { _exit(system(copy.c_str()) == 0 ? 0 : 1); });
        ChildResult pw = wait_child(spawn([&] { write_archive(name.c_str(), size, entries); }));
        ChildResult pr = wait_child(r);
        ASSERT_TRUE(pw.exited && pw.status == 0 && pr.exited && pr.status == 0) << size;
        EXPECT_TRUE(read_file(dir.file("copy")) == in_file) << size;
    }
}

// Runs the engine in dir with standard input and output on the given
// descriptors (-1: /dev/null); its process id.
static pid_t spawn_engine(const ScratchDir& dir, const char* option, int in, int out,
                          const std::vector<int>& to_close)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int null = open("/dev/null", O_RDWR);
    dup2(in >= 0 ? in : null, 0);
    dup2(out >= 0 ? out : null, 1);
    dup2(null, 2);
    for (int fd : to_close)
        close(fd);
    std::string log = "QELEXECLOG=" + dir.file("log");
    if (chdir(dir.path().c_str()) != 0)
        _exit(126);
    putenv(log.data());
    execl(QEL_BINARY, "qel", option, option[1] == 'c' ? "f" : (char*)nullptr, (char*)nullptr);
    _exit(127);
}

// Both ends of a clone pipe move every byte of a volume; the engine widens
// the pipe it finds on standard output or input so that the two sides do
// not take turns every few blocks. What goes through is unchanged.
TEST(BlockIO, StandardPipeIsWidened)
{
    ScratchDir dir;
    write_file(dir.file("f"), std::string(5000, 'q'));

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_GE(fcntl(p[0], F_SETPIPE_SZ, 4096), 0);
    pid_t writer = spawn_engine(dir, "-c", -1, p[1], {p[0], p[1]});
    close(p[1]);
    std::string archive;
    char buf[65536];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        archive.append(buf, size_t(n));
    int ws = 0;
    waitpid(writer, &ws, 0);
    EXPECT_EQ(ws, 0);
    EXPECT_EQ(fcntl(p[0], F_GETPIPE_SZ), 1 << 20) << "writing side";
    close(p[0]);
    EXPECT_EQ(archive.size() % 2048, 0u);
    EXPECT_GT(archive.size(), 5000u);

    ASSERT_EQ(pipe(p), 0);
    ASSERT_GE(fcntl(p[0], F_SETPIPE_SZ, 4096), 0);
    // The test keeps its read end: it tells the size after the engine ends.
    pid_t reader = spawn_engine(dir, "-t", p[0], -1, {p[0], p[1]});
    size_t off = 0;
    while (off < archive.size() && (n = write(p[1], archive.data() + off, archive.size() - off)) > 0)
        off += size_t(n);
    close(p[1]);
    waitpid(reader, &ws, 0);
    EXPECT_EQ(ws, 0);
    EXPECT_EQ(fcntl(p[0], F_GETPIPE_SZ), 1 << 20) << "reading side";
    close(p[0]);
}

// A reader that goes away early ends the create pass as a failed write of
// its own would: by the broken pipe's signal, or where that is ignored by
// the write error and a failed run.
TEST(BlockIO, AReaderGoneEndsTheWritingRun)
{
    ScratchDir dir;
    std::string src = dir.file("src");
    mkdir(src.c_str(), 0755);
    for (int f = 0; f < 30; f++)
        write_file(src + "/f" + std::to_string(f), std::string(100000, char('a' + f % 26)));
    struct Case {
        const char* signal_setting;
        int status;  // of the create side, as the shell tells it
        bool message;
    } cases[] = {{"", 128 + SIGPIPE, false}, {"trap '' PIPE; ", 1, true}};
    for (const Case& c : cases) {
        std::string cmd = std::string(c.signal_setting) + "cd '" + src + "' && QELEXECLOG='" + dir.file("log") +
                          "' '" + QEL_BINARY + "' -c -b 16k . 2>'" + dir.file("err") +
                          "' | head -c 100000 >/dev/null; exit ${PIPESTATUS[0]}";
        write_file(dir.file("run.sh"), cmd + "\n");
        int st = system(("bash '" + dir.file("run.sh") + "'").c_str());
        ASSERT_TRUE(WIFEXITED(st)) << c.signal_setting;
        EXPECT_EQ(WEXITSTATUS(st), c.status) << c.signal_setting;
        std::string err = read_file(dir.file("err"));
        EXPECT_EQ(err.find("] warning - archive write error at block ") != std::string::npos, c.message)
            << c.signal_setting << err;
    }
}

std::vector<std::string> sorted_lines(const std::string& text)
{
    std::vector<std::string> out = lines_of(text);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

// Damage in the middle of an archive is reported per block, and the reader
// goes on to the end; a truncated archive ends the run without a crash.
TEST(BlockIO, DamagedArchiveIsReportedPerBlock)
{
    ScratchDir dir;
    std::string good = dir.file("good.qel");
    write_archive_file(good, 20480);
    std::string bytes = read_file(good);
    // Block 7 is the first data block of "small".
    bytes[7 * BLKSIZE + 600] ^= 0x40;
    std::string path = dir.file("damaged.qel");
    write_file(path, bytes);
    ChildResult r = read_archive_file(path, 8192, dir.file("report"));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    std::string want = expected_report(sample_entries());
    want.replace(want.find("D small 1 1792 ok"), 17, "D small 1 1792 bad");
    want.replace(want.find("C 0"), 3, "C 1");
    EXPECT_EQ(read_file(dir.file("report")), want);
}

TEST(BlockIO, TruncatedArchivesEndTheRunCleanly)
{
    ScratchDir dir;
    std::string good = dir.file("good.qel");
    write_archive_file(good, 20480);
    std::string bytes = read_file(good);
    std::string want = expected_report(sample_entries());

    struct {
        const char* what;
        size_t keep;          // bytes of the archive left
        bool pipe;
        int status;           // exit status of the reader
        const char* message;  // the message that ends the run
    } cases[] = {
        // A stream that ends after the archive began is a failed transfer.
        {"pipe cut between buffers", 20480, true, 2, "[W004] warning - archive read error at block 10"},
        {"pipe cut inside a block", 20480 + 3000, true, 2,
         "[W004] warning - archive read error at block 12"},
        // A file that ends early is the first of several volumes: the
        // operator is asked for the next one, and nobody answers.
        {"file cut between buffers", 40960, false, 2, "[A121] load volume 2"},
        {"file cut inside a block", 40960 + 100, false, 2, "[A121] load volume 2"},
    };
    for (const auto& c : cases) {
        std::string path = dir.file("cut.qel");
        write_file(path, bytes.substr(0, c.keep));
        std::string err = dir.file("err");
        std::string report = dir.file("report");
        ChildResult r;
        if (c.pipe) {
            int fd = open(path.c_str(), O_RDONLY);
            r = wait_child(spawn([&] { read_archive("-", 16384, report); }, fd, -1, err));
            close(fd);
        } else {
            r = read_archive_file(path, 16384, report, err);
        }
        EXPECT_TRUE(r.exited) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_NE(read_file(err).find(c.message), std::string::npos) << c.what << ": " << read_file(err);
        // Every block before the cut was read and found good; a block cut in
        // two is reported as bad.
        auto lines = lines_of(read_file(report));
        ASSERT_GT(lines.size(), 5u) << c.what;
        int bad = 0;
        for (size_t i = 1; i < lines.size(); i++) {
            if (lines[i] == "Z")
                continue;
            if (lines[i].size() > 4 && lines[i].compare(lines[i].size() - 4, 4, " bad") == 0)
                bad++;
            else
                EXPECT_NE(want.find("\n" + lines[i] + "\n"), std::string::npos) << c.what << ": " << lines[i];
        }
        EXPECT_EQ(bad, c.keep % BLKSIZE ? 1 : 0) << c.what;
        EXPECT_EQ(std::find(lines.begin(), lines.end(), "E"), lines.end()) << c.what;
    }
}

}  // namespace
