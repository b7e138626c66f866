// The engine with a fault-injecting archive device, for the tests of volume
// changes, error recovery and the read-back check. Nothing of this is in
// the engine users get.
//
// QEL_FAULTS names a table of faults, one a line:
//     DEVICE OP CALLS ACTION [ARGUMENT]
// DEVICE is the last component of an archive name; the device set takes
// every name so listed. OP is "read", "write" or "close"; CALLS is a call
// number of that operation on that device counted from 1 over the whole run
// ("3"), a range ("3-5") or an open range ("3-"), or "@N": every call that
// begins at byte N of the device (a bad spot of the medium), "@N/K" the
// first K of them. ACTIONS:
//     short N      move only N bytes and return N
//     err NAME     move nothing, fail with the error NAME (EIO, ENOSPC, ...)
//     delay S      wait S seconds (an I/O time-out cuts the wait), then move
//                  (close: then close, as a drive that rewinds on close)
//     flip A,B,... move everything with the bytes at those offsets inverted
//     from PATH    (read) give what PATH holds at the device's position: a
//                  medium that holds something else than what was written
// A line beginning with '#' is a comment.
//
// The device "queue" stands for the double-buffering message queue: OP is
// "engine" or "child", the process whose waits are counted, and CALLS count
// only the waits that block (no message was there yet). ACTIONS:
//     raise SIG    the process sends itself the signal (TERM, QUIT, ...)
//                  just before the wait blocks: a signal that lands after
//                  its last look and before the wait
//     orphan       (child) the engine is killed, and the wait begins only
//                  once the system has told the child so
//
// The device "child" stands for the double-buffering child as the engine
// looks whether it has ended: OP is "look", and CALLS count the engine's
// looks that do not wait. ACTIONS:
//     kill         the child is killed (SIGKILL) just before the look, and
//                  the look is made once it has ended: an end that the
//                  engine's own look finds before its child-exit handler
//                  can
//
// QEL_DEFAULT_RMTSH and QEL_DEFAULT_RMTSVR, when set, stand in for the
// remote shell and server that a remote archive without a device entry
// gets (/usr/bin/rsh and /etc/rmt): such an archive is then reached through
// a shell and a server of the test's own.
//
// Sleeps of the engine (rewind waits, retry pauses) are not slept: each is
// recorded as "sleep N" in the file named by QEL_SLEEPS when that is set.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "devices.h"
#include "driver.h"
#include "options.h"
#include "params.h"
#include "syscalls.h"

namespace {

struct Fault {
    std::string device;
    std::string op;
    long from = 0, to = 0;  // to < 0: no end
    long at = -1;           // the byte offset a call begins at instead, when not negative
    long at_times = -1;     // how many such calls; negative: all
    mutable long at_hits = 0;
    std::string action;
    std::string arg;

    // Whether the n-th call (counted from 1) is one of this fault's.
    bool numbers(long n) const { return n >= from && (to < 0 || n <= to); }
};

std::vector<Fault> &faults()
{
    static std::vector<Fault> table;
    return table;
}

// The fault of that device and operation for its n-th call.
const Fault *numbered_fault(const std::string &device, const std::string &op, long n)
{
    for (const Fault &f : faults())
        if (f.device == device && f.op == op && f.numbers(n))
            return &f;
    return nullptr;
}

std::map<int, std::string> &open_devices()
{
    static std::map<int, std::string> fds;
    return fds;
}

std::map<std::string, long> &call_counts()
{
    static std::map<std::string, long> counts;
    return counts;
}

std::string last_component(const char *name)
{
    const char *slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
}

int errno_by_name(const std::string &name)
{
    for (int i = 1; i < 200; i++) {
        const char *n = strerrorname_np(i);
        if (n != nullptr && name == n)
            return i;
    }
    return EIO;
}

void load_faults()
{
    const char *path = getenv("QEL_FAULTS");
    if (path == nullptr)
        return;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        Fault f;
        std::string op, calls;
        words >> f.device >> op >> calls >> f.action >> f.arg;
        f.op = op;
        if (calls[0] == '@') {
            f.at = atol(calls.c_str() + 1);
            if (size_t slash = calls.find('/'); slash != std::string::npos)
                f.at_times = atol(calls.c_str() + slash + 1);
        }
        size_t dash = calls.find('-');
        f.from = atol(calls.c_str());
        if (dash == std::string::npos)
            f.to = f.from;
        else
            f.to = dash + 1 < calls.size() ? atol(calls.c_str() + dash + 1) : -1;
        faults().push_back(f);
    }
}

bool claims(const char *name)
{
    std::string dev = last_component(name);
    for (const Fault &f : faults())
        if (f.device == dev)
            return true;
    return false;
}

const Fault *fault_for(int fd, const std::string &op)
{
    auto it = open_devices().find(fd);
    if (it == open_devices().end())
        return nullptr;
    long n = ++call_counts()[it->second + " " + op];
    off_t pos = lseek(fd, 0, SEEK_CUR);
    for (const Fault &f : faults()) {
        bool hit = f.at >= 0 ? pos == f.at && (f.at_times < 0 || f.at_hits < f.at_times) : f.numbers(n);
        if (f.device == it->second && f.op == op && hit) {
            f.at_hits++;
            return &f;
        }
    }
    return nullptr;
}

void flip_bytes(char *buf, size_t len, const std::string &offsets)
{
    std::istringstream list(offsets);
    std::string one;
    while (std::getline(list, one, ','))
        if (size_t at = size_t(atol(one.c_str())); at < len)
            buf[at] ^= 0x40;
}

// A device call that hangs for the seconds given: false when a signal cut
// it, as it cuts a blocked call of a real device (one whose handler does not
// restart calls: the alarm of a time-out, a child told to stop).
bool wait_seconds(const std::string &arg)
{
    int t = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (t < 0)
        return true;
    itimerspec when = {{0, 0}, {time_t(atol(arg.c_str())), 0}};
    timerfd_settime(t, 0, &when, nullptr);
    uint64_t ticks;
    ssize_t n = read(t, &ticks, sizeof ticks);
    int err = errno;
    close(t);
    return !(n < 0 && err == EINTR);
}

int fault_open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = mode_t(va_arg(ap, int));
        va_end(ap);
    }
    int fd = s_open(path, flags, mode);
    if (fd >= 0)
        open_devices()[fd] = last_component(path);
    return fd;
}

int fault_close(int fd)
{
    const Fault *f = fault_for(fd, "close");
    if (f != nullptr && f->action == "delay")
        wait_seconds(f->arg);
    open_devices().erase(fd);
    return s_close(fd);
}

// Applies a fault that moves less than asked or nothing; true when it did,
// with the result in n.
bool refuse(const Fault *f, ssize_t &n, size_t &len)
{
    if (f == nullptr)
        return false;
    if (f->action == "err") {
        errno = errno_by_name(f->arg);
        n = -1;
        return true;
    }
    if (f->action == "short") {
        len = std::min(len, size_t(atol(f->arg.c_str())));
        if (len == 0) {
            errno = 0;
            n = 0;
            return true;
        }
    }
    if (f->action == "delay" && !wait_seconds(f->arg)) {
        errno = EINTR;
        n = -1;
        return true;
    }
    return false;
}

ssize_t read_from(int fd, const std::string &path, void *buf, size_t len)
{
    off_t at = lseek(fd, 0, SEEK_CUR);
    int other = open(path.c_str(), O_RDONLY);
    ssize_t n = other >= 0 ? pread(other, buf, len, at) : -1;
    if (other >= 0)
        close(other);
    if (n > 0)
        lseek(fd, at + n, SEEK_SET);
    return n;
}

ssize_t fault_read(int fd, void *buf, size_t len)
{
    const Fault *f = fault_for(fd, "read");
    ssize_t n;
    if (refuse(f, n, len))
        return n;
    if (f != nullptr && f->action == "from")
        return read_from(fd, f->arg, buf, len);
    n = read(fd, buf, len);
    if (f != nullptr && f->action == "flip" && n > 0)
        flip_bytes(static_cast<char *>(buf), size_t(n), f->arg);
    return n;
}

ssize_t fault_write(int fd, const void *buf, size_t len)
{
    const Fault *f = fault_for(fd, "write");
    ssize_t n;
    if (refuse(f, n, len))
        return n;
    if (f != nullptr && f->action == "flip") {
        std::vector<char> copy(static_cast<const char *>(buf), static_cast<const char *>(buf) + len);
        flip_bytes(copy.data(), len, f->arg);
        return write(fd, copy.data(), len);
    }
    return write(fd, buf, len);
}

int signal_by_name(const std::string &name)
{
    for (int i = 1; i < NSIG; i++) {
        const char *n = sigabbrev_np(i);
        if (n != nullptr && name == n)
            return i;
    }
    return SIGTERM;
}

// The queue's fault for this blocking wait of this process.
const Fault *queue_fault()
{
    static long waits;
    static int counted_as = -1;
    if (counted_as != info.child_flag) {
        // A child starts its own count: the engine's was copied at the fork.
        counted_as = info.child_flag;
        waits = 0;
    }
    return numbered_fault("queue", info.child_flag ? "child" : "engine", ++waits);
}

void before_queue_wait(const Fault &f)
{
    if (f.action == "raise") {
        raise(signal_by_name(f.arg));
        return;
    }
    if (f.action == "orphan") {
        pid_t engine = getppid();
        kill(engine, SIGKILL);
        for (int i = 0; i < 500 && getppid() == engine; i++)
            usleep(10000);
    }
}

// The fault for this look of the engine for its double-buffering child.
const Fault *look_fault()
{
    static long looks;
    return numbered_fault("child", "look", ++looks);
}

void before_look(const Fault &f, pid_t pid)
{
    if (f.action != "kill")
        return;
    kill(pid, SIGKILL);
    siginfo_t si;
    while (waitid(P_PID, id_t(pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

// The built-in remote shell or server, replaced by the environment's.
void default_remote(const char *parm, const char *variable)
{
    const char *value = getenv(variable);
    if (value == nullptr)
        return;
    for (int i = 0; i < device_parm_count; i++)
        if (strcmp(device_parms[i].name, parm) == 0)
            device_parms[i].default_str = value;
}

void install()
{
    ad_open = fault_open;
    ad_read = fault_read;
    ad_write = fault_write;
    ad_close = fault_close;
}

const ad_device_set fault_device = {claims, install};

}  // namespace

extern "C" unsigned int sleep(unsigned int seconds)
{
    if (const char *path = getenv("QEL_SLEEPS")) {
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            char line[32];
            int n = snprintf(line, sizeof line, "sleep %u\n", seconds);
            (void)!write(fd, line, size_t(n));
            close(fd);
        }
    }
    return 0;
}

extern "C" ssize_t msgrcv(int id, void *msg, size_t size, long type, int flags)
{
    if (!(flags & IPC_NOWAIT)) {
        ssize_t n = syscall(SYS_msgrcv, id, msg, size, type, flags | IPC_NOWAIT);
        if (n >= 0 || errno != ENOMSG)
            return n;
        if (const Fault *f = queue_fault())
            before_queue_wait(*f);
    }
    return syscall(SYS_msgrcv, id, msg, size, type, flags);
}

extern "C" pid_t waitpid(pid_t pid, int *status, int options)
{
    if (!info.child_flag && pid > 0 && pid == info.child_pid && (options & WNOHANG))
        if (const Fault *f = look_fault())
            before_look(*f, pid);
    return pid_t(syscall(SYS_wait4, pid, status, options, nullptr));
}

int main(int argc, char **argv)
{
    load_faults();
    default_remote("rmtsh", "QEL_DEFAULT_RMTSH");
    default_remote("rmtsvr", "QEL_DEFAULT_RMTSVR");
    ad_register(&fault_device);
    qel_main(argc, argv);
}
