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
char *nextdev();
void af_open();
void af_close();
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
// Metadata items: the reading passes' reader (the writer is in create.h).
int read_md(void *buffer, int length);

// ---- archive: double-buffered I/O and read-back (later)

void update_einfo();
void dbl_done();
long maxshmsize();

// ---- crypto: archive encryption (crypt.h)

void set_crypto_key(const char *key);
void encryption_init();

// Headers of modules that have replaced their stand-ins:
#include "params.h"
#include "signals.h"
#include "operator.h"
#include "syscalls.h"
#include "fileinfo.h"
#include "dates.h"
#include "commands.h"
#include "argsplit.h"
#include "namecache.h"
#include "walk.h"
#include "select.h"
#include "patterns.h"
#include "translate.h"
#include "create.h"
#include "estimate.h"
