// The inspection of an archive (mode i): every wanted entry's data are read
// as extraction would read them, without writing anything.
#pragma once

struct blk;
struct finfo;

void inspect();
void fcheck(blk *bp, finfo *fip);
void ccheck(blk *bp, finfo *fip);
