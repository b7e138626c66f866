// Per-file lines (listing and machine-readable "VL:" lines) and progress.
#include "verbose.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/time.h>

#include "blockio.h"
#include "fileinfo.h"
#include "lines.h"
#include "messages.h"
#include "namecache.h"
#include "options.h"
#include "run.h"
#include "walk.h"

// Entries of fewer bytes than this (256 KiB) get no progress display; progress_wanted compares it
// with the entry's size.
const uint64_t update_threshold = 262144;

// Counts each block as two kilobytes of the pass's own counter: estimated blocks in 'e', blocks
// written in 'c', blocks read otherwise. For example, 100 blocks give 200.
static uint64_t kb_moved()
{
    uint64_t blocks = qel_mode == 'e' ? einfo.est_blocks
                      : qel_mode == 'c' ? einfo.bwrites
                                        : einfo.breads;
    return 2 * blocks;
}

// When position is 0, the archive's own tell minus one stands in for it. Otherwise QFA_update runs
// only when refresh is asked for and the tell has moved since the last refresh, which last_tell
// keeps across calls.
static long block_position(bool refresh)
{
    static int32_t last_tell = -1;
    if (position == 0)
        return (long)ar_tell() - 1;
    if (refresh && ar_tell() != last_tell) {
        QFA_update(afile.fildes);
        last_tell = ar_tell();
    }
    return position;
}

static bool is_device(int mode) { return S_ISCHR(mode) || S_ISBLK(mode); }

// The link part of a machine line: NUL, then the target.
static void link_part(const finfo *fip, int mode)
{
    if (!fip->lname)
        return;
    lines_putc('\0');
    lines_puts(S_ISLNK(mode) ? namelink(fip->lname) : fip->lname);
}

// "VL:%c|%llu|%x|%llu|%ld|" and the name, put together by hand: one such
// line goes out for every entry, and a format parsed each time was a good
// part of the cost of a small one.
static void decimal_line(const finfo *fip, const char *name, uint64_t kb, int vol)
{
    // The head holds "VL:", the mode, the separators and the three numeric fields; the name and
    // link part go out separately through lines_puts.
    const bstat *st = fip->bstatp;
    // At most 3 + 2 + 21 + 9 + 21 + 21 characters.
    char head[96] = "VL:";
    size_t n = 3;
    head[n++] = char(qel_mode);
    head[n++] = '|';
    // Writes one value in the given base followed by '|', advancing n past both. The conversion is
    // bounded one byte short of the buffer so the separator always has room.
    auto field = [&](auto value, int base) {
        n = size_t(std::to_chars(head + n, head + sizeof head - 1, value, base).ptr - head);
        head[n++] = '|';
    };
    field((unsigned long long)kb, 10);
    // The volume number is the one field written in hexadecimal here.
    field(unsigned(vol), 16);
    field((unsigned long long)st->bst_size, 10);
    field(block_position(true), 10);
    lines_write(head, n);
    lines_puts(name);
    // Directories get a trailing slash, except "/" itself, which would otherwise read "//".
    if (S_ISDIR(st->bst_mode) && strcmp(name, "/") != 0)
        lines_putc('/');
    link_part(fip, st->bst_mode);
    lines_putc('\n');
}

static void hex_line(const finfo *fip, const char *name, uint64_t kb, int vol)
{
    const bstat *st = fip->bstatp;
    // Every numeric field is hexadecimal. The mode and the three times are cut to 32 bits, rdev is
    // 0 for anything that is not a device, and three empty fields follow the device number.
    lines_printf("VL:%c|%llx|%x|%llx", qel_mode, (unsigned long long)kb, vol,
            (unsigned long long)st->bst_size);
    lines_printf("|%lx|%x|%x|%lx|%lx|%lx", (unsigned long)(uint32_t)st->bst_mode, st->bst_uid,
            st->bst_gid, (unsigned long)(uint32_t)st->bst_atime,
            (unsigned long)(uint32_t)st->bst_ctime, (unsigned long)(uint32_t)st->bst_mtime);
    lines_printf("|%x", is_device(st->bst_mode) ? st->bst_rdev : 0);
    // Passes false, so this format never triggers a QFA_update refresh.
    lines_printf("|%lx|%x|||", block_position(false), st->bst_dev);
    lines_printf("|%s", name);
    link_part(fip, st->bst_mode);
    lines_putc('\n');
}

static void listing_line(const finfo *fip, const char *name, uint64_t kb, int vol)
{
    const bstat *st = fip->bstatp;
    int mode = st->bst_mode;
    bool rawdev = is_device(mode) && (fip->fi_flags & FI_RAWDEV);
    // Below level 2 only the name (and a raw-device note) is printed. Level 4 adds mode, link
    // count, user and group, and level 5 adds the inode.
    if (flags.vflag >= 2) {
        lines_printf("%c %3lluK [%d]", qel_mode, (unsigned long long)kb, vol);
        if (flags.vflag >= 4) {
            char modes[16] = "";
            filemode(modes, mode);
            const char *user = ur_gname(st->bst_uid);
            const char *group = gp_gname(st->bst_gid);
            lines_printf(" %s %2d %-8.8s %-8.8s", modes, (int)st->bst_nlink, user ? user : "",
                    group ? group : "");
        }
        // A device not archived raw shows the two bytes of rdev as a pair; for example, 0x0803
        // prints " 8, 3".
        if (is_device(mode) && !rawdev)
            lines_printf(" %3d,%3d", (st->bst_rdev >> 8) & 255, st->bst_rdev & 255);
        else
            lines_printf(" %10llu", (unsigned long long)st->bst_size);
        time_t mtime = st->bst_mtime, started = info.qel_time;
        struct tm mt, run;
        localtime_r(&mtime, &mt);
        localtime_r(&started, &run);
        static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        // Files modified in the year the run started show the time of day; older ones show the
        // year instead.
        if (mt.tm_year == run.tm_year)
            lines_printf(" %s %2d %2d:%.2d", months[mt.tm_mon], mt.tm_mday, mt.tm_hour,
                    mt.tm_min);
        else
            lines_printf(" %s %2d %.4d", months[mt.tm_mon], mt.tm_mday, mt.tm_year + 1900);
        if (flags.vflag >= 5)
            lines_printf(" %5d", (int)st->bst_ino);
        lines_putc(' ');
    }
    lines_puts(name);
    if (flags.vflag >= 2 && fip->lname) {
        if (S_ISLNK(mode))
            lines_printf(" symbolic link to %s", namelink(fip->lname));
        else
            lines_printf(" linked to %s", fip->lname);
    }
    if (rawdev)
        lines_puts(" raw-device archive");
    if (flags.vflag >= 2 && (st->bst_mflags & 65) == 65)
        lines_puts(" sparse file");
    lines_putc('\n');
}

void verbosity(finfo *fip)
{
    if (!fip || !fip->fname || !fip->bstatp) {
        qel_message(34, "verbosity");
        return;
    }
    // The byte total is counted before the vflag 0 return, so it grows even when nothing is
    // printed.
    einfo.filebytes += fip->bstatp->bst_size;
    uint64_t kb = kb_moved();
    const char *name = (fip->fi_flags & FI_ARCHCAT) ? "Archive File List" : fip->fname;
    // Volumes are shown counting from 1.
    int vol = ar_vol() + 1;
    if (flags.vflag == 0)
        return;
    if (flags.vflag == 9)
        decimal_line(fip, name, kb, vol);
    else if (flags.vflag == 10)
        hex_line(fip, name, kb, vol);
    else
        listing_line(fip, name, kb, vol);
    lines_written();
}

static bool progress_wanted(const finfo *fip)
{
    return flags.jflag && flags.vflag && fip && fip->bstatp &&
           fip->bstatp->bst_size >= update_threshold;
}

static bool before(const timeval &a, const timeval &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

void progress_update(finfo *fip)
{
    if (!progress_wanted(fip))
        return;
    timeval now;
    gettimeofday(&now, nullptr);
    // Throttles output to at most one update per half second per entry.
    if (before(now, fip->next_update))
        return;
    // Prints one more than the rounded-down share. For example, 131072 of 262144 bytes gives n=50
    // and shows 51. The four backspaces overwrite the previous "%3d%%".
    int n = (int)((double)fip->bytes_done / (double)fip->bstatp->bst_size * 100.0);
    if (flags.vflag > 8)
        lines_printf("P:%d\n", n + 1);
    else
        lines_printf("\b\b\b\b%3d%%", n + 1);
    lines_written();
    fip->next_update = now;
    // Adds half a second with carry: a tv_usec of 700000 becomes 1200000, then sec+1 and 200000.
    fip->next_update.tv_usec += 500000;
    if (fip->next_update.tv_usec >= 1000000) {
        fip->next_update.tv_sec++;
        fip->next_update.tv_usec -= 1000000;
    }
}

void progress_setup(finfo *fip)
{
    if (!progress_wanted(fip))
        return;
    // Setting next_update to now makes the following progress_update print at once.
    fip->bytes_done = 0;
    if (flags.vflag < 9)
        lines_printf("%s:   0%%", fip->fname);
    gettimeofday(&fip->next_update, nullptr);
    progress_update(fip);
}

void progress_cleanup(finfo *fip)
{
    if (!progress_wanted(fip) || flags.vflag > 8)
        return;
    // Resetting next_update forces the final percentage out before it is erased.
    gettimeofday(&fip->next_update, nullptr);
    progress_update(fip);
    // Six covers the ':' and the "   0%" that progress_setup printed after the name. Backspacing,
    // blanking and backspacing again leaves the cursor where the name began.
    size_t width = strlen(fip->fname) + 6;
    for (size_t i = 0; i < width; i++)
        lines_putc('\b');
    for (size_t i = 0; i < width; i++)
        lines_putc(' ');
    for (size_t i = 0; i < width; i++)
        lines_putc('\b');
    lines_written();
}
