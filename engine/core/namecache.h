// User and group names by id, read once per run.
#pragma once
#include <cstdio>
#include <sys/types.h>

struct user {
    char *ur_name;
    uid_t ur_uid;
    struct user *ur_next;
};

struct qel_group {
    char *gp_name;
    gid_t gp_gid;
    struct qel_group *gp_next;
};

// Read the user (group) database into the cache. A database that does not
// answer in time leaves the cache empty, and names show as numbers.
void ur_init();
void gp_init();

// The name of an id, or the id as decimal text (in a buffer that the next
// call overwrites).
const char *ur_gname(uid_t uid);
const char *gp_gname(gid_t gid);

// The id of a user name, -1 when unknown.
long ur_guid(const char *name);

// Per-entry time limit of the user database and the whole-read limit of the
// group database, in seconds; tests shorten them.
extern unsigned ur_entry_timeout;
extern unsigned gp_read_timeout;

// Writes the entries of a database as "id<TAB>name" lines; runs in the
// child that reads the database (tests put a slow database in its place).
extern void (*database_lister)(FILE *out, bool groups);
