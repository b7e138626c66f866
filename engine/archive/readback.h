// Read-back check of written volumes and I/O speed reports.
#pragma once

#include <cstdint>
#include <ctime>

struct blk;

extern time_t io_start_time;  // when the archive was last opened

// Speed of a span of blocks since the archive was opened.
struct io_stat {
    uint64_t blk_count;
    long time;          // seconds
    char time_str[32];  // "%ld:%02ld:%02ld"
    long kb_per_sec;
};
void calc_io_stats(io_stat* s);

// Reads volume v (from 1) back after n blocks were written to it.
void auto_scan(int v, uint64_t n, int reason);
// The same in the double-buffering child, for the volume it wrote last;
// the engine's count it is sent is not used.
void dauto_scan(long);
void speed_msg(uint64_t n, int v, int print);
// Sleeps while the device rewinds after n blocks.
void wait_for_rewind(uint64_t n);
void update_einfo();

// The read-back's own buffer and block getter; the overwrite check reads a
// medium's first block into the same buffer.
extern blk* scan_blocks;
extern unsigned scan_bufsize;
extern int scan_bufblks;
int get_scan_buf();  // 1 when the buffer is ready
void scan_setup(uint64_t n);
int scan_readbuf();
bool scan_getblk(blk** out);

// Back to the state of a fresh process (tests).
void reset_readback();
