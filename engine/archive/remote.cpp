// Remote archives through a remote shell and the remote tape server's line
// protocol: one command per request, one status line per reply ("A" and a
// number, or "E"/"F", an error number and a text line), data after the
// status of a read and after the command of a write.
#include "remote.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "blockio.h"
#include "commands.h"
#include "messages.h"
#include "options.h"
#include "syscalls.h"
#include "volumes.h"

namespace {

struct connection {
    int to_server = -1;    // the shell's standard input
    int from_server = -1;  // its standard output
    pid_t rsh_pid = 0;
    bool busy = false;  // a command is under way; left set when a time-out jumped out of it
};

connection conns[RMT_MAXCONN];

// Longest parts of a name that the protocol and the shell are given; a
// longer name is refused, since a shortened one would name another file.
constexpr size_t RMT_MAXPATH = 64;
constexpr size_t RMT_MAXUSER = 64;
constexpr size_t RMT_MAXHOST = 257;
constexpr int RMT_STATUSMAX = 63;   // characters of a status line before its newline
constexpr int RMT_ERRTEXTMAX = 4096;

// The shells tried, the device's own first; the first one the real user
// may run is kept for the rest of the run.
std::string preferred_shell = "/usr/bin/rsh";
const char* const other_shells[] = {"/usr/ucb/rsh", "/usr/bsd/rsh", "/usr/bin/remsh", "/usr/bin/rcmd",
                                    "/usr/bin/rshl", "/usr/bin/nsh", "/bin/remsh",    "/bin/rsh",
                                    "/usr/bin/ssh"};
std::string found_shell;

// The server answered the last command with an error ("E" or "F"): it put
// the request to its device, and that is the device's answer.
bool last_refused = false;

bool valid_conn(int c) { return c >= 0 && c < RMT_MAXCONN && conns[c].to_server >= 0; }

bool has_control(const std::string& text)
{
    for (unsigned char ch : text)
        if (ch < 0x20 || ch == 0x7f)
            return true;
    return false;
}

// Whether the shell and the server have both let go of the return pipe
// (they ended); whatever they still sent is dropped.
bool output_ended(int fd)
{
    char buf[512];
    for (int i = 0; fd >= 0 && i < 64; i++) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return false;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
    }
    return false;
}

bool gone(pid_t pid, int from_server)
{
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid)
        return true;
    if (r >= 0 || errno != ECHILD)
        return false;
    // Reaped already by the child-exit dispatcher, or the shell of a
    // connection that this process took over and did not start: that one
    // stays a zombie, which still answers the probe, until the process
    // that started it reaps it, so the end of its output tells instead.
    return (kill(pid, 0) != 0 && errno == ESRCH) || output_ended(from_server);
}

// The shell usually leaves by itself once its input is closed; only one
// that lingers is stopped.
void stop_shell(pid_t pid, int from_server)
{
    for (int i = 0; i < 50; i++) {
        if (gone(pid, from_server))
            return;
        usleep(20000);
    }
    killpid(pid);
}

void close_pipes(connection& k)
{
    if (k.to_server >= 0)
        close(k.to_server);
    if (k.from_server >= 0)
        close(k.from_server);
    k.to_server = k.from_server = -1;
    k.busy = false;
}

}  // namespace

static void _rmt_abort(int c)
{
    connection& k = conns[c];
    int from_server = k.from_server;
    k.from_server = -1;  // kept open until the shell is seen to end
    close_pipes(k);
    if (k.rsh_pid > 0) {
        pid_t pid = k.rsh_pid;
        k.rsh_pid = 0;
        if (info.rsh_pid == pid)
            info.rsh_pid = 0;
        stop_shell(pid, from_server);
    }
    if (from_server >= 0)
        close(from_server);
}

static int fail_conn(int c, int err)
{
    _rmt_abort(c);
    errno = err;
    return -1;
}

// Writes every byte of the pieces; a broken shell must not end the run
// through the broken-pipe signal.
static int send_pieces(int c, iovec* iov, int n)
{
    sig_handler old = s_signal(SIGPIPE, SIG_IGN);
    int result = 0;
    while (n > 0) {
        if (sig_wait_fd(conns[c].to_server, POLLOUT) < 0) {
            result = -1;
            break;
        }
        ssize_t w = writev(conns[c].to_server, iov, n);
        if (w < 0 && errno == EINTR && !timer_expired())
            continue;
        if (w <= 0) {
            result = -1;
            break;
        }
        while (n > 0 && size_t(w) >= iov->iov_len) {
            w -= ssize_t(iov->iov_len);
            iov++;
            n--;
        }
        if (n > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + w;
            iov->iov_len -= size_t(w);
        }
    }
    s_signal(SIGPIPE, old);
    return result < 0 ? fail_conn(c, EIO) : 0;
}

static int send_command(int c, const std::string& text, const void* data = nullptr, size_t len = 0)
{
    last_refused = false;
    iovec iov[2] = {{const_cast<char*>(text.data()), text.size()}, {const_cast<void*>(data), len}};
    return send_pieces(c, iov, len > 0 ? 2 : 1);
}

static int read_byte(int c, char* ch)
{
    for (;;) {
        if (sig_wait_fd(conns[c].from_server, POLLIN) < 0)
            return -1;
        ssize_t n = read(conns[c].from_server, ch, 1);
        if (n == 1)
            return 0;
        if (n < 0 && errno == EINTR && !timer_expired())
            continue;
        return -1;
    }
}

// One line of at most max characters before its newline, or -1 with the
// connection ended.
static int read_line(int c, std::string& line, int max)
{
    line.clear();
    char ch;
    for (;;) {
        if (read_byte(c, &ch) != 0)
            return fail_conn(c, EIO);
        if (ch == '\n')
            return 0;
        if (int(line.size()) >= max)
            return fail_conn(c, EIO);
        line += ch;
    }
}

static long long _rmt_status(int c)
{
    std::string line;
    if (read_line(c, line, RMT_STATUSMAX) != 0)
        return -1;
    size_t at = line.find_first_not_of(' ');
    char kind = at == std::string::npos ? '\0' : line[at];
    const char* number = at == std::string::npos ? "" : line.c_str() + at + 1;
    if (kind == 'A')
        return strtoll(number, nullptr, 10);
    if (kind != 'E' && kind != 'F')
        return fail_conn(c, EIO);
    last_refused = true;
    int err = atoi(number);
    std::string text;
    if (read_line(c, text, RMT_ERRTEXTMAX) != 0)
        return -1;
    // An error reply must never read as success.
    if (err <= 0)
        err = EIO;
    if (kind == 'F')
        return fail_conn(c, err);
    errno = err;
    return -1;
}

// A command whose reply is a status alone.
static long long rmt_call(int c, const std::string& text, const void* data = nullptr, size_t len = 0)
{
    if (send_command(c, text, data, len) != 0)
        return -1;
    return _rmt_status(c);
}

// Claims the connection behind fd for one command; a command that a
// time-out cut short left the connection out of step, so it is ended.
static int begin_command(int fd)
{
    int c = fd - RMT_FDBASE;
    if (!valid_conn(c)) {
        errno = EBADF;
        return -1;
    }
    if (conns[c].busy)
        return fail_conn(c, EIO);
    conns[c].busy = true;
    return c;
}

static void end_command(int c)
{
    if (valid_conn(c))
        conns[c].busy = false;
}

static const char* find_shell()
{
    if (!found_shell.empty())
        return found_shell.c_str();
    if (access(preferred_shell.c_str(), X_OK) == 0) {
        found_shell = preferred_shell;
    } else {
        for (const char* p : other_shells)
            if (access(p, X_OK) == 0) {
                found_shell = p;
                break;
            }
    }
    return found_shell.empty() ? nullptr : found_shell.c_str();
}

struct remote_name {
    std::string user, host, path;
};

// The parts of [user@]host:/path, refused (errno set) when the shell could
// take one for an option, when a control character could change what the
// server is told, or when a part is longer than is passed on.
static bool split_name(const char* name, remote_name& out)
{
    const char* colon = strchr(name, ':');
    if (colon == nullptr || colon[1] != '/') {
        errno = EINVAL;
        return false;
    }
    std::string hostpart(name, size_t(colon - name));
    out.path = colon + 1;
    size_t at = hostpart.find('@');
    if (at == std::string::npos) {
        out.user.clear();
        out.host = hostpart;
    } else {
        out.user = hostpart.substr(0, at);
        out.host = hostpart.substr(at + 1);
    }
    bool unsafe = out.host.empty() || out.host[0] == '-' || (!out.user.empty() && out.user[0] == '-') ||
                  has_control(out.host) || has_control(out.user) || has_control(out.path);
    if (unsafe) {
        errno = EINVAL;
        return false;
    }
    if (out.path.size() > RMT_MAXPATH || out.user.size() > RMT_MAXUSER || out.host.size() > RMT_MAXHOST) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

[[noreturn]] static void run_shell(const char* shell, const remote_name& rn, int in, int out)
{
    if (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0)
        _exit(1);
    // The shell and the server run as the user who started the run, never
    // with privileges the engine was given.
    if (setgid(getgid()) != 0 || setuid(getuid()) != 0)
        _exit(1);
    signal(SIGXFSZ, SIG_DFL);
    const char* base = strrchr(shell, '/');
    base = base != nullptr ? base + 1 : shell;
    const char* argv[6];
    int n = 0;
    argv[n++] = base;
    argv[n++] = rn.host.c_str();
    if (!rn.user.empty()) {
        argv[n++] = "-l";
        argv[n++] = rn.user.c_str();
    }
    argv[n++] = info.qel_rmtsvr != nullptr ? info.qel_rmtsvr : "/etc/rmt";
    argv[n] = nullptr;
    s_child_open_files();
    execv(shell, const_cast<char* const*>(argv));
    qel_message(187, shell);
    _exit(1);
}

static int _rmt_open(const char* name, int oflags)
{
    int c = 0;
    while (c < RMT_MAXCONN && conns[c].to_server >= 0)
        c++;
    if (c == RMT_MAXCONN) {
        errno = EMFILE;
        return -1;
    }
    remote_name rn;
    if (!split_name(name, rn))
        return -1;
    const char* shell = find_shell();
    if (shell == nullptr) {
        qel_message(188);
        errno = ENOENT;
        return -1;
    }
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(from, O_CLOEXEC) != 0) {
        close(to[0]);
        close(to[1]);
        return -1;
    }
    if (new_device) {
        const char* user = !rn.user.empty() ? rn.user.c_str() : info.qel_username ? info.qel_username : "";
        qel_message(186, rn.path.c_str(), info.qel_rmtsvr ? info.qel_rmtsvr : "", user, rn.host.c_str(), shell);
    }
    fflush(nullptr);
    pid_t pid = s_fork();
    if (pid < 0) {
        int err = errno;
        close(to[0]);
        close(to[1]);
        close(from[0]);
        close(from[1]);
        errno = err;
        return -1;
    }
    if (pid == 0)
        run_shell(shell, rn, to[0], from[1]);
    close(to[0]);
    close(from[1]);
    conns[c].to_server = to[1];
    conns[c].from_server = from[0];
    conns[c].rsh_pid = pid;
    info.rsh_pid = pid;

    char flagtext[32];
    snprintf(flagtext, sizeof flagtext, "%d", oflags);
    conns[c].busy = true;
    long long r = rmt_call(c, "O" + rn.path + "\n" + flagtext + "\n");
    if (r < 0) {
        // A refused open leaves nothing behind: no connection, no shell.
        if (valid_conn(c))
            fail_conn(c, errno);
        return -1;
    }
    end_command(c);
    return RMT_FDBASE + c;
}

bool _rmt_dev(const char* name) { return name != nullptr && strstr(name, ":/") != nullptr; }
bool isrmt(int fd) { return fd >= RMT_FDBASE; }
bool rmt_connected(int fd) { return valid_conn(fd - RMT_FDBASE); }

int rmtopen(const char* name, int oflags, ...)
{
    mode_t mode = 0;
    if (oflags & O_CREAT) {
        va_list ap;
        va_start(ap, oflags);
        mode = mode_t(va_arg(ap, int));
        va_end(ap);
    }
    if (_rmt_dev(name))
        return _rmt_open(name, oflags);
    return s_open(name, oflags, mode);
}

int rmtcreat(const char* name, mode_t mode)
{
    if (_rmt_dev(name))
        return _rmt_open(name, O_WRONLY | O_CREAT);
    return creat(name, mode);
}

// One read command: the count the server moved, or -1.
static ssize_t read_once(int c, char* p, size_t count)
{
    long long n = rmt_call(c, "R" + std::to_string(count) + "\n");
    if (n < 0)
        return -1;
    // More data than asked for cannot be stored, and the rest of the
    // reply would be taken for the next status.
    if (size_t(n) > count)
        return fail_conn(c, EIO);
    size_t got = 0;
    while (got < size_t(n)) {
        if (sig_wait_fd(conns[c].from_server, POLLIN) < 0)
            return fail_conn(c, EIO);
        ssize_t r = read(conns[c].from_server, p + got, size_t(n) - got);
        if (r < 0 && errno == EINTR && !timer_expired())
            continue;
        if (r <= 0)
            return fail_conn(c, EIO);
        got += size_t(r);
    }
    return ssize_t(n);
}

// A server may move less than it was asked for and still have more (its
// side of the link delivers in pieces): the rest is asked for until the
// count is whole, the server has nothing more, or it fails. The bytes that
// came before a failure are handed back; errno and rmt_refused tell the
// failure to the caller, who finds the count short. A tape's read gives one
// record, and a short one is the record's own size (or a filemark just
// ahead): it is handed back as it came.
ssize_t rmtread(int fd, void* buf, size_t count)
{
    if (!isrmt(fd))
        return read(fd, buf, count);
    int c = begin_command(fd);
    if (c < 0)
        return -1;
    char* p = static_cast<char*>(buf);
    const bool one_record = tape_archive();
    size_t got = 0;
    while (got < count && !(one_record && got > 0)) {
        ssize_t n = read_once(c, p + got, count - got);
        if (n <= 0) {
            if (n < 0 && got == 0) {
                end_command(c);
                return -1;
            }
            break;
        }
        got += size_t(n);
    }
    end_command(c);
    return ssize_t(got);
}

// A server that took only part of the data is sent the rest: the bytes it
// took are on the medium, and sending them again would shift everything
// behind them. One that takes nothing more, or fails half-way, or claims
// more than it was sent, is no longer in step with what the engine knows
// of the medium: the connection ends, so that nothing lands behind the
// part already written.
ssize_t rmtwrite(int fd, const void* buf, size_t count)
{
    if (!isrmt(fd))
        return write(fd, buf, count);
    int c = begin_command(fd);
    if (c < 0)
        return -1;
    const char* p = static_cast<const char*>(buf);
    size_t moved = 0;
    do {
        size_t want = count - moved;
        long long n = rmt_call(c, "W" + std::to_string(want) + "\n", p + moved, want);
        if (n <= 0 && moved == 0) {
            // Nothing written: the medium is where it was.
            end_command(c);
            return n < 0 ? -1 : 0;
        }
        if (n <= 0 || size_t(n) > want) {
            int err = n < 0 ? errno : EIO;
            return valid_conn(c) ? fail_conn(c, err) : -1;
        }
        moved += size_t(n);
    } while (moved < count);
    end_command(c);
    return ssize_t(moved);
}

off_t rmtlseek(int fd, off_t offset, int whence)
{
    if (!isrmt(fd))
        return lseek(fd, offset, whence);
    int c = begin_command(fd);
    if (c < 0)
        return -1;
    // The server takes where the offset counts from first, then the offset.
    long long n = rmt_call(c, "L" + std::to_string(whence) + "\n" + std::to_string((long long)offset) + "\n");
    end_command(c);
    return n < 0 ? -1 : off_t(n);
}

int rmtclose(int fd)
{
    if (!isrmt(fd))
        return s_close(fd);
    int c = begin_command(fd);
    if (c < 0)
        return -1;
    long long r = rmt_call(c, "C\n");
    int err = errno;
    if (valid_conn(c))
        (void)rmt_call(c, "X\n");
    if (valid_conn(c))
        _rmt_abort(c);
    errno = err;
    return r < 0 ? -1 : int(r);
}

int rmtaccess(const char* name, int mode)
{
    if (_rmt_dev(name))
        return 0;
    return access(name, mode);
}

int rmtioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (isrmt(fd)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ioctl(fd, request, arg);
}

int rmtdup(int fd)
{
    if (isrmt(fd)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return dup(fd);
}

int rmtfcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    if (isrmt(fd)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return fcntl(fd, cmd, arg);
}

int rmtisatty(int fd) { return isrmt(fd) ? 0 : isatty(fd); }

bool rmt_refused(int fd) { return isrmt(fd) && last_refused; }

void rmt_prefer_shell(const char* path)
{
    if (path != nullptr && path[0] != '\0')
        preferred_shell = path;
}

void rmt_forget(int fd)
{
    int c = fd - RMT_FDBASE;
    if (!valid_conn(c))
        return;
    close_pipes(conns[c]);
    conns[c].rsh_pid = 0;
}

void reset_remote()
{
    for (int c = 0; c < RMT_MAXCONN; c++)
        if (valid_conn(c))
            _rmt_abort(c);
    preferred_shell = "/usr/bin/rsh";
    found_shell.clear();
    last_refused = false;
}
