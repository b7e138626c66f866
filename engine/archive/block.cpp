// Archive block format: number and text fields, checksums, the tests that
// decide whether a block read back belongs to the archive, archive ids,
// byte-swap repair, long names and the decoding of a file header.
#include "block.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>

#include "blockio.h"
#include "create.h"
#include "messages.h"
#include "options.h"
#include "run.h"

// Zero is a wildcard in artime_ok, so until this is set hcheck does not use block times to tell
// archives apart.
uint32_t artime = 0;
long archive_version = -1;
int ck_state = 0;
// need_swap clears all three and sets bswap and sswap; swap_blocks then applies the byte swap
// before the short swap, which undoes the order in which need_swap found the repair.
int checkswap = 1, bswap = 0, sswap = 0;

// ---------------------------------------------------------------- fields

void tohex(char* field, uint32_t value, int width)
{
    // Only widths 1, 2, 4 and 8 are accepted; on any other width or a null field the message is
    // reported and the field is left as it was.
    if (field == nullptr || (width != 1 && width != 2 && width != 4 && width != 8)) {
        qel_message(34, "tohex");
        return;
    }
    static const char digits[] = "0123456789abcdef";
    // Drops digits that do not fit, e.g. width 4 and 0x12345 give "2345"; width 8 is excluded here
    // because shifting 1u by 32 is undefined.
    if (width < 8)
        value &= (1u << (4 * width)) - 1;
    // Digits go from right to left and the rest is padded with spaces; the do-while writes at
    // least one digit, so 0 at width 8 gives "       0", the same text as zero_chk.
    int i = width - 1;
    do {
        field[i--] = digits[value & 0xf];
        value >>= 4;
    } while (value != 0 && i >= 0);
    while (i >= 0)
        field[i--] = ' ';
}

// The value of each byte as a hex digit, -1 for any other byte: headers
// hold a dozen of these fields each, read for every entry.
static constexpr auto hex_values = [] {
    std::array<int8_t, 256> t{};
    for (int c = 0; c < 256; c++)
        t[size_t(c)] = -1;
    for (int c = '0'; c <= '9'; c++)
        t[size_t(c)] = int8_t(c - '0');
    for (int c = 'a'; c <= 'f'; c++)
        t[size_t(c)] = int8_t(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; c++)
        t[size_t(c)] = int8_t(c - 'A' + 10);
    return t;
}();

// Leading spaces are skipped and reading stops at the first non-hex byte, so "      1a" gives 0x1a
// and an all-NUL field gives 0; eight digits at most cannot overflow 32 bits.
uint32_t fromhex(const char* field, int width)
{
    if (field == nullptr || width < 1 || width > 8) {
        qel_message(34, "fromhex");
        return 0;
    }
    int i = 0;
    while (i < width && field[i] == ' ')
        i++;
    uint32_t value = 0;
    for (; i < width; i++) {
        int d = hex_values[(unsigned char)field[i]];
        if (d < 0)
            break;
        value = (value << 4) | uint32_t(d);
    }
    return value;
}

void puttext(char* field, int width, const char* text)
{
    // The field is zero-filled first and strncpy copies at most width - 1 bytes, so the last byte
    // always stays NUL; a null text leaves the field all zeros.
    memset(field, 0, size_t(width));
    if (text != nullptr)
        strncpy(field, text, size_t(width - 1));
}

void put64(char* lo, char* hi, uint64_t value)
{
    tohex(lo, uint32_t(value), 8);
    // Below 2^31 the high field is not touched, so it must already be zeroed: get64 reads it only
    // when its first byte is not NUL.
    if (value >= (uint64_t(1) << 31))
        tohex(hi, uint32_t(value >> 32), 8);
}

uint64_t get64(const char* lo, const char* hi)
{
    uint64_t v = fromhex(lo, 8);
    if (hi[0] != '\0')
        v |= uint64_t(fromhex(hi, 8)) << 32;
    return v;
}

// ---------------------------------------------------------------- checksums

// The sums are taken with h_chk reading "       0", so a block carries its
// own checksum without it counting in the sum.
static const char zero_chk[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', '0'};
constexpr size_t CHK_OFFSET = offsetof(blkhdr, h_chk);

// Byte sums by lane (offset modulo 4) over the whole block, with h_chk
// counted as "       0"; the straight loop keeps the hot path fast.
static void lane_sums(const blk* b, uint32_t lane[4], int32_t* signed_sum)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b);
    uint32_t l0 = 0, l1 = 0, l2 = 0, l3 = 0;
    int32_t neg = 0;  // how many bytes are above 127
    // The loop steps four bytes at a time, so BLKSIZE must be a multiple of 4; neg lets the signed
    // sum be derived, since a byte such as 0xff counts 255 unsigned but -1 signed, exactly 256
    // less.
    for (size_t i = 0; i < BLKSIZE; i += 4) {
        l0 += p[i];
        l1 += p[i + 1];
        l2 += p[i + 2];
        l3 += p[i + 3];
        neg += (p[i] >> 7) + (p[i + 1] >> 7) + (p[i + 2] >> 7) + (p[i + 3] >> 7);
    }
    uint32_t* l[4] = {&l0, &l1, &l2, &l3};
    // Each h_chk byte is swapped for its zero_chk byte in the lane of its offset; the unsigned
    // subtraction wraps, and the total modulo 2^32 is still right.
    for (size_t i = CHK_OFFSET; i < CHK_OFFSET + 8; i++) {
        unsigned char real = p[i], counted = static_cast<unsigned char>(zero_chk[i - CHK_OFFSET]);
        *l[i & 3] += uint32_t(counted) - uint32_t(real);
        neg += (counted >> 7) - (real >> 7);
    }
    lane[0] = l0;
    lane[1] = l1;
    lane[2] = l2;
    lane[3] = l3;
    if (signed_sum != nullptr)
        *signed_sum = int32_t(l0 + l1 + l2 + l3) - 256 * neg;
}

uint32_t sumblock(const blk* b)
{
    uint32_t lane[4];
    lane_sums(b, lane, nullptr);
    // Lane 0's low byte goes to the top: lane sums 0x1234, 0x56, 0x7, 0x89ab give 0x345607ab.
    return ((lane[0] & 0xff) << 24) | ((lane[1] & 0xff) << 16) | ((lane[2] & 0xff) << 8) | (lane[3] & 0xff);
}

uint32_t old_sumblock(const blk* b)
{
    uint32_t lane[4];
    int32_t sum;
    lane_sums(b, lane, &sum);
    return uint32_t(sum);
}

uint32_t old_u_sumblock(const blk* b)
{
    uint32_t lane[4];
    lane_sums(b, lane, nullptr);
    return lane[0] + lane[1] + lane[2] + lane[3];
}

long block_version(const blk* b)
{
    // Both fields are parsed as hex, so a release field "10" and level "0" give 16 * 1000 + 0 =
    // 16000, which is NEWSUM_VERSION.
    return long(gethex(b->hdr.h_release)) * 1000 + long(gethex(b->hdr.h_level));
}

uint32_t chksum(const blk* b)
{
    if (flags.Fflag)
        return 0;
    // In mode 'c' with QHflag set, the signed sum is used even for blocks at or above
    // NEWSUM_VERSION.
    bool old_format_writer = qel_mode == 'c' && flags.QHflag;
    if (block_version(b) >= NEWSUM_VERSION && !old_format_writer)
        return sumblock(b);
    return old_sumblock(b);
}

uint32_t u_chksum(const blk* b)
{
    return flags.Fflag ? 0 : old_u_sumblock(b);
}

bool chksum_ok(const blk* b)
{
    if (b == nullptr) {
        qel_message(34, "chksum_ok");
        return false;
    }
    // A buffer that failed its MAC is refused even when checksums are off.
    if (ck_state == 2)
        return false;
    if (flags.Fflag)
        return true;
    // A good decryption verdict makes the stored sum irrelevant.
    if (ck_state == 1)
        return true;
    uint32_t stored = gethex(b->hdr.h_chk);
    // Either the sum the block's version selects or the plain unsigned byte sum is accepted.
    return stored == chksum(b) || stored == u_chksum(b);
}

void checksum_report(bool ok)
{
    ck_state = ok ? 1 : 2;
}

// ---------------------------------------------------------------- block tests

bool is_magic(const blk* b, const char* magic)
{
    // Exactly four bytes are compared, so the magic field needs no terminator.
    return memcmp(b->hdr.h_magic, magic, 4) == 0;
}

bool artime_ok(const blk* b, uint32_t time)
{
    return time == 0 || gethex(b->hdr.h_time) == time;
}

bool magic_ok(const blk* b)
{
    if (b == nullptr) {
        qel_message(34, "magic_ok");
        return false;
    }
    // Only these four kinds pass; a block marked MDMAGIC or CRYPTMAGIC fails this test.
    return is_magic(b, ARMAGIC) || is_magic(b, FHMAGIC) || is_magic(b, DATAMAGIC) || is_magic(b, EOAMAGIC);
}

bool eoablk(const blk* b)
{
    if (b == nullptr) {
        qel_message(34, "eoablk");
        // A missing block is treated as the end of the archive.
        return true;
    }
    return is_magic(b, EOAMAGIC);
}

bool allzero(const blk* b)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b);
    for (size_t i = 0; i < BLKSIZE; i++)
        if (p[i] != 0)
            return false;
    return true;
}

int hcheck(const blk* b)
{
    bool time_ok = artime_ok(b, artime);
    // Gives 1 for a file header, 0 for an all-zero block and -1 otherwise; a failed checksum on a
    // block whose time matches artime returns 0 or -1 without looking at the magic.
    if (!chksum_ok(b) && time_ok)
        return allzero(b) ? 0 : -1;
    if (is_magic(b, FHMAGIC))
        return 1;
    return allzero(b) ? 0 : -1;
}

long TestReleaseLevel(const blk* b, int rel, int lev)
{
    // A null block reuses the last version read; e.g. an archive at 16002 tested against release
    // 16, level 0 gives 2, so a result of zero or more means at or after that level.
    if (b != nullptr)
        archive_version = block_version(b);
    else if (archive_version == -1)
        qel_message(34, "TestReleaseLevel");
    return archive_version - (long(rel) * 1000 + lev);
}

const char* archive_id(const blk* b)
{
    // The id is kept in one static buffer and also copied into info.archive_id, so each call
    // replaces the previous result.
    static char id[13];
    if (b != nullptr) {
        memcpy(id, b->hdr.h_time, 8);
        if (b->hdr.h_pid[0] == '\0')
            memcpy(id + 8, "0000", 4);
        else
            memcpy(id + 8, b->hdr.h_pid, 4);
    } else {
        // Built from this run's time and the low 16 bits of its pid; a zero in either is reported
        // and done() is called.
        uint32_t t = uint32_t(info.qel_time);
        uint32_t pid = uint32_t(info.qel_pid) & 0xffff;
        if (t == 0 || pid == 0) {
            qel_message(34, "archive_id");
            done();
        }
        tohex(id, t, 8);
        tohex(id + 8, pid, 4);
    }
    id[12] = '\0';
    // tohex pads with spaces, so a pid of 0x1f first reads "  1f" and ends as "001f".
    for (int i = 0; i < 12; i++)
        if (id[i] == ' ')
            id[i] = '0';
    memcpy(info.archive_id, id, 13);
    return id;
}

// ---------------------------------------------------------------- byte swaps

void swapbytes(blk* b)
{
    // Swapping each pair twice restores the block; swapshorts below is likewise its own inverse.
    unsigned char* p = reinterpret_cast<unsigned char*>(b);
    for (size_t i = 0; i < BLKSIZE; i += 2) {
        unsigned char t = p[i];
        p[i] = p[i + 1];
        p[i + 1] = t;
    }
}

void swapshorts(blk* b)
{
    unsigned char* p = reinterpret_cast<unsigned char*>(b);
    for (size_t i = 0; i < BLKSIZE; i += 4) {
        unsigned char t0 = p[i], t1 = p[i + 1];
        p[i] = p[i + 2];
        p[i + 1] = p[i + 3];
        p[i + 2] = t0;
        p[i + 3] = t1;
    }
}

static bool block_passes(const blk* b)
{
    return chksum_ok(b) && magic_ok(b);
}

bool need_swap(blk* b)
{
    // The block goes through bytes-swapped, both-swapped, shorts-swapped and is then back to its
    // original bytes; a later pass overrides an earlier one, so shorts alone beats both, which
    // beats bytes alone.
    checkswap = 0;
    bswap = 0;
    sswap = 0;
    // Try the three repairs in turn on the block itself, putting it back
    // after each; the order decides which repair wins when more than one
    // would pass.
    swapbytes(b);
    if (block_passes(b))
        bswap = 1;
    swapshorts(b);
    if (block_passes(b)) {
        // Both swaps together: the repair must undo both.
        bswap = 1;
        sswap = 1;
    }
    swapbytes(b);
    if (block_passes(b)) {
        bswap = 0;
        sswap = 1;
    }
    swapshorts(b);
    return bswap || sswap;
}

void swap_blocks(blk* blocks, int count)
{
    for (int i = 0; i < count; i++) {
        if (bswap)
            swapbytes(&blocks[i]);
        if (sswap)
            swapshorts(&blocks[i]);
    }
}

// ---------------------------------------------------------------- long names

void short_name(const char* name, char* out)
{
    size_t len = strlen(name);
    // Names up to 127 characters are copied whole with their NUL.
    if (len + 1 <= 128) {
        memcpy(out, name, len + 1);
        return;
    }
    // Otherwise the part after the first slash among the last 121 characters follows "qeltmp/", at
    // most 7 + 120 characters plus NUL; with no slash, the last 127 characters and the NUL are
    // kept, e.g. characters 73 to 199 of a 200-character name.
    const char* tail = name + len - 121;
    const char* slash = strchr(tail, '/');
    if (slash != nullptr) {
        strcpy(out, "qeltmp/");
        strcat(out, slash + 1);
    } else {
        memcpy(out, name + len - 127, 128);
    }
}

// One set of name buffers for the archive's own record and one for the
// entry in hand: the passes handle one entry at a time, and the archive's
// name must survive while entries are written.
struct name_buffers {
    char bname1[128];
    char bname2[128];
    char bname3[XNAMESIZE];
};
static name_buffers archive_names, entry_names;

static void attach_name_buffers(finfo* fip)
{
    if (fip->bname1 != nullptr && fip->bname2 != nullptr && fip->bname3 != nullptr)
        return;
    // afile always gets the archive's buffers and every other finfo the shared entry buffers.
    name_buffers& nb = fip == &afile ? archive_names : entry_names;
    fip->bname1 = nb.bname1;
    fip->bname2 = nb.bname2;
    fip->bname3 = nb.bname3;
}

bool namesfit(finfo* fip)
{
    attach_name_buffers(fip);
    memset(fip->bname3, 0, XNAMESIZE);
    fip->fi_flags &= ~uint32_t(FI_LONGNAME | FI_LONGLINK);
    const char* name = fip->fname != nullptr ? fip->fname : "";
    size_t n = strlen(name) + 1;
    int room = XNAMESIZE;
    size_t used = 0;
    // A name over 127 characters goes whole into bname3; a 300-character name leaves room 723 and
    // used 301, and one capped at 1024 keeps 1023 characters with the NUL from the memset.
    if (n > 128) {
        if (n > XNAMESIZE) {
            // A path is at most 1023 characters; keep what fits.
            n = XNAMESIZE;
        }
        memcpy(fip->bname3, name, n - 1);
        fip->fi_flags |= FI_LONGNAME;
        room -= int(n);
        used = n;
    }
    short_name(name, fip->bname1);

    fip->bname2[0] = '\0';
    bool ok = true;
    // A long link is stored after the name in bname3 with its short form in bname2; when it cannot
    // fit, it is dropped and the result is false only for a symlink.
    if (fip->lname != nullptr && fip->lname[0] != '\0') {
        size_t m = strlen(fip->lname) + 1;
        if (m <= 128) {
            memcpy(fip->bname2, fip->lname, m);
        } else if (used + m <= XNAMESIZE) {
            memcpy(fip->bname3 + used, fip->lname, m);
            fip->fi_flags |= FI_LONGLINK;
            room -= int(m);
            short_name(fip->lname, fip->bname2);
        } else {
            qel_message(136, name, fip->lname);
            bool symlink = fip->bstatp != nullptr && S_ISLNK(fip->bstatp->bst_mode);
            fip->lname = nullptr;
            ok = !symlink;
        }
    }
    fip->XNameBufBytesLeft = room;
    return ok;
}

int GetFileDataInXNameOffset(const finfo* fip)
{
    // The offset just past the stored names, e.g. 301 after a 300-character long name with no long
    // link.
    int off = 0;
    if (fip->fi_flags & FI_LONGNAME)
        off += int(strlen(fip->bname3 + off)) + 1;
    if (fip->fi_flags & FI_LONGLINK)
        off += int(strlen(fip->bname3 + off)) + 1;
    return off;
}

uint64_t get_file_size_outside_header(const finfo* fip)
{
    // Compressed entries count their compressed size; with FI_INHDR the start of the data sits in
    // the header's xname after the names, e.g. 2000 bytes at offset 301 leave 2000 - 723 = 1277
    // outside.
    uint64_t stored = (fip->fi_flags & (FI_EXTZ | FI_ZLIB)) ? fip->zsize : fip->bstatp->bst_size;
    if (!(fip->fi_flags & FI_INHDR))
        return stored;
    uint64_t room = uint64_t(XNAMESIZE - GetFileDataInXNameOffset(fip));
    return stored > room ? stored - room : 0;
}

// ---------------------------------------------------------------- file headers

int hstat(blk* b, finfo* fip)
{
    static char name_buf[XNAMESIZE + 1];
    static char link_buf[XNAMESIZE + 1];

    // A header without a name takes it from the block that follows, unless
    // that block begins the next buffer of a stream: the header could not
    // be read again, so it stays nameless and the entry is passed over.
    bool next_in_reach = !ar_ispipe() || (ar_tell() + 1) % blocks_per_buffer() != 0;
    if (b->hdr.h_name[0] == '\0' && next_in_reach) {
        char next_name[128];
        blk* nb = ar_next();
        ar_read(fip);
        memcpy(next_name, nb->hdr.h_name, 128);
        // The name is copied out before stepping back, and b is taken again from ar_seek so the
        // header fields below come from the block read after the step back.
        b = ar_seek(-1, 1);
        ar_read(fip);
        memcpy(b->hdr.h_name, next_name, 128);
        b->hdr.h_name[127] = '\0';
    }

    const file_hdr& f = b->fh;
    bstat* sp = fip->bstatp;
    sp->bst_mode = int32_t(gethex(f.f_mode));
    sp->bst_ino = gethex(f.f_ino);
    sp->bst_dev = gethex(f.f_dev);
    sp->bst_rdev = gethex(f.f_rdev);
    // Link count and mflags keep only their low 16 bits; times are read as signed 32-bit seconds
    // with no nanoseconds.
    sp->bst_nlink = gethex(f.f_nlink) & 0xffff;
    sp->bst_uid = gethex(f.f_uid);
    sp->bst_gid = gethex(f.f_gid);
    sp->bst_atime = int32_t(gethex(f.f_atime));
    sp->bst_mtime = int32_t(gethex(f.f_mtime));
    sp->bst_ctime = int32_t(gethex(f.f_ctime));
    sp->bst_atime_ns = sp->bst_mtime_ns = sp->bst_ctime_ns = 0;
    sp->bst_fctime = int32_t(gethex(f.f_fctime));
    sp->bst_btime = int32_t(gethex(f.f_fbtime));
    sp->bst_flags = gethex(f.f_stflags);
    sp->bst_mflags = int32_t(gethex(f.f_mflags) & 0xffff);
    memcpy(sp->bst_finderinfo, f.f_finder, sizeof f.f_finder);

    fip->fi_flags = gethex(f.f_flags);
    fip->alba = gethex(b->hdr.h_alba);
    fip->fseq = gethex(b->hdr.h_fseq);
    fip->too_big = 0;

    uint64_t size = get64(f.f_size_lo32, f.f_size_hi32);
    // For compressed entries the size fields hold the compressed size and the xsize fields the
    // full size; otherwise zsize equals the size.
    if (fip->fi_flags & (FI_EXTZ | FI_ZLIB)) {
        fip->zsize = size;
        size = get64(f.f_xsize_lo32, f.f_xsize_hi32);
    } else {
        fip->zsize = size;
    }
    sp->bst_size = size;

    if (fip->fi_flags & FI_RAWDEV)
        set_raw_geometry(int64_t(int32_t(gethex(f.f_rawoffset))), gethex(f.f_rawblksize));

    size_t pos = 0;
    // The buffers hold XNAMESIZE + 1 bytes, so a full unterminated xname still gets a NUL; pos
    // points past the long name, where a long link begins.
    if (fip->fi_flags & FI_LONGNAME) {
        size_t n = strnlen(f.f_xname, XNAMESIZE);
        memcpy(name_buf, f.f_xname, n);
        name_buf[n] = '\0';
        pos = n + 1;
    } else {
        size_t n = strnlen(b->hdr.h_name, 128);
        memcpy(name_buf, b->hdr.h_name, n);
        name_buf[n] = '\0';
    }
    if ((fip->fi_flags & FI_LONGLINK) && pos < XNAMESIZE) {
        size_t n = strnlen(f.f_xname + pos, XNAMESIZE - pos);
        memcpy(link_buf, f.f_xname + pos, n);
        link_buf[n] = '\0';
    } else {
        size_t n = strnlen(f.f_lname, 128);
        memcpy(link_buf, f.f_lname, n);
        link_buf[n] = '\0';
    }
    // fname and lname point into static buffers that the next hstat overwrites; namesfit then
    // rebuilds the bname fields, and 0 is returned only when a symlink's target cannot be stored.
    fip->fname = name_buf;
    fip->lname = link_buf[0] != '\0' ? link_buf : nullptr;
    return namesfit(fip);
}

// ---------------------------------------------------------------- labels

char* BlkLabelPtr(blk* b)
{
    // Archive headers always carry a label; from LABEL_VERSION on, file headers keep it in the
    // last 64 bytes of f_fibcomm and data blocks in bytes 64 to 127 of h_name.
    if (is_magic(b, ARMAGIC))
        return b->ah.a_label;
    if (block_version(b) >= LABEL_VERSION) {
        if (is_magic(b, FHMAGIC))
            return b->fh.f_fibcomm + sizeof b->fh.f_fibcomm - LABELSIZE;
        if (is_magic(b, DATAMAGIC))
            return b->hdr.h_name + LABELSIZE;
    }
    return nullptr;
}
