// The thread that writes large files behind the extraction pass.
#include "fileout.h"

#include <cerrno>

#include "threads.h"
#include "writebehind.h"

namespace {

constexpr int PIECES = 16;

write_behind *behind;  // made once, kept for the life of the process

void forget_in_child()
{
    behind = nullptr;
}

} // namespace

bool fileout_usable()
{
    static const bool several = several_processors();
    return several;
}

char *fileout_begin(size_t size)
{
    if (!fileout_usable())
        return nullptr;
    // Pieces are written whole: the write that fails tells why.
    if (!kept_state(behind, forget_in_child, PIECES, size, true) || behind->size() != size)
        return nullptr;
    behind->wait();
    behind->clear();
    return behind->room();
}

char *fileout_send(int fd, size_t len)
{
    behind->send(fd, len, 0);
    return behind->room();
}

bool fileout_failed(uint64_t *written)
{
    write_behind::failure f;
    if (!behind->failed(&f))
        return false;
    errno = f.err;
    *written = behind->written();
    return true;
}

bool fileout_settle(uint64_t *written)
{
    behind->wait();
    return !fileout_failed(written);
}
