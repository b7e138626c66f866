// Preloaded into an engine by the tests: every large write to a regular
// file first waits a moment, as on a slow disk, so that writing the files
// falls behind reading the archive. QEL_SLOW_WRITE_US sets the wait
// (20 ms when unset).
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

extern "C" ssize_t write(int fd, const void *buf, size_t n)
{
    using write_fn = ssize_t (*)(int, const void *, size_t);
    static const write_fn real = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    static const long wait_us = [] {
        const char *e = getenv("QEL_SLOW_WRITE_US");
        return e ? atol(e) : 20000L;
    }();
    struct stat st;
    if (n >= 64 * 1024 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        usleep(useconds_t(wait_us));
    return real(fd, buf, n);
}
