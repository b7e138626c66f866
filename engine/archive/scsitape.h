// Tape drives named tape0-tape9 (rewound at open and close) and
// ntape0-ntape9 (left where they are), driven with SCSI stream commands
// through the platform's SCSI task interface; the digit picks the drive.
// One drive is open at a time; its descriptor is 0, which the other
// operations ignore.
#pragma once

#include <sys/types.h>

bool is_apple_tape(const char* name);

int osx_open(const char* name, int oflags, ...);
ssize_t osx_read(int fd, void* buf, size_t count);
ssize_t osx_write(int fd, const void* buf, size_t count);
off_t osx_lseek(int fd, off_t offset, int whence);
int osx_close(int fd);
int osx_access(const char* name, int mode);

// 0, -1 when the command could not be issued, 2 when the drive refused it.
int osx_rewind();
// The write-protect bit (128 or 0), -1 when the mode data cannot be read.
int osx_writeprotect();
// The drive's block length, 0 for variable-length blocks.
int osx_blksize();

// Quick file access on the open drive: the current block (0 when unknown),
// and positioning to a block (0 done, 1 failed).
long MTIO_tell(int fd);
int MTIO_seek(int fd, long block);

// A double-buffering child took the drive over: this process lets go of it
// without sending the drive anything.
void osx_release();
