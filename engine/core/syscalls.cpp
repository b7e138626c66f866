// The system-call layer: wrappers that add time-outs, retries, the cache
// bypass and checks, the archive-device indirection, and small helpers.
#include "syscalls.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <clocale>
#include <linux/openat2.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/xattr.h>

#include "fdpath.h"
#include "fileinfo.h"
#include "macattr.h"
#include "messages.h"
#include "options.h"
#include "run.h"

int waited_too_long;
int read_timeout_flag;
int write_timeout_flag;
uint64_t nocachebytes;

static const uint64_t nocache_interval = 10000000;
static int nocache_fd = -1;  // read descriptor whose pages go at its close

static int local_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return ioctl(fd, request, arg);
}

static int local_fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    return fcntl(fd, cmd, arg);
}

static int local_open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    return s_open(path, flags, mode);
}

int (*ad_open)(const char *, int, ...) = local_open;
ssize_t (*ad_read)(int, void *, size_t) = read;
ssize_t (*ad_write)(int, const void *, size_t) = write;
off_t (*ad_lseek)(int, off_t, int) = lseek;
int (*ad_close)(int) = s_close;
int (*ad_ioctl)(int, unsigned long, ...) = local_ioctl;
int (*ad_access)(const char *, int) = access;
int (*ad_creat)(const char *, mode_t) = creat;
int (*ad_dup)(int) = dup;
int (*ad_fcntl)(int, int, ...) = local_fcntl;
int (*ad_isatty)(int) = isatty;

void ad_local()
{
    ad_open = local_open;
    ad_read = read;
    ad_write = write;
    ad_lseek = lseek;
    ad_close = s_close;
    ad_ioctl = local_ioctl;
    ad_access = access;
    ad_creat = creat;
    ad_dup = dup;
    ad_fcntl = local_fcntl;
    ad_isatty = isatty;
}

// Resource forks live in an attribute; an open of the fork path hands out
// an anonymous file holding the fork, and a fork opened for writing is
// stored back when it is closed, into the very file it was opened for.
struct fork_handle {
    int fd;
    int file;  // the file whose fork it is, held open
    // Where `file` only marks its place: its folder, held open (-1: none),
    // and its name there, by which it is opened should /proc go meanwhile.
    int dir;
    char *name;
};
static fork_handle *fork_handles;
static int fork_handle_count;

bool is_namedfork_path(const char *path)
{
    size_t n = strlen(path), m = sizeof namedfork_suffix - 1;
    return n > m && strcmp(path + n - m, namedfork_suffix) == 0;
}

ssize_t s_forklength(const char *path)
{
    return rsrc_get(path, nullptr, 0);
}

// A descriptor of the file held open on `file` (its name `name` in dir)
// through which the attribute calls reach it: a duplicate, or, where it
// only marks its place (O_PATH) and /proc is not mounted to reach it by,
// the file opened for reading (s_reopen).
static int attribute_descriptor(int file, int dir, const char *name)
{
    if (proc_mounted() || !(fcntl(file, F_GETFL) & O_PATH))
        return fcntl(file, F_DUPFD_CLOEXEC, 0);
    return s_reopen(file, dir, name, O_RDONLY);
}

// `call` on the file held open on `file` (its name `name` in dir), a
// descriptor the attribute calls reach; where it only marks its place and
// /proc went away since it was taken, on the file opened by its name.
template <class Call>
static auto on_attribute_file(int file, int dir, const char *name, Call call) -> decltype(call(file))
{
    auto rc = call(file);
    if (rc >= 0 || errno != EBADF || name == nullptr || !(fcntl(file, F_GETFL) & O_PATH))
        return rc;
    return on_opened(s_reopen(file, dir, name, O_RDONLY), call);
}

// The fork of the file held open on `file` (which the handle takes over;
// its name `name` in dir), for reading or for writing; -1 with errno where
// it could not be read.
static int open_fork_of(int file, int flags, int dir, const char *name)
{
    struct stat st;
    if (fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(file);
        errno = ENOENT;
        return -1;
    }
    int fd = memfd_create("qel-rsrc", MFD_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        close(file);
        errno = e;
        return -1;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        ssize_t len = on_attribute_file(file, dir, name, [&](int f) { return rsrc_get(f, "", nullptr, 0); });
        if (len > 0) {
            char *data = (char *)get_memory(len, 1);
            len = on_attribute_file(file, dir, name, [&](int f) { return rsrc_get(f, "", data, len); });
            if (len > 0 && write(fd, data, len) != len)
                len = -1;
            s_free(data);
        }
        int e = errno;
        lseek(fd, 0, SEEK_SET);
        close(file);
        attr_forget_listings();  // they may name it
        if (len < 0) {
            // A fork that could not be read is no empty fork.
            close(fd);
            errno = e;
            return -1;
        }
        return fd;
    }
    auto *grown = (fork_handle *)s_realloc(fork_handles,
                                           (fork_handle_count + 1) * sizeof(fork_handle));
    if (grown == nullptr) {
        close(fd);
        close(file);
        return -1;
    }
    fork_handles = grown;
    // Held only as a place, the file is reached through /proc: its name is
    // kept should /proc go before the fork is stored.
    bool place = (fcntl(file, F_GETFL) & O_PATH) && name != nullptr;
    int held_dir = !place ? -1 : dir == AT_FDCWD ? AT_FDCWD : fcntl(dir, F_DUPFD_CLOEXEC, 0);
    fork_handles[fork_handle_count] = {fd, file, held_dir, held_dir == -1 ? nullptr : strdup(name)};
    fork_handle_count++;
    return fd;
}

static int open_namedfork(int dir, const char *path, int flags)
{
    size_t n = strlen(path) - (sizeof namedfork_suffix - 1);
    std::string name(path, n);
    int place = openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (place < 0) {
        if (errno == ELOOP)
            errno = ENOENT;  // a symbolic link has no fork
        return -1;
    }
    return on_opened(place, [&](int file) { return s_open_fork(file, dir, name.c_str(), flags); });
}

int s_open_fork(int file, int dir, const char *name, int flags)
{
    int held = attribute_descriptor(file, dir, name);
    // A file that its mode keeps its owner from reading is opened by its
    // name when its fork is stored, as its owner may then (s_close).
    if (held < 0 && errno == EACCES && (flags & O_ACCMODE) != O_RDONLY && name != nullptr &&
        (fcntl(file, F_GETFL) & O_PATH))
        held = fcntl(file, F_DUPFD_CLOEXEC, 0);
    return held < 0 ? -1 : open_fork_of(held, flags, dir, name);
}

int s_close(int fd)
{
    for (int i = 0; i < fork_handle_count; i++) {
        if (fork_handles[i].fd != fd)
            continue;
        fork_handle h = fork_handles[i];
        fork_handles[i] = fork_handles[--fork_handle_count];
        int rc = 0;
        off_t len = lseek(fd, 0, SEEK_END);
        if (len > 0) {
            char *data = (char *)get_memory(len, 1);
            // A file of the run's user's that its mode keeps them from
            // writing (extracted without root's rights, its mode given
            // already) takes it as its owner may: readable and writable for
            // the moment, so that its name opens where only the name leads
            // to it.
            if (pread(fd, data, len, 0) == len)
                rc = give_as_owner(
                    h.file,
                    [&] {
                        return on_attribute_file(h.file, h.dir, h.name,
                                                 [&](int f) { return rsrc_set(f, "", data, len); });
                    },
                    [&](mode_t mode) { return s_lchmodat(h.file, "", mode); });
            else
                rc = -1;
            s_free(data);
        }
        int e = errno;
        close(fd);
        close(h.file);
        if (h.dir >= 0)
            close(h.dir);
        free(h.name);
        attr_forget_listings();  // they may name it
        errno = e;
        return rc;
    }
    if (fd >= 0 && fd == nocache_fd) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        nocache_fd = -1;
    }
    return close(fd);
}

// Linux has no switch that keeps a descriptor's data out of the cache;
// dropping the file's cached pages does the same, once every so many bytes
// moved. A file opened for reading has them dropped when it is closed,
// after the read: dropped now, the read itself would have to go to the disk.
static void bypass_cache(int fd, int flags)
{
    if (fd < 0 || nocachebytes <= nocache_interval)
        return;
    if ((flags & O_ACCMODE) == O_RDONLY)
        nocache_fd = fd;
    else
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    nocachebytes = 0;
}

int s_open(const char *path, int flags, mode_t mode)
{
    int fd = is_namedfork_path(path) ? open_namedfork(AT_FDCWD, path, flags) : open(path, flags, mode);
    bypass_cache(fd, flags);
    return fd;
}

// ---- names in a folder held open

static int empty_path(const char *name)
{
    return name[0] == '\0' ? AT_EMPTY_PATH : 0;
}

// "/proc/self/fd/FD", which leads to the very file or folder held open on
// fd; null (errno EBADF) where /proc is not mounted.
static const char *proc_path(int fd, char *buf, size_t size)
{
    return fd_entry_path(fd, nullptr, buf, size);
}

// A call that takes only a path, on what fd holds: on its entry in /proc
// (`by_path`); where /proc is not mounted, on the descriptor of a folder
// opened anew through its own "." entry (`on_folder`), and -1 with errno
// EBADF where fd holds no folder.
template <class ByPath, class OnFolder>
static int through_entry(int fd, ByPath by_path, OnFolder on_folder)
{
    char via[40];
    if (const char *p = proc_path(fd, via, sizeof via)) {
        int rc = by_path(p);
        if (rc == 0 || !proc_lost())
            return rc;
    }
    return on_opened(reopen_held(fd, AT_FDCWD, nullptr, O_RDONLY), on_folder);
}

int s_openat(int dir, const char *name, int flags, mode_t mode)
{
    int fd = is_namedfork_path(name) ? open_namedfork(dir, name, flags)
                                     : openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    bypass_cache(fd, flags);
    return fd;
}

int s_open_entry(int dir, const char *name)
{
    return openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

int s_reopen(int fd, int dir, const char *name, int flags)
{
    char via[40];
    const char *p = proc_path(fd, via, sizeof via);
    int opened = p != nullptr ? open(p, flags | O_CLOEXEC) : -1;
    if (p == nullptr || (opened < 0 && proc_lost()))
        opened = reopen_held(fd, dir, name, flags | O_NOFOLLOW);
    bypass_cache(opened, flags);
    return opened;
}

void stat_of_statx(const struct statx &sx, struct stat *st)
{
    *st = {};
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_ino = sx.stx_ino;
    st->st_mode = sx.stx_mode;
    st->st_nlink = sx.stx_nlink;
    st->st_uid = sx.stx_uid;
    st->st_gid = sx.stx_gid;
    st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st->st_size = off_t(sx.stx_size);
    st->st_blksize = blksize_t(sx.stx_blksize);
    st->st_blocks = blkcnt_t(sx.stx_blocks);
    st->st_atim = {sx.stx_atime.tv_sec, long(sx.stx_atime.tv_nsec)};
    st->st_mtim = {sx.stx_mtime.tv_sec, long(sx.stx_mtime.tv_nsec)};
    st->st_ctim = {sx.stx_ctime.tv_sec, long(sx.stx_ctime.tv_nsec)};
}

// The generation of the file at (dir, name), through the file system's
// handle of it; unknown where the file system gives no handle.
static void take_generation(int dir, const char *name, file_id *id)
{
    struct {
        struct file_handle head;
        unsigned char bytes[MAX_HANDLE_SZ];
    } handle;
    handle.head.handle_bytes = MAX_HANDLE_SZ;
    int mount;
    if (name_to_handle_at(dir, name, &handle.head, &mount, empty_path(name)) != 0)
        return;
    // FNV-1a over the handle's type and bytes (the inode number and its
    // generation on ext2, ext3 and ext4, and the like elsewhere).
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](const void *p, size_t n) {
        const auto *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; i++)
            h = (h ^ b[i]) * 1099511628211ull;
    };
    mix(&handle.head.handle_type, sizeof handle.head.handle_type);
    mix(handle.head.f_handle, handle.head.handle_bytes);
    id->gen = h;
    id->gen_known = true;
}

// The whole status of the name in dir ("" too), a symbolic link itself,
// with its birth time where the file system keeps one; false where the
// kernel or file system cannot say it all.
static bool statx_whole(int dir, const char *name, struct statx *sx)
{
    return statx(dir, name, AT_SYMLINK_NOFOLLOW | empty_path(name), STATX_BASIC_STATS | STATX_BTIME, sx) == 0 &&
           (sx->stx_mask & STATX_BASIC_STATS) == STATX_BASIC_STATS;
}

int s_identify(int dir, const char *name, struct stat *st, file_id *id)
{
    return s_identify(dir, name, st, id, nullptr);
}

int s_identify(int dir, const char *name, struct stat *st, file_id *id, int *held)
{
    struct statx sx;
    *id = {};
    if (held != nullptr)
        *held = -1;
    if (!statx_whole(dir, name, &sx)) {
        // A kernel or file system that cannot say it all: no birth time.
        if (fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW | empty_path(name)) != 0)
            return -1;
        id->dev = st->st_dev;
        id->ino = st->st_ino;
        take_generation(dir, name, id);
        return 0;
    }
    id->born_known = sx.stx_mask & STATX_BTIME;
    if (!id->born_known && name[0] != '\0') {
        // The status and the generation of one file: the name is looked
        // up once, and both taken through a descriptor of what it led to
        // (looked up twice, it could lead to a file made meanwhile).
        int fd = s_open_entry(dir, name);
        if (fd >= 0) {
            int rc = s_identify(fd, "", st, id);
            if (rc == 0 && held != nullptr && !tells_reuse(*id)) {
                *held = fd;
                return 0;
            }
            close(fd);
            if (rc == 0)
                return 0;
            *id = {};
        }
    }
    stat_of_statx(sx, st);
    id->dev = st->st_dev;
    id->ino = st->st_ino;
    if (id->born_known) {
        id->born_sec = sx.stx_btime.tv_sec;
        id->born_nsec = sx.stx_btime.tv_nsec;
    } else {
        take_generation(dir, name, id);
    }
    return 0;
}

int s_stat_births(int dir, const char *name, struct stat *st, bool *born_known)
{
    struct statx sx;
    if (!statx_whole(dir, name, &sx)) {
        *born_known = false;
        return fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW | empty_path(name));
    }
    stat_of_statx(sx, st);
    *born_known = sx.stx_mask & STATX_BTIME;
    return 0;
}

bool s_name_leads_to(int dir, const char *name, dev_t dev, ino_t ino)
{
    struct stat st;
    return s_fstatat(dir, name, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

bool same_file(const file_id &a, const file_id &b)
{
    if (a.dev != b.dev || a.ino != b.ino)
        return false;
    // What one identity tells, the other must tell alike.
    if (a.born_known || b.born_known)
        return a.born_known && b.born_known && a.born_sec == b.born_sec && a.born_nsec == b.born_nsec;
    if (a.gen_known || b.gen_known)
        return a.gen_known && b.gen_known && a.gen == b.gen;
    return true;
}

bool tells_reuse(const file_id &id)
{
    return id.born_known || id.gen_known;
}

void s_stamp_clock(struct timespec *now)
{
    // New files get their times from the kernel's coarse clock, which may
    // lag the precise one by a tick: read before a call, it is never ahead
    // of the stamp the call gives.
    clock_gettime(CLOCK_REALTIME_COARSE, now);
}

bool born_since(const file_id &id, const struct timespec &t)
{
    return id.born_known && (id.born_sec > t.tv_sec || (id.born_sec == t.tv_sec && id.born_nsec >= t.tv_nsec));
}

int s_folder_empty(int fd)
{
    // Stopped at the first name: not empty.
    return s_each_name(fd, [](const char *, unsigned char) { return false; });
}

int s_rename_noreplace(int from_dir, const char *from, int dir, const char *to)
{
    attr_forget_listings();
    int rc = renameat2(from_dir, from, dir, to, RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system that cannot promise it: only a name found free is
        // taken. (A folder moved there can replace, should the name be
        // taken meanwhile, no more than an empty folder.)
        struct stat st;
        if (fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
            return -1;
        }
        rc = renameat(from_dir, from, dir, to);
    }
    return rc;
}

static struct rlimit started_open_files;
static bool open_files_raised;

void s_raise_open_files()
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max)
        return;
    started_open_files = lim;
    lim.rlim_cur = lim.rlim_max;
    open_files_raised = setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

void s_child_open_files()
{
    if (open_files_raised)
        setrlimit(RLIMIT_NOFILE, &started_open_files);
}

void s_tell_no_proc(const char *why)
{
    static std::string told;
    if (proc_mounted() || told.find(why) != std::string::npos)
        return;
    s_tell_if_proc_went_away();
    told += why;
    told += '\n';
    int e = errno;
    qel_message(284, why);
    errno = e;
}

void s_tell_if_proc_went_away()
{
    static bool told;
    if (told || !proc_went_away())
        return;
    told = true;
    s_tell_no_proc("it went away during the run, which goes on without it");
}

void s_tell_if_place_only(int err)
{
    if (err == EBADF)
        s_tell_no_proc("a file held open only as a place cannot be reached through its entry there");
}

int s_fstatat(int dir, const char *name, struct stat *st)
{
    return fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW | empty_path(name));
}

int s_mkdirat(int dir, const char *name, mode_t mode)
{
    return mkdirat(dir, name, mode);
}

int s_unlinkat(int dir, const char *name)
{
    attr_forget_listings();
    return unlinkat(dir, name, 0);
}

int s_renameat(int dir, const char *from, const char *to)
{
    attr_forget_listings();
    return renameat(dir, from, dir, to);
}

int s_linkat(int from_dir, const char *from, int dir, const char *name)
{
    return linkat(from_dir, from, dir, name, 0);
}

int s_link_held(int file, int dir, const char *name)
{
    if (linkat(file, "", dir, name, AT_EMPTY_PATH) == 0)
        return 0;
    // Without the right to link by descriptor the kernel says ENOENT; the
    // descriptor's entry in /proc leads to the same file. Where /proc is not
    // mounted, no route gives the very file held a name: EBADF.
    if (errno != ENOENT && errno != EPERM)
        return -1;
    char via[40];
    const char *p = proc_path(file, via, sizeof via);
    if (p == nullptr)
        return -1;
    int rc = linkat(AT_FDCWD, p, dir, name, AT_SYMLINK_FOLLOW);
    if (rc != 0 && proc_lost())
        errno = EBADF;  // gone meanwhile
    return rc;
}

int s_symlinkat(const char *target, int dir, const char *name)
{
    return symlinkat(target, dir, name);
}

int s_mknodat(int dir, const char *name, mode_t mode, dev_t dev)
{
    if (S_ISLNK(mode))
        qel_message(34, "s_mknod (symlink)");
    return mknodat(dir, name, mode, dev);
}

int s_lchownat(int dir, const char *name, uid_t uid, gid_t gid)
{
    return fchownat(dir, name, uid, gid, AT_SYMLINK_NOFOLLOW | empty_path(name));
}

int s_lutimensat(int dir, const char *name, const struct timespec times[2])
{
    int rc = utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW | empty_path(name));
    if (rc != 0 && errno == EINVAL && name[0] == '\0') {
        // A kernel that takes no empty name here: the file through /proc.
        rc = through_entry(
            dir, [&](const char *p) { return utimensat(AT_FDCWD, p, times, 0); },
            [&](int folder) { return futimens(folder, times); });
    }
    return rc;
}

int s_faccessat(int dir, const char *name, int mode)
{
    int rc = faccessat(dir, name, mode, empty_path(name));
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS) && name[0] == '\0') {
        // A kernel that takes no empty name here: the file through /proc.
        rc = through_entry(
            dir, [&](const char *p) { return access(p, mode); },
            [&](int folder) { return faccessat(folder, ".", mode, 0); });
    }
    return rc;
}

int s_open_folder(int dir, const char *name)
{
    int fd = openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOTDIR) {
        struct stat st;
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            errno = ELOOP;
        else
            errno = ENOTDIR;
    }
    return fd;
}

// Whether the kernel has openat2: asked once, unless a test pretends not.
static std::atomic<int> openat2_known{-1};
static bool pretend_no_openat2;

void s_pretend_no_openat2(bool pretend)
{
    pretend_no_openat2 = pretend;
}

static long resolve_beneath(int dir, const char *path, uint64_t flags, uint64_t mode)
{
    struct open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    // EAGAIN: a rename elsewhere in the meantime; the kernel asks for
    // another try.
    for (int tries = 0; tries < 3; tries++) {
        fd = syscall(SYS_openat2, dir, path, &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN)
            break;
    }
    if (fd < 0 && errno == ENOSYS)
        openat2_known.store(0);
    return fd;
}

bool s_resolves_beneath()
{
    if (pretend_no_openat2)
        return false;
    int known = openat2_known.load();
    if (known < 0) {
        long fd = resolve_beneath(AT_FDCWD, ".", O_PATH | O_DIRECTORY, 0);
        known = fd >= 0 || errno != ENOSYS;
        if (fd >= 0)
            close(int(fd));
        openat2_known.store(known);
    }
    return known;
}

int s_open_beneath(int dir, const char *path)
{
    for (const char *p = path; (p = strstr(p, "..")) != nullptr; p += 2)
        if ((p == path || p[-1] == '/') && (p[2] == '\0' || p[2] == '/')) {
            errno = EXDEV;
            return -1;
        }
    if (path[0] == '\0')
        return fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (s_resolves_beneath()) {
        long fd = resolve_beneath(dir, path, O_PATH | O_DIRECTORY, 0);
        if (fd >= 0 || errno != ENOSYS)
            return int(fd);
    }
    // One folder after the other, each opened from the one above it.
    int at = dir;
    for (const char *p = path; *p;) {
        const char *slash = strchr(p, '/');
        size_t len = slash ? size_t(slash - p) : strlen(p);
        std::string name(p, len);
        p += len + (slash ? 1 : 0);
        if (name.empty() || name == ".")
            continue;
        int next = s_open_folder(at, name.c_str());
        if (at != dir) {
            int e = errno;
            close(at);
            errno = e;
        }
        if (next < 0)
            return -1;
        at = next;
    }
    return at == dir ? fcntl(dir, F_DUPFD_CLOEXEC, 0) : at;
}

// The timed calls share one pattern: the alarm, the call (which the alarm
// interrupts), and the alarm restored; a call that failed after the alarm
// went off timed out.
static int timed_open(int (*op)(const char *, int, ...), const char *path, int flags,
                      mode_t mode, unsigned seconds)
{
    // A resource fork is read from an attribute at once.
    if (is_namedfork_path(path))
        return op(path, flags, mode);
    set_timer(seconds);
    int fd = op(path, flags, mode);
    int saved = errno;
    waited_too_long = fd < 0 && seconds > 0 && timer_expired();
    restore_timer();
    if (waited_too_long) {
        qel_message(152, path);
        saved = EINTR;
    }
    errno = saved;
    return fd;
}

int s_opent(const char *path, int flags, mode_t mode, unsigned seconds)
{
    return timed_open(local_open, path, flags, mode, seconds);
}

int ad_opent(const char *path, int flags, mode_t mode, unsigned seconds)
{
    return timed_open(ad_open, path, flags, mode, seconds);
}

static ssize_t timed_io(ssize_t (*op)(int, void *, size_t), int fd, void *buf, size_t len,
                        unsigned seconds, int *flag)
{
    if (seconds == 0)
        return op(fd, buf, len);
    set_timer((unsigned)(len / 1000) + seconds);
    ssize_t n = op(fd, buf, len);
    int saved = errno;
    waited_too_long = n < 0 && timer_expired();
    restore_timer();
    if (waited_too_long) {
        *flag = 1;
        saved = EINTR;
    }
    errno = saved;
    return n;
}

static ssize_t write_as_read(int fd, void *buf, size_t len) { return write(fd, buf, len); }
static ssize_t ad_write_as_read(int fd, void *buf, size_t len) { return ad_write(fd, buf, len); }
static ssize_t ad_read_op(int fd, void *buf, size_t len) { return ad_read(fd, buf, len); }

ssize_t s_readt(int fd, void *buf, size_t len, unsigned seconds)
{
    return timed_io(read, fd, buf, len, seconds, &read_timeout_flag);
}

ssize_t s_writet(int fd, const void *buf, size_t len, unsigned seconds)
{
    return timed_io(write_as_read, fd, (void *)buf, len, seconds, &write_timeout_flag);
}

ssize_t ad_readt(int fd, void *buf, size_t len, unsigned seconds)
{
    return timed_io(ad_read_op, fd, buf, len, seconds, &read_timeout_flag);
}

ssize_t ad_writet(int fd, const void *buf, size_t len, unsigned seconds)
{
    return timed_io(ad_write_as_read, fd, (void *)buf, len, seconds, &write_timeout_flag);
}

static int open_retrying(int (*opent)(const char *, int, mode_t, unsigned), const char *path,
                         int flags, mode_t mode, unsigned seconds, int retries)
{
    int fd = -1;
    if (retries < 1)
        retries = 1;
    for (int attempt = 0; attempt < retries; attempt++) {
        if (attempt > 0)
            s_sleep(1);
        errno = 0;
        fd = opent(path, flags, mode, seconds);
        if (fd >= 0 || errno == 0)
            break;
    }
    return fd;
}

int s_opentr(const char *path, int flags, mode_t mode, unsigned seconds, int retries)
{
    return open_retrying(s_opent, path, flags, mode, seconds, retries);
}

int ad_opentr(const char *path, int flags, mode_t mode, unsigned seconds, int retries)
{
    return open_retrying(ad_opent, path, flags, mode, seconds, retries);
}

ssize_t fip_preread(finfo *fip, void *buf, size_t len)
{
    ssize_t n = s_readt(fip->fildes, buf, len, 5);
    int saved = errno;
    if (s_lseek(fip->fildes, 0, SEEK_SET) < 0) {
        qel_message(38, fip->fname);
        return -1;
    }
    errno = saved;
    return n;
}

int s_ccreat(int dir, const char *name, const char *shown, mode_t mode, off_t)
{
    qel_message(60, shown);
    return s_openat(dir, name, O_RDWR | O_CREAT | O_EXCL, mode);
}

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

int s_lchmodat(int dir, const char *name, mode_t mode)
{
    // The kernel's own call where it has one (Linux 6.6 on): one call, as
    // chmod is. Else the library's, which opens the name without following
    // it and changes the mode through the descriptor; the file itself (no
    // name) is reached through /proc.
    static bool kernel_call = true;
    int flags = AT_SYMLINK_NOFOLLOW | empty_path(name);
    auto library_call = [&] {
        if (name[0] != '\0')
            return fchmodat(dir, name, mode, AT_SYMLINK_NOFOLLOW);
        int rc = fchmod(dir, mode);
        if (rc == 0 || errno != EBADF)
            return rc;
        return through_entry(
            dir, [&](const char *p) { return chmod(p, mode); }, [&](int folder) { return fchmod(folder, mode); });
    };
    if (kernel_call) {
        if (syscall(SYS_fchmodat2, dir, name, mode, flags) == 0)
            return 0;
        if (errno != ENOSYS && errno != EPERM)
            return -1;
        // EPERM: not the owner, or a filter that refuses calls it does not
        // know; the library's way tells which.
        int refused = errno;
        int rc = library_call();
        if (refused == ENOSYS || rc == 0)
            kernel_call = false;
        return rc;
    }
    return library_call();
}

int s_lchown(const char *, uid_t, gid_t)
{
    return 0;
}

ssize_t s_readlink(const char *path, char *buf, size_t size)
{
    struct bstat rec;
    if (bstat_path(path, &rec, 0) == nullptr || !S_ISLNK(rec.bst_mode)) {
        errno = ENXIO;
        return -1;
    }
    return readlink(path, buf, size);
}

int s_mknod(const char *path, mode_t mode, dev_t dev)
{
    return s_mknodat(AT_FDCWD, path, mode, dev);
}

int s_mkfifo(const char *path, mode_t mode)
{
    if (S_ISLNK(mode))
        qel_message(34, "s_mkfifo (symlink)");
    return mkfifo(path, mode);
}

sig_handler s_signal(int sig, sig_handler fn)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    if (sigaction(sig, &sa, &old) != 0)
        return (sig_handler)-1;
    return old.sa_handler;
}

pid_t s_fork()
{
    pid_t pid = fork();
    if (pid == 0)
        info.qel_pid = getpid();
    return pid;
}

void *s_malloc(size_t size)
{
    errno = 0;
    return malloc(size);
}

char *s_strdup(const char *text)
{
    size_t n = strlen(text) + 1;
    char *copy = (char *)s_malloc(n);
    if (copy)
        memcpy(copy, text, n);
    return copy;
}

long s_strtol(const char *text, char **end, int base)
{
    return text ? strtol(text, end, base) : 0;
}

int s_atoi(const char *text)
{
    return text ? atoi(text) : 0;
}

char *s_strstr(const char *text, const char *part)
{
    if (text == nullptr || *text == '\0')
        return nullptr;
    if (part == nullptr || *part == '\0')
        return (char *)text;
    return (char *)strstr(text, part);
}

char *s_strpbrk(const char *text, const char *set)
{
    if (text == nullptr || *text == '\0')
        return nullptr;
    return (char *)strpbrk(text, set);
}

int s_isdigit(int c)
{
    return c >= '0' && c <= '9';
}

int s_isdigitstr(const char *text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    for (; *text; text++)
        if (!s_isdigit((unsigned char)*text))
            return 0;
    return 1;
}

int s_tolower(int c)
{
    return tolower(c);
}

char *s_ctime2(const time_t *t)
{
    static char text[64];
    time_t now = t ? *t : time(nullptr);
    char *s = ctime(&now);
    if (s == nullptr)
        return (char *)"";
    copy(text, s, sizeof text);
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n')
        text[n - 1] = '\0';
    return text;
}

long s_timezone(time_t t)
{
    struct tm utc, local;
    gmtime_r(&t, &utc);
    localtime_r(&t, &local);
    utc.tm_isdst = local.tm_isdst;
    return (long)(mktime(&utc) - t);
}

int s_eject(int)
{
    return 0;
}

void s_exit(int status)
{
    exit(status);
}

int s_getattrlist(const char *path, struct attrlist *al, void *buf, size_t size,
                  unsigned long options)
{
    return getattrlist(path, al, buf, size, options);
}

int s_setattrlist(const char *path, struct attrlist *al, void *buf, size_t size,
                  unsigned long options)
{
    return setattrlist(path, al, buf, size, options);
}

int s_getattrlist(int dir, const char *path, struct attrlist *al, void *buf, size_t size,
                  unsigned long options)
{
    return getattrlist(dir, path, al, buf, size, options);
}

int s_setattrlist(int dir, const char *path, struct attrlist *al, void *buf, size_t size,
                  unsigned long options)
{
    return setattrlist(dir, path, al, buf, size, options);
}

void *get_memory(size_t size, int fatal)
{
    void *p = s_malloc(size);
    if (p == nullptr && fatal) {
        qel_message(35, (unsigned)size);
        done();
    }
    return p;
}

int copy(char *dest, const char *src, size_t size)
{
    if (src == nullptr) {
        if (size > 0)
            dest[0] = '\0';
        return 1;
    }
    size_t n = strlen(src);
    if (size == 0)
        return n == 0;
    size_t take = n < size - 1 ? n : size - 1;
    memcpy(dest, src, take);
    dest[take] = '\0';
    return take == n;
}

int copyname(char *dest, const char *src)
{
    if (copy(dest, src, 1024))
        return 1;
    qel_message(14, dest, 1023);
    return 0;
}

int allnulls(const void *buf, size_t len)
{
    // The first bytes one by one, then the rest against the bytes before
    // them, which the library compares many at a time.
    const unsigned char *p = (const unsigned char *)buf;
    const size_t head = 16;
    for (size_t i = 0; i < len && i < head; i++)
        if (p[i])
            return 0;
    return len <= head || memcmp(p, p + head, len - head) == 0;
}

void swapbytes(void *block)
{
    unsigned char *p = (unsigned char *)block;
    for (int i = 0; i < 2048; i += 2) {
        unsigned char t = p[i];
        p[i] = p[i + 1];
        p[i + 1] = t;
    }
}

void swapshorts(void *block)
{
    uint16_t *p = (uint16_t *)block;
    for (int i = 0; i < 1024; i += 2) {
        uint16_t t = p[i];
        p[i] = p[i + 1];
        p[i + 1] = t;
    }
}

static char *blocks_str(unsigned long blocks, int with_unit, unsigned long divisor,
                        const char *unit)
{
    static char text[64];
    snprintf(text, sizeof text, "%lu.%02ld%s", blocks / divisor,
             (long)((blocks % divisor) * 100 / divisor), with_unit ? unit : "");
    return text;
}

char *MB_str(unsigned long blocks, int with_unit)
{
    return blocks_str(blocks, with_unit, 500, " Megabytes");
}

char *GB_str(unsigned long blocks, int with_unit)
{
    return blocks_str(blocks, with_unit, 500000, " Gigabytes");
}

const char *s_basename(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void access_msg(const char *path, int mode)
{
    switch (mode) {
    case 2: qel_message(57, path); break;
    case 4: qel_message(58, path); break;
    case 1: qel_message(259, path); break;
    default: qel_message(12, path); break;
    }
}

static int granted(int ok, const char *path, int mode, int report)
{
    if (!ok && report)
        access_msg(path, mode);
    return ok;
}

int file_access(const char *path, int mode, int report)
{
    // Asked of every entry: a path that can be used needs no other call.
    if (access(path, mode) == 0)
        return 1;
    // A link is what it points at for writing (access follows it); for
    // anything else the link itself is there to be archived or replaced.
    int saved = errno;
    struct stat st;
    if (mode != 2 && lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
        return 1;
    errno = saved;
    return granted(0, path, mode, report);
}

int file_access_fl(const char *path, int mode, int report)
{
    return granted(access(path, mode) == 0, path, mode, report);
}

// The directory that holds a path: "/" for "/x", "." for a bare name.
static void holding_dir(const char *path, char *dir, size_t size)
{
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        copy(dir, ".", size);
    } else if (slash == path) {
        copy(dir, "/", size);
    } else {
        size_t n = slash - path;
        if (n >= size)
            n = size - 1;
        memcpy(dir, path, n);
        dir[n] = '\0';
    }
}

static int dir_test(int (*acc)(const char *, int), const char *routine, const char *path,
                    int mode, int report)
{
    if (path == nullptr) {
        qel_message(34, routine);
        return 0;
    }
    char dir[1025];
    holding_dir(path, dir, sizeof dir);
    return granted(acc(dir, mode) == 0, dir, mode, report);
}

int dir_access(const char *path, int mode, int report)
{
    return dir_test(access, "dir_access", path, mode, report);
}

int ad_file_access(const char *path, int mode, int report)
{
    return granted(ad_access(path, mode) == 0, path, mode, report);
}

int ad_dir_access(const char *path, int mode, int report)
{
    return dir_test(ad_access, "ad_dir_access", path, mode, report);
}

namespace {
constexpr size_t FOLDER_BUFFER = 32768;
}

folder_reader::folder_reader(const char *path)
    : fd_(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)), owned_(true),
      buffer_(fd_ >= 0 ? static_cast<char *>(malloc(FOLDER_BUFFER)) : nullptr)
{
    if (fd_ >= 0 && buffer_ == nullptr) {
        close(fd_);
        fd_ = -1;
        errno = ENOMEM;
    }
}

folder_reader::folder_reader(int fd)
    : fd_(fd), owned_(false), buffer_(static_cast<char *>(malloc(FOLDER_BUFFER)))
{
}

folder_reader::~folder_reader()
{
    // What the reader said of a failed read stays said.
    int e = errno;
    if (owned_ && fd_ >= 0)
        close(fd_);
    free(buffer_);
    errno = e;
}

const struct dirent64 *folder_reader::next()
{
    if (fd_ < 0 || failed_)
        return nullptr;
    if (buffer_ == nullptr) {
        failed_ = true;
        errno = ENOMEM;
        return nullptr;
    }
    if (at_ >= filled_) {
        ssize_t n = getdents64(fd_, buffer_, FOLDER_BUFFER);
        if (n <= 0) {
            failed_ = n < 0;
            return nullptr;
        }
        filled_ = n;
        at_ = 0;
    }
    auto *entry = reinterpret_cast<const struct dirent64 *>(buffer_ + at_);
    at_ += entry->d_reclen;
    return entry;
}
