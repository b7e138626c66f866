// Volumes, media changes and I/O error recovery.
#pragma once

#include <cstdint>

extern uint32_t fseqnum;  // highest entry sequence already reported as lost
extern int new_device;    // a device not opened yet was named: at start, or by the operator at a change
extern unsigned long prev_msize_blks;  // the media size before an automatic adjustment

// Changes to volume vol (from 0); who names the caller.
void switch_media(int vol, const char* who);
// Asks for volume vol (from 0); true when the operator named a new device.
bool new_arfile(int vol);
void check_vol();
// The operator's choice after a failed volume check; answer presets it.
void bad_vol(int vol, const char* answer);
void qfwrite();
// -1 the medium could not be read, 1 it holds an archive, 0 it does not.
int overwrite_check();
// 1: try the transfer again; 0: the buffer is given up.
int recover(int count, int err, int reading);
int inerr_recover(int count, int err);
// Whether the recovery would only try again, where it is, a read that
// failed with err and moved nothing, after the tries made so far: the
// double-buffering child, which cannot end the volume of a reading pass,
// makes those tries itself and hands the engine a read that still fails.
bool retry_failed_read(int err);
int outerr_recover(int count, int err);
void dupdate(long vol);
void infer_end(int reason);
void r_phys_seek(long k);
void harderror(long pos, int reading, int count);
// The blocks of the write being recovered, when they are not in the
// archive buffer (the double-buffering child writes from shared memory);
// none: the archive buffer.
struct blk;
void recover_from(const blk* buffer);

// Back to the state of a fresh process (tests).
void reset_volumes();
