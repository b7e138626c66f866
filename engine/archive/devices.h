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

// A set of device operations that a test build of the engine adds (a
// device that fails on purpose); a registered set that claims the name is
// chosen before the others, and `install` fills the ad_ operations. Its
// descriptors are this system's.
struct ad_device_set {
    bool (*claims)(const char* name);
    void (*install)();
};
void ad_register(const ad_device_set* set);

// Quick file access: where the drive is, and positioning it.
extern long (*mt_tell)(int fd);
extern int (*mt_seek)(int fd, long block);
