// The engine's stat record with its file-system flags, the file-in-flight
// record, and the ls-style mode text.
#include "fileinfo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "messages.h"
#include "options.h"
#include "readahead.h"
#include "run.h"
#include "syscalls.h"

// The names the host reports; the Linux spellings of the same kinds of
// file system follow the classic ones.
const fs_info fsi_poss[] = {
    {-1, "autofs", 0x07, 0x11}, {-1, "NFS", 0x07, 0x11},   {-1, "nfs", 0x07, 0x11},
    {-1, "nfs3", 0x07, 0x11},   {-1, "nfsdyn", 0x07, 0x11}, {-1, "afpfs", 0x07, 0x11},
    {-1, "smbfs", 0x07, 0x11},  {-1, "tmpfs", 0x07, 0x11}, {-1, "devfs", 0x07, 0x11},
    {-1, "NFS", 0x07, 0x11},    {-1, "cdfs", 0x09, 0x11},  {-1, "HS", 0x09, 0x11},
    {-1, "ISO9660", 0x09, 0x11},
    {-1, "nfs4", 0x07, 0x11},   {-1, "cifs", 0x07, 0x11},  {-1, "smb3", 0x07, 0x11},
    {-1, "devtmpfs", 0x07, 0x11}, {-1, "iso9660", 0x09, 0x11}, {-1, "udf", 0x09, 0x11},
};
const int fsi_poss_count = sizeof fsi_poss / sizeof fsi_poss[0];

struct stat sbuf;
bool sbuf_birth_asked;
bool sbuf_birth_known;
int64_t sbuf_birth;
dev_t rootfs_dev;
dev_t cur_dev;
int32_t fsflags;
static bool rootfs_known;
static bool cur_dev_known;

void reset_fileinfo()
{
    rootfs_known = false;
    cur_dev_known = false;
    fsflags = 0;
}

void finfo_init(finfo *fip, char *name, struct bstat *bsp)
{
    memset(fip, 0, sizeof *fip);
    fip->bstatp = bsp;
    fip->fname = name;
    fip->fildes = -1;
    fip->xdir = AT_FDCWD;
    fip->held_fd = -1;
    fip->fi_flags = flags.Zflag ? FI_COMPRESS : 0;
    fip->skip_reason = nullptr;
    fip->skip_msg_flag = 0;
}

void print_skip_msg(finfo *fip)
{
    if (fip->skip_reason == nullptr || fip->skip_msg_flag)
        return;
    if (flags.vflag != 4 && flags.vflag != 5)
        return;
    qel_message(245, fip->fname, fip->skip_reason);
    einfo.fskipped++;
    fip->skip_msg_flag = 1;
}

// The type's name of the file systems the flags table knows, by the magic
// number statfs gives: where /proc is not mounted, no mount table is there
// to name it. (tmpfs and devtmpfs share one number, and their flags.)
static const char *type_of_magic(unsigned long magic)
{
    static const struct {
        unsigned long magic;
        const char *name;
    } types[] = {{0x0187, "autofs"},      {0x6969, "nfs"},     {0x517B, "smbfs"},
                 {0x01021994, "tmpfs"},   {0x1373, "devfs"},   {0x9660, "iso9660"},
                 {0xFF534D42, "cifs"},    {0xFE534D42, "smb3"}, {0x15013346, "udf"}};
    for (const auto &t : types)
        if (t.magic == magic)
            return t.name;
    return "";
}

// Mount table lines: "id parent major:minor root point options ... - type source ...".
const char *fs_type_name(const char *path, char *buf, size_t size)
{
    buf[0] = '\0';
    struct stat st;
    if (stat(path, &st) != 0)
        return buf;
    FILE *fp = fopen("/proc/self/mountinfo", "r");
    if (fp == nullptr) {
        struct statfs sf;
        if (statfs(path, &sf) == 0)
            copy(buf, type_of_magic((unsigned long)(uint32_t)sf.f_type), size);
        return buf;
    }
    char line[4096];
    while (fgets(line, sizeof line, fp)) {
        unsigned maj, min;
        if (sscanf(line, "%*u %*u %u:%u", &maj, &min) != 2)
            continue;
        if (makedev(maj, min) != st.st_dev)
            continue;
        const char *sep = strstr(line, " - ");
        if (sep == nullptr)
            continue;
        char type[256];
        if (sscanf(sep + 3, "%255s", type) == 1) {
            copy(buf, type, size);
            // Later mounts over the same device win, like the kernel's view.
        }
    }
    fclose(fp);
    return buf;
}

static void apply_fs_type(const char *type)
{
    for (int i = 0; i < fsi_poss_count; i++) {
        if (strcmp(fsi_poss[i].fstyp_name, type) == 0) {
            fsflags = (fsflags | fsi_poss[i].mflags) & ~(fsi_poss[i].clear_flags & ~1);
            return;
        }
    }
}

// Sets fsflags from what statfs (its result rc, its record sf) tells of path.
static void fsflags_from_statfs(int rc, const struct statfs &sf, const char *path)
{
    fsflags = 0;
    if (rc != 0) {
        qel_message(251, path);
        return;
    }
    if (sf.f_blocks == 0)
        fsflags = MF_PSEUDO | MF_ANY;
    char type[256];
    apply_fs_type(fs_type_name(path, type, sizeof type));
}

void set_fsflags(const char *path)
{
    struct statfs sf;
    int rc = s_statfs(path, &sf);
    fsflags_from_statfs(rc, sf, path);
}

static void fill_from_stat(struct bstat *rec, const struct stat *st)
{
    rec->bst_mode = (int32_t)st->st_mode;
    rec->bst_ino = (uint32_t)st->st_ino;
    rec->bst_dev = (uint32_t)st->st_dev;
    rec->bst_rdev = (uint32_t)st->st_rdev;
    rec->bst_nlink = (uint32_t)st->st_nlink;
    rec->bst_uid = st->st_uid;
    rec->bst_gid = st->st_gid;
    rec->bst_size = (uint64_t)st->st_size;
    rec->bst_atime = st->st_atime;
    rec->bst_mtime = st->st_mtime;
    rec->bst_ctime = st->st_ctime;
    rec->bst_atime_ns = (int32_t)st->st_atim.tv_nsec;
    rec->bst_mtime_ns = (int32_t)st->st_mtim.tv_nsec;
    rec->bst_ctime_ns = (int32_t)st->st_ctim.tv_nsec;
    rec->bst_btime = 0;
    rec->bst_fctime = 0;
    rec->bst_flags = 0; // Linux has no per-file flags word in stat
}

void load_bstat(struct bstat *rec)
{
    fill_from_stat(rec, &sbuf);
    rec->bst_mflags = sbuf.st_dev == rootfs_dev ? (MF_ROOTFS | MF_ANY) : 0;
    if (S_ISREG(sbuf.st_mode) && (uint64_t)sbuf.st_size > (uint64_t)sbuf.st_blocks * 512)
        rec->bst_mflags |= MF_SPARSE | MF_ANY;
    rec->bst_mflags |= fsflags;
}

// The device of "/" is read once, before the first entry is judged.
static void know_rootfs()
{
    if (rootfs_known)
        return;
    struct stat root;
    if (s_stat("/", &root) == 0)
        rootfs_dev = root.st_dev;
    rootfs_known = true;
}

// lstat, also asking for the birth time, which the create pass wants of
// every entry: one call instead of two.
// Whether the entry last looked at by lstat_with_birth may be a place where
// an automounter mounts a file system (the system could not say it is not).
static bool may_automount;
// The device of the entries being looked at is an automounter's.
static bool cur_dev_autofs;
constexpr long AUTOFS_MAGIC = 0x0187;

static int lstat_with_birth(const char *path, struct stat *st)
{
    struct statx sx;
    sbuf_birth_asked = sbuf_birth_known = false;
    may_automount = true;
    int rc;
    if (!ahead_status(path, &sx, &rc))
        rc = statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                   STATX_BASIC_STATS | STATX_BTIME, &sx);
    if (rc != 0) {
        if (errno == ENOSYS)
            return s_lstat(path, st);
        return -1;
    }
    if ((sx.stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS)
        return s_lstat(path, st);  // a file system that cannot say it all
    stat_of_statx(sx, st);
    may_automount = !(sx.stx_attributes_mask & STATX_ATTR_AUTOMOUNT) ||
                    (sx.stx_attributes & STATX_ATTR_AUTOMOUNT);
    sbuf_birth_asked = true;
    if (sx.stx_mask & STATX_BTIME) {
        sbuf_birth = (int64_t)sx.stx_btime.tv_sec;
        sbuf_birth_known = true;
    }
    return 0;
}

struct bstat *bstat_path(const char *path, struct bstat *rec, int report)
{
    static struct bstat own;
    know_rootfs();
    if (lstat_with_birth(path, &sbuf) != 0) {
        if (report)
            qel_message(13, path);
        return nullptr;
    }
    // A directory on the file system of the entry before, which is no
    // automounter's, and which the system tells is no automount point,
    // has nothing to mount.
    bool nothing_to_mount = !may_automount && cur_dev_known && sbuf.st_dev == cur_dev && !cur_dev_autofs;
    if (info.qel_automount && S_ISDIR(sbuf.st_mode) && !nothing_to_mount) {
        // Looking inside makes an automounter mount the directory first.
        size_t n = strlen(path);
        char *inside = (char *)get_memory(n + 3, 1);
        memcpy(inside, path, n);
        memcpy(inside + n, "/.", 3);
        int fd = s_opent(inside, O_RDONLY, 0, 15);
        if (fd >= 0)
            s_close(fd);
        s_free(inside);
        if (lstat_with_birth(path, &sbuf) != 0) {
            if (report)
                qel_message(13, path);
            return nullptr;
        }
    }
    if (!cur_dev_known || sbuf.st_dev != cur_dev) {
        struct stat keep = sbuf;
        set_fsflags(path);
        sbuf = keep;
        struct statfs sf;
        cur_dev_autofs = statfs(path, &sf) != 0 || sf.f_type == AUTOFS_MAGIC;
        cur_dev = sbuf.st_dev;
        cur_dev_known = true;
    }
    if (rec == nullptr)
        rec = &own;
    load_bstat(rec);
    return rec;
}

int fipstat(finfo *fip, int report)
{
    static char link_target[1025];
    know_rootfs();
    fip->ident_known = false;
    if (bstat_path(fip->fname, fip->bstatp, report) == nullptr)
        return 0;
    fip->ident_known = true;
    fip->ident_dev = (uint64_t)sbuf.st_dev;
    fip->ident_ino = (uint64_t)sbuf.st_ino;
    if (S_ISLNK(fip->bstatp->bst_mode)) {
        ssize_t n = readlink(fip->fname, link_target, 1024);
        if (n < 0) {
            qel_message(72, fip->fname);
            return 0;
        }
        link_target[n] = '\0';
        fip->lname = link_target;
    }
    return 1;
}

struct bstat *bstat0(const char *path, struct bstat *rec, int report, int follow)
{
    static struct bstat own;
    struct stat st;
    if (strstr(path, ":/") != nullptr) {
        errno = ENOTSUP;
        if (report)
            qel_message(13, path);
        return nullptr;
    }
    if ((follow ? s_stat(path, &st) : s_lstat(path, &st)) != 0) {
        if (report)
            qel_message(13, path);
        return nullptr;
    }
    if (rec == nullptr)
        rec = &own;
    int32_t keep = rec->bst_mflags;
    fill_from_stat(rec, &st);
    rec->bst_mflags = keep;
    return rec;
}

struct bstat *bstat_fl(const char *path, struct bstat *rec, int report)
{
    return bstat0(path, rec, report, 1);
}

void filemode(char *text, int32_t mode)
{
    strcpy(text, "----------");
    switch (mode & 0xF000) {
    case 0x4000: text[0] = 'd'; break;
    case 0x2000: text[0] = 'c'; break;
    case 0x6000: text[0] = 'b'; break;
    case 0x1000: text[0] = 'p'; break;
    case 0xA000: text[0] = 'l'; break;
    case 0x9000: text[0] = 'C'; break;
    case 0xC000: text[0] = '|'; break;
    default: break;
    }
    static const int bits[9] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
    static const char letters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; i++)
        if (mode & bits[i])
            text[i + 1] = letters[i];
    if (mode & 04000) text[3] = 's';
    if (mode & 02000) text[6] = 's';
    if (mode & 01000) text[9] = 't';
}

int lock_check(finfo *fip, int, int report)
{
    int mode = fip->bstatp->bst_mode;
    // Set-group-id without group execute marks mandatory locking.
    if ((mode & 02000) && !(mode & 010)) {
        if (report)
            qel_message(232, fip->fname);
        return 1;
    }
    return 0;
}
