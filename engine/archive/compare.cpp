// The comparison pass: each wanted entry against what stands at its path,
// at the level given by the number of -d; the data of regular files are
// compared through the stream layer as extraction would take them.
#include "compare.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "blockio.h"
#include "extract.h"
#include "fileinfo.h"
#include "messages.h"
#include "operator.h"
#include "options.h"
#include "run.h"
#include "scan.h"
#include "streams.h"
#include "verbose.h"
#include "walk.h"

const struct diff diffs[] = {
    {DIFF_MODE, "mode", "file access mode"},
    {DIFF_INODE, "inode", "inode number"},
    {DIFF_HOSTDEV, "host-device", "host device (filesystem)"},
    {DIFF_RDEV, "major/minor-device", "major/minor device number"},
    {DIFF_NLINK, "nlinks", "number of links"},
    {DIFF_UID, "uid", "user id"},
    {DIFF_GID, "gid", "group id"},
    {DIFF_SIZE, "size", "file size"},
    {DIFF_ATIME, "atime", "time of last access"},
    {DIFF_MTIME, "mtime", "time of last modification"},
    {DIFF_CONTENTS, "contents", "file contents"},
    {DIFF_SYMLINK, "symlink", "contents of symbolic link"},
    {DIFF_MISSING, "missing", "file missing from file system"},
};
const int diffs_count = int(sizeof diffs / sizeof diffs[0]);
uint32_t diffs_found;
static bool accessible;

// Runs the whole comparison: sets the mode to 'd', has the volume loaded, opens the archive and
// lets scan hand each entry with its block to fverify before closing.
void diff()
{
    qel_mode = 'd';
    reload("differences");
    ar_open();
    scan(fverify);
    ar_close();
}

// The link text on disk against the archived one.
static void sverify(finfo *fip, int level)
{
    // One byte more than readlink may fill, because readlink writes no terminator; it is added at
    // text[n].
    char text[1025];
    ssize_t n = readlink(fip->fname, text, sizeof text - 1);
    if (n < 0) {
        qel_message(72, fip->fname);
        accessible = false;
        return;
    }
    text[n] = '\0';
    // Only from level 2 up. An entry with no link text is compared as the empty string.
    if (level > 1 && strcmp(text, fip->lname ? fip->lname : "") != 0)
        diffs_found |= DIFF_SYMLINK;
}

// The data of a regular file against the archived data.
static void cverify(blk *bp, finfo *fip, const struct stat &disk)
{
    // Different sizes mark the contents as different without reading anything: 100 bytes on disk
    // against 120 archived sets DIFF_CONTENTS at once.
    if (uint64_t(disk.st_size) != fip->bstatp->bst_size) {
        diffs_found |= DIFF_CONTENTS;
        return;
    }
    // An unreadable file leaves its contents unjudged and the entry still counted as accessible.
    if (access(fip->fname, R_OK) != 0)
        return;
    if (!old_compressor_ready(bp, fip) || fip_open(fip, 'd') < 0) {
        accessible = false;
        return;
    }
    bool stopped = false;
    take_entry_data(bp, fip, 'd', &stopped);
    fip_close(fip);
    // Data that gave fewer bytes than the file holds leave the rest of the
    // file unconfirmed.
    if (stopped || fip->bytes_done != fip->bstatp->bst_size)
        diffs_found |= DIFF_CONTENTS;
    // With -a, the access and modification times taken by lstat before the read are put back,
    // because reading the data for comparison moves the access time.
    if (flags.aflag) {
        struct timespec times[2] = {disk.st_atim, disk.st_mtim};
        utimensat(AT_FDCWD, fip->fname, times, 0);
    }
}

static void hverify(blk *bp, finfo *fip, const struct stat &disk)
{
    const bstat *st = fip->bstatp;
    int level = flags.dflag;
    mode_t mode = mode_t(st->bst_mode);
    bool is_dir = S_ISDIR(mode), is_link = S_ISLNK(mode), is_reg = S_ISREG(mode);

    // The levels are: 1 for the size of regular files; 2 for mode, owner, group, links of
    // non-directories, a regular file's mtime and link text; 3 for device numbers and directory
    // links; 4 for inode, host device, and the size and mtime of other types.
    if (level > 1 && uint32_t(disk.st_mode) != uint32_t(st->bst_mode))
        diffs_found |= DIFF_MODE;
    if (level > 3 && uint32_t(disk.st_ino) != st->bst_ino)
        diffs_found |= DIFF_INODE;
    if (level > 3 && uint32_t(disk.st_dev) != st->bst_dev)
        diffs_found |= DIFF_HOSTDEV;
    if (level > 2 && (S_ISCHR(mode) || S_ISBLK(mode)) && uint32_t(disk.st_rdev) != st->bst_rdev)
        diffs_found |= DIFF_RDEV;
    if (is_link) {
        sverify(fip, level);
    } else if (level > (is_dir ? 2 : 1) && (disk.st_nlink & 0xffff) != st->bst_nlink) {
        diffs_found |= DIFF_NLINK;
    }
    if (level > 1 && uint32_t(disk.st_uid) != st->bst_uid)
        diffs_found |= DIFF_UID;
    if (level > 1 && uint32_t(disk.st_gid) != st->bst_gid)
        diffs_found |= DIFF_GID;
    bool size_counts = is_reg ? level > 0 : (!is_dir && !is_link && level > 3);
    if (size_counts && uint64_t(disk.st_size) != st->bst_size)
        diffs_found |= DIFF_SIZE;
    if ((is_reg ? level > 1 : level > 3) && int64_t(disk.st_mtime) != st->bst_mtime)
        diffs_found |= DIFF_MTIME;
    // Data are compared only for an entry carrying its own data (no hard-link name) whose path on
    // disk is still a regular file.
    if (is_reg && fip->lname == nullptr && S_ISREG(disk.st_mode))
        cverify(bp, fip, disk);
}

void fverify(blk *bp, finfo *fip)
{
    // Only entries named on the command line or lying below one are compared.
    if (fip->type != PT_NAMED && fip->type != PT_BELOW)
        return;
    if (fip->fi_flags & FI_ARCHCAT)
        return;
    if (!confirmed("d", fip))
        return;
    diffs_found = 0;
    accessible = true;
    verbosity(fip);
    tally_files(fip, 1);
    struct stat disk;
    // lstat looks at a symbolic link itself rather than its target, so a missing target is not
    // reported as missing.
    if (lstat(fip->fname, &disk) != 0)
        diffs_found |= DIFF_MISSING;
    else
        hverify(bp, fip, disk);
    diff_report(fip);
    // A file that could not be read counts as differing even when no difference bit was set.
    if (diffs_found || !accessible)
        einfo.diff_count++;
}

void diff_report(finfo *fip)
{
    if (!diffs_found)
        return;
    // Verbose output gives one line for each difference with its long name; otherwise one line
    // lists the short names in table order.
    if (flags.vflag) {
        for (const struct diff &d : diffs)
            if (diffs_found & d.mask)
                fprintf(logfp, "\"%s\": %s different\n", fip->fname, d.long_name);
    } else {
        fprintf(logfp, "\"%s\":", fip->fname);
        for (const struct diff &d : diffs)
            if (diffs_found & d.mask)
                fprintf(logfp, " %s", d.short_name);
        fputc('\n', logfp);
    }
    fflush(logfp);
}
