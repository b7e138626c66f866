// A descriptor's entry in /proc/self/fd. Calls that take only a path reach
// the very file or folder a descriptor holds open through it, whatever its
// name is by now, as calls on a descriptor that only marks a place (O_PATH)
// must. Where /proc is not mounted (a chroot, a rescue system, a container)
// there is no such entry: the caller takes another route, or names what it
// could not do.
#pragma once
#include <cerrno>
#include <cstddef>
#include <unistd.h>

// Whether /proc is mounted, with the process's own descriptors in it
// (looked at once, and again where a call through it found no entry: see
// proc_lost).
bool proc_mounted();
// A call through /proc failed: whether /proc is gone. Where it was taken
// for mounted and the call found no such entry (errno ENOENT), it is
// looked at anew; once gone, it is gone for the rest of the run (calls
// take the routes without it) and proc_went_away tells. errno is kept.
bool proc_lost();
// Whether /proc went away while the run was using it.
bool proc_went_away();
// The entry of fd ("/proc/self/fd/FD"), with `name` below it where one is
// given (a name in the folder held open on fd); null with errno EBADF
// where /proc is not mounted (the descriptor has no entry to be reached
// by), ENAMETOOLONG where the path does not fit.
const char *fd_entry_path(int fd, const char *name, char *via, size_t size);
// Room enough for the entry of a descriptor and a name below it.
constexpr size_t FD_ENTRY_PATH_MAX = 4096 + 32;
// The file or folder held open on `held` (O_PATH too) opened anew with
// flags, without /proc: a folder through its own "." entry, which leads to
// that very folder; a file by its name `name` in the folder held open on
// dir, which must lead to that very file (held open, its number cannot go
// to another file meanwhile): else -1 with errno EEXIST. A FIFO or a
// terminal found at the name is neither waited for nor taken over; flags
// say whether a symbolic link there is followed (O_NOFOLLOW). A file is
// not reached without a name: EBADF.
int reopen_held(int held, int dir, const char *name, int flags);
// `call` on fd, a descriptor opened for it (closed after, its error kept);
// -1 where none was opened (fd -1).
template <class Call>
auto on_opened(int fd, Call call) -> decltype(call(fd))
{
    if (fd < 0)
        return -1;
    auto rc = call(fd);
    int e = errno;
    close(fd);
    errno = e;
    return rc;
}
// Tests: the calls take /proc for missing, as they must where it is not
// mounted.
void pretend_no_proc(bool pretend);
