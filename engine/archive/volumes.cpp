// Volumes, media changes and I/O error recovery.  Changing to another
// medium needs the operator dialogue, which is not built yet: a run that
// needs another volume ends as if no acceptable medium had been offered.
// Recovery does no retries: a failed transfer on the first buffer or at an
// unknown end of medium asks for the next volume, any other is given up.
#include "volumes.h"

#include <cstring>

#include "block.h"
#include "blockio.h"
#include "driver.h"
#include "fileinfo.h"
#include "messages.h"
#include "options.h"

uint32_t fseqnum = 0;
int new_device = 0;
unsigned long prev_msize_blks = 0;

void switch_media(int vol, const char* who)
{
    (void)vol;
    (void)who;
    qel_message(196);
    done();
}

bool new_arfile(int vol)
{
    (void)vol;
    qel_message(196);
    done();
}

// The volume check proper (number, archive time, label) needs the operator
// dialogue; the swap repair of the first block does not.
void check_vol()
{
    if (!checkswap)
        return;
    if (!chksum_ok(&blocks[0]) && need_swap(&blocks[0]))
        do_swap();
    checkswap = 0;
}

void bad_vol(int vol, const char* answer)
{
    (void)vol;
    (void)answer;
    qel_message(196);
    done();
}

void qfwrite() {}

// Without the check the medium's write count stays 0, which the header
// field means: the check did not run.
int overwrite_check() { return 0; }

int recover(int count, int err, int reading)
{
    (void)err;
    if (ArchPhysBlkAddr == 0) {
        qel_message(130, reading ? "read" : "write");
        switch_media(volume, "recover #6");
        return 1;
    }
    if (!known_msize) {
        qel_message(109, volume + 1);
        infer_end(5);
        return 1;
    }
    harderror(ArchPhysBlkAddr, reading, count);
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

void dupdate(long vol) { switch_media(int(vol), "dupdate"); }

void infer_end(int reason)
{
    (void)reason;
    switch_media(volume + 1, "infer_end");
}

void r_phys_seek(long k) { phys_seek(k); }

void harderror(long pos, int reading, int count)
{
    exe_info& st = einfop != nullptr ? *einfop : einfo;
    long whole = count > 0 ? count / BLKSIZE : 0;
    long at = pos + whole;
    int b = blocks_per_buffer();
    if (reading) {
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
    for (long i = whole; i < b; i++) {
        const blk* bp = &blocks[i];
        uint32_t seq = gethex(bp->hdr.h_fseq);
        if (seq <= fseqnum)
            continue;
        const char* name = bp->hdr.h_name;
        if (is_magic(bp, FHMAGIC) && (gethex(bp->fh.f_flags) & FI_LONGNAME))
            name = bp->fh.f_xname;
        qel_message(107, name);
        fseqnum = seq;
    }
}
