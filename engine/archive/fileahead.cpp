// The thread that reads a large file ahead of the create pass.
#include "fileahead.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "handoff.h"
#include "threads.h"

namespace {

constexpr int PIECES = 16;

struct job {
    int fd = -1;
    uint64_t size = 0;
};

struct ahead_state {
    handoff ring;
    std::mutex lock;
    std::condition_variable posted;
    job next;                     // under the lock; fd -1 when there is none
    std::atomic<bool> stop{false};

    explicit ahead_state(size_t piece) : ring(PIECES, piece) {}
};

ahead_state *state;  // made once, kept for the life of the process
bool reading;        // the pass has a file with the thread
bool taking;         // the pass holds a piece it has not given back
bool ended;          // the thread's last piece for the file came

// Reads one piece: its end and the bytes read so far.
fileahead_end read_piece(ahead_state &s, const job &j, uint64_t *done, handoff::slot *sl)
{
    size_t want = s.ring.capacity();
    if (j.size - *done < want)
        want = size_t(j.size - *done);
    sl->len = 0;
    sl->err = 0;
    while (sl->len < want) {
        ssize_t n = read(j.fd, sl->data + sl->len, want - sl->len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            sl->err = errno;
            return FA_ERROR;
        }
        if (n == 0)
            return FA_END;
        sl->len += size_t(n);
    }
    *done += sl->len;
    return *done >= j.size ? FA_AT_SIZE : FA_MORE;
}

void run_reader()
{
    ahead_state &s = *state;
    for (;;) {
        job j;
        {
            std::unique_lock<std::mutex> hold(s.lock);
            s.posted.wait(hold, [&s] { return s.next.fd >= 0; });
            j = s.next;
            s.next.fd = -1;
        }
        uint64_t done = 0;
        for (;;) {
            handoff::slot *sl = s.ring.to_fill();
            fileahead_end e = FA_END;
            sl->len = 0;
            if (!s.stop.load())
                e = read_piece(s, j, &done, sl);
            sl->tag = e;
            s.ring.filled();
            if (e != FA_MORE)
                break;
        }
    }
}

// A process forked from the pass has no thread: it forgets the state and
// reads for itself.
void forget_in_child()
{
    state = nullptr;
    reading = false;
}

} // namespace

bool fileahead_usable()
{
    static const bool several = several_processors();
    return several;
}

bool fileahead_start(int fd, uint64_t size, size_t piece)
{
    fileahead_stop();
    struct stat st;
    if (!fileahead_usable() || size == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (state == nullptr) {
        if (!kept_state(state, forget_in_child, piece))
            return false;
        start_thread(run_reader);
    }
    if (state->ring.capacity() != piece)
        return false;
    state->stop.store(false);
    {
        std::lock_guard<std::mutex> hold(state->lock);
        state->next = {fd, size};
    }
    state->posted.notify_one();
    reading = true;
    taking = false;
    ended = false;
    return true;
}

const char *fileahead_next(size_t *len, fileahead_end *end, int *err)
{
    ahead_state &s = *state;
    if (taking)
        s.ring.taken();
    taking = false;
    if (ended) {
        *len = 0;
        *end = FA_END;
        *err = 0;
        return nullptr;
    }
    handoff::slot *sl = s.ring.to_take();
    taking = true;
    *len = sl->len;
    *end = fileahead_end(sl->tag);
    *err = sl->err;
    ended = *end != FA_MORE;
    return sl->data;
}

void fileahead_stop()
{
    if (!reading || state == nullptr)
        return;
    ahead_state &s = *state;
    if (taking)
        s.ring.taken();
    taking = false;
    // The thread stops at its next piece; its pieces up to the last go.
    s.stop.store(true);
    while (!ended) {
        handoff::slot *sl = s.ring.to_take();
        ended = sl->tag != FA_MORE;
        s.ring.taken();
    }
    reading = false;
}
