// The thread that writes the archive's pieces into a pipe.
#include "pipeout.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

#include "block.h"
#include "devices.h"
#include "threads.h"

namespace {

struct out_state {
    std::mutex lock;
    std::condition_variable changed;
    // The piece in the thread's hands, if any.
    int fd = -1;
    const char* buf = nullptr;
    unsigned len = 0;
    long from = 0;
    // The first failure, kept until the pass has heard of it.
    bool failed = false;
    int err = 0;
    long failed_at = 0;
};

out_state* state;  // made once, kept for the life of the process
bool thread_running;

void run_writer()
{
    out_state& s = *state;
    std::unique_lock<std::mutex> hold(s.lock);
    for (;;) {
        s.changed.wait(hold, [&s] { return s.buf != nullptr; });
        int fd = s.fd;
        const char* buf = s.buf;
        unsigned len = s.len;
        hold.unlock();
        unsigned done = 0;
        int err = 0;
        while (done < len) {
            errno = 0;
            ssize_t n = write(fd, buf + done, len - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                err = errno;
                break;
            }
            done += unsigned(n);
        }
        hold.lock();
        if (done < len && !s.failed) {
            s.failed = true;
            s.err = err;
            s.failed_at = s.from + long(done / BLKSIZE);
        }
        s.buf = nullptr;
        s.changed.notify_all();
    }
}

// A process forked from the pass has no thread: it writes for itself.
void forget_in_child()
{
    state = nullptr;
    thread_running = false;
}

// Waits for the piece in hand; false (told once) after a failure.
bool settled(std::unique_lock<std::mutex>& hold, long* failed_at)
{
    out_state& s = *state;
    s.changed.wait(hold, [&s] { return s.buf == nullptr; });
    if (!s.failed)
        return true;
    s.failed = false;
    errno = s.err;
    *failed_at = s.failed_at;
    return false;
}

} // namespace

bool pipeout_usable(int fd, unsigned timeout)
{
    static const bool several = several_processors();
    return fd >= 0 && timeout == 0 && ad_current() == AD_LOCAL && several;
}

bool pipeout_send(int fd, const char* buf, unsigned len, long from, long* failed_at)
{
    if (!thread_running) {
        state = new out_state;
        static bool registered;
        if (!registered)
            pthread_atfork(nullptr, nullptr, forget_in_child);
        registered = true;
        thread_running = true;
        start_threads(1, [](int) { run_writer(); });
    }
    out_state& s = *state;
    std::unique_lock<std::mutex> hold(s.lock);
    if (!settled(hold, failed_at))
        return false;
    s.fd = fd;
    s.buf = buf;
    s.len = len;
    s.from = from;
    s.changed.notify_all();
    return true;
}

int pipeout_wait(long* failed_at, bool in_handler)
{
    if (!thread_running)
        return 1;
    std::unique_lock<std::mutex> hold(state->lock, std::defer_lock);
    if (!in_handler)
        hold.lock();
    else if (!hold.try_lock())
        return -1;
    return settled(hold, failed_at) ? 1 : 0;
}
