// Caches of the user and group databases. Directory services can hang, so
// the databases are read under time limits.
#include "namecache.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <string>

#include "fdpath.h"
#include "messages.h"
#include "signals.h"
#include "syscalls.h"

unsigned ur_entry_timeout = 3;
unsigned gp_read_timeout = 60;

static struct user *users;
static struct qel_group *groups;

static char *dup_name(const char *name)
{
    return s_strdup(name ? name : "");
}

// The databases are read by a child process that writes one "id<TAB>name"
// line per entry into a pipe; the time limits are on our reads of that
// pipe. Jumping out of the C library's own look-up on a time-out would
// leave its lock taken, and the next look-up would wait for ever.
static void list_entries(FILE *out, bool groups)
{
    if (groups) {
        s_setgrent();
        while (struct group *gr = s_getgrent())
            fprintf(out, "%u\t%s\n", (unsigned)gr->gr_gid, gr->gr_name ? gr->gr_name : "");
        s_endgrent();
    } else {
        s_setpwent();
        while (struct passwd *pw = s_getpwent())
            fprintf(out, "%u\t%s\n", (unsigned)pw->pw_uid, pw->pw_name ? pw->pw_name : "");
        s_endpwent();
    }
}

void (*database_lister)(FILE *out, bool groups) = list_entries;

static void list_database(int fd, bool groups)
{
    FILE *out = fdopen(fd, "w");
    if (out == nullptr)
        _exit(1);
    database_lister(out, groups);
    fflush(out);
    _exit(0);
}

// Whether the lister is running or waiting for the processor or the disk
// rather than for an answer: on a busy machine a child can wait seconds for
// its turn, which is no sign of a directory service that hangs. (Where /proc
// is not mounted, its state cannot be read: the read's time limit holds.)
static bool lister_busy(pid_t pid)
{
    char path[32], stat[512];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        proc_lost();  // where /proc went away, the log says why below
        return false;
    }
    size_t n = fread(stat, 1, sizeof stat - 1, f);
    fclose(f);
    stat[n] = '\0';
    const char *close = strrchr(stat, ')');
    return close != nullptr && close[1] == ' ' && (close[2] == 'R' || close[2] == 'D');
}

// Whether the lister's answer (more lines, or its end) waits in the pipe.
// On a busy machine the reader itself can wait for the processor past its
// limit while the lister writes everything and ends: that answer came in
// time, and is read.
static bool answer_waiting(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

// However busy the machine, a listing is given up after this long.
static const unsigned busy_limit = 60;

// Calls add for each entry; false when the database did not answer in time
// (per read, and in all when whole is not 0). A read that times out while
// the lister is busy (see lister_busy) or its answer waits (answer_waiting)
// is tried again, up to busy_limit.
template <typename Add>
static bool read_database(bool groups, unsigned per_read, unsigned whole, Add add)
{
    int fds[2];
    if (s_pipe(fds) != 0)
        return true;
    sig_handler old_chld = s_signal(SIGCHLD, SIG_DFL);
    pid_t pid = s_fork();
    if (pid == 0) {
        s_close(fds[0]);
        list_database(fds[1], groups);
    }
    s_close(fds[1]);
    bool in_time = true;
    if (pid > 0) {
        time_t deadline = whole ? s_time(nullptr) + whole : 0;
        const time_t busy_until = s_time(nullptr) + busy_limit;
        std::string pending;
        char buf[512];
        for (;;) {
            unsigned limit = per_read;
            if (deadline) {
                time_t now = s_time(nullptr);
                if (now >= deadline) {
                    in_time = false;
                    break;
                }
                limit = (unsigned)(deadline - now);
            }
            read_timeout_flag = 0;
            ssize_t n = s_readt(fds[0], buf, sizeof buf, limit);
            if (n < 0 && read_timeout_flag) {
                // The lister's state is read before the pipe is looked at:
                // a lister that has ended by then has closed its end, so the
                // look finds the end of its answer.
                if ((lister_busy(pid) || answer_waiting(fds[0])) && s_time(nullptr) < busy_until)
                    continue;
                s_tell_no_proc("a directory service that answers slowly is not told from one that hangs");
                in_time = false;
                break;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            pending.append(buf, (size_t)n);
            size_t eol;
            while ((eol = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 1);
                size_t tab = line.find('\t');
                if (tab != std::string::npos)
                    add((unsigned)strtoul(line.c_str(), nullptr, 10), line.c_str() + tab + 1);
            }
        }
        if (!in_time)
            s_kill(pid, SIGKILL);
        s_waitpid(pid, nullptr, 0);
    }
    s_close(fds[0]);
    s_signal(SIGCHLD, old_chld);
    return in_time;
}

void ur_init()
{
    struct user *head = nullptr;
    struct user **tail = &head;
    bool in_time = read_database(false, ur_entry_timeout, 0, [&](unsigned id, const char *name) {
        auto *u = (struct user *)s_malloc(sizeof(struct user));
        if (u == nullptr)
            return;
        u->ur_name = dup_name(name);
        u->ur_uid = id;
        u->ur_next = nullptr;
        *tail = u;
        tail = &u->ur_next;
    });
    // A database that stopped answering is treated as empty: a partial list
    // would show some owners by name and others by number.
    if (!in_time) {
        users = nullptr;
        qel_message(213);
    } else {
        users = head;
    }
}

void gp_init()
{
    struct qel_group *head = nullptr;
    struct qel_group **tail = &head;
    bool in_time = read_database(true, gp_read_timeout, gp_read_timeout,
                                 [&](unsigned id, const char *name) {
        auto *g = (struct qel_group *)s_malloc(sizeof(struct qel_group));
        if (g == nullptr)
            return;
        g->gp_name = dup_name(name);
        g->gp_gid = id;
        g->gp_next = nullptr;
        *tail = g;
        tail = &g->gp_next;
    });
    if (!in_time) {
        groups = nullptr;
        qel_message(214);
    } else {
        groups = head;
    }
}

const char *ur_gname(uid_t uid)
{
    static char number[16];
    for (struct user *u = users; u; u = u->ur_next)
        if (u->ur_uid == uid)
            return u->ur_name;
    snprintf(number, sizeof number, "%u", (unsigned)uid);
    return number;
}

const char *gp_gname(gid_t gid)
{
    static char number[16];
    for (struct qel_group *g = groups; g; g = g->gp_next)
        if (g->gp_gid == gid)
            return g->gp_name;
    snprintf(number, sizeof number, "%u", (unsigned)gid);
    return number;
}

long ur_guid(const char *name)
{
    if (name == nullptr)
        return -1;
    for (struct user *u = users; u; u = u->ur_next)
        if (strcmp(u->ur_name, name) == 0)
            return (long)u->ur_uid;
    return -1;
}
