// The engine's stat record and the record of a file in flight.
#pragma once
#include <fcntl.h>
#include <cstdint>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

// bst_mflags: file-system facts stored with every entry.
enum {
    MF_ANY = 0x01,       // any flag below is set
    MF_NETWORK = 0x02,   // network or virtual file system (with MF_VIRTUAL)
    MF_VIRTUAL = 0x04,
    MF_CDROM = 0x08,     // compact-disc file system
    MF_PSEUDO = 0x10,    // the file system has no blocks at all
    MF_ROOTFS = 0x20,    // on the root file system
    MF_SPARSE = 0x40,    // sparse regular file
};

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
    // Whole seconds as the file system gives them: the archive's fields
    // hold 32 bits, but a time put back on a file must be its own.
    int64_t bst_atime, bst_mtime, bst_ctime;
    int32_t bst_mflags;
    int32_t bst_btime;
    int32_t bst_fctime;
    uint32_t bst_flags;
    unsigned char bst_finderinfo[32];
    // Sub-second parts of the times, so that a time put back is exact and a
    // change within the same second is seen.
    int32_t bst_atime_ns, bst_mtime_ns;
    // ... and of the change time, which an incremental run compares with
    // the backup stamp's.
    int32_t bst_ctime_ns;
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

struct finfo;

// Operations of the per-file stream (plain, zlib or external compressor),
// set by the stream open.
typedef int (*fstream_flush_fn)(finfo *fip);
typedef int (*fstream_close_fn)(finfo *fip);
typedef long (*fstream_read_fn)(finfo *fip, char *buf, unsigned len);
typedef long (*fstream_write_fn)(finfo *fip, const char *buf, unsigned len);
typedef long (*fstream_test_fn)(finfo *fip, const char *buf, unsigned len);
typedef long (*fstream_diff_fn)(finfo *fip, const char *buf, unsigned len);
typedef int (*fstream_error_fn)(finfo *fip);
typedef int (*fstream_eof_fn)(finfo *fip);
typedef uint64_t (*fstream_total_fn)(finfo *fip);

struct finfo {
    struct bstat *bstatp;
    char *fname;
    char *tran_name;
    char *lname;
    char *bname1;
    char *bname2;
    char *bname3;
    int fildes;
    // Extraction makes the entry as the name `xname` in its folder, held
    // open by the pass on `xdir` (AT_FDCWD: a name in the current folder;
    // -1: the folder is not there). Without an xname, the entry is reached
    // as fname from the current folder.
    int xdir;
    const char *xname;
    // The walk found the entry readable just before handing it on, so the
    // create pass need not ask again before it opens the file.
    bool read_granted;
    // Opened without touching the access time: nothing to put back.
    bool noatime;
    // The status the file's descriptor gave once its stated size was read.
    bool after_known;
    int64_t after_mtime, after_ctime;
    int32_t after_mtime_ns;
    // The descriptor the create pass keeps after reading, for the backup
    // stamp once the entry is in the archive.
    int held_fd;
    // The device and inode in full, as the stat of the entry gave them (the
    // record keeps 32 bits of each).
    bool ident_known;
    uint64_t ident_dev, ident_ino;
    // ... and its birth time, where the file system keeps one.
    bool birth_known;
    int64_t birth;
    // The create pass read the file's attributes through the descriptor its
    // data are read with (or one of the name found to be that file), and
    // whether it has a resource fork.
    bool attrs_through_fd;
    bool has_fork;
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
    fstream_flush_fn fflush;
    fstream_close_fn fclose;
    fstream_read_fn fread;
    fstream_write_fn fwrite;
    fstream_test_fn ftest;
    fstream_diff_fn fdiff;
    fstream_error_fn ferror;
    fstream_eof_fn feof;
    fstream_total_fn io_total;
};

// Where the entry is reached: the folder and the name in it (see xdir).
inline int fip_dir(const finfo *fip)
{
    return fip->xname ? fip->xdir : AT_FDCWD;
}

inline const char *fip_name(const finfo *fip)
{
    return fip->xname ? fip->xname : fip->fname;
}

// fi_flags bits
enum {
    FI_CHKERR = 1, FI_SEQERR = 2, FI_EXTZ = 8, FI_COMPRESS = 16, FI_LONGNAME = 32,
    FI_LONGLINK = 64, FI_RAWDEV = 128, FI_ZLIB = 256, FI_INHDR = 512, FI_ARCHCAT = 1024,
};

// A row of the file-system type table.
struct fs_info {
    int fstyp;
    const char *fstyp_name;
    int32_t mflags;
    int32_t clear_flags;
};
extern const fs_info fsi_poss[];
extern const int fsi_poss_count;

// Globals of the stat layer.
extern struct stat sbuf;   // stat buffer of the last bstat_path
extern bool sbuf_birth_asked;  // ... whether its birth time was asked for
extern bool sbuf_birth_known;  // ... and given
extern int64_t sbuf_birth;
extern dev_t rootfs_dev;   // device of "/"
extern dev_t cur_dev;      // device of the last file system seen
extern int32_t fsflags;    // its flags

void finfo_init(finfo *fip, char *name, struct bstat *bsp);
void print_skip_msg(finfo *fip);

// Stats the entry of a file record (and reads a symbolic link's target
// into lname); 1 when stat'ed, 0 on failure.
int fipstat(finfo *fip, int report);

// Whether a status taken through a descriptor (sx, with the birth time
// where the file system keeps one) shows what fipstat found of the entry:
// the same file (device, inode and birth), unchanged.
bool fip_same_status(const finfo *fip, const struct statx &sx);
// Whether that status is of the file fipstat found (device, inode and
// birth), changed since or not.
bool fip_same_file(const finfo *fip, const struct statx &sx);
// The entry's record, identity and birth time taken from that status of
// the file open on fd, in place of what fipstat found: the file the entry
// now is.
void fip_take_status(finfo *fip, int fd, const struct statx &sx);

// lstat of a path into an engine stat record with its file-system flags
// (the record is a static one when none is given); none on failure. The
// record type is also called bstat, hence the longer name.
struct bstat *bstat_path(const char *path, struct bstat *rec, int report);
void load_bstat(struct bstat *rec);
void set_fsflags(const char *path);
// stat (follow) or lstat without file-system flags; remote names fail.
struct bstat *bstat0(const char *path, struct bstat *rec, int report, int follow);
struct bstat *bstat_fl(const char *path, struct bstat *rec, int report);

// The file-system type name of a path ("" when unknown): the mount
// table's, or where /proc is not mounted, the name of its type's number
// (those of the file systems whose flags differ).
const char *fs_type_name(const char *path, char *buf, size_t size);

// ls-style mode text of 10 characters and a terminator.
void filemode(char *text, int32_t mode);

// 1 when the file's mode asks for mandatory locking (reported with report).
int lock_check(finfo *fip, int unused, int report);

// Forget the device facts (tests start from a fresh state).
void reset_fileinfo();
