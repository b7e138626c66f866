// The execution log: one line per logged message, shared by all runs.
#pragma once

extern int nolog;  // logging is off for the rest of the run

void init_execlog();
void execlogprt(const char *text);
void qel_logmsg(int msgno, char type_letter, const char *text);
void clear_repeats();  // forget a pending run of repeated messages
void reset_execlog();
