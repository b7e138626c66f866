// A large file's data written by a thread of its own behind the extraction
// pass: the copy into the file cache overlaps with reading the archive. One
// file at a time; each piece goes out in one write, as the pass's own, and
// a failed write stops the file's writing: the pass hears of it at its next
// piece or when it settles the file, and tells it then.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether files are written behind the pass at all (a run on more than one
// processor).
bool fileout_usable();
// Starts a file: the room for its first piece, `size` bytes; null when the
// pass writes the file itself.
char *fileout_begin(size_t size);
// Hands over the room's first len bytes for fd; the room for the next piece.
char *fileout_send(int fd, size_t len);
// Whether a write of the file failed (errno, and the bytes written in all).
bool fileout_failed(uint64_t *written);
// Waits until the file's pieces are written; false as fileout_failed.
bool fileout_settle(uint64_t *written);
