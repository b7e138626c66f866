// Double-buffered device I/O: with -D a child process keeps the device
// streaming while the engine fills or drains buffers.  The two share System
// V shared-memory buffers and hand buffer numbers over a message queue;
// without -D every transfer goes straight to the archive descriptor.
#pragma once

#include <cstdint>
#include <sys/types.h>

typedef ssize_t (*dbl_read_fn)(int fd, void* buf, size_t len, unsigned seconds);
typedef ssize_t (*dbl_write_fn)(int fd, const void* buf, size_t len, unsigned seconds);
typedef int (*dbl_err_fn)(int count, int err);
typedef void (*dbl_rpc_fn)(long arg);

int dbl_setup(int on, int writing);  // 0 ready, 1 failed
int dbl_write(char* buf, int len);
int dbl_read(char* buf, int len);
// Runs one of the calls the child knows (the end-of-volume read-back, the
// change of volume, the media size) in the process that does the I/O.
int dbl_rpcdown(dbl_rpc_fn fn, long arg);
int dbl_flush();
void dbl_done();
void dbl_setvol(int vol);
int dbl_getvol();
void dbl_parms(int shmseg, long shmmax, long shmall, int tpblk);
void dbl_iop(dbl_read_fn rd, dbl_write_fn wr);
void dbl_errp(dbl_err_fn in, dbl_err_fn out);
long maxshmsize();
// With -D, the buffer made to fit the largest shared memory segment; without
// any, -D is dropped.
void shmcheck();
int maxshmsegs();

// Adds what the child counted (blocks, errors, its messages) to the run's
// own record and clears the shared copy. The child is let finish first
// (within a limit): only then are its counts whole.
void dbl_fold_counts();

// Whether the archive's remote server answered the failed transfer with an
// error; with double buffering the engine asks what the child was told.
bool dbl_refused();

// The tries the reading child already made of the read that it handed over
// as failed (the engine's recovery goes on from there); counted once.
int dbl_read_tries();

// The buffers of the current set-up: how many and how large (0 when off).
int dbl_buffers();
long dbl_segsize();

// Queue messages: the channel, then what the receiver is asked to do.  A
// remote call names its function by an index into the fixed table of
// calls, never by address.
struct qelmsg {
    long m_type;
    int32_t m_action;
    int32_t m_buf;
    int32_t m_proc;
    int32_t m_nb;
    int32_t m_err;
    int64_t m_arg;
};
enum { DBL_FULL = 1, DBL_FREE = 2, DBL_RPC = 4, DBL_END = 5 };

// Whether a message received on a channel may be acted on: a known action,
// a buffer number of this set-up and a length that fits it, a call of the
// table.
bool dbl_message_ok(const qelmsg& m, long channel, int nbufs, long segsize, const int32_t* lengths);
