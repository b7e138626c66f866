// The engine's run order, run statistics and the one exit routine.
#pragma once
#include <cstdint>

#include "fileinfo.h"

// Run statistics; the double-buffering child shares a copy through einfop.
struct exe_info {
    int32_t done_flag;
    int32_t done_writing;
    int32_t done_reading;
    int32_t warnings;
    int32_t errors;
    uint64_t breads;
    uint64_t bwrites;
    uint64_t est_blocks;
    int32_t rsoft, wsoft, rhard, whard;
    int32_t chkerr;
    int32_t zmin, zmax;
    uint64_t filebytes;
    uint64_t zfilebytes;
    uint64_t eff_bwrites;
    int32_t reg_files_read, spec_files_read, reg_files_written, spec_files_written;
    int32_t diff_count;
    int32_t sparse_seeks;
    int32_t last_alba_read, last_alba_written;
    int32_t fskipped;
    uint64_t total_blocks;
};

struct blk;

extern finfo afile;      // the archive itself
extern exe_info einfo;
extern exe_info *einfop;  // shared copy while double buffering is active
extern char qel_mode;     // letter of the pass now running, '?' before any
extern int32_t t_count;   // write count read in write-count mode, -1 until read

// Runs the engine on a command line and never returns.
[[noreturn]] void qel_main(int argc, char **argv);
[[noreturn]] void done();
void summary();
void info_only();
void TryExtractingArchCat(blk *bp, finfo *fip);
int mode_okay();
