// The archive device's operation table: the system layer's timed calls go
// through the ad_ pointers, which this module points at the remote, the
// SCSI tape or the plain operations.
#include "devices.h"

#include <unistd.h>

#include <vector>

#include "options.h"
#include "remote.h"
#include "scsitape.h"
#include "syscalls.h"

long (*mt_tell)(int) = MTIO_tell;
int (*mt_seek)(int, long) = MTIO_seek;

static ad_kind current = AD_LOCAL;

static std::vector<const ad_device_set*>& registered()
{
    static std::vector<const ad_device_set*> sets;
    return sets;
}

void ad_register(const ad_device_set* set) { registered().push_back(set); }

ad_kind ad_current() { return current; }

static void remote_table()
{
    ad_open = rmtopen;
    ad_read = rmtread;
    ad_write = rmtwrite;
    ad_lseek = rmtlseek;
    ad_close = rmtclose;
    ad_access = rmtaccess;
    ad_ioctl = rmtioctl;
    ad_creat = rmtcreat;
    ad_dup = rmtdup;
    ad_fcntl = rmtfcntl;
    ad_isatty = rmtisatty;
}

// The tape set replaces only the calls that move data or the head; the
// others stay the plain ones.
static void tape_table()
{
    ad_local();
    ad_open = osx_open;
    ad_read = osx_read;
    ad_write = osx_write;
    ad_lseek = osx_lseek;
    ad_close = osx_close;
    ad_access = osx_access;
}

int ad_setup(const char* name)
{
    for (const ad_device_set* set : registered()) {
        if (name != nullptr && set->claims(name)) {
            ad_local();
            set->install();
            current = AD_LOCAL;
            return 1;
        }
    }
    if (_rmt_dev(name)) {
        rmt_prefer_shell(info.qel_rmtsh);
        remote_table();
        current = AD_REMOTE;
        return 1;
    }
    if (is_apple_tape(name)) {
        tape_table();
        current = AD_SCSITAPE;
        return 1;
    }
    ad_local();
    current = AD_LOCAL;
    return 0;
}
