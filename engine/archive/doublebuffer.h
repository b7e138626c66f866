// Double-buffered device I/O: with -D a child process keeps the device
// streaming while the engine fills or drains buffers.  Without it every
// transfer goes straight to the archive descriptor.
#pragma once

#include <sys/types.h>

typedef ssize_t (*dbl_read_fn)(int fd, void* buf, size_t len, unsigned seconds);
typedef ssize_t (*dbl_write_fn)(int fd, const void* buf, size_t len, unsigned seconds);
typedef int (*dbl_err_fn)(int count, int err);
typedef void (*dbl_rpc_fn)(long arg);

int dbl_setup(int on, int writing);  // 0 ready, 1 failed
int dbl_write(char* buf, int len);
int dbl_read(char* buf, int len);
int dbl_rpcdown(dbl_rpc_fn fn, long arg);
int dbl_flush();
void dbl_done();
void dbl_setvol(int vol);
int dbl_getvol();
void dbl_parms(int shmseg, long shmmax, long shmall, int tpblk);
void dbl_iop(dbl_read_fn rd, dbl_write_fn wr);
void dbl_errp(dbl_err_fn in, dbl_err_fn out);
long maxshmsize();
int maxshmsegs();
