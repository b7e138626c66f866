// The thread that writes the archive's pieces into a pipe.
#include "pipeout.h"

#include <cerrno>

#include "block.h"
#include "devices.h"
#include "threads.h"
#include "writebehind.h"

namespace {

// Pieces waiting for the pipe at most: with the pipe's own megabyte, the
// pass runs well ahead of its reader without leaving the processor's caches.
constexpr int PIECES = 16;

write_behind* behind;  // made once, kept for the life of the process

// A process forked from the pass has no thread: it writes for itself.
void forget_in_child()
{
    behind = nullptr;
}

// False (told once) after a failure; pieces handed over after the failed
// one were not written.
bool told(long* failed_at)
{
    write_behind::failure f;
    if (!behind->failed(&f))
        return true;
    errno = f.err;
    *failed_at = long(f.at) + long(f.done / BLKSIZE);
    // Pieces queued behind the failed one are dropped, not written after a
    // gap, once a later write might succeed again.
    behind->wait();
    behind->clear();
    return false;
}

} // namespace

bool pipeout_usable(int fd, unsigned timeout)
{
    static const bool several = several_processors();
    return fd >= 0 && timeout == 0 && ad_current() == AD_LOCAL && several;
}

char* pipeout_room(unsigned size)
{
    if (!kept_state(behind, forget_in_child, PIECES, size_t(size), true) || behind->size() != size)
        return nullptr;
    return behind->room();
}

bool pipeout_send(int fd, unsigned len, long from, long* failed_at)
{
    if (!told(failed_at))
        return false;
    behind->send(fd, len, from);
    return true;
}

int pipeout_wait(long* failed_at, int ms)
{
    if (behind == nullptr)
        return 1;
    if (ms < 0)
        behind->wait();
    else if (!behind->wait_for(ms))
        return -1;
    return told(failed_at) ? 1 : 0;
}
