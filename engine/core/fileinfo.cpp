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
#include <unordered_map>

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
constexpr long AUTOFS_MAGIC = 0x0187;

static void forget_file_systems();

void reset_fileinfo()
{
    rootfs_known = false;
    fsflags = 0;
    forget_file_systems();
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

namespace {

// The type's name of the file system an entry held as a place (fd) is on,
// from the mount table: the line of the mount it is reached through (where
// the system tells it, `mnt`), else the last line of its device, as the
// kernel's view has later mounts win. Where /proc is not mounted, the name
// of the type's number `magic` that statfs gave.
const char *type_name_of(int fd, dev_t dev, unsigned long magic, char *buf, size_t size)
{
    buf[0] = '\0';
    struct statx sx;
    bool by_mount = statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0 &&
                    (sx.stx_mask & STATX_MNT_ID);
    FILE *fp = fopen("/proc/self/mountinfo", "re");
    if (fp == nullptr) {
        copy(buf, type_of_magic(magic), size);
        return buf;
    }
    char line[4096];
    while (fgets(line, sizeof line, fp)) {
        unsigned long long id;
        unsigned maj, min;
        if (sscanf(line, "%llu %*u %u:%u", &id, &maj, &min) != 3)
            continue;
        if (by_mount ? id != sx.stx_mnt_id : makedev(maj, min) != dev)
            continue;
        const char *sep = strstr(line, " - ");
        char type[256];
        if (sep != nullptr && sscanf(sep + 3, "%255s", type) == 1)
            copy(buf, type, size);
        if (by_mount)
            break;
    }
    fclose(fp);
    return buf;
}

void apply_fs_type(const char *type)
{
    for (int i = 0; i < fsi_poss_count; i++) {
        if (strcmp(fsi_poss[i].fstyp_name, type) == 0) {
            fsflags = (fsflags | fsi_poss[i].mflags) & ~(fsi_poss[i].clear_flags & ~1);
            return;
        }
    }
}

// The entry `path` held as a place, never through a symbolic link: a link
// is on the file system of the folder that holds it, whatever it points to
// (and whether that is there at all).
int open_place(const char *path)
{
    return open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

// Sets fsflags from the file system the entry held on fd (of device dev)
// is on; false, with errno, where statfs failed.
bool fsflags_of(int fd, dev_t dev, bool *autofs)
{
    fsflags = 0;
    struct statfs sf;
    if (fstatfs(fd, &sf) != 0)
        return false;
    if (sf.f_blocks == 0)
        fsflags = MF_PSEUDO | MF_ANY;
    unsigned long magic = (unsigned long)(uint32_t)sf.f_type;
    char type[256];
    apply_fs_type(type_name_of(fd, dev, magic, type, sizeof type));
    if (autofs)
        *autofs = magic == AUTOFS_MAGIC;
    return true;
}

} // namespace

const char *fs_type_name(const char *path, char *buf, size_t size)
{
    buf[0] = '\0';
    int fd = open_place(path);
    if (fd < 0)
        return buf;
    struct stat st;
    struct statfs sf;
    if (fstat(fd, &st) == 0 && fstatfs(fd, &sf) == 0)
        type_name_of(fd, st.st_dev, (unsigned long)(uint32_t)sf.f_type, buf, size);
    close(fd);
    return buf;
}

void set_fsflags(const char *path)
{
    int fd = open_place(path);
    struct stat st;
    bool known = fd >= 0 && fstat(fd, &st) == 0 && fsflags_of(fd, st.st_dev, nullptr);
    int e = errno;
    if (fd >= 0)
        close(fd);
    if (!known) {
        fsflags = 0;
        errno = e;
        qel_message(251, path);
    }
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
// ... and the mount it is reached through, where the system tells it.
static bool sbuf_mount_known;
static uint64_t sbuf_mount;

// sbuf, its birth time and mount, from what statx gave.
static void take_statx(const struct statx &sx)
{
    stat_of_statx(sx, &sbuf);
    sbuf_birth_asked = true;
    sbuf_birth_known = sx.stx_mask & STATX_BTIME;
    sbuf_birth = sbuf_birth_known ? (int64_t)sx.stx_btime.tv_sec : 0;
    sbuf_mount_known = sx.stx_mask & STATX_MNT_ID;
    sbuf_mount = sx.stx_mnt_id;
}

static int lstat_with_birth(const char *path, struct stat *st)
{
    struct statx sx;
    sbuf_birth_asked = sbuf_birth_known = sbuf_mount_known = false;
    may_automount = true;
    int rc;
    if (!ahead_status(path, &sx, &rc))
        rc = statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                   ENTRY_STATUS, &sx);
    if (rc != 0) {
        if (errno == ENOSYS)
            return s_lstat(path, st);
        return -1;
    }
    if ((sx.stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS)
        return s_lstat(path, st);  // a file system that cannot say it all
    take_statx(sx);
    if (st != &sbuf)
        *st = sbuf;
    may_automount = !(sx.stx_attributes_mask & STATX_ATTR_AUTOMOUNT) ||
                    (sx.stx_attributes & STATX_ATTR_AUTOMOUNT);
    return 0;
}

// What the walk learnt of each file system it met: its flags, and whether
// it is an automounter's. A file system is told by the mount an entry is
// reached through, where the system tells it, else by the entry's device:
// on an overlay whose layers lie on other file systems the device changes
// from entry to entry, the mount does not.
struct fs_facts {
    int32_t flags;
    bool autofs;
};
static std::unordered_map<uint64_t, fs_facts> fs_by_mount, fs_by_dev;
static const fs_facts *last_facts;
static bool last_by_mount;
static uint64_t last_key;

static void forget_file_systems()
{
    fs_by_mount.clear();
    fs_by_dev.clear();
    last_facts = nullptr;
}

static uint64_t fs_key(bool *by_mount)
{
    *by_mount = sbuf_mount_known;
    return sbuf_mount_known ? sbuf_mount : (uint64_t)sbuf.st_dev;
}

// The facts of the file system of the entry sbuf holds, where known.
static const fs_facts *fs_facts_known()
{
    bool by_mount;
    uint64_t key = fs_key(&by_mount);
    if (last_facts && by_mount == last_by_mount && key == last_key)
        return last_facts;
    auto &table = by_mount ? fs_by_mount : fs_by_dev;
    auto at = table.find(key);
    if (at == table.end())
        return nullptr;
    last_facts = &at->second;
    last_by_mount = by_mount;
    last_key = key;
    return last_facts;
}

// ... learnt from the entry held on fd (a place will do), which sbuf
// holds; none where statfs fails (message 251, naming `name`).
static const fs_facts *learn_fs_facts_on(int fd, const char *name)
{
    fs_facts facts{};
    if (!fsflags_of(fd, sbuf.st_dev, &facts.autofs)) {
        qel_message(251, name);
        return nullptr;
    }
    facts.flags = fsflags;
    bool by_mount;
    uint64_t key = fs_key(&by_mount);
    auto &table = by_mount ? fs_by_mount : fs_by_dev;
    last_facts = &table.insert_or_assign(key, facts).first->second;
    last_by_mount = by_mount;
    last_key = key;
    return last_facts;
}

// ... from the entry at path (never through a symbolic link); none where
// it can no longer be held: it went away since it was looked at, and its
// own calls say so.
static const fs_facts *learn_fs_facts(const char *path)
{
    int fd = open_place(path);
    if (fd < 0)
        return nullptr;
    const fs_facts *facts = learn_fs_facts_on(fd, path);
    int e = errno;
    close(fd);
    errno = e;
    return facts;
}

// The facts of the file system of the entry sbuf holds, learnt from fd
// where they are not known yet.
static const fs_facts *fs_facts_of(int fd, const char *name)
{
    const fs_facts *known = fs_facts_known();
    return known ? known : learn_fs_facts_on(fd, name);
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
    // A directory on a file system met before, which is no automounter's,
    // and which the system tells is no automount point, has nothing to
    // mount.
    const fs_facts *known = fs_facts_known();
    bool nothing_to_mount = !may_automount && known && !known->autofs;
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
    known = fs_facts_known();
    if (known == nullptr)
        known = learn_fs_facts(path);
    fsflags = known ? known->flags : 0;
    cur_dev = sbuf.st_dev;
    if (rec == nullptr)
        rec = &own;
    load_bstat(rec);
    return rec;
}

// The entry's identity (device, inode, birth time) from the status sbuf
// holds of it.
static void note_identity(finfo *fip)
{
    fip->ident_known = true;
    fip->ident_dev = (uint64_t)sbuf.st_dev;
    fip->ident_ino = (uint64_t)sbuf.st_ino;
    fip->birth_known = sbuf_birth_asked && sbuf_birth_known;
    fip->birth = sbuf_birth;
}

int fipstat(finfo *fip, int report)
{
    static char link_target[1025];
    know_rootfs();
    fip->ident_known = false;
    if (bstat_path(fip->fname, fip->bstatp, report) == nullptr)
        return 0;
    note_identity(fip);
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

bool fip_same_file(const finfo *fip, const struct statx &sx)
{
    bool birth_known = sx.stx_mask & STATX_BTIME;
    return fip->ident_known && makedev(sx.stx_dev_major, sx.stx_dev_minor) == fip->ident_dev &&
           sx.stx_ino == fip->ident_ino && (sx.stx_mode & S_IFMT) == (fip->bstatp->bst_mode & S_IFMT) &&
           (!birth_known || !fip->birth_known || (int64_t)sx.stx_btime.tv_sec == fip->birth);
}

bool fip_same_status(const finfo *fip, const struct statx &sx)
{
    const bstat *b = fip->bstatp;
    return fip_same_file(fip, sx) && (int32_t)sx.stx_mode == b->bst_mode &&
           sx.stx_nlink == b->bst_nlink && sx.stx_uid == b->bst_uid && sx.stx_gid == b->bst_gid &&
           sx.stx_size == b->bst_size && sx.stx_mtime.tv_sec == b->bst_mtime &&
           (int32_t)sx.stx_mtime.tv_nsec == b->bst_mtime_ns && sx.stx_ctime.tv_sec == b->bst_ctime &&
           (int32_t)sx.stx_ctime.tv_nsec == b->bst_ctime_ns;
}

void fip_take_status(finfo *fip, int fd, const struct statx &sx)
{
    know_rootfs();
    take_statx(sx);
    const fs_facts *known = fs_facts_of(fd, fip->fname);
    fsflags = known ? known->flags : 0;
    load_bstat(fip->bstatp);
    note_identity(fip);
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
