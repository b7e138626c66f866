// Per-file data streams: every pass moves an entry's data between its file
// on disk and the archive through one of these, whatever the compression.
//
// Modes: 'r' read the file to archive it, 'w' write the file from the
// archive, 't' consume archived data without a file, 'd' compare archived
// data with the file.  The kind (plain, zlib, external compressor) follows
// the entry's flags 8 and 256; the passes only call the fip_ operations.
#pragma once

#include <cstdint>

struct finfo;

int fip_open(finfo *fip, int mode);
// The stream of the mode on fd, a descriptor of the entry's file opened by
// the caller (taken over: closed by fip_close, or here on failure).
int fip_open_on(finfo *fip, int fd, int mode);
// Tells the fip_open_on of mode 'w' that follow whether they rewrite a file
// the target held in place with a plain stream (neither compressed nor
// sparse): it is cut to the data written when the stream ends.
void fip_expect_overwrite(bool expected);
// Hands fip->fildes, open for reading, to the next fip_open(fip, 'r').
void fip_keep_descriptor(finfo *fip);
int fip_read(char *buf, int len, finfo *fip);
int fip_write(const char *buf, int len, finfo *fip);
int fip_test(const char *buf, int len, finfo *fip);
// Compares; an empty piece marks the end of the archived data.
int fip_diff(const char *buf, int len, finfo *fip);
int fip_error(finfo *fip);
int fip_eof(finfo *fip);
uint64_t fip_io_total(finfo *fip);
int fip_flush(finfo *fip);
int fip_close(finfo *fip);
// Ends the stream as fip_close does (the data written out, a file written
// over cut to length) but keeps its descriptor, fip->fildes, open: what the
// entry is given next goes through it. fip_close closes it.
int fip_finish(finfo *fip);

// Stream constructors; each fills the entry's operation slots, or leaves
// them empty and returns nullptr when the stream cannot be made.
void *new_fip_stream(finfo *fip, int mode, int bufsize);
void *zlib_fopen(finfo *fip, int mode);
void *zextern_fopen(finfo *fip, int mode);

// Chooses the external program of an entry's stream before its file is
// opened, reporting (and returning false) when none may or can run; the
// entry's next zextern_fopen in that mode runs the program chosen here.
bool zextern_choose(finfo *fip, int mode);

// Set when a compressor could not be set up while archiving: the rest of
// the run stores every entry plain.
extern int compression_suppressed;

// The compressor used for externally compressed entries of old archives.
const char *find_compress();

// Size of the pieces in which a plain stream reads a file for archiving:
// large reads, cut into blocks in memory by the caller.
constexpr int FIP_READ_PIECE = 128 << 10;
constexpr int FIP_WRITE_PIECE = 128 << 10;
// Chunk size of the zlib and external-compressor streams.
constexpr int ZCHUNK = 32768;
// The Adler-32 checksum `adler` carried on over `count` zero bytes.
uint32_t adler32_zeros(uint32_t adler, uint64_t count);
