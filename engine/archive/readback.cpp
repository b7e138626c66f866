// Read-back check of written volumes ("autoscan") and the speed reports of
// finished volumes.  A volume written to a device of the device table is
// rewound and every block written is read again and checked, so that bad
// media are found while the data still exist on disk.
#include "readback.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "block.h"
#include "blockio.h"
#include "doublebuffer.h"
#include "messages.h"
#include "options.h"
#include "params.h"
#include "remote.h"
#include "run.h"
#include "signals.h"
#include "syscalls.h"

time_t io_start_time = 0;

blk* scan_blocks = nullptr;
unsigned scan_bufsize = 0;
int scan_bufblks = 0;

// The scan in progress.
static int scan_lbi;              // next block in the scan buffer
static int scan_in_buffer;        // blocks the last read put there
static uint64_t scan_blks_left;   // blocks still to read
static uint64_t scan_blks_read;   // blocks taken so far
static uint64_t scan_expected;    // archive address the next block must carry
static bool scan_past_last;       // the archive's last written block was taken
static int chksum_errs, read_errs, wrong_archive, rewind_wait_count;
static int last_read_errno;
static uint64_t auto_scan_errorpba;

static exe_info& io_stats() { return einfop != nullptr ? *einfop : einfo; }

static const int REWIND_WAIT = 15;

// ---------------------------------------------------------------- speed

void calc_io_stats(io_stat* s)
{
    time_t now = time(nullptr);
    s->time = io_start_time > 0 && now > io_start_time ? long(now - io_start_time) : 0;
    snprintf(s->time_str, sizeof s->time_str, "%ld:%02ld:%02ld", s->time / 3600, s->time / 60 % 60,
             s->time % 60);
    s->kb_per_sec = s->time > 0 ? long(s->blk_count * 2 / uint64_t(s->time)) : 99999;
}

static uint64_t eff_reported;  // eff_bwrites at the last report

void speed_msg(uint64_t n, int v, int print)
{
    // Blocks that compression saved count as written: the rate is that of
    // the data taken in.
    uint64_t growth = einfo.eff_bwrites - eff_reported;
    eff_reported = einfo.eff_bwrites;
    io_stat s{};
    s.blk_count = n + growth;
    calc_io_stats(&s);
    // With double buffering the child, which does the I/O, reports.
    if (!print || (trans_dbl && !info.child_flag))
        return;
    bool writing = qel_mode == 'c';
    const char* verb = writing ? "wrote" : "read";
    const char* note = writing && growth != 0 ? "(effective)" : "";
    unsigned long long blocks = s.blk_count, kb = s.blk_count * 2;
    if (flags.vflag > 2)
        qel_message(181, verb, blocks, kb, v, s.time_str, s.kb_per_sec, note);
    qel_message(182, verb, blocks, kb, v, s.time_str, s.kb_per_sec, note);
}

// ---------------------------------------------------------------- rewinding

void wait_for_rewind(uint64_t n)
{
    unsigned seconds;
    if (ardp == nullptr) {
        seconds = 2;
    } else if (ardp->dv_maxrewindtime > 0) {
        long most = ardp->dv_maxrewindtime;
        long t = most;
        // The share of the medium written; a count of nothing, or beyond a
        // media size that was cut down, takes the shortest or the longest.
        if (known_msize && msize_blks > 0) {
            uint64_t parts = n == 0 ? 0 : msize_blks / n;
            if (n == 0)
                t = 0;
            else if (parts > 0)
                t = most / long(parts);
        }
        t = std::max<long>(t, ardp->dv_minrewindtime);
        seconds = unsigned(std::max<long>(t, 0));
        if (flags.vflag)
            qel_message(184, int(seconds));
        qel_message(185, int(seconds));
    } else {
        seconds = ardp->dv_minrewindtime == 25 ? 2 : unsigned(std::max(ardp->dv_minrewindtime, 0));
    }
    if (seconds > 0)
        s_sleep(seconds);
}

// ---------------------------------------------------------------- scan buffer

int get_scan_buf()
{
    static bool report_adjusted;
    unsigned want = unsigned(blocks_per_buffer()) * BLKSIZE;
    if (ardp != nullptr && ardp->dv_asbufsize < bufsize) {
        // Nothing below one block can be read; a smaller setting would
        // never be reached.
        unsigned most = std::max<unsigned>(ardp->dv_asbufsize, BLKSIZE);
        for (unsigned k = 2;; k++) {
            unsigned part = (bufsize / k + BLKSIZE - 1) / BLKSIZE * BLKSIZE;
            if (part <= most) {
                want = std::max<unsigned>(part, BLKSIZE);
                break;
            }
        }
        report_adjusted = true;
    }
    if (scan_blocks != nullptr && want <= scan_bufsize)
        return 1;
    void* p = nullptr;
    if (posix_memalign(&p, 4096, want) != 0 || p == nullptr) {
        qel_message(146, int(want));
        return 0;
    }
    free(scan_blocks);
    scan_blocks = static_cast<blk*>(p);
    scan_bufsize = want;
    scan_bufblks = int(want / BLKSIZE);
    if (report_adjusted) {
        qel_message(208, int(want / 1024));
        report_adjusted = false;
    }
    return 1;
}

void scan_setup(uint64_t n)
{
    scan_lbi = scan_in_buffer = 0;
    scan_blks_left = n;
    scan_blks_read = 0;
    scan_expected = uint64_t(VolumeStartBlkAddr);
    scan_past_last = false;
    chksum_errs = read_errs = wrong_archive = 0;
    last_read_errno = 0;
}

// The first error's place, and a reset of the device before it is closed.
static void note_error()
{
    if (auto_scan_errorpba == 0)
        auto_scan_errorpba = scan_blks_read == 0 ? 1 : scan_blks_read;
    afile.needs_reset = 1;
}

static bool device_gone() { return isrmt(afile.fildes) && !rmt_connected(afile.fildes); }

int scan_readbuf()
{
    uint64_t want_blocks = std::min<uint64_t>(scan_blks_left, uint64_t(scan_bufblks));
    size_t want = size_t(want_blocks) * BLKSIZE;
    ssize_t got;
    for (int waits = 0;; waits++) {
        errno = 0;
        got = ad_readt(afile.fildes, scan_blocks, want, afile.io_timeout);
        if (got == ssize_t(want)) {
            rewind_wait_count = 0;
            return int(want_blocks);
        }
        // Nothing read yet: the device is still rewinding, unless the
        // connection to it is gone or its server answered with an error.
        if (scan_blks_read > 0 || waits == 3 || device_gone() || rmt_refused(afile.fildes))
            break;
        if (flags.vflag)
            qel_message(184, REWIND_WAIT);
        qel_message(185, REWIND_WAIT);
        rewind_wait_count++;
        s_sleep(REWIND_WAIT);
    }
    last_read_errno = got < 0 ? errno : 0;
    io_stats().rhard++;
    read_errs++;
    note_error();
    if (read_errs <= 4) {
        errno = last_read_errno;
        qel_message(148, (unsigned long long)scan_blks_read, MB_str((unsigned long)scan_blks_read, 1));
    }
    return got > 0 ? int(got / BLKSIZE) : 0;
}

bool scan_getblk(blk** out)
{
    if (scan_lbi >= scan_in_buffer) {
        if (scan_blks_left == 0)
            return false;
        scan_in_buffer = scan_readbuf();
        scan_lbi = 0;
        scan_blks_left -= std::min<uint64_t>(scan_blks_left, uint64_t(scan_in_buffer));
        if (scan_in_buffer == 0)
            return false;
    }
    blk* b = &scan_blocks[scan_lbi++];
    *out = b;
    scan_blks_read++;
    io_stats().breads++;
    bool good = scan_past_last;
    if (!good && chksum_ok(b) && gethex(b->hdr.h_alba) == uint32_t(scan_expected)) {
        good = true;
        uint32_t stamped = flags.QTflag ? 0 : uint32_t(info.qel_time);
        if (gethex(b->hdr.h_time) != stamped) {
            io_stats().chkerr++;
            chksum_errs++;
            if (scan_expected == 0)
                wrong_archive = 1;
        }
        if (einfo.done_writing && scan_expected == uint64_t(uint32_t(einfo.last_alba_written)))
            scan_past_last = true;
    }
    if (!good) {
        io_stats().chkerr++;
        chksum_errs++;
        note_error();
        qel_message(145, "autoscan", (unsigned long)scan_blks_read, MB_str((unsigned long)scan_blks_read, 1));
    }
    scan_expected++;
    return true;
}

// ---------------------------------------------------------------- read-back

static bool scan_wanted()
{
    if (qel_mode != 'c' || ardp == nullptr || (ardp->dv_flags & DV_NOAUTOSCAN) || pipe_io)
        return false;
    return !(flags.dflag || flags.Fflag || flags.iflag || flags.Aflag || SIGINT_flag);
}

static bool rewindable()
{
    const char* flag = nullptr;
    if (ardp->dv_flags & DV_NOREOPEN)
        flag = "noreopen";
    else if (ardp->dv_flags & DV_NOREWIND)
        flag = "norewind";
    if (flag == nullptr)
        return true;
    qel_message(147, ardp->dv_dev ? ardp->dv_dev : afile.fname, flag);
    return false;
}

static bool reopen_for_reading()
{
    afile.io_timeout = ardp->dv_iotimeout;
    afile.io_wait = ardp->dv_iowait;
    afile.open_timeout = ardp->dv_opentimeout;
    afile.open_retries = ardp->dv_openretries;
    reading = 1;
    return afile_open(O_RDONLY, 0) >= 0;
}

// The one message that sums up a read-back that found errors.
static void report_errors(int v)
{
    if (rewind_wait_count > 0 && scan_blks_read == 0)
        qel_message(210);
    else if (last_read_errno == ENOSPC)
        qel_message(62, v);
    else if (bufsize > 10240 && scan_blks_read > 0 && (chksum_errs > 5 || read_errs > 2))
        qel_message(198, std::min<int>(int(bufsize / 1024) - 4, 20));
    else
        qel_message(149);
}

void auto_scan(int v, uint64_t n, int reason)
{
    (void)reason;
    rewind_wait_count = 0;
    auto_scan_errorpba = 0;
    if (!scan_wanted())
        return;
    if (!rewindable())
        return;
    if (ad_access(afile.fname, R_OK) != 0) {
        qel_message(183, v, "do not have read permission on device");
        return;
    }
    if (!get_scan_buf())
        return;
    scan_setup(n);

    qel_message(178, v);
    if (flags.vflag)
        qel_message(143, v);
    char mode = qel_mode;
    int was_reading = reading;
    af_close();
    qel_mode = 'i';
    wait_for_rewind(n);
    if (!reopen_for_reading()) {
        qel_message(172, afile.fname);
        qel_mode = mode;
        reading = was_reading;
        return;
    }
    if (flags.vflag)
        qel_message(144, v);

    blk* b;
    while (scan_blks_read < n && !wrong_archive && read_errs < 4 && !device_gone())
        scan_getblk(&b);

    io_stat s{};
    s.blk_count = scan_blks_read;
    calc_io_stats(&s);
    bool clean = read_errs == 0 && chksum_errs == 0;
    if (clean) {
        unsigned long long blocks = scan_blks_read;
        long long kb = (long long)(scan_blks_read * 2);
        if (flags.vflag)
            qel_message(150, blocks, kb, v, s.time_str, s.kb_per_sec);
        qel_message(151, blocks, kb, v, s.time_str, s.kb_per_sec);
    } else if (wrong_archive) {
        time_t t = info.qel_time;
        qel_message(112, s_ctime2(&t));
        qel_message(212);
        done();
    } else {
        report_errors(v);
    }
    af_close();
    qel_mode = mode;
    reading = was_reading;
}

// In the double-buffering child, which wrote the volume: its own count is
// of the blocks on it, where the engine's knows nothing of a volume the
// child went on to after an end of medium.
void dauto_scan(long)
{
    int v = volume + 1;
    speed_msg(uint64_t(ArchPhysBlkAddr), v, 1);
    auto_scan(v, uint64_t(ArchPhysBlkAddr), 1);
}

// What the double-buffering child counted, and what the engine counted
// into the shared record while the child did its I/O, joins the run's own
// record; so do the child's messages, which raise the run's status.
void update_einfo() { dbl_fold_counts(); }

void reset_readback()
{
    free(scan_blocks);
    scan_blocks = nullptr;
    scan_bufsize = 0;
    scan_bufblks = 0;
    eff_reported = 0;
    io_start_time = 0;
}
