// Single-letter option parsing with a long-option table.
#include "getopt.h"

#include <cstdio>
#include <cstring>

#include "options.h"

int qel_optind = 1;
char *qel_optarg;
// A value of 1 means the next call starts a fresh argument; above 1 it points at the next letter
// of a cluster such as "-ab".
static int optpos = 1;  // position inside the current argument

// The one long option turns archive encryption on.
const long_option long_options[] = {
    {"key=", 1, OPT_KEY_TEXT},
    {"key", 1, OPT_KEY_ASK},
    {"", 0, 0},
};

// Sets the parse back to the first argument, so a further command line can be parsed from scratch.
void qel_getopt_reset()
{
    qel_optind = 1;
    qel_optarg = nullptr;
    optpos = 1;
}

// Rows are tried in order, and a name ending in '=' matches as a prefix with its value taken after
// it. "key=abc" hits the first row with qel_optarg "abc", while a bare "key" misses it (the '='
// differs) and hits the second. A row that matches but is disabled is still consumed.
int match_long_option(const char *arg, const char *progname, const long_option *longopts)
{
    if (!longopts)
        return '?';
    for (const long_option *row = longopts; row->name && *row->name; row++) {
        size_t len = strlen(row->name);
        bool matched;
        if (row->name[len - 1] == '=') {
            matched = strncmp(arg, row->name, len) == 0;
            if (matched)
                qel_optarg = const_cast<char *>(arg + len);
        } else {
            matched = strcmp(arg, row->name) == 0;
        }
        if (!matched)
            continue;
        qel_optind++;
        if (row->enabled)
            return row->value;
        fprintf(errfp, "%s: Long option '%s' is disabled\n", progname, row->name);
        return '?';
    }
    return '?';
}

static void next_argument()
{
    qel_optind++;
    optpos = 1;
}

int qel_getopt(int argc, char **argv, const char *letters, const long_option *longopts)
{
    if (optpos == 1) {
        if (qel_optind >= argc || argv[qel_optind][0] != '-' || argv[qel_optind][1] == '\0')
            return -1;
        if (strcmp(argv[qel_optind], "--") == 0) {
            qel_optind++;
            return -1;
        }
        if (argv[qel_optind][1] == '-') {
            int at = qel_optind;
            int value = match_long_option(argv[at] + 2, argv[0], longopts);
            // An unknown long option is still consumed, so parsing cannot loop.
            if (qel_optind == at)
                qel_optind++;
            return value;
        }
    }
    char *cur = argv[qel_optind];
    int c = (unsigned char)cur[optpos];
    // ':' is refused outright, because strchr would otherwise find the colons that mark arguments
    // in `letters`.
    const char *spec = c == ':' ? nullptr : strchr(letters, c);
    if (!spec) {
        fprintf(errfp, "%s: illegal option -- '%c'\n", argv[0], c);
        if (cur[++optpos] == '\0')
            next_argument();
        return '?';
    }
    if (spec[1] == ':') {
        // The value is either the rest of the same argument ("-bVAL") or the whole next argument
        // ("-b VAL"), which is then skipped as well.
        if (cur[optpos + 1] != '\0') {
            qel_optarg = cur + optpos + 1;
            next_argument();
        } else if (qel_optind + 1 < argc) {
            qel_optarg = argv[qel_optind + 1];
            qel_optind += 2;
            optpos = 1;
        } else {
            fprintf(errfp, "%s: option '%c' requires an argument", argv[0], c);
            next_argument();
            return '?';
        }
        return c;
    }
    qel_optarg = nullptr;
    if (cur[++optpos] == '\0')
        next_argument();
    return c;
}
