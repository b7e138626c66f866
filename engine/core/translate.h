// Path translation (-T): names read from an archive are rewritten by a
// table of path prefixes and their replacements.
#pragma once

struct finfo;

struct tran_pair {
    char *path;        // the prefix as read
    char *translation; // what replaces it
    int path_len;
    int tran_len;
    int msg_flag;      // its use has been announced
    tran_pair *next;
};

// Sorted by the path without a leading "./" or "/", in descending byte
// order, so that of two nested prefixes the longer is tried first.
extern tran_pair *tp_start;

// Reads the table; an unreadable file (218) or any bad line (219 for
// each) ends the run.
void read_tran_table(const char *path);
// Checks one logical line of the table and adds its pair.  Returns the
// error text of a bad line, or none (also for a comment).
const char *tran_parse_line(const char *line);
// Adds a pair at its sorted place; 0 when the path is already present.
int add_tran_pair(const char *path, const char *tran);
tran_pair *bld_tp(const char *path, const char *tran);

// 1 to go on with the entry (its names translated), 0 to skip it.
int translate(finfo *fip);
int fip_tran(finfo *fip, int verbose);
// The translation of a name, or none when no pair applies.  `used`
// receives the pair, `too_long` whether the result had to be cut.
const char *path_tran(const char *name, tran_pair **used, int *too_long);

void show_tran_table();
// Names that are never translated.
int ignore_path(const char *path);
// 0 for a name holding "//".
int path_ok(const char *path);

// Empties the table (a fresh run).
void free_tran_table();
