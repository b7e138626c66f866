// Double-buffered device I/O.  The I/O child is not built yet: a request
// for it is declined (the block layer then reports that it uses normal
// buffering), and every transfer goes straight to the archive descriptor.
#include "doublebuffer.h"

#include <cerrno>

#include "driver.h"
#include "fileinfo.h"

static dbl_read_fn usread = nullptr;
static dbl_write_fn uswrite = nullptr;
static dbl_err_fn inerr = nullptr;
static dbl_err_fn outerr = nullptr;
static int private_volume = -1;

int dbl_setup(int on, int writing)
{
    (void)writing;
    return on ? 1 : 0;
}

int dbl_write(char* buf, int len)
{
    if (uswrite == nullptr)
        return -1;
    return int(uswrite(afile.fildes, buf, size_t(len), afile.io_timeout));
}

int dbl_read(char* buf, int len)
{
    if (usread == nullptr)
        return -1;
    errno = 0;
    return int(usread(afile.fildes, buf, size_t(len), afile.io_timeout));
}

// Without a child the work runs here, in the one process that does the I/O.
int dbl_rpcdown(dbl_rpc_fn fn, long arg)
{
    fn(arg);
    return 0;
}

int dbl_flush() { return 0; }
void dbl_done() {}
void dbl_setvol(int vol) { private_volume = vol; }
int dbl_getvol() { return private_volume; }
void dbl_parms(int, long, long, int) {}

void dbl_iop(dbl_read_fn rd, dbl_write_fn wr)
{
    usread = rd;
    uswrite = wr;
}

void dbl_errp(dbl_err_fn in, dbl_err_fn out)
{
    inerr = in;
    outerr = out;
}

// Shared memory is not used yet, so it sets no limit on the buffer size.
long maxshmsize() { return 1L << 30; }
int maxshmsegs() { return 256; }
