// The comparison of an archive with the disk (mode d).
#pragma once

#include <cstdint>

struct blk;
struct finfo;

struct diff {
    uint32_t mask;
    const char *short_name;
    const char *long_name;
};

enum diff_bits : uint32_t {
    DIFF_MODE = 0x1, DIFF_INODE = 0x2, DIFF_HOSTDEV = 0x4, DIFF_RDEV = 0x8, DIFF_NLINK = 0x10,
    DIFF_UID = 0x20, DIFF_GID = 0x40, DIFF_SIZE = 0x80, DIFF_ATIME = 0x100, DIFF_MTIME = 0x200,
    DIFF_CONTENTS = 0x400, DIFF_SYMLINK = 0x800, DIFF_MISSING = 0x1000,
};

extern const struct diff diffs[];
extern const int diffs_count;
extern uint32_t diffs_found;  // the differences of the entry just compared

void diff();
void fverify(blk *bp, finfo *fip);
void diff_report(finfo *fip);
