// Double-buffered device I/O.  The engine and its I/O child share data
// buffers and one variables segment, and hand each buffer over by its
// number on a private message queue: channel 1 carries full buffers to the
// side that empties them (the child when writing, the engine when reading),
// channel 2 free buffers back to the side that fills them, channel 3 the
// answers to remote calls.  A buffer belongs to whoever last received its
// number, so the buffers need no locks.
#include "doublebuffer.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "block.h"
#include "blockio.h"
#include "commands.h"
#include "devices.h"
#include "fileinfo.h"
#include "messages.h"
#include "options.h"
#include "params.h"
#include "readback.h"
#include "remote.h"
#include "run.h"
#include "scsitape.h"
#include "signals.h"
#include "syscalls.h"
#include "volumes.h"

namespace {

constexpr int DBL_MAXBUFS = 25;  // length words the variables segment holds
constexpr int IPC_MODE = 0600;   // the queue and the segments are the user's alone
constexpr long MSG_BYTES = sizeof(qelmsg) - sizeof(long);

// Result codes of the child (rval).
enum {
    RV_RUNNING = 0,
    RV_WRITE_FAILED = 2,
    RV_READ_ENDED = 3,
    RV_WRITE_DONE = 4,
    RV_QUEUE_FAILED = 5,
    RV_INTERRUPTED = 6,
    RV_NO_COPYBUF = 7,
};

// The variables segment.
struct dbl_vars {
    int32_t rval;
    int32_t volume;
    int32_t execute_flag;
    int32_t child_errno;
    int32_t child_refused;  // the child's last read was answered with an error by a remote server
    int32_t child_tries;    // the tries the child made of the read it ended on, before the last
    exe_info einfo;  // what the I/O side counts, and the child's messages
    int32_t length[DBL_MAXBUFS];
};

struct segment {
    char* addr;
    int32_t* length;
};

// The calls a child may be asked to run; a message carries the index.
const dbl_rpc_fn rpc_table[] = {dauto_scan, dupdate, setsize_rpc};
constexpr int RPC_COUNT = int(sizeof rpc_table / sizeof rpc_table[0]);

// Limits and device calls.
int tpblk = 20480;
int limshmseg = 5;
long limshmmax = 131072;
long limshmall = 655360;
dbl_read_fn usread = s_readt;
dbl_write_fn uswrite = s_writet;
dbl_err_fn inerr = nullptr;
dbl_err_fn outerr = nullptr;

// The set-up.
int dodb = 0;
int writing = 0;
int in_child = 0;
long segsize = 0;
int asegs = 0;
segment* segs = nullptr;
dbl_vars* misc = nullptr;
int msqid = -1;
pid_t child = -1;
int child_status = 0;  // how the last child ended, as its wait status
int deathok = 0;
char* copybuf = nullptr;
int private_volume = -1;
int32_t child_base_warnings = 0, child_base_errors = 0;  // the child's counts when it started

// The engine's side of the transfers.
int nomore = 0;
int rbuf = -1;
long rpos = 0, rleft = 0;
int lastwbuf = -1;
long lastwsize = 0;  // free bytes in the current write buffer

// The consumer's cache of full buffers and its stashed message.
int* bufcache = nullptr;
int ncache = 0, curcache = 0;
qelmsg srpc{};
int issrpc = 0;

// The child's copy loop is asked to stop (a termination signal, or an
// interrupt of a reading child).
volatile sig_atomic_t child_stop;

bool child_stopping() { return child_stop || sig_ending(); }

// Before a wait on the queue and when one was interrupted: the engine
// waits (again), acting on its signals and learning of a child that ended
// before it does; the child gives up when it is to stop.
bool interrupted_wait()
{
    if (!in_child)
        return false;
    if (!child_stopping())
        return false;
    errno = EINTR;
    return true;
}

int* volumep() { return misc != nullptr ? &misc->volume : &private_volume; }

// Queue failures are told apart from a child's result by this code.
constexpr int QUEUE_FAILED = -RV_QUEUE_FAILED;

int send_msg(long channel, int action, int buf, int proc = 0, long arg = 0, int err = 0)
{
    qelmsg m{};
    m.m_type = channel;
    m.m_action = action;
    m.m_buf = buf;
    m.m_proc = proc;
    m.m_err = err;
    m.m_arg = arg;
    for (;;) {
        if (msgsnd(msqid, &m, MSG_BYTES, 0) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// One message of the channel that passes the checks; a message that does
// not is never acted on: the queue counts as failed.
int recv_msg(long channel, qelmsg& m, int flags = 0)
{
    ssize_t n = msgrcv(msqid, &m, MSG_BYTES, channel, flags);
    if (n < 0)
        return -1;
    if (n != MSG_BYTES || !dbl_message_ok(m, channel, asegs, segsize, misc->length)) {
        errno = EBADMSG;
        return -1;
    }
    return 0;
}

// A wait on the queue cannot watch the wake pipe: a signal recorded just
// before the wait began would go unseen until the next message, which a
// stalled device never sends. While a wait blocks, a timer of the waiting
// thread cuts it short now and then, and the loop around it looks again.
constexpr long WAIT_LOOK_MS = 250;
int tick_signal() { return SIGRTMIN + 1; }
timer_t tick_timer;
int tick_state;  // 0: not made in this process yet, 1: made, -1: cannot be

// It only cuts the wait short; the wait's loop does the looking.
void tick(int) {}

bool tick_ready()
{
    if (tick_state == 0) {
        // Restarting: a tick that comes late cuts no other call short; a
        // queue wait is never restarted.
        s_signal(tick_signal(), tick);
        sigevent ev;
        memset(&ev, 0, sizeof ev);
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = tick_signal();
        ev._sigev_un._tid = gettid();
        tick_state = timer_create(CLOCK_MONOTONIC, &ev, &tick_timer) == 0 ? 1 : -1;
    }
    return tick_state == 1;
}

void tick_every(long ms)
{
    itimerspec t;
    t.it_value = {time_t(ms / 1000), (ms % 1000) * 1000000};
    t.it_interval = t.it_value;
    timer_settime(tick_timer, 0, &t, nullptr);
}

// One message of the channel, waiting for it when none is there; EINTR
// now and then while it waits, so that the caller can look at what was
// recorded. Only a wait that blocks pays for the timer.
int wait_msg(long channel, qelmsg& m)
{
    if (recv_msg(channel, m, IPC_NOWAIT) == 0)
        return 0;
    if (errno != ENOMSG)
        return -1;
    if (!tick_ready()) {
        // No timer to be had: the caller looks between short naps.
        usleep(10000);
        errno = EINTR;
        return -1;
    }
    tick_every(WAIT_LOOK_MS);
    int r = recv_msg(channel, m);
    int err = errno;
    tick_every(0);
    errno = err;
    return r;
}

// What the engine knows of the archive's end, which the read-back and the
// speed report in the child need.
void share_end_of_archive(const exe_info& from, exe_info& to)
{
    to.done_writing = from.done_writing;
    to.last_alba_written = from.last_alba_written;
    to.eff_bwrites = from.eff_bwrites;
}

void dorpc(qelmsg& m)
{
    if (in_child)
        share_end_of_archive(misc->einfo, einfo);
    rpc_table[m.m_proc](long(m.m_arg));
    if (m.m_action == DBL_RPC) {
        m.m_type = 3;
        int saved = errno;
        send_msg(3, m.m_action, m.m_buf, m.m_proc, long(m.m_arg));
        errno = saved;
    }
}

void reap_child()
{
    if (child <= 0)
        return;
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, 0) >= 0) {
            child_status = status;
            break;
        }
        if (errno != EINTR)
            break;
    }
    child = -1;
    info.child_pid = -1;
}

// A free buffer for the side that fills buffers; negative when there is
// none: the child's result code, or QUEUE_FAILED.
int getfreebuf()
{
    for (;;) {
        // A signal first: a child that stopped on the same signal is no
        // failure of its own.
        if (!in_child)
            sig_poll();
        else if (interrupted_wait())
            return QUEUE_FAILED;
        if (!in_child && misc->rval != RV_RUNNING) {
            reap_child();
            return -misc->rval;
        }
        qelmsg m;
        if (wait_msg(2, m) != 0) {
            if (errno == EINTR)
                continue;
            return QUEUE_FAILED;
        }
        if (m.m_action == DBL_FREE)
            return m.m_buf;
        if (m.m_action != DBL_RPC)
            return QUEUE_FAILED;
        dorpc(m);
    }
}

// A full buffer for the side that empties buffers, served from a cache
// that is filled half the buffers at a time so that the other side can
// refill the rest meanwhile; -1 at the end of the data (errno from the
// sender), QUEUE_FAILED when the queue fails.
int getfullbuf()
{
    if (curcache < ncache)
        return bufcache[curcache++];
    ncache = curcache = 0;
    if (issrpc) {
        issrpc = 0;
        if (srpc.m_action == DBL_END) {
            errno = srpc.m_err;
            return -1;
        }
        dorpc(srpc);
    }
    int half = std::max(1, asegs / 2);
    while (ncache < half) {
        if (!in_child)
            sig_poll();
        else if (interrupted_wait())
            return QUEUE_FAILED;
        if (!in_child && !writing && misc->rval != RV_RUNNING && misc->rval != RV_READ_ENDED) {
            errno = misc->child_errno;
            return -1;
        }
        qelmsg m;
        if (wait_msg(1, m) != 0) {
            if (errno == EINTR)
                continue;
            return QUEUE_FAILED;
        }
        if (m.m_action == DBL_FULL) {
            bufcache[ncache++] = m.m_buf;
            if (*segs[m.m_buf].length == 0)
                break;  // the end marker: nothing follows it
            continue;
        }
        // A call or the end waits until the buffers sent before it are
        // used, so that nothing is done out of order.
        if (ncache == 0) {
            if (m.m_action == DBL_END) {
                errno = m.m_err;
                return -1;
            }
            dorpc(m);
            continue;
        }
        srpc = m;
        issrpc = 1;
        break;
    }
    return bufcache[curcache++];
}

void post_free(int b) { send_msg(2, DBL_FREE, b); }

int post_full(int b, long len)
{
    *segs[b].length = int32_t(len);
    return send_msg(1, DBL_FULL, b);
}

// Sends a partly filled write buffer on.
int dbli_wflush()
{
    if (lastwbuf < 0 || lastwsize == segsize)
        return 0;
    int b = lastwbuf;
    lastwbuf = -1;
    return post_full(b, segsize - lastwsize);
}

// ---------------------------------------------------------------- the child

char* piece_source(char* piece)
{
    if (copybuf == nullptr)
        return piece;
    memcpy(copybuf, piece, size_t(tpblk));
    return copybuf;
}

bool make_copybuf()
{
    qel_message(106);
    copybuf = static_cast<char*>(malloc(size_t(tpblk)));
    return copybuf != nullptr;
}

// Writes one buffer in transfers of tpblk bytes, each stamped again with
// its volume and checksum: the volume may have changed in this process
// since the engine filled the buffer.  The engine encrypted it already.
int copyoutbuf(int b)
{
    long len = *segs[b].length;
    if (len % tpblk != 0) {
        qel_message(34, "copyoutbuf");
        return RV_WRITE_FAILED;
    }
    tries = 0;
    for (long off = 0; off < len;) {
        if (child_stopping())
            return RV_INTERRUPTED;
        char* piece = segs[b].addr + off;
        stamp_volume(reinterpret_cast<blk*>(piece), (tpblk + BLKSIZE - 1) / BLKSIZE);
        errno = 0;
        ssize_t n = uswrite(afile.fildes, piece_source(piece), size_t(tpblk), afile.io_timeout);
        if (n == tpblk) {
            off += tpblk;
            ArchPhysBlkAddr += tpblk / BLKSIZE;
            tries = 0;
            continue;
        }
        // A transfer cut by a signal that stops the child is no failure.
        if (child_stopping())
            return RV_INTERRUPTED;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EFAULT && copybuf == nullptr) {
            if (!make_copybuf())
                return RV_NO_COPYBUF;
            continue;
        }
        // Counted as the engine counts a failed write of its own.
        einfop->wsoft++;
        if (tries == 0)
            firsterrno = errno;
        // A volume the recovery goes on to begins with this piece (the
        // engine's own group start is not kept in this process).
        GroupStartBlkAddr = long(gethex(reinterpret_cast<const blk*>(piece)->hdr.h_alba));
        recover_from(reinterpret_cast<const blk*>(piece));
        int again = outerr != nullptr ? outerr(int(n), errno) : 0;
        recover_from(nullptr);
        if (again == 0)
            return RV_WRITE_FAILED;
    }
    return RV_RUNNING;
}

int copyout()
{
    for (;;) {
        int b = getfullbuf();
        if (b == QUEUE_FAILED)
            return RV_QUEUE_FAILED;
        if (b < 0)
            return RV_WRITE_FAILED;
        if (*segs[b].length == 0) {
            post_free(b);
            return RV_WRITE_DONE;
        }
        int r = copyoutbuf(b);
        if (r != RV_RUNNING)
            return r;
        post_free(b);
    }
}

// Fills buffers with reads of exactly tpblk bytes until the device has no
// more; the bytes of the read that fell short are not used, except at the
// end of a plain file, whose last buffer may have been written smaller. A
// read that fails is tried again here as the recovery would try it; one
// that still fails ends the reading, and the engine's recovery takes it
// from there with the tries made.
int copyin()
{
    for (;;) {
        int b = getfreebuf();
        if (b < 0)
            return RV_QUEUE_FAILED;
        long off = 0;
        bool ended = false;
        tries = 0;
        while (off + tpblk <= segsize) {
            if (child_stopping())
                return RV_INTERRUPTED;
            char* dest = copybuf != nullptr ? copybuf : segs[b].addr + off;
            errno = 0;
            ssize_t n = usread(afile.fildes, dest, size_t(tpblk), afile.io_timeout);
            if (n == tpblk) {
                if (copybuf != nullptr)
                    memcpy(segs[b].addr + off, copybuf, size_t(tpblk));
                off += tpblk;
                ArchPhysBlkAddr += tpblk / BLKSIZE;
                tries = 0;
                continue;
            }
            if (child_stopping())
                return RV_INTERRUPTED;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EFAULT && copybuf == nullptr) {
                if (make_copybuf())
                    continue;
            }
            if (n < 0) {
                int err = errno;
                tries++;
                if (tries == 1)
                    firsterrno = err;
                if (retry_failed_read(err)) {
                    einfop->rsoft++;
                    s_sleep(3);
                    continue;
                }
                // The last try is the engine's to count and to act on.
                tries--;
                errno = err;
            }
            if (n > 0 && short_read_ends_archive(errno)) {
                if (copybuf != nullptr)
                    memcpy(segs[b].addr + off, copybuf, size_t(n));
                off += n;
                ArchPhysBlkAddr += (n + BLKSIZE - 1) / BLKSIZE;
                errno = 0;
            }
            misc->child_errno = errno;
            misc->child_refused = rmt_refused(afile.fildes);
            misc->child_tries = tries;
            ended = true;
            break;
        }
        if (off > 0) {
            if (post_full(b, off) != 0)
                return RV_QUEUE_FAILED;
        } else {
            post_free(b);
        }
        if (ended)
            return RV_READ_ENDED;
    }
}

// The child's own messages raise the run's status: they are handed over
// with its counts.
void publish_child_messages()
{
    if (misc == nullptr)
        return;
    misc->einfo.warnings += einfo.warnings - child_base_warnings;
    misc->einfo.errors += einfo.errors - child_base_errors;
    child_base_warnings = einfo.warnings;
    child_base_errors = einfo.errors;
}

void detach_all()
{
    for (int i = 0; i < asegs; i++)
        shmdt(segs[i].addr);
    asegs = 0;
    free(segs);
    segs = nullptr;
    if (misc != nullptr)
        shmdt(misc);
    misc = nullptr;
}

// The child's memory fault: its line was made when the child started, the
// segments go with the process.
char fault_line[160];
size_t fault_len;

void child_memory_fault(int)
{
    (void)!write(STDERR_FILENO, fault_line, fault_len);
    _exit(1);
}

// A handler that interrupts what the child waits for (a transfer that
// hangs, the queue), instead of letting it go on.
void interrupting(int sig, sig_handler fn)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// The child's handlers record; its copy loop leaves with code 6 at its next
// transfer or wait. A signal while a command runs in the child is let pass.
void child_terminate(int)
{
    if (execute_flagp != nullptr && *execute_flagp)
        return;
    child_stop = 1;
    sig_wake();
}

// An interrupt is the engine's to act on, not the child's: the engine
// finishes the entry in hand (extraction, creation) or ends at once, and
// then ends the child itself. So a writing child writes everything the
// engine still sends (the rest of the entry and the end block), and a
// reading child goes on reading what the entry in hand still needs; had it
// stopped, the engine would take the end of its data for the end of the
// volume and leave the entry cut short.
void child_interrupt(int)
{
    if (execute_flagp != nullptr && *execute_flagp)
        return;
    SIGINT_flag = 1;
    s_signal(SIGINT, SIG_IGN);
}

// Set when the system tells the child that the engine is ending. The
// child's parent cannot tell it: the engine's other threads outlive the
// one that forked, and the child is handed to one of them first.
volatile sig_atomic_t engine_ending = 0;

int engine_end_signal() { return SIGRTMIN; }

void engine_ended(int sig)
{
    engine_ending = 1;
    child_terminate(sig);
}

void engine_ended_late(int) { engine_ending = 1; }

void remove_queue();

[[noreturn]] void run_child(pid_t engine)
{
    in_child = 1;
    info.child_flag = 1;
    tick_state = 0;  // a timer is the process's own: the child makes its own
    // Its copy loop acts on the signals; nothing else in the child does.
    sig_helper_thread();
    child_base_warnings = einfo.warnings;
    child_base_errors = einfo.errors;
    qel_message(164);
    int n = snprintf(fault_line, sizeof fault_line, "%s: [E156] %s\n",
                     info.qel_name ? info.qel_name : "qel", find_message(156)->msg_longfmt);
    fault_len = n > 0 ? std::min(size_t(n), sizeof fault_line - 1) : 0;
    s_signal(SIGSEGV, child_memory_fault);
    interrupting(SIGTERM, child_terminate);
    interrupting(SIGQUIT, child_terminate);
    // The child goes on after an interrupt: its transfers are not cut.
    s_signal(SIGINT, child_interrupt);
    s_signal(SIGCHLD, SIG_DFL);
    // An engine that is killed cannot end its child: the system tells the
    // child, also when the engine is gone already.
    interrupting(engine_end_signal(), engine_ended);
    prctl(PR_SET_PDEATHSIG, engine_end_signal());
    int code = getppid() != engine ? RV_INTERRUPTED : writing ? copyout() : copyin();
    if (code == RV_QUEUE_FAILED && errno == EINTR)
        code = RV_INTERRUPTED;
    // Once out of the copy loop the child finishes what it has begun.
    s_signal(SIGTERM, SIG_IGN);
    s_signal(SIGQUIT, SIG_IGN);
    s_signal(SIGINT, SIG_IGN);
    s_signal(engine_end_signal(), engine_ended_late);
    // The child holds the device: it lets it go (a tape is rewound or gets
    // its filemark here) before the engine, told of the end, opens the
    // next volume.
    af_close();
    if (!writing && misc != nullptr) {
        // The engine learns the end from the data, not from the child's exit.
        send_msg(1, DBL_END, 0, 0, 0, misc->child_errno);
    }
    publish_child_messages();
    if (misc != nullptr)
        misc->rval = code;
    // Nobody else is left to remove the queue; the segments go by
    // themselves once detached.
    if (engine_ending || getppid() != engine)
        remove_queue();
    fflush(nullptr);
    _exit(0);
}

// ---------------------------------------------------------------- the engine

// The child's end as the engine's child-exit dispatcher reports it.
void deadone(pid_t pid, int status)
{
    if (pid != child)
        return;
    child = -1;
    info.child_pid = -1;
    child_status = status;
    if (misc == nullptr)
        return;
    if (misc->einfo.done_flag)
        done();
    int code = misc->rval;
    if (code == RV_QUEUE_FAILED || code == RV_NO_COPYBUF)
        qel_message(104, code);
    if (code == RV_RUNNING && !deathok && status != 0) {
        qel_message(103, status);
        done();
    }
}

void remove_queue()
{
    if (msqid >= 0)
        msgctl(msqid, IPC_RMID, nullptr);
    msqid = -1;
}

// How long a child may take to finish what it holds, and to stop when a
// signal ends the run at once.
constexpr long FINISH_MS = 10000;
constexpr long STOP_MS = 2000;

// Whether the child process is gone (collected here or by the dispatcher).
bool child_gone()
{
    if (child <= 0)
        return true;
    int status = 0;
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child)
        child_status = status;
    if (r == child || (r < 0 && errno == ECHILD)) {
        child = -1;
        info.child_pid = -1;
        return true;
    }
    return false;
}

// The child is let finish what it holds before the run, or the next set-up,
// goes on without it. A writing child is handed the engine's last buffer
// and the end marker and writes everything it was handed: every block the
// engine counted as written reaches the device. A reading child, whose data
// nobody needs now, is told to stop, and so is any child when a signal ends
// the run at once. Either way the child closes the device and then sets its
// result, the last thing it does; one that has not within the limit is
// killed, and what a writing child held is reported lost. The queue goes
// with it: the way out of the run may not come back for it (a limit
// reached there ends the run at once).
void finish_child()
{
    if (child <= 0) {
        remove_queue();
        return;
    }
    del_child_exit_handler(child, deadone);
    bool running = misc != nullptr && misc->rval == RV_RUNNING;
    bool writes_on = running && writing && msqid >= 0 && !sig_ending();
    bool told = !writes_on;
    bool marker_sent = !writes_on;
    if (writes_on)
        dbli_wflush();
    long start = monotonic_ms();
    // Only what a writing child holds is worth waiting for.
    long limit = writes_on ? FINISH_MS : STOP_MS;
    long last_told = start - WAIT_LOOK_MS;
    bool finished = false;
    for (;;) {
        if (misc != nullptr && misc->rval != RV_RUNNING) {
            finished = true;
            break;
        }
        if (child_gone())
            break;
        if (!marker_sent) {
            qelmsg m;
            if (recv_msg(2, m, IPC_NOWAIT) == 0 && m.m_action == DBL_FREE)
                marker_sent = post_full(m.m_buf, 0) == 0;
        }
        if (!told && sig_ending()) {
            // The operator wants out: what the child holds is given up.
            told = true;
            start = monotonic_ms();
            limit = STOP_MS;
        }
        // Told again now and then: a word that came just before the child
        // began a device transfer does not cut that transfer short. Once
        // out of its copy loop the child no longer listens.
        if (told && running && monotonic_ms() - last_told >= WAIT_LOOK_MS) {
            kill(child, SIGTERM);
            last_told = monotonic_ms();
        }
        if (monotonic_ms() - start >= limit)
            break;
        usleep(10000);
    }
    // A child that set its result leaves at once; one that did not is
    // made to.
    for (int i = 0; i < 200 && !child_gone(); i++) {
        if (i == (finished ? 100 : 0))
            kill(child, SIGKILL);
        usleep(10000);
    }
    remove_queue();
    if (writes_on && !told) {
        // A child that ended the run itself has said why, and set no result.
        if (!finished) {
            if (!misc->einfo.done_flag)
                qel_message(103, child_status);
        } else if (misc->rval != RV_WRITE_DONE) {
            qel_message(104, misc->rval);
        }
    }
    child = -1;
    info.child_pid = -1;
}

// Attaches a new private segment, marked for removal at once so that the
// system frees it when both processes have let go; 95 or 96 on failure.
void* new_segment(long size, int* msgno)
{
    int id = shmget(IPC_PRIVATE, size_t(size), IPC_CREAT | IPC_EXCL | IPC_MODE);
    if (id < 0) {
        *msgno = 95;
        return nullptr;
    }
    void* p = shmat(id, nullptr, 0);
    int err = errno;
    shmctl(id, IPC_RMID, nullptr);
    if (p == reinterpret_cast<void*>(-1)) {
        errno = err;
        *msgno = 96;
        return nullptr;
    }
    return p;
}

bool dbli_setupbuf(int count)
{
    int msgno = 0;
    misc = static_cast<dbl_vars*>(new_segment(sizeof(dbl_vars), &msgno));
    if (misc == nullptr) {
        qel_message(msgno, int(sizeof(dbl_vars)));
        return false;
    }
    memset(misc, 0, sizeof *misc);
    misc->execute_flag = execute_flagp != nullptr ? *execute_flagp : 0;
    einfop = &misc->einfo;
    execute_flagp = &misc->execute_flag;
    asegs = 0;
    for (int i = 0; i < count; i++) {
        void* p = new_segment(segsize, &msgno);
        if (p == nullptr) {
            if (i == 0) {
                qel_message(msgno, int(segsize));
                return false;
            }
            break;
        }
        segs[i].addr = static_cast<char*>(p);
        segs[i].length = &misc->length[i];
        asegs++;
    }
    if (flags.vflag >= 4) {
        fprintf(logfp, "double buffering to %s, ", afile.fname != nullptr ? afile.fname : "");
        fprintf(logfp, "%d shared memory segments, each %ldKb\n", asegs, segsize / 1024);
        fflush(logfp);
    }
    if (asegs > DBL_MAXBUFS) {
        qel_message(34, "dbli_setupbuf, overflow of shared variables segment");
        return false;
    }
    msqid = msgget(IPC_PRIVATE, IPC_CREAT | IPC_EXCL | IPC_MODE);
    if (msqid < 0) {
        qel_message(97);
        return false;
    }
    for (int i = 0; i < asegs; i++)
        if (send_msg(2, DBL_FREE, i) != 0) {
            qel_message(126);
            return false;
        }
    return true;
}

// The engine's own descriptor goes: from now on only the child touches
// the device.
void hand_device_to_child()
{
    switch (ad_current()) {
    case AD_REMOTE: rmt_forget(afile.fildes); break;
    case AD_SCSITAPE: osx_release(); break;
    case AD_LOCAL:
        if (afile.fildes >= 0)
            s_close(afile.fildes);
        break;
    }
    afile.fildes = -1;
}

void reset_transfer_state()
{
    nomore = 0;
    rbuf = -1;
    rpos = rleft = 0;
    lastwbuf = -1;
    lastwsize = 0;
    ncache = curcache = 0;
    issrpc = 0;
}

// A caller without a recovery of its own has a failed transfer reported,
// and the transfer is given up.
int report_io_error(int count, int err)
{
    errno = err;
    qel_message(84, std::max(count, 0));
    return 0;
}

int setup_failed()
{
    dbl_done();
    return 1;
}

}  // namespace

bool dbl_message_ok(const qelmsg& m, long channel, int nbufs, long seg, const int32_t* lengths)
{
    if (m.m_type != channel)
        return false;
    bool buffer_ok = m.m_buf >= 0 && m.m_buf < nbufs;
    switch (m.m_action) {
    case DBL_FULL: return channel == 1 && buffer_ok && lengths[m.m_buf] >= 0 && lengths[m.m_buf] <= seg;
    case DBL_FREE: return channel == 2 && buffer_ok;
    case DBL_RPC: return m.m_proc >= 0 && m.m_proc < RPC_COUNT;
    case DBL_END: return channel == 1;
    default: return false;
    }
}

long maxshmsize()
{
    static long cached = -1;
    if (cached >= 0)
        return cached;
    auto fits = [](long size) {
        int id = shmget(IPC_PRIVATE, size_t(size), IPC_CREAT | IPC_EXCL | IPC_MODE);
        if (id < 0)
            return false;
        shmctl(id, IPC_RMID, nullptr);
        return true;
    };
    long good = 0, bad = 0;
    for (long size = 1; size <= (1L << 30); size *= 2) {
        if (!fits(size)) {
            bad = size;
            break;
        }
        good = size;
    }
    while (bad != 0 && bad - good > 4) {
        long mid = good + (bad - good) / 2;
        if (fits(mid))
            good = mid;
        else
            bad = mid;
    }
    cached = good;
    return cached;
}

void shmcheck()
{
    static int reported;
    if (!flags.Dflag)
        return;
    long largest = maxshmsize();
    if (largest <= 0) {
        flags.Dflag = 0;
        if (flags.vflag >= 4 && !reported) {
            reported = 1;
            qel_message(125);
        }
        return;
    }
    if ((unsigned long)largest < bufsize) {
        qel_message(93, (int)(bufsize / 1024), (int)(largest / 1024));
        bufsize = round_up_2048(largest);
        qel_message(94, (int)(bufsize / 1024));
    }
}

int maxshmsegs()
{
    static int cached = -1;
    if (cached >= 0)
        return cached;
    void* attached[256];
    int n = 0;
    while (n < 256) {
        int id = shmget(IPC_PRIVATE, 2048, IPC_CREAT | IPC_EXCL | IPC_MODE);
        if (id < 0)
            break;
        void* p = shmat(id, nullptr, 0);
        shmctl(id, IPC_RMID, nullptr);
        if (p == reinterpret_cast<void*>(-1))
            break;
        attached[n++] = p;
    }
    for (int i = 0; i < n; i++)
        shmdt(attached[i]);
    cached = n;
    return cached;
}

int dbl_setup(int on, int wr)
{
    // The child opens the next volume itself and does its I/O directly.
    if (in_child)
        return 0;
    if (!on) {
        dbl_done();
        dodb = 0;
        private_volume = -1;
        einfop = &einfo;
        return 0;
    }
    dbl_done();
    deathok = 0;
    info.child_pid = -1;
    writing = wr;

    limshmmax = std::max<long>(limshmmax, tpblk);
    segsize = std::min(maxshmsize(), limshmmax) / tpblk * tpblk;
    int count = std::min(maxshmsegs(), limshmseg);
    if (segsize > 0)
        count = int(std::min<long>(count, limshmall / segsize));
    if (count <= 1 || segsize <= 0) {
        qel_message(99, count);
        return setup_failed();
    }
    count -= 1;  // one segment holds the shared variables
    segs = static_cast<segment*>(calloc(size_t(count), sizeof(segment)));
    bufcache = static_cast<int*>(calloc(size_t(count), sizeof(int)));
    if (segs == nullptr || bufcache == nullptr) {
        qel_message(35, unsigned(size_t(count) * (sizeof(segment) + sizeof(int))));
        return setup_failed();
    }
    int volume_now = private_volume;
    if (!dbli_setupbuf(count))
        return setup_failed();
    misc->volume = volume_now;
    misc->rval = RV_RUNNING;
    reset_transfer_state();
    if (inerr == nullptr)
        inerr = report_io_error;
    if (outerr == nullptr)
        outerr = report_io_error;
    if (needshmcopy()) {
        copybuf = static_cast<char*>(malloc(size_t(tpblk)));
        if (copybuf == nullptr) {
            qel_message(35, unsigned(tpblk));
            return setup_failed();
        }
    }
    dodb = 1;

    // The child must not end before the engine can tell its end.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &old);
    fflush(nullptr);
    pid_t engine = getpid();
    pid_t pid = s_fork();
    if (pid < 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        qel_message(24);
        remove_queue();
        return setup_failed();
    }
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        run_child(engine);
    }
    child = pid;
    info.child_pid = pid;
    add_child_exit_handler(pid, deadone);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    hand_device_to_child();
    return 0;
}

int dbl_write(char* buf, int len)
{
    if (!dodb)
        return int(uswrite(afile.fildes, buf, size_t(len), afile.io_timeout));
    int done_bytes = 0;
    while (done_bytes < len) {
        if (lastwbuf < 0) {
            int b = getfreebuf();
            if (b < 0) {
                // The child can take no more: whatever the engine still
                // sends would be lost, so the run ends here, as failed.
                if (b != QUEUE_FAILED)
                    qel_message(104, -b);
                qel_message(84, len - done_bytes);
                done();
            }
            lastwbuf = b;
            lastwsize = segsize;
        }
        long take = std::min<long>(lastwsize, len - done_bytes);
        memcpy(segs[lastwbuf].addr + (segsize - lastwsize), buf + done_bytes, size_t(take));
        lastwsize -= take;
        done_bytes += int(take);
        if (lastwsize == 0) {
            int b = lastwbuf;
            lastwbuf = -1;
            if (post_full(b, segsize) != 0)
                return -1;
        }
    }
    return len;
}

int dbl_read(char* buf, int len)
{
    if (!dodb) {
        errno = 0;
        return int(usread(afile.fildes, buf, size_t(len), afile.io_timeout));
    }
    if (nomore) {
        if (nomore == 2)
            errno = EIO;
        nomore = 2;
        return 0;
    }
    int got = 0;
    while (got < len) {
        if (rbuf < 0) {
            int b = getfullbuf();
            if (b == QUEUE_FAILED)
                return -1;
            if (b < 0 || *segs[b].length == 0) {
                if (b >= 0)
                    post_free(b);
                nomore = 1;
                errno = misc->child_errno;
                return got;
            }
            rbuf = b;
            rpos = 0;
            rleft = *segs[b].length;
        }
        long take = std::min<long>(rleft, len - got);
        memcpy(buf + got, segs[rbuf].addr + rpos, size_t(take));
        rpos += take;
        rleft -= take;
        got += int(take);
        if (rleft == 0) {
            post_free(rbuf);
            rbuf = -1;
        }
    }
    return got;
}

int dbl_rpcdown(dbl_rpc_fn fn, long arg)
{
    int proc = 0;
    while (proc < RPC_COUNT && rpc_table[proc] != fn)
        proc++;
    if (proc == RPC_COUNT) {
        qel_message(34, "dbl_rpcdown");
        return -1;
    }
    if (!dodb) {
        fn(arg);
        return 0;
    }
    if (misc->rval != RV_RUNNING || child <= 0) {
        reap_child();
        return 0;
    }
    if (writing)
        dbli_wflush();
    share_end_of_archive(einfo, misc->einfo);
    deathok = 1;
    if (send_msg(writing ? 1 : 2, DBL_RPC, 0, proc, arg) != 0) {
        deathok = 0;
        qel_message(126);
        return -1;
    }
    for (;;) {
        qelmsg m;
        if (recv_msg(3, m, IPC_NOWAIT) == 0) {
            deathok = 0;
            return 0;
        }
        if (errno != ENOMSG && errno != EINTR) {
            if (einfo.done_flag)
                done();
            qel_message(127);
            deathok = 0;
            return -1;
        }
        sig_poll();
        if (child <= 0 || misc->rval != RV_RUNNING) {
            reap_child();
            deathok = 0;
            // Only a call that ends the run lets the child end without a
            // result; anything else killed it, and what it held is lost.
            if (misc->rval == RV_RUNNING && !misc->einfo.done_flag) {
                qel_message(103, child_status);
                done();
            }
            return 0;
        }
        usleep(10000);
    }
}

int dbl_flush()
{
    if (!dodb || !writing || msqid < 0)
        return 0;
    if (dbli_wflush() == 0) {
        int b = getfreebuf();
        if (b >= 0 && post_full(b, 0) == 0) {
            // The child writes what it holds and ends; signals are acted
            // on meanwhile, its end wakes the wait.
            for (;;) {
                if (child <= 0)
                    break;
                int status = 0;
                pid_t r = waitpid(child, &status, WNOHANG);
                if (r > 0) {
                    child_status = status;
                    break;
                }
                if (r < 0 && errno == ECHILD)
                    break;
                if (r < 0 && errno != EINTR) {
                    qel_message(105);
                    break;
                }
                sig_sleep_ms(SIG_LOOK_MS);
            }
            child = -1;
            info.child_pid = -1;
            if (misc->rval == RV_RUNNING) {
                // Killed before it set a result: what it held is lost, as
                // when the end of the run finds it so. One that ended the
                // run itself has said why.
                if (!misc->einfo.done_flag)
                    qel_message(103, child_status);
            } else if (misc->rval != RV_WRITE_DONE && misc->rval != 1) {
                qel_message(104, misc->rval);
            }
        }
    }
    remove_queue();
    return 0;
}

void dbl_fold_counts()
{
    if (misc == nullptr || in_child)
        return;
    // The child's counts are whole once it has finished.
    finish_child();
    exe_info& s = misc->einfo;
    einfo.breads += s.breads;
    einfo.bwrites += s.bwrites;
    einfo.rsoft += s.rsoft;
    einfo.wsoft += s.wsoft;
    einfo.rhard += s.rhard;
    einfo.whard += s.whard;
    einfo.chkerr += s.chkerr;
    einfo.warnings += s.warnings;
    einfo.errors += s.errors;
    s.breads = s.bwrites = 0;
    s.rsoft = s.wsoft = s.rhard = s.whard = s.chkerr = 0;
    s.warnings = s.errors = 0;
}

void dbl_done()
{
    if (in_child) {
        // The child ends the run: its counts go to the engine, and the
        // engine removes what they share.
        publish_child_messages();
        if (einfop != nullptr && misc != nullptr)
            misc->einfo.done_flag = einfo.done_flag;
        return;
    }
    if (!dodb && misc == nullptr && msqid < 0) {
        einfop = nullptr;
        return;
    }
    dbl_fold_counts();
    remove_queue();
    if (misc != nullptr) {
        private_volume = misc->volume;
        static int private_execute_flag;
        private_execute_flag = misc->execute_flag;
        execute_flagp = &private_execute_flag;
    }
    detach_all();
    free(bufcache);
    bufcache = nullptr;
    free(copybuf);
    copybuf = nullptr;
    einfop = nullptr;
    dodb = 0;
    reset_transfer_state();
}

void dbl_setvol(int vol) { *volumep() = vol; }
int dbl_getvol() { return *volumep(); }

void dbl_parms(int shmseg, long shmmax, long shmall, int transfer)
{
    if (shmseg > 0)
        limshmseg = shmseg;
    if (shmmax > 0)
        limshmmax = shmmax;
    if (shmall > 0)
        limshmall = shmall;
    else if (shmseg > 0 || shmmax > 0)
        limshmall = long(limshmseg) * limshmmax;
    if (transfer > 0)
        tpblk = transfer;
}

void dbl_iop(dbl_read_fn rd, dbl_write_fn wr)
{
    usread = rd != nullptr ? rd : s_readt;
    uswrite = wr != nullptr ? wr : s_writet;
}

void dbl_errp(dbl_err_fn in, dbl_err_fn out)
{
    inerr = in;
    outerr = out;
}

int dbl_read_tries()
{
    if (!dodb || in_child || misc == nullptr)
        return 0;
    int n = misc->child_tries;
    misc->child_tries = 0;
    return n;
}

bool dbl_refused()
{
    if (dodb && !in_child)
        return misc != nullptr && misc->child_refused != 0;
    return rmt_refused(afile.fildes);
}

int dbl_buffers() { return dodb ? asegs : 0; }
long dbl_segsize() { return dodb ? segsize : 0; }
