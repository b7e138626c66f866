// The start of every read: the archive's first block, the buffer and media
// sizes it carries, the report on the opened archive, the header display of
// mode g, and volume labels.
#pragma once

struct blk;

void read_info();
void readsizes(blk *bp);
void size_hack(unsigned size);
// 1 when the archive is to be read one block at a time.
int forcebuffer();
void sanity();
// The media size as the reports show it, on the log stream.
void vout_msize();
// True when the block fails its checksum and no byte swap explains it.
bool is_junk(blk *bp);
void bad_magic(blk *bp);
void dump_info(blk *bp);

// Labels: the -L argument, or the contents of the file it names.
const char *GetLabel();
void LabelBlk(blk *bp);
bool LabelsMatch(blk *bp, const char *label);

// Back to a fresh state (tests read many archives in one process).
void reset_archinfo();
