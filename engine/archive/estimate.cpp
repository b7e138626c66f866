// The estimate pass: walks the entries the create pass would take and
// counts the blocks their archive would need, writing nothing and touching
// no file.
#include "estimate.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "block.h"
#include "blockio.h"
#include "create.h"
#include "fileinfo.h"
#include "macmeta.h"
#include "messages.h"
#include "operator.h"
#include "options.h"
#include "run.h"
#include "select.h"
#include "syscalls.h"
#include "verbose.h"
#include "walk.h"

static long files;

long estimated_files() { return files; }

static uint64_t data_blocks(uint64_t bytes)
{
    return (bytes + BLKDATASIZE - 1) / BLKDATASIZE;
}

static bool is_regular(const finfo *fip)
{
    return ((mode_t)fip->bstatp->bst_mode & S_IFMT) == S_IFREG;
}

void PrepareFile(finfo *fip)
{
    uint64_t size = fip->bstatp->bst_size;
    bool fits = is_regular(fip) && !fip->lname && size >= 1 && size <= 1024 &&
                size <= (uint64_t)std::max(fip->XNameBufBytesLeft, 0) && !flags.QHflag;
    if (fits)
        fip->fi_flags |= FI_INHDR;
    else
        fip->fi_flags &= ~FI_INHDR;
}

// A resource fork travels as metadata behind its file's data; it costs its
// metadata blocks and no header.
static void count_resource_fork(finfo *fip)
{
    if (!is_regular(fip))
        return;
    int32_t mf = fip->bstatp->bst_mflags;
    if ((mf & MF_ANY) && (mf & MF_NETWORK) && !(mf & 0x80))
        return;
    std::string path = fork_path(fip->fname);
    static bstat st;
    static finfo fork;
    static char name[1024];
    if (!copy(name, path.c_str(), sizeof name))
        return;
    // The fork is no file of its own to stat: it has its file's status
    // and its own length, as the create pass reads it.
    ssize_t length = s_forklength(fip->fname);
    if (length <= 0)
        return;
    st = *fip->bstatp;
    st.bst_size = uint64_t(length);
    finfo_init(&fork, name, &st);
    int pf = flags.PFflag, pe = flags.PEflag;
    flags.PFflag = 1;
    flags.PEflag = 0;
    tally_files(&fork, 1);
    files++;
    verbosity(&fork);
    // Metadata blocks carry less than data blocks do.
    ar_estimate(0, (st.bst_size + MD_PAYLOADSIZE - 1) / MD_PAYLOADSIZE);
    flags.PFflag = pf;
    flags.PEflag = pe;
}

void do_estimate(finfo *fip)
{
    link_bookkeeping(fip);
    if (namesfit(fip)) {
        PrepareFile(fip);
        fip->alba = (uint32_t)ar_tell();
        tally_files(fip, 1);
        files++;
        verbosity(fip);
        ar_estimate(0, 1);
        if (is_regular(fip) && !fip->lname)
            ar_estimate(0, data_blocks(get_file_size_outside_header(fip)));
    }
    count_resource_fork(fip);
}

void efile(finfo *fip)
{
    if (passed_over(fip, false))
        return;
    if (confirmed("e", fip))
        do_estimate(fip);
}

void totals()
{
    fprintf(logfp, "%s: %d volume(s), %ld files,", info.qel_name, ar_vol() + 1, files);
    fprintf(logfp, " %llu archive blocks,", (unsigned long long)einfo.est_blocks);
    fprintf(logfp, " %llu KBytes\n", (unsigned long long)einfo.est_blocks * 2);
    fflush(logfp);
}

void estimate()
{
    qel_mode = 'e';
    files = 0;
    reset_fseq();
    ar_estimate(0, 1);
    if (flags.Zflag & 3)
        qel_message(89);
    if (flags.PFflag)
        filter(efile);
    else
        tree_walk(efile);
    ar_estimate(0, 1);
    if (flags.vflag != 1)
        totals();
    free_list();
}
