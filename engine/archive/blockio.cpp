// Archive block I/O: the buffer, block addressing across groups and
// volumes, group reads and writes on pipes, files and devices, opening and
// closing the archive, mount commands and device questions.
#include "blockio.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "archinfo.h"
#include "block.h"
#include "commands.h"
#include "crypt.h"
#include "devices.h"
#include "devlist.h"
#include "doublebuffer.h"
#include "lines.h"
#include "messages.h"
#include "operator.h"
#include "pipein.h"
#include "pipeout.h"
#include "options.h"
#include "params.h"
#include "readback.h"
#include "run.h"
#include "signals.h"
#include "syscalls.h"
#include "volumes.h"

blk* blocks = nullptr;
int lbi = -1;
long grp = 0;
long GroupStartBlkAddr = 0;
long VolumeStartBlkAddr = 0;
long ArchPhysBlkAddr = 0;
int volume = -1, lastvolume = -1;
int normal_eov = 1, premature_eov = 0;
int data = 0, buf_dirty = 0;
int reading = 0, pipe_io = 0, seekflag = 0;
int trans_dbl = 0, wdblinit = 0;
int first = 1;
int tries = 0, firsterrno = 0, recursions = 0;
int write_count = 0;
uint64_t lba_estimate = 0;
long vol_estimate = 0;
long position = 0;

int32_t (*ar_tell)() = _ar_tell;
// The services below ask for the archive's volume through ar_vol.
[[maybe_unused]] static const bool ar_vol_handed_in = (ar_vol = _ar_vol, true);

static unsigned allocated_bytes = 0;  // size of the buffer now allocated
static uint64_t pipe_bytes = 0;       // bytes read from a pipe since the open

static exe_info& io_stats() { return einfop != nullptr ? *einfop : einfo; }

// The device name is quoted for the shell unless it is made of characters
// that the shell takes literally anyway.
static std::string shell_word(const char* text)
{
    bool plain = text[0] != '\0';
    for (const char* p = text; *p; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && !strchr("/._-+:,@%=", *p))
            plain = false;
    if (plain)
        return text;
    std::string out = "'";
    for (const char* p = text; *p; p++) {
        if (*p == '\'')
            out += "'\\''";
        else
            out += *p;
    }
    return out + "'";
}

static int run_device_command(const char* line) { return s_system(line, 0); }

void setsize_rpc(long n) { setsize(static_cast<unsigned long>(n)); }

int blocks_per_buffer() { return int((bufsize + BLKSIZE - 1) / BLKSIZE); }

int32_t _ar_tell()
{
    if (qel_mode == 'e')
        return int32_t(lba_estimate);
    return int32_t(GroupStartBlkAddr + lbi);
}

int _ar_vol()
{
    if (qel_mode == 'e')
        return int(vol_estimate);
    return dbl_getvol();
}

int ar_ispipe() { return pipe_io; }
int last_vol() { return lastvolume; }

void ar_estimate(uint32_t hi, uint32_t lo)
{
    uint64_t n = (uint64_t(hi) << 32) | lo;
    lba_estimate += n;
    vol_estimate = known_msize && msize_blks ? long(lba_estimate / msize_blks) : 0;
    einfo.est_blocks += n;
}

// ---------------------------------------------------------------- buffer

void allocate()
{
    unsigned bytes = unsigned(blocks_per_buffer()) * BLKSIZE;
    if (blocks != nullptr && allocated_bytes == bytes)
        return;
    deallocate();
    void* p = nullptr;
    if (posix_memalign(&p, 4096, bytes) != 0 || p == nullptr) {
        qel_message(9, int(bufsize / 1024));
        done();
    }
    memset(p, 0, bytes);
    blocks = static_cast<blk*>(p);
    allocated_bytes = bytes;
}

void deallocate()
{
    free(blocks);
    blocks = nullptr;
    allocated_bytes = 0;
    data = 0;
    buf_dirty = 0;
}

// The volume is opened again and read from its start with the new size;
// whoever asked for the change positions it again.
void new_bufsize(unsigned n)
{
    bufsize = n;
    af_close();
    deallocate();
    allocate();
    grp = VolumeStartBlkAddr / blocks_per_buffer();
    GroupStartBlkAddr = grp * blocks_per_buffer();
    ArchPhysBlkAddr = 0;
    lbi = -1;
    first = 1;
    do_open(volume < 0 ? 0 : volume);
}

unsigned long adj_msize(unsigned long n)
{
    unsigned long b = static_cast<unsigned long>(blocks_per_buffer());
    msize_blks = n / b * b;
    known_msize = msize_blks > 0;
    return msize_blks / b;
}

void setsize(unsigned long n)
{
    msize_blks = n;
    known_msize = n > 0;
}

// ---------------------------------------------------------------- addressing

blk* ar_seek(long n, int relative)
{
    if (relative)
        n += GroupStartBlkAddr + lbi;
    return lba_seek(n);
}

blk* ar_next() { return ar_seek(1, 1); }

blk* lba_seek(long n)
{
    if (n < 0)
        n = 0;
    long b = blocks_per_buffer();
    bool new_group = n / b != grp || !data;
    if (n / b != grp) {
        ar_sync();
        grp = n / b;
        data = 0;
        GroupStartBlkAddr = grp * b;
        // A buffer being filled starts empty, so that the unused rest of
        // the last one goes out as zeros and never as an earlier group.
        if (!reading)
            memset(static_cast<void*>(blocks), 0, allocated_bytes);
    }
    if (known_msize && normal_eov && msize_blks > 0) {
        // Each volume holds msize_blks blocks from where the current one
        // began: one that ended early moves the start of every later one.
        long m = long(msize_blks);
        long start = VolumeStartBlkAddr, into = n - start;
        int was = volume;
        int wanted = volume + int(into >= 0 ? into / m : -((m - 1 - into) / m));
        if (wanted != volume) {
            if (!trans_dbl) {
                speed_msg(uint64_t(ArchPhysBlkAddr), volume + 1, 1);
                auto_scan(volume + 1, uint64_t(ArchPhysBlkAddr), 2);
                switch_media(wanted, "lba_seek #1");
            } else if (!reading) {
                sig_handler old = s_signal(SIGINT, SIG_IGN);
                dbl_rpcdown(dauto_scan, ArchPhysBlkAddr);
                dbl_rpcdown(dupdate, wanted);
                s_signal(SIGINT, old);
                volume = wanted;
                checkswap = 1;
                bswap = sswap = 0;
                first = 1;
                ArchPhysBlkAddr = 0;
            }
            new_group = true;
        }
        VolumeStartBlkAddr = start + long(volume - was) * m;
    }
    if (normal_eov && new_group && !data)
        phys_seek(GroupStartBlkAddr - VolumeStartBlkAddr);
    lbi = int(n - GroupStartBlkAddr);
    if (lbi < 0 || lbi >= b)
        lbi = 0;
    return &blocks[lbi];
}

void phys_seek(long k, bool again)
{
    // Seeking again puts back a device that a partial transfer moved past
    // where its count says.
    if (k == ArchPhysBlkAddr && !(again && seekflag))
        return;
    if (seekflag) {
        off_t want = off_t(k) * BLKSIZE;
        if (ad_lseek(afile.fildes, want, SEEK_SET) != want) {
            qel_message(6);
            done();
        }
        ArchPhysBlkAddr = k;
        return;
    }
    if (k < ArchPhysBlkAddr || !reading) {
        // A stream cannot go back, and one being written cannot skip.
        errno = ESPIPE;
        qel_message(6);
        done();
    }
    int vol = volume;
    while (ArchPhysBlkAddr < k && volume == vol)
        rgrp();
    data = 0;
}

// ---------------------------------------------------------------- reading

static void after_read(long got_bytes)
{
    if (flags.crypto)
        decrypt_block(blocks);
    data = 1;
    buf_dirty = 0;
    do_swap();
    (void)got_bytes;
}

static void zero_tail(long got_bytes)
{
    if (got_bytes < long(allocated_bytes))
        memset(reinterpret_cast<char*>(blocks) + got_bytes, 0, allocated_bytes - size_t(got_bytes));
}

// A pipe of the pass's own, read or written without a time limit, is
// waited for where a signal can end the wait: a stalled reader or writer on
// the other end does not keep the run from ending.
static void wait_for_archive(short events)
{
    if (afile.io_timeout == 0 && ad_current() == AD_LOCAL && afile.fildes >= 0)
        sig_wait_fd(afile.fildes, events);
}

// Reads up to want bytes of the archive's input into buf as one read of
// the pass: until full, the end of the input or a failure (errno).
static long take_input(char* buf, long want)
{
    long got = 0;
    bool ended = false;
    if (pipein_active()) {
        if (!pipein_ready())
            lines_before_input(pipein_wait);
        got = pipein_read(buf, (unsigned long)want, &ended);
    }
    while (got < want && !ended) {
        lines_before_read(afile.fildes);
        wait_for_archive(POLLIN);
        int n = ad_readt(afile.fildes, buf + got, unsigned(want - got), afile.io_timeout);
        if (n <= 0)
            break;
        got += n;
    }
    return got;
}

// The archive's input goes to a thread of its own once its first buffer
// has told what the archive is: one read in plain blocks of one volume.
static void read_ahead_from_now()
{
    if (pipein_started() || !pipein_usable(afile.fildes, afile.io_timeout) || flags.crypto ||
        bswap || sswap || known_msize || !reading)
        return;
    pipein_start(afile.fildes, bufsize, pipe_bytes);
}

static void rpipe()
{
    char* buf = reinterpret_cast<char*>(blocks);
    errno = 0;
    long got = take_input(buf, long(bufsize));
    pipe_bytes += uint64_t(got);
    if (got == 0) {
        qel_message(4, ArchPhysBlkAddr);
        io_stats().rhard++;
        // Input that stops after the archive began (the writer died or was
        // killed) is a failed transfer, not a warning: whatever the run
        // wrote from it is incomplete. An input with nothing at all in it
        // stays a warning.
        if (ArchPhysBlkAddr > 0)
            einfo.errors++;
        done();
    }
    zero_tail(got);
    long blks = (got + BLKSIZE - 1) / BLKSIZE;
    ArchPhysBlkAddr += blks;
    io_stats().breads += uint64_t(blks);
    after_read(got);
    if (first) {
        check_vol();
        first = 0;
    } else {
        read_ahead_from_now();
    }
}

// Remote and tape descriptors are not this system's: only a local one can
// be asked what it is.
static bool local_archive() { return ad_current() == AD_LOCAL && afile.fildes >= 0; }

// Known at the open: with double buffering the engine hands its descriptor
// to the child and can no longer ask.
static bool regular_file_archive = false;

bool regular_archive() { return regular_file_archive; }

// A remote archive that is not a tape is read on to the full count (see
// rmtread): fewer bytes without an error are the end of its data, as at
// the end of a local plain file.
bool short_read_ends_archive(int err)
{
    return regular_archive() || (ad_current() == AD_REMOTE && !tape_archive() && err == 0);
}

static void rfile()
{
    char* buf = reinterpret_cast<char*>(blocks);
    long b = blocks_per_buffer();
    bool failed = false;
    long got = 0;
    tries = 0;
    for (;;) {
        tries++;
        io_stats().breads += uint64_t(b);
        errno = 0;
        int n = dbl_read(buf, int(bufsize));
        if (n == int(bufsize)) {
            got = n;
            ArchPhysBlkAddr += b;
            break;
        }
        if (n > 0 && short_read_ends_archive(errno)) {
            // A plain file ends where it ends: its last buffer may be
            // shorter than ours when it was written with smaller buffers.
            got = n;
            ArchPhysBlkAddr += (n + BLKSIZE - 1) / BLKSIZE;
            break;
        }
        io_stats().rsoft++;
        if (tries == 1)
            firsterrno = errno;
        // The double-buffering child may have tried this read already.
        tries += dbl_read_tries();
        if (!recover(n, errno, 1)) {
            failed = true;
            got = n > 0 ? n : 0;
            break;
        }
    }
    zero_tail(got);
    after_read(got);
    if (first) {
        if (!failed)
            check_vol();
        first = 0;
    }
}

void rgrp()
{
    sig_poll();
    if (pipe_io)
        rpipe();
    else
        rfile();
}

void ar_read(finfo* fip)
{
    if (lbi < 0)
        lba_seek(0);
    if (!data)
        rgrp();
    if (fip == nullptr) {
        qel_message(34, "ar_read");
        return;
    }
    const blk* b = &blocks[lbi];
    if (chksum_ok(b)) {
        uint32_t flba = gethex(b->hdr.h_flba);
        if (flba == fip->flba && artime_ok(b, artime)) {
            fip->flba++;
        } else {
            fip->flba = flba + 1;
            fip->fi_flags |= FI_SEQERR;
        }
        einfo.last_alba_read = int32_t(gethex(b->hdr.h_alba));
    } else {
        fip->fi_flags |= FI_CHKERR;
        io_stats().chkerr++;
        fip->chkerrs++;
        fip->flba++;
    }
}

// A block of the archive being read, as opposed to nothing, damage or
// what an older archive left on the medium.
static bool archive_block(const blk* b)
{
    return chksum_ok(b) && artime_ok(b, artime) &&
           (is_magic(b, FHMAGIC) || is_magic(b, DATAMAGIC) || is_magic(b, MDMAGIC) || is_magic(b, CRYPTMAGIC));
}

bool ar_archive_follows()
{
    int b = blocks_per_buffer();
    for (int i = lbi + 1; i >= 1 && i < b; i++)
        if (archive_block(&blocks[i]))
            return true;
    // Past the buffer only a plain file can be looked at without taking
    // anything from the input; an encrypted buffer is told good or bad as
    // a whole when it is decrypted, which a look ahead does not do.
    if (!regular_archive() || afile.fildes < 0 || flags.crypto)
        return false;
    const int look = 32;
    static blk ahead[look];
    off_t at = lseek(afile.fildes, 0, SEEK_CUR);
    ssize_t got = at < 0 ? -1 : pread(afile.fildes, ahead, sizeof ahead, at);
    int n = got > 0 ? int(got / BLKSIZE) : 0;
    if (bswap || sswap)
        swap_blocks(ahead, n);
    for (int i = 0; i < n; i++)
        if (archive_block(&ahead[i]))
            return true;
    return false;
}

void do_swap()
{
    if (bswap || sswap)
        swap_blocks(blocks, blocks_per_buffer());
}

// ---------------------------------------------------------------- writing

void stamp_volume(blk* buffer, int count)
{
    for (int i = 0; i < count; i++) {
        puthex(buffer[i].hdr.h_vol, uint32_t(volume));
        puthex(buffer[i].hdr.h_chk, chksum(&buffer[i]));
    }
}

void patch_buffer(blk* buffer, int count)
{
    if (flags.crypto)
        encrypt_block(buffer);
    stamp_volume(buffer, count);
}

// A pipe takes the archive in pieces of several buffers: one write for
// each piece instead of one for each buffer, the bytes and their order the
// same, and where it may, a thread of its own writes the pieces while the
// pass fills the next ones. What waits in a piece goes out when it is full,
// when the one before went out more than a moment ago (a slow source keeps
// the reader fed as before), before the operator is asked anything, and at
// the end. Pieces of two buffers or 64 KiB, whichever is more, take the
// pipe's lock from its reader for the shortest time.
static const unsigned PIPE_PIECE = 256 * 1024;  // at most
static const unsigned PIPE_PIECE_LEAST = 64 * 1024;
static const long PIECE_WAIT_MS = 100;
static char* own_piece;               // the pass's own, without the thread
static char* piece;                   // the one the pass fills
static unsigned piece_bytes = 0;
static long piece_from = 0;           // the address of its first block
static long piece_sent_ms = 0;        // when the last piece went out

static long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static void tell_write_failure(long at)
{
    // A reader that went away ends the run as it would have ended a write
    // of the pass's own.
    if (errno == EPIPE) {
        int err = errno;
        raise(SIGPIPE);
        errno = err;
    }
    qel_message(5, at);
    io_stats().whard++;
    done();
}

static void write_piece(const char* buf, unsigned len, long from)
{
    unsigned done_bytes = 0;
    while (done_bytes < len) {
        wait_for_archive(POLLOUT);
        errno = 0;
        int n = ad_writet(afile.fildes, buf + done_bytes, len - done_bytes, afile.io_timeout);
        if (n <= 0) {
            qel_message(5, from + long(done_bytes / BLKSIZE));
            io_stats().whard++;
            done();
        }
        done_bytes += unsigned(n);
    }
}

// The piece goes to the thread or out at once; with `wait` everything is
// out when this returns.
static void send_piece(bool wait)
{
    long failed_at = 0;
    bool threaded = pipeout_usable(afile.fildes, afile.io_timeout);
    if (piece_bytes > 0) {
        unsigned len = piece_bytes;
        piece_bytes = 0;  // a failure below ends the run without a second try
        if (!threaded)
            write_piece(piece, len, piece_from);
        else if (!pipeout_send(afile.fildes, len, piece_from, &failed_at))
            tell_write_failure(failed_at);
        piece_sent_ms = now_ms();
    }
    if (wait && threaded && pipeout_wait(&failed_at) == 0)
        tell_write_failure(failed_at);
}

// The room for a new piece: the thread's next buffer, or the pass's own.
static char* new_piece()
{
    if (pipeout_usable(afile.fildes, afile.io_timeout))
        return pipeout_room(PIPE_PIECE);  // each room has space for the largest
    if (own_piece == nullptr)
        own_piece = static_cast<char*>(malloc(PIPE_PIECE));
    return own_piece;
}

void ar_flush_piece() { send_piece(true); }

void ar_flush_piece_briefly(int ms)
{
    long failed_at = 0;
    if (pipeout_usable(afile.fildes, afile.io_timeout)) {
        if (piece_bytes > 0) {
            unsigned len = piece_bytes;
            piece_bytes = 0;
            pipeout_send(afile.fildes, len, piece_from, &failed_at);
        }
        pipeout_wait(&failed_at, ms);
        return;
    }
    if (piece_bytes == 0 || afile.fildes < 0 || ad_current() != AD_LOCAL)
        return;
    // In pieces a pipe with room takes without waiting; a reader that is
    // gone ends nothing here.
    long until = now_ms() + ms;
    sig_pipe(1);
    for (unsigned done_bytes = 0; done_bytes < piece_bytes;) {
        pollfd p = {afile.fildes, POLLOUT, 0};
        long left = until - now_ms();
        if (left <= 0 || poll(&p, 1, int(left)) <= 0)
            break;
        ssize_t n = write(afile.fildes, piece + done_bytes, std::min(piece_bytes - done_bytes, 4096u));
        if (n <= 0)
            break;
        done_bytes += unsigned(n);
    }
    sig_pipe(0);
    piece_bytes = 0;
}

static void wpipe()
{
    long b = blocks_per_buffer();
    patch_buffer(blocks, int(b));
    if (bufsize * 2 > PIPE_PIECE || known_msize) {
        ar_flush_piece();
        write_piece(reinterpret_cast<const char*>(blocks), unsigned(bufsize), ArchPhysBlkAddr);
    } else {
        if (piece_bytes == 0) {
            piece_from = ArchPhysBlkAddr;
            piece = new_piece();
            if (piece == nullptr) {
                qel_message(9, int(PIPE_PIECE / 1024));
                done();
            }
        }
        memcpy(piece + piece_bytes, blocks, bufsize);
        piece_bytes += unsigned(bufsize);
        unsigned full = std::max(PIPE_PIECE_LEAST, unsigned(bufsize) * 2);
        if (piece_bytes + bufsize > full || now_ms() - piece_sent_ms > PIECE_WAIT_MS)
            send_piece(false);
    }
    ArchPhysBlkAddr += b;
    io_stats().bwrites += uint64_t(b);
    buf_dirty = 0;
    first = 0;
}

static void wfile()
{
    long b = blocks_per_buffer();
    patch_buffer(blocks, int(b));
    char* buf = reinterpret_cast<char*>(blocks);
    tries = 0;
    for (bool again = false;; again = true) {
        // A buffer tried again may go to another volume than the first time.
        if (again)
            stamp_volume(blocks, int(b));
        tries++;
        io_stats().bwrites += uint64_t(b);
        errno = 0;
        int n = dbl_write(buf, int(bufsize));
        if (n == int(bufsize)) {
            ArchPhysBlkAddr += b;
            buf_dirty = 0;
            first = 0;
            return;
        }
        if (trans_dbl)
            return;
        io_stats().wsoft++;
        if (tries == 1)
            firsterrno = errno;
        if (!recover(n, errno, 0)) {
            // The buffer is given up (its entries were named): it must not
            // go out again in the place of the next one.
            buf_dirty = 0;
            return;
        }
    }
}

void wgrp()
{
    sig_poll();
    if (pipe_io)
        wpipe();
    else
        wfile();
}

void ar_sync()
{
    if (buf_dirty && blocks != nullptr)
        wgrp();
}

void ar_write(finfo* fip, const char* magic)
{
    if (lbi < 0)
        lba_seek(0);
    blk* b = &blocks[lbi];
    const char* name = fip->bname1 != nullptr ? fip->bname1 : fip->fname;
    puttext(b->hdr.h_name, name);
    puthex(b->hdr.h_alba, uint32_t(GroupStartBlkAddr + lbi));
    puthex(b->hdr.h_flba, fip->flba);
    puthex(b->hdr.h_fseq, fip->fseq);
    puthex(b->hdr.h_time, flags.QTflag ? 0 : uint32_t(info.qel_time));
    puthex(b->hdr.h_bufsize, bufsize);
    puthex(b->hdr.h_msize, uint32_t(msize_blks * BLKSIZE));
    memcpy(b->hdr.h_magic, magic, 4);
    // The archive header and the end block hold no data; every other kind
    // has its count set by its writer.
    if (memcmp(magic, ARMAGIC, 4) == 0 || memcmp(magic, EOAMAGIC, 4) == 0)
        puthex(b->hdr.h_used, 0);
    puthex(b->hdr.h_release, uint32_t(flags.QHflag ? OLD_RELEASE : release));
    puthex(b->hdr.h_level, uint32_t(level));
    puthex(b->hdr.h_variant, uint32_t(variant));
    puthex(b->hdr.h_msize_blks, uint32_t(msize_blks));
    puthex(b->hdr.h_write_count, uint32_t(write_count));
    puthex(b->hdr.h_pid, flags.QTflag ? 0 : uint32_t(info.qel_pid));
    buf_dirty = 1;
    data = 1;
    if (ArchPhysBlkAddr == 0 && lbi == 0)
        LabelBlk(b);
}

void ar_write_nulls(int n)
{
    static char zeros[64 * 1024];
    ar_flush_piece();
    if (n > int(sizeof zeros))
        n = int(sizeof zeros);
    if (n <= 0)
        return;
    if (ad_writet(afile.fildes, zeros, unsigned(n), afile.io_timeout) != n)
        qel_message(211, n);
}

// ---------------------------------------------------------------- open and close

static void start_again()
{
    GroupStartBlkAddr = VolumeStartBlkAddr = ArchPhysBlkAddr = 0;
    grp = 0;
    lbi = -1;
    volume = -1;
    dbl_setvol(-1);
    data = 0;
    buf_dirty = 0;
}

void ar_open()
{
    lbi = -1;
    einfo.zmin = einfo.zmax = 0;
    einfo.filebytes = einfo.zfilebytes = 0;
    fseqnum = 0;
    GroupStartBlkAddr = VolumeStartBlkAddr = ArchPhysBlkAddr = 0;
    grp = 0;
    data = 0;
    wdblinit = 0;
    buf_dirty = 0;
    first = 1;
    checkswap = 1;
    bswap = sswap = 0;
    ck_state = 0;

    if (!do_open(0))
        switch_media(0, "ar_open");
    if (flags.vflag > 7)
        QFA_update(afile.fildes);
    if (qel_mode == 't' && !flags.bflag && !pipe_io && seekable(afile.fname, BLKSIZE)) {
        flags.bflag = 1;
        bufsize = BLKSIZE;
    }
    allocate();
    // Nothing of an earlier archive may stay behind in the buffer.
    memset(static_cast<void*>(blocks), 0, allocated_bytes);
    if (reading) {
        read_info();
        if (known_msize && trans_dbl)
            dbl_rpcdown(setsize_rpc, long(msize_blks));
    } else {
        qfwrite();
    }
    sanity();
}

// The writer on the other end of a pipe sends whole buffers of its own
// size, and its last one goes on past the end block.  Taking the rest of
// that buffer lets the writer finish its last write instead of meeting a
// closed pipe; nothing beyond it is read.
static void drain_writer_buffer()
{
    if (blocks == nullptr || lbi < 0 || !data || afile.fildes < 0)
        return;
    const blk* b = &blocks[lbi];
    if (!chksum_ok(b))
        return;
    uint64_t wbs = gethex(b->hdr.h_bufsize);
    if (wbs == 0)
        return;
    static char sink[16384];
    while (pipe_bytes % wbs != 0) {
        uint64_t want = std::min<uint64_t>(sizeof sink, wbs - pipe_bytes % wbs);
        long n = take_input(sink, long(want));
        if (n <= 0)
            break;
        pipe_bytes += uint64_t(n);
        if (uint64_t(n) < want)
            break;
    }
}

void ar_close()
{
    ar_sync();
    ar_flush_piece();
    speed_msg(uint64_t(ArchPhysBlkAddr), volume + 1, 1);
    if (trans_dbl)
        dbl_rpcdown(dauto_scan, ArchPhysBlkAddr);
    else
        auto_scan(volume + 1, uint64_t(ArchPhysBlkAddr), 4);
    dbl_flush();
    volume = dbl_getvol();
    if (reading && pipe_io)
        drain_writer_buffer();
    eject_media();
    if (!trans_dbl)
        af_close();
    unmountcmd(1);
    lastvolume = volume;
    if (!(ardp != nullptr && (ardp->dv_flags & DV_NOREWIND)))
        start_again();
}

// The engine pipe of a clone moves every byte of a volume: a larger pipe
// lets the writing side run ahead of the reading one instead of the two
// taking turns every few blocks. The bytes and their order stay the same;
// where the system refuses, the pipe keeps its size.
static const int PIPE_BYTES = 1 << 20;

static void grow_pipe(int fd)
{
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
        (void)fcntl(fd, F_SETPIPE_SZ, PIPE_BYTES);
}

void open_std()
{
    pipe_io = 1;
    seekflag = 0;
    afile.io_timeout = 0;
    afile.open_timeout = 0;
    afile.open_retries = 1;
    afile.fildes = s_dup(qel_mode == 'c' ? STDOUT_FILENO : STDIN_FILENO);
    io_start_time = time(nullptr);
    grow_pipe(afile.fildes);
}

int afile_open(int oflags, int mode)
{
    afile.fildes = ad_opentr(afile.fname, oflags, mode, afile.open_timeout, afile.open_retries);
    if (afile.fildes >= 0) {
        io_start_time = time(nullptr);
        struct stat st;
        s_fstat(afile.fildes, &st);
        if (afile.io_wait > 0)
            s_sleep(unsigned(afile.io_wait));
    }
    return afile.fildes;
}

static bool is_stdio_name(const char* name) { return name == nullptr || strcmp(name, "-") == 0; }

bool do_open(int vol)
{
    trans_dbl = flags.Dflag && !pipe_io && !seekflag;
    dbl_errp(inerr_recover, outerr_recover);

    int shmseg = 5;
    long shmmax = 131072, shmall = 655360;
    bool openrw = false;
    if (ardp != nullptr) {
        shmseg = int(ardp->dv_shmseg);
        shmmax = ardp->dv_shmmax;
        shmall = ardp->dv_shmall;
        afile.io_timeout = ardp->dv_iotimeout;
        afile.io_wait = ardp->dv_iowait;
        afile.open_timeout = ardp->dv_opentimeout;
        afile.open_retries = ardp->dv_openretries;
        openrw = (ardp->dv_flags & DV_OPENRW) != 0;
    } else {
        afile.io_timeout = 0;
        afile.io_wait = 0;
        afile.open_timeout = 3600;
        afile.open_retries = 1;
    }

    const char* name = afile.fname;
    ad_setup(is_stdio_name(name) ? "-" : name);
    dbl_parms(shmseg, shmmax, shmall, int(bufsize));
    dbl_iop(ad_readt, ad_writet);
    reading = qel_mode != 'c';

    // What the archive is (a pipe, a seekable file) is found out anew at
    // every open: a volume change may bring a different kind of device.
    pipe_io = 0;
    seekflag = 0;
    pipe_bytes = 0;
    regular_file_archive = false;
    if (is_stdio_name(name)) {
        volume = vol;
        open_std();
        dbl_setvol(vol);
        return afile.fildes >= 0;
    }

    if (mountcmd(name) != 0)
        done();
    volume = vol;

    struct stat st;
    bool exists = s_stat(name, &st) == 0;
    int oflags;
    int mode = 0;
    bool created = false;
    if (reading) {
        oflags = O_RDONLY;
    } else if (exists) {
        oflags = openrw ? O_RDWR : O_WRONLY;
        if (S_ISREG(st.st_mode))
            oflags |= O_TRUNC;
    } else {
        oflags = O_CREAT | O_WRONLY;
        mode = 0666;
        created = true;
    }
    // The write count belongs to the medium: one that the check did not
    // read (a new file) starts from nothing, not from the last medium's.
    if (!reading)
        write_count = 0;
    if (!reading && exists && s_access(name, R_OK) == 0)
        overwrite_check();

    int opened = afile_open(oflags, mode);
    new_device = 0;
    if (opened < 0) {
        eject_media();
        qel_message(2, name);
        return false;
    }

    struct stat ost;
    bool known = local_archive() && s_fstat(afile.fildes, &ost) == 0;
    regular_file_archive = known && S_ISREG(ost.st_mode);
    if (known && (S_ISFIFO(ost.st_mode) || S_ISSOCK(ost.st_mode))) {
        // A named pipe given with -f delivers its data in pieces like
        // standard input does.
        pipe_io = 1;
    } else {
        seekflag = !(flags.pflag || flags.Dflag) && seekable(name, BLKSIZE);
    }
    if (created && local_archive() && s_geteuid() == 0)
        (void)fchown(afile.fildes, uid_t(info.qel_uid), gid_t(info.qel_gid));

    if (trans_dbl && !(wdblinit && !reading)) {
        if (dbl_setup(1, !reading) != 0) {
            qel_message(85);
            flags.Dflag = 0;
            trans_dbl = 0;
            dbl_setup(0, !reading);
        } else if (!reading) {
            wdblinit = 1;
        }
    } else if (!trans_dbl) {
        dbl_setup(0, !reading);
    }
    dbl_setvol(vol);
    return true;
}

void af_open()
{
    if (afile.fildes < 0)
        do_open(volume < 0 ? 0 : volume);
}

void af_close()
{
    if (afile.fildes < 0)
        return;
    pipein_stop();
    ar_flush_piece();
    if (afile.needs_reset) {
        s_resetdev(ardp);
        afile.needs_reset = 0;
    }
    if (!reading && ardp != nullptr && ardp->dv_endnulls > 0)
        ar_write_nulls(ardp->dv_endnulls);
    if (ad_close(afile.fildes) != 0 && !(ardp != nullptr && (ardp->dv_flags & DV_IGNORECLOSE)))
        qel_message(3, afile.fname);
    afile.open_retries = 1;
    afile.io_timeout = 0;
    afile.open_timeout = 3600;
    afile.fildes = -1;
}

int s_format()
{
    af_close();
    s_sleep(1);
    int ok = s_fmtcmd();
    af_open();
    return ok;
}

// ---------------------------------------------------------------- mount commands

static bool mounted = false;
static char* mounted_device = nullptr;
static char* failed_unmount_device = nullptr;
static int failed_unmount_status = 0;

int mountcmd(const char* device)
{
    if (info.qel_mountcmd == nullptr || info.qel_mountcmd[0] == '\0' || mounted)
        return 0;
    free(mounted_device);
    mounted_device = strdup(device);
    int n = ar_vol() + 2;
    if (failed_unmount_device != nullptr && strcmp(failed_unmount_device, device) == 0) {
        qel_message(243, device);
        if (failed_unmount_status != 0)
            qel_message(207, "MOUNTCMD", n, device, failed_unmount_status);
        return failed_unmount_status;
    }
    char line[4096];
    snprintf(line, sizeof line, "%s %s %d %c %ld", info.qel_mountcmd, shell_word(device).c_str(), n, qel_mode,
             long(msize_blks * 2));
    int status = run_device_command(line);
    if (status == 0) {
        mounted = true;
        return 0;
    }
    qel_message(207, "MOUNTCMD", n, device, status);
    return status;
}

void unmountcmd(int reason)
{
    if (!mounted)
        return;
    if (info.qel_unmountcmd != nullptr && info.qel_unmountcmd[0] != '\0') {
        if (afile.fildes >= 0)
            qel_message(226, afile.fname, reason);
        int n = ar_vol() + 2;
        const char* device = mounted_device != nullptr ? mounted_device : "";
        char line[4096];
        snprintf(line, sizeof line, "%s %s %d %c %ld %d", info.qel_unmountcmd, shell_word(device).c_str(), n, qel_mode,
                 long(ArchPhysBlkAddr * 2), (!reading && einfo.done_writing) ? 1 : 0);
        int status = run_device_command(line);
        if (status != 0) {
            free(failed_unmount_device);
            failed_unmount_device = strdup(device);
            failed_unmount_status = status;
            qel_message(207, "UNMOUNTCMD", n, device, status);
        }
    }
    mounted = false;
}

void eject_media()
{
    if (!ejectable() || ardp->dv_ejectcmd == nullptr || ardp->dv_ejectcmd[0] == '\0')
        return;
    if (run_device_command(ardp->dv_ejectcmd) != 0)
        qel_message(86, afile.fname);
}

void reload(const char* pass)
{
    if (ejectable() || lastvolume > 0) {
        qel_message(114, pass);
        new_arfile(0);
    }
}

// ---------------------------------------------------------------- quick file access

void QFA_update(int fd) { position = mt_tell != nullptr ? mt_tell(fd) : 0; }
long QFA_tell() { return position; }

void QFA_seek(int fd, long pos)
{
    if (mt_seek == nullptr || mt_seek(fd, pos) != 0) {
        qel_message(262, pos);
        position = 0;
    } else {
        position = pos;
    }
}

void QFA_use_scsi() {}

// ---------------------------------------------------------------- device questions

bool seekable(const char* name, int n)
{
    if (ardp != nullptr)
        return ardp->dv_seek >= 1 && ardp->dv_seek <= n;
    struct stat st;
    return !is_stdio_name(name) && s_stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

bool raw_tape() { return ardp != nullptr && (ardp->dv_flags & DV_RAWTAPE); }
bool tape_archive() { return ardp != nullptr && (ardp->dv_flags & (DV_TAPE | DV_RAWTAPE)); }
bool ejectable() { return ardp != nullptr && (ardp->dv_flags & DV_EJECT); }
bool needshmcopy() { return ardp != nullptr && (ardp->dv_flags & DV_SHMCOPY); }

// ---------------------------------------------------------------- tests

void reset_blockio()
{
    pipein_stop();
    if (afile.fildes > 2 || ad_current() != AD_LOCAL)
        ad_close(afile.fildes);
    afile.fildes = -1;
    deallocate();
    start_again();
    piece_bytes = 0;
    lastvolume = -1;
    normal_eov = 1;
    premature_eov = 0;
    reading = pipe_io = seekflag = 0;
    trans_dbl = wdblinit = 0;
    first = 1;
    tries = firsterrno = recursions = 0;
    write_count = 0;
    lba_estimate = 0;
    vol_estimate = 0;
    position = 0;
    artime = 0;
    archive_version = -1;
    ck_state = 0;
    checkswap = 1;
    bswap = sswap = 0;
    reset_volumes();
    reset_readback();
    reset_devlist();
    mounted = false;
}
