// Terminating signals, the alarm time-out and the child-exit dispatcher.
#pragma once
#include <csetjmp>
#include <csignal>
#include <sys/types.h>

typedef void (*sig_handler)(int);
typedef void (*child_exit_fn)(pid_t pid, int status);

// Set by an interrupt during a create or extract pass; the passes stop at
// the next entry boundary.
extern volatile sig_atomic_t SIGINT_flag;

// Printable name of each signal number (the number itself when unnamed).
extern const char *sig_name[NSIG];

// Return point of a timed call: set with sigsetjmp(timeout_jmp, 1) just
// before set_timer, which restores the signal mask on the jump so that the
// next alarm is delivered too.
extern sigjmp_buf timeout_jmp;

void set_sig_names();
void catch_termsigs();
void catch_othersigs();
// Writes past the file-size limit fail instead of ending the run.
void ignore_file_size_signal();
// While an entry is in hand (entry_begin .. entry_end, which nest) a
// terminating signal (SIGTERM, SIGHUP, SIGQUIT) waits: the last entry_end
// acts on it. A flag does what blocking the signals around every entry did,
// without two system calls.
void entry_begin();
// Set while a handler of these signals runs.
extern volatile sig_atomic_t in_signal_handler;
void entry_end();
void sig_got(int sig);
void got_done(int sig);

// SIGINT and SIGQUIT, each only when not ignored: to sig_got, to got_done,
// or ignored; sig_push/sig_pop save and restore both handlers.
void sig_catch();
void sig_done();
void sig_ignore();
void sig_push(sig_handler saved[2]);
void sig_pop(const sig_handler saved[2]);

// 1: ignore SIGPIPE (around writes to a terminal or a compressor); 0: default.
void sig_pipe(int ignore);

// Alarm of n seconds that jumps to timeout_jmp; restore_timer puts back the
// alarm and handler that were running before.
void set_timer(unsigned seconds);
void restore_timer();
void timeout_handler(int sig);

// Child processes are reaped by one SIGCHLD handler that calls the handler
// registered for the child's process id.
int add_child_exit_handler(pid_t pid, child_exit_fn fn);
int del_child_exit_handler(pid_t pid, child_exit_fn fn);
void child_exit_dispatcher(int sig);
