// Archive block I/O: a buffer of bufsize bytes holds a group of blocks;
// block addresses count across volumes and map onto groups, volumes and
// device positions.  Blocks are stamped with their volume and checksum only
// when their buffer goes to the device.
#pragma once

#include <cstdint>

struct blk;
struct finfo;

extern blk* blocks;                 // the buffer, bufsize bytes
extern int lbi;                     // current block in the buffer, -1 when none
extern long grp;                    // group held in the buffer
extern long GroupStartBlkAddr;      // archive address of the buffer's first block
extern long VolumeStartBlkAddr;     // archive address of the volume's first block
extern long ArchPhysBlkAddr;        // blocks transferred on this volume so far
extern int volume, lastvolume;
extern int normal_eov, premature_eov;
extern int data, buf_dirty;
extern int reading, pipe_io, seekflag;
extern int trans_dbl, wdblinit;
extern int first;
extern int tries, firsterrno, recursions;
extern int write_count;
extern uint64_t lba_estimate;
extern long vol_estimate;
extern long position;

extern int32_t (*ar_tell)();
int32_t _ar_tell();
int _ar_vol();

void ar_open();
void ar_close();
blk* ar_seek(long n, int relative);
blk* ar_next();
blk* lba_seek(long n);
void ar_read(finfo* fip);
void ar_write(finfo* fip, const char* magic);
void ar_sync();
// Writes out the buffers a pipe's piece holds (see wpipe).
void ar_flush_piece();
// The same on the way out after a signal: only what the reader takes within
// ms milliseconds goes out.
void ar_flush_piece_briefly(int ms);
void ar_write_nulls(int n);
int ar_ispipe();
// The archive open is a plain file of this system: its last buffer may be
// shorter than ours when it was written with smaller buffers.
bool regular_archive();
// Whether a read that moved fewer bytes than asked for (and err) is the end
// of the archive's data rather than a failure: a plain file's last buffer.
bool short_read_ends_archive(int err);
int last_vol();
void ar_estimate(uint32_t hi, uint32_t lo);

void allocate();
void deallocate();
void new_bufsize(unsigned n);
unsigned long adj_msize(unsigned long n);
void setsize(unsigned long n);
void setsize_rpc(long n);  // setsize as a call the double-buffering child runs

bool do_open(int vol);
void af_open();
void af_close();
// The archive closed while the device's format command runs, then opened
// again; true when the command succeeded.
int s_format();
int afile_open(int oflags, int mode);
void open_std();
int mountcmd(const char* device);
void unmountcmd(int reason);
void eject_media();
void reload(const char* pass);

// Positions the device k blocks into the volume; again: even when the
// count says it is there.
void phys_seek(long k, bool again = false);
void rgrp();
void wgrp();
void patch_buffer(blk* buffer, int count);
// The volume and checksum of each block, for a buffer that is encrypted
// already (a buffer tried again; the double-buffering child stamps again
// what the engine sent).
void stamp_volume(blk* buffer, int count);
void do_swap();
// Whether blocks of the archive being read follow the current one, as far
// as can be seen without reading on: in the buffer, and for a plain file
// in the blocks behind it.
bool ar_archive_follows();
int blocks_per_buffer();

void QFA_update(int fd);
long QFA_tell();
void QFA_seek(int fd, long pos);
void QFA_use_scsi();

bool seekable(const char* name, int n);
bool raw_tape();
// The archive is a tape (raw or through the driver), whose reads give one
// record each.
bool tape_archive();
bool ejectable();
bool needshmcopy();

// Back to the state of a fresh process (tests open many archives in one).
void reset_blockio();
