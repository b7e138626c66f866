// The plain stream: an entry's bytes as they are.  Reading for the archive
// goes through a large buffer so that a file is read in big pieces and cut
// into blocks in memory; what the caller receives is the same whatever the
// piece size: a short count only at the end of the file or after an error.
#include "streamkinds.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "fileahead.h"
#include "fileout.h"

struct FIP_STREAM {
    finfo *fip;
    int mode;
    char *buffer;
    int buffer_size;
    char *next;
    int count;          // bytes left to hand out (reading) or free room (writing)
    uint64_t io_total;  // bytes passed to or from the caller
    int eof;
    int error;
    bool raw_seeked;
    uint64_t raw_read;  // bytes read from a raw device so far
    uint64_t file_read;  // bytes read from a regular file so far
    bool ahead;          // a thread reads the file's pieces (fileahead)
    bool ahead_used;
    int ahead_err;       // the failure behind the piece in hand
    bool behind;         // a thread writes the file's pieces (fileout)
};

int plain_read_piece(finfo *fip)
{
    // Small files get a buffer just big enough for one read; the rest share
    // the large piece size.
    uint64_t size = fip->bstatp ? fip->bstatp->bst_size : 0;
    uint64_t want = (size + 1 + 4095) / 4096 * 4096;
    return (int)std::min<uint64_t>(want, FIP_READ_PIECE);
}

int plain_write_piece(finfo *fip)
{
    // Written data gather in memory and go out in large writes instead of
    // one per archive block; a small file leaves in one write. Far larger
    // pieces write more slowly: the copy into the file cache then no
    // longer finds its source in the processor cache.
    uint64_t size = fip->bstatp ? fip->bstatp->bst_size : 0;
    uint64_t want = (size + 4095) / 4096 * 4096;
    return (int)std::min<uint64_t>(want, FIP_WRITE_PIECE);
}

static bool is_raw(const FIP_STREAM *fs)
{
    return fs->fip->fi_flags & FI_RAWDEV;
}

// Once a file's stated size is read, the status of its descriptor tells
// whether there is more (it grew meanwhile) instead of one more read; the
// status is kept for the check whether it changed while read. (A file that
// states no size, as those of /proc do, is read to its end.)
static bool ends_at_size(FIP_STREAM *fs)
{
    finfo *fip = fs->fip;
    if (fs->mode != 'r' || is_raw(fs) || fip->after_known || !fip->bstatp ||
        !S_ISREG((mode_t)fip->bstatp->bst_mode) || fip->bstatp->bst_size == 0 ||
        fs->file_read < fip->bstatp->bst_size)
        return false;
    struct stat st;
    if (fstat(fip->fildes, &st) != 0)
        return false;
    fip->after_known = true;
    fip->after_mtime = st.st_mtime;
    fip->after_mtime_ns = (int32_t)st.st_mtim.tv_nsec;
    fip->after_ctime = st.st_ctime;
    return (uint64_t)st.st_size <= fs->file_read;
}

// One read from the file, bounded by the raw size for raw devices.
static int fill(FIP_STREAM *fs, char *into, int want)
{
    if (ends_at_size(fs)) {
        fs->eof = 1;
        return 0;
    }
    if (is_raw(fs)) {
        uint64_t raw_size = (uint64_t)curr_raw_dev.Size;
        uint64_t left = raw_size > fs->raw_read ? raw_size - fs->raw_read : 0;
        if (left == 0) {
            fs->eof = 1;
            return 0;
        }
        if ((uint64_t)want > left)
            want = (int)left;
    }
    int n;
    do {
        n = s_readt(fs->fip->fildes, into, want, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
        fs->eof = 1;
    } else if (n < 0) {
        fs->error = 1;
        qel_message(18, fs->fip->fname);
        return 0;
    } else if (is_raw(fs)) {
        fs->raw_read += n;
        if (fs->raw_read >= (uint64_t)curr_raw_dev.Size)
            fs->eof = 1;
    } else {
        fs->file_read += n;
    }
    return n;
}

// The next piece the thread read, in place of a read of the pass's own.
static void take_ahead(FIP_STREAM *fs)
{
    if (fs->ahead_err) {
        // The bytes read before a failed read are handed out first.
        fs->ahead = false;
        fs->error = 1;
        errno = fs->ahead_err;
        qel_message(18, fs->fip->fname);
        return;
    }
    size_t len;
    fileahead_end end;
    int err;
    const char *data = fileahead_next(&len, &end, &err);
    fs->next = const_cast<char *>(data);
    fs->count = (int)len;
    fs->file_read += len;
    if (end == FA_MORE)
        return;
    if (end == FA_ERROR && len > 0) {
        fs->ahead_err = err ? err : EIO;
        return;
    }
    fs->ahead = false;
    if (end == FA_END) {
        fs->eof = 1;
    } else if (end == FA_ERROR) {
        fs->error = 1;
        errno = err;
        qel_message(18, fs->fip->fname);
    }
}

static long fip_stream_read(finfo *fip, char *buf, unsigned ulen)
{
    int len = (int)ulen;
    auto *fs = static_cast<FIP_STREAM *>(fip->stream);
    int done = 0;
    while (done < len) {
        if (fs->count > 0) {
            int n = std::min(fs->count, len - done);
            memcpy(buf + done, fs->next, n);
            fs->next += n;
            fs->count -= n;
            done += n;
            continue;
        }
        if (fs->eof || fs->error)
            break;
        if (fs->ahead) {
            take_ahead(fs);
            continue;
        }
        if (fs->buffer) {
            int n = fill(fs, fs->buffer, fs->buffer_size);
            fs->next = fs->buffer;
            fs->count = n;
        } else {
            done += fill(fs, buf + done, len - done);
        }
    }
    fs->io_total += done;
    return done;
}

// A short write is written on: the write that then fails tells why (a full
// disk, the file-size limit), which the message names.
static int write_out(FIP_STREAM *fs, const char *buf, int len)
{
    int done = 0;
    while (done < len) {
        errno = 0;
        int n = s_writet(fs->fip->fildes, buf + done, len - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    if (done != len) {
        fs->error = 1;
        qel_message(40, fs->fip->fname);
    }
    return done;
}

// A write behind the pass failed: told as the pass's own failed write,
// only what reached the file counts as written.
static void behind_failed(FIP_STREAM *fs, uint64_t written)
{
    fs->error = 1;
    qel_message(40, fs->fip->fname);
    fs->io_total = written;
    fs->next = fs->buffer;
    fs->count = fs->buffer_size;
}

static void hand_behind(FIP_STREAM *fs, int len)
{
    uint64_t written;
    if (fileout_failed(&written)) {
        behind_failed(fs, written);
        return;
    }
    // Sent, the piece is the thread's. The wait for the next room may end
    // the run, and the file is settled then: with nothing left in hand, so
    // that no room is sent as though it held the file's data.
    fs->next = fs->buffer;
    fs->count = 0;
    fs->buffer = fileout_send(fs->fip->fildes, (size_t)len);
    fs->next = fs->buffer;
    fs->count = fs->buffer_size;
}

static void settle_behind(FIP_STREAM *fs)
{
    int left = (int)(fs->next - fs->buffer);
    if (left > 0 && !fs->error)
        hand_behind(fs, left);
    uint64_t written;
    if (!fileout_settle(&written) && !fs->error)
        behind_failed(fs, written);
    fs->next = fs->buffer;
    fs->count = fs->buffer_size;
}

static long fip_stream_write(finfo *fip, const char *buf, unsigned ulen)
{
    int len = (int)ulen;
    auto *fs = static_cast<FIP_STREAM *>(fip->stream);
    if (is_raw(fs) && !fs->raw_seeked) {
        fs->raw_seeked = true;
        if (s_lseek(fs->fip->fildes, curr_raw_dev.Offset, SEEK_SET) < 0) {
            qel_message(38, fs->fip->fname);
            fs->error = 1;
            return 0;
        }
    }
    if (!fs->buffer) {
        int n = write_out(fs, buf, len);
        fs->io_total += n;
        return n;
    }
    int done = 0;
    while (done < len && !fs->error) {
        int n = std::min(fs->count, len - done);
        memcpy(fs->next, buf + done, n);
        fs->next += n;
        fs->count -= n;
        fs->io_total += n;
        done += n;
        if (fs->count == 0 && fs->behind) {
            hand_behind(fs, fs->buffer_size);
        } else if (fs->count == 0) {
            // Bytes that never reached the file do not count as written.
            int w = write_out(fs, fs->buffer, fs->buffer_size);
            if (w < fs->buffer_size)
                fs->io_total -= (uint64_t)(fs->buffer_size - w);
            fs->next = fs->buffer;
            fs->count = fs->buffer_size;
        }
    }
    return done;
}

static int fip_stream_flush(finfo *fip)
{
    auto *fs = static_cast<FIP_STREAM *>(fip->stream);
    if (!fs->buffer)
        return 0;
    if (fs->behind) {
        settle_behind(fs);
    } else if (fs->mode == 'w') {
        char *p = fs->buffer;
        int left = (int)(fs->next - fs->buffer);
        // After a failed write the rest is dropped: its failure was told.
        if (fs->error) {
            fs->io_total -= (uint64_t)left;
            left = 0;
        }
        while (left > 0) {
            int n;
            do {
                n = s_writet(fs->fip->fildes, p, left, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                qel_message(40, fs->fip->fname);
                fs->error = 1;
                fs->io_total -= (uint64_t)left;
                break;
            }
            p += n;
            left -= n;
        }
        fs->next = fs->buffer;
        fs->count = fs->buffer_size;
    } else {
        fs->next = fs->buffer;
        fs->count = 0;
    }
    return 0;
}

static long fip_stream_test(finfo *fip, const char *buf, unsigned ulen)
{
    int len = (int)ulen;
    auto *fs = static_cast<FIP_STREAM *>(fip->stream);
    fs->io_total += len;
    return len;
}

static long fip_stream_diff(finfo *fip, const char *buf, unsigned ulen)
{
    int len = (int)ulen;
    auto *fs = static_cast<FIP_STREAM *>(fip->stream);
    char local[BLKDATASIZE];
    char *piece = fs->buffer ? fs->buffer : local;
    int piece_size = fs->buffer ? fs->buffer_size : (int)sizeof local;
    int done = 0;
    while (done < len) {
        int want = std::min(piece_size, len - done);
        int got = 0;
        while (got < want) {
            int n = fill(fs, piece + got, want - got);
            if (n <= 0)
                break;
            got += n;
        }
        if (fs->error)
            return 1;
        fs->io_total += got;
        if (got < want) {
            fs->eof = 1;
            return 1;
        }
        if (memcmp(piece, buf + done, got) != 0)
            return 1;
        done += got;
    }
    return 0;
}

static int fip_stream_error(finfo *fip)
{
    return static_cast<FIP_STREAM *>(fip->stream)->error;
}

static int fip_stream_eof(finfo *fip)
{
    auto *fs = static_cast<FIP_STREAM *>(fip->stream);
    if (fs->mode == 'r' && fs->count > 0)
        return 0;
    return fs->eof;
}

static uint64_t fip_stream_io_total(finfo *fip)
{
    return static_cast<FIP_STREAM *>(fip->stream)->io_total;
}

static int delete_fip_stream(finfo *fip)
{
    auto *fs = static_cast<FIP_STREAM *>(fip->stream);
    if (fs->ahead_used)
        fileahead_stop();
    if (fs->behind) {
        // The buffer is the thread's.
        settle_behind(fs);
        fs->buffer = nullptr;
    }
    fs->fip->bytes_done = fs->io_total;
    free(fs->buffer);
    free(fs);
    return 0;
}

void plain_stream_take(finfo *fip, char *data, size_t len)
{
    auto *fs = static_cast<FIP_STREAM *>(fip->stream);
    if (len == 0) {
        free(data);
        return;
    }
    free(fs->buffer);
    fs->buffer = data;
    fs->buffer_size = (int)len;
    fs->next = data;
    fs->count = (int)len;
    fs->file_read = len;
}

void plain_stream_read_ahead(finfo *fip)
{
    auto *fs = static_cast<FIP_STREAM *>(fip->stream);
    if (fs->mode != 'r' || is_raw(fs) || !fip->bstatp || fs->file_read > 0 ||
        fip->bstatp->bst_size < AHEAD_FROM)
        return;
    fs->ahead = fileahead_start(fip->fildes, fip->bstatp->bst_size, FIP_READ_PIECE);
    fs->ahead_used = fs->ahead;
}

void plain_stream_write_behind(finfo *fip)
{
    auto *fs = static_cast<FIP_STREAM *>(fip->stream);
    struct stat st;
    if (fs->mode != 'w' || is_raw(fs) || is_sparse(fip) || !fip->bstatp ||
        fip->bstatp->bst_size < AHEAD_FROM || fs->buffer_size != FIP_WRITE_PIECE ||
        fstat(fip->fildes, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    char *room = fileout_begin(FIP_WRITE_PIECE);
    if (!room)
        return;
    free(fs->buffer);
    fs->buffer = room;
    fs->next = room;
    fs->count = fs->buffer_size;
    fs->behind = true;
}

void *new_fip_stream(finfo *fip, int mode, int bufsize)
{
    auto *fs = static_cast<FIP_STREAM *>(calloc(1, sizeof(FIP_STREAM)));
    if (!fs) {
        qel_message(35, 40u);
        return nullptr;
    }
    fs->fip = fip;
    fs->mode = mode;
    if (bufsize > 0) {
        fs->buffer = static_cast<char *>(malloc(bufsize));
        if (fs->buffer)
            fs->buffer_size = bufsize;
        else
            qel_message(35, (unsigned)bufsize);
    }
    fs->next = fs->buffer;
    fs->count = mode == 'w' ? fs->buffer_size : 0;

    fip->stream = fs;
    fip->fflush = fip_stream_flush;
    fip->fclose = delete_fip_stream;
    fip->fread = fip_stream_read;
    fip->fwrite = fip_stream_write;
    fip->ftest = fip_stream_test;
    fip->fdiff = fip_stream_diff;
    fip->ferror = fip_stream_error;
    fip->feof = fip_stream_eof;
    fip->io_total = fip_stream_io_total;
    return fs;
}
