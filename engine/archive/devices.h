// The archive device's operation table, chosen by the archive's name at
// every open: remote archives ([user@]host:/path), SCSI tape drives
// (tape0-9, ntape0-9), or the plain system calls for everything else.
#pragma once

// Fills the ad_ operations for the name; non-zero for a remote archive or
// a SCSI tape, whose descriptors are not the system's.
int ad_setup(const char* name);

// Which set the last ad_setup chose.
enum ad_kind { AD_LOCAL, AD_REMOTE, AD_SCSITAPE };
ad_kind ad_current();

// Quick file access: where the drive is, and positioning it.
extern long (*mt_tell)(int fd);
extern int (*mt_seek)(int fd, long block);
