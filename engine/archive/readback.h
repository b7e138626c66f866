// Read-back check of written volumes and I/O speed reports.
#pragma once

#include <cstdint>
#include <ctime>

extern time_t io_start_time;  // when the archive was last opened

void auto_scan(int v, uint64_t n, int reason);
void dauto_scan(long pos);
void speed_msg(uint64_t n, int v, int print);
void update_einfo();
