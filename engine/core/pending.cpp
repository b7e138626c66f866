// Minimal stand-ins for modules not in the tree yet; see pending.h. Each
// section names its module and goes away when that module lands.
#include "pending.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <pwd.h>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "driver.h"
#include "options.h"

// ---- blocks: block format (block)

const char *archive_id(blk *)
{
    static char id[13];
    snprintf(id, sizeof id, "%08lx%04x", (unsigned long)info.qel_time & 0xffffffffUL,
             (unsigned)info.qel_pid & 0xffff);
    return id;
}

// ---- blocks: block I/O (blockio)

int volume = -1;
static int32_t stand_in_tell() { return 0; }
static int stand_in_vol() { return 0; }
int32_t (*ar_tell)() = stand_in_tell;
int (*ar_vol)() = stand_in_vol;
int last_vol() { return 0; }
long position;
void QFA_update(int) {}

static std::vector<std::string> device_cycle;
static size_t current_device;

char *firstdev()
{
    current_device = 0;
    return device_cycle.empty() ? nullptr : device_cycle[0].data();
}

char *nextdev()
{
    if (current_device + 1 >= device_cycle.size()) {
        current_device = device_cycle.size();
        return nullptr;
    }
    return device_cycle[++current_device].data();
}

void af_open() {}
void af_close() {}

void savedev(const char *name)
{
    device_cycle.emplace_back(name);
    info.devices++;
}

int64_t getsize(const char *text, int64_t unit)
{
    char *end = nullptr;
    int64_t n = strtoll(text, &end, 0);
    int64_t mult = 1;
    switch (end && *end ? (*end | 0x20) : 0) {
    case 'k': mult = 1024; break;
    case 'm': mult = 1048576; break;
    case 'g': mult = 1073741824; break;
    case 'b': mult = 2048; break;
    default: break;
    }
    if (mult != 1 && mult != 2048 && end[1] && (end[1] | 0x20) == 't')
        mult = mult == 1024 ? 1000 : mult == 1048576 ? 1000000 : 1000000000;
    if (unit <= 0)
        unit = 1;
    return unit > mult ? n / (unit / mult) : n * (mult / unit);
}

void reload(const char *) {}
void ar_open() {}
void ar_close() {}

// ---- archive passes (later)

void inspect() {}
void table() {}
void extract() {}
void diff() {}
void scan(scan_handler) {}
int forcebuffer() { return 0; }
void xregfile(blk *, finfo *) {}

int pcreat(const char *path, int mode)
{
    return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}
int read_md(void *, int) { return 0; }

// Written whole, holes and all, until extraction writes sparse files.
int write_sparse(finfo *fip, const char *buf, int n, int)
{
    return (int)write(fip->fildes, buf, n);
}

void reset_times(finfo *) {}

// ---- archive: double-buffered I/O and read-back (later)

void update_einfo() {}
void dbl_done() {}
long maxshmsize() { return 0; }

// ---- crypto: archive encryption (crypt)

void set_crypto_key(const char *) {}
void encryption_init() {}
