// Sparse files: archived without reading their holes, stored as a standard
// zlib stream, and written back with the same holes and the exact length,
// by the stream layer alone and through the whole pipe; archives of sparse
// files made before this way of storing them still read back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

#include "block.h"
#include "driver.h"
#include "extract.h"
#include "fileinfo.h"
#include "inflated.h"
#include "message_capture.h"
#include "messages.h"
#include "pipe_run.h"
#include "run.h"
#include "startup.h"
#include "streams.h"
#include "write_stream.h"

namespace {

constexpr uint64_t MiB = 1 << 20;

struct Piece {
    uint64_t at;
    std::string data;
};

// Text that compresses somewhat, different for each seed.
std::string text(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = i % 61 == 60 ? '\n' : char('a' + (i * seed + i / 7) % 23);
    return s;
}

// A file of `size` bytes with the pieces written and holes elsewhere.
void make_sparse(const std::string &path, uint64_t size, const std::vector<Piece> &pieces)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    for (const auto &p : pieces)
        ASSERT_EQ(pwrite(fd, p.data.data(), p.data.size(), off_t(p.at)), ssize_t(p.data.size()));
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    close(fd);
}

std::string content_of(uint64_t size, const std::vector<Piece> &pieces)
{
    std::string s(size, '\0');
    for (const auto &p : pieces)
        s.replace(p.at, p.data.size(), p.data);
    return s;
}

uint64_t allocated(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : UINT64_MAX;
}

// Whether the file system under dir leaves the holes of a file unallocated.
bool holes_made(const std::string &dir)
{
    std::string probe = dir + "/.hole-probe";
    make_sparse(probe, 4 * MiB, {{3 * MiB, "x"}});
    bool made = allocated(probe) < 1 * MiB;
    unlink(probe.c_str());
    return made;
}

// The most a copy of these pieces may allocate: their blocks, a block on
// either side of each, and the last piece of the file.
uint64_t sparse_bound(const std::string &dir, const std::vector<Piece> &pieces)
{
    struct stat st;
    stat(dir.c_str(), &st);
    uint64_t blk = uint64_t(st.st_blksize);
    uint64_t bound = 2 * blk;
    for (const auto &p : pieces)
        if (p.data.find_first_not_of('\0') != std::string::npos)
            bound += (p.data.size() + blk - 1) / blk * blk + 2 * blk;
    return bound;
}

// The files of the stream tests: holes of the sizes that matter around the
// stream's ready-made runs of zeros, holes at either end, zeros that were
// written (a file system that cannot tell holes reads them so), no hole,
// a hole too small to compress, and nothing at all.
struct SparseCase {
    const char *name;
    uint64_t size;
    std::vector<Piece> pieces;
};

std::vector<SparseCase> sparse_cases()
{
    return {
        {"spread", 5 * MiB + 100,
         {{0, text(3000, 3)}, {MiB + 12345, text(4000, 5)}, {3 * MiB, text(2000, 7)}}},
        {"hole at the end", 3 * MiB + 7, {{0, text(10000, 11)}}},
        {"hole at the start", 3 * MiB, {{2 * MiB + 1, text(MiB - 1, 13)}}},
        {"one hole", 2 * MiB + 513, {}},
        {"holes round a run", 4 * MiB + 3,
         {{0, "a"}, {1 + MiB - 1, "b"}, {MiB + 1 + MiB, "c"}, {2 * MiB + 2 + MiB + 1, "d"}}},
        {"zeros written", 3 * MiB,
         {{0, text(100, 17)}, {100, std::string(2 * MiB, '\0')}, {2 * MiB + 100, text(100, 19)}}},
        {"data only", 70000, {{0, text(70000, 23)}}},
        // Too small to be compressed, it is stored plain (through the pipe).
        {"small hole", 900, {}},
        {"empty", 0, {}},
    };
}

class SparseStreams : public ::testing::Test {
  protected:
    void SetUp() override
    {
        reset_options();
        reset_messages();
        memset(&einfo, 0, sizeof einfo);
        info.qel_name = const_cast<char *>("qel");
        captured.reset();
        captured.emplace();
    }

    // What was printed since the last look.
    std::string messages_so_far() { return captured->take(); }
    std::optional<MessageCapture> captured;

    // An entry of a sparse file (flagged so, as the walk flags it, also
    // where the file has no hole to show).
    finfo *entry(const std::string &path, uint64_t size)
    {
        names_.push_back(path);
        auto *st = new bstat{};
        auto *fip = new finfo{};
        finfo_init(fip, names_.back().data(), st);
        bstat_path(fip->fname, st, 0);
        st->bst_size = size;
        st->bst_mflags |= MF_ANY | MF_SPARSE;
        fip->fi_flags = FI_ZLIB;
        return fip;
    }

    std::string archive(const std::string &path, uint64_t size)
    {
        finfo *fip = entry(path, size);
        EXPECT_EQ(fip_open(fip, 'r'), 0);
        std::string z;
        char buf[BLKDATASIZE];
        for (;;) {
            int n = fip_read(buf, sizeof buf, fip);
            z.append(buf, n < 0 ? 0 : n);
            if (fip_eof(fip) || fip_error(fip))
                break;
        }
        EXPECT_FALSE(fip_error(fip)) << path;
        EXPECT_EQ(fip_close(fip), 0);
        EXPECT_EQ(fip->bytes_done, size) << path;
        return z;
    }

    // Feeds stored bytes in block-sized pieces into a stream of the mode
    // for the file at path; the entry afterwards, closed.
    finfo *take(const std::string &path, uint64_t size, const std::string &z, int mode, int *diff = nullptr,
                size_t piece = BLKDATASIZE)
    {
        finfo *fip = entry(path, size);
        EXPECT_EQ(mode == 'w' ? open_write_stream(fip) : fip_open(fip, mode), 0) << path;
        int last = 0;
        for (size_t off = 0; off <= z.size(); off += piece) {
            int n = (int)std::min<size_t>(piece, z.size() - off);
            last = mode == 'w' ? fip_write(z.data() + off, n, fip)
                   : mode == 't' ? fip_test(z.data() + off, n, fip)
                                 : fip_diff(z.data() + off, n, fip);
        }
        if (diff)
            *diff = last;
        ended_whole = fip_eof(fip) && !fip_error(fip);
        failed = fip_error(fip);
        fip_close(fip);
        return fip;
    }
    bool ended_whole = false;  // of the last stream taken: complete and sound
    bool failed = false;       // ... or in error

    ScratchDir dir;
    std::list<std::string> names_{};
};

// Every case: the stored bytes are a standard zlib stream of the file's
// contents, small where the file is mostly holes; written back they give
// the same bytes, the exact length and no more allocated blocks than the
// data need; tested and compared, they agree with the file, and a byte
// changed in a hole of the disk file is found.
TEST_F(SparseStreams, StoredAsAStandardStreamAndWrittenBackEqualAndSparse)
{
    bool holes = holes_made(dir.path());
    if (!holes)
        std::cout << "note: " << dir.path() << " makes no holes; allocated sizes are not checked\n";
    int n = 0;
    for (const auto &c : sparse_cases()) {
        std::string src = dir.file("src" + std::to_string(n));
        std::string copy = dir.file("copy" + std::to_string(n++));
        make_sparse(src, c.size, c.pieces);
        std::string content = content_of(c.size, c.pieces);
        std::string z = archive(src, c.size);
        ASSERT_TRUE(inflate_all(z) == content) << c.name;
        if (c.size >= MiB) {
            EXPECT_LT(z.size(), 64 * 1024 + c.size / 100) << c.name;
        }

        write_file(copy, "old contents that must go");
        finfo *out = take(copy, c.size, z, 'w');
        EXPECT_TRUE(ended_whole) << c.name;
        EXPECT_EQ(out->bytes_done, c.size) << c.name;
        EXPECT_TRUE(read_file(copy) == content) << c.name;
        if (holes) {
            EXPECT_LE(allocated(copy), sparse_bound(dir.path(), c.pieces)) << c.name;
        }

        finfo *test = take(src, c.size, z, 't');
        EXPECT_TRUE(ended_whole) << c.name;
        EXPECT_EQ(test->bytes_done, c.size) << c.name;
        int diff = -1;
        take(src, c.size, z, 'd', &diff);
        EXPECT_EQ(diff, 0) << c.name;
        if (c.size > 2 * MiB) {
            // A byte in the middle of the file, in a hole or in data.
            int fd = open(copy.c_str(), O_WRONLY);
            char x = content[c.size / 2] ^ 1;
            ASSERT_EQ(pwrite(fd, &x, 1, off_t(c.size / 2)), 1);
            close(fd);
            take(copy, c.size, z, 'd', &diff);
            EXPECT_EQ(diff, 1) << c.name;
        }
    }
    std::string told = messages_so_far();
    EXPECT_EQ(einfo.errors, 0) << told;
    EXPECT_EQ(einfo.warnings, 0) << told;
}

// A stream made by deflate alone, as earlier archives hold for a sparse
// file, is written back the same way.
TEST_F(SparseStreams, PlainDeflateStreamOfASparseFileIsWrittenBackSparse)
{
    bool holes = holes_made(dir.path());
    for (int level : {1, 3, 9}) {
        for (const auto &c : sparse_cases()) {
            std::string content = content_of(c.size, c.pieces);
            uLongf zlen = compressBound(uLong(content.size()));
            std::string z(zlen, '\0');
            ASSERT_EQ(compress2((Bytef *)z.data(), &zlen, (const Bytef *)content.data(), uLong(content.size()),
                                level),
                      Z_OK);
            z.resize(zlen);
            std::string copy = dir.file("copy");
            write_file(copy, "");
            take(copy, c.size, z, 'w');
            EXPECT_TRUE(ended_whole) << c.name << " level " << level;
            // Byte by byte, inflate holds the first bytes of the checksum
            // among its bits at the end of the data more often.
            take(copy, c.size, z, 't', nullptr, 1);
            EXPECT_TRUE(ended_whole) << c.name << " level " << level << " byte by byte";
            EXPECT_TRUE(read_file(copy) == content) << c.name << " level " << level;
            if (holes) {
                EXPECT_LE(allocated(copy), sparse_bound(dir.path(), c.pieces)) << c.name;
            }
        }
    }
    EXPECT_EQ(messages_so_far(), "");
}

// The checks inflate makes on a zlib stream are made on a sparse file's
// stream too: a damaged header or checksum is a decompression error, and a
// stream cut short never counts as complete.
TEST_F(SparseStreams, DamagedOrCutStreamIsNeverTakenAsWhole)
{
    uint64_t size = 3 * MiB + 10;
    std::vector<Piece> pieces = {{MiB, text(5000, 29)}};
    std::string src = dir.file("src");
    make_sparse(src, size, pieces);
    std::string z = archive(src, size);
    struct Case {
        const char *name;
        std::string stored;
        const char *told;  // the library's words in the message, or none
    } cases[] = {
        {"checksum", z.substr(0, z.size() - 1) + char(z.back() ^ 0x40), "incorrect data check"},
        {"header", std::string(1, char(z[0] ^ 0x01)) + z.substr(1), "incorrect header check"},
        {"method", std::string(1, char((z[0] & 0xf0) | 7)) + z.substr(1), nullptr},
        {"cut in the trailer", z.substr(0, z.size() - 2), nullptr},
        {"cut in the data", z.substr(0, z.size() / 2), nullptr},
    };
    for (const auto &c : cases) {
        SetUp();
        std::string copy = dir.file("copy");
        write_file(copy, "");
        take(copy, size, c.stored, 'w');
        EXPECT_FALSE(ended_whole) << c.name;
        std::string told = messages_so_far();
        if (c.told) {
            EXPECT_NE(told.find("[E193]"), std::string::npos) << c.name << ": " << told;
            EXPECT_NE(told.find(c.told), std::string::npos) << c.name << ": " << told;
        }
    }
}

// The checksum carried over zeros without reading them is the one zlib
// computes over the zeros.
TEST(SparseCounts, ChecksumOverZerosMatchesZlib)
{
    static const std::string zeros(200000, '\0');
    for (uint32_t start : {1u, 0x12345678u, 0xfff0fff0u, uint32_t(adler32(1, (const Bytef *)"abc", 3))}) {
        for (uint64_t count : {0ul, 1ul, 5552ul, 65520ul, 65521ul, 65522ul, 200000ul}) {
            uint32_t want = uint32_t(adler32(start, (const Bytef *)zeros.data(), uInt(count)));
            EXPECT_EQ(adler32_zeros(start, count), want) << start << " " << count;
        }
    }
    // Many times the largest count a buffer holds.
    uint32_t a = 1;
    for (int i = 0; i < 40; i++)
        a = uint32_t(adler32(a, (const Bytef *)zeros.data(), uInt(zeros.size())));
    EXPECT_EQ(adler32_zeros(1, 40ull * zeros.size()), a);
}

// The count of zero pieces passed over stays at its largest value instead
// of wrapping, however many holes a run meets.
TEST_F(SparseStreams, HoleCountCannotOverflow)
{
    uint64_t c = UINT64_MAX - 3;
    count_up(c, 2);
    EXPECT_EQ(c, UINT64_MAX - 1);
    count_up(c, 5);
    EXPECT_EQ(c, UINT64_MAX);
    count_up(c, UINT64_MAX);
    EXPECT_EQ(c, UINT64_MAX);

    std::string path = dir.file("f");
    write_file(path, "");
    finfo *fip = entry(path, 0);
    fip->fildes = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fip->fildes, 0);
    std::string zeros(64 * 512, '\0');
    einfo.sparse_seeks = UINT64_MAX - 10;
    uint64_t gap = 0;
    EXPECT_EQ(write_sparse(fip, zeros.data(), int(zeros.size()), 0, &gap), int(zeros.size()));
    EXPECT_EQ(einfo.sparse_seeks, UINT64_MAX);
    EXPECT_EQ(gap, zeros.size());
    // The run goes on over calls and ends at the file's last piece.
    EXPECT_EQ(write_sparse(fip, zeros.data(), int(zeros.size()), 1, &gap), int(zeros.size()));
    EXPECT_EQ(gap, 0u);
    close(fip->fildes);
    fip->fildes = -1;
    EXPECT_TRUE(read_file(path) == zeros + zeros);
}

// ---------------------------------------------------------------- the pipe

class SparsePipe : public ::testing::Test {
  protected:
    ShellRun pipe(const std::string &from, const std::string &to)
    {
        return s.sh("(cd " + shq(from) + " && " + s.qel() + " -camF -b 16k .) | (cd " + shq(to) + " && " +
                    s.qel() + " -xjvvvvvvvvvF -b 64k -ua)");
    }
    PipeScratch s;
};

// The files of the stream cases and a file of 6 GiB, mostly one hole,
// through the clone pipe: equal, each of its length, and sparse.
TEST_F(SparsePipe, CopiedEqualAndSparse)
{
    std::string src = s.dir("src"), dst = s.dir("dst");
    bool holes = holes_made(src);
    if (!holes)
        std::cout << "note: " << src << " makes no holes; allocated sizes are not checked\n";
    auto cases = sparse_cases();
    cases.push_back({"six gibibytes", 6 * 1024 * MiB + 3, {{5 * 1024 * MiB + 1, text(3000, 31)}}});
    int n = 0;
    for (const auto &c : cases)
        make_sparse(src + "/f" + std::to_string(n++), c.size, c.pieces);
    ShellRun r = pipe(src, dst);
    ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
    n = 0;
    for (const auto &c : cases) {
        std::string name = "/f" + std::to_string(n++);
        struct stat st;
        ASSERT_EQ(stat((dst + name).c_str(), &st), 0) << c.name;
        EXPECT_EQ(uint64_t(st.st_size), c.size) << c.name;
        if (holes) {
            EXPECT_LE(allocated(dst + name), sparse_bound(dst, c.pieces)) << c.name;
        }
        if (holes && c.size > 64 * MiB) {
            // Reading gigabytes of holes to compare them proves no more
            // than the allocated size does: the data are compared alone.
            int fd = open((dst + name).c_str(), O_RDONLY);
            for (const auto &p : c.pieces) {
                std::string got(p.data.size(), '\0');
                EXPECT_EQ(pread(fd, got.data(), got.size(), off_t(p.at)), ssize_t(got.size()));
                EXPECT_TRUE(got == p.data) << c.name;
            }
            close(fd);
            continue;
        }
        ShellRun same = s.sh("cmp " + shq(src + name) + " " + shq(dst + name));
        EXPECT_EQ(same.status, 0) << c.name << ": " << same.out;
    }
}

// An archive of sparse files written by the engine before holes were
// stored this way: the files come back equal and sparse.
TEST_F(SparsePipe, EarlierArchiveOfSparseFilesReadsBack)
{
    std::string dst = s.dir("dst");
    ShellRun r = s.extract(std::string(QEL_TESTDATA_DIR) + "/sparse-base.qel", dst);
    ASSERT_EQ(r.status, 0) << r.out;
    // The files as they were archived.
    std::vector<Piece> spread = {{0, text(3000, 3)}, {MiB | 12345, text(4000, 5)}, {3 * MiB, text(2000, 7)}};
    struct Want {
        const char *name;
        uint64_t size;
        std::vector<Piece> pieces;
    } wants[] = {
        {"spread", 5 * MiB, spread},
        {"allhole", 3 * MiB, {}},
        {"plain", 3000, {{0, text(3000, 11)}}},
    };
    bool holes = holes_made(dst);
    for (const auto &w : wants) {
        std::string got = read_file(dst + "/" + w.name);
        EXPECT_EQ(got.size(), w.size) << w.name;
        EXPECT_TRUE(got == content_of(w.size, w.pieces)) << w.name;
        if (holes) {
            EXPECT_LE(allocated(dst + "/" + w.name), sparse_bound(dst, w.pieces)) << w.name;
        }
    }
}

}  // namespace
