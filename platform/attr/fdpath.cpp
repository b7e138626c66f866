// A descriptor's entry in /proc/self/fd.
#include "fdpath.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

namespace {
// -1: not looked at yet; 0: missing; 1: mounted.
std::atomic<int> mounted{-1};
std::atomic<bool> pretended{false};
} // namespace

bool proc_mounted()
{
    if (pretended.load(std::memory_order_relaxed))
        return false;
    int known = mounted.load(std::memory_order_relaxed);
    if (known < 0) {
        struct stat st;
        known = stat("/proc/self/fd", &st) == 0 && S_ISDIR(st.st_mode);
        mounted.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

const char *fd_entry_path(int fd, const char *name, char *via, size_t size)
{
    if (!proc_mounted()) {
        errno = EBADF;
        return nullptr;
    }
    int n = name == nullptr || name[0] == '\0' ? snprintf(via, size, "/proc/self/fd/%d", fd)
                                               : snprintf(via, size, "/proc/self/fd/%d/%s", fd, name);
    if (n < 0 || size_t(n) >= size) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return via;
}

void pretend_no_proc(bool pretend)
{
    pretended.store(pretend, std::memory_order_relaxed);
}
