// The zlib stream: deflates a file while it is archived and inflates the
// archived bytes for extraction, testing and comparison.
#include "extract.h"
#include "streamkinds.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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
};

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

// Extraction: the inflated bytes go to the file, sparse when the file was.
static void write_handler(ZLIB_FILE *zf, const char *out, int n)
{
    finfo *fip = zf->fip;
    int wrote;
    if (is_sparse(fip)) {
        bool last = zf->total_data >= fip->bstatp->bst_size || zf->eof;
        wrote = write_sparse(fip, out, n, last);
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

static void inflate_input(ZLIB_FILE *zf, const char *buf, int len)
{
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
        if (n > 0) {
            zf->total_data += n;
            const char *out = reinterpret_cast<const char *>(zf->buffer);
            if (zf->mode == 'w')
                write_handler(zf, out, n);
            else if (zf->mode == 'd')
                diff_handler(zf, out, n);
        }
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
        rc = deflateInit2(&zf->zs, level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY);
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
