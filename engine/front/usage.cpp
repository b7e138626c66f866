// The usage report, and copying a text file to the log.
#include "usage.h"

#include <cstdio>
#include <string>

#include "archinfo.h"
#include "driver.h"
#include "messages.h"
#include "options.h"
#include "params.h"

// Writes the usage report to logfp. Form 0 gives a short synopsis built from info's mode and
// option letters, plus two examples; any other form first copies the help file named in
// info.qel_help through print_file, then prints a table of labelled settings, substituting empty
// text for any unset string. Both forms set qel_mode to 'h' and end with a blank line and a flush.
// print_file copies a text file to the log, joining lines that end in a backslash.
static const char *text_or_empty(const char *s) { return s ? s : ""; }

// Indents by a tab and pads the label to 22 columns so that the values of the table line up.
static void label(const char *name) { fprintf(logfp, "\t%-22s", name); }

void usage(int form)
{
    qel_mode = 'h';
    if (form == 0) {
        fprintf(logfp, "usage:  %s -%s [-%s] file(s)...\n", "qel", text_or_empty(info.qel_modes),
                text_or_empty(info.qel_options));
        fprintf(logfp, "Examples:\n");
        fprintf(logfp, "  backup: qel -cvf /dev/tape /path-to-backup\n");
        fprintf(logfp, " restore: qel -xvf /dev/tape /file(s)-to-restore\n\n");
        fflush(logfp);
    } else {
        if (info.qel_help)
            print_file(info.qel_help);
        fprintf(logfp, "\n");
        label("release:");
        fprintf(logfp, "%d.%d %s\n", 17, 1, "");
        label("variant:");
        fprintf(logfp, "%d.%s\n", 0, "1.15");
        label("remote shell:");
        fprintf(logfp, "%s\n", text_or_empty(info.qel_rmtsh));
        label("remote device server:");
        fprintf(logfp, "%s\n", text_or_empty(info.qel_rmtsvr));
        label("archive:");
        fprintf(logfp, "%s\n", text_or_empty(afile.fname));
        label("media size:");
        vout_msize();
        fprintf(logfp, "\n");
        label("buffer size:");
        // Integer division drops any partial kilobyte: a bufsize of 10000 prints as 9k.
        fprintf(logfp, "%uk bytes\n", bufsize / 1024);
        label("queries to:");
        fprintf(logfp, "%s\n", text_or_empty(info.qel_ttyout));
        label("replies from:");
        fprintf(logfp, "%s\n", text_or_empty(info.qel_ttyin));
        label("device table:");
        fprintf(logfp, "%-25s[ QELTAB ]\n", text_or_empty(info.qel_qeltab));
        label("incl/excl pattern:");
        fprintf(logfp, "%-25s[ QELXPAT ]\n", text_or_empty(info.qel_xpat));
        label("max warnings:");
        fprintf(logfp, "%-25d[ QELMAXWARNINGS ]\n", info.max_warnings);
        label("max errors:");
        fprintf(logfp, "%-25d[ QELMAXERRORS ]\n", info.max_errors);
    }
    fprintf(logfp, "\n");
    fflush(logfp);
}

// Returns 0 only when the file cannot be opened; an empty file still returns 1 and writes nothing.
int print_file(const char *path)
{
    FILE *fp = fopen(path, "r");
    if (!fp)
        return 0;
    // Lines of any length are copied whole; a backslash before a line feed
    // joins the next line, the line feed kept in its place.
    std::string line;
    bool any = false;
    for (int c; (c = getc(fp)) != EOF;) {
        any = true;
        if (c != '\n') {
            line += char(c);
            continue;
        }
        if (!line.empty() && line.back() == '\\') {
            line.back() = '\n';
            continue;
        }
        line += '\n';
        fwrite(line.data(), 1, line.size(), logfp);
        line.clear();
        // any marks unwritten text, so a last line without a line feed still gets one below:
        // "a\\\nb" at end of file writes "a\nb\n".
        any = false;
    }
    if (any) {
        line += '\n';
        fwrite(line.data(), 1, line.size(), logfp);
    }
    fflush(logfp);
    fclose(fp);
    return 1;
}
