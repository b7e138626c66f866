// The engine's system-call layer: every operating-system call goes through
// an s_ wrapper (or an ad_ call for the archive device). Plain wrappers
// return the system's result unchanged; the others add time-outs, retries,
// cache control or checks.
#pragma once
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include "signals.h"

// From the attribute calls (macattr.h).
void attr_forget_listings();

struct finfo;

// Time-out marks of the timed calls.
extern int waited_too_long;
extern int read_timeout_flag;
extern int write_timeout_flag;

// Bytes of file data moved since the last cache bypass; the create and
// extract passes add to it.
extern uint64_t nocachebytes;

// Operations on the archive device; local calls unless a remote or tape
// device table was selected for the archive's name.
extern int (*ad_open)(const char *path, int flags, ...);
extern ssize_t (*ad_read)(int fd, void *buf, size_t len);
extern ssize_t (*ad_write)(int fd, const void *buf, size_t len);
extern off_t (*ad_lseek)(int fd, off_t offset, int whence);
extern int (*ad_close)(int fd);
extern int (*ad_ioctl)(int fd, unsigned long request, ...);
extern int (*ad_access)(const char *path, int mode);
extern int (*ad_creat)(const char *path, mode_t mode);
extern int (*ad_dup)(int fd);
extern int (*ad_fcntl)(int fd, int cmd, ...);
extern int (*ad_isatty)(int fd);
// Back to the local calls.
void ad_local();

// Opens with the cache bypass: one descriptor per 10,000,000 bytes moved
// is told not to fill the system's file cache.
int s_open(const char *path, int flags, mode_t mode = 0);

// Names reached through a folder held open. `dir` is the folder's
// descriptor (or AT_FDCWD) and `name` one name in it; no call here follows
// a symbolic link standing at the name, so that only what the folder holds
// under that name is touched. Where a call says so, "" names the folder
// itself.
int s_openat(int dir, const char *name, int flags, mode_t mode = 0);
int s_fstatat(int dir, const char *name, struct stat *st);  // "" too
int s_mkdirat(int dir, const char *name, mode_t mode);
int s_unlinkat(int dir, const char *name);
int s_renameat(int dir, const char *from, const char *to);
int s_linkat(int from_dir, const char *from, int dir, const char *name);
// A new name in dir for the file held open on `file` (O_PATH too): -1 with
// EBADF where the kernel does not let the run link a descriptor and
// /proc is not mounted to link its entry there instead.
int s_link_held(int file, int dir, const char *name);
int s_symlinkat(const char *target, int dir, const char *name);
int s_mknodat(int dir, const char *name, mode_t mode, dev_t dev);
int s_lchownat(int dir, const char *name, uid_t uid, gid_t gid);  // "" too
// -1 with EOPNOTSUPP for a symbolic link (Linux keeps no mode of a link's
// own).
int s_lchmodat(int dir, const char *name, mode_t mode);  // "" too
int s_lutimensat(int dir, const char *name, const struct timespec times[2]);  // "" too
// What stands at the name, held open as a place (O_PATH): the symbolic link
// itself where one stands there. The calls above take it with an empty name,
// so that whatever is given to it reaches that very file, whatever its name
// is by then.
int s_open_entry(int dir, const char *name);
// The file or folder held open on fd (its name `name` in dir) opened anew
// with flags: the same one, for writing say where fd only marks its place.
// A folder through its own "." entry; a file through its entry in /proc,
// or, where /proc is not mounted, by its name, which must lead to that very
// file (held open on fd, its number cannot go to another file meanwhile):
// else -1 with errno EEXIST. A FIFO or a terminal found at the name is
// neither waited for nor taken over.
int s_reopen(int fd, int dir, const char *name, int flags);
// A file as the run knows it: its device and inode, and what tells it from
// a file made later under an inode number freed meanwhile (a file system
// hands a freed number to the next file made, at once): the moment it was
// born, where the file system keeps one; where it keeps none, the inode's
// generation, which changes each time the number is used again, as the
// file system's handle of the file carries it (name_to_handle_at, which
// needs neither a descriptor open for reading nor the right to read; the
// handle is the inode number and generation, kept as one sum).
struct file_id {
    dev_t dev = 0;
    ino_t ino = 0;
    bool born_known = false;
    int64_t born_sec = 0;
    uint32_t born_nsec = 0;
    bool gen_known = false;
    uint64_t gen = 0;
};
// The status of the name in dir ("" too), a symbolic link itself where one
// stands there, and the file's identity: one statx, and where it gives no
// birth time, the file's handle too.
int s_identify(int dir, const char *name, struct stat *st, file_id *id);
// ... and where the identity tells no file made later under the same number
// apart (see tells_reuse), the descriptor it was taken through, held open
// as a place (-1 elsewhere): while it is held, nothing else gets that
// number.
int s_identify(int dir, const char *name, struct stat *st, file_id *id, int *held);
// The status of the name in dir ("" too), as s_identify gives it, and
// whether the file system keeps its birth time: one statx, no identity.
int s_stat_births(int dir, const char *name, struct stat *st, bool *born_known);
// Whether the name in dir leads to the file of that device and inode (a
// symbolic link is not followed). Only for a file held open meanwhile:
// its inode number cannot be freed and given to another file.
bool s_name_leads_to(int dir, const char *name, dev_t dev, ino_t ino);
// The status a statx gave, as stat gives it.
void stat_of_statx(const struct statx &sx, struct stat *st);
// Whether two identities are those of one file: what one tells (a birth
// time, a generation) the other must tell alike. Where neither tells either,
// only the device and inode are compared: see tells_reuse.
bool same_file(const file_id &a, const file_id &b);
// Whether the identity tells a file made later under the same inode number
// apart (a birth time or a generation is known). Where it does not, an
// identity taken from a descriptor since closed matches any file given
// that number meanwhile: only a descriptor held since, or a folder nobody
// else may write in, keeps the number from being freed and used again.
bool tells_reuse(const file_id &id);
// The time of day, read as the kernel stamps the times of new files: a
// file made after this call was born at that time or later.
void s_stamp_clock(struct timespec *now);
// Whether the file of that identity was born at t or later (false where
// the file system keeps no birth time).
bool born_since(const file_id &id, const struct timespec &t);
// A folder's names, read straight from the system a buffer at a time, as
// readdir gives them: the folder is opened never through a symbolic link
// at its own name, and without the look at it that opendir takes (one call
// less for each folder a walk lists).
class folder_reader {
public:
    // The folder at path, opened here and closed when done.
    explicit folder_reader(const char *path);
    // The folder open for reading on fd, which the caller holds, from its
    // position on.
    explicit folder_reader(int fd);
    ~folder_reader();
    folder_reader(const folder_reader &) = delete;
    folder_reader &operator=(const folder_reader &) = delete;
    // The folder's descriptor; -1 (with errno) where it could not be opened.
    int fd() const { return fd_; }
    // The next entry; none at the end or on a failed read (see failed).
    const struct dirent64 *next();
    // Whether a read failed (errno, from next, tells why: EBADF for a
    // descriptor that only marks a place).
    bool failed() const { return failed_; }

private:
    int fd_;
    bool owned_;
    char *buffer_;
    long filled_ = 0;
    long at_ = 0;
    bool failed_ = false;
};
// Reads the names in the folder open for reading on fd from its position
// on, "." and ".." left out: `each` is called with a name and its type (a
// DT_ value) and returns false to stop. 1 once all were read, 0 where each
// stopped; -1 with errno (EBADF for a descriptor that only marks a place).
template <class Each>
int s_each_name(int fd, Each each)
{
    folder_reader names(fd);
    while (const struct dirent64 *entry = names.next())
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 &&
            !each(entry->d_name, entry->d_type))
            return 0;
    return names.failed() ? -1 : 1;
}
// Whether the folder open for reading on fd holds nothing but "." and
// "..": 1 or 0; -1 with errno (EBADF for a descriptor that only marks a
// place).
int s_folder_empty(int fd);
// Moves the folder `from` in from_dir to the name `to` in dir, never over
// what stands there (EEXIST); attribute names remembered are forgotten.
int s_rename_noreplace(int from_dir, const char *from, int dir, const char *to);
// access() of a name in dir (the real user's rights).
int s_faccessat(int dir, const char *name, int mode);  // "" too
// The folder `name` in dir, held open for the names in it (O_PATH): -1
// with ELOOP where a symbolic link stands at the name, ENOTDIR where
// something else but a folder does.
int s_open_folder(int dir, const char *name);
// The folder at `path` below dir (names joined by "/"), reached without
// following a symbolic link anywhere on the way and without leaving dir
// (no ".." name): the kernel's resolution beneath a folder where it has
// one, else one s_open_folder after the other. Errors as s_open_folder's,
// ENOENT where a folder on the way is not there, EXDEV for a ".." name.
int s_open_beneath(int dir, const char *path);
// Where /proc is not mounted and something could not be done for want of
// it (the caller names that with its own message), the log says why, once
// a run for each reason (message 284). Nothing where /proc is mounted.
void s_tell_no_proc(const char *why);
// ... where err tells that a file held open only as a place (O_PATH) could
// not be reached, as only its entry in /proc reaches it (EBADF, as a call
// on such a descriptor says).
void s_tell_if_place_only(int err);
// Where /proc went away while the run was using it, the log says so, once
// (message 284); the pass asks at its entries and at its end.
void s_tell_if_proc_went_away();
// Whether the kernel resolves names beneath a folder (openat2).
bool s_resolves_beneath();
// Tests: resolve as a kernel without the resolution beneath a folder must.
void s_pretend_no_openat2(bool pretend);

// The run takes every descriptor its hard limit allows (extraction holds a
// folder open for each level of a tree); a program it starts gets the
// limit back that the run was started with.
void s_raise_open_files();
void s_child_open_files();

// Timed calls: the alarm ends a call that hangs. 0 seconds means untimed
// for reads and writes.
int s_opent(const char *path, int flags, mode_t mode, unsigned seconds);
ssize_t s_readt(int fd, void *buf, size_t len, unsigned seconds);
ssize_t s_writet(int fd, const void *buf, size_t len, unsigned seconds);
int ad_opent(const char *path, int flags, mode_t mode, unsigned seconds);
ssize_t ad_readt(int fd, void *buf, size_t len, unsigned seconds);
ssize_t ad_writet(int fd, const void *buf, size_t len, unsigned seconds);
int s_opentr(const char *path, int flags, mode_t mode, unsigned seconds, int retries);
int ad_opentr(const char *path, int flags, mode_t mode, unsigned seconds, int retries);
ssize_t fip_preread(struct finfo *fip, void *buf, size_t len);

// Wrappers with behaviour of their own.
// A file of the old contiguous type, made as a new name in a folder held
// open (exclusively: EEXIST where something stands there); `shown` is the
// entry's name as messages show it.
int s_ccreat(int dir, const char *name, const char *shown, mode_t mode, off_t size);
int s_lchown(const char *path, uid_t uid, gid_t gid);
ssize_t s_readlink(const char *path, char *buf, size_t size);
int s_mknod(const char *path, mode_t mode, dev_t dev);
int s_mkfifo(const char *path, mode_t mode);
sig_handler s_signal(int sig, sig_handler fn);
pid_t s_fork();
void *s_malloc(size_t size);
char *s_strdup(const char *text);
long s_strtol(const char *text, char **end, int base);
int s_atoi(const char *text);
char *s_strstr(const char *text, const char *part);
char *s_strpbrk(const char *text, const char *set);
int s_isdigit(int c);
int s_isdigitstr(const char *text);
int s_tolower(int c);
char *s_ctime2(const time_t *t);
long s_timezone(time_t t);
int s_eject(int fd);
[[noreturn]] void s_exit(int status);
int s_close(int fd);

// Resource forks are reached as "NAME/..namedfork/rsrc"; these open and
// close such paths (and ordinary ones) through the attribute layer; so does
// s_openat, for a NAME in its folder. The file is opened with the fork, never
// through a symbolic link, and a fork opened for writing is stored into
// that file when it is closed, whatever its name is by then.
inline constexpr char namedfork_suffix[] = "/..namedfork/rsrc";
bool is_namedfork_path(const char *path);
// The resource fork of the file held open on `file` (any descriptor of it,
// O_PATH too; its name `name` in dir, by which it is opened where only /proc
// would reach it otherwise: see s_reopen), opened as s_openat opens a fork
// path. A fork that cannot be read gives -1, errno telling why; the close
// of one opened for writing tells whether it was stored.
int s_open_fork(int file, int dir, const char *name, int flags);
// The length of a file's resource fork (0 when it has none), or -1.
ssize_t s_forklength(const char *path);
// Gives the file open on fd what `give` sets of its user attributes (0, or
// -1 with errno): where the file's own mode keeps its owner, the run's user,
// from writing them (a read-only file or folder, extracted without root's
// rights, its Finder information or its fork), or from opening it to write
// them where only its name reaches it (a file its owner may not read), that
// mode lets the owner read and write for the moment (`set_mode`, of fd: 0 or
// -1).
template <class Give, class SetMode>
int give_as_owner(int fd, Give give, SetMode set_mode)
{
    int rc = give();
    if (rc == 0 || errno != EACCES)
        return rc;
    constexpr mode_t owner_may = S_IRUSR | S_IWUSR;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & owner_may) == owner_may ||
        set_mode(mode_t((st.st_mode & 07777) | owner_may)) != 0) {
        errno = EACCES;
        return -1;
    }
    rc = give();
    int e = errno;
    if (set_mode(mode_t(st.st_mode & 07777)) != 0 && rc == 0) {
        rc = -1;
        e = errno;
    }
    errno = e;
    return rc;
}

// The Mac attribute calls (creation, backup time, Finder information).
struct attrlist;
int s_getattrlist(const char *path, struct attrlist *al, void *buf, size_t size,
                  unsigned long options);
int s_setattrlist(const char *path, struct attrlist *al, void *buf, size_t size,
                  unsigned long options);
// ... of a name in a folder held open.
int s_getattrlist(int dir, const char *path, struct attrlist *al, void *buf, size_t size,
                  unsigned long options);
int s_setattrlist(int dir, const char *path, struct attrlist *al, void *buf, size_t size,
                  unsigned long options);

// Plain wrappers.
inline int s_vsprintf(char *buf, const char *fmt, va_list ap) { return vsprintf(buf, fmt, ap); }
#define s_sprintf sprintf
inline unsigned s_alarm(unsigned seconds) { return alarm(seconds); }
inline int s_access(const char *path, int mode) { return access(path, mode); }
inline int s_chown(const char *path, uid_t uid, gid_t gid) { return chown(path, uid, gid); }
// A sleep of the pass: a signal cuts it short to be acted on, and the
// sleep goes on after one that lets the run go on.
inline unsigned s_sleep(unsigned seconds)
{
    while (seconds > 0) {
        seconds = sleep(seconds);
        sig_poll();
    }
    return 0;
}
inline int s_uname(struct utsname *u) { return uname(u); }
inline mode_t s_umask(mode_t m) { return umask(m); }
inline int s_utime(const char *path, const struct utimbuf *t) { return utime(path, t); }
inline int s_chmod(const char *path, mode_t mode) { return chmod(path, mode); }
// A name removed or replaced here loses the attribute names remembered for it.
inline int s_unlink(const char *path)
{
    attr_forget_listings();
    return unlink(path);
}
inline uid_t s_getuid() { return getuid(); }
inline uid_t s_geteuid() { return geteuid(); }
inline gid_t s_getgid() { return getgid(); }
inline pid_t s_getpid() { return getpid(); }
inline struct passwd *s_getpwent() { return getpwent(); }
inline void s_setpwent() { setpwent(); }
inline void s_endpwent() { endpwent(); }
inline struct group *s_getgrent() { return getgrent(); }
inline void s_setgrent() { setgrent(); }
inline void s_endgrent() { endgrent(); }
#define s_ioctl ioctl
inline int s_mkdir(const char *path, mode_t mode) { return mkdir(path, mode); }
inline off_t s_lseek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }
inline int s_fileno(FILE *fp) { return fileno(fp); }
inline int s_link(const char *from, const char *to) { return link(from, to); }
inline int s_dup(int fd) { return dup(fd); }
inline char *s_getenv(const char *name) { return getenv(name); }
inline pid_t s_wait(int *status) { return wait(status); }
inline pid_t s_waitpid(pid_t pid, int *status, int options) { return waitpid(pid, status, options); }
inline int s_execv(const char *path, char *const argv[]) { return execv(path, argv); }
inline int s_setuid(uid_t uid) { return setuid(uid); }
inline int s_setgid(gid_t gid) { return setgid(gid); }
inline char *s_fgets(char *buf, int size, FILE *fp) { return fgets(buf, size, fp); }
inline int s_symlink(const char *target, const char *path) { return symlink(target, path); }
inline int s_kill(pid_t pid, int sig) { return kill(pid, sig); }
inline int s_stat(const char *path, struct stat *st) { return stat(path, st); }
inline int s_lstat(const char *path, struct stat *st) { return lstat(path, st); }
inline int s_fstat(int fd, struct stat *st) { return fstat(fd, st); }
inline int s_statfs(const char *path, struct statfs *st) { return statfs(path, st); }
inline int s_fstatfs(int fd, struct statfs *st) { return fstatfs(fd, st); }
inline void *s_realloc(void *p, size_t size) { return realloc(p, size); }
inline void s_free(void *p) { free(p); }
inline void *s_memcpy(void *d, const void *s, size_t n) { return memcpy(d, s, n); }
inline void *s_memset(void *d, int c, size_t n) { return memset(d, c, n); }
inline time_t s_time(time_t *t) { return time(t); }
inline char *s_ctime(const time_t *t) { return ctime(t); }
inline struct tm *s_localtime(const time_t *t) { return localtime(t); }
inline struct tm *s_gmtime(const time_t *t) { return gmtime(t); }
inline time_t s_mktime(struct tm *tm) { return mktime(tm); }
inline char *s_asctime(const struct tm *tm) { return asctime(tm); }
inline char *s_strtok(char *s, const char *delim) { return strtok(s, delim); }
inline char *s_strcat(char *d, const char *s) { return strcat(d, s); }
inline int s_strcmp(const char *a, const char *b) { return strcmp(a, b); }
inline int s_strncmp(const char *a, const char *b, size_t n) { return strncmp(a, b, n); }
inline char *s_strcpy(char *d, const char *s) { return strcpy(d, s); }
inline char *s_strncpy(char *d, const char *s, size_t n) { return strncpy(d, s, n); }
inline size_t s_strlen(const char *s) { return strlen(s); }
inline char *s_strchr(const char *s, int c) { return (char *)strchr(s, c); }
inline char *s_strrchr(const char *s, int c) { return (char *)strrchr(s, c); }
inline ssize_t s_read(int fd, void *buf, size_t len) { return read(fd, buf, len); }
inline ssize_t s_write(int fd, const void *buf, size_t len) { return write(fd, buf, len); }
inline int s_rename(const char *from, const char *to)
{
    attr_forget_listings();
    return rename(from, to);
}
inline int s_rmdir(const char *path) { return rmdir(path); }
inline int s_chdir(const char *path) { return chdir(path); }
inline char *s_getcwd(char *buf, size_t size) { return getcwd(buf, size); }
inline int s_pipe(int fds[2]) { return pipe(fds); }
inline int s_dup2(int from, int to) { return dup2(from, to); }
inline int s_isatty(int fd) { return isatty(fd); }
inline int s_fsync(int fd) { return fsync(fd); }
inline int s_ftruncate(int fd, off_t len) { return ftruncate(fd, len); }
inline int s_lutimes(const char *path, const struct timeval tv[2]) { return lutimes(path, tv); }
// chflags has no Linux counterpart; file flags stay as they are.
inline int s_chflags(const char *, unsigned long) { return 0; }

// Memory, strings and blocks.
void *get_memory(size_t size, int fatal);
int copy(char *dest, const char *src, size_t size);
int copyname(char *dest, const char *src);
int allnulls(const void *buf, size_t len);
void swapbytes(void *block);
void swapshorts(void *block);
char *MB_str(unsigned long blocks, int with_unit);
char *GB_str(unsigned long blocks, int with_unit);
const char *s_basename(const char *path);

// Access tests; 1 when granted. With report set a refusal is reported.
int file_access(const char *path, int mode, int report);
int file_access_fl(const char *path, int mode, int report);
int dir_access(const char *path, int mode, int report);
int ad_file_access(const char *path, int mode, int report);
int ad_dir_access(const char *path, int mode, int report);
void access_msg(const char *path, int mode);
