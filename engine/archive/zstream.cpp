// The zlib stream: deflates a file while it is archived and inflates the
// archived bytes for extraction, testing and comparison.
#include "extract.h"
#include "streamkinds.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

struct ZLIB_FILE {
    finfo *fip;
    int mode;
    z_stream zs;
    uint64_t total_data;   // uncompressed bytes
    uint64_t total_zdata;  // compressed bytes
    unsigned char buffer[ZCHUNK];
    int file_eof;  // the file's input is exhausted
    int eof;       // the compressed stream is complete
    int error;
    int diff_found;
    uint64_t gap;  // extraction: zeros of a sparse file not yet passed over
    // Archiving a sparse file (see holes_read).
    bool holes;          // its runs of zeros are found and put out ready-made
    bool seek_holes;     // the file system tells where its holes are
    bool flushing;       // deflate is being flushed ahead of a ready-made run
    bool finished;       // deflate has ended; only the trailer is left
    uint32_t adler;      // the checksum of the data so far
    uint64_t pos;        // the file offset of the next byte to take
    uint64_t data_end;   // the end of the data known to be at pos (0: unknown)
    uint64_t zeros;      // zeros still to give deflate
    uint64_t runs;       // ready-made runs of zeros still to put out
    int held;            // data in the buffer that wait behind the zeros
    const unsigned char *pend;  // bytes to put out before anything else
    size_t pend_len;
    unsigned char frame[4];     // the stream's header, or its trailer
    // Reading a sparse file's stream (see holes_inflate).
    int framed;          // bytes of the header or the trailer taken
    bool body_ended;     // the deflate data are complete
    bool at_block;       // inflate stands at a block's start, on a byte
    unsigned char *work; // compressed bytes waiting to be inflated
    size_t work_len, work_cap;
    unsigned char recent[4];  // the last compressed bytes inflate took
};

// Archiving a sparse file, below.
static long holes_read(ZLIB_FILE *zf, char *buf, int len);

static const char *zmsg(const ZLIB_FILE *zf)
{
    return zf->zs.msg ? zf->zs.msg : "unknown error";
}

static long zfread(finfo *fip, char *buf, unsigned ulen)
{
    int len = (int)ulen;
    auto *zf = static_cast<ZLIB_FILE *>(fip->stream);
    if (zf->eof || zf->error)
        return 0;
    if (zf->holes)
        return holes_read(zf, buf, len);
    zf->zs.next_out = reinterpret_cast<Bytef *>(buf);
    zf->zs.avail_out = len;
    while (zf->zs.avail_out > 0) {
        if (zf->zs.avail_in == 0 && !zf->file_eof) {
            int n;
            do {
                n = s_readt(zf->fip->fildes, reinterpret_cast<char *>(zf->buffer), ZCHUNK, 0);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                qel_message(18, zf->fip->fname);
                zf->error = 1;
                zf->file_eof = 1;
            } else if (n == 0) {
                zf->file_eof = 1;
            } else {
                zf->total_data += n;
                zf->zs.next_in = zf->buffer;
                zf->zs.avail_in = n;
            }
        }
        int rc = deflate(&zf->zs, zf->zs.avail_in > 0 ? Z_NO_FLUSH : Z_FINISH);
        if (rc == Z_STREAM_END) {
            zf->eof = 1;
            break;
        }
        if (rc != Z_OK) {
            qel_message(192, zf->fip->fname, zmsg(zf));
            zf->error = 1;
            break;
        }
    }
    int n = len - (int)zf->zs.avail_out;
    zf->total_zdata += n;
    return n;
}

// ---------------------------------------------------------------- sparse

// A sparse file is archived without reading its holes nor compressing their
// zeros. The stream is the same zlib stream as for any file (header,
// deflate data, Adler-32 of the data), but its deflate data are made by
// hand around the holes: deflate (raw) is fully flushed, which ends its
// output on a byte and forgets the data before, and ready-made deflate
// blocks for a run of ZERO_RUN zeros follow, as many as the hole holds;
// what is left of the hole goes through deflate as zeros. The header and
// the checksum are put in by this stream, the checksum carried over the
// zeros by arithmetic.

constexpr uint64_t ZERO_RUN = 1 << 20;
// A run of zeros shorter than this is given to deflate as it is.
constexpr uint64_t ZERO_SPLICE_FROM = ZERO_RUN;
// Zeros read (where the file system cannot tell holes) are gathered into
// one run up to this many bytes.
constexpr uint64_t ZERO_GATHER = 64 << 20;

static const unsigned char zero_chunk[ZCHUNK] = {};

// Raw deflate blocks (not final) that inflate to ZERO_RUN zeros with no
// reference to anything before them, ending on a byte. Made once, by the
// fast level: it repeats the zeros from 258 bytes back, which any inflate
// copies quickly, where the best levels repeat them from the byte before,
// which a reader that does not know the run inflates about twenty times
// slower, for a stream only a quarter the size.
static const std::vector<unsigned char> &zero_run_blocks()
{
    static const std::vector<unsigned char> blocks = [] {
        std::vector<unsigned char> out;
        z_stream zs{};
        if (deflateInit2(&zs, 3, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
            return out;
        // A few KiB; should it not fit, there is no ready-made run.
        out.resize(64 << 10);
        zs.next_out = out.data();
        zs.avail_out = uInt(out.size());
        uint64_t left = ZERO_RUN;
        int rc = Z_OK;
        while (rc == Z_OK && left > 0) {
            uInt n = uInt(std::min<uint64_t>(left, sizeof zero_chunk));
            left -= n;
            zs.next_in = const_cast<Bytef *>(zero_chunk);
            zs.avail_in = n;
            rc = deflate(&zs, left > 0 ? Z_NO_FLUSH : Z_FULL_FLUSH);
        }
        bool whole = rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0;
        out.resize(whole ? out.size() - zs.avail_out : 0);
        out.shrink_to_fit();
        deflateEnd(&zs);
        return out;
    }();
    return blocks;
}

uint32_t adler32_zeros(uint32_t adler, uint64_t count)
{
    // Zeros leave the sum of the bytes (low half) as it is and add it to
    // the running sum of sums (high half) once for each zero.
    const uint64_t base = 65521;
    uint64_t a = adler & 0xffff;
    uint64_t b = adler >> 16;
    b = (b + (count % base) * a) % base;
    return uint32_t(b << 16 | a);
}

// The zlib header deflate itself would write at this level.
static void zlib_header(unsigned char out[2], int level)
{
    unsigned flags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned header = (Z_DEFLATED + ((15 - 8) << 4)) << 8 | flags << 6;
    header += 31 - header % 31;
    out[0] = (unsigned char)(header >> 8);
    out[1] = (unsigned char)(header & 0xff);
}

// A run of zeros found in the file (a hole, or zeros read) is counted in
// and set to go out.
static void take_zeros(ZLIB_FILE *zf, uint64_t count)
{
    zf->total_data += count;
    zf->adler = adler32_zeros(zf->adler, count);
    if (count >= ZERO_SPLICE_FROM && !zero_run_blocks().empty()) {
        zf->runs = count / ZERO_RUN;
        zf->flushing = true;
        count %= ZERO_RUN;
    }
    zf->zeros = count;
}

// Where the file system cannot tell holes, or no longer does, the file is
// read through and its zeros are found by their value.
static void holes_unknown(ZLIB_FILE *zf)
{
    zf->seek_holes = false;
    zf->data_end = 0;
}

// What lies at pos: the length of a hole there (> 0), or 0 for data (with
// data_end set where the file system tells it) or for the end of the file,
// which a read finds.
static uint64_t hole_at(ZLIB_FILE *zf)
{
    if (!zf->seek_holes || zf->data_end > zf->pos)
        return 0;
    int fd = zf->fip->fildes;
    off_t data = lseek(fd, off_t(zf->pos), SEEK_DATA);
    if (data < 0) {
        struct stat st;
        if (errno != ENXIO || fstat(fd, &st) != 0) {
            holes_unknown(zf);
            return 0;
        }
        // No data from pos on: a hole up to the end of the file.
        zf->data_end = 0;
        return uint64_t(st.st_size) > zf->pos ? uint64_t(st.st_size) - zf->pos : 0;
    }
    if (uint64_t(data) > zf->pos)
        return uint64_t(data) - zf->pos;
    off_t hole = lseek(fd, off_t(zf->pos), SEEK_HOLE);
    if (hole < 0 || uint64_t(hole) <= zf->pos)
        holes_unknown(zf);
    else
        zf->data_end = uint64_t(hole);
    return 0;
}

// The next input: a run of zeros (holes and zeros read, together), data
// (held in the buffer behind the zeros), or the end of the file.
static void take_input(ZLIB_FILE *zf)
{
    uint64_t run = 0;
    while (run < ZERO_GATHER) {
        uint64_t hole = hole_at(zf);
        if (hole > 0) {
            run += hole;
            zf->pos += hole;
            continue;
        }
        size_t want = ZCHUNK;
        if (zf->data_end > zf->pos)
            want = size_t(std::min<uint64_t>(want, zf->data_end - zf->pos));
        ssize_t n;
        do {
            n = pread(zf->fip->fildes, zf->buffer, want, off_t(zf->pos));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            qel_message(18, zf->fip->fname);
            zf->error = 1;
            zf->file_eof = 1;
            break;
        }
        if (n == 0) {
            zf->file_eof = 1;
            break;
        }
        zf->pos += uint64_t(n);
        if (allnulls(zf->buffer, size_t(n))) {
            run += uint64_t(n);
            continue;
        }
        zf->held = int(n);
        break;
    }
    if (run > 0)
        take_zeros(zf, run);
    if (zf->held > 0) {
        zf->total_data += uint64_t(zf->held);
        zf->adler = uint32_t(adler32(zf->adler, zf->buffer, uInt(zf->held)));
    }
}

static void put_out(ZLIB_FILE *zf, const unsigned char *bytes, size_t len)
{
    zf->pend = bytes;
    zf->pend_len = len;
}

static long holes_read(ZLIB_FILE *zf, char *buf, int len)
{
    auto *out = reinterpret_cast<unsigned char *>(buf);
    size_t room = size_t(len);
    while (room > 0) {
        if (zf->pend_len > 0) {
            size_t n = std::min(room, zf->pend_len);
            memcpy(out, zf->pend, n);
            out += n;
            room -= n;
            zf->pend += n;
            zf->pend_len -= n;
            continue;
        }
        if (zf->finished) {
            zf->eof = 1;
            break;
        }
        zf->zs.next_out = out;
        zf->zs.avail_out = uInt(room);
        int rc;
        if (zf->flushing) {
            rc = deflate(&zf->zs, Z_FULL_FLUSH);
            // A flush asked again with nothing new to put out says so.
            if (rc == Z_BUF_ERROR)
                rc = Z_OK;
            if (zf->zs.avail_out > 0)
                zf->flushing = false;
        } else if (zf->runs > 0) {
            zf->runs--;
            const auto &blocks = zero_run_blocks();
            put_out(zf, blocks.data(), blocks.size());
            continue;
        } else {
            if (zf->zs.avail_in == 0) {
                if (zf->zeros > 0) {
                    uInt n = uInt(std::min<uint64_t>(zf->zeros, sizeof zero_chunk));
                    zf->zeros -= n;
                    zf->zs.next_in = const_cast<Bytef *>(zero_chunk);
                    zf->zs.avail_in = n;
                } else if (zf->held > 0) {
                    zf->zs.next_in = zf->buffer;
                    zf->zs.avail_in = uInt(zf->held);
                    zf->held = 0;
                } else if (!zf->file_eof) {
                    take_input(zf);
                    continue;
                }
            }
            rc = deflate(&zf->zs, zf->zs.avail_in > 0 ? Z_NO_FLUSH : Z_FINISH);
        }
        size_t n = room - zf->zs.avail_out;
        out += n;
        room -= n;
        if (rc == Z_STREAM_END) {
            zf->finished = true;
            for (int i = 0; i < 4; i++)
                zf->frame[i] = (unsigned char)(zf->adler >> (24 - 8 * i));
            put_out(zf, zf->frame, 4);
        } else if (rc != Z_OK) {
            qel_message(192, zf->fip->fname, zmsg(zf));
            zf->error = 1;
            break;
        }
    }
    // The stream ends with the call that puts out its last byte.
    if (zf->finished && zf->pend_len == 0)
        zf->eof = 1;
    long n = len - long(room);
    zf->total_zdata += uint64_t(n);
    return n;
}

// Extraction: the inflated bytes go to the file, sparse when the file was.
static void write_handler(ZLIB_FILE *zf, const char *out, int n)
{
    finfo *fip = zf->fip;
    int wrote;
    if (is_sparse(fip)) {
        bool last = zf->total_data >= fip->bstatp->bst_size || zf->eof || zf->body_ended;
        wrote = write_sparse(fip, out, n, last, &zf->gap);
    } else {
        do {
            wrote = s_writet(fip->fildes, out, n, 0);
        } while (wrote < 0 && errno == EINTR);
    }
    if (wrote < 0) {
        qel_message(40, fip->fname);
        zf->error = 1;
    } else if (wrote != n) {
        qel_message(19, fip->fname);
        zf->error = 1;
    }
}

static void diff_handler(ZLIB_FILE *zf, const char *out, int n)
{
    char piece[BLKDATASIZE];
    while (n > 0 && !zf->diff_found) {
        int want = std::min(n, (int)sizeof piece);
        int got = 0;
        while (got < want) {
            int r;
            do {
                r = s_readt(zf->fip->fildes, piece + got, want - got, 0);
            } while (r < 0 && errno == EINTR);
            if (r < 0) {
                qel_message(18, zf->fip->fname);
                zf->error = 1;
                return;
            }
            if (r == 0)
                break;
            got += r;
        }
        if (got < want || memcmp(piece, out, want) != 0)
            zf->diff_found = 1;
        out += want;
        n -= want;
    }
}

// Output of the stream: counted and handed to the mode's handler.
static void take_output(ZLIB_FILE *zf, const char *out, int n)
{
    zf->total_data += uint64_t(n);
    if (zf->mode == 'w')
        write_handler(zf, out, n);
    else if (zf->mode == 'd')
        diff_handler(zf, out, n);
}

// A ready-made run of zeros met in the stream, taken without inflating it.
static void take_zero_run(ZLIB_FILE *zf, uint64_t count)
{
    zf->adler = adler32_zeros(zf->adler, count);
    // Written sparse, the zeros become a gap in the file at once, unless
    // they reach its end, where its last piece must be written.
    if (zf->mode == 'w' && is_sparse(zf->fip) && zf->total_data + count < zf->fip->bstatp->bst_size) {
        zf->total_data += count;
        zf->gap += count;
        count_up(einfo.sparse_seeks, (count + 511) / 512);
        return;
    }
    if (zf->mode == 't') {
        zf->total_data += count;
        return;
    }
    while (count > 0 && !zf->error && !zf->diff_found) {
        int n = int(std::min<uint64_t>(count, sizeof zero_chunk));
        take_output(zf, reinterpret_cast<const char *>(zero_chunk), n);
        count -= uint64_t(n);
    }
}

static void stream_fault(ZLIB_FILE *zf, const char *what)
{
    qel_message(193, zf->fip->fname, what);
    zf->error = 1;
}

// The zlib header, checked as inflate checks it.
static bool header_sound(ZLIB_FILE *zf)
{
    unsigned cmf = zf->frame[0], flg = zf->frame[1];
    if ((cmf << 8 | flg) % 31 != 0)
        stream_fault(zf, "incorrect header check");
    else if ((cmf & 0x0f) != Z_DEFLATED)
        stream_fault(zf, "unknown compression method");
    else if ((cmf >> 4) + 8 > 15)
        stream_fault(zf, "invalid window size");
    else if (flg & 0x20)
        stream_fault(zf, "unknown error");  // a preset dictionary: none is known
    return !zf->error;
}

// Reading a sparse file's stream: a zlib stream whose header and checksum
// are checked here and whose deflate data are inflated raw, so that a
// ready-made run of zeros standing at a block's start is recognised and
// taken as zeros without inflating it (the window then holds zeros, as if
// it had been inflated). Any other stream reads as with inflate alone.
static void holes_inflate(ZLIB_FILE *zf, const char *buf, int len)
{
    if (zf->error || zf->eof)
        return;
    zf->total_zdata += uint64_t(len);
    if (zf->work_len + size_t(len) > zf->work_cap) {
        size_t cap = std::max(zf->work_len + size_t(len), size_t(2) * zf->work_cap);
        auto *grown = static_cast<unsigned char *>(realloc(zf->work, cap));
        if (!grown) {
            qel_message(35, unsigned(cap));
            zf->error = 1;
            return;
        }
        zf->work = grown;
        zf->work_cap = cap;
    }
    if (len > 0)
        memcpy(zf->work + zf->work_len, buf, size_t(len));
    zf->work_len += size_t(len);
    size_t off = 0;
    while (zf->framed < 2 && off < zf->work_len) {
        zf->frame[zf->framed++] = zf->work[off++];
        if (zf->framed == 2 && !header_sound(zf))
            return;
    }
    const auto &run = zero_run_blocks();
    bool out_full = false;
    while (zf->framed == 2 && !zf->body_ended && !zf->error) {
        size_t avail = zf->work_len - off;
        if (zf->at_block && !run.empty() && avail > 0) {
            size_t cmp = std::min(avail, run.size());
            if (memcmp(zf->work + off, run.data(), cmp) == 0) {
                if (cmp < run.size())
                    break;  // the rest of it comes with the next bytes
                // The window must hold the zeros before the run is passed
                // by; where it cannot be set, the run is inflated.
                if (inflateSetDictionary(&zf->zs, zero_chunk, sizeof zero_chunk) == Z_OK) {
                    off += run.size();
                    take_zero_run(zf, ZERO_RUN);
                    continue;
                }
                zf->at_block = false;
            }
        }
        if (avail == 0 && !out_full)
            break;
        zf->zs.next_in = zf->work + off;
        zf->zs.avail_in = uInt(avail);
        zf->zs.next_out = zf->buffer;
        zf->zs.avail_out = ZCHUNK;
        int rc = inflate(&zf->zs, Z_BLOCK);
        size_t took = avail - zf->zs.avail_in;
        for (size_t i = took > 4 ? took - 4 : 0; i < took; i++) {
            memmove(zf->recent, zf->recent + 1, 3);
            zf->recent[3] = zf->work[off + i];
        }
        off += took;
        int n = ZCHUNK - int(zf->zs.avail_out);
        out_full = zf->zs.avail_out == 0;
        zf->at_block = (zf->zs.data_type & 128) && (zf->zs.data_type & 63) == 0;
        if (rc == Z_STREAM_END) {
            zf->body_ended = true;
            // Whole bytes inflate took beyond the data begin the trailer.
            int held = (zf->zs.data_type & 63) / 8;
            if (held > 4) {
                stream_fault(zf, "incorrect data check");
                return;
            }
            zf->framed = 2 + held;
            memcpy(zf->frame, zf->recent + 4 - held, size_t(held));
        } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && zf->zs.avail_in == 0)) {
            qel_message(193, zf->fip->fname, zmsg(zf));
            zf->error = 1;
            return;
        }
        if (n > 0) {
            zf->adler = uint32_t(adler32(zf->adler, zf->buffer, uInt(n)));
            take_output(zf, reinterpret_cast<const char *>(zf->buffer), n);
        }
        if (rc == Z_BUF_ERROR)
            break;
    }
    if (zf->body_ended && !zf->error) {
        while (zf->framed < 6 && off < zf->work_len)
            zf->frame[zf->framed++ - 2] = zf->work[off++];
        if (zf->framed == 6) {
            uint32_t check = uint32_t(zf->frame[0]) << 24 | uint32_t(zf->frame[1]) << 16 |
                             uint32_t(zf->frame[2]) << 8 | zf->frame[3];
            if (check != zf->adler)
                stream_fault(zf, "incorrect data check");
            else
                zf->eof = 1;
        }
        off = zf->work_len;
    }
    memmove(zf->work, zf->work + off, zf->work_len - off);
    zf->work_len -= off;
}

static void inflate_input(ZLIB_FILE *zf, const char *buf, int len)
{
    if (zf->holes) {
        holes_inflate(zf, buf, len);
        return;
    }
    if (zf->error || zf->eof)
        return;
    zf->total_zdata += len;
    zf->zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(buf));
    zf->zs.avail_in = len;
    do {
        zf->zs.next_out = zf->buffer;
        zf->zs.avail_out = ZCHUNK;
        int rc = inflate(&zf->zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            zf->eof = 1;
        } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && zf->zs.avail_in == 0)) {
            qel_message(193, zf->fip->fname, zmsg(zf));
            zf->error = 1;
            return;
        }
        int n = ZCHUNK - (int)zf->zs.avail_out;
        if (n > 0)
            take_output(zf, reinterpret_cast<const char *>(zf->buffer), n);
        if (zf->eof || zf->error)
            return;
    } while (zf->zs.avail_in > 0 || zf->zs.avail_out == 0);
}

static long zfwrite(finfo *fip, const char *buf, unsigned ulen)
{
    int len = (int)ulen;
    auto *zf = static_cast<ZLIB_FILE *>(fip->stream);
    inflate_input(zf, buf, len);
    return zf->error ? 0 : len;
}

static long zfdiff(finfo *fip, const char *buf, unsigned ulen)
{
    int len = (int)ulen;
    auto *zf = static_cast<ZLIB_FILE *>(fip->stream);
    inflate_input(zf, buf, len);
    return zf->error ? -1 : zf->diff_found;
}

static int zfclose(finfo *fip)
{
    auto *zf = static_cast<ZLIB_FILE *>(fip->stream);
    if (zf->eof)
        record_compression(zf->fip, zf->total_data, zf->total_zdata, false);
    if (zf->mode == 'r')
        deflateEnd(&zf->zs);
    else
        inflateEnd(&zf->zs);
    free(zf->work);
    free(zf);
    return 0;
}

void *zlib_fopen(finfo *fip, int mode)
{
    if (mode != 'r' && mode != 'w' && mode != 't' && mode != 'd') {
        qel_message(34, "zlib_fopen");
        return nullptr;
    }
    auto *zf = static_cast<ZLIB_FILE *>(calloc(1, sizeof(ZLIB_FILE)));
    if (!zf) {
        qel_message(35, (unsigned)sizeof(ZLIB_FILE));
        return nullptr;
    }
    zf->fip = fip;
    zf->mode = mode;
    int rc;
    if (mode == 'r') {
        int level = flags.Nflag > 0 ? flags.Nflag : 3;
        struct stat st;
        zf->holes = is_sparse(fip) && fip->fildes >= 0 && fstat(fip->fildes, &st) == 0 &&
                    S_ISREG(st.st_mode);
        if (zf->holes) {
            rc = deflateInit2(&zf->zs, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
            zf->seek_holes = true;
            zf->adler = uint32_t(adler32(0, nullptr, 0));
            zlib_header(zf->frame, level);
            put_out(zf, zf->frame, 2);
        } else {
            rc = deflateInit2(&zf->zs, level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY);
        }
    } else if (is_sparse(fip)) {
        rc = inflateInit2(&zf->zs, -15);
        zf->holes = true;
        zf->at_block = true;
        zf->adler = uint32_t(adler32(0, nullptr, 0));
    } else {
        rc = inflateInit(&zf->zs);
    }
    if (rc != Z_OK) {
        free(zf);
        return nullptr;
    }
    fip->stream = zf;
    fip->fflush = nullptr;
    fip->fclose = zfclose;
    fip->fread = zfread;
    fip->fwrite = zfwrite;
    // Testing takes the data in just as writing does.
    fip->ftest = zfwrite;
    fip->fdiff = zfdiff;
    fip->ferror = stream_error<ZLIB_FILE>;
    fip->feof = stream_eof<ZLIB_FILE>;
    fip->io_total = stream_total<ZLIB_FILE>;
    return zf;
}
