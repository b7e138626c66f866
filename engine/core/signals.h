// Terminating signals, the alarm time-out and the child-exit dispatcher.
//
// A handler only records its signal (and wakes the pass's waits through a
// pipe of its own); the pass acts on it at its next safe point: a wait for
// input or for a thread, a buffer of the archive, an entry. There it gives
// the signal's message and, unless the signal lets the entry in hand finish,
// ends the run through done().
#pragma once
#include <csignal>
#include <sys/types.h>

typedef void (*sig_handler)(int);
typedef void (*child_exit_fn)(pid_t pid, int status);

// Set by an interrupt during a create or extract pass; the passes stop at
// the next entry boundary.
extern volatile sig_atomic_t SIGINT_flag;

// Printable name of each signal number (the number itself when unnamed).
extern const char *sig_name[NSIG];

void set_sig_names();
void catch_termsigs();
void catch_othersigs();
// Writes past the file-size limit fail instead of ending the run.
void ignore_file_size_signal();
void sig_got(int sig);
void got_done(int sig);

// Acts on what the handlers recorded, on the pass only: gives the message
// of each signal once and ends the run for every signal but an interrupt
// of a create or extract pass. Cheap when nothing was recorded.
void sig_act();
bool sig_recorded();
inline void sig_poll()
{
    if (sig_recorded())
        sig_act();
}
// Gives the messages of the signals recorded and not yet told, without
// acting on them: the exit routine calls it first.
void sig_tell();
// Whether a signal that ends the run at once was recorded (the exit path
// then waits for nothing that may stall).
bool sig_ending();
// Milliseconds of the monotonic clock, for waits with a limit.
long monotonic_ms();
// While held (nested), the pass does not act on signals: a region that
// must not be left half done (writing out gathered lines) holds them; its
// waits are short. What came meanwhile waits for the next safe point.
void sig_hold();
void sig_release();
// The engine's own threads never act on a signal: each marks itself.
void sig_helper_thread();
bool sig_on_pass();
// How often a pass waiting on a thread looks for a recorded signal.
constexpr int SIG_LOOK_MS = 50;

// Waits until fd is ready for `events` (poll's), acting on the signals
// recorded meanwhile: 1 when ready, -1 when the wait failed or the alarm of
// a timed call went off (errno EINTR).
int sig_wait_fd(int fd, short events);
// Sleeps ms milliseconds, acting on the signals recorded meanwhile.
void sig_sleep_ms(long ms);
// Records an event of the caller's own (a handler of a child process) so
// that the waits above wake and look.
void sig_wake();

// SIGINT and SIGQUIT, each only when not ignored: to sig_got, to got_done,
// or ignored; sig_push/sig_pop save and restore both handlers.
void sig_catch();
void sig_done();
void sig_ignore();
void sig_push(sig_handler saved[2]);
void sig_pop(const sig_handler saved[2]);

// 1: ignore SIGPIPE (around writes to a terminal or a compressor); 0: default.
void sig_pipe(int ignore);

// An alarm of n seconds for one timed call: the call is interrupted (its
// handler is installed without restarting calls) and timer_expired() tells
// it. Should the alarm come before the call has begun waiting, it comes
// again every second. restore_timer puts back the alarm and handler that
// were running before.
void set_timer(unsigned seconds);
void restore_timer();
void timeout_handler(int sig);
// Whether the alarm of the timer now set went off.
bool timer_expired();

// Child processes are reaped by the pass: the SIGCHLD handler records the
// exit, and at the next safe point each registered child that ended is
// collected and its handler called.
int add_child_exit_handler(pid_t pid, child_exit_fn fn);
int del_child_exit_handler(pid_t pid, child_exit_fn fn);
void child_exit_dispatcher(int sig);
