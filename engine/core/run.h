// The run's own state beneath every pass: its statistics, the archive's file
// record, the letter of the pass now running, and the one exit routine.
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
    uint64_t sparse_seeks;  // zero pieces passed over; held at its largest, never wrapped
    int32_t last_alba_read, last_alba_written;
    int32_t fskipped;
    uint64_t total_blocks;
};

// Adds to a run's count; a count that would pass the largest value it holds
// stays there.
inline void count_up(uint64_t &count, uint64_t more)
{
    count = more > UINT64_MAX - count ? UINT64_MAX : count + more;
}

extern finfo afile;      // the archive itself
extern exe_info einfo;
extern exe_info *einfop;  // shared copy while double buffering is active
extern char qel_mode;     // letter of the pass now running, '?' before any
extern int32_t t_count;   // write count read in write-count mode, -1 until read

// The archive's volume now (-1 before the first). The archive's layer hands
// in its own as it is loaded.
extern int (*ar_vol)();

// What the services and the exit need done by the layers above them. The
// program's top hands these in as it is loaded; one not handed in is left
// out (the services on their own).
struct run_hooks {
    void (*stop_pass)();      // the pass's work left behind is settled, its threads stopped
    void (*flush_archive)();  // what the archive holds goes to its reader
    void (*flush_archive_briefly)(int ms);  // ... if the reader takes it within ms
    void (*gather_counts)();  // the double-buffering child's counts into einfo
    void (*summary)();        // the execution summary
    void (*end_helpers)();    // the double-buffering child learns the run is over
    // What the pass made for itself in its target goes (the private folders
    // of extraction), by until_ms of the monotonic clock (0: no limit), what
    // stays named in the remove log; with `times`, the folder times waiting
    // are then put on, if time is left.
    void (*leave_target)(long until_ms, bool times);
};
extern run_hooks hooks;

[[noreturn]] void done();
