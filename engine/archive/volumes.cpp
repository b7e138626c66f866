// Volumes, media changes and I/O error recovery: the change to the next
// medium with the operator's dialogue, the check of each volume read, the
// protection of media that hold a recent or worn archive, and what to do
// after a failed transfer.
#include "volumes.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archinfo.h"
#include "block.h"
#include "blockio.h"
#include "commands.h"
#include "crypt.h"
#include "doublebuffer.h"
#include "fileinfo.h"
#include "messages.h"
#include "operator.h"
#include "options.h"
#include "params.h"
#include "readback.h"
#include "run.h"
#include "scsitape.h"
#include "select.h"
#include "signals.h"
#include "syscalls.h"

uint32_t fseqnum = 0;
int new_device = 1;
unsigned long prev_msize_blks = 0;

// The archive's name once the operator has named another device.
static char device_name[1024];
// The first volume read has been checked against the -L label.
static bool label_checked;

static bool has_flag(int bit) { return ardp != nullptr && (ardp->dv_flags & bit) != 0; }

static exe_info& io_stats() { return einfop != nullptr ? *einfop : einfo; }

// The archive time this run stamps into its blocks.
static uint32_t stamped_time() { return flags.QTflag ? 0 : uint32_t(info.qel_time); }

// ---------------------------------------------------------------- error classes

// Each class is an error number of the device's entry; none without one.
static bool possible_end(int count, int err, int rd)
{
    if (ardp == nullptr)
        return false;
    int cls = count >= 0 ? (rd ? ardp->dv_prerr : ardp->dv_pwerr) : (rd ? ardp->dv_zrerr : ardp->dv_zwerr);
    return cls == err;
}

static bool known_end(int count, int err)
{
    if (ardp == nullptr || count >= 0)
        return false;
    return err == (ardp->dv_ederr != 0 ? ardp->dv_ederr : ENOSPC);
}

static bool unformatted(int count, int err, int rd)
{
    if (ardp == nullptr || count > 0)
        return false;
    int cls = rd ? ardp->dv_frerr : ardp->dv_fwerr;
    return cls != 0 && cls == err;
}

static bool write_protect(int count, int err, int rd)
{
    if (ardp == nullptr || rd || count > 0)
        return false;
    return ardp->dv_wperr != 0 && ardp->dv_wperr == err;
}

// ---------------------------------------------------------------- changing volumes

static bool one_block_buffer() { return (qel_mode == 't' || qel_mode == 'g') && forcebuffer(); }

// A new device's entry may ask for another buffer size; the run keeps its
// own and says so.
static void check_buffer_size()
{
    if (ardp == nullptr)
        return;
    unsigned want = (ardp->dv_bsize + BLKSIZE - 1) / BLKSIZE * BLKSIZE;
    if (!flags.bflag && want != 0 && want != bufsize && !one_block_buffer())
        qel_message(83, bufsize, want);
    if (ardp->dv_maxbsize != 0 && ardp->dv_maxbsize < bufsize) {
        qel_message(8, int(bufsize / 1024), int(ardp->dv_maxbsize / 1024));
        if (!flags.bflag)
            qel_message(83, bufsize, ardp->dv_maxbsize);
    }
}

void switch_media(int vol, const char* who)
{
    (void)who;  // the caller's name, for a debugger's eyes
    if (!premature_eov)
        normal_eov = 1;
    eject_media();
    bool closed = false;
    if (!(has_flag(DV_NOREOPEN) && info.devices <= 1)) {
        af_close();
        closed = true;
    }
    unmountcmd(3);
    bool named = new_arfile(vol);
    if (named || closed) {
        check_buffer_size();
        af_close();
        if (!do_open(vol)) {
            switch_media(vol, "switch_media");
            return;
        }
    }
    if (named)
        qfwrite();
    volume = vol;
    dbl_setvol(vol);
    checkswap = 1;
    bswap = sswap = 0;
    ArchPhysBlkAddr = 0;
    first = 1;
    if (reading)
        data = 0;
    if (known_msize && !premature_eov)
        VolumeStartBlkAddr = long(vol) * long(msize_blks);
    else
        VolumeStartBlkAddr = GroupStartBlkAddr;
    qel_message(166, vol + 1, afile.fname);
    osx_rewind();
    normal_eov = 1;
    premature_eov = 0;
}

void dupdate(long vol) { switch_media(int(vol), "dupdate"); }

// Takes the name as the archive's, with its entry (or none) as the device.
static void take_device(const char* name)
{
    snprintf(device_name, sizeof device_name, "%s", name);
    afile.fname = device_name;
    ardp = get_ardp(device_name);
    new_device = 1;
}

// Whether the operator's new name may be used; a refused name leaves the
// current device's entry in place.
static bool acceptable_name(const char* name)
{
    if (get_ardp(name) != nullptr || stiqel_flag)
        return true;
    bool ok = false;
    if (info.qeltab_only)
        qel_message(133, name, "qeltab");
    else
        ok = nameconfirm(name, 1) != 0;
    ardp = get_ardp(afile.fname);
    return ok;
}

bool new_arfile(int vol)
{
    sig_handler saved[2];
    sig_push(saved);
    sig_done();
    for (int round = 0;; round++) {
        if (round == 10) {
            qel_message(196);
            done();
        }
        char name[1024];
        tty_newmedia(vol + 1, afile.fname, name, sizeof name);
        if (name[0] != '\0') {
            if (!acceptable_name(name))
                continue;
            take_device(name);
            sig_pop(saved);
            return true;
        }
        if (stiqel_flag || nameconfirm(afile.fname, 1)) {
            ardp = get_ardp(afile.fname);
            sig_pop(saved);
            return false;
        }
    }
}

// ---------------------------------------------------------------- checking a volume

// The menu after a failed check; the answer taken.
static int bad_vol_answer(int vol, const char* answer)
{
    for (;;) {
        int c = answer != nullptr ? answer[0] : response("(R)eload  (C)ontinue  (S)hell  (Q)uit", 'R', "CcQqRrSs");
        switch (c) {
        case 'Q':
        case 'q':
            qel_message(201, "[bad_vol]");
            done();
        case 'S':
        case 's':
            fork_shell();
            answer = nullptr;
            continue;
        case 'R':
        case 'r': {
            switch_media(volume, "bad_vol");
            long back = ArchPhysBlkAddr - blocks_per_buffer();
            r_phys_seek(back < 0 ? 0 : back);
            rgrp();
            return 'R';
        }
        default: {
            // The medium is taken as volume vol: the addresses move with it.
            readsizes(&blocks[0]);
            long shift = long(vol - volume) * long(msize_blks);
            GroupStartBlkAddr += shift;
            grp = GroupStartBlkAddr / blocks_per_buffer();
            VolumeStartBlkAddr = long(vol) * long(msize_blks);
            volume = vol;
            dbl_setvol(vol);
            return 'C';
        }
        }
    }
}

void bad_vol(int vol, const char* answer) { bad_vol_answer(vol, answer); }

void check_vol()
{
    blk* bp = &blocks[0];
    if (checkswap) {
        if (!chksum_ok(bp) && need_swap(bp))
            do_swap();
        checkswap = 0;
    }
    if (!chksum_ok(bp))
        return;
    int found = int(gethex(bp->hdr.h_vol));
    if (found != volume) {
        if (found == 0 && volume == -1) {
            qel_message(240);
        } else if (!(qel_mode == 'g' && found > 0)) {
            int c;
            if (flags.QVflag && volume == 0) {
                c = bad_vol_answer(found, "C");
            } else {
                flags.QVflag = 0;
                qel_message(110, found + 1, volume + 1);
                c = bad_vol_answer(found, nullptr);
            }
            if (c == 'R')
                return;  // the medium offered instead was checked when read
        }
    }
    if (artime != 0 && gethex(bp->hdr.h_time) != artime) {
        time_t t = time_t(artime);
        qel_message(112, s_ctime2(&t));
        if (bad_vol_answer(volume, nullptr) == 'R')
            return;
    }
    if (reading && flags.Lflag && !LabelsMatch(bp, nullptr)) {
        if (!label_checked) {
            qel_message(246, volume + 1);
            done();
        }
        if (block_version(bp) >= LABEL_VERSION) {
            qel_message(246, volume + 1);
            flags.Lflag = 0;
            if (bad_vol_answer(volume, nullptr) == 'R')
                return;
        }
    }
    label_checked = true;
}

// ---------------------------------------------------------------- destroying data

void qfwrite()
{
    if (reading || info.devices > 1 || !has_flag(DV_QFWRITE) || info.overwrite_protect)
        return;
    for (;;) {
        qel_message(113, afile.fname);
        int c = response("(R)eload  (C)ontinue  (Q)uit  (S)hell", 'R', "CcQqRrSs");
        switch (c) {
        case 'Q':
        case 'q':
            qel_message(201, "[qfwrite]");
            done();
        case 'S':
        case 's':
            fork_shell();
            continue;
        case 'R':
        case 'r':
            switch_media(volume, "qfwrite");
            return;
        default:
            return;
        }
    }
}

// ---------------------------------------------------------------- overwrite protection

struct found_archive {
    int result;  // -1 the medium could not be read, 0 no archive, 1 an archive
    int vol;
    int writes;
    uint32_t time;
};

static bool regular_name(const char* name)
{
    struct stat st;
    return name != nullptr && s_stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

// The first block of the medium, read apart from the archive's own I/O.
static found_archive read_first_block()
{
    found_archive f{-1, 0, 0, 0};
    if (!get_scan_buf())
        return f;
    unsigned want = BLKSIZE;
    if (!seekable(afile.fname, BLKSIZE))
        want = ardp != nullptr && ardp->dv_minbsize != 0 ? ardp->dv_minbsize : scan_bufsize;
    if (want > scan_bufsize)
        want = scan_bufsize;
    int fd = ad_opentr(afile.fname, O_RDONLY, 0, afile.open_timeout, afile.open_retries);
    if (fd < 0)
        return f;
    ssize_t n = ad_readt(fd, scan_blocks, want, afile.io_timeout);
    ad_close(fd);
    if (n < BLKSIZE)
        return f;
    const blk* b = &scan_blocks[0];
    f.result = 0;
    bool kind = is_magic(b, ARMAGIC) || is_magic(b, FHMAGIC) || is_magic(b, DATAMAGIC);
    f.time = gethex(b->hdr.h_time);
    if (kind && time_t(f.time) <= info.qel_time) {
        f.result = 1;
        f.vol = int(gethex(b->hdr.h_vol));
        f.writes = int(gethex(b->hdr.h_write_count));
    }
    return f;
}

// Why the medium must not be overwritten; empty when it may.
static std::string overwrite_reason(const found_archive& f)
{
    if (f.result != 1)
        return "";
    char text[256];
    long recycle = long(info.recycle_days) * 86400;
    if (f.time == stamped_time() && f.vol == volume)
        return "volume not changed";
    if (f.time == stamped_time()) {
        snprintf(text, sizeof text, "this is volume [%d] of current backup archive", f.vol + 1);
        return text;
    }
    if (info.max_write_count > 0 && f.writes >= info.max_write_count) {
        snprintf(text, sizeof text, "volume has been written %d times, max write limit is %d times", f.writes,
                 info.max_write_count);
        return text;
    }
    if (long(f.time) > long(info.qel_time) - recycle) {
        time_t t = time_t(f.time);
        snprintf(text, sizeof text, "volume is from archive written on %s", s_ctime2(&t));
        return text;
    }
    return "";
}

int overwrite_check()
{
    if (qel_mode != 'c' || !info.overwrite_protect || flags.Oflag)
        return 0;
    if (!((ardp != nullptr && !has_flag(DV_NOREWIND)) || regular_name(afile.fname)))
        return 0;
    found_archive f;
    for (;;) {
        f = read_first_block();
        std::string reason = overwrite_reason(f);
        wait_for_rewind(1);
        if (reason.empty())
            break;
        qel_message(199, reason.c_str(), '\a');
        qel_message(200, "volume");
        int c = response("(C)ontinue  (O)verwrite  (Q)uit", 'C', "OoCcQq");
        if (c == 'Q' || c == 'q') {
            qel_message(201, "[overwrite_check]");
            done();
        }
        if (c == 'O' || c == 'o')
            break;
    }
    write_count = f.result == 1 ? f.writes + 1 : 1;
    return f.result;
}

// ---------------------------------------------------------------- recovery

void r_phys_seek(long k)
{
    if (recursions > 2) {
        qel_message(62, volume + 1);
        infer_end(1);
        return;
    }
    recursions++;
    phys_seek(k, true);
    recursions--;
}

// Back to where the group in hand starts on the volume.
static void to_group() { r_phys_seek(GroupStartBlkAddr - VolumeStartBlkAddr); }

void infer_end(int reason)
{
    if (known_msize)
        premature_eov = 1;
    normal_eov = 0;
    afile.needs_reset = 1;
    speed_msg(uint64_t(ArchPhysBlkAddr), volume + 1, 1);
    auto_scan(volume + 1, uint64_t(ArchPhysBlkAddr), reason);
    switch_media(volume + 1, "infer_end");
    GroupStartBlkAddr = VolumeStartBlkAddr;
    grp = GroupStartBlkAddr / blocks_per_buffer();
    ArchPhysBlkAddr = 0;
    tries = 0;
    recursions = 0;
}

// The media size becomes n blocks, in whole buffers; the size it had is kept.
static void adjust_media_size(unsigned long n)
{
    prev_msize_blks = msize_blks;
    adj_msize(n);
}

static void written_off(int b)
{
    exe_info& st = io_stats();
    st.bwrites = st.bwrites >= uint64_t(b) ? st.bwrites - uint64_t(b) : 0;
}

static bool format_medium()
{
    if (s_format())
        return true;
    qel_message(138, afile.fname);
    return false;
}

// A medium on the volume's first buffer that the device calls unformatted
// or write-protected. -1 when none of these cases applies.
static int first_buffer_trouble(int count, bool unf, bool wp, int rd)
{
    int b = blocks_per_buffer();
    if (unf && !wp) {
        if (!has_flag(DV_FORMAT) || rd) {
            qel_message(63);
            switch_media(volume, "recover #3");
        } else if (format_medium()) {
            to_group();
            return 1;
        } else {
            switch_media(volume, "recover #2");
        }
        to_group();
        return 1;
    }
    if (wp && !unf && !rd) {
        qel_message(67);
        written_off(b);
        afile.needs_reset = 1;
        switch_media(volume, "recover #4");
        to_group();
        return 1;
    }
    if (count > 0 && raw_tape() && rd) {
        if (trans_dbl)
            return 1;
        new_bufsize(unsigned((count + BLKSIZE - 1) / BLKSIZE * BLKSIZE));
        to_group();
        return 1;
    }
    if (unf && wp) {
        qel_message(108);
        written_off(b);
        if (!rd && has_flag(DV_FORMAT)) {
            int c = response("should I try to format this device? (y/n/q)", 'y', "YyNnQq");
            if (c == 'Q' || c == 'q') {
                qel_message(201, "[recover]");
                done();
            }
            if ((c == 'Y' || c == 'y') && format_medium()) {
                to_group();
                return 1;
            }
        }
        if (info.devices > 1)
            qel_message(202);
        switch_media(volume, "recover #5");
        to_group();
        return 1;
    }
    return -1;
}

// The volume is taken to end here, its size unknown (message 109); the run
// goes on with the next one. 1: the transfer is to be made again there.
static int assume_end_of_unknown_size()
{
    qel_message(109, volume + 1);
    infer_end(5);
    return 1;
}

// A reading pass that meets the end of a volume's data (a read that moves
// nothing and reports nothing, or the device's possible-end class). When
// the media size promised more, the writer ended that volume early and went
// on with the next one: the buffer is read again from there instead of
// being given up, and volume ends are found where they are from now on.
static int volume_ended(long P)
{
    if (known_msize && P < long(msize_blks)) {
        qel_message(62, volume + 1);
        known_msize = 0;
        infer_end(7);
    } else if (ardp != nullptr) {
        infer_end(3);
    } else {
        return assume_end_of_unknown_size();
    }
    return 1;
}

// A remote server that answered a write with an error has put it to its
// device already, and nothing may go to the medium behind a transfer that
// failed there: the run ends here, failed, with the server's error. Only
// the device's end of medium still ends the volume, as it does on a local
// device: true then; so does a no-space answer past block 100 from a server
// whose archive has no device entry. A read answered with an error is the
// device's read error and is recovered from as a local one is; the end of
// the medium it tells ends the volume.
static bool refused_at_end(long P, int count, int err, int rd)
{
    if (!dbl_refused())
        return false;
    // A double-buffered read that failed hands over nothing: a count of 0.
    if (ardp != nullptr && P != 0 && known_end(rd && count == 0 ? -1 : count, err))
        return true;
    if (rd)
        return false;
    // Without an entry a local device takes no space as the end of the
    // volume only past its first hundred blocks; nearer the start the run
    // fails, as it does here.
    if (ardp == nullptr && P > 100 && count <= 0 && err == ENOSPC)
        return true;
    errno = err;
    harderror(P, rd, count);
    einfo.errors++;
    done();
}

bool retry_failed_read(int err)
{
    long P = ArchPhysBlkAddr;
    if (read_timeout_flag || (known_msize && P >= long(msize_blks)))
        return false;
    if (ardp != nullptr && P != 0 && (known_end(-1, err) || (possible_end(-1, err, 1) && !known_msize)))
        return false;
    if (ardp != nullptr && P == 0 && unformatted(-1, err, 1))
        return false;
    if (!seekflag && has_flag(DV_ADVANCE))
        return false;
    return tries <= 3;
}

int recover(int count, int err, int rd)
{
    long P = ArchPhysBlkAddr;
    int b = blocks_per_buffer();
    if (tries <= 1 && err > 0)
        firsterrno = err;
    else if (firsterrno > 0)
        errno = firsterrno;
    bool refused_end = refused_at_end(P, count, err, rd);
    if (has_flag(DV_ADVANCE))
        ArchPhysBlkAddr += b;
    s_sleep(3);

    bool unf = unformatted(count, err, rd);
    bool wp = write_protect(count, err, rd) || (!rd && count <= 0 && firsterrno == EROFS);
    bool pend = possible_end(count, err, rd);
    bool kend = refused_end || known_end(count, err);
    bool first_buffer = P == 0;

    if (rd && first_buffer && volume == 0 && flags.cflag && einfo.done_writing && (flags.iflag || flags.dflag))
        done();
    if (rd ? read_timeout_flag : write_timeout_flag) {
        read_timeout_flag = write_timeout_flag = 0;
        qel_message(rd ? 153 : 154);
        harderror(P, rd, count);
        return 0;
    }
    if (known_msize && P >= long(msize_blks)) {
        afile.needs_reset = 1;
        speed_msg(uint64_t(P), volume + 1, 1);
        auto_scan(volume + 1, uint64_t(P), 6);
        switch_media(volume + int(P / long(msize_blks)), "recover #1");
        to_group();
        return 1;
    }
    if (rd && !first_buffer && count == 0 && (ardp != nullptr ? pend : err == 0))
        return volume_ended(P);
    if (kend && ardp == nullptr)
        return assume_end_of_unknown_size();
    if (ardp != nullptr && !first_buffer) {
        if (kend) {
            if (!rd && known_msize) {
                adjust_media_size(static_cast<unsigned long>(P));
                qel_message(132, msize_blks * 2);
            }
            infer_end(2);
            return 1;
        }
        if (pend && !known_msize) {
            infer_end(3);
            return 1;
        }
    }
    if (ardp != nullptr && first_buffer) {
        int r = first_buffer_trouble(count, unf, wp, rd);
        if (r >= 0)
            return r;
    }
    if (!seekflag && has_flag(DV_ADVANCE)) {
        if (known_msize) {
            harderror(P, rd, count);
            return 0;
        }
        qel_message(109, volume + 1);
        infer_end(4);
        return 1;
    }
    if (tries <= 3) {
        r_phys_seek(P);
        return 1;
    }
    if (first_buffer) {
        qel_message(130, rd ? "read" : "write");
        switch_media(volume, "recover #6");
        to_group();
        return 1;
    }
    if (!rd && (wp || P <= 100)) {
        qel_message(67);
        qel_message(154);
        written_off(b);
        done();
    }
    if (!known_msize)
        return assume_end_of_unknown_size();
    if (!rd && P > long(msize_blks) / 10 * 9) {
        qel_message(109, volume + 1);
        adjust_media_size(static_cast<unsigned long>(P - P / 20));
        qel_message(177, long(msize_blks * 2));
        infer_end(6);
        return 1;
    }
    harderror(P, rd, count);
    if (seekflag) {
        r_phys_seek(P + b);
        return 0;
    }
    qel_message(62, volume + 1);
    if (rd)
        known_msize = 0;
    infer_end(7);
    return 0;
}

int inerr_recover(int count, int err)
{
    tries++;
    return recover(count, err, 1);
}

int outerr_recover(int count, int err)
{
    tries++;
    return recover(count, err, 0);
}

// ---------------------------------------------------------------- unrecoverable transfers

// The full name of the entry a block belongs to, as far as the block tells.
static const char* block_entry_name(const blk* bp)
{
    if (is_magic(bp, FHMAGIC) && (gethex(bp->fh.f_flags) & FI_LONGNAME))
        return bp->fh.f_xname;
    return bp->hdr.h_name;
}

// Where the blocks of the write being recovered are when they are not in
// the archive buffer.
static const blk* write_source = nullptr;

void recover_from(const blk* buffer) { write_source = buffer; }

// Names each entry of the buffer's blocks from `first` on once; a buffer
// that went out encrypted is read from a decrypted copy.
static void name_lost_entries(const blk* buffer, long first, int b)
{
    std::vector<blk> plain;
    if (flags.crypto) {
        plain.resize(size_t(b));
        memcpy(static_cast<void*>(plain.data()), buffer, size_t(b) * BLKSIZE);
        reveal_block(plain.data());
        buffer = plain.data();
    }
    for (long i = first; i < b; i++) {
        const blk* bp = &buffer[i];
        uint32_t seq = gethex(bp->hdr.h_fseq);
        if (seq <= fseqnum)
            continue;
        qel_message(107, block_entry_name(bp));
        fseqnum = seq;
    }
}

void harderror(long pos, int reading_side, int count)
{
    exe_info& st = io_stats();
    long moved = count > 0 ? count : 0;
    long at = pos + (moved + BLKSIZE - 1) / BLKSIZE;
    // A block that went out in part is lost with the rest.
    long whole = moved / BLKSIZE;
    int b = blocks_per_buffer();
    if (reading_side) {
        qel_message(4, at);
        st.rsoft -= tries;
        st.rhard++;
        size_t keep = count > 0 ? size_t(count) : 0;
        memset(reinterpret_cast<char*>(blocks) + keep, 0, size_t(b) * BLKSIZE - keep);
        return;
    }
    qel_message(5, at);
    st.wsoft -= tries;
    st.whard++;
    name_lost_entries(write_source != nullptr ? write_source : blocks, whole, b);
}

void reset_volumes()
{
    fseqnum = 0;
    new_device = 1;
    prev_msize_blks = 0;
    label_checked = false;
}
