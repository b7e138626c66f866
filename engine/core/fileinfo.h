// The engine's stat record and the record of a file in flight.
#pragma once
#include <cstdint>
#include <sys/time.h>

struct bstat {
    int32_t bst_mode;
    uint32_t bst_ino;
    uint32_t bst_dev;
    uint32_t bst_rdev;
    uint32_t bst_nlink;
    uint32_t bst_uid, bst_gid;
    uint64_t bst_size;
    uint32_t bst_blksize, bst_blocks;
    uint32_t bst_aclcnt;
    int32_t bst_atime, bst_mtime, bst_ctime;
    int32_t bst_mflags;
    int32_t bst_btime;
    int32_t bst_fctime;
    uint32_t bst_flags;
    unsigned char bst_finderinfo[32];
};

// Buffered-read state of a file in flight.
struct read_state {
    int bufcount;
    int bufsize;
    char *buf;
    char *ptr;
    int io_blocksize;
    int EOF_flag;
    int errnum;
};

struct finfo {
    bstat *bstatp;
    char *fname;
    char *tran_name;
    char *lname;
    char *bname1;
    char *bname2;
    char *bname3;
    int fildes;
    read_state rd;
    uint32_t flba;
    uint32_t alba;
    uint32_t chkerrs;
    uint32_t fi_flags;
    int type;
    uint64_t zsize;
    int too_big;
    uint32_t fseq;
    uint32_t io_timeout;
    int io_wait;
    uint32_t open_timeout;
    int open_retries;
    int needs_reset;
    int XNameBufBytesLeft;
    const char *skip_reason;
    int skip_msg_flag;
    uint64_t bytes_done;
    struct timeval next_update;
    unsigned char attrflags[32];
    void *stream;
    // The stream operations follow here (set by the stream open).
};

// fi_flags bits
enum {
    FI_CHKERR = 1, FI_SEQERR = 2, FI_EXTZ = 8, FI_COMPRESS = 16, FI_LONGNAME = 32,
    FI_LONGLINK = 64, FI_RAWDEV = 128, FI_ZLIB = 256, FI_INHDR = 512, FI_ARCHCAT = 1024,
};

void finfo_init(finfo *fip, char *name, bstat *bsp);
