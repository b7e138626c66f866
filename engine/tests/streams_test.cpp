// Per-file streams: what a pass reads from a file for the archive, and what
// the archived bytes become again when extracted, tested or compared.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <list>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

#include "block.h"
#include "driver.h"
#include "fileinfo.h"
#include "inflated.h"
#include "messages.h"
#include "run_qel.h"
#include "startup.h"
#include "streams.h"
#include "write_stream.h"

namespace {

// One stream test: fresh run records, messages caught in a file.
class Streams : public ::testing::Test {
  protected:
    void SetUp() override
    {
        reset_options();
        reset_messages();
        memset(&einfo, 0, sizeof einfo);
        info.qel_name = const_cast<char *>("qel");
        errfp = logfp = tmpfile();
    }
    void TearDown() override { fclose(errfp); }

    std::string messages_so_far()
    {
        fflush(errfp);
        rewind(errfp);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, errfp)) > 0)
            text.append(buf, n);
        return text;
    }

    // An entry record for a path, stat'ed like the walk does.
    finfo *entry(const std::string &path, uint32_t fi_flags = 0)
    {
        names_.push_back(path);
        auto *st = new bstat{};
        auto *fip = new finfo{};
        finfo_init(fip, names_.back().data(), st);
        bstat_path(fip->fname, st, 0);
        fip->fi_flags = fi_flags;
        return fip;
    }

    ScratchDir dir;
    std::list<std::string> names_{};  // entry names must stay put

};

std::string pattern(size_t size, unsigned seed = 7)
{
    std::string s(size, '\0');
    unsigned x = seed;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245 + 12345;
        // text-like, so that compression has something to save
        s[i] = (i % 61 == 60) ? '\n' : char('a' + (x >> 16) % 7);
    }
    return s;
}

// Reads a stream the way the create pass does: block-sized requests until
// the end or an error.
std::vector<std::string> read_blocks(finfo *fip)
{
    std::vector<std::string> pieces;
    char buf[BLKDATASIZE];
    for (;;) {
        int n = fip_read(buf, sizeof buf, fip);
        pieces.emplace_back(buf, n < 0 ? 0 : n);
        if (fip_eof(fip) || fip_error(fip))
            break;
    }
    return pieces;
}

std::string joined(const std::vector<std::string> &pieces)
{
    std::string all;
    for (const auto &p : pieces)
        all += p;
    return all;
}

TEST_F(Streams, PlainReadIsShortOnlyAtTheEnd)
{
    for (size_t size : {0ul, 1ul, 1791ul, 1792ul, 1793ul, 5000ul, 3 * 1792ul,
                        (size_t)FIP_READ_PIECE + 17}) {
        std::string path = dir.file("f" + std::to_string(size));
        std::string content = pattern(size);
        write_file(path, content);
        finfo *fip = entry(path);
        ASSERT_EQ(fip_open(fip, 'r'), 0);
        auto pieces = read_blocks(fip);
        for (size_t i = 0; i + 1 < pieces.size(); i++)
            ASSERT_EQ(pieces[i].size(), (size_t)BLKDATASIZE) << size << " piece " << i;
        EXPECT_LT(pieces.back().size(), (size_t)BLKDATASIZE) << size;
        EXPECT_EQ(pieces.size(), size / BLKDATASIZE + 1) << size;
        EXPECT_EQ(joined(pieces), content) << size;
        EXPECT_EQ(fip_io_total(fip), size);
        EXPECT_EQ(fip_close(fip), 0);
        EXPECT_EQ(fip->bytes_done, size);
        EXPECT_EQ(fip->fildes, -1);
    }
    EXPECT_EQ(messages_so_far(), "");
}

// The descriptor that found a file readable serves its read: the data come
// from the file that was opened, even if the name is gone by then. Kept for
// one entry, it is closed when another is opened instead.
TEST_F(Streams, KeptDescriptorServesTheReadOfItsOwnEntryOnly)
{
    std::string content = pattern(5000);
    write_file(dir.file("kept"), content);
    write_file(dir.file("other"), "other");
    finfo *kept = entry(dir.file("kept"));
    kept->fildes = open(kept->fname, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(kept->fildes, 0);
    int fd = kept->fildes;
    fip_keep_descriptor(kept);
    EXPECT_EQ(kept->fildes, -1);
    ASSERT_EQ(unlink(kept->fname), 0);
    ASSERT_EQ(fip_open(kept, 'r'), 0);
    EXPECT_EQ(kept->fildes, fd);
    EXPECT_EQ(joined(read_blocks(kept)), content);
    EXPECT_EQ(fip_close(kept), 0);

    write_file(dir.file("kept"), content);
    kept = entry(dir.file("kept"));
    kept->fildes = open(kept->fname, O_RDONLY);
    fd = kept->fildes;
    fip_keep_descriptor(kept);
    finfo *other = entry(dir.file("other"));
    ASSERT_EQ(fip_open(other, 'r'), 0);
    EXPECT_EQ(joined(read_blocks(other)), "other");
    EXPECT_EQ(fip_close(other), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the kept descriptor was left open";
    EXPECT_EQ(messages_so_far(), "");
}

TEST_F(Streams, PlainCompareFindsDifferencesAndShortFiles)
{
    std::string content = pattern(4000);
    write_file(dir.file("same"), content);
    write_file(dir.file("changed"), content.substr(0, 3000) + "X" + content.substr(3001));
    write_file(dir.file("short"), content.substr(0, 2000));
    struct Case {
        const char *name;
        int diff;
    } cases[] = {{"same", 0}, {"changed", 1}, {"short", 1}};
    for (const auto &c : cases) {
        finfo *fip = entry(dir.file(c.name));
        ASSERT_EQ(fip_open(fip, 'd'), 0);
        int found = 0;
        for (size_t off = 0; off < content.size() && !found; off += BLKDATASIZE) {
            size_t n = std::min<size_t>(BLKDATASIZE, content.size() - off);
            found = fip_diff(content.data() + off, (int)n, fip);
        }
        EXPECT_EQ(found, c.diff) << c.name;
        fip_close(fip);
    }
}

// Compresses a file through the stream of the given flags and returns the
// compressed bytes as the create pass would lay them into blocks.
std::string compress_file(finfo *fip)
{
    EXPECT_EQ(fip_open(fip, 'r'), 0);
    std::string z = joined(read_blocks(fip));
    EXPECT_FALSE(fip_error(fip));
    EXPECT_EQ(fip_close(fip), 0);
    return z;
}

// Feeds archived bytes into a stream opened for extraction, test or
// comparison in block-sized pieces; the last result of the feed.
int feed(finfo *fip, const std::string &z, int mode)
{
    int last = 0;
    // archived data always end with a block that is not full
    for (size_t off = 0; off <= z.size(); off += BLKDATASIZE) {
        int n = (int)std::min<size_t>(BLKDATASIZE, z.size() - off);
        if (mode == 'w')
            last = fip_write(z.data() + off, n, fip);
        else if (mode == 't')
            last = fip_test(z.data() + off, n, fip);
        else
            last = fip_diff(z.data() + off, n, fip);
    }
    // A comparison is told the end of the data by an empty piece.
    if (mode == 'd' && last == 0)
        last = fip_diff(z.data() + z.size(), 0, fip);
    return last;
}

// Archived data come in block-sized pieces; the stream gathers them into
// large writes. Whatever the size, the file gets every byte, and a failing
// device is told once and counts no byte that did not reach it.
TEST_F(Streams, PlainWriteGathersPiecesAndCountsOnlyWrittenBytes)
{
    const size_t piece = 128 << 10;
    for (size_t size : {0ul, 1ul, 1792ul, piece - 1, piece, piece + 1, 3 * piece + 500}) {
        std::string path = dir.file("w" + std::to_string(size));
        write_file(path, "");
        finfo *fip = entry(path);
        fip->bstatp->bst_size = size;
        std::string content = pattern(size, (unsigned)size);
        ASSERT_EQ(open_write_stream(fip), 0);
        feed(fip, content, 'w');
        EXPECT_FALSE(fip_error(fip)) << size;
        EXPECT_EQ(fip_close(fip), 0);
        EXPECT_EQ(fip->bytes_done, size);
        EXPECT_EQ(read_file(path), content) << size;
    }
    EXPECT_EQ(messages_so_far(), "");

    // /dev/full takes nothing: the error shows at the first write that
    // reaches it, inside the loop for a large file and at the close for a
    // small one.
    for (size_t size : {5000ul, 3 * piece + 500}) {
        reset_messages();
        rewind(errfp);
        (void)!ftruncate(fileno(errfp), 0);
        finfo *fip = entry("/dev/full");
        fip->bstatp->bst_size = size;
        ASSERT_EQ(open_write_stream(fip), 0);
        feed(fip, pattern(size), 'w');
        fip_close(fip);
        EXPECT_EQ(fip->bytes_done, 0u) << size;
        std::string told = messages_so_far();
        EXPECT_NE(told.find("\"/dev/full\": write error"), std::string::npos) << told;
        EXPECT_EQ(told.find("write error"), told.rfind("write error")) << "told twice: " << told;
    }
}

struct Kind {
    const char *name;
    uint32_t flag;
    int window_bits;  // how the independent inflate reads the stored bytes
};

class Compressed : public Streams, public ::testing::WithParamInterface<Kind> {};

TEST_P(Compressed, RoundTripThroughEveryMode)
{
    const Kind &k = GetParam();
    info.qel_extz = const_cast<char *>("/bin/gzip");
    info.qel_extunz = const_cast<char *>("/bin/gzip");
    for (size_t size : {0ul, 100ul, 70000ul, 300001ul}) {
        std::string content = pattern(size, (unsigned)size);
        std::string src = dir.file(std::string(k.name) + std::to_string(size));
        write_file(src, content);
        finfo *in = entry(src, k.flag);
        std::string z = compress_file(in);
        ASSERT_EQ(inflate_all(z, k.window_bits), content) << k.name << size;
        EXPECT_EQ(in->zsize, z.size());
        EXPECT_EQ(in->bytes_done, size);
        if (size > 1000) {
            EXPECT_LT(z.size(), size / 2);
        }

        std::string copy = src + ".out";
        write_file(copy, "old contents that must go");
        finfo *out = entry(copy, k.flag);
        ASSERT_EQ(open_write_stream(out), 0);
        feed(out, z, 'w');
        EXPECT_FALSE(fip_error(out));
        EXPECT_EQ(fip_close(out), 0);
        EXPECT_EQ(read_file(copy), content) << k.name << size;
        EXPECT_EQ(out->bytes_done, size);

        finfo *test = entry(src, k.flag);
        ASSERT_EQ(fip_open(test, 't'), 0);
        feed(test, z, 't');
        EXPECT_FALSE(fip_error(test));
        EXPECT_EQ(fip_close(test), 0);
        EXPECT_EQ(test->bytes_done, size);

        finfo *same = entry(src, k.flag);
        ASSERT_EQ(fip_open(same, 'd'), 0);
        EXPECT_EQ(feed(same, z, 'd'), 0) << k.name << size;
        fip_close(same);
        if (size > 0) {
            std::string other = src + ".other";
            std::string changed = content;
            changed[size / 2] ^= 1;
            write_file(other, changed);
            finfo *diff = entry(other, k.flag);
            ASSERT_EQ(fip_open(diff, 'd'), 0);
            EXPECT_EQ(feed(diff, z, 'd'), 1) << k.name << size;
            fip_close(diff);
        }
    }
    EXPECT_EQ(einfo.errors, 0) << messages_so_far();
    EXPECT_EQ(einfo.warnings, 0) << messages_so_far();
}

// A sparse file is written back with holes; its length must come out whole
// also when its data end with zeros on a whole chunk.
TEST_P(Compressed, SparseFileKeepsItsLength)
{
    const Kind &k = GetParam();
    info.qel_extz = const_cast<char *>("/bin/gzip");
    info.qel_extunz = const_cast<char *>("/bin/gzip");
    for (size_t size : {2ul * ZCHUNK, 2ul * ZCHUNK + 100}) {
        std::string content(size, '\0');
        content.replace(10, 5, "data!");
        std::string src = dir.file(std::string("sparse") + k.name + std::to_string(size));
        write_file(src, content);
        std::string z = compress_file(entry(src, k.flag));
        std::string copy = src + ".out";
        write_file(copy, "");
        finfo *out = entry(copy, k.flag);
        out->bstatp->bst_size = size;
        out->bstatp->bst_mflags |= MF_ANY | MF_SPARSE;
        ASSERT_EQ(open_write_stream(out), 0);
        feed(out, z, 'w');
        EXPECT_EQ(fip_close(out), 0);
        EXPECT_EQ(read_file(copy), content) << k.name << size;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Compressed,
                         ::testing::Values(Kind{"zlib", FI_ZLIB, 15}, Kind{"gzip", FI_EXTZ, 16 + 15}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Streams, EmptyInputGivesACompleteZlibStreamAtOnce)
{
    write_file(dir.file("empty"), "");
    finfo *fip = entry(dir.file("empty"), FI_ZLIB);
    ASSERT_EQ(fip_open(fip, 'r'), 0);
    char buf[BLKDATASIZE];
    int n = fip_read(buf, sizeof buf, fip);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, 16);
    EXPECT_TRUE(fip_eof(fip));
    EXPECT_EQ(inflate_all(std::string(buf, n), 15), "");
    fip_close(fip);
}

std::string script(const ScratchDir &dir, const std::string &name, const std::string &text)
{
    std::string path = dir.file(name);
    write_file(path, text);
    chmod(path.c_str(), 0755);
    return path;
}

// A compressor that cannot be used while archiving: the entry is stored
// plain, compression stays off for the rest of the run, and the run is told.
TEST_F(Streams, UnusableCompressorFallsBackToPlain)
{
    std::string content = pattern(5000);
    write_file(dir.file("data"), content);
    struct Case {
        std::string compressor;
        std::vector<std::string> messages;  // in the order printed
        int errors;
    } cases[] = {
        {dir.file("missing"), {"[W259]", "[W101]"}, 0},
        {script(dir, "badinterp", "#!/nonexistent/interpreter\n"), {"[E192]", "[W101]"}, 1},
        {"", {"[W255]", "[W101]"}, 0},
    };
    for (const auto &c : cases) {
        SetUp();
        info.qel_extz = const_cast<char *>(c.compressor.c_str());
        flags.Zflag = 2;
        finfo *fip = entry(dir.file("data"), FI_EXTZ);
        ASSERT_EQ(fip_open(fip, 'r'), 0) << c.compressor;
        EXPECT_EQ(fip->fi_flags & (FI_EXTZ | FI_ZLIB), 0u);
        EXPECT_EQ(flags.Zflag, 0);
        EXPECT_EQ(joined(read_blocks(fip)), content);
        EXPECT_EQ(fip_close(fip), 0);
        std::string text = messages_so_far();
        size_t at = 0;
        for (const auto &m : c.messages) {
            at = text.find(m, at);
            EXPECT_NE(at, std::string::npos) << c.compressor << ": " << m << " in " << text;
        }
        EXPECT_EQ(einfo.errors, c.errors) << text;
        TearDown();
    }
    SetUp();
}

// A compressor that starts but fails gives a corrupted entry, reported as
// an error when the stream is closed; the run goes on.
TEST_F(Streams, CompressorFailingAtRunTimeIsAnError)
{
    write_file(dir.file("data"), pattern(100000));
    std::string fails = script(dir, "fails", "#!/bin/sh\ncat >/dev/null\nexit 3\n");
    info.qel_extz = fails.data();
    finfo *fip = entry(dir.file("data"), FI_EXTZ);
    ASSERT_EQ(fip_open(fip, 'r'), 0);
    EXPECT_EQ(fip->fi_flags & FI_EXTZ, (uint32_t)FI_EXTZ);
    EXPECT_EQ(joined(read_blocks(fip)), "");
    EXPECT_EQ(fip_close(fip), -1);
    EXPECT_NE(messages_so_far().find("[E192] \"" + dir.file("data") +
                                     "\": compression error (external compressor failed)"),
              std::string::npos)
        << messages_so_far();
}

// The decompressor named in an archive is run only when it is the
// configured compressor or one of the system's own.
TEST_F(Streams, DecompressorFromTheArchiveMustBeKnown)
{
    std::string evil = script(dir, "gzip", "#!/bin/sh\ntouch " + dir.file("ran") + "\n");
    write_file(dir.file("out"), "");
    info.qel_extunz = evil.data();
    finfo *fip = entry(dir.file("out"), FI_EXTZ);
    EXPECT_EQ(open_write_stream(fip), -1);
    EXPECT_NE(messages_so_far().find("[E088]"), std::string::npos) << messages_so_far();
    struct stat st;
    EXPECT_NE(stat(dir.file("ran").c_str(), &st), 0);

    info.qel_extz = evil.data();  // the one QELZEXTERN names is trusted
    finfo *ok = entry(dir.file("out"), FI_EXTZ);
    EXPECT_EQ(open_write_stream(ok), 0);
    fip_close(ok);
}

}  // namespace
