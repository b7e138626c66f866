// The archive block format: field layout, number fields, checksums, the
// tests on blocks read back, archive ids, long names and swapped media.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "block.h"
#include "block_state.h"
#include "blockio.h"
#include "devlist.h"
#include "driver.h"
#include "execlog.h"
#include "messages.h"
#include "options.h"
#include "params.h"

namespace {

// Each test starts from reset engine state, with qel_mode set to 't'. Tests that need another mode
// or flag set it themselves.
class BlockFormat : public ::testing::Test {
  protected:
    void SetUp() override
    {
        reset_block_state();
        qel_mode = 't';
    }
};

// offset and width come from offsetof and sizeof on the structs. want_offset and want_width are
// the byte layout on the medium.
struct FieldCase {
    const char* name;
    size_t offset, width;        // as laid out by the structs
    size_t want_offset, want_width;
};

// The header, archive-header, file-header and metadata-header views all sit in one blk. Their
// offsets are taken from the start of the whole block, so the last three begin at 256, after the
// 256-byte header.
#define HFIELD(f, off, w) {#f, offsetof(blk, hdr.f), sizeof(blkhdr::f), off, w}
#define AFIELD(f, off, w) {#f, offsetof(blk, ah.f), sizeof(ar_hdr::f), off, w}
#define FFIELD(f, off, w) {#f, offsetof(blk, fh.f), sizeof(file_hdr::f), off, w}
#define MFIELD(f, off, w) {#f, offsetof(blk, mh.f), sizeof(meta_hdr::f), off, w}

TEST_F(BlockFormat, EveryFieldSitsAtItsOffsetWithItsWidth)
{
    // Offsets from the start of the block.
    const FieldCase cases[] = {
        HFIELD(h_name, 0, 128), HFIELD(h_chk, 128, 8), HFIELD(h_alba, 136, 8),
        HFIELD(h_flba, 144, 8), HFIELD(h_time, 152, 8), HFIELD(h_bufsize, 160, 8),
        HFIELD(h_msize, 168, 8), HFIELD(h_magic, 176, 4), HFIELD(h_vol, 180, 4),
        HFIELD(h_release, 184, 4), HFIELD(h_level, 188, 4), HFIELD(h_variant, 192, 4),
        HFIELD(h_fseq, 196, 8), HFIELD(h_msize_blks, 204, 8), HFIELD(h_write_count, 212, 4),
        HFIELD(h_pid, 216, 4), HFIELD(h_used, 220, 4), HFIELD(h_os, 224, 2),
        HFIELD(h_R, 226, 1), HFIELD(h_V, 227, 1), HFIELD(h_magic_save, 228, 4),
        HFIELD(h_fseq_save, 232, 4), HFIELD(h_nonce_mac, 236, 1), HFIELD(h_filler, 237, 19),

        AFIELD(a_uid, 256, 8), AFIELD(a_gid, 264, 8), AFIELD(a_name, 272, 128),
        AFIELD(a_id, 400, 64), AFIELD(a_label, 464, 64), AFIELD(a_sysname, 528, 9),
        AFIELD(a_nodename, 537, 9), AFIELD(a_release, 546, 9), AFIELD(a_version, 555, 9),
        AFIELD(a_machine, 564, 9), AFIELD(a_est_info, 573, 100), AFIELD(a_cmdline, 673, 100),
        AFIELD(a_reserved17, 773, 17), AFIELD(a_zextern, 790, 128), AFIELD(a_unused, 918, 106),
        AFIELD(a_xname, 1024, 1024),

        FFIELD(f_lname, 256, 128), FFIELD(f_mode, 384, 8), FFIELD(f_ino, 392, 8),
        FFIELD(f_dev, 400, 8), FFIELD(f_rdev, 408, 8), FFIELD(f_nlink, 416, 8),
        FFIELD(f_uid, 424, 8), FFIELD(f_gid, 432, 8), FFIELD(f_size_lo32, 440, 8),
        FFIELD(f_atime, 448, 8), FFIELD(f_mtime, 456, 8), FFIELD(f_ctime, 464, 8),
        FFIELD(f_flags, 472, 8), FFIELD(f_fibprot, 480, 8), FFIELD(f_fibcomm, 488, 116),
        FFIELD(f_xsize_lo32, 604, 8), FFIELD(f_zdata, 612, 4), FFIELD(f_rawoffset, 616, 8),
        FFIELD(f_rawblksize, 624, 8), FFIELD(f_size_hi32, 632, 8), FFIELD(f_xsize_hi32, 640, 8),
        FFIELD(f_mflags, 648, 8), FFIELD(f_unused0, 656, 4), FFIELD(f_finder, 660, 32),
        FFIELD(f_badoffset, 692, 4), FFIELD(f_stflags, 696, 4), FFIELD(f_fctime, 700, 8),
        FFIELD(f_fbtime, 708, 8), FFIELD(f_unused, 716, 308), FFIELD(f_xname, 1024, 1024),

        MFIELD(m_type, 256, 8), MFIELD(m_last, 264, 4), MFIELD(m_unused, 268, 116),
        MFIELD(m_payload, 384, 1664),
    };
    // Every field's name is printed with its failures, so a layout change points at the field that
    // moved.
    for (const auto& c : cases) {
        EXPECT_EQ(c.offset, c.want_offset) << c.name;
        EXPECT_EQ(c.width, c.want_width) << c.name;
    }
    // The block is 2048 bytes. a_xname and f_xname fill 1024..2047, and m_payload runs from 384
    // for 1664 bytes to the same end.
    EXPECT_EQ(sizeof(blk), 2048u);
}

TEST_F(BlockFormat, NumberFieldsAreBlankPaddedHexText)
{
    struct {
        uint32_t value;
        int width;
        const char* text;
    } cases[] = {
        {0, 8, "       0"}, {0x1234, 4, "1234"}, {0xFFFFFFFF, 8, "ffffffff"},
        {0x12345, 4, "2345"},  // a 4-character field keeps the low 16 bits
        {0xab, 2, "ab"}, {7, 1, "7"}, {26, 4, "  1a"},
    };
    for (const auto& c : cases) {
        // The buffer is zero-filled, and only the width characters written are compared.
        char field[9] = {};
        tohex(field, c.value, c.width);
        EXPECT_EQ(std::string(field, size_t(c.width)), c.text);
    }

    struct {
        const char* raw;
        int width;
        uint32_t value;
    } reads[] = {
        {"  1A", 4, 26}, {"       0", 8, 0}, {"        ", 8, 0}, {"\0\0\0\0", 4, 0},
        {"  7f\0xyz", 8, 0x7f}, {"ffffffff", 8, 0xFFFFFFFF}, {"12345678", 4, 0x1234},
    };
    // Reading is case-insensitive and counts blanks and NUL bytes as zero. It stops at a NUL ("
    // 7f\0xyz" gives 0x7f) and reads only width characters ("12345678" at width 4 gives 0x1234).
    for (const auto& r : reads)
        EXPECT_EQ(fromhex(r.raw, r.width), r.value) << r.raw;

    // A width the format does not have writes nothing.
    char field[8];
    memset(field, 'x', sizeof field);
    // 3 is not one of the widths tested above (1, 2, 4 and 8).
    tohex(field, 5, 3);
    EXPECT_EQ(std::string(field, 8), "xxxxxxxx");
    // A null field reads as 0.
    EXPECT_EQ(fromhex(nullptr, 8), 0u);
}

TEST_F(BlockFormat, SixtyFourBitSizesUseTheHighFieldOnlyWhenNeeded)
{
    blk b = {};
    // A value up to 0x7FFFFFFF goes into the low field alone, so the high field's first byte keeps
    // its zero.
    put64(b.fh.f_size_lo32, b.fh.f_size_hi32, 0x7FFFFFFF);
    EXPECT_EQ(b.fh.f_size_hi32[0], '\0');
    EXPECT_EQ(get64(b.fh.f_size_lo32, b.fh.f_size_hi32), 0x7FFFFFFFu);

    // 2^31 is the smallest value that fills both fields: the high field reads 0 and the low field
    // 80000000.
    put64(b.fh.f_size_lo32, b.fh.f_size_hi32, uint64_t(1) << 31);
    EXPECT_EQ(std::string(b.fh.f_size_hi32, 8), "       0");
    EXPECT_EQ(std::string(b.fh.f_size_lo32, 8), "80000000");

    // 0x123456789 needs a nonzero high part and comes back whole.
    put64(b.fh.f_size_lo32, b.fh.f_size_hi32, 0x123456789ull);
    EXPECT_EQ(get64(b.fh.f_size_lo32, b.fh.f_size_hi32), 0x123456789ull);
}

TEST_F(BlockFormat, AllZeroBlockSumsAndVerdicts)
{
    blk b = {};
    // An all-zero block still has nonzero sums: 0x40404050 for the current sum and 0x110 for both
    // old ones.
    EXPECT_EQ(sumblock(&b), 0x40404050u);
    EXPECT_EQ(old_sumblock(&b), 0x110u);
    EXPECT_EQ(old_u_sumblock(&b), 0x110u);
    // Without Fflag, the stored 0 does not match.
    EXPECT_FALSE(chksum_ok(&b));
    // An empty block is neither a header nor a data block for hcheck.
    EXPECT_EQ(hcheck(&b), 0);
    // With Fflag a zero block passes, and chksum gives 0.
    flags.Fflag = 1;
    EXPECT_TRUE(chksum_ok(&b));
    EXPECT_EQ(chksum(&b), 0u);
}

// Fills the header fields the tests need (name, alba 7, time, magic, release, level 1) and a data
// pattern. The header checksum is left for the callers.
static blk filled_block(const char* magic, int rel = 17)
{
    blk b = {};
    puttext(b.hdr.h_name, "dir/file");
    puthex(b.hdr.h_alba, 7);
    puthex(b.hdr.h_time, 0x5f5e1000);
    memcpy(b.hdr.h_magic, magic, 4);
    puthex(b.hdr.h_release, uint32_t(rel));
    puthex(b.hdr.h_level, 1);
    for (int i = 0; i < BLKDATASIZE; i++)
        b.data[i] = char(i * 7 + 200);  // bytes above 127 make the sums differ
    return b;
}

TEST_F(BlockFormat, ChecksumsByVersionAndTheUnsignedFallback)
{
    blk b = filled_block(DATAMAGIC);
    // For release 17, chksum stores sumblock.
    puthex(b.hdr.h_chk, chksum(&b));
    EXPECT_EQ(gethex(b.hdr.h_chk), sumblock(&b));
    EXPECT_TRUE(chksum_ok(&b));
    // Flipping one bit of the data must break the check.
    b.data[100] ^= 1;
    EXPECT_FALSE(chksum_ok(&b));

    blk old = filled_block(DATAMAGIC, 15);
    puthex(old.hdr.h_chk, chksum(&old));
    // Release 15 gets old_sumblock instead.
    EXPECT_EQ(gethex(old.hdr.h_chk), old_sumblock(&old));
    // On this data the signed and unsigned old sums differ, so the acceptance of the unsigned one
    // below is a real test.
    EXPECT_NE(old_sumblock(&old), old_u_sumblock(&old));
    EXPECT_TRUE(chksum_ok(&old));

    // The unsigned sum is accepted whatever the version.
    for (int rel : {15, 17}) {
        blk u = filled_block(DATAMAGIC, rel);
        puthex(u.hdr.h_chk, old_u_sumblock(&u));
        EXPECT_TRUE(chksum_ok(&u)) << rel;
    }

    // A writer with -F stores 0; a reader without it refuses the block.
    flags.Fflag = 1;
    blk f = filled_block(DATAMAGIC);
    puthex(f.hdr.h_chk, chksum(&f));
    // With Fflag, chksum writes 0, stored as blank-padded hex.
    EXPECT_EQ(std::string(f.hdr.h_chk, 8), "       0");
    flags.Fflag = 0;
    EXPECT_FALSE(chksum_ok(&f));

    // Creating in the old format takes the old sum for new blocks too.
    qel_mode = 'c';
    flags.QHflag = 1;
    // Creating (qel_mode 'c') with QHflag set makes chksum return old_sumblock even for a
    // release-17 block.
    EXPECT_EQ(chksum(&b), old_sumblock(&b));
}

TEST_F(BlockFormat, DecryptionVerdictOverridesTheStoredSum)
{
    blk b = filled_block(DATAMAGIC);
    // checksum_report(true) makes chksum_ok pass without any stored sum.
    checksum_report(true);
    EXPECT_TRUE(chksum_ok(&b));
    puthex(b.hdr.h_chk, chksum(&b));
    // checksum_report(false) makes chksum_ok fail even with the correct sum in place.
    checksum_report(false);
    EXPECT_FALSE(chksum_ok(&b));
}

TEST_F(BlockFormat, HeaderCheckOfBlocksReadBack)
{
    // The header's time equals artime, so header and bad count as blocks of this archive.
    artime = 0x5f5e1000;
    blk header = filled_block(FHMAGIC);
    puthex(header.hdr.h_chk, chksum(&header));
    blk data = filled_block(DATAMAGIC);
    puthex(data.hdr.h_chk, chksum(&data));
    blk bad = header;
    bad.data[5] ^= 1;
    blk foreign = bad;  // another archive's damaged header still reads as one
    puthex(foreign.hdr.h_time, 1);
    blk zero = {};
    struct {
        const char* what;
        const blk* b;
        int want;
    } cases[] = {
        {"file header", &header, 1}, {"data block", &data, -1}, {"damaged header", &bad, -1},
        {"header of another archive", &foreign, 1}, {"empty block", &zero, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hcheck(c.b), c.want) << c.what;

    EXPECT_TRUE(magic_ok(&data));
    blk md = filled_block(MDMAGIC);
    // magic_ok rejects the MDMAGIC block, and eoablk is true only for EOAMAGIC or a null block.
    EXPECT_FALSE(magic_ok(&md));
    EXPECT_FALSE(eoablk(&md));
    blk end = filled_block(EOAMAGIC);
    EXPECT_TRUE(eoablk(&end));
    EXPECT_TRUE(eoablk(nullptr));
    // An artime of 0 matches any block's time. With the run's artime, the foreign block's time of
    // 1 does not match.
    EXPECT_TRUE(artime_ok(&foreign, 0));
    EXPECT_FALSE(artime_ok(&foreign, artime));
}

TEST_F(BlockFormat, ReleaseLevelIsRememberedFromTheLastBlock)
{
    blk b = filled_block(FHMAGIC, 15);
    // The block's release 15 is below 16, which gives -999. The call without a block gives 999.
    EXPECT_EQ(TestReleaseLevel(&b, 16, 0), -999);
    EXPECT_EQ(TestReleaseLevel(nullptr, 14, 2), 999);
    // archive_version keeps what the last block gave (release 15, level 1) through the call
    // without a block.
    EXPECT_EQ(archive_version, 15001);
}

TEST_F(BlockFormat, ArchiveIdFromABlockOrFromTheRun)
{
    blk b = {};
    tohex(b.hdr.h_time, 0x5f5e1000, 8);
    tohex(b.hdr.h_pid, 0x2a, 4);
    // The id is the 8 hex digits of h_time followed by the 4 of h_pid. It is also left in
    // info.archive_id.
    EXPECT_STREQ(archive_id(&b), "5f5e1000002a");
    EXPECT_STREQ(info.archive_id, "5f5e1000002a");
    // A zeroed pid field reads as 0000.
    memset(b.hdr.h_pid, 0, 4);
    tohex(b.hdr.h_time, 0x1000, 8);
    EXPECT_STREQ(archive_id(&b), "000010000000");

    info.qel_time = 0x61000000;
    info.qel_pid = 0x12345;
    // Without a block, the id comes from the run's own time and pid. The pid 0x12345 shows only
    // its low 16 bits, 2345.
    EXPECT_STREQ(archive_id(nullptr), "610000002345");
}

static std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

// For each name, namesfit sets the 128-byte short form in bname1 and decides whether the full name
// also goes into the 1024-byte extended area.
TEST_F(BlockFormat, LongNamesGetAShortFormAndTheExtendedArea)
{
    struct {
        std::string name, want_short;
        bool long_name;
    } cases[] = {
        {"short/name", "short/name", false},
        {repeat("a", 127), repeat("a", 127), false},
        // 129 characters: the short name starts after the first "/" of the last 121.
        {repeat("a", 20) + "/" + repeat("x", 100) + "/" + repeat("y", 7),
         "qeltmp/" + repeat("x", 100) + "/" + repeat("y", 7), true},
        {"top/" + repeat("z", 200), repeat("z", 127), true},
    };
    for (const auto& c : cases) {
        // static, so the stat record starts zero-filled. Only its mode is set.
        static bstat st;
        finfo f;
        finfo_init(&f, const_cast<char*>(c.name.c_str()), &st);
        st.bst_mode = S_IFREG | 0644;
        EXPECT_TRUE(namesfit(&f));
        EXPECT_EQ(std::string(f.bname1), c.want_short);
        EXPECT_EQ((f.fi_flags & FI_LONGNAME) != 0, c.long_name) << c.name;
        if (c.long_name) {
            EXPECT_EQ(std::string(f.bname3), c.name);
            // The full name and its NUL are taken from the 1024 bytes, and file data stored in the
            // area starts right after them.
            EXPECT_EQ(f.XNameBufBytesLeft, int(1024 - c.name.size() - 1));
            EXPECT_EQ(GetFileDataInXNameOffset(&f), int(c.name.size() + 1));
        } else {
            EXPECT_EQ(f.XNameBufBytesLeft, 1024);
        }
    }
}

TEST_F(BlockFormat, LongLinkTextsShareTheAreaOrAreDropped)
{
    static bstat st;
    finfo f;
    // The 304-character name and the 208-character link text are each too long for a 128-byte
    // field.
    std::string name = "dir/" + repeat("n", 300);
    std::string link = "/target/" + repeat("t", 200);
    finfo_init(&f, const_cast<char*>(name.c_str()), &st);
    f.lname = const_cast<char*>(link.c_str());
    st.bst_mode = S_IFLNK | 0777;
    ASSERT_TRUE(namesfit(&f));
    EXPECT_EQ(f.fi_flags & (FI_LONGNAME | FI_LONGLINK), uint32_t(FI_LONGNAME | FI_LONGLINK));
    // The link text follows the name's NUL in the extended area.
    EXPECT_EQ(std::string(f.bname3 + name.size() + 1), link);
    EXPECT_EQ(std::string(f.bname2), repeat("t", 127));
    // Data starts at 304 + 1 + 208 + 1 = 514, which leaves 1024 - 514 = 510 bytes.
    EXPECT_EQ(GetFileDataInXNameOffset(&f), int(name.size() + link.size() + 2));
    EXPECT_EQ(f.XNameBufBytesLeft, int(1024 - name.size() - link.size() - 2));

    // Name and link text beyond 1024 bytes: a symbolic link cannot be kept,
    // a hard link is kept as a copy without its link.
    std::string huge = "/" + repeat("h", 800);
    f.lname = const_cast<char*>(huge.c_str());
    EXPECT_FALSE(namesfit(&f));
    st.bst_mode = S_IFREG | 0644;
    // A regular file's link is cleared after namesfit, so it is set again here.
    f.lname = const_cast<char*>(huge.c_str());
    EXPECT_TRUE(namesfit(&f));
    // The hard link is dropped: lname becomes null and FI_LONGLINK is cleared.
    EXPECT_EQ(f.lname, nullptr);
    EXPECT_EQ(f.fi_flags & FI_LONGLINK, 0u);
}

TEST_F(BlockFormat, DataOutsideTheHeader)
{
    static bstat st;
    finfo f;
    finfo_init(&f, const_cast<char*>("file"), &st);
    st.bst_mode = S_IFREG | 0644;
    namesfit(&f);
    struct {
        uint32_t flags;
        uint64_t size, zsize, want;
    } cases[] = {
        {0, 5000, 0, 5000},
        {FI_INHDR, 5000, 0, 5000 - 1024},
        {FI_INHDR, 100, 0, 0},
        {FI_INHDR | FI_ZLIB, 100000, 3000, 3000 - 1024},
    };
    // With FI_INHDR, the first 1024 bytes live in the header's extended area. 5000 leaves 3976
    // outside and 100 leaves 0. With FI_ZLIB, zsize counts instead: 3000 - 1024 = 1976.
    for (const auto& c : cases) {
        f.fi_flags = c.flags;
        st.bst_size = c.size;
        f.zsize = c.zsize;
        EXPECT_EQ(get_file_size_outside_header(&f), c.want) << c.flags << " " << c.size;
    }
}

TEST_F(BlockFormat, FileHeaderDecodes)
{
    static bstat st;
    finfo f;
    std::string name = "deep/" + repeat("p", 150);
    std::string link = "../" + repeat("q", 140);
    blk b = {};
    finfo_init(&f, const_cast<char*>(name.c_str()), &st);
    f.lname = const_cast<char*>(link.c_str());
    st.bst_mode = S_IFLNK | 0777;
    ASSERT_TRUE(namesfit(&f));
    // The block is assembled field by field, as a writer would, from what namesfit produced.
    puttext(b.hdr.h_name, f.bname1);
    puthex(b.hdr.h_alba, 12);
    puthex(b.hdr.h_fseq, 3);
    memcpy(b.hdr.h_magic, FHMAGIC, 4);
    puttext(b.fh.f_lname, f.bname2);
    memcpy(b.fh.f_xname, f.bname3, XNAMESIZE);
    puthex(b.fh.f_mode, S_IFLNK | 0777);
    // Of nlink 0x10002 only 2 comes back, and of mflags 0x30021 only 0x21.
    puthex(b.fh.f_nlink, 0x10002);
    puthex(b.fh.f_uid, 501);
    puthex(b.fh.f_mtime, 0x5f000000);
    // With FI_ZLIB set, bst_size is read from the xsize pair (0x180000000) and zsize from the size
    // pair (0).
    puthex(b.fh.f_flags, f.fi_flags | FI_ZLIB);
    put64(b.fh.f_size_lo32, b.fh.f_size_hi32, 0);
    put64(b.fh.f_xsize_lo32, b.fh.f_xsize_hi32, 0x180000000ull);
    puthex(b.fh.f_mflags, 0x30021);
    puthex(b.fh.f_stflags, 0x8000);
    b.fh.f_finder[0] = 'T';
    b.fh.f_finder[31] = 0xff;

    static bstat rst;
    finfo r;
    finfo_init(&r, nullptr, &rst);
    // A fresh finfo with no name must get name and link text back in full from the extended area.
    ASSERT_TRUE(hstat(&b, &r));
    EXPECT_EQ(std::string(r.fname), name);
    EXPECT_EQ(std::string(r.lname), link);
    EXPECT_EQ(rst.bst_mode, int32_t(S_IFLNK | 0777));
    EXPECT_EQ(rst.bst_nlink, 2u);
    EXPECT_EQ(rst.bst_uid, 501u);
    EXPECT_EQ(rst.bst_mtime, 0x5f000000);
    EXPECT_EQ(rst.bst_size, 0x180000000ull);
    EXPECT_EQ(r.zsize, 0u);
    EXPECT_EQ(rst.bst_mflags, 0x21);
    EXPECT_EQ(rst.bst_flags, 0x8000u);
    EXPECT_EQ(rst.bst_finderinfo[0], 'T');
    EXPECT_EQ(rst.bst_finderinfo[31], 0xff);
    EXPECT_EQ(r.alba, 12u);
    EXPECT_EQ(r.fseq, 3u);
    EXPECT_EQ(std::string(r.bname1), std::string(f.bname1));
}

TEST_F(BlockFormat, SwappedMediaAreDetectedAndRepaired)
{
    blk good = filled_block(FHMAGIC);
    puthex(good.hdr.h_chk, chksum(&good));
    struct {
        const char* what;
        bool bytes, shorts;
    } cases[] = {{"bytes", true, false}, {"halves", false, true}, {"both", true, true}};
    for (const auto& c : cases) {
        blk b = good;
        // Each case corrupts a good block by swapping bytes, 16-bit halves, or both, which must
        // break its checksum.
        if (c.bytes)
            swapbytes(&b);
        if (c.shorts)
            swapshorts(&b);
        ASSERT_FALSE(chksum_ok(&b)) << c.what;
        blk before = b;
        // need_swap finds the kind of swap and records it in bswap and sswap, but puts the block
        // back as it came.
        EXPECT_TRUE(need_swap(&b)) << c.what;
        EXPECT_EQ(memcmp(&b, &before, sizeof b), 0) << c.what << ": the block is put back";
        EXPECT_EQ(bswap != 0, c.bytes) << c.what;
        EXPECT_EQ(sswap != 0, c.shorts) << c.what;
        // swap_blocks applies the recorded swaps and restores the original block exactly.
        swap_blocks(&b, 1);
        EXPECT_EQ(memcmp(&b, &good, sizeof b), 0) << c.what;
    }
    blk b = good;
    // An intact block needs no swap.
    EXPECT_FALSE(need_swap(&b));
}

TEST_F(BlockFormat, LabelPlaceDependsOnKindAndVersion)
{
    blk a = filled_block(ARMAGIC);
    blk f = filled_block(FHMAGIC);
    blk d = filled_block(DATAMAGIC);
    blk oldd = filled_block(DATAMAGIC, 14);
    puthex(oldd.hdr.h_level, 1);
    blk e = filled_block(EOAMAGIC);
    // The label sits in a_label of an archive header, at byte 540 of a file header, and at byte 64
    // of a data block's h_name. A release-14 data block and an end-of-archive block have no label.
    EXPECT_EQ(BlkLabelPtr(&a), a.ah.a_label);
    EXPECT_EQ(BlkLabelPtr(&f), reinterpret_cast<char*>(&f) + 256 + 284);
    EXPECT_EQ(BlkLabelPtr(&d), d.hdr.h_name + 64);
    EXPECT_EQ(BlkLabelPtr(&oldd), nullptr);
    EXPECT_EQ(BlkLabelPtr(&e), nullptr);
}

TEST_F(BlockFormat, SizeArguments)
{
    struct {
        const char* text;
        int64_t unit, want;
    } cases[] = {
        {"20k", 1024, 20}, {"2m", 2048, 1024}, {"1kt", 1, 1000}, {"0x10", 1, 16},
        {"3b", 1, 6144}, {"1g", 1048576, 1024}, {"2MT", 1000, 2000}, {"010", 1, 8},
        {"80K", 1, 81920},
    };
    for (const auto& c : cases)
        EXPECT_EQ(getsize(c.text, c.unit), c.want) << c.text;
    // Here a block is the given 512 bytes, so "4b" is 2048.
    EXPECT_EQ(getsize_with_blksize("4b", 1, 512), 2048);
}

TEST_F(BlockFormat, DeviceCycleWrapsAfterOneEmptyAnswer)
{
    savedev("/dev/a");
    savedev("/dev/b");
    EXPECT_EQ(info.devices, 2);
    EXPECT_STREQ(firstdev(), "/dev/a");
    EXPECT_STREQ(nextdev(), "/dev/b");
    // After the last device, nextdev answers null once, then starts again from the first.
    EXPECT_EQ(nextdev(), nullptr);
    EXPECT_STREQ(nextdev(), "/dev/a");
    EXPECT_STREQ(nextdev(), "/dev/b");
}

}  // namespace
