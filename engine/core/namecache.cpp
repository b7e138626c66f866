// Caches of the user and group databases. Directory services can hang, so
// each read runs under the alarm timer.
#include "namecache.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>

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

// One database read under the alarm: the jump leaves only the system's
// look-up, never our own allocation.
static struct passwd *timed_getpwent(unsigned seconds, bool *timed_out)
{
    static struct passwd *volatile pw;
    pw = nullptr;
    if (sigsetjmp(timeout_jmp, 1) == 0) {
        set_timer(seconds);
        pw = s_getpwent();
    } else {
        *timed_out = true;
    }
    restore_timer();
    return pw;
}

static struct group *timed_getgrent(unsigned seconds, bool *timed_out)
{
    static struct group *volatile gr;
    gr = nullptr;
    if (sigsetjmp(timeout_jmp, 1) == 0) {
        set_timer(seconds);
        gr = s_getgrent();
    } else {
        *timed_out = true;
    }
    restore_timer();
    return gr;
}

void ur_init()
{
    struct user *head = nullptr;
    struct user **tail = &head;
    bool timed_out = false;
    s_setpwent();
    struct passwd *pw;
    while ((pw = timed_getpwent(ur_entry_timeout, &timed_out)) != nullptr) {
        auto *u = (struct user *)s_malloc(sizeof(struct user));
        if (u == nullptr)
            continue;
        u->ur_name = dup_name(pw->pw_name);
        u->ur_uid = pw->pw_uid;
        u->ur_next = nullptr;
        *tail = u;
        tail = &u->ur_next;
    }
    s_endpwent();
    // A database that stopped answering is treated as empty: a partial list
    // would show some owners by name and others by number.
    if (timed_out) {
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
    bool timed_out = false;
    time_t deadline = s_time(nullptr) + gp_read_timeout;
    s_setgrent();
    for (;;) {
        time_t now = s_time(nullptr);
        if (now >= deadline) {
            timed_out = true;
            break;
        }
        struct group *gr = timed_getgrent((unsigned)(deadline - now), &timed_out);
        if (gr == nullptr)
            break;
        auto *g = (struct qel_group *)s_malloc(sizeof(struct qel_group));
        if (g == nullptr)
            continue;
        g->gp_name = dup_name(gr->gr_name);
        g->gp_gid = gr->gr_gid;
        g->gp_next = nullptr;
        *tail = g;
        tail = &g->gp_next;
    }
    s_endgrent();
    if (timed_out) {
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
