// The table of contents (mode t).
#pragma once

struct blk;
struct finfo;

void table();
void tfile(blk *bp, finfo *fip);
// One line of the listing for the entry.
void pentry(finfo *fip);
