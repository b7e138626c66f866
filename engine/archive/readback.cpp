// Read-back check of written volumes and speed reports.  Only devices of
// the device table are read back; until that check is built a volume is
// not read back, and no speed line is given.
#include "readback.h"

time_t io_start_time = 0;

void auto_scan(int, uint64_t, int) {}
void dauto_scan(long) {}
void speed_msg(uint64_t, int, int) {}

// Without an I/O child all counts are already in the run's own record.
void update_einfo() {}
