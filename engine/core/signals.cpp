// Signal handling of the engine: interrupts end a run cleanly, alarms put
// time limits on system calls, and child exits reach their owners. Every
// handler only records; the pass does the rest where it is safe to.
#include "signals.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "messages.h"
#include "options.h"
#include "run.h"
#include "syscalls.h"

volatile sig_atomic_t SIGINT_flag;
const char *sig_name[NSIG];

static unsigned save_timeout;
static sig_handler save_SIGALRM_func;
static bool timer_armed;

struct exit_handler {
    pid_t pid;
    child_exit_fn fn;
};
static exit_handler *exit_handlers;
static int next_exit_handler_idx;
static int exit_handlers_len;

namespace {

// What the handlers record. Lock-free atomics: safe in a handler, and read
// by the pass without a race against the threads.
std::atomic<int> recorded{0};      // anything since the pass last looked
std::atomic<int> ending{0};        // the signal that ends the run, with its kind
std::atomic<int> interrupted{0};   // an interrupt through sig_got
std::atomic<int> child_exits{0};
std::atomic<int> alarm_went{0};
constexpr int BY_GOT_DONE = 1 << 16;

// Written by the handlers, read by the pass's waits: a byte wakes them.
int wake_r = -1, wake_w = -1;

int hold_depth;
bool exiting;
bool int_told, end_told;
thread_local bool helper;

void wake_up()
{
    recorded.store(1);
    if (wake_w >= 0) {
        int saved = errno;
        (void)!write(wake_w, "", 1);
        errno = saved;
    }
}

void make_wake_pipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_r = fds[0];
        wake_w = fds[1];
    }
}

// A forked process wakes its own waits, not its parent's.
void renew_wake_pipe()
{
    if (wake_r < 0)
        return;
    close(wake_r);
    close(wake_w);
    wake_r = wake_w = -1;
    make_wake_pipe();
}

void need_wake_pipe()
{
    static bool made;
    if (made)
        return;
    made = true;
    make_wake_pipe();
    pthread_atfork(nullptr, nullptr, renew_wake_pipe);
}

void drain_wake_pipe()
{
    char buf[64];
    if (wake_r >= 0)
        while (read(wake_r, buf, sizeof buf) > 0) {
        }
}

bool may_act()
{
    return !helper && hold_depth == 0;
}

// Whether a wait may sleep on the wake pipe. A signal that cannot be acted
// on where the wait is leaves its byte there: the wait then looks now and
// then (SIG_LOOK_MS) instead.
bool wake_pipe_wakes()
{
    return wake_r >= 0 && !(sig_recorded() && !may_act());
}

bool creating_or_extracting()
{
    return qel_mode == 'c' || qel_mode == 'x';
}

// Collects each registered child that ended and calls its handlers; other
// children are left to whoever started them.
void dispatch_child_exits()
{
    std::vector<exit_handler> pairs(exit_handlers, exit_handlers + next_exit_handler_idx);
    for (size_t i = 0; i < pairs.size(); i++) {
        bool seen = false;
        for (size_t j = 0; j < i; j++)
            seen = seen || pairs[j].pid == pairs[i].pid;
        int status;
        if (seen || s_waitpid(pairs[i].pid, &status, WNOHANG) != pairs[i].pid)
            continue;
        for (size_t j = i; j < pairs.size(); j++)
            if (pairs[j].pid == pairs[i].pid)
                pairs[j].fn(pairs[i].pid, status);
    }
}

// The messages of what was recorded and not told yet; true when one of them
// ends the run.
bool tell()
{
    bool ends = false;
    if (interrupted.load() && !int_told) {
        int_told = true;
        qel_message(159);
        ends = !creating_or_extracting();
    }
    int e = ending.load();
    if (e && !end_told) {
        end_told = true;
        int sig = e & 0xffff;
        if (sig == SIGINT && int_told) {
            // told once already
        } else if (!(e & BY_GOT_DONE)) {
            qel_message(158);  // a quit through sig_got
        } else {
            if (sig == SIGHUP)
                qel_message(160);
            else if (sig == SIGINT)
                qel_message(159);
            else if (sig == SIGQUIT)
                qel_message(158);
            else if (sig == SIGTERM)
                qel_message(157);
            else
                qel_message(161, sig > 0 && sig < NSIG && sig_name[sig] ? sig_name[sig] : "?");
            qel_message(115);
        }
        int_told = int_told || sig == SIGINT;
        ends = true;
    }
    return ends;
}

// The fixed lines of the faults the program cannot go on after, made
// before any can happen: their handler may only write and leave.
struct fault_text {
    char text[160];
    size_t len;
};
fault_text fault_texts[NSIG];
int fault_fd = STDERR_FILENO;
const int faults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void prepare_fault_texts()
{
    const char *name = info.qel_name ? info.qel_name : "qel";
    for (int sig : faults) {
        fault_text &f = fault_texts[sig];
        int n;
        if (sig == SIGSEGV)
            n = snprintf(f.text, sizeof f.text, "%s: [E155] %s\n", name,
                         find_message(155)->msg_longfmt);
        else
            n = snprintf(f.text, sizeof f.text, "%s: [E161] error - received strange signal (%s)\n",
                         name, sig_name[sig]);
        f.len = n > 0 ? std::min(size_t(n), sizeof f.text - 1) : 0;
    }
    fault_fd = errfp ? fileno(errfp) : STDERR_FILENO;
    if (fault_fd < 0)
        fault_fd = STDERR_FILENO;
}

void fault(int sig)
{
    const fault_text &f = fault_texts[sig];
    if (f.len > 0)
        (void)!write(fault_fd, f.text, f.len);
    _exit(2);
}

} // namespace

// Signals are numbered by the host; the names are what operators know.
void set_sig_names()
{
    static char numbers[NSIG][12];
    for (int i = 0; i < NSIG; i++) {
        snprintf(numbers[i], sizeof numbers[i], "%d", i);
        sig_name[i] = numbers[i];
    }
    static const struct { int sig; const char *name; } named[] = {
        {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},
        {SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},
        {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"}, {SIGBUS, "SIGBUS"},
        {SIGSEGV, "SIGSEGV"}, {SIGSYS, "SIGSYS"},   {SIGPIPE, "SIGPIPE"},
        {SIGALRM, "SIGARLM"}, {SIGTERM, "SIGTERM"}, {SIGCHLD, "SIGCLD"},
        {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
    };
    for (const auto &n : named)
        sig_name[n.sig] = n.name;
}

static sig_handler current_handler(int sig)
{
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0)
        return SIG_DFL;
    return sa.sa_handler;
}

static void catch_unless_ignored(int sig, sig_handler fn)
{
    if (current_handler(sig) != SIG_IGN)
        s_signal(sig, fn);
}

void catch_termsigs()
{
    set_sig_names();
    need_wake_pipe();

    info.background_mode = 0;
    if (!flags.QBflag) {
        int fd = s_open("/dev/tty", O_WRONLY | O_NOCTTY);
        if (fd < 0)
            info.background_mode = 1;
        else
            s_close(fd);
    }

    if (current_handler(SIGINT) == SIG_IGN) {
        // Started in the background by a shell: nobody can answer.
        if (!flags.QBflag)
            info.background_mode = 1;
    } else {
        s_signal(SIGINT, sig_got);
    }
    catch_unless_ignored(SIGQUIT, sig_got);

    if (current_handler(SIGHUP) == SIG_IGN || info.background_mode)
        s_signal(SIGHUP, SIG_IGN);
    else
        s_signal(SIGHUP, got_done);
    s_signal(SIGTERM, got_done);

    // Found to be in the background only now: the same rule as for -B, so
    // that a run without a terminal neither tries to open one at every
    // operator message nor waits for a reply nobody can give.
    if (info.background_mode && !(flags.Iqflag && flags.Irflag))
        flags.Bflag = 1;

    catch_othersigs();
}

void catch_othersigs()
{
    static const int recorded_ones[] = {SIGTRAP, SIGSYS, SIGALRM, SIGUSR1, SIGUSR2};
    for (int sig : recorded_ones)
        s_signal(sig, got_done);
    // After a fault nothing of the process can be trusted: its line is
    // written as it was made beforehand, and the process leaves at once.
    prepare_fault_texts();
    for (int sig : faults)
        s_signal(sig, fault);
}

void ignore_file_size_signal()
{
    s_signal(SIGXFSZ, SIG_IGN);
}

void sig_got(int sig)
{
    if (sig == SIGINT) {
        SIGINT_flag = 1;
        interrupted.store(1);
    } else {
        int none = 0;
        ending.compare_exchange_strong(none, sig);
    }
    wake_up();
}

void got_done(int sig)
{
    if (sig == SIGINT)
        SIGINT_flag = 1;
    int none = 0;
    ending.compare_exchange_strong(none, sig | BY_GOT_DONE);
    wake_up();
}

bool sig_recorded()
{
    return recorded.load(std::memory_order_relaxed) != 0;
}

void sig_act()
{
    if (!may_act())
        return;
    recorded.store(0);
    drain_wake_pipe();
    if (child_exits.exchange(0) && !exiting)
        dispatch_child_exits();
    bool ends_now = tell();
    // On the way out only a first signal that ends the run cuts it short.
    if (exiting) {
        if (ends_now)
            done();
        return;
    }
    if (sig_ending())
        done();
}

void sig_tell()
{
    exiting = true;
    tell();
}

bool sig_ending()
{
    return ending.load() != 0 || (interrupted.load() && !creating_or_extracting());
}

void sig_hold()
{
    hold_depth++;
}

void sig_release()
{
    hold_depth--;
}

void sig_helper_thread()
{
    helper = true;
}

bool sig_on_pass()
{
    return !helper;
}

void sig_wake()
{
    wake_up();
}

int sig_wait_fd(int fd, short events)
{
    need_wake_pipe();
    // A descriptor that cannot do what is waited for is left to the call
    // itself to fail: a poll would not tell.
    int mode = fcntl(fd, F_GETFL);
    if (mode < 0 || ((events & POLLIN) && (mode & O_ACCMODE) == O_WRONLY) ||
        ((events & POLLOUT) && (mode & O_ACCMODE) == O_RDONLY))
        return 1;
    for (;;) {
        if (timer_expired()) {
            errno = EINTR;
            return -1;
        }
        sig_poll();
        bool watch = wake_pipe_wakes();
        pollfd p[2] = {{fd, events, 0}, {wake_r, POLLIN, 0}};
        int n = poll(p, watch ? 2 : 1, watch ? -1 : SIG_LOOK_MS);
        if (n < 0 && errno != EINTR)
            return -1;
        if (n > 0 && p[0].revents)
            return 1;
    }
}

long monotonic_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void sig_sleep_ms(long ms)
{
    need_wake_pipe();
    long until = monotonic_ms() + ms;
    for (;;) {
        sig_poll();
        long left = until - monotonic_ms();
        if (left <= 0)
            return;
        bool watch = wake_pipe_wakes();
        pollfd p = {wake_r, POLLIN, 0};
        poll(&p, watch ? 1 : 0, int(watch ? left : std::min<long>(left, SIG_LOOK_MS)));
    }
}

void sig_catch()
{
    catch_unless_ignored(SIGINT, sig_got);
    catch_unless_ignored(SIGQUIT, sig_got);
}

void sig_done()
{
    catch_unless_ignored(SIGINT, got_done);
    catch_unless_ignored(SIGQUIT, got_done);
}

void sig_ignore()
{
    s_signal(SIGINT, SIG_IGN);
    s_signal(SIGQUIT, SIG_IGN);
}

void sig_push(sig_handler saved[2])
{
    saved[0] = current_handler(SIGINT);
    saved[1] = current_handler(SIGQUIT);
}

void sig_pop(const sig_handler saved[2])
{
    s_signal(SIGINT, saved[0]);
    s_signal(SIGQUIT, saved[1]);
}

void sig_pipe(int ignore)
{
    s_signal(SIGPIPE, ignore ? SIG_IGN : SIG_DFL);
}

void set_timer(unsigned seconds)
{
    need_wake_pipe();
    save_timeout = s_alarm(0);
    alarm_went.store(0);
    if (seconds >= 1) {
        // Not restarted: the timed call returns with EINTR when it goes off.
        struct sigaction sa, old;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = timeout_handler;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old);
        // A timer armed twice keeps the handler from before the first, so
        // that the time-out handler never outlives its call.
        if (!timer_armed)
            save_SIGALRM_func = old.sa_handler;
        timer_armed = true;
        itimerval it = {{1, 0}, {time_t(seconds), 0}};
        setitimer(ITIMER_REAL, &it, nullptr);
    }
}

void restore_timer()
{
    // Stop our own alarm before the old handler comes back, so that a late
    // tick cannot end the run as a stray SIGALRM.
    itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, nullptr);
    if (timer_armed) {
        s_signal(SIGALRM, save_SIGALRM_func);
        timer_armed = false;
    }
    if (save_timeout)
        s_alarm(save_timeout);
    save_timeout = 0;
}

void timeout_handler(int)
{
    alarm_went.store(1);
    wake_up();
}

bool timer_expired()
{
    return timer_armed && alarm_went.load() != 0;
}

int add_child_exit_handler(pid_t pid, child_exit_fn fn)
{
    need_wake_pipe();
    if (next_exit_handler_idx >= exit_handlers_len) {
        int grown = exit_handlers_len + 10;
        size_t bytes = grown * sizeof(exit_handler);
        auto *bigger = (exit_handler *)s_realloc(exit_handlers, bytes);
        if (bigger == nullptr) {
            qel_message(35, (unsigned)bytes);
            return 0;
        }
        exit_handlers = bigger;
        exit_handlers_len = grown;
    }
    exit_handlers[next_exit_handler_idx].pid = pid;
    exit_handlers[next_exit_handler_idx].fn = fn;
    next_exit_handler_idx++;
    s_signal(SIGCHLD, child_exit_dispatcher);
    return 1;
}

int del_child_exit_handler(pid_t pid, child_exit_fn fn)
{
    for (int i = 0; i < next_exit_handler_idx; i++) {
        if (exit_handlers[i].pid == pid && exit_handlers[i].fn == fn) {
            memmove(&exit_handlers[i], &exit_handlers[i + 1],
                    (next_exit_handler_idx - i - 1) * sizeof(exit_handler));
            next_exit_handler_idx--;
            return 1;
        }
    }
    return 0;
}

void child_exit_dispatcher(int)
{
    child_exits.store(1);
    wake_up();
}
