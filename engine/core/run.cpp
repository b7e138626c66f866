// The records every layer reads, and the one exit routine.
#include "run.h"

#include <cstdio>
#include <unistd.h>

#include "lines.h"
#include "messages.h"
#include "options.h"
#include "params.h"
#include "signals.h"
#include "syscalls.h"

cmd_flags flags;
qel_info info;
time_select ts;
ar_device *ardp;

FILE *logfp = stderr;
FILE *errfp = stderr;

unsigned bufsize = 20480;
unsigned long msize_blks;
int known_msize;

int release, level, variant;
const char *revision = "";
int stiqel_flag;
char **cmd_pathname;
int cmd_pathcount;

int qel_argc;
char **qel_argv;
int first_path;
int options_parsed;
int32_t uid;  // owner selected by -o

exe_info einfo;
exe_info *einfop;
char qel_mode = '?';
int32_t t_count = -1;
finfo afile;

static int no_volume() { return -1; }
int (*ar_vol)() = no_volume;

run_hooks hooks;

static int status_from_counts()
{
    if (einfo.errors > 0)
        return 2;
    if (einfo.warnings > 0 || einfo.diff_count > 0)
        return 1;
    return 0;
}

// After a signal that ends the run at once, the second it allows leaves
// this long for what the run made for itself in its target to go.
constexpr long LEAVE_TARGET_MS = 500;

// What the run made for itself in its target goes (see leave_target); not
// by the double-buffering child, whose copy of it is the run's.
static void leave_target(long until_ms, bool times)
{
    if (!info.child_flag && hooks.leave_target)
        hooks.leave_target(until_ms, times);
}

void done()
{
    static int entered;
    static int status = -1;
    static long leave_until;
    // A limit reached or a signal taken on the way out ends the run with the
    // status already chosen; what the run made for itself in its target goes
    // all the same.
    if (entered) {
        if (status < 0)
            status = status_from_counts();
        if (leave_until == 0 && sig_ending())
            leave_until = monotonic_ms() + LEAVE_TARGET_MS;
        leave_target(leave_until, false);
        lines_flush();
        fflush(nullptr);
        s_exit(status);
    }
    entered = 1;
    if (sig_ending())
        leave_until = monotonic_ms() + LEAVE_TARGET_MS;
    sig_tell();
    if (!info.child_flag && hooks.stop_pass)
        hooks.stop_pass();
    // The archive written so far reaches the reader whatever ends the run;
    // after a signal that ends it at once, only if the reader takes it
    // promptly: it may have stalled.
    if (sig_ending()) {
        if (hooks.flush_archive_briefly)
            hooks.flush_archive_briefly(500);
    } else if (hooks.flush_archive) {
        hooks.flush_archive();
    }
    lines_flush();
    // A pass the run ends before its end leaves nothing of its own in its
    // target, nor folder times that only waited for its threads.
    leave_target(leave_until, true);
    s_tell_if_proc_went_away();
    if (hooks.gather_counts)
        hooks.gather_counts();
    if ((flags.vflag > 3 || flags.Vflag) && !info.child_flag && !info.sanity_check && hooks.summary)
        hooks.summary();
    status = status_from_counts();
    if (info.removelog_count > 0)
        qel_message(244, info.removelog_count, info.qel_removelog ? info.qel_removelog : "");
    FreeQelRawTable();
    if (flags.Gflag && info.pArchCatFileName)
        unlink(info.pArchCatFileName);
    qel_message(165, einfo.warnings, einfo.errors, status);
    if (einfop)
        einfop->done_flag = 1;
    einfo.done_flag = 1;
    if (hooks.end_helpers)
        hooks.end_helpers();
    if (info.qel_countonly)
        status = t_count < 0 ? 255 : (t_count > 254 ? 254 : t_count);
    fflush(nullptr);
    s_exit(status);
}
