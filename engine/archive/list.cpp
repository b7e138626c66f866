// The table of contents: one line per wanted entry, ls-style, or the
// machine-readable per-file line with nine or more -v.
#include "list.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "blockio.h"
#include "fileinfo.h"
#include "namecache.h"
#include "operator.h"
#include "options.h"
#include "run.h"
#include "scan.h"
#include "verbose.h"
#include "walk.h"

void table()
{
    qel_mode = 't';
    reload("table of contents");
    ar_open();
    scan(tfile);
    ar_close();
}

void tfile(blk *, finfo *fip)
{
    if (fip->type != PT_NAMED && fip->type != PT_BELOW)
        return;
    if (!confirmed("t", fip))
        return;
    pentry(fip);
    tally_files(fip, 1);
}

static bool is_device(int mode) { return S_ISCHR(mode) || S_ISBLK(mode); }

void pentry(finfo *fip)
{
    // From nine -v up, the verbose per-file line takes the place of the listing line.
    if (flags.vflag >= 9) {
        verbosity(fip);
        return;
    }
    const bstat *st = fip->bstatp;
    if (flags.vflag >= 1) {
        // Above four -v, the line starts with the inode number.
        if (flags.vflag > 4)
            fprintf(logfp, "%5d ", int(st->bst_ino));
        char mode[12];
        filemode(mode, st->bst_mode);
        time_t mtime = st->bst_mtime;
        char when[32];
        ctime_r(&mtime, when);
        struct tm now_tm, m_tm;
        time_t start = info.qel_time;
        localtime_r(&start, &now_tm);
        localtime_r(&mtime, &m_tm);
        // The ctime_r text holds month and day from offset 4, the clock time from offset 11 and
        // the year from offset 20, and "%-6.6s" keeps only month and day. Owner and group names
        // are cut to eight characters and padded to nine, so a blank always follows them.
        fprintf(logfp, "%s%4d %-9.8s%-9.8s %12llu %-6.6s ", mode, int(st->bst_nlink),
                ur_gname(uid_t(st->bst_uid)), gp_gname(gid_t(st->bst_gid)),
                (unsigned long long)st->bst_size, when + 4);
        // An mtime in the same calendar year as the run's start time shows hours and minutes; any
        // other year shows the year instead, both in five columns.
        if (m_tm.tm_year == now_tm.tm_year)
            fprintf(logfp, "%5.5s ", when + 11);
        else
            fprintf(logfp, " %4.4s ", when + 20);
    }
    // An entry flagged FI_ARCHCAT is listed under a fixed title instead of its name.
    fputs(fip->fi_flags & FI_ARCHCAT ? "Archive File List" : fip->fname, logfp);
    // Link targets appear from two -v up: symbolic links through namelink, other entries with a
    // link name as "linked to" that name.
    if (flags.vflag > 1 && fip->lname) {
        if (S_ISLNK(st->bst_mode))
            fprintf(logfp, " symbolic link to %s", namelink(fip->lname));
        else
            fprintf(logfp, " linked to %s", fip->lname);
    }
    if (is_device(st->bst_mode) && (fip->fi_flags & FI_RAWDEV))
        fputs(" raw device archival", logfp);
    fputc('\n', logfp);
    fflush(logfp);
}
