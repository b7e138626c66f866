// Start-up: the command line into flags and info, sizes, the path list.
#pragma once

#include "options.h"

void init(int argc, char **argv);
void init_info(int argc, char **argv);
void misc_init();
void options(int argc, char **argv);
const char *optstring();
void set_flags(int argc, char **argv, const char *letters);
void process_opts(int argc, char **argv);
void start_msg();
void selfcheck();
void buildtree(int argc, char **argv);
void CreateArchCat();
void init_time(const char *arg);
void init_uid(const char *arg);
int setIopt(const char *arg);
void setropt(const char *arg);
void arg_check(const char *arg, const char *allowed, int msgno);
void bld_cmdline(int argc, char **argv, int mask);

// A new, exclusively created temporary file in qel_tmpdir ("/tmp" when that
// is missing) whose name begins with prefix; none when it cannot be made.
char *qel_tmpname(const char *prefix);

// Runs the estimate pass in the catalogue child; the create pass takes the
// catalogue file afterwards.
void run_catalogue_estimate();

// Back to the state of a fresh process (tests run many command lines in one).
void reset_options();
