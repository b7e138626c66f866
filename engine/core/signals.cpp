// Signal handling of the engine: interrupts end a run cleanly, alarms put
// time limits on system calls, and child exits reach their owners.
#include "signals.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "messages.h"
#include "options.h"
#include "run.h"
#include "syscalls.h"

volatile sig_atomic_t SIGINT_flag;
const char *sig_name[NSIG];
sigjmp_buf timeout_jmp;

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
    static const int fatal[] = {SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV,
                                SIGSYS, SIGALRM, SIGUSR1, SIGUSR2};
    for (int sig : fatal)
        s_signal(sig, got_done);
}

void ignore_file_size_signal()
{
    s_signal(SIGXFSZ, SIG_IGN);
}

volatile sig_atomic_t in_signal_handler;
static volatile sig_atomic_t entry_in_hand;
static volatile sig_atomic_t deferred_sig;

static bool deferred(int sig)
{
    if (!entry_in_hand || (sig != SIGTERM && sig != SIGHUP && sig != SIGQUIT))
        return false;
    deferred_sig = sig;
    return true;
}

void entry_begin()
{
    entry_in_hand = entry_in_hand + 1;
}

void entry_end()
{
    entry_in_hand = entry_in_hand - 1;
    if (entry_in_hand > 0)
        return;
    int sig = deferred_sig;
    if (sig) {
        deferred_sig = 0;
        raise(sig);
    }
}

void sig_got(int sig)
{
    if (deferred(sig))
        return;
    in_signal_handler = 1;
    sig_catch();
    if (sig == SIGINT) {
        qel_message(159);
        SIGINT_flag = 1;
        // Creating and extracting finish the entry in hand and stop at the
        // next entry boundary, so no half-written file is left behind.
        if (qel_mode == 'c' || qel_mode == 'x') {
            in_signal_handler = 0;
            return;
        }
        done();
    }
    qel_message(158);
    done();
}

void got_done(int sig)
{
    if (deferred(sig))
        return;
    in_signal_handler = 1;
    if (sig == SIGHUP)
        qel_message(160);
    else if (sig == SIGINT)
        qel_message(159);
    else if (sig == SIGQUIT)
        qel_message(158);
    else if (sig == SIGSEGV)
        qel_message(155);
    else if (sig == SIGTERM)
        qel_message(157);
    else
        qel_message(161, sig >= 0 && sig < NSIG && sig_name[sig] ? sig_name[sig] : "?");
    qel_message(115);
    done();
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
    save_timeout = s_alarm(0);
    if (seconds >= 1) {
        sig_handler previous = s_signal(SIGALRM, timeout_handler);
        // A timer armed twice keeps the handler from before the first, so
        // that the time-out handler never outlives its return point.
        if (!timer_armed)
            save_SIGALRM_func = previous;
        timer_armed = true;
        s_alarm(seconds);
    }
}

void restore_timer()
{
    // Stop our own alarm before the old handler comes back, so that a late
    // tick cannot end the run as a stray SIGALRM.
    s_alarm(0);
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
    siglongjmp(timeout_jmp, 1);
}

int add_child_exit_handler(pid_t pid, child_exit_fn fn)
{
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
    int saved_errno = errno;
    int status;
    pid_t pid;
    while ((pid = s_waitpid(-1, &status, WNOHANG)) > 0) {
        for (int i = 0; i < next_exit_handler_idx; i++)
            if (exit_handlers[i].pid == pid)
                exit_handlers[i].fn(pid, status);
    }
    errno = saved_errno;
}
