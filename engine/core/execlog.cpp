// Execution log: path choice, line format, repeat suppression.
#include "execlog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "messages.h"
#include "options.h"

int nolog;

// Repeat state for qel_logmsg. Runs are told apart by message number alone; the type letter is
// kept only for the summary line.
static int prev_msgno;
static char prev_msgtype_ltr;
static int repeat_count;
static const int max_repeat_count = 8;

void reset_execlog()
{
    nolog = 0;
    clear_repeats();
}

// A pending run is dropped without its summary line, so the count of suppressed repeats is lost.
void clear_repeats()
{
    prev_msgno = 0;
    prev_msgtype_ltr = '\0';
    repeat_count = 0;
}

static int open_for_append(const char *path)
{
    // Never follow a link planted where the log should be.
    return open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
}

static void choose(const std::string &path)
{
    free(info.qel_execlog);
    info.qel_execlog = strdup(path.c_str());
    setenv("QELEXECLOG", path.c_str(), 1);  // child processes log to the same file
}

void init_execlog()
{
    const char *name = info.qel_name ? info.qel_name : "";
    if (strcmp(name, "Qel") == 0 || strcmp(name, "writecnt") == 0 || info.sanity_check) {
        nolog = 1;  // deliberately unlogged: stays silent
        return;
    }
    const char *env = getenv("QELEXECLOG");
    // The path from the environment is taken without a test open; a failure only shows at the
    // first write.
    if (env && *env && strlen(env) < 1024) {
        choose(env);
        return;
    }
    static const char *const standard[] = {"/var/log/qelexeclog", "/usr/adm/qelexeclog",
                                           "/var/adm/qelexeclog"};
    // Only the first standard path that can be opened for append is chosen. The home path after it
    // is taken untested.
    for (const char *path : standard) {
        int fd = open_for_append(path);
        if (fd >= 0) {
            close(fd);
            choose(path);
            return;
        }
    }
    const char *home = getenv("HOME");
    if (home) {
        std::string path = std::string(home) + "/.qelexeclog";
        if (path.size() < 1024) {
            choose(path);
            return;
        }
    }
    free(info.qel_execlog);
    info.qel_execlog = nullptr;
}

static bool logged_mode()
{
    return flags.cflag || flags.dflag || flags.eflag || flags.gflag || flags.iflag ||
           flags.tflag || flags.xflag;
}

void append_escaped(std::string &out, const char *text)
{
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        // Control bytes become three-digit octal escapes, so a newline becomes \012. Bytes from
        // 0x80 up pass through unchanged.
        if (*p < 0x20 || *p == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\%03o", *p);
            out += esc;
        } else {
            out += (char)*p;
        }
    }
}

void execlogprt(const char *text)
{
    if (nolog)
        return;
    // Only runs that touch an archive are logged; while the command line is
    // still being read the decision waits for the mode letters.
    if (!logged_mode()) {
        // Until the options are parsed, a message from a run with no logged mode is dropped rather
        // than held. Once they are parsed, logging stays off for good.
        if (options_parsed)
            nolog = 1;
        return;
    }
    int fd = info.qel_execlog ? open_for_append(info.qel_execlog) : -1;
    if (fd < 0) {
        // nolog is set before message 162, so every later call returns at once and this message is
        // given only once.
        nolog = 1;
        qel_message(162, "execution log", info.qel_execlog ? info.qel_execlog : "(none)");
        return;
    }
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char head[128];
    // The head holds the four-digit year, month and day run together, then the time, the process
    // id and the user name, each field ended by '|'.
    snprintf(head, sizeof head, "%02d%02d%02d %02d:%02d:%02d|%d|%s|", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, info.qel_pid,
             info.qel_username ? info.qel_username : "");
    std::string line = head;
    append_escaped(line, text);
    line += '\n';
    // One write per line, so lines of concurrent processes never mix.
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

void qel_logmsg(int msgno, char type_letter, const char *text)
{
    // With a limit of 8, message 5 sent 12 times logs 8 lines, and counts 8 to 11 are suppressed.
    // The next different message then writes a summary of 11 - 7 = 4 more times.
    if (msgno == prev_msgno) {
        repeat_count++;
    } else {
        if (repeat_count >= max_repeat_count) {
            char summary[96];
            snprintf(summary, sizeof summary, "[%c%03d] PREVIOUS MESSAGE REPEATED %d MORE TIMES",
                     prev_msgtype_ltr, prev_msgno, repeat_count - (max_repeat_count - 1));
            execlogprt(summary);
        }
        repeat_count = 0;
    }
    if (repeat_count < max_repeat_count)
        execlogprt(text);
    prev_msgno = msgno;
    prev_msgtype_ltr = type_letter;
}
