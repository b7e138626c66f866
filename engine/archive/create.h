// The create pass: the archive header, one file header per entry with its
// data and metadata blocks, raw devices, and the end block.
#pragma once

#include <cstdint>

#include "params.h"

struct finfo;
struct blk;
struct link;

typedef void (*entry_handler)(finfo *fip);

// The raw device whose contents are being moved (size, block size, offset).
extern sRawDev curr_raw_dev;
// The reading side takes the raw geometry of an entry from its header.
void set_raw_geometry(int64_t offset, uint32_t blksize);

void create();
void wfile(finfo *fip);
// Archives one entry; false when nothing of it reached the archive.
bool do_write(finfo *fip);
void WriteFileHeader(finfo *fip);
void bldhdr(blk *bp, finfo *fip);
// -1 when nothing was written, 0 when the data could not all be read, 1
// when the entry's data went into the archive whole.
int wcontents(finfo *fip);
int preparefile(finfo *fip);
void set_compress(finfo *fip);
// Whether the file was modified while it was read (by its modification
// time, or `size_changed` when it was not the size it was stated to be):
// message 128, a warning's count, and the record takes the new times.
bool changed(finfo *fip, bool size_changed = false);
void WriteArchiveHeader(finfo *archive);
void markend(finfo *archive);
void check_intr();
void WriteArchCatToArchive();
void WriteUnArchivedRawDevices(entry_handler handler);

// Name-list mode (-PF): the names in the given order, without expansion.
void filter(entry_handler handler);

// Entries that neither pass archives nor counts: empty names, "." and "..",
// directories the run does not want, and (creating) the catalogue file.
bool passed_over(finfo *fip, bool creating);

// Link text of an entry before its header is built: a symbolic link keeps
// its target and counts one link; a second name of a hard-linked file gets
// the name it was first archived under. With `record`, the file's record of
// its names (see add_link), none for a file of one name.
void link_bookkeeping(finfo *fip, struct link **record = nullptr);

// Metadata items: runs of "6789" blocks behind an entry's data.
struct md_writer {
    uint32_t kind;
    int used;
    finfo *fip;
    blk *block;
};
extern md_writer md_write;
void write_md_start(uint32_t type);
void write_md(const void *bytes, int length);
void write_md_block(int last);

// Sequence numbers of the entries of this run (1 for the first).
uint32_t next_fseq();
void reset_fseq();
