// A large file read by a thread of its own a few pieces ahead of the pass
// that archives it: the copy out of the file cache overlaps with building
// blocks and writing the archive. The thread reads the file's stated size
// and no more, in the pieces the pass would read, from the descriptor the
// pass opened; what happens past that size (a file that grew) the pass
// finds out and reads for itself, as before. One file at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether files are read ahead at all (a run on more than one processor).
bool fileahead_usable();
// Starts reading the regular file open as fd, whose stated size is `size`,
// in pieces of `piece` bytes; false when the pass reads it itself.
bool fileahead_start(int fd, uint64_t size, size_t piece);

// How a piece ends the thread's reading.
enum fileahead_end {
    FA_MORE,      // more pieces follow
    FA_AT_SIZE,   // the stated size is read
    FA_END,       // the file ended sooner
    FA_ERROR,     // a read failed (err)
};
// The next piece, waiting for it; valid until the next call or the stop.
// After a piece that is not FA_MORE the descriptor is the pass's again.
const char *fileahead_next(size_t *len, fileahead_end *end, int *err);
// The pass is done with the file, whether or not it took every piece; the
// thread lets go of the descriptor before this returns.
void fileahead_stop();
