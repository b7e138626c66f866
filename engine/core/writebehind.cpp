// The thread that writes behind the pass.
#include "writebehind.h"

#include <cerrno>
#include <unistd.h>

#include "threads.h"

// The ring holds `pieces` rooms of `size` bytes each, and the writing thread starts at once,
// waiting in run for the first piece.
write_behind::write_behind(int pieces, size_t size, bool whole) : ring_(pieces, size), whole_(whole)
{
    start_thread([this] { run(); });
}

void write_behind::send(int fd, size_t len, long long at)
{
    handoff::slot *sl = ring_.to_fill();
    sl->len = len;
    sl->tag = fd;
    sl->at = at;
    ring_.filled();
}

bool write_behind::failed(failure *f) const
{
    if (!failed_.load())
        return false;
    *f = failure_;
    return true;
}

void write_behind::clear()
{
    failed_.store(false);
    written_.store(0);
}

// Writes the piece in a loop, retrying on EINTR. A write of zero bytes also counts as a failure,
// with err 0, which is why errno is cleared before each write.
void write_behind::write_piece(handoff::slot *sl)
{
    size_t done = 0;
    while (done < sl->len) {
        errno = 0;
        ssize_t n = write(sl->tag, sl->data + done, sl->len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            done += size_t(n);
            written_.fetch_add(uint64_t(n));
        }
        if (n <= 0 || (!whole_ && done < sl->len)) {
            failure_ = {sl->at, done, errno};
            failed_.store(true);
            return;
        }
    }
}

void write_behind::run()
{
    for (;;) {
        // After a failure, pieces are still taken but left unwritten, so the pass never blocks on
        // a full ring and wait still returns.
        handoff::slot *sl = ring_.to_take();
        if (!failed_.load())
            write_piece(sl);
        ring_.taken();
    }
}
