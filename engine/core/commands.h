// Running other programs: device commands, mount commands, shell escapes.
#pragma once
#include <sys/types.h>

struct ar_device;

extern pid_t execute_pid;
extern int *execute_flagp;   // 1 while a command child runs
extern int execute_rtnval;   // exit value of the last command, -1 otherwise
extern unsigned fmtcmd_timeout;
extern unsigned shell_timeout;
extern unsigned killpid_pause;  // seconds between the signals of killpid

// Runs directory/program with the word list and waits for it, at most the
// given seconds (0: no limit). 1 when the child was started and waited for.
int execute(const char *dir, const char *program, char *const argv[], unsigned seconds);

// Ends a process: SIGTERM, SIGHUP, SIGINT, then SIGKILL. 1 when it is gone.
int killpid(pid_t pid);

int s_resetdev(ar_device *dev);
int s_fmtcmd();
