// The thread that reads the archive out of a pipe ahead of the pass.
#include "pipein.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "block.h"
#include "devices.h"
#include "handoff.h"
#include "signals.h"
#include "threads.h"

namespace {

// Enough buffers that the thread keeps reading while the pass writes out a
// few of them; few enough to stay in the processor's caches, and within a
// byte budget for the largest buffers (the engine keeps to 64 MiB).
constexpr int BUFFERS = 16;
constexpr unsigned long BUDGET = 8 << 20;

int buffers_for(unsigned piece)
{
    return int(std::max(2ul, std::min<unsigned long>(BUFFERS, BUDGET / piece)));
}

// How a buffer ends the thread's reading.
enum ending { MORE = 0, INPUT_END, INPUT_ERROR, ARCHIVE_END, STOPPED };

struct in_state {
    handoff ring;
    int fd;
    int stop_fd;
    unsigned long long piece;   // the pass's buffer
    unsigned long long offset;  // of the next byte the thread reads
    unsigned long long limit = ~0ULL;
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
    std::thread thread;
    // The pass's side: the buffer it is taking bytes from.
    handoff::slot *current = nullptr;
    size_t taken = 0;
    bool more = true;

    in_state(int fd, unsigned piece, unsigned long long offset)
        : ring(buffers_for(piece), piece), fd(fd), stop_fd(eventfd(0, EFD_CLOEXEC)), piece(piece),
          offset(offset)
    {
    }
    ~in_state()
    {
        if (stop_fd >= 0)
            close(stop_fd);
    }
};

in_state *state;

// The pass's buffer that holds the end block is read to its end, and then
// the rest of the writer's buffer (its size is in every block's header),
// and no further.
void look_for_end(in_state &s, const char *data, unsigned long long from, size_t len)
{
    unsigned long long first = (from + BLKSIZE - 1) / BLKSIZE * BLKSIZE;
    for (unsigned long long at = first; at + BLKSIZE <= from + len; at += BLKSIZE) {
        const blk *b = reinterpret_cast<const blk *>(data + (at - from));
        if (memcmp(b->hdr.h_magic, EOAMAGIC, 4) != 0)
            continue;
        unsigned long long wbs = gethex(b->hdr.h_bufsize);
        if (wbs < BLKSIZE)
            wbs = BLKSIZE;
        unsigned long long end = (at + BLKSIZE + s.piece - 1) / s.piece * s.piece;
        s.limit = std::min(s.limit, (end + wbs - 1) / wbs * wbs);
        return;
    }
}

// Waits until fd has input or the pass stops the thread; false for the stop.
bool input_or_stop(in_state &s)
{
    pollfd p[2] = {{s.fd, POLLIN, 0}, {s.stop_fd, POLLIN, 0}};
    for (;;) {
        if (s.stopping.load())
            return false;
        int n = poll(p, 2, s.stop_fd >= 0 ? -1 : 50);
        if (n < 0 && errno != EINTR)
            return true;  // the read tells what is wrong
        if (s.stopping.load())
            return false;
        if (n > 0)
            return true;
    }
}

// Fills one buffer as the pass's own read would: until it is full, the
// input ends or fails, or the archive's end is reached.
ending fill(in_state &s, handoff::slot *sl)
{
    size_t want = s.ring.capacity();
    sl->len = 0;
    sl->err = 0;
    while (sl->len < want) {
        if (s.offset >= s.limit)
            return ARCHIVE_END;
        size_t room = size_t(std::min<unsigned long long>(want - sl->len, s.limit - s.offset));
        if (!input_or_stop(s))
            return STOPPED;
        ssize_t n = read(s.fd, sl->data + sl->len, room);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            sl->err = n < 0 ? errno : 0;
            return n < 0 ? INPUT_ERROR : INPUT_END;
        }
        look_for_end(s, sl->data + sl->len, s.offset, size_t(n));
        sl->len += size_t(n);
        s.offset += (unsigned long long)n;
    }
    return s.offset >= s.limit ? ARCHIVE_END : MORE;
}

void run_reader(in_state *s)
{
    sig_helper_thread();
    for (;;) {
        handoff::slot *sl = s->ring.to_fill();
        ending e = fill(*s, sl);
        sl->tag = e;
        if (e == STOPPED)
            break;
        s->ring.filled();
        if (e != MORE)
            break;
    }
    s->finished.store(true);
}

// A process forked from the pass has no thread: it forgets the state.
void forget_in_child()
{
    state = nullptr;
}

} // namespace

bool pipein_usable(int fd, unsigned timeout)
{
    static const bool several = several_processors();
    return fd >= 0 && timeout == 0 && ad_current() == AD_LOCAL && several;
}

void pipein_start(int fd, unsigned piece, unsigned long long offset)
{
    pipein_stop();
    if (piece == 0 || piece % BLKSIZE != 0)
        return;
    static bool registered;
    if (!registered)
        pthread_atfork(nullptr, nullptr, forget_in_child);
    registered = true;
    state = new in_state(fd, piece, offset);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    state->thread = std::thread(run_reader, state);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool pipein_started()
{
    return state != nullptr;
}

bool pipein_active()
{
    return state != nullptr && state->more;
}

bool pipein_ready()
{
    return pipein_active() && (state->current != nullptr || state->ring.ready());
}

bool pipein_wait(int ms)
{
    return pipein_ready() || (pipein_active() && state->ring.wait_ready(ms));
}

long pipein_read(char *buf, unsigned long len, bool *ended)
{
    *ended = false;
    unsigned long got = 0;
    while (got < len && pipein_active()) {
        in_state &s = *state;
        if (s.current == nullptr) {
            s.current = s.ring.to_take();
            s.taken = 0;
        }
        handoff::slot *sl = s.current;
        size_t n = std::min<size_t>(sl->len - s.taken, len - got);
        memcpy(buf + got, sl->data + s.taken, n);
        s.taken += n;
        got += n;
        if (s.taken < sl->len)
            continue;
        int tag = sl->tag;
        int err = sl->err;
        s.current = nullptr;
        s.ring.taken();
        if (tag == MORE)
            continue;
        s.more = false;
        if (tag != ARCHIVE_END) {
            *ended = true;
            errno = err;
        }
        break;
    }
    return long(got);
}

void pipein_stop()
{
    in_state *s = state;
    if (s == nullptr)
        return;
    state = nullptr;
    s->stopping.store(true);
    if (s->stop_fd >= 0) {
        uint64_t one = 1;
        (void)!write(s->stop_fd, &one, sizeof one);
    }
    // A thread waiting for room finds it.
    while (!s->finished.load()) {
        while (s->ring.ready()) {
            s->ring.to_take();
            s->ring.taken();
        }
        usleep(100);
    }
    s->thread.join();
    delete s;
}
