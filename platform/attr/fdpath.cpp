// A descriptor's entry in /proc/self/fd.
#include "fdpath.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// -1: not looked at yet; 0: missing; 1: mounted.
std::atomic<int> mounted{-1};
// Set only by pretend_no_proc; while true, proc_mounted answers false without looking, and the
// cached answer in `mounted` is kept for later.
std::atomic<bool> pretended{false};
// Set once proc_lost finds /proc gone after it was taken for mounted; nothing clears it.
std::atomic<bool> went_away{false};

bool fd_folder_there()
{
    struct stat st;
    return stat("/proc/self/fd", &st) == 0 && S_ISDIR(st.st_mode);
}
} // namespace

bool proc_mounted()
{
    if (pretended.load(std::memory_order_relaxed))
        return false;
    // The folder is looked at on the first call only; later calls reuse the cached 0 or 1.
    int known = mounted.load(std::memory_order_relaxed);
    if (known < 0) {
        known = fd_folder_there();
        mounted.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

bool proc_lost()
{
    // errno is saved first, because proc_mounted and stat may overwrite the error the caller still
    // reports.
    int e = errno;
    bool gone = !proc_mounted();
    if (!gone && e == ENOENT && !fd_folder_there()) {
        // Unmounted under the run (or another file system put over it).
        mounted.store(0, std::memory_order_relaxed);
        went_away.store(true, std::memory_order_relaxed);
        gone = true;
    }
    errno = e;
    return gone;
}

bool proc_went_away()
{
    return went_away.load(std::memory_order_relaxed);
}

const char *fd_entry_path(int fd, const char *name, char *via, size_t size)
{
    if (!proc_mounted()) {
        errno = EBADF;
        return nullptr;
    }
    int n = name == nullptr || name[0] == '\0' ? snprintf(via, size, "/proc/self/fd/%d", fd)
                                               : snprintf(via, size, "/proc/self/fd/%d/%s", fd, name);
    // snprintf returns the length it needed, so a result of size or more means the path was cut
    // short.
    if (n < 0 || size_t(n) >= size) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return via;
}

int reopen_held(int held, int dir, const char *name, int flags)
{
    struct stat was, st;
    if (fstat(held, &was) != 0)
        return -1;
    if (S_ISDIR(was.st_mode))
        return openat(held, ".", (flags & ~O_NOFOLLOW) | O_DIRECTORY | O_CLOEXEC);
    if (name == nullptr) {
        errno = EBADF;
        return -1;
    }
    // O_NONBLOCK keeps a FIFO at the name from blocking the open; it is cleared below unless the
    // caller asked for it or for O_PATH.
    int fd = openat(dir, name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A different device or inode means the name now leads to another file than the one held.
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_dev != was.st_dev || st.st_ino != was.st_ino)) {
        close(fd);
        errno = EEXIST;
        return -1;
    }
    if (fd >= 0 && !(flags & (O_NONBLOCK | O_PATH)))
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void pretend_no_proc(bool pretend)
{
    pretended.store(pretend, std::memory_order_relaxed);
}
