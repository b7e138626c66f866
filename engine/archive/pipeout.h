// The archive's pieces for a pipe written by a thread of its own, while the
// pass fills the next pieces: the pass no longer waits for the copy into the
// pipe. The bytes and their order are those the pass hands over.
#pragma once

// Whether pieces for fd go to the thread (a local descriptor with no time
// limit on its writes, in a run that may use more than one processor).
bool pipeout_usable(int fd, unsigned timeout);
// The room for the next piece, `size` bytes (the same every time), waiting
// until the thread has written enough of the pieces before; the same room
// until it is sent. Null when the memory cannot be had.
char* pipeout_room(unsigned size);
// Hands over the first len bytes of the room, the first of them archive
// block `from`. False when a piece before could not be written whole (told
// once): errno says why and *failed_at which block was the first not
// written; the room then stays the pass's.
bool pipeout_send(int fd, unsigned len, long from, long* failed_at);
// Waits until everything handed over is written: 1, or 0 as pipeout_send's
// false; with ms, at most that long (-1 when it ran out).
int pipeout_wait(long* failed_at, int ms = -1);
