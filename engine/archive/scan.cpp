// The reading loop, the metadata reader and the data of one entry as the
// reading passes take it.
#include "scan.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>

#include "block.h"
#include "blockio.h"
#include "extract.h"
#include "fileinfo.h"
#include "macmeta.h"
#include "messages.h"
#include "options.h"
#include "params.h"
#include "run.h"
#include "select.h"
#include "signals.h"
#include "streams.h"
#include "syscalls.h"
#include "translate.h"
#include "verbose.h"
#include "walk.h"
#include "writers.h"

// The entry record of the loop, reused for every entry.
static bstat scan_stat;
static finfo scan_entry;

// Where the metadata reader stands.
struct md_reader {
    blk *block;      // current block of the item, none when no item is open
    finfo *fip;
    int pos;         // read position in the block's payload
    int left;        // payload bytes left in the block
    bool ended;
};
static md_reader md_read;

// Set when a reader met a block that is not its own and left it for the
// reading loop. The loop then takes the block in hand instead of the next
// one: stepping back is impossible on a stream when that block began a new
// buffer.
static bool block_held;

static void hold_block() { block_held = true; }

static blk *next_block()
{
    if (!block_held)
        return ar_next();
    block_held = false;
    return ar_seek(0, 1);
}

// Reads the block that a reader of one entry moved to; true when it is a
// block of the given kind of that entry.  Any other block is left for the
// reading loop, which counts its errors when it takes it in hand.
static bool read_part(blk *bp, finfo *fip, const char *magic, uint32_t seq)
{
    uint32_t errs = fip->chkerrs, flags_before = fip->fi_flags, flba = fip->flba;
    int32_t run_errs = einfo.chkerr;
    ar_read(fip);
    if (is_magic(bp, magic) && gethex(bp->hdr.h_fseq) == seq)
        return true;
    fip->chkerrs = errs;
    fip->fi_flags = flags_before;
    fip->flba = flba;
    einfo.chkerr = run_errs;
    hold_block();
    return false;
}

static void clear_block_errors(finfo *fip)
{
    fip->fi_flags &= ~uint32_t(FI_CHKERR | FI_SEQERR);
    fip->chkerrs = 0;
}

// Reads the block the loop stands on, for an entry expecting block 0.
static blk *read_current(blk *bp, finfo *fip)
{
    fip->flba = 0;
    clear_block_errors(fip);
    ar_read(fip);
    return bp;
}

void print_scan_errors(finfo *fip)
{
    if (fip->fi_flags & FI_CHKERR)
        qel_message(33, fip->fname, long(fip->chkerrs));
    if (fip->fi_flags & FI_SEQERR)
        qel_message(10, fip->fname);
}

void missing(const char *name)
{
    qel_message(68, name);
}

bool AllSpecifiedRawFilesExtracted()
{
    for (sSpecifiedRawDev *d = specified_raw_devices; d != nullptr; d = d->Next)
        if (!d->Accessed)
            return false;
    return true;
}

bool bdiff(const void *a, const void *b, int n)
{
    return n > 0 && memcmp(a, b, size_t(n)) != 0;
}

// In mode x an interrupt ends the run once the entry in hand, with its
// metadata, is complete.
static void interrupt_point()
{
    sig_poll();
    if (qel_mode == 'x' && SIGINT_flag) {
        extract_finish();
        done();
    }
}

// ---------------------------------------------------------------- damage

// The entry whose header the loop decoded last, from its header to the
// next one.  Its block errors are reported once its data are read; what
// its metadata blocks, or blocks lost behind it, add is reported when the
// next header or the end block shows up.
struct entry_in_hand {
    bool open;
    std::string name;
    uint32_t seq;
    bool ends_marked;      // its data end at a block that is not full
    bool lost;             // reported as lost: its blocks pass without a word
    bool seq_reported;
    uint32_t chkerrs;      // not reported yet
    bool seqerr;           // not reported yet
    long offset;           // reader's address less the archive's, at the header
    int volume;
};
static entry_in_hand hand;

// What a search for the next file header passed over.
struct passed_over {
    bool own;                                 // blocks of the entry in hand
    uint32_t unclaimed;                       // damaged, empty or unknown blocks
    std::map<uint32_t, std::string> names;    // later entries, by their blocks' names
};
static passed_over passed;

// Set when take_entry_data read the data of the entry in hand.
static bool data_taken;

// Sequence number the first file header should carry: 1 when the reading
// started at the archive header, 0 when that is not known.
static uint32_t first_seq;

static bool block_good(const blk *bp, const finfo *fip)
{
    return !(fip->fi_flags & FI_CHKERR) && artime_ok(bp, artime);
}

static bool entry_part(const blk *bp)
{
    return is_magic(bp, DATAMAGIC) || is_magic(bp, MDMAGIC);
}

// How far the reader's own block address runs ahead of the archive's, on
// a block that passed its checksum; a drop between two such blocks is the
// number of blocks lost between them.
static long address_offset(const blk *bp)
{
    return long(ar_tell()) - long(gethex(bp->hdr.h_alba));
}

// The last file header read undamaged (at first the archive header): where
// the archive's addresses stand against the reader's, on which volume, and
// which archive it belongs to. An end block is this archive's end only
// where it continues from there.
struct last_header {
    bool known;
    long offset;     // as address_offset
    int volume;      // the reader's
    char hvol[4], time[8], pid[4];  // its own volume and archive id
};
static last_header ref;

// Where the reading passed a misplaced end block of this archive that
// tells where the archive ends (a reader's address), -1 for none.
static long end_at;

static void note_header(const blk *bp, long offset)
{
    ref.known = true;
    ref.offset = offset;
    ref.volume = ar_vol();
    memcpy(ref.hvol, bp->hdr.h_vol, sizeof ref.hvol);
    memcpy(ref.time, bp->hdr.h_time, sizeof ref.time);
    memcpy(ref.pid, bp->hdr.h_pid, sizeof ref.pid);
}

static bool same_archive(const blk *bp)
{
    if (!ref.known)
        return artime_ok(bp, artime);
    return memcmp(ref.time, bp->hdr.h_time, sizeof ref.time) == 0 &&
           memcmp(ref.pid, bp->hdr.h_pid, sizeof ref.pid) == 0;
}

// Whether the reading ends at this block. An end block of another archive,
// or one of this archive at another place than where the blocks read so
// far lead, is damage like any other block, as long as more of this
// archive follows it; then the reading goes on, up to where that end
// block says the archive ends. One with nothing behind it is the end, the
// blocks lost before it counted.
static bool archive_ends(const blk *bp, const finfo *fip)
{
    if (end_at >= 0 && long(ar_tell()) >= end_at)
        return true;
    if (!eoablk(bp))
        return false;
    if (fip->fi_flags & FI_CHKERR)
        return true;  // nothing of it can be checked
    if (!same_archive(bp))
        return false;
    if (!ref.known)
        return true;
    uint32_t hvol = gethex(bp->hdr.h_vol), ref_hvol = gethex(ref.hvol);
    bool volume_fits = ar_vol() == ref.volume ? hvol == ref_hvol : hvol > ref_hvol;
    if (volume_fits && address_offset(bp) == ref.offset)
        return true;
    if (!ar_archive_follows())
        return true;
    long at = long(gethex(bp->hdr.h_alba)) + ref.offset;
    if (volume_fits && at > long(ar_tell()))
        end_at = at;
    return false;
}

static void take_errors(finfo *fip)
{
    hand.chkerrs += fip->chkerrs;
    if (fip->fi_flags & FI_SEQERR)
        hand.seqerr = true;
    clear_block_errors(fip);
}

static void report_hand()
{
    if (hand.lost) {
        hand.chkerrs = 0;
        hand.seqerr = false;
        return;
    }
    if (hand.chkerrs > 0)
        qel_message(33, hand.name.c_str(), long(hand.chkerrs));
    if (hand.seqerr && !hand.seq_reported) {
        qel_message(10, hand.name.c_str());
        hand.seq_reported = true;
    }
    hand.chkerrs = 0;
    hand.seqerr = false;
}

static std::string block_name(const blk *bp)
{
    return std::string(bp->hdr.h_name, strnlen(bp->hdr.h_name, sizeof bp->hdr.h_name));
}

static void note_passed(const blk *bp, const finfo *fip)
{
    uint32_t seq = gethex(bp->hdr.h_fseq);
    if (block_good(bp, fip) && entry_part(bp)) {
        if (hand.open && seq == hand.seq) {
            passed.own = true;
            return;
        }
        if (seq > (hand.open ? hand.seq : 0)) {
            passed.names.insert_or_assign(seq, block_name(bp));
            return;
        }
    }
    // A damaged file header most likely still tells whose it was; a name
    // from an undamaged block of the entry wins.
    if (is_magic(bp, FHMAGIC) && seq > (hand.open ? hand.seq : 0))
        passed.names.emplace(seq, block_name(bp));
    passed.unclaimed++;
}

// Called on the next file header or the end block, before anything of it
// is used: settles what happened to the entry in hand since its report,
// and returns how many entries were lost before the block.
static uint32_t settle_hand(const blk *bp, const finfo *fip, bool end)
{
    bool header = !end;
    uint32_t seq = header ? gethex(bp->hdr.h_fseq) : 0;
    uint32_t before = hand.open ? hand.seq + 1 : first_seq;
    uint32_t lost = header && before > 0 && seq > before ? seq - before : 0;
    long lost_blocks = 0;
    // Across a change of volume only an end block is measured: a volume
    // that ended early moves the addresses of the next one.
    if (hand.open && block_good(bp, fip) && (ar_vol() == hand.volume || eoablk(bp)))
        lost_blocks = std::max(0L, hand.offset - address_offset(bp));
    bool explained = hand.lost || hand.seqerr || hand.seq_reported;
    if (hand.open && !hand.lost && hand.ends_marked) {
        if (passed.own)
            hand.seqerr = true;
        // With no entry missing, whatever lay or lacked between this
        // entry's blocks and the next header was the end of its data or
        // metadata.
        if (header && lost == 0) {
            hand.chkerrs += passed.unclaimed;
            if (lost_blocks > 0)
                hand.seqerr = true;
        }
    }
    if (hand.open)
        report_hand();
    if (!header) {
        // Entries whose blocks came by without their header are lost. For
        // blocks lost before the end block nothing tells whether they were
        // this entry's or whole entries of their own.
        for (const auto &n : passed.names)
            qel_message(280, n.second.c_str());
        long end_loss = lost_blocks + long(passed.unclaimed);
        if (passed.names.empty() && !explained && end_loss > 0)
            qel_message(282, end_loss, hand.open ? hand.name.c_str() : "archive header");
    }
    return lost;
}

// Every entry takes at least its header block, so no more entries can be
// lost before a header than blocks lie before it, by its own address or by
// the reader's. A gap beyond that is a damaged sequence number whose
// checksum still holds, not a count of anything.
static bool gap_can_be_real(uint32_t lost, const blk *bp, bool good)
{
    uint64_t room = uint64_t(std::max<int32_t>(ar_tell(), 0));
    if (good)
        room = std::max<uint64_t>(room, gethex(bp->hdr.h_alba));
    return lost <= room;
}

// The entries lost before the header just decoded: those whose other
// blocks tell their names by name, the rest by number, or as an unknown
// number when the gap cannot be real. Only the names found are gone
// through: a damaged sequence number may claim billions.
static void report_lost(uint32_t lost, bool real, uint32_t seq, const char *next)
{
    long unnamed = long(lost);
    for (auto it = passed.names.lower_bound(seq - lost); it != passed.names.end() && it->first < seq; ++it) {
        qel_message(280, it->second.c_str());
        unnamed--;
    }
    if (unnamed > 0)
        qel_message(281, real ? std::to_string(unnamed).c_str() : "an unknown number of", next);
}

static bool known_type(const finfo *fip)
{
    switch (fip->bstatp->bst_mode & S_IFMT) {
    case S_IFREG: case S_IFDIR: case S_IFLNK: case S_IFCHR: case S_IFBLK: case S_IFIFO:
    case S_IFSOCK: case 0x9000:
        return true;
    default:
        return false;
    }
}

static bool bears_data(const finfo *fip)
{
    if (fip->fi_flags & FI_RAWDEV)
        return true;
    int type = fip->bstatp->bst_mode & S_IFMT;
    return (type == S_IFREG || type == 0x9000) && fip->lname == nullptr;
}

// Whether the data of an entry end at their first block that is not full.
// Old-format blocks end them at the stored size instead, except for a
// compressed entry: its writer could not know that size when it wrote the
// header and left it 0, while its blocks tell their fill all the same.
static bool ends_at_short_block(const blk *bp, const finfo *fip)
{
    if (block_version(bp) >= NEWSUM_VERSION)
        return true;
    return (fip->fi_flags & (FI_EXTZ | FI_ZLIB)) && fip->zsize == 0;
}

static void open_hand(const blk *bp, const finfo *fip, long offset)
{
    hand.open = true;
    hand.name = fip->fname ? fip->fname : "";
    hand.seq = fip->fseq;
    hand.ends_marked = ends_at_short_block(bp, fip);
    hand.lost = false;
    hand.seq_reported = false;
    hand.chkerrs = 0;
    hand.seqerr = false;
    hand.offset = offset;
    hand.volume = ar_vol();
    passed = passed_over{};
    data_taken = false;
}

// Reads blocks from bp on until a usable file header or the end of the
// archive (end set).
static blk *search(blk *bp, finfo *fip, bool *end)
{
    bool own = block_good(bp, fip) && entry_part(bp) && hand.open &&
               gethex(bp->hdr.h_fseq) == hand.seq;
    if (!own && !flags.QVflag)
        qel_message(11);
    for (;;) {
        note_passed(bp, fip);
        bp = read_current(next_block(), fip);
        *end = archive_ends(bp, fip);
        if (*end || hcheck(bp) == 1)
            return bp;
    }
}

void scan(scan_handler handler)
{
    finfo *fip = &scan_entry;
    finfo_init(fip, nullptr, &scan_stat);
    clear_tree();
    block_held = false;
    hand = entry_in_hand{};
    passed = passed_over{};
    ref = last_header{};
    end_at = -1;
    blk *start = ar_seek(0, 1);
    first_seq = is_magic(start, ARMAGIC) && chksum_ok(start) ? 1 : 0;
    if (chksum_ok(start) && artime_ok(start, artime))
        note_header(start, address_offset(start));

    for (;;) {
        blk *bp = read_current(next_block(), fip);
        bool end = archive_ends(bp, fip);
        if (!end && hcheck(bp) != 1) {
            bool mine = hand.open && is_magic(bp, MDMAGIC) && gethex(bp->hdr.h_fseq) == hand.seq;
            if (mine) {
                if (qel_mode == 'x' && !hand.lost) {
                    restore_md(bp, fip);
                    if (entry_was_extracted())
                        s_chflags(fip->fname, fip->bstatp->bst_flags);
                } else {
                    restore_md(bp, nullptr);
                }
                take_errors(fip);
                continue;
            }
            bp = search(bp, fip, &end);
        }
        uint32_t lost = settle_hand(bp, fip, end);
        if (end)
            break;

        bool good = block_good(bp, fip);
        bool gap_real = lost == 0 || gap_can_be_real(lost, bp, good);
        long offset = good ? address_offset(bp) : hand.offset;
        if (good)
            note_header(bp, offset);
        bool header_bad = fip->fi_flags & FI_CHKERR;
        uint32_t header_errs = fip->chkerrs;
        hstat(bp, fip);
        if (lost > 0)
            report_lost(lost, gap_real, fip->fseq, fip->fname);
        interrupt_point();
        open_hand(bp, fip, offset);
        fip->skip_reason = nullptr;
        fip->skip_msg_flag = 0;
        if (header_bad)
            qel_message(33, fip->fname, long(header_errs));
        if (!known_type(fip)) {
            // A header whose checksum holds but whose file type no writer
            // makes: nothing of it can be trusted.
            qel_message(280, fip->fname);
            hand.lost = true;
            continue;
        }

        fip->flba = 1;
        clear_block_errors(fip);
        if (!info.stdin_pathlist && qel_mode != 'g' && !selected(fip)) {
            print_skip_msg(fip);
        } else {
            fip->type = path_type(fip);
            if (fip->type == PT_DONE && AllSpecifiedRawFilesExtracted())
                break;
            if (translate(fip))
                handler(bp, fip);
            print_skip_msg(fip);
        }
        if (qel_mode == 'g')
            break;
        // Data the pass did not want are read all the same: their damage
        // is the archive's.
        if (bears_data(fip) && !data_taken) {
            bool stopped;
            take_entry_data(bp, fip, 0, &stopped);
        }
        print_scan_errors(fip);
        if (fip->fi_flags & FI_SEQERR)
            hand.seq_reported = true;
        clear_block_errors(fip);
    }
    interrupt_point();
    einfo.done_reading = 1;
    if (qel_mode != 'g' && nmatched < nnodes)
        nodes_ignored(missing);
}

// ---------------------------------------------------------------- metadata

void restore_md(blk *bp, finfo *fip)
{
    md_read.block = bp;
    md_read.fip = fip;
    md_read.pos = 0;
    md_read.left = std::min<int>(int(gethex(bp->hdr.h_used)), MD_PAYLOADSIZE);
    md_read.ended = false;
    if (fip != nullptr && qel_mode == 'x' && entry_was_extracted()) {
        writers_settle();
        extract_metadata(fip, gethex(bp->mh.m_type));
    }
    // Whatever the restorer left of the item is passed over.
    char rest[1024];
    while (read_md(rest, sizeof rest) > 0) {
    }
    md_read.block = nullptr;
}

int read_md(void *buffer, int length)
{
    char *out = static_cast<char *>(buffer);
    int copied = 0;
    while (copied < length && md_read.block != nullptr && !md_read.ended) {
        if (md_read.left > 0) {
            int n = std::min(md_read.left, length - copied);
            memcpy(out + copied, md_read.block->mh.m_payload + md_read.pos, size_t(n));
            md_read.pos += n;
            md_read.left -= n;
            copied += n;
            continue;
        }
        if (gethex(md_read.block->mh.m_last) != 0) {
            md_read.ended = true;
            break;
        }
        finfo *fip = md_read.fip != nullptr ? md_read.fip : &scan_entry;
        blk *bp = ar_next();
        if (!read_part(bp, fip, MDMAGIC, gethex(md_read.block->hdr.h_fseq))) {
            // The item ends before its last block.
            fip->fi_flags |= FI_SEQERR;
            md_read.ended = true;
            break;
        }
        md_read.block = bp;
        md_read.pos = 0;
        md_read.left = std::min<int>(int(gethex(bp->hdr.h_used)), MD_PAYLOADSIZE);
    }
    return copied;
}

// ---------------------------------------------------------------- entry data

// Where a new-format header's data start inside f_xname, read from the
// block itself: behind the full name and the full link text.
static int data_offset_in_header(const blk *bp, uint32_t fi_flags)
{
    const char *x = bp->fh.f_xname;
    int off = 0;
    if (fi_flags & FI_LONGNAME)
        off += int(strnlen(x + off, size_t(XNAMESIZE - off))) + 1;
    if ((fi_flags & FI_LONGLINK) && off < XNAMESIZE)
        off += int(strnlen(x + off, size_t(XNAMESIZE - off))) + 1;
    return std::min(off, XNAMESIZE);
}

static bool next_data_block(blk *bp, finfo *fip, uint32_t seq)
{
    return read_part(bp, fip, DATAMAGIC, seq);
}

static int hand_over(finfo *fip, int mode, const char *buf, int n, bool *stopped)
{
    int done_bytes = 0;
    switch (mode) {
    case 'w':
        done_bytes = fip_write(buf, n, fip);
        if (done_bytes != n || fip_error(fip))
            *stopped = true;
        break;
    case 't':
        done_bytes = fip_test(buf, n, fip);
        if (done_bytes < 0 || fip_error(fip))
            *stopped = true;
        break;
    case 'd':
        if (fip_diff(buf, n, fip) != 0)
            *stopped = true;
        done_bytes = n;
        break;
    default:
        break;
    }
    return done_bytes;
}

// A sparse entry stored plain is written through write_sparse, so that its
// holes stay holes.
static bool plain_sparse(const finfo *fip, int mode)
{
    return mode == 'w' && !(fip->fi_flags & (FI_EXTZ | FI_ZLIB | FI_RAWDEV)) && fip->bstatp &&
           (fip->bstatp->bst_mflags & (MF_ANY | MF_SPARSE)) == (MF_ANY | MF_SPARSE);
}

uint64_t take_entry_data(blk *bp, finfo *fip, int mode, bool *stopped)
{
    data_taken = true;
    *stopped = false;
    bool by_fill = ends_at_short_block(bp, fip);
    uint32_t seq = gethex(bp->hdr.h_fseq);
    uint64_t size = fip->bstatp->bst_size;
    uint64_t stored = (fip->fi_flags & (FI_EXTZ | FI_ZLIB)) ? fip->zsize : size;
    bool sparse = mode != 0 && plain_sparse(fip, mode);
    bool streamed = mode != 0;
    uint64_t taken = 0;    // bytes handed over
    uint64_t gap = 0;      // zeros of a sparse file not yet passed over
    uint64_t read = 0;     // bytes of the entry read

    const char *area;
    int room;
    if (fip->fi_flags & FI_INHDR) {
        int off = data_offset_in_header(bp, fip->fi_flags);
        area = bp->fh.f_xname + off;
        room = XNAMESIZE - off;
    } else {
        bp = ar_next();
        if (!next_data_block(bp, fip, seq)) {
            fip->fi_flags |= FI_SEQERR;
            fip->bytes_done = 0;
            return 0;
        }
        area = bp->data;
        room = BLKDATASIZE;
    }

    fip->bytes_done = 0;
    if (streamed)
        progress_setup(fip);
    for (;;) {
        int n;
        if (by_fill) {
            n = std::min<int>(int(gethex(bp->hdr.h_used)), room);
        } else {
            uint64_t left = stored > read ? stored - read : 0;
            n = int(std::min<uint64_t>(uint64_t(room), left));
        }
        // After the stream refused the data or found a difference, the
        // rest is still read: its blocks are checked, and the reading loop
        // goes on behind them.
        if (n > 0 && !*stopped) {
            if (sparse) {
                bool last = !by_fill ? read + uint64_t(n) >= stored : n < room;
                if (write_sparse(fip, area, n, last, &gap) != n) {
                    qel_message(40, fip->fname);
                    *stopped = true;
                }
            } else if (streamed) {
                hand_over(fip, mode, area, n, stopped);
            }
            taken += uint64_t(n);
        }
        read += uint64_t(std::max(n, 0));
        if (n < room || (!by_fill && read >= stored))
            break;
        if (streamed && !*stopped) {
            fip->bytes_done = std::min<uint64_t>(sparse ? taken : fip_io_total(fip), size);
            progress_update(fip);
        }
        bp = ar_next();
        if (!next_data_block(bp, fip, seq)) {
            // The entry's data end early: a block of them is lost.
            fip->fi_flags |= FI_SEQERR;
            break;
        }
        area = bp->data;
        room = BLKDATASIZE;
    }
    // A comparison hears of the end of the data, so that a stream that
    // compares behind the engine's back gives its last answer.
    if (mode == 'd' && !*stopped)
        hand_over(fip, mode, area, 0, stopped);
    if (streamed) {
        fip->bytes_done = std::min<uint64_t>(sparse ? taken : fip_io_total(fip), size);
        progress_cleanup(fip);
    } else {
        fip->bytes_done = taken;
    }
    return taken;
}
