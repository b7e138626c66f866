// Option parser over the argument vector.
#pragma once

// A long-option row: name (ending in '=' when it takes a value), enabled
// flag, value returned. A row with an empty name ends the table.
struct long_option {
    const char *name;
    int enabled;
    int value;
};

extern int qel_optind;
extern char *qel_optarg;
extern const long_option long_options[];

// Values of the engine's long options.
enum {
    OPT_KEY_TEXT = 1000,  // --key=TEXT: encryption with this (public) key
    OPT_KEY_ASK,          // --key: encryption, the key asked for
};

int qel_getopt(int argc, char **argv, const char *letters, const long_option *longopts);
int match_long_option(const char *arg, const char *progname, const long_option *longopts);
void qel_getopt_reset();
