// What the three stream kinds share with the open and close of streams.cpp.
#pragma once

#include "block.h"
#include "create.h"
#include "fileinfo.h"
#include "messages.h"
#include "options.h"
#include "params.h"
#include "run.h"
#include "signals.h"
#include "streams.h"
#include "syscalls.h"

// Buffer size of a plain stream that reads a file for the archive.
int plain_read_piece(finfo *fip);
int plain_write_piece(finfo *fip);
// A new reading plain stream takes the file's first bytes, read already
// (malloc'ed, now the stream's); the descriptor stands after them.
void plain_stream_take(finfo *fip, char *data, size_t len);
// A large file is read by a thread ahead of the stream's reads (fileahead)
constexpr uint64_t AHEAD_FROM = 1 << 20;
void plain_stream_read_ahead(finfo *fip);
// And written by a thread behind the stream's writes (fileout).
void plain_stream_write_behind(finfo *fip);

// A sparse regular file is written back sparse.
inline bool is_sparse(const finfo *fip)
{
    return fip->bstatp && (fip->bstatp->bst_mflags & (MF_ANY | MF_SPARSE)) == (MF_ANY | MF_SPARSE);
}

// The statistics of a completed compressed stream: the run's smallest and
// largest saving, its compressed bytes, and the entry's sizes.
void record_compression(finfo *fip, uint64_t data, uint64_t zdata, bool clamp);

// The state words of a compressed stream (its error, eof and total_data
// fields), read through the table of operations.
template <class Stream> int stream_error(finfo *fip)
{
    return static_cast<Stream *>(fip->stream)->error;
}

template <class Stream> int stream_eof(finfo *fip)
{
    return static_cast<Stream *>(fip->stream)->eof;
}

template <class Stream> uint64_t stream_total(finfo *fip)
{
    return static_cast<Stream *>(fip->stream)->total_data;
}
