// The operator terminal and the prompts built on it.
#include "operator.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "commands.h"
#include "devlist.h"
#include "fileinfo.h"
#include "messages.h"
#include "options.h"
#include "run.h"
#include "signals.h"
#include "syscalls.h"

int ttyout = -1;
int ttyin = -1;
int dev_ctr;

static char prtbuf[512];
static size_t prtlen;
static char labelbuf[64];
static struct termios termios_buf;
static bool set_ioctl_buf;

void reset_operator()
{
    tty_close();
    prtlen = 0;
    set_ioctl_buf = false;
}

static const char error_stream_name[] = "error stream";

// The descriptor of the error stream; a stream without one (held in
// memory) falls back to the process's standard error.
static int error_fd()
{
    int fd = errfp ? fileno(errfp) : -1;
    return fd >= 0 ? fd : STDERR_FILENO;
}

static int open_side(const char *path, int amode, int oflags)
{
    if (path == nullptr || strcmp(path, error_stream_name) == 0)
        return -1;
    if (s_access(path, amode) != 0)
        return -1;
    int fd = s_open(path, oflags | O_NOCTTY);
    if (fd < 0)
        qel_message(50, path);
    return fd;
}

// The error stream's descriptor where a side fell back to it: not the
// operator's to close, even once the error stream went elsewhere.
static int borrowed = -1;

void tty_open()
{
    int err = error_fd();
    if (!flags.Bflag) {
        if (ttyout < 0)
            ttyout = open_side(info.qel_ttyout, W_OK, O_WRONLY);
        if (ttyin < 0)
            ttyin = open_side(info.qel_ttyin, R_OK, O_RDONLY);
    }
    if (ttyout < 0) {
        ttyout = borrowed = err;
        info.qel_ttyout = (char *)error_stream_name;
    }
    if (ttyin < 0) {
        ttyin = borrowed = err;
        info.qel_ttyin = (char *)error_stream_name;
        // Without a reply side nobody can answer a background run.
        if (info.background_mode)
            flags.Bflag = 1;
    }
}

void tty_close()
{
    if (ttyout >= 0 && ttyout != borrowed)
        s_close(ttyout);
    if (ttyin >= 0 && ttyin != borrowed && ttyin != ttyout)
        s_close(ttyin);
    ttyout = ttyin = borrowed = -1;
}

// Text that does not fit the buffer is written out first, so nothing is
// lost however long a prompt is.
static void tty_append(const char *text, size_t n)
{
    while (n > 0) {
        if (prtlen == sizeof prtbuf)
            tty_flush();
        size_t room = sizeof prtbuf - prtlen;
        size_t take = n < room ? n : room;
        memcpy(prtbuf + prtlen, text, take);
        prtlen += take;
        text += take;
        n -= take;
    }
}

void tty_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = nullptr;
    int n = vasprintf(&text, fmt, ap);
    va_end(ap);
    if (n > 0)
        tty_append(text, (size_t)n);
    free(text);
}

void tty_flush()
{
    if (prtlen == 0)
        return;
    if (ttyout < 0)
        tty_open();
    int failures = 0;
    size_t done_bytes = 0;
    sig_pipe(1);
    while (done_bytes < prtlen && failures < 10) {
        ssize_t n = s_write(ttyout, prtbuf + done_bytes, prtlen - done_bytes);
        if (n > 0) {
            done_bytes += (size_t)n;
            continue;
        }
        failures++;
        s_sleep(1);
        tty_close();
        tty_open();
    }
    sig_pipe(0);
    prtlen = 0;
}

void tty_inflush()
{
    if (ttyin >= 0 && isatty(ttyin))
        tcflush(ttyin, TCIFLUSH);
}

int tty_getc()
{
    unsigned char c;
    if (hooks.flush_archive)
        hooks.flush_archive();  // the reader of the archive need not wait for the answer
    for (;;) {
        // A signal ends the wait for the answer as it ends any other.
        sig_wait_fd(ttyin, POLLIN);
        ssize_t n = s_read(ttyin, &c, 1);
        if (n == 1)
            return c;
        if (n < 0 && errno == EINTR)
            continue;
        // The run ends without the answer it asked for: whatever it still
        // had to do is not done, so it cannot end as a success.
        einfo.errors++;
        done();
    }
}

int tty_read(char *buf, int size, bool keep_typed)
{
    if (flags.Bflag) {
        qel_message(70);
        done();
    }
    tty_flush();
    if (hooks.flush_archive)
        hooks.flush_archive();
    if (ttyin < 0)
        tty_open();
    if (flags.Bflag) {
        qel_message(70);
        done();
    }
    if (!keep_typed)
        tty_inflush();
    int n = 0, c;
    while ((c = tty_getc()) != '\n') {
        if (n < size - 1)
            buf[n++] = (char)c;
    }
    buf[n] = '\0';
    return n;
}

// Only a terminal already in use has settings worth keeping; opening one
// here would only produce complaints in a run without a terminal.
int save_tty()
{
    set_ioctl_buf = false;
    if (ttyin < 0)
        return -1;
    set_ioctl_buf = tcgetattr(ttyin, &termios_buf) == 0;
    return set_ioctl_buf ? 0 : -1;
}

int restore_tty()
{
    if (!set_ioctl_buf)
        return -1;
    return tcsetattr(ttyin, TCSANOW, &termios_buf);
}

int confirmed(const char *action, finfo *fip)
{
    if (!flags.wflag)
        return 1;
    char line[1024];
    qel_message(119, action, fip && fip->fname ? fip->fname : "");
    tty_read(line, sizeof line);
    if (line[0] == 'y' || line[0] == 'Y')
        return 1;
    if (line[0] == 'g' || line[0] == 'G') {
        flags.wflag = 0;
        flags.uqflag = 0;
        return 1;
    }
    return 0;
}

int response(const char *prompt, int def, const char *allowed)
{
    sig_handler saved[2];
    sig_push(saved);
    sig_done();
    int answer = -1;
    for (int attempt = 0; attempt < 11 && answer < 0; attempt++) {
        if (def)
            qel_message(120, prompt, def);
        else {
            tty_printf("%s >> ", prompt);
            tty_flush();
        }
        char line[256];
        tty_read(line, sizeof line);
        if (line[0] == '\0')
            answer = def;
        else if (strchr(allowed, line[0]))
            answer = (unsigned char)line[0];
        else
            tty_printf("\a");
    }
    if (answer < 0) {
        qel_message(196);
        done();
    }
    sig_pop(saved);
    return answer;
}

void tty_newmedia(int vol, const char *cur, char *newname, size_t size)
{
    newname[0] = '\0';
    const char *cycle = nullptr;
    if (info.devices > 1) {
        cycle = nextdev();
        if (cycle) {
            copy(newname, cycle, size);
            return;
        }
        cycle = firstdev();
    }
    if (info.qel_mountcmd || info.qel_unmountcmd)
        return;

    const char *shown = cycle ? cycle : cur;
    qel_message(121, vol, shown, '\a');
    labelbuf[0] = '\0';
    bool creating = qel_mode == 'c';
    bool named = false;
    for (;;) {
        int c;
        if (named && creating)
            c = response("(C)ontinue  (L)abel", 'C', "CcLl");
        else if (creating)
            c = response("(C)ontinue  (L)abel  (N)ew device  (Q)uit", 'C', "QqCcLlNn");
        else
            c = response("(C)ontinue  (N)ew device  (Q)uit", 'C', "QqCcNn");
        if (c == 'Q' || c == 'q') {
            qel_message(201, "[tty_newmedia]");
            done();
        }
        if (c == 'L' || c == 'l') {
            qel_message(242, vol);
            tty_read(labelbuf, sizeof labelbuf);
            info.label_arg = labelbuf;
            flags.QLflag = 1;
            flags.Lflag = 1;
            if (named)
                break;
            continue;
        }
        if (c == 'N' || c == 'n') {
            qel_message(195, shown, '\a');
            tty_read(newname, (int)size);
            named = true;
            if (!creating || labelbuf[0])
                break;
            continue;
        }
        break; // C or an empty line
    }
    if (newname[0] == '\0' && cycle && strcmp(cycle, cur) != 0) {
        copy(newname, cycle, size);
    } else if (info.devices > 1) {
        flags.fflag = 0;
        dev_ctr = 0;
        qel_message(203);
    }
}

int fork_shell()
{
    const char *shell = s_getenv("SHELL");
    if (shell == nullptr || *shell == '\0')
        shell = "/bin/sh";
    char *argv[2];
    argv[0] = (char *)s_basename(shell);
    argv[1] = nullptr;
    return execute(nullptr, shell, argv, shell_timeout) ? execute_rtnval : -1;
}

int s_system(const char *cmd, unsigned seconds)
{
    char *argv[4] = {(char *)"sh", (char *)"-c", (char *)cmd, nullptr};
    if (!execute("/bin", "sh", argv, seconds))
        return -1;
    return execute_rtnval;
}
