// Gathering the per-file lines: one write per batch instead of one per line.
#include "lines.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <string>

#include "options.h"
#include "signals.h"

namespace {

constexpr long FLUSH_NS = 100 * 1000 * 1000L;
constexpr size_t FLUSH_BYTES = 64 * 1024;

bool gathering;
std::string gathered;
uint64_t written_before;  // bytes of gathered lines already written out
void (*settle_hook)();
bool settling;
timespec last_flush;

timespec now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return t;
}

bool flush_due()
{
    timespec t = now();
    long ns = (t.tv_sec - last_flush.tv_sec) * 1000000000L + (t.tv_nsec - last_flush.tv_nsec);
    return gathered.size() >= FLUSH_BYTES || ns >= FLUSH_NS;
}

void write_out(size_t n)
{
    if (n == 0 || !logfp)
        return;
    fwrite(gathered.data(), 1, n, logfp);
    fflush(logfp);
    gathered.erase(0, n);
    written_before += n;
}

void settle()
{
    if (!settle_hook || settling)
        return;
    settling = true;
    settle_hook();
    settling = false;
}

} // namespace

void lines_printf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    if (!gathering) {
        vfprintf(logfp, format, ap);
        va_end(ap);
        return;
    }
    char small[512];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n >= 0 && (size_t)n < sizeof small) {
        gathered.append(small, (size_t)n);
    } else if (n > 0) {
        size_t at = gathered.size();
        gathered.resize(at + (size_t)n + 1);
        vsnprintf(&gathered[at], (size_t)n + 1, format, again);
        gathered.resize(at + (size_t)n);
    }
    va_end(again);
}

void lines_puts(const char *text)
{
    if (gathering)
        gathered += text;
    else
        fputs(text, logfp);
}

void lines_putc(char c)
{
    if (gathering)
        gathered += c;
    else
        fputc(c, logfp);
}

void lines_written()
{
    if (!gathering)
        fflush(logfp);
    else if (flush_due())
        lines_flush();
}

void lines_gather(bool on)
{
    if (!on)
        lines_flush();
    gathering = on;
    last_flush = now();
}

void lines_set_settle(void (*hook)())
{
    settle_hook = hook;
}

uint64_t lines_mark()
{
    return written_before + gathered.size();
}

void lines_flush_to(uint64_t mark)
{
    if (mark > written_before)
        write_out((size_t)std::min<uint64_t>(mark - written_before, gathered.size()));
}

void lines_flush()
{
    // A handler that ends the run flushes too: it must not find the
    // lines half written.
    sigset_t hold, old;
    sigemptyset(&hold);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&hold, sig);
    bool idle = gathered.empty() && !settle_hook;
    if (!idle)
        pthread_sigmask(SIG_BLOCK, &hold, &old);
    settle();
    write_out(gathered.size());
    last_flush = now();
    if (!idle)
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void lines_before_read(int fd)
{
    if (gathered.empty())
        return;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1)
        lines_flush();
}

void lines_before_message()
{
    // A handler's own message goes out at once: the pass it interrupted
    // may be writing lines.
    if (settling || in_signal_handler)
        return;
    lines_flush();
}
