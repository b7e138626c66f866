// The execution log: one line per logged message, shared by all runs.
#pragma once

#include <string>

extern int nolog;  // logging is off for the rest of the run

void init_execlog();
void execlogprt(const char *text);
void qel_logmsg(int msgno, char type_letter, const char *text);
void clear_repeats();  // forget a pending run of repeated messages
void reset_execlog();
// Appends text with control characters as octal escapes: names from the
// file system may hold anything, and a log keeps one line per entry.
void append_escaped(std::string &out, const char *text);
