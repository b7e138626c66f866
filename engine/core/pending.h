// Calls into modules that are not in the tree yet, with minimal stand-ins in
// pending.cpp. Each section names the module that will provide it. When that
// module lands it deletes its section here and its stand-ins in pending.cpp,
// and adds an #include of its own header at the end of this file, so that
// every caller keeps compiling unchanged.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "fileinfo.h"

// ---- services: device and global parameter tables (params.h)

struct ar_device {
    int32_t dv_fd;
    char *dv_dev;
    char *dv_devname;
    char *dv_fmtcmd;
    char *dv_rmtsh, *dv_rmtsvr;
    int32_t dv_flags;
    uint32_t dv_msize_blks;
    int32_t dv_shmmax, dv_shmall;
    uint32_t dv_bsize;
    uint32_t dv_asbufsize;
    uint32_t dv_maxbsize, dv_minbsize;
    uint32_t dv_blocksize;
    int32_t dv_endnulls;
    uint32_t dv_shmseg;
    int32_t dv_seek;
    int32_t dv_prerr, dv_pwerr, dv_zrerr, dv_zwerr, dv_frerr, dv_fwerr, dv_wperr, dv_ederr;
    int32_t dv_openretries;
    uint32_t dv_iotimeout;
    int32_t dv_iowait;
    uint32_t dv_opentimeout;
    int32_t dv_maxrewindtime, dv_minrewindtime;
    char *dv_resetcmd, *dv_rfmcmd, *dv_wfmcmd, *dv_retencmd, *dv_positioncmd, *dv_locatecmd,
        *dv_rewindcmd, *dv_ejectcmd;
    uint32_t dv_minqfaseek;
};

struct raw_device;

ar_device *get_ardp(const char *name);  // also applies the global parameters
void global_parm_check();
void FreeQelRawTable();
raw_device *GetRawDev(const char *path);
void AddRawDevice(raw_device *rdp);
void show_parms();
void show_errno();
char *fgetlr(char *buf, int size, FILE *fp);

// ---- services: operator terminal, signals, time-outs (operator.h, signals.h)

void catch_termsigs();
void child_exit_dispatcher(int sig);
void tty_printf(const char *fmt, ...);
void tty_flush();
int tty_read(char *buf, int size);

// ---- services: system-call layer (syscalls.h)

typedef void (*sig_handler)(int);
sig_handler s_signal(int sig, sig_handler handler);
[[noreturn]] void s_exit(int status);
const char *MB_str(unsigned long blocks, int with_unit);
const char *GB_str(unsigned long blocks, int with_unit);
// finfo_init is declared in fileinfo.h.

// ---- services: dates and name caches (dates.h, namecache.h)

void ur_init();
void gp_init();
const char *ur_gname(uint32_t uid);
int ur_guid(const char *name);  // -1 when unknown
const char *gp_gname(uint32_t gid);
time_t date(const char *text, int *ok);
void filemode(char *out, int mode);

// ---- select: tree and walk (walk.h, select.h)

int nextname(char *buf, int size);
char *path_normalize(char *path, int level);
void tree_add(const char *name);
const char *namelink(const char *text);

// ---- select: patterns and path translation (patterns.h, translate.h)

void read_tran_table(const char *path);
int add_tran_pair(const char *path, const char *tran);
void show_tran_table();
void read_xpat();
void exclude_path(const char *pattern);

// ---- services: what the block layer calls (syscalls.h, operator.h, commands.h)

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

extern off_t (*ad_lseek)(int fd, off_t offset, int whence);
extern int (*ad_close)(int fd);
ssize_t ad_readt(int fd, void *buf, size_t len, unsigned seconds);
ssize_t ad_writet(int fd, const void *buf, size_t len, unsigned seconds);
int ad_opentr(const char *path, int flags, mode_t mode, unsigned seconds, int retries);
inline unsigned s_sleep(unsigned seconds) { return sleep(seconds); }
inline int s_dup(int fd) { return dup(fd); }
inline int s_fstat(int fd, struct stat *st) { return fstat(fd, st); }
inline int s_stat(const char *path, struct stat *st) { return stat(path, st); }
inline int s_access(const char *path, int mode) { return access(path, mode); }
inline uid_t s_geteuid() { return geteuid(); }
int s_system(const char *cmd, unsigned seconds);
int s_resetdev(ar_device *dev);

// ---- devices: the archive device's operation table (devices.h)

int ad_setup(const char *name);
extern long (*mt_tell)(int fd);
extern int (*mt_seek)(int fd, long block);

// ---- archive passes: create, estimate, reading, extraction (later)

void estimate();
void create();
void inspect();
void table();
void extract();
void diff();
struct blk;
typedef void (*scan_handler)(blk *bp, finfo *fip);
void scan(scan_handler handler);
int forcebuffer();
void xregfile(blk *bp, finfo *fip);
int pcreat(const char *path, int mode);
void set_raw_geometry(int64_t offset, uint32_t blksize);  // curr_raw_dev of the create pass
void read_info();
void sanity();
void LabelBlk(blk *bp);

// ---- crypto: archive encryption (crypt.h)

void set_crypto_key(const char *key);
void encryption_init();
void encrypt_block(blk *buffer);
void decrypt_block(blk *buffer);

// Headers of modules that have replaced their stand-ins:
#include "block.h"
#include "blockio.h"
#include "doublebuffer.h"
#include "readback.h"
#include "volumes.h"
