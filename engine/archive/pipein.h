// The archive read from a pipe by a thread of its own, a few buffers ahead of
// the pass: the copy out of the pipe overlaps with checking blocks and
// writing files. Each buffer is read whole (until full, the end of the input
// or an error), as the pass would read it, and no read goes past the end of
// the buffer. The thread reads no further than the pass would: to the end of
// its buffer that holds the archive's end block, and on to the end of the
// writer's buffer that holds it. Whatever follows in the pipe is left to the
// pass's own reads, or to whoever reads the pipe next.
#pragma once

// Whether fd may be read by the thread (a local descriptor with no time
// limit on its reads, in a run that may use more than one processor).
bool pipein_usable(int fd, unsigned timeout);
// Starts reading fd in buffers of `piece` bytes (the pass's buffer, a
// multiple of the block size); `offset` bytes of the archive were read
// before.
void pipein_start(int fd, unsigned piece, unsigned long long offset);
// Whether the thread was started since the archive was opened.
bool pipein_started();
// Whether the thread has buffers for the pass that it has not taken.
bool pipein_active();
// Whether a buffer waits; pipein_wait waits up to ms for one.
bool pipein_ready();
bool pipein_wait(int ms);
// Copies up to len bytes of what the thread read, waiting for them; fewer
// when its reading ended (*ended: the end of the input or an error, with
// errno; a read that returned nothing gives 0). After its last buffer the
// pass reads the descriptor itself again.
long pipein_read(char *buf, unsigned long len, bool *ended);
// Stops the thread and forgets what it read (the archive is closed).
void pipein_stop();
