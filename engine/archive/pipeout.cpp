// The thread that writes the archive's pieces into a pipe.
#include "pipeout.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <new>
#include <pthread.h>
#include <unistd.h>

#include "block.h"
#include "devices.h"
#include "handoff.h"
#include "threads.h"

namespace {

// Pieces waiting for the pipe at most: with the pipe's own megabyte, the
// pass runs well ahead of its reader without leaving the processor's caches.
constexpr int PIECES = 16;

struct out_state {
    handoff ring;
    // The first failure, kept until the pass has heard of it; pieces handed
    // over meanwhile are not written.
    std::atomic<bool> failed{false};
    int err = 0;
    long failed_at = 0;

    explicit out_state(unsigned size) : ring(PIECES, size) {}
};

out_state* state;  // made once, kept for the life of the process
// The pass is inside a call of its own here: a handler that interrupted it
// must not wait.
volatile sig_atomic_t in_call;

void write_piece(out_state& s, handoff::slot* sl)
{
    size_t done = 0;
    while (done < sl->len) {
        errno = 0;
        ssize_t n = write(sl->tag, sl->data + done, sl->len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            s.err = errno;
            s.failed_at = long(sl->at) + long(done / BLKSIZE);
            s.failed.store(true);
            return;
        }
        done += size_t(n);
    }
}

void run_writer()
{
    out_state& s = *state;
    for (;;) {
        handoff::slot* sl = s.ring.to_take();
        if (!s.failed.load())
            write_piece(s, sl);
        s.ring.taken();
    }
}

// A process forked from the pass has no thread: it writes for itself.
void forget_in_child()
{
    state = nullptr;
}

// False (told once) after a failure.
bool told(long* failed_at)
{
    out_state& s = *state;
    if (!s.failed.load())
        return true;
    errno = s.err;
    *failed_at = s.failed_at;
    s.failed.store(false);
    return false;
}

struct in_pipeout {
    in_pipeout() { in_call = 1; }
    ~in_pipeout() { in_call = 0; }
};

} // namespace

bool pipeout_usable(int fd, unsigned timeout)
{
    static const bool several = several_processors();
    return fd >= 0 && timeout == 0 && ad_current() == AD_LOCAL && several;
}

char* pipeout_room(unsigned size)
{
    in_pipeout busy;
    if (state == nullptr) {
        try {
            state = new out_state(size);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        static bool registered;
        if (!registered)
            pthread_atfork(nullptr, nullptr, forget_in_child);
        registered = true;
        start_threads(1, [](int) { run_writer(); });
    }
    if (state->ring.capacity() != size)
        return nullptr;
    return state->ring.to_fill()->data;
}

bool pipeout_send(int fd, unsigned len, long from, long* failed_at)
{
    in_pipeout busy;
    if (!told(failed_at))
        return false;
    handoff::slot* sl = state->ring.to_fill();
    sl->len = len;
    sl->tag = fd;
    sl->at = from;
    state->ring.filled();
    return true;
}

int pipeout_wait(long* failed_at, bool in_handler)
{
    if (state == nullptr)
        return 1;
    if (in_handler && in_call)
        return -1;
    in_pipeout busy;
    state->ring.idle();
    return told(failed_at) ? 1 : 0;
}
