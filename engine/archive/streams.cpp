// File streams: opening an entry's file for a pass and choosing its stream
// kind.  The three kinds live in plainstream.cpp, zstream.cpp and
// extcomp.cpp; they share this file's open and close and the fip_ calls,
// which only dispatch through the entry's operation slots.
#include "streams.h"
#include "streamkinds.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "macattr.h"
#include "readahead.h"

int compression_suppressed;

static void clear_slots(finfo *fip)
{
    fip->stream = nullptr;
    fip->fflush = nullptr;
    fip->fclose = nullptr;
    fip->fread = nullptr;
    fip->fwrite = nullptr;
    fip->ftest = nullptr;
    fip->fdiff = nullptr;
    fip->ferror = nullptr;
    fip->feof = nullptr;
    fip->io_total = nullptr;
}

static int overwriting_fd = -1;

static int close_descriptor(finfo *fip)
{
    int rc = 0;
    if (fip->fildes >= 0) {
        if (fip->fildes == overwriting_fd)
            overwriting_fd = -1;
        if (s_close(fip->fildes) < 0) {
            qel_message(17, fip->fname);
            rc = -1;
        }
        fip->fildes = -1;
    }
    return rc;
}

// Opens the entry's own file for the mode: 'd' and 'r' read it. Extraction
// ('w') opens its files itself and hands them over (fip_open_on).
static int open_file(finfo *fip, int mode)
{
    switch (mode) {
    case 'r':
    case 'd':
        fip->fildes = s_open(fip->fname, O_RDONLY, 0);
        break;
    case 't':
        return 0;
    default:
        qel_message(34, "fip_open");
        return -1;
    }
    if (fip->fildes < 0) {
        qel_message(16, fip->fname);
        return -1;
    }
    return 0;
}

// The 'w' streams of fip_open_on that write over a file the target held
// and cut it to what they wrote when they end, instead of emptying it
// first: a file that a file system sees emptied and written again is
// written out to disk when it is closed, which costs a rewrite of a whole
// tree dearly.
static bool overwrite_expected;

void fip_expect_overwrite(bool expected)
{
    overwrite_expected = expected;
}

// The descriptor with which the create pass found a file readable; the
// file's read takes it over instead of opening the file again.
static int kept_fd = -1;
static const finfo *kept_for;

void fip_keep_descriptor(finfo *fip)
{
    if (kept_fd >= 0)
        s_close(kept_fd);
    kept_fd = fip->fildes;
    kept_for = fip;
    fip->fildes = -1;
}

// The kept descriptor for this entry's read; -1 when there is none (one
// kept for another use is closed). It stays non-blocking: a regular file
// reads alike, and anything else put at the name meanwhile cannot make the
// read wait.
static int take_kept(finfo *fip, int mode)
{
    int fd = kept_fd;
    if (fd < 0)
        return -1;
    kept_fd = -1;
    if (kept_for != fip || mode != 'r') {
        s_close(fd);
        return -1;
    }
    return fd;
}

// The stream of the mode on the descriptor `given` (none: -1, the file is
// opened here).
static int open_stream(finfo *fip, int mode, int given)
{
    int kept = given;
    for (;;) {
        clear_slots(fip);
        close_descriptor(fip);
        if (kept >= 0) {
            fip->fildes = kept;
            kept = -1;
        } else if (open_file(fip, mode) < 0) {
            return -1;
        }

        bool external = fip->fi_flags & FI_EXTZ;
        bool zlib = fip->fi_flags & FI_ZLIB;
        if (!external && !zlib) {
            int bufsize = 0;
            if (fip->fi_flags & FI_RAWDEV)
                bufsize = curr_raw_dev.BlkSize;
            else if (mode == 'd')
                bufsize = BLKDATASIZE;
            else if (mode == 'r')
                bufsize = plain_read_piece(fip);
            else if (mode == 'w')
                bufsize = plain_write_piece(fip);
            new_fip_stream(fip, mode, bufsize);
            char *data;
            size_t len;
            if (fip->stream && mode == 'r' && !(fip->fi_flags & FI_RAWDEV) &&
                ahead_data(fip->fname, &data, &len))
                plain_stream_take(fip, data, len);
            else if (fip->stream && mode == 'r')
                plain_stream_read_ahead(fip);
            else if (fip->stream && mode == 'w')
                plain_stream_write_behind(fip);
            if (fip->stream)
                return 0;
            close_descriptor(fip);
            return -1;
        }

        char *data;
        size_t len;
        if (mode == 'r' && ahead_data(fip->fname, &data, &len)) {
            // Compressed, the file is read from its start by the stream.
            free(data);
            s_lseek(fip->fildes, 0, SEEK_SET);
        }
        if (external)
            zextern_fopen(fip, mode);
        else
            zlib_fopen(fip, mode);
        if (fip->stream)
            return 0;

        if (mode != 'r') {
            qel_message(16, fip->fname);
            close_descriptor(fip);
            return -1;
        }
        // Archiving goes on without compression for the rest of the run,
        // from the start of the very file opened, not from whatever its
        // name may lead to by now.
        qel_message(101);
        fip->fi_flags &= ~(FI_EXTZ | FI_ZLIB);
        flags.Zflag = 0;
        compression_suppressed = 1;
        if (s_lseek(fip->fildes, 0, SEEK_SET) == 0) {
            kept = fip->fildes;
            fip->fildes = -1;
        }
    }
}

int fip_open(finfo *fip, int mode)
{
    return open_stream(fip, mode, take_kept(fip, mode));
}

int fip_open_on(finfo *fip, int fd, int mode)
{
    if (mode == 'w' && overwrite_expected)
        overwriting_fd = fd;
    int rc = open_stream(fip, mode, fd);
    if (rc < 0 && overwriting_fd == fd)
        overwriting_fd = -1;
    return rc;
}

int fip_read(char *buf, int len, finfo *fip)
{
    return fip->fread ? (int)fip->fread(fip, buf, len) : -1;
}

int fip_write(const char *buf, int len, finfo *fip)
{
    return fip->fwrite ? (int)fip->fwrite(fip, buf, len) : -1;
}

int fip_test(const char *buf, int len, finfo *fip)
{
    return fip->ftest ? (int)fip->ftest(fip, buf, len) : -1;
}

int fip_diff(const char *buf, int len, finfo *fip)
{
    return fip->fdiff ? (int)fip->fdiff(fip, buf, len) : -1;
}

int fip_error(finfo *fip)
{
    return fip->ferror ? fip->ferror(fip) : 1;
}

int fip_eof(finfo *fip)
{
    return fip->feof ? fip->feof(fip) : 1;
}

uint64_t fip_io_total(finfo *fip)
{
    return fip->io_total ? fip->io_total(fip) : 0;
}

int fip_flush(finfo *fip)
{
    if (!fip->stream || !fip->fflush)
        return 0;
    fip->fflush(fip);
    return 0;
}

int fip_close(finfo *fip)
{
    int rc = fip_finish(fip);
    if (close_descriptor(fip) < 0)
        rc = -1;
    return rc;
}

int fip_finish(finfo *fip)
{
    int rc = 0;
    if (fip->stream) {
        fip_flush(fip);
        if (fip->fclose && fip->fclose(fip) < 0)
            rc = -1;
    }
    clear_slots(fip);
    if (fip->fildes >= 0 && fip->fildes == overwriting_fd) {
        // What the earlier file held beyond the new data goes.
        overwriting_fd = -1;
        if (ftruncate(fip->fildes, off_t(fip->bytes_done)) != 0 && rc == 0) {
            qel_message(40, fip->fname);
            rc = -1;
        }
    }
    return rc;
}

void record_compression(finfo *fip, uint64_t data, uint64_t zdata, bool clamp)
{
    // An empty input has no saving to speak of; it leaves the extremes alone.
    if (data > 0) {
        int saved = (int)(100.0 - 100.0 * (double)zdata / (double)data);
        if (clamp)
            saved = saved < 0 ? 0 : saved > 100 ? 100 : saved;
        if (einfo.zmin == 0)
            einfo.zmin = saved;
        einfo.zmin = std::min(einfo.zmin, saved);
        einfo.zmax = std::max(einfo.zmax, saved);
    }
    einfo.zfilebytes += zdata;
    fip->bytes_done = data;
    fip->zsize = zdata;
}
