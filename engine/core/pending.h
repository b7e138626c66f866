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

// ---- blocks: block format (block.h)

struct blkhdr { char h_bytes[256]; };
struct ar_hdr { char a_bytes[1792]; };
struct file_hdr { char f_bytes[1792]; };
struct meta_hdr { char m_bytes[1792]; };
struct blk {
    blkhdr hdr;
    union {
        ar_hdr ah;
        file_hdr fh;
        meta_hdr mh;
        char data[1792];
    };
};

const char *archive_id(blk *bp);  // 12 characters; a new id when bp is none

// ---- blocks: block I/O (blockio.h)

extern int volume;
extern int32_t (*ar_tell)();
extern int (*ar_vol)();
int last_vol();
extern long position;  // quick-file-access position, 0 when not in use
void QFA_update(int fd);
char *firstdev();
void savedev(const char *name);
int64_t getsize(const char *text, int64_t unit);
void reload(const char *pass);
void ar_open();
void ar_close();

// ---- archive passes: create, estimate, reading, extraction (later)

void inspect();
void table();
void extract();
void diff();
typedef void (*scan_handler)(blk *bp, finfo *fip);
void scan(scan_handler handler);
int forcebuffer();
void xregfile(blk *bp, finfo *fip);
int pcreat(const char *path, int mode);
int write_sparse(finfo *fip, const char *buf, int n, int last);
void reset_times(finfo *fip);

// ---- archive: double-buffered I/O and read-back (later)

void update_einfo();
void dbl_done();
long maxshmsize();

// ---- crypto: archive encryption (crypt.h)

void set_crypto_key(const char *key);
void encryption_init();

// Headers of modules that have replaced their stand-ins:
#include "create.h"
#include "estimate.h"
