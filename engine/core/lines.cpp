// Gathering the per-file lines: one write per batch instead of one per line.
#include "lines.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <string>

#include "options.h"
#include "signals.h"

namespace {

constexpr long FLUSH_NS = 100 * 1000 * 1000L;
constexpr int WAIT_MS = 100;
constexpr size_t FLUSH_BYTES = 64 * 1024;
// Lines held back behind running work beyond this wait for it.
constexpr size_t HELD_BYTES = 4 << 20;

bool gathering;
std::string gathered;
// The front of `gathered` already written out: dropped once it is half of
// it, so that a flush up to a mark does not move all the lines behind the
// mark each time.
size_t skipped;
uint64_t written_before;  // bytes of gathered lines already written out

size_t pending()
{
    return gathered.size() - skipped;
}
uint64_t (*settle_hook)(bool wait);
void (*idle_hook)();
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
    return pending() >= FLUSH_BYTES || ns >= FLUSH_NS;
}

void write_out(size_t n)
{
    if (n == 0 || !logfp)
        return;
    fwrite(gathered.data() + skipped, 1, n, logfp);
    fflush(logfp);
    skipped += n;
    written_before += n;
    if (skipped == gathered.size()) {
        gathered.clear();
        skipped = 0;
    } else if (skipped >= gathered.size() / 2) {
        gathered.erase(0, skipped);
        skipped = 0;
    }
}

uint64_t settle(bool wait)
{
    if (!settle_hook || settling)
        return UINT64_MAX;
    settling = true;
    uint64_t upto = settle_hook(wait);
    settling = false;
    return upto;
}

// Writes the lines out, up to the first work still running unless `wait`
// lets all of it finish first. Signals are acted on only once this is done:
// the way out flushes too and must not find the lines half written.
bool flushing;

void flush_lines(bool wait)
{
    if ((pending() == 0 && !settle_hook) || flushing)
        return;
    sig_hold();
    flushing = true;
    lines_flush_to(settle(wait));
    last_flush = now();
    flushing = false;
    sig_release();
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

void lines_write(const char *text, size_t n)
{
    if (gathering)
        gathered.append(text, n);
    else
        fwrite(text, 1, n, logfp);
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
    else if (pending() >= HELD_BYTES)
        flush_lines(true);
    else if (flush_due())
        flush_lines(false);
}

// A process forked from the pass (the double buffer's child) leaves the
// lines gathered so far to the pass, and writes its own at once.
static void forget_in_child()
{
    gathering = false;
    gathered.clear();
    skipped = 0;
    settle_hook = nullptr;
    idle_hook = nullptr;
}

void lines_gather(bool on)
{
    static bool registered;
    if (!registered)
        pthread_atfork(nullptr, nullptr, forget_in_child);
    registered = true;
    if (!on)
        lines_flush();
    gathering = on;
    last_flush = now();
}

void lines_set_settle(uint64_t (*hook)(bool wait))
{
    settle_hook = hook;
}

void lines_set_idle(void (*hook)())
{
    idle_hook = hook;
}

uint64_t lines_mark()
{
    return written_before + pending();
}

void lines_flush_to(uint64_t mark)
{
    if (mark > written_before)
        write_out((size_t)std::min<uint64_t>(mark - written_before, pending()));
}

void lines_flush()
{
    flush_lines(true);
}

void lines_flush_ready()
{
    flush_lines(false);
}

static int waited_fd;

static bool fd_ready(int ms)
{
    pollfd p = {waited_fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

void lines_before_read(int fd)
{
    waited_fd = fd;
    lines_before_input(fd_ready);
}

void lines_before_input(bool (*ready)(int ms))
{
    if (idle_hook && !ready(0))
        idle_hook();
    if (pending() == 0)
        return;
    flush_lines(false);
    if (pending() == 0)
        return;
    // Lines behind running work: whatever comes first, input or the end of
    // the wait, and then they go out.
    if (!ready(WAIT_MS))
        flush_lines(true);
}

void lines_before_message()
{
    // A message of the settling itself goes out where it stands.
    if (settling)
        return;
    flush_lines(true);
}
