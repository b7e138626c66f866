// The inspection pass: reads each wanted entry's data through the stream
// layer in test mode and reports entries whose data came out short or long.
#include "inspect.h"

#include <sys/stat.h>

#include "blockio.h"
#include "extract.h"
#include "fileinfo.h"
#include "messages.h"
#include "operator.h"
#include "options.h"
#include "params.h"
#include "run.h"
#include "scan.h"
#include "streams.h"
#include "verbose.h"
#include "walk.h"

void inspect()
{
    // With flags.cflag set on an archive device marked DV_NOREWIND, the pass stops with message
    // 223 before it reloads or reads anything.
    if (flags.cflag && ardp != nullptr && (ardp->dv_flags & DV_NOREWIND)) {
        qel_message(223);
        done();
    }
    qel_mode = 'i';
    reload("archive inspection");
    ar_open();
    scan(fcheck);
    ar_close();
}

void fcheck(blk *bp, finfo *fip)
{
    // Only PT_NAMED and PT_BELOW entries that the operator confirms for mode i are counted and
    // checked.
    if (fip->type != PT_NAMED && fip->type != PT_BELOW)
        return;
    if (!confirmed("i", fip))
        return;
    tally_files(fip, 1);
    verbosity(fip);
    // Data are checked for regular files without a link name, and for any entry flagged FI_RAWDEV
    // whatever its mode.
    bool regular = S_ISREG(fip->bstatp->bst_mode) && fip->lname == nullptr;
    if (regular || (fip->fi_flags & FI_RAWDEV))
        ccheck(bp, fip);
}

void ccheck(blk *bp, finfo *fip)
{
    if (!old_compressor_ready(bp, fip) || fip_open(fip, 't') < 0)
        return;
    bool stopped = false;
    take_entry_data(bp, fip, 't', &stopped);
    fip_close(fip);
    // The bytes the stream layer delivered are compared with the recorded size: fewer gives
    // message 19, more gives message 20, and an exact match says nothing.
    uint64_t size = fip->bstatp->bst_size;
    if (fip->bytes_done < size)
        qel_message(19, fip->fname);
    else if (fip->bytes_done > size)
        qel_message(20, fip->fname);
}
