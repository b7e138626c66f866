// The run order of the passes, the header-information pass and the summary.
#include "driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "archinfo.h"
#include "blockio.h"
#include "compare.h"
#include "create.h"
#include "doublebuffer.h"
#include "estimate.h"
#include "extract.h"
#include "fileahead.h"
#include "inspect.h"
#include "list.h"
#include "messages.h"
#include "params.h"
#include "pipein.h"
#include "readahead.h"
#include "readback.h"
#include "scan.h"
#include "signals.h"
#include "startup.h"
#include "syscalls.h"
#include "translate.h"
#include "usage.h"

static bstat afile_stat;
static char afile_name[1024];

int mode_okay()
{
    int others = (flags.dflag > 0) + (flags.eflag > 0) + (flags.gflag > 0) + (flags.hflag > 0) +
                 (flags.iflag > 0) + (flags.tflag > 0) + (flags.xflag > 0);
    if (!flags.cflag)
        return others == 1;
    if (flags.eflag || flags.gflag || flags.hflag || flags.tflag || flags.xflag)
        return 0;
    return !(flags.dflag && flags.iflag);
}

static void help_pass()
{
    switch (flags.hflag) {
    case 1: usage(1); break;
    case 2:
        if (flags.Tflag)
            show_tran_table();
        else
            show_parms();
        break;
    case 3: show_errno(); break;
    case 4: qel_dumpmsg(); break;
    default: break;
    }
}

// The work of a pass the run leaves behind: a file half extracted is
// settled, and the threads that read ahead are stopped before the process
// ends under them.
static void stop_the_pass()
{
    extract_abandon();
    ahead_stop();
    fileahead_stop();
    pipein_stop();
}

// What ending the run needs of the archive's layer and of this one, handed
// to the services as the program is loaded, before anything can end it.
[[maybe_unused]] static const bool hooks_handed_in =
    (hooks = {stop_the_pass, ar_flush_piece, ar_flush_piece_briefly, update_einfo, summary, dbl_done,
              extract_leave},
     true);

void qel_main(int argc, char **argv)
{
    // Extraction holds a folder open for each level of the tree it works
    // in (where descriptors still run short, the folders held give way).
    s_raise_open_files();
    // From the first line of the execution log on, a write past the
    // file-size limit fails with EFBIG and is reported, with the file it cut
    // short, like any other write error; the signal would end the run
    // without a word.
    ignore_file_size_signal();
    finfo_init(&afile, afile_name, &afile_stat);
    init(argc, argv);
    catch_termsigs();
    if (info.sanity_check)
        done();
    if (flags.eflag)
        estimate();
    if (flags.cflag) {
        create();
        // The path list on standard input was used up by the create pass.
        if (info.stdin_pathlist && (flags.dflag || flags.iflag)) {
            flags.PPflag = 1;
            flags.PFflag = 0;
            flags.PEflag = 1;
        }
    }
    if (flags.iflag)
        inspect();
    if (flags.tflag)
        table();
    if (flags.xflag)
        extract();
    if (flags.dflag)
        diff();
    if (info.qel_countonly)
        info_only();
    if (flags.gflag)
        info_only();
    help_pass();
    done();
}

void info_only()
{
    qel_mode = 'g';
    if (forcebuffer())
        bufsize = 2048;
    reload("giving header info");
    ar_open();
    if (flags.gflag == 2)
        scan(TryExtractingArchCat);
    ar_close();
}

void TryExtractingArchCat(blk *bp, finfo *fip)
{
    if (!(fip->fi_flags & FI_ARCHCAT)) {
        qel_message(237);
        return;
    }
    char *own_name = fip->fname;
    char *tmp = qel_tmpname("tmp.b");
    if (!tmp) {
        qel_message(236, info.qel_tmpdir ? info.qel_tmpdir : "/tmp");
        return;
    }
    fip->fname = tmp;
    // The file the name service made, which is the run's own.
    int fd = open(tmp, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        xregfile(bp, fip, fd);
    else
        qel_message(16, tmp);
    if (print_file(tmp))
        unlink(tmp);
    else
        qel_message(236, tmp);
    fip->fname = own_name;
    free(tmp);
}

static void local_time_text(time_t t, char out[32])
{
    ctime_r(&t, out);
    out[24] = '\0';
}

static long average_compression()
{
    if (einfo.filebytes == 0)
        return 0;
    if (einfo.zfilebytes > 16777216) {
        einfo.zfilebytes >>= 8;
        einfo.filebytes >>= 8;
    }
    if (einfo.filebytes == 0)
        return 0;
    return 100 - (long)((double)einfo.zfilebytes / (double)einfo.filebytes * 100.0);
}

static int volumes_used()
{
    // After the archive was closed the current volume is gone; the last one
    // used then tells.
    int vol = ar_vol();
    if (vol < 0)
        vol = last_vol();
    return vol < 0 ? 1 : vol + 1;
}

void summary()
{
    const char *name = info.qel_name ? info.qel_name : "qel";
    if (strcmp(name, "qelfilter") == 0) {
        fprintf(logfp, "\n**** %s: data stream summary ****\n\n", name);
        fprintf(logfp, "Archive id:\t\t%s\n", info.archive_id);
        fprintf(logfp, "Archive I/O:\t\t%llu blocks (%lluKB) written\n",
                (unsigned long long)einfo.bwrites, (unsigned long long)(2 * einfo.bwrites));
        fflush(logfp);
        return;
    }
    char started[32], completed[32];
    local_time_text(info.qel_time, started);
    local_time_text(time(nullptr), completed);
    fprintf(logfp, "\n**** %s: execution summary ****\n\n", name);
    fprintf(logfp, "Started:\t\t%s\n", started);
    fprintf(logfp, "Completed:\t\t%s\n", completed);
    fprintf(logfp, "Archive id:\t\t%s\n", info.archive_id);
    fprintf(logfp, "Messages:\t\t%d warnings,  %d errors\n", einfo.warnings, einfo.errors);
    fprintf(logfp, "Archive I/O:\t\t%llu blocks (%lluKB) written\n",
            (unsigned long long)einfo.bwrites, (unsigned long long)(2 * einfo.bwrites));
    fprintf(logfp, "Archive I/O:\t\t%llu blocks (%lluKB) read\n", (unsigned long long)einfo.breads,
            (unsigned long long)(2 * einfo.breads));
    fprintf(logfp, "Files written:\t\t%ld files (%ld regular, %ld other)\n",
            (long)einfo.reg_files_written + einfo.spec_files_written,
            (long)einfo.reg_files_written, (long)einfo.spec_files_written);
    fprintf(logfp, "Files read:\t\t%ld files (%ld regular, %ld other)\n",
            (long)einfo.reg_files_read + einfo.spec_files_read, (long)einfo.reg_files_read,
            (long)einfo.spec_files_read);
    fprintf(logfp, "Files skipped:\t\t%d files\n", einfo.fskipped);
    fprintf(logfp, "Volumes used:\t\t%d\n", volumes_used());
    fprintf(logfp, "Write errors:\t\t%d soft,  %d hard\n", einfo.wsoft, einfo.whard);
    fprintf(logfp, "Read errors:\t\t%d soft,  %d hard\n", einfo.rsoft, einfo.rhard);
    fprintf(logfp, "Checksum errors:\t%d\n", einfo.chkerr);
    if (flags.Zflag) {
        long average = average_compression();
        fprintf(logfp, "Min Compression:\t%d%%\n", einfo.zmin);
        fprintf(logfp, "Avg Compression:\t%ld%%\n", average);
        fprintf(logfp, "Max Compression:\t%d%%\n", einfo.zmax);
    }
    if (flags.dflag)
        fprintf(logfp, "Difference count:\t%ld\n", (long)einfo.diff_count);
    fflush(logfp);
}
