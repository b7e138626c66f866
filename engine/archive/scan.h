// The reading loop that every pass reading an archive goes through: it finds
// each file header, decodes it, applies the selection, path-list and
// translation rules and hands the wanted entries to the pass's handler.
#pragma once

#include <cstdint>

struct blk;
struct finfo;

typedef void (*scan_handler)(blk *bp, finfo *fip);

void scan(scan_handler handler);

// Block errors of the entry just handled (messages 33 and 10).
void print_scan_errors(finfo *fip);
// A command-line name that no entry matched (message 68).
void missing(const char *name);
// True when no raw device was named with -r, or every one named has been
// extracted.
bool AllSpecifiedRawFilesExtracted();
// True when the n bytes differ.
bool bdiff(const void *a, const void *b, int n);

// Metadata items behind an entry's data: restore_md starts reading the item
// whose first block is bp and hands it to the metadata layer; read_md gives
// the item's payload bytes, fewer than asked only at its end, 0 after it.
void restore_md(blk *bp, finfo *fip);
int read_md(void *buffer, int length);

// An entry's data as extraction takes it, block by block from the file
// header on, handed to the entry's open stream in the mode ('w' write,
// 't' test, 'd' compare).  Stops at the first block that is not full (old
// archives: at the stored size), at a stream error or difference, or when
// the archive holds no more data blocks of the entry (the block that is
// not the entry's stays for the reading loop).  The result is the number
// of stored bytes handed over; *stopped is set when the stream refused
// them or found a difference.
uint64_t take_entry_data(blk *bp, finfo *fip, int mode, bool *stopped);
