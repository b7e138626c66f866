// Minimal stand-ins for modules not in the tree yet; see pending.h. Each
// section names its module and goes away when that module lands.
#include "pending.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <pwd.h>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "driver.h"
#include "options.h"
#include "messages.h"

// ---- devices: the archive device's operation table (devices)

int ad_setup(const char *)
{
    ad_local();
    return 0;
}
long (*mt_tell)(int) = nullptr;
int (*mt_seek)(int, long) = nullptr;

// ---- archive passes (later)

void inspect() {}
// The table of contents lists the names of the entries it finds, enough
// to read an archive through the block layer from its start to its end.
void table()
{
    static bstat st;
    static finfo entry;
    qel_mode = 't';
    reload("table of contents");
    ar_open();
    finfo_init(&entry, nullptr, &st);
    for (;;) {
        blk *bp = ar_next();
        entry.flba = 0;
        ar_read(&entry);
        if (eoablk(bp))
            break;
        if (hcheck(bp) != 1)
            continue;
        hstat(bp, &entry);
        fprintf(logfp, "%s\n", entry.fname);
    }
    fflush(logfp);
    ar_close();
}
void extract() {}
void diff() {}
void scan(scan_handler) {}
int forcebuffer() { return 0; }
void xregfile(blk *, finfo *) {}

// The beginning of the archive: leading empty blocks are passed over, the
// first block gives the archive time and the archive id.
void read_info()
{
    blk *bp = ar_seek(0, 0);
    ar_read(&afile);
    while (hcheck(bp) == 0) {
        bp = ar_next();
        ar_read(&afile);
    }
    if (!chksum_ok(bp)) {
        qel_message(39);
        if (!flags.Fflag)
            qel_message(69);
        return;
    }
    artime = gethex(bp->hdr.h_time);
    archive_id(bp);
}

void sanity() {}
void LabelBlk(blk *) {}

int pcreat(const char *path, int mode)
{
    return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}
int read_md(void *, int) { return 0; }

// Written whole, holes and all, until extraction writes sparse files.
int write_sparse(finfo *fip, const char *buf, int n, int)
{
    return (int)write(fip->fildes, buf, n);
}

void reset_times(finfo *) {}
