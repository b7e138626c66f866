// The reading loop, the metadata reader and the data of one entry as the
// reading passes take it.
#include "scan.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

#include "block.h"
#include "blockio.h"
#include "driver.h"
#include "extract.h"
#include "fileinfo.h"
#include "macmeta.h"
#include "messages.h"
#include "options.h"
#include "params.h"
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
    if (qel_mode == 'x' && SIGINT_flag) {
        extract_finish();
        done();
    }
}

void scan(scan_handler handler)
{
    finfo *fip = &scan_entry;
    finfo_init(fip, nullptr, &scan_stat);
    clear_tree();
    uint32_t last_seq = 0;   // sequence number of the last entry handled
    block_held = false;
    bool quiet = flags.QVflag != 0;

    for (;;) {
        blk *bp = read_current(next_block(), fip);
        if (eoablk(bp))
            break;
        if (hcheck(bp) != 1) {
            if (gethex(bp->hdr.h_fseq) == last_seq) {
                quiet = true;
                if (is_magic(bp, MDMAGIC)) {
                    if (qel_mode == 'x') {
                        restore_md(bp, fip);
                        if (entry_was_extracted())
                            s_chflags(fip->fname, fip->bstatp->bst_flags);
                    } else {
                        restore_md(bp, nullptr);
                    }
                    continue;
                }
            } else if (!quiet) {
                qel_message(11);
            }
            // Search the next file header.
            do {
                bp = read_current(next_block(), fip);
            } while (!eoablk(bp) && hcheck(bp) != 1);
            quiet = false;
            if (eoablk(bp))
                break;
        }

        interrupt_point();
        bool header_bad = fip->fi_flags & FI_CHKERR;
        uint32_t header_errs = fip->chkerrs;
        hstat(bp, fip);
        last_seq = fip->fseq;
        fip->skip_reason = nullptr;
        fip->skip_msg_flag = 0;
        if (header_bad)
            qel_message(33, fip->fname, long(header_errs));

        if (!info.stdin_pathlist && qel_mode != 'g' && !selected(fip)) {
            print_skip_msg(fip);
        } else {
            fip->flba = 1;
            clear_block_errors(fip);
            fip->type = path_type(fip);
            if (fip->type == PT_DONE && AllSpecifiedRawFilesExtracted())
                break;
            if (translate(fip)) {
                handler(bp, fip);
                print_scan_errors(fip);
            }
            print_skip_msg(fip);
        }
        if (qel_mode == 'g')
            break;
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
        restore_metadata(fip, gethex(bp->mh.m_type));
        reset_access_mod_times(fip);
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
        ar_read(fip);
        if (!is_magic(bp, MDMAGIC) || gethex(bp->hdr.h_fseq) != gethex(md_read.block->hdr.h_fseq)) {
            // Not the item's: the reading loop takes it from here.
            hold_block();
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

// Reads the block the data loop moved to; true when it holds more data of
// the entry.  Zero padding where an archive was cut short is no damaged
// block: its failed checksum is not counted against the entry.
static bool next_data_block(blk *bp, finfo *fip, uint32_t seq)
{
    uint32_t errs = fip->chkerrs, flags_before = fip->fi_flags;
    int32_t run_errs = einfo.chkerr;
    ar_read(fip);
    if (allzero(bp)) {
        fip->chkerrs = errs;
        fip->fi_flags = flags_before;
        einfo.chkerr = run_errs;
    }
    if (!is_magic(bp, DATAMAGIC) || gethex(bp->hdr.h_fseq) != seq) {
        // Not the entry's: it stays for the reading loop.
        hold_block();
        return false;
    }
    return true;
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
    *stopped = false;
    bool new_format = block_version(bp) >= NEWSUM_VERSION;
    uint32_t seq = gethex(bp->hdr.h_fseq);
    uint64_t size = fip->bstatp->bst_size;
    uint64_t stored = (fip->fi_flags & (FI_EXTZ | FI_ZLIB)) ? fip->zsize : size;
    bool sparse = plain_sparse(fip, mode);
    uint64_t taken = 0;

    const char *area;
    int room;
    if (fip->fi_flags & FI_INHDR) {
        int off = data_offset_in_header(bp, fip->fi_flags);
        area = bp->fh.f_xname + off;
        room = XNAMESIZE - off;
    } else {
        bp = ar_next();
        if (!next_data_block(bp, fip, seq))
            return 0;
        area = bp->data;
        room = BLKDATASIZE;
    }

    fip->bytes_done = 0;
    progress_setup(fip);
    for (;;) {
        int n;
        if (new_format) {
            n = std::min<int>(int(gethex(bp->hdr.h_used)), room);
        } else {
            uint64_t left = stored > taken ? stored - taken : 0;
            n = int(std::min<uint64_t>(uint64_t(room), left));
        }
        if (n > 0) {
            if (sparse) {
                bool last = !new_format ? taken + uint64_t(n) >= stored : n < room;
                if (write_sparse(fip, area, n, last) != n) {
                    qel_message(40, fip->fname);
                    *stopped = true;
                }
            } else {
                hand_over(fip, mode, area, n, stopped);
            }
            taken += uint64_t(n);
        }
        if (*stopped || n < room || (!new_format && taken >= stored))
            break;
        fip->bytes_done = std::min<uint64_t>(sparse ? taken : fip_io_total(fip), size);
        progress_update(fip);
        bp = ar_next();
        if (!next_data_block(bp, fip, seq))
            break;  // the entry's data end early
        area = bp->data;
        room = BLKDATASIZE;
    }
    fip->bytes_done = std::min<uint64_t>(sparse ? taken : fip_io_total(fip), size);
    progress_cleanup(fip);
    return taken;
}
