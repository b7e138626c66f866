// Preloaded into an engine by the tests: while the file named by
// QEL_FULL_DISK exists, every write to a regular file fails with ENOSPC, as
// on a target that has run out of space; once it is gone (space freed),
// writes go through again.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" ssize_t write(int fd, const void *buf, size_t n)
{
    using write_fn = ssize_t (*)(int, const void *, size_t);
    static const write_fn real = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    static const char *const flag = getenv("QEL_FULL_DISK");
    struct stat st;
    if (flag && n > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && access(flag, F_OK) == 0) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buf, n);
}
