// The operator terminal: queries, replies, menus and the media change.
#pragma once
#include <cstddef>

struct finfo;

extern int ttyout;  // -1 while not open
extern int ttyin;
extern int dev_ctr; // position in the -f device cycle

void tty_open();
void tty_close();
void tty_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void tty_flush();
// Reads one reply line (without its line feed) of at most size - 1 characters.
// What was typed before the read is discarded first, unless the caller has
// already done so before its prompt showed (keep_typed: a quick answer to
// that prompt is the answer).
int tty_read(char *buf, int size, bool keep_typed = false);
int tty_getc();
void tty_inflush();
int save_tty();
int restore_tty();

// 1 to go on with the action on the file, 0 to skip it (asks only with -w).
int confirmed(const char *action, finfo *fip);

// One-letter menu: the letter chosen, or the default for an empty line.
int response(const char *prompt, int def, const char *allowed);

// The media-change dialogue; newname gets the device for the next volume.
void tty_newmedia(int vol, const char *cur, char *newname, size_t size);

// An operator shell (SHELL, else /bin/sh).
int fork_shell();
// A command through "/bin/sh -c" with a time limit; its exit value, or -1
// when it could not be run.
int s_system(const char *cmd, unsigned seconds);

// Back to a closed terminal (tests).
void reset_operator();
