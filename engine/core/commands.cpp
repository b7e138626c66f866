// Running commands in child processes, with time limits that end a child
// that hangs, and the device commands built on them.
#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "messages.h"
#include "operator.h"
#include "options.h"
#include "params.h"
#include "signals.h"
#include "syscalls.h"

pid_t execute_pid = -1;
static int execute_running;
int *execute_flagp = &execute_running;
int execute_rtnval = -1;
unsigned fmtcmd_timeout = 7200;
unsigned shell_timeout = 0;
unsigned killpid_pause = 2;

static const int killsig[] = {SIGTERM, SIGHUP, SIGINT, SIGKILL};

// The child runs with the real user and group of the run, group first so
// that dropping the user cannot leave the group privileged.
static void secure()
{
    if (s_setgid(info.qel_gid) != 0) {
        qel_message(32, info.qel_gid);
        if (info.qel_gid != 0)
            _exit(1);
    }
    if (s_setuid(info.qel_uid) != 0) {
        qel_message(31, info.qel_uid);
        if (info.qel_uid != 0)
            _exit(1);
    }
}

static void wait_success(const char *path, int status)
{
    if ((status & 0xFF) == 0x7F) {
        int sig = (status >> 8) & 0xFF;
        if (sig != SIGINT)
            qel_message(27, path, sig);
    } else if ((status & 0xFF) == 0) {
        execute_rtnval = status >> 8;
    } else if ((status >> 8) == 0) {
        qel_message(28, path, status & 127);
        if (status & 0x80)
            qel_message(29, path);
    } else {
        qel_message(30, status);
    }
}

int killpid(pid_t pid)
{
    if (pid < 2)
        return 0;
    bool gone = false;
    for (int sig : killsig) {
        errno = 0;
        if (s_kill(pid, sig) != 0 && errno == ESRCH)
            return 1;
        s_sleep(killpid_pause);
        // A zombie still answers the probe; reap it so the probe tells.
        s_waitpid(pid, nullptr, WNOHANG);
        errno = 0;
        gone = s_kill(pid, 0) != 0 && errno == ESRCH;
        if (gone)
            return 1;
    }
    return gone;
}

int execute(const char *dir, const char *program, char *const argv[], unsigned seconds)
{
    static char path[1100];
    if (dir && *dir)
        snprintf(path, sizeof path, "%s/%s", dir, program);
    else
        snprintf(path, sizeof path, "%s", program);

    struct sigaction hup;
    sigaction(SIGHUP, nullptr, &hup);

    pid_t pid = s_fork();
    if (pid < 0) {
        qel_message(24);
        return 0;
    }
    if (pid == 0) {
        s_signal(SIGCHLD, SIG_DFL);
        s_signal(SIGTERM, SIG_DFL);
        s_signal(SIGQUIT, SIG_DFL);
        s_signal(SIGINT, SIG_DFL);
        s_signal(SIGXFSZ, SIG_DFL);
        sigaction(SIGHUP, &hup, nullptr);
        s_sleep(1);
        secure();
        s_child_open_files();
        s_execv(path, argv);
        qel_message(23, path);
        // Not exit(): the parent's unwritten buffers must not go out twice.
        _exit(1);
    }

    save_tty();
    sig_handler old_chld = s_signal(SIGCHLD, SIG_DFL);
    sig_handler saved[2];
    sig_push(saved);
    sig_ignore();
    *execute_flagp = 1;
    execute_pid = pid;
    info.execute_pid = pid;
    execute_rtnval = -1;

    // The wait looks at the command now and then: the alarm and the
    // signals recorded meanwhile wake it sooner.
    int result = 0;
    if (seconds)
        set_timer(seconds);
    long pause_ms = 1;
    for (;;) {
        int status;
        pid_t w = s_waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            wait_success(path, status);
            result = 1;
            break;
        }
        if (w == -1 && errno == ECHILD) {
            // Someone else reaped it; nothing more to wait for.
            result = 1;
            break;
        }
        if (w == -1 && errno != EINTR)
            qel_message(26);
        else if (w != 0 && w != -1)
            qel_message(25, (int)w);
        if (seconds && timer_expired())
            break;
        sig_sleep_ms(pause_ms);
        pause_ms = std::min(pause_ms * 2, 50L);
    }
    if (seconds)
        restore_timer();
    if (result) {
        *execute_flagp = 0;
        execute_pid = -1;
    } else {
        qel_message(139, (int)pid);
        if (killpid(pid)) {
            s_waitpid(pid, nullptr, WNOHANG);
            *execute_flagp = 0;
            execute_pid = -1;
        }
    }
    info.execute_pid = execute_pid;

    restore_tty();
    sig_pop(saved);
    s_signal(SIGCHLD, old_chld);
    return result;
}

int s_resetdev(ar_device *dev)
{
    if (dev == nullptr || dev->dv_resetcmd == nullptr)
        return 0;
    qel_message(179, dev->dv_resetcmd);
    if (s_system(dev->dv_resetcmd, 30) == 0)
        return 1;
    qel_message(180);
    return 0;
}

int s_fmtcmd()
{
    if (ardp == nullptr || ardp->dv_fmtcmd == nullptr)
        return 0;
    return s_system(ardp->dv_fmtcmd, fmtcmd_timeout) == 0;
}
