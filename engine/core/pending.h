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
#include "params.h"
#include "signals.h"
#include "operator.h"
#include "syscalls.h"
#include "fileinfo.h"
#include "dates.h"
#include "commands.h"
#include "argsplit.h"
#include "namecache.h"
#include "block.h"
#include "blockio.h"
#include "doublebuffer.h"
#include "readback.h"
#include "volumes.h"
