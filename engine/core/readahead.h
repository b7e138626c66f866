// Reading ahead of the create pass: while the pass archives one entry, a
// small pool of threads looks at the next entries of the folder being walked
// (their status, the names of their attributes) and opens and reads the
// small files among them, within a byte budget. The pass takes what was
// found instead of asking the system itself; the archive stays one stream in
// walk order, and every message is the pass's own, issued where it was.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

struct stamp_request;

// Starts the threads for a pass (none when the run must stay on one thread
// or the attributes do not live in the file system); ahead_stop forgets all.
void ahead_start();
void ahead_stop();

// The walk is about to hand over the entry `leaf` of the folder open as
// dirfd, under the name `path`, of the type the folder's listing gives
// (DT_REG, ..., DT_UNKNOWN). `further`: a further name of a file already
// in the archive, whose status alone the pass wants (its data and
// attributes went in under the first name).
void ahead_expect(int dirfd, const std::string &path, const char *leaf, unsigned char type,
                  bool further = false);
// The walk is done with the entry: whatever was found and not taken goes.
void ahead_forget(const std::string &path);

// What the status of an entry holds, whoever takes it (the walk by the
// entry's name, the threads or the pass through a descriptor of it), so
// that any two tell the same file apart alike: the basic status, the birth
// time and the mount it is reached through.
constexpr unsigned ENTRY_STATUS = STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID;

// What was found of path, each given once; false when nothing was (the
// caller asks the system itself).
// The status (lstat with the birth time): true with rc 0, or rc -1 and errno.
bool ahead_status(const char *path, struct statx *sx, int *rc);
// The attribute names, each ended by a NUL; `through_fd`: listed through
// the descriptor ahead_open gives (else by the name).
bool ahead_names(const char *path, std::string *names, bool *through_fd);
// The file opened for reading (never through a symbolic link), or the
// open's failure (fd -1, errno); with whether it was opened without
// touching its access time, and whether the status ahead_status gave is
// the descriptor's own (a regular file is looked at through it).
bool ahead_open(const char *path, int *fd, bool *noatime, bool *looked_through);
// The file's first `size` bytes (fewer when it ended sooner), read from the
// descriptor ahead_open gave, which stands after them; the caller frees
// them with free().
bool ahead_data(const char *path, char **data, size_t *len);

// Hands the descriptor of a file now in the archive to the threads, which set
// its backup stamp (when one is asked for) and close it; without a
// descriptor (-1), the stamp of the entry at path (a folder). False when
// there are no threads (the caller does both).
bool ahead_finish(int fd, const char *path, const stamp_request *stamp);
// The files whose descriptor the threads could not close since the last
// call (ahead_stop first lets every finishing end).
std::vector<std::string> ahead_close_failures();
