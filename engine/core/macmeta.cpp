// Mac OS file metadata through the attribute calls and the named fork.
#include "macmeta.h"

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "fileinfo.h"
#include "macattr.h"
#include "messages.h"
#include "select.h"
#include "syscalls.h"

md_io md_ops;


std::string fork_path(const char *path)
{
    return std::string(path) + namedfork_suffix;
}

namespace {

constexpr unsigned FORK_OPEN_SECONDS = 15;
constexpr unsigned FORK_IO_SECONDS = 15;
constexpr int FORK_READ_PIECE = 1000;
constexpr int FORK_WRITE_PIECE = 1074;

// File-system flags of network and virtual file systems, whose forks are
// not saved unless bit 128 says otherwise.
constexpr int32_t NO_FORK_BITS = 0x01 | 0x02;
constexpr int32_t FORK_ANYWAY_BIT = 0x80;

attrlist common_attrs(uint32_t bits)
{
    attrlist al{};
    al.bitmapcount = ATTR_BIT_MAP_COUNT;
    al.commonattr = bits;
    return al;
}

struct finder_read_buf {
    uint32_t length;
    attr_timespec crtime;
    unsigned char finderinfo[32];
} __attribute__((packed));
static_assert(sizeof(finder_read_buf) == 44);

struct finder_write_buf {
    attr_timespec crtime;
    attr_timespec bkuptime;
    unsigned char finderinfo[32];
} __attribute__((packed));
static_assert(sizeof(finder_write_buf) == 48);

struct bkup_read_buf {
    uint32_t length;
    attr_timespec bkuptime;
} __attribute__((packed));
static_assert(sizeof(bkup_read_buf) == 12);

// The fork is read through the descriptor the pass read the file's data
// with, where it holds one: that very file, reached without a name or /proc.
int backup_old_rsrc(finfo *fip)
{
    const bstat *b = fip->bstatp;
    if (!S_ISREG((mode_t)b->bst_mode))
        return 0;
    if ((b->bst_mflags & NO_FORK_BITS) == NO_FORK_BITS && !(b->bst_mflags & FORK_ANYWAY_BIT))
        return 0;
    // Most files have no fork: the attribute names read through the
    // descriptor the data are read with tell, and otherwise one length
    // query by the name (which the names the walk listed answer without a
    // call) spares the timed open and read of an empty one, which would
    // archive nothing either.
    ssize_t length = fip->attrs_through_fd ? (ssize_t)fip->has_fork : s_forklength(fip->fname);
    if (length == 0)
        return 0;
    std::string fork = fork_path(fip->fname);
    int fd = length < 0                ? -1
             : fip->held_fd >= 0       ? s_open_fork(fip->held_fd, AT_FDCWD, fip->fname, O_RDONLY)
                                       : s_opent(fork.c_str(), O_RDONLY, 0, FORK_OPEN_SECONDS);
    if (fd < 0) {
        qel_message(18, fork.c_str());
        return -1;
    }
    bool opened = false;
    char piece[FORK_READ_PIECE];
    ssize_t n;
    while ((n = s_readt(fd, piece, sizeof piece, FORK_IO_SECONDS)) > 0) {
        if (!opened) {
            md_ops.start(MD_RSRC);
            opened = true;
        }
        md_ops.write(piece, (int)n);
    }
    int e = errno;
    s_close(fd);
    if (opened)
        md_ops.finish(1);
    if (n < 0) {
        errno = e;
        qel_message(18, fork.c_str());
        return -1;
    }
    return 1;
}

int restore_old_rsrc(int file, int dir, const char *name)
{
    // The file is held open by extraction: its fork is opened at once, no
    // time-out.
    int fd = s_open_fork(file, dir, name, O_WRONLY);
    if (fd < 0) {
        int e = errno;
        read_rest();
        errno = e;
        return -1;
    }
    char piece[FORK_WRITE_PIECE];
    int n;
    int rc = 0;
    int e = 0;
    while ((n = md_ops.read(piece, sizeof piece)) > 0) {
        // The item is read to its end whatever happens, so the pass stays
        // in step with the archive.
        if (rc == 0 && s_writet(fd, piece, (size_t)n, FORK_IO_SECONDS) != n) {
            rc = -1;
            e = errno ? errno : EIO;
        }
    }
    // The close stores the fork into the file.
    if (s_close(fd) != 0 && rc == 0) {
        rc = -1;
        e = errno;
    }
    errno = e;
    return rc;
}

} // namespace

int backup_finder_attributes(const char *path, bstat *rec)
{
    attrlist al = common_attrs(ATTR_CMN_CRTIME | ATTR_CMN_FNDRINFO);
    finder_read_buf buf{};
    attr_begin_entry(path);
    int rc = s_getattrlist(path, &al, &buf, sizeof buf, FSOPT_NOFOLLOW);
    if (rc != 0)
        return rc;
    if (buf.length != sizeof buf)
        return -1;
    rec->bst_fctime = buf.crtime.tv_sec;
    memcpy(rec->bst_finderinfo, buf.finderinfo, sizeof rec->bst_finderinfo);
    rec->bst_btime = (int32_t)s_time(nullptr);
    return 0;
}

int backup_file_attributes(finfo *fip, int fd, const std::string *names)
{
    int32_t crtime;
    unsigned char finderinfo[32];
    bool fork;
    attr_birth birth{fip->birth_known, fip->birth};
    if (attr_read_open_file(fd, names ? names->data() : nullptr, names ? names->size() : 0, birth,
                            &crtime, finderinfo, &fork) != 0)
        return -1;
    bstat *rec = fip->bstatp;
    rec->bst_fctime = crtime;
    memcpy(rec->bst_finderinfo, finderinfo, sizeof rec->bst_finderinfo);
    rec->bst_btime = (int32_t)s_time(nullptr);
    fip->attrs_through_fd = true;
    fip->has_fork = fork;
    return 0;
}

int set_backup_time(const char *path, const bstat *rec)
{
    attrlist al = common_attrs(ATTR_CMN_BKUPTIME);
    attr_timespec when{rec->bst_btime, 0};
    return s_setattrlist(path, &al, &when, sizeof when, FSOPT_NOFOLLOW);
}

static int read_backup_time(int dir, const char *path, bstat *rec, unsigned long options)
{
    attrlist al = common_attrs(ATTR_CMN_BKUPTIME);
    bkup_read_buf buf{};
    int rc = s_getattrlist(dir, path, &al, &buf, sizeof buf, options);
    rec->bst_btime = rc == 0 ? buf.bkuptime.tv_sec : 0;
    return rc;
}

int Getbackuptime(const char *path, bstat *rec)
{
    return read_backup_time(AT_FDCWD, path, rec, 0);
}

int Getbackuptime(int dir, const char *name, bstat *rec)
{
    return read_backup_time(dir, name, rec, FSOPT_NOFOLLOW);
}

int Getbackupstamp(const char *path, bstat *rec, backup_stamp *stamp)
{
    int rc = attr_read_backup_stamp(path, stamp);
    if (rc != 0)
        *stamp = backup_stamp{};
    rec->bst_btime = stamp->kind == STAMP_NONE ? 0 : (int32_t)stamp->seconds;
    return rc;
}

uint64_t backup_place(const char *path)
{
    // FNV-1a: the hash only has to tell one path of a tree from another.
    uint64_t h = 14695981039346656037ull;
    for (const unsigned char *p = (const unsigned char *)path; *p; p++)
        h = (h ^ *p) * 1099511628211ull;
    return h;
}

bool backup_stamp_request(const finfo *fip, stamp_request *req)
{
    const bstat *b = fip->bstatp;
    *req = stamp_request{};
    if (!attr_prepare_stamp(fip->fname, (mode_t)b->bst_mode, req))
        return false;
    req->ctime_sec = b->bst_ctime;
    req->ctime_nsec = b->bst_ctime_ns;
    if (S_ISDIR((mode_t)b->bst_mode)) {
        req->has_place = true;
        req->place = backup_place(fip->fname);
        req->carried = select_carries_folder(fip->fname);
    }
    return true;
}

int stamp_backup(int fd, const char *path, const stamp_request &req)
{
    return attr_stamp(fd, path, req);
}

int unstamp_backup(int fd, const char *path)
{
    return fd >= 0 ? attr_unstamp_open_file(fd) : attr_unstamp(path);
}

static int set_finder_attributes(int dir, const char *name, const bstat *rec)
{
    attrlist al = common_attrs(ATTR_CMN_CRTIME | ATTR_CMN_BKUPTIME | ATTR_CMN_FNDRINFO);
    finder_write_buf buf{};
    buf.crtime = {rec->bst_fctime, 0};
    buf.bkuptime = {rec->bst_btime, 0};
    memcpy(buf.finderinfo, rec->bst_finderinfo, sizeof buf.finderinfo);
    return s_setattrlist(dir, name, &al, &buf, sizeof buf, FSOPT_NOFOLLOW);
}

int restore_finder_attributes(const char *path, const bstat *rec)
{
    return set_finder_attributes(AT_FDCWD, path, rec);
}

int restore_finder_attributes(int file, const bstat *rec)
{
    return set_finder_attributes(file, "", rec);
}

int backup_metadata(finfo *fip)
{
    return backup_old_rsrc(fip);
}

int restore_metadata(int file, int dir, const char *name, uint32_t type)
{
    if (type == MD_RSRC)
        return restore_old_rsrc(file, dir, name);
    return read_rest();
}

int read_rest()
{
    char piece[FORK_READ_PIECE];
    int n;
    while ((n = md_ops.read(piece, sizeof piece)) > 0) {
    }
    return n;
}
