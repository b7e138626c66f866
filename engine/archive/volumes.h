// Volumes, media changes and I/O error recovery.
#pragma once

#include <cstdint>

extern uint32_t fseqnum;  // highest entry sequence already reported as lost
extern int new_device;    // the operator named a new device at the last change
extern unsigned long prev_msize_blks;

void switch_media(int vol, const char* who);
bool new_arfile(int vol);
void check_vol();
void bad_vol(int vol, const char* answer);
void qfwrite();
int overwrite_check();
int recover(int count, int err, int reading);
int inerr_recover(int count, int err);
int outerr_recover(int count, int err);
void dupdate(long vol);
void infer_end(int reason);
void r_phys_seek(long k);
void harderror(long pos, int reading, int count);
