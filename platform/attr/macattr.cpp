// Mac attribute calls over extended attributes.
#include "macattr.h"
#include "fdpath.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

static const char btime_name[] = "user.qel.btime";
static const char crtime_name[] = "user.qel.crtime";
static const char finder_name[] = "user.qel.finderinfo";
static const char rsrc_name[] = "user.qel.rsrc";

// ---- backend: the file system

// A name in a folder held open is reached by the kernel's attribute calls
// relative to a folder (Linux 6.13 on). Without them, it is reached through
// the folder's entry in /proc/self/fd, which leads to that very folder
// wherever it now lies; only the name itself is then looked up. Where /proc
// is not mounted either, the name is opened (never through a symbolic link
// where none is to be followed) and the descriptor calls act on what was
// opened: a folder as one, a file for reading, where it is the very file a
// descriptor that only marks its place found at the name.
namespace {

#if defined(SYS_setxattrat)
constexpr long NR_setxattrat = SYS_setxattrat, NR_getxattrat = SYS_getxattrat,
               NR_listxattrat = SYS_listxattrat, NR_removexattrat = SYS_removexattrat;
#elif defined(__x86_64__) || defined(__aarch64__) || defined(__i386__) || defined(__arm__) || \
    defined(__riscv) || defined(__powerpc__) || defined(__s390__)
constexpr long NR_setxattrat = 463, NR_getxattrat = 464, NR_listxattrat = 465,
               NR_removexattrat = 466;
#else
constexpr long NR_setxattrat = -1, NR_getxattrat = -1, NR_listxattrat = -1, NR_removexattrat = -1;
#endif

struct xattr_args {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};

std::atomic<bool> at_calls{NR_setxattrat >= 0};

unsigned at_flags(int follow)
{
    return follow ? 0 : AT_SYMLINK_NOFOLLOW;
}

// The call's result, or whether the kernel lacks the call (then false, and
// it is never tried again).
bool at_call_answered(long rc)
{
    if (rc >= 0 || errno != ENOSYS)
        return true;
    at_calls.store(false, std::memory_order_relaxed);
    return false;
}

// The path the plain calls take to a name in dir: the name itself from the
// current folder, else through /proc; null where /proc is not mounted
// (errno EBADF) or the path does not fit.
const char *plain_path(int dir, const char *path, char *via, size_t size)
{
    if (dir == AT_FDCWD)
        return path;
    return fd_entry_path(dir, path, via, size);
}

bool use_at_call(int dir)
{
    return dir != AT_FDCWD && at_calls.load(std::memory_order_relaxed);
}

// The entry `path` in dir opened for the descriptor calls, where no path
// leads to it: a folder or a file, as what a descriptor marking its place
// found at the name (reopen_held). -1 with errno: EOPNOTSUPP for anything
// else (the file system keeps user attributes on files and folders only).
int open_for_fd_call(int dir, const char *path, int follow)
{
    int nofollow = follow ? 0 : O_NOFOLLOW;
    return on_opened(openat(dir, path, O_PATH | O_CLOEXEC | nofollow), [&](int place) {
        struct stat held;
        if (fstat(place, &held) != 0)
            return -1;
        if (S_ISDIR(held.st_mode) || S_ISREG(held.st_mode))
            return reopen_held(place, dir, path, O_RDONLY | nofollow);
        errno = EOPNOTSUPP;
        return -1;
    });
}

constexpr size_t VIA_SIZE = FD_ENTRY_PATH_MAX;

} // namespace

void attr_pretend_no_at_calls(bool pretend)
{
    at_calls.store(!pretend && NR_setxattrat >= 0);
}

// One attribute call on a name in dir: the kernel's call relative to a
// folder (`at`, given its flags) where it has one, else `plain` on the path
// the plain calls take, else `on_fd` on the name opened. An empty name is
// the file held open on dir itself: the call on its descriptor (`on_fd`),
// or, where the descriptor only marks a place (O_PATH), the plain call on
// its entry in /proc, which leads to that very file (a symbolic link held
// so is not followed beyond it). Where /proc is not mounted, a folder is
// reached through its own "." opened anew; a file is not: -1 with errno
// EBADF, as the call on its descriptor said (the caller, which knows its
// name, opens it for the calls). A path through /proc that finds /proc
// gone takes the way without it (proc_lost).
template <class OnFd, class At, class Plain>
static ssize_t xattr_call(int dir, const char *path, int follow, OnFd on_fd, At at, Plain plain)
{
    char via[VIA_SIZE];
    if (path[0] == '\0' && dir != AT_FDCWD) {
        ssize_t rc = on_fd(dir);
        if (rc >= 0 || errno != EBADF)
            return rc;
        // Without /proc, a folder through its "."; a file is not reached
        // (EBADF).
        if (const char *p = fd_entry_path(dir, "", via, sizeof via)) {
            rc = plain(p, 1);
            if (rc >= 0 || !proc_lost())
                return rc;
        }
        return on_opened(reopen_held(dir, AT_FDCWD, nullptr, O_RDONLY), on_fd);
    }
    if (use_at_call(dir)) {
        long rc = at(at_flags(follow));
        if (at_call_answered(rc))
            return rc;
    }
    if (const char *p = plain_path(dir, path, via, sizeof via)) {
        ssize_t rc = plain(p, follow);
        if (rc >= 0 || dir == AT_FDCWD || !proc_lost())
            return rc;
    } else if (proc_mounted()) {
        return -1;
    }
    return on_opened(open_for_fd_call(dir, path, follow), on_fd);
}

static ssize_t sys_get(int dir, const char *path, const char *name, void *buf, size_t size,
                       int follow)
{
    xattr_args args{(uint64_t)(uintptr_t)buf, (uint32_t)size, 0};
    return xattr_call(
        dir, path, follow, [&](int fd) { return fgetxattr(fd, name, buf, size); },
        [&](unsigned flags) { return syscall(NR_getxattrat, dir, path, flags, name, &args, sizeof args); },
        [&](const char *p, int f) { return f ? getxattr(p, name, buf, size) : lgetxattr(p, name, buf, size); });
}

static int sys_set(int dir, const char *path, const char *name, const void *value, size_t size,
                   int follow)
{
    xattr_args args{(uint64_t)(uintptr_t)value, (uint32_t)size, 0};
    return (int)xattr_call(
        dir, path, follow, [&](int fd) { return (ssize_t)fsetxattr(fd, name, value, size, 0); },
        [&](unsigned flags) { return syscall(NR_setxattrat, dir, path, flags, name, &args, sizeof args); },
        [&](const char *p, int f) {
            return f ? setxattr(p, name, value, size, 0) : lsetxattr(p, name, value, size, 0);
        });
}

static int sys_remove(int dir, const char *path, const char *name, int follow)
{
    int rc = (int)xattr_call(
        dir, path, follow, [&](int fd) { return (ssize_t)fremovexattr(fd, name); },
        [&](unsigned flags) { return syscall(NR_removexattrat, dir, path, flags, name); },
        [&](const char *p, int f) { return f ? removexattr(p, name) : lremovexattr(p, name); });
    return rc != 0 && errno == ENODATA ? 0 : rc;
}

static ssize_t sys_list(int dir, const char *path, char *buf, size_t size, int follow)
{
    return xattr_call(
        dir, path, follow, [&](int fd) { return flistxattr(fd, buf, size); },
        [&](unsigned flags) { return syscall(NR_listxattrat, dir, path, flags, buf, size); },
        [&](const char *p, int f) { return f ? listxattr(p, buf, size) : llistxattr(p, buf, size); });
}

static int sys_stampable(int dir, const char *path, int follow)
{
    const long overlayfs_magic = 0x794c7630;
    struct statfs sf;
    int rc;
    if (dir == AT_FDCWD) {
        rc = statfs(path, &sf);
    } else if (path[0] == '\0') {
        rc = fstatfs(dir, &sf);
    } else {
        // The file system of the name itself, reached without /proc.
        rc = on_opened(openat(dir, path, O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)),
                       [&](int place) { return fstatfs(place, &sf); });
    }
    return !(rc == 0 && (long)sf.f_type == overlayfs_magic);
}

// Every archived file is stamped; the answer for the device of the last
// one serves the next, which almost always lies on the same volume.
static int stampable_on(const attr_backend *b, int dir, const char *path, int follow, dev_t dev)
{
    static const attr_backend *last_backend;
    static dev_t last_dev;
    static int last_answer;
    if (b == last_backend && dev == last_dev)
        return last_answer;
    last_answer = b->stampable(dir, path, follow);
    last_backend = b;
    last_dev = dev;
    return last_answer;
}

const attr_backend attr_system_backend = {sys_get, sys_set, sys_remove, sys_stampable,
                                           sys_list};

// ---- backend: memory, keyed by the file's identity so that attributes
// follow the file like real ones do

static std::map<std::string, std::map<std::string, std::string>> &memory_store()
{
    static std::map<std::string, std::map<std::string, std::string>> store;
    return store;
}

// The status of the entry at path in dir.
static int status_at(int dir, const char *path, int follow, struct stat *st)
{
    if (path[0] == '\0')
        return fstatat(dir, path, st, AT_EMPTY_PATH);
    return fstatat(dir, path, st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

// A creation time as its attribute holds it, in decimal (as "%d" writes
// it; every file made is given one, so no format is parsed for it).
static size_t crtime_text(int seconds, char (&text)[16])
{
    return size_t(std::to_chars(text, text + sizeof text, seconds).ptr - text);
}

static bool identity(int dir, const char *path, int follow, std::string *key)
{
    struct stat st;
    if (status_at(dir, path, follow, &st) != 0)
        return false;
    char text[64];
    snprintf(text, sizeof text, "%llu:%llu", (unsigned long long)st.st_dev,
             (unsigned long long)st.st_ino);
    *key = text;
    return true;
}

static ssize_t mem_get(int dir, const char *path, const char *name, void *buf, size_t size,
                       int follow)
{
    std::string key;
    if (!identity(dir, path, follow, &key))
        return -1;
    auto file = memory_store().find(key);
    if (file == memory_store().end() || !file->second.count(name)) {
        errno = ENODATA;
        return -1;
    }
    const std::string &value = file->second[name];
    if (buf == nullptr || size == 0)
        return (ssize_t)value.size();
    if (size < value.size()) {
        errno = ERANGE;
        return -1;
    }
    memcpy(buf, value.data(), value.size());
    return (ssize_t)value.size();
}

static int mem_set(int dir, const char *path, const char *name, const void *value, size_t size,
                   int follow)
{
    std::string key;
    if (!identity(dir, path, follow, &key))
        return -1;
    memory_store()[key][name] = std::string((const char *)value, size);
    return 0;
}

static int mem_remove(int dir, const char *path, const char *name, int follow)
{
    std::string key;
    if (!identity(dir, path, follow, &key))
        return -1;
    memory_store()[key].erase(name);
    return 0;
}

static int mem_stampable(int, const char *, int)
{
    return 1;
}

const attr_backend attr_memory_backend = {mem_get, mem_set, mem_remove, mem_stampable,
                                           nullptr};

static const attr_backend *backend = &attr_system_backend;

// ---- the names a file has

// Most files carry none of these attributes, and each read of a missing
// one is a system call that walks the whole path again. One listing of
// the names per path and link mode answers them all; only names that are
// there are read. A listing lives while the same path is asked about:
// the backup-time read, which starts every entry, takes a new one, a
// change made through these calls is written into it, and a failed
// change or a question about another path forgets it.
namespace {
struct name_listing {
    bool valid = false;
    std::string names;  // the listing as the system gives it: names ended by NULs
};
// The path last asked about, and the folder it was reached from.
int listed_dir = AT_FDCWD;
std::string listed_path;
name_listing listings[2];  // [follow]
bool not_a_link;            // listed_path is no link: both modes share one listing
bool birth_noted;           // ... and its birth time as the caller saw it
bool noted_birth_known;
int64_t noted_birth;
dev_t noted_dev;            // ... and this is the file it names, as the caller just saw
ino_t noted_ino;
bool entry_started;         // the caller has just begun with listed_path

int slot(int follow)
{
    return follow && !not_a_link ? 1 : 0;
}

void forget_listings()
{
    not_a_link = false;
    birth_noted = false;
    entry_started = false;
    listed_dir = AT_FDCWD;
    listed_path.clear();
    listings[0].valid = listings[1].valid = false;
}

bool is_listed_path(int dir, const char *path)
{
    return listed_dir == dir && listed_path == path;
}

void list_path(int dir, const char *path)
{
    listed_dir = dir;
    listed_path = path;
}

bool listed(const name_listing &l, const char *name)
{
    size_t len = strlen(name) + 1;
    for (size_t at = 0; at < l.names.size();) {
        size_t end = l.names.find('\0', at);
        if (end == std::string::npos)
            end = l.names.size();
        if (end - at + 1 == len && l.names.compare(at, len - 1, name) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// The listing of path in the given link mode, taken now if it is not at
// hand (or fresh is asked); null when the system gives none.
name_listing *listing_for(int dir, const char *path, int follow, bool fresh)
{
    errno = 0;
    // A fresh read begins an entry: whatever was known of the same name
    // (perhaps in another folder, or before the file was replaced) is
    // forgotten, unless the entry has just begun with a note.
    if (!is_listed_path(dir, path) || (fresh && !entry_started)) {
        forget_listings();
        list_path(dir, path);
    }
    entry_started = false;
    if (backend->list == nullptr)
        return nullptr;
    name_listing &l = listings[slot(follow)];
    if (l.valid && !fresh)
        return &l;
    l.valid = false;
    char buf[4096];
    ssize_t n = backend->list(dir, path, buf, sizeof buf, follow);
    if (n < 0)
        return nullptr;  // asked of the attribute itself, which tells the error
    l.names.assign(buf, (size_t)n);
    l.valid = true;
    return &l;
}

// Reads one attribute; a name missing from the listing is not asked for,
// nor is any name of a path the listing failed on (the read would fail
// alike), unless the names did not fit.
ssize_t get_listed(int dir, const char *path, const char *name, void *buf, size_t size,
                   int follow, bool fresh = false)
{
    name_listing *l = listing_for(dir, path, follow, fresh);
    if (l == nullptr && backend->list != nullptr && errno != ERANGE)
        return -1;
    if (l != nullptr && !listed(*l, name)) {
        errno = ENODATA;
        return -1;
    }
    return backend->get(dir, path, name, buf, size, follow);
}

// Keeps the listings of path true after a change through these calls.
void note_change(int dir, const char *path, const char *name, int follow, int rc, bool present)
{
    if (!is_listed_path(dir, path))
        return;
    if (!not_a_link)
        listings[follow ? 0 : 1].valid = false;  // a link and its target differ
    name_listing &l = listings[slot(follow)];
    if (rc != 0 || !l.valid) {
        l.valid = false;
        return;
    }
    bool there = listed(l, name);
    if (present && !there) {
        l.names.append(name);
        l.names.push_back('\0');
    } else if (!present && there) {
        std::string kept;
        for (size_t at = 0; at < l.names.size();) {
            size_t end = l.names.find('\0', at);
            if (end == std::string::npos)
                end = l.names.size();
            if (l.names.compare(at, end - at, name) != 0 || end - at != strlen(name))
                kept.append(l.names, at, end - at).push_back('\0');
            at = end + 1;
        }
        l.names = kept;
    }
}

int set_noted(int dir, const char *path, const char *name, const void *value, size_t size,
              int follow)
{
    int rc = backend->set(dir, path, name, value, size, follow);
    note_change(dir, path, name, follow, rc, true);
    return rc;
}

int remove_noted(int dir, const char *path, const char *name, int follow)
{
    name_listing *l = is_listed_path(dir, path) && listings[slot(follow)].valid
                          ? &listings[slot(follow)]
                          : nullptr;
    if (l != nullptr && !listed(*l, name))
        return 0;  // never there: nothing to remove
    int rc = backend->remove(dir, path, name, follow);
    note_change(dir, path, name, follow, rc, false);
    return rc;
}
} // namespace

void attr_use_backend(const attr_backend *b)
{
    backend = b ? b : &attr_system_backend;
    forget_listings();
}

void attr_forget_listings()
{
    forget_listings();
}

void attr_begin_entry(const char *path)
{
    if (!(entry_started && is_listed_path(AT_FDCWD, path)))
        forget_listings();
}

void attr_note_not_a_link(const char *path, dev_t dev, ino_t ino)
{
    attr_note_not_a_link(AT_FDCWD, path, dev, ino);
}

void attr_note_not_a_link(int dir, const char *path, dev_t dev, ino_t ino)
{
    forget_listings();
    list_path(dir, path);
    not_a_link = true;
    noted_dev = dev;
    noted_ino = ino;
    entry_started = true;
}

void attr_note_names(const char *path, const char *names, size_t len)
{
    if (!not_a_link || !is_listed_path(AT_FDCWD, path) || backend->list == nullptr)
        return;
    listings[0].names.assign(names, len);
    listings[0].valid = true;
}

void attr_note_birth(const char *path, bool known, int64_t seconds)
{
    if (!not_a_link || !is_listed_path(AT_FDCWD, path))
        return;
    birth_noted = true;
    noted_birth_known = known;
    noted_birth = seconds;
}

void attr_note_new_file(const char *path)
{
    attr_note_new_file(AT_FDCWD, path);
}

void attr_note_new_file(int dir, const char *path)
{
    forget_listings();
    list_path(dir, path);
    if (backend->list == nullptr)
        return;
    // A file just made has no attributes of its own (nor a link to follow).
    listings[0].valid = listings[1].valid = true;
}

void attr_memory_clear()
{
    memory_store().clear();
}

// ---- the attributes

// Whether a failed attribute read leaves the path itself in doubt: a
// missing attribute or one that does not fit says the file is there.
static bool says_file_is_there(int err)
{
    return err == ENODATA || err == ENOTSUP || err == ERANGE;
}

// Whether a failed attribute read failed on the path itself, as a stat of
// it would (a lack of permission may be the attribute's, and is not one).
static bool says_path_is_not_there(int err)
{
    return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG;
}

// The device and inode of path: those the caller noted for it when it has
// just looked, else a stat's. False when the path is not there.
static bool identify(int dir, const char *path, int follow, struct stat *st)
{
    if (not_a_link && is_listed_path(dir, path)) {
        st->st_dev = noted_dev;
        st->st_ino = noted_ino;
        return true;
    }
    return status_at(dir, path, follow, st) == 0;
}

namespace {

// A field of a stamp's text: digits only (hexadecimal ones for a place),
// at most `max`.
bool stamp_field(std::string_view text, int base, unsigned long long max, unsigned long long *value)
{
    if (text.empty() || text.size() > 20)
        return false;
    unsigned long long v;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc() || end != text.data() + text.size() || v > max)
        return false;
    *value = v;
    return true;
}

// A time no clock gives is no stamp: one that overflows when counted in
// nanoseconds in 64 bits (after the year 2262).
constexpr unsigned long long STAMP_SECONDS_MAX = INT64_MAX / 1000000000 - 1;
constexpr unsigned long long NANOSECONDS_MAX = 999999999;

} // namespace

// The text of a stamp, on the inode it was put on; STAMP_NONE when it
// names another. Five fields (six on a folder, seven on one carried whole)
// are the create pass's stamp; any other count is an earlier build's, which
// says only that the file was archived once.
static backup_stamp parse_stamp(std::string_view text, unsigned long long ino)
{
    std::string_view fields[7];
    size_t count = 0;
    for (;;) {
        size_t colon = text.find(':');
        if (count < std::size(fields))
            fields[count] = text.substr(0, colon);
        count++;
        if (colon == std::string_view::npos)
            break;
        text.remove_prefix(colon + 1);
    }
    backup_stamp stamp{};
    unsigned long long seconds, stamped_ino;
    if (count < 2 || !stamp_field(fields[0], 10, STAMP_SECONDS_MAX, &seconds) || seconds == 0 ||
        !stamp_field(fields[1], 10, ~0ull, &stamped_ino) || stamped_ino != ino)
        return stamp;
    stamp.kind = STAMP_EARLIER;
    stamp.seconds = (int64_t)seconds;
    unsigned long long nanoseconds, from_seconds, from_nanoseconds, place = 0;
    if (count >= 5 && count <= 7 && stamp_field(fields[2], 10, NANOSECONDS_MAX, &nanoseconds) &&
        stamp_field(fields[3], 10, STAMP_SECONDS_MAX, &from_seconds) &&
        stamp_field(fields[4], 10, NANOSECONDS_MAX, &from_nanoseconds) &&
        (count == 5 || stamp_field(fields[5], 16, ~0ull, &place)) && (count < 7 || fields[6] == "c")) {
        stamp.kind = STAMP_TIMED;
        stamp.nanoseconds = (int32_t)nanoseconds;
        stamp.changed_from_seconds = (int64_t)from_seconds;
        stamp.changed_from_nanoseconds = (int32_t)from_nanoseconds;
        stamp.has_place = count >= 6;
        stamp.place = place;
        stamp.carried = count == 7;
    }
    return stamp;
}

// The stamp names the inode it was put on; only then does it count. The
// inode number is looked up only when there is a stamp: a path that has
// none needs no stat. False when the path is not there.
static bool read_stamp(int dir, const char *path, int follow, bool *exists, backup_stamp *stamp)
{
    *stamp = backup_stamp{};
    char text[96];
    ssize_t n = get_listed(dir, path, btime_name, text, sizeof text - 1, follow, true);
    struct stat st;
    bool stat_ok = false;
    if (n < 0 && says_path_is_not_there(errno))
        return false;  // a stat would fail alike
    if (n > 0 || (n < 0 && !says_file_is_there(errno))) {
        if (n > 0 ? !identify(dir, path, follow, &st) : status_at(dir, path, follow, &st) != 0)
            return false;
        stat_ok = true;
    }
    *exists = true;
    if (n <= 0 || !stat_ok)
        return true;
    text[n] = '\0';
    *stamp = parse_stamp(text, (unsigned long long)st.st_ino);
    return true;
}

static bool read_btime(int dir, const char *path, int follow, bool *exists, int32_t *seconds)
{
    backup_stamp stamp;
    bool there = read_stamp(dir, path, follow, exists, &stamp);
    *seconds = stamp.kind == STAMP_NONE ? 0 : (int32_t)stamp.seconds;
    return there;
}

static int32_t read_crtime(int dir, const char *path, int follow, bool *exists)
{
    char text[32];
    ssize_t n = get_listed(dir, path, crtime_name, text, sizeof text - 1, follow);
    if (n >= 0 || says_file_is_there(errno))
        *exists = true;
    if (n > 0) {
        text[n] = '\0';
        return (int32_t)strtol(text, nullptr, 10);
    }
    if (birth_noted && not_a_link && is_listed_path(dir, path))
        return noted_birth_known ? (int32_t)noted_birth : 0;
    struct statx sx;
    int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (statx(dir, path, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
        return (int32_t)sx.stx_btime.tv_sec;
    return 0;
}

static void read_finderinfo(int dir, const char *path, int follow, unsigned char out[32],
                            bool *exists)
{
    memset(out, 0, 32);
    unsigned char buf[32];
    ssize_t n = get_listed(dir, path, finder_name, buf, sizeof buf, follow);
    if (n >= 0 || says_file_is_there(errno))
        *exists = true;
    if (n == 32)
        memcpy(out, buf, 32);
}

static bool valid_list(const struct attrlist *al)
{
    if (al == nullptr || al->bitmapcount != ATTR_BIT_MAP_COUNT) {
        errno = EINVAL;
        return false;
    }
    return true;
}

int getattrlist(const char *path, struct attrlist *al, void *buf, size_t size,
                unsigned long options)
{
    return getattrlist(AT_FDCWD, path, al, buf, size, options);
}

int getattrlist(int dir, const char *path, struct attrlist *al, void *buf, size_t size,
                unsigned long options)
{
    if (!valid_list(al))
        return -1;
    int follow = !(options & FSOPT_NOFOLLOW);
    uint32_t bits = al->commonattr;
    // The attribute reads themselves tell that the file is there; a stat
    // is made only when they cannot, or for the inode number of a stamp
    // (asked of every archived entry).
    struct stat st;
    bool exists = false;
    unsigned char out[4 + 8 + 8 + 32];
    size_t n = 4;
    if (bits & ATTR_CMN_CRTIME) {
        attr_timespec t = {read_crtime(dir, path, follow, &exists), 0};
        memcpy(out + n, &t, sizeof t);
        n += sizeof t;
    }
    if (bits & ATTR_CMN_BKUPTIME) {
        int32_t stamp;
        if (!read_btime(dir, path, follow, &exists, &stamp))
            return -1;
        attr_timespec t = {stamp, 0};
        memcpy(out + n, &t, sizeof t);
        n += sizeof t;
    }
    if (bits & ATTR_CMN_FNDRINFO) {
        read_finderinfo(dir, path, follow, out + n, &exists);
        n += 32;
    }
    if (!exists && status_at(dir, path, follow, &st) != 0)
        return -1;
    uint32_t length = (uint32_t)n;
    memcpy(out, &length, 4);
    memcpy(buf, out, n < size ? n : size);
    return 0;
}

int setattrlist(const char *path, struct attrlist *al, void *buf, size_t size,
                unsigned long options)
{
    return setattrlist(AT_FDCWD, path, al, buf, size, options);
}

int setattrlist(int dir, const char *path, struct attrlist *al, void *buf, size_t size,
                unsigned long options)
{
    if (!valid_list(al))
        return -1;
    int follow = !(options & FSOPT_NOFOLLOW);
    const unsigned char *in = (const unsigned char *)buf;
    size_t n = 0;
    int rc = 0;
    uint32_t bits = al->commonattr;
    // The file is looked at only for what a stamp names (its device and
    // inode); where a creation time is written, that write tells whether
    // the file is there.
    bool stamp = false;
    if (bits & ATTR_CMN_BKUPTIME) {
        attr_timespec t;
        size_t at = (bits & ATTR_CMN_CRTIME) ? sizeof t : 0;
        stamp = at + sizeof t <= size && (memcpy(&t, in + at, sizeof t), t.tv_sec != 0);
    }
    struct stat st;
    if ((stamp || !(bits & ATTR_CMN_CRTIME)) && !identify(dir, path, follow, &st))
        return -1;
    auto take = [&](void *dest, size_t len) {
        if (n + len > size)
            return false;
        memcpy(dest, in + n, len);
        n += len;
        return true;
    };
    if (bits & ATTR_CMN_CRTIME) {
        attr_timespec t;
        if (!take(&t, sizeof t)) {
            errno = EINVAL;
            return -1;
        }
        // A creation time of 0 is none: the entry keeps none of its own.
        char text[16];
        size_t n = crtime_text((int)t.tv_sec, text);
        int r = t.tv_sec == 0 ? remove_noted(dir, path, crtime_name, follow)
                              : set_noted(dir, path, crtime_name, text, n, follow);
        if (r != 0) {
            if (!stamp && says_path_is_not_there(errno))
                return -1;  // as the look would have found
            rc = -1;
        }
    }
    if (bits & ATTR_CMN_BKUPTIME) {
        attr_timespec t;
        if (!take(&t, sizeof t)) {
            errno = EINVAL;
            return -1;
        }
        if (t.tv_sec == 0) {
            // No stamp is the same as a stamp of 0.
            if (remove_noted(dir, path, btime_name, follow) != 0)
                rc = -1;
        } else if (!stampable_on(backend, dir, path, follow, st.st_dev)) {
            errno = ENOTSUP;
            rc = -1;
        } else {
            char text[64];
            snprintf(text, sizeof text, "%d:%llu", (int)t.tv_sec,
                     (unsigned long long)st.st_ino);
            if (set_noted(dir, path, btime_name, text, strlen(text), follow) != 0)
                rc = -1;
        }
    }
    if (bits & ATTR_CMN_FNDRINFO) {
        unsigned char fi[32];
        if (!take(fi, sizeof fi)) {
            errno = EINVAL;
            return -1;
        }
        static const unsigned char zero[32] = {};
        int r = memcmp(fi, zero, 32) == 0 ? remove_noted(dir, path, finder_name, follow)
                                          : set_noted(dir, path, finder_name, fi, 32, follow);
        if (r != 0)
            rc = -1;
    }
    return rc;
}

ssize_t rsrc_get(const char *path, void *buf, size_t size)
{
    return rsrc_get(AT_FDCWD, path, buf, size);
}

ssize_t rsrc_get(int dir, const char *path, void *buf, size_t size)
{
    ssize_t n = get_listed(dir, path, rsrc_name, buf, buf ? size : 0, 1);
    if (n < 0 && (errno == ENODATA || errno == ENOTSUP))
        return 0;
    return n;
}

int rsrc_set(const char *path, const void *buf, size_t len)
{
    return rsrc_set(AT_FDCWD, path, buf, len);
}

int rsrc_set(int dir, const char *path, const void *buf, size_t len)
{
    // The fork of the file at path, never of one a symbolic link there
    // leads to.
    if (len == 0)
        return remove_noted(dir, path, rsrc_name, 0);
    return set_noted(dir, path, rsrc_name, buf, len, 0);
}

bool attr_backend_is_system()
{
    return backend == &attr_system_backend;
}

int attr_restore_new_file(int fd, int32_t crtime, const unsigned char finderinfo[32])
{
    char text[16];
    int rc = crtime == 0 ? 0 : fsetxattr(fd, crtime_name, text, crtime_text(crtime, text), 0);
    static const unsigned char zero[32] = {};
    if (memcmp(finderinfo, zero, 32) != 0 && fsetxattr(fd, finder_name, finderinfo, 32, 0) != 0)
        rc = -1;
    return rc;
}

namespace {
// One attribute of the file open on fd, where the names listed through fd
// (`listing`; none where they could not be listed) say it has it: its
// length, 0 where it has none (or one too long to be a value of its kind,
// which is read as none), or -1 with errno.
ssize_t get_open_file(int fd, const name_listing *listing, const char *name, void *buf, size_t size)
{
    if (listing != nullptr && !listed(*listing, name))
        return 0;
    ssize_t n = backend->get(fd, "", name, buf, size, 0);
    if (n < 0 && (errno == ENODATA || errno == ENOTSUP || errno == ERANGE))
        return 0;
    return n;
}
} // namespace

int attr_read_open_file(int fd, const char *names, size_t len, const attr_birth &birth,
                        int32_t *crtime, unsigned char finderinfo[32], bool *fork)
{
    *crtime = birth.known ? (int32_t)birth.seconds : 0;
    memset(finderinfo, 0, 32);
    *fork = false;
    name_listing listing;
    const name_listing *l = nullptr;
    if (names != nullptr) {
        listing.names.assign(names, len);
        l = &listing;
    } else if (backend->list != nullptr) {
        char buf[4096];
        ssize_t n = backend->list(fd, "", buf, sizeof buf, 0);
        if (n >= 0) {
            listing.names.assign(buf, (size_t)n);
            l = &listing;
        } else if (errno == ENOTSUP) {
            return 0;  // a file system without user attributes: none to read
        } else if (errno != ERANGE) {
            return -1;  // (too many names to list: each is asked for)
        }
    }
    char text[32];
    ssize_t n = get_open_file(fd, l, crtime_name, text, sizeof text - 1);
    if (n < 0)
        return -1;
    if (n > 0) {
        text[n] = '\0';
        *crtime = (int32_t)strtol(text, nullptr, 10);
    }
    unsigned char buf[32];
    n = get_open_file(fd, l, finder_name, buf, sizeof buf);
    if (n < 0)
        return -1;
    if (n == 32)
        memcpy(finderinfo, buf, 32);
    n = l != nullptr ? (ssize_t)listed(*l, rsrc_name) : get_open_file(fd, nullptr, rsrc_name, nullptr, 0);
    if (n < 0)
        return -1;
    *fork = n > 0;
    return 0;
}

int attr_read_backup_stamp(const char *path, backup_stamp *stamp)
{
    bool exists = false;
    if (!read_stamp(AT_FDCWD, path, 0, &exists, stamp))
        return -1;
    if (!exists) {
        struct stat st;
        if (lstat(path, &st) != 0)
            return -1;
    }
    return 0;
}

bool attr_prepare_stamp(const char *path, mode_t mode, stamp_request *req)
{
    // The kernel keeps user attributes on files and folders only.
    if (backend == &attr_system_backend && !S_ISREG(mode) && !S_ISDIR(mode))
        return false;
    struct stat st;
    if (!identify(AT_FDCWD, path, 0, &st) || !stampable_on(backend, AT_FDCWD, path, 0, st.st_dev))
        return false;
    req->ino = (uint64_t)st.st_ino;
    return true;
}

// The kernel's coarse clock, which Linux file systems take change times
// from (a finer time only to tell apart two changes of one tick), and the
// length of its tick: one jiffy.
static int64_t coarse_tick_ns()
{
    static const int64_t tick = [] {
        struct timespec res;
        if (clock_getres(CLOCK_REALTIME_COARSE, &res) == 0 && res.tv_sec == 0 && res.tv_nsec > 0)
            return (int64_t)res.tv_nsec;
        return (int64_t)10000000;  // the longest tick Linux has
    }();
    return tick;
}

// How long the write of a stamp may take, once its moment is read, when the
// file system dates it by a finer clock than the coarse one; a write held up
// longer is found by the look after it.
constexpr int64_t STAMP_WRITE_NS = 200000;

static int64_t nanoseconds(const struct timespec &t)
{
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// The stamp's moment, read just before its write, and the first change
// time that counts as a change since: where the coarse clock's next tick
// begins (less the most that time corrections shorten a tick by). Where the
// file system dated the stamp's own write later than that (it dates a
// change by a finer clock while the coarse one lags behind), the write is
// done again with the later of that and the moment the write is done by.
struct stamp_moment {
    struct timespec now;
    struct timespec coarse;
    int64_t changed_from_ns;
};
static stamp_moment stamp_moment_now(bool coarse_lags)
{
    stamp_moment at;
    clock_gettime(CLOCK_REALTIME, &at.now);
    clock_gettime(CLOCK_REALTIME_COARSE, &at.coarse);
    int64_t tick = coarse_tick_ns();
    at.changed_from_ns = nanoseconds(at.coarse) + tick - tick / 1024;
    if (coarse_lags)
        at.changed_from_ns = std::max(at.changed_from_ns, nanoseconds(at.now) + STAMP_WRITE_NS);
    return at;
}

static size_t stamp_text(char *text, size_t size, const stamp_request &req, const stamp_moment &at)
{
    long long from_s = at.changed_from_ns / 1000000000;
    long from_ns = (long)(at.changed_from_ns % 1000000000);
    int n = req.has_place
                ? snprintf(text, size, "%lld:%llu:%09ld:%lld:%09ld:%016llx%s", (long long)at.now.tv_sec,
                           (unsigned long long)req.ino, (long)at.now.tv_nsec, from_s, from_ns,
                           (unsigned long long)req.place, req.carried ? ":c" : "")
                : snprintf(text, size, "%lld:%llu:%09ld:%lld:%09ld", (long long)at.now.tv_sec,
                           (unsigned long long)req.ino, (long)at.now.tv_nsec, from_s, from_ns);
    return (size_t)n;
}

// Whether the change time a stamp's write left on the file is the stamp's
// own, so that the stamp vouches for the file: it lies before the stamp's
// first change time, and not before the second the coarse clock was in (a
// file system that keeps whole seconds cuts the time to them), or the write
// left it as it was. A write dated by a finer clock, or held up, or a file
// system whose clock is not ours, fails this.
static bool own_change(const struct timespec &after, const struct timespec &before,
                       const stamp_moment &at)
{
    int64_t changed = nanoseconds(after);
    if (changed >= at.changed_from_ns)
        return false;
    return changed == nanoseconds(before) || after.tv_sec >= at.coarse.tv_sec;
}

static bool same_change(const struct stat &st, const stamp_request &req)
{
    return (int64_t)st.st_ctim.tv_sec == req.ctime_sec &&
           (int32_t)st.st_ctim.tv_nsec == req.ctime_nsec;
}

// The coarse clock's tick, then the finer clock's moment twice: a write is
// rarely held up twice in a row, and more means the clocks disagree.
constexpr int STAMP_ATTEMPTS = 3;

// Writes the stamp through `write` (its text and length), unless the status
// (from `status`) shows a change since the entry was looked at; a stamp that
// cannot vouch for the file is taken off again through `take_off`.
template <class Status, class Write, class TakeOff>
static int stamp_unless_changed(const stamp_request &req, Status status, Write write,
                                TakeOff take_off)
{
    struct stat st;
    if (status(&st) != 0)
        return -1;
    if (!same_change(st, req))
        return 1;
    // A stamp written but not found to vouch for the file does not stay.
    auto unchecked = [&take_off] {
        int e = errno;
        take_off();
        errno = e;
        return -1;
    };
    for (int attempt = 0; attempt < STAMP_ATTEMPTS; attempt++) {
        struct timespec before = st.st_ctim;
        char text[128];
        stamp_moment at = stamp_moment_now(attempt > 0);
        size_t n = stamp_text(text, sizeof text, req, at);
        if (write(text, n) != 0)
            return attempt > 0 ? unchecked() : -1;
        struct timespec written;
        clock_gettime(CLOCK_REALTIME, &written);
        if (status(&st) != 0)
            return unchecked();
        if (own_change(st.st_ctim, before, at)) {
            if (req.left_ctime_ns)
                std::atomic_ref<int64_t>(*req.left_ctime_ns).store(nanoseconds(st.st_ctim), std::memory_order_release);
            return 0;
        }
        // A change dated after the write had returned is someone else's
        // (a chmod or a new name in that instant): a stamp written again
        // would vouch for it.
        if (nanoseconds(st.st_ctim) > nanoseconds(written)) {
            take_off();
            return 1;
        }
    }
    errno = EAGAIN;
    return unchecked();
}

int attr_stamp_open_file(int fd, const stamp_request &req)
{
    return stamp_unless_changed(
        req, [fd](struct stat *st) { return fstat(fd, st); },
        [fd](const char *text, size_t n) { return fsetxattr(fd, btime_name, text, n, 0); },
        [fd] { fremovexattr(fd, btime_name); });
}

int attr_stamp_path(const char *path, const stamp_request &req)
{
    return stamp_unless_changed(
        req, [path](struct stat *st) { return lstat(path, st); },
        [path](const char *text, size_t n) { return lsetxattr(path, btime_name, text, n, 0); },
        [path] { lremovexattr(path, btime_name); });
}

int attr_stamp(int fd, const char *path, const stamp_request &req)
{
    if (fd >= 0 && backend == &attr_system_backend) {
        int rc = attr_stamp_open_file(fd, req);
        if (rc != 1)
            note_change(AT_FDCWD, path, btime_name, 0, rc, true);
        return rc;
    }
    return stamp_unless_changed(
        req, [path](struct stat *st) { return lstat(path, st); },
        [path](const char *text, size_t n) { return set_noted(AT_FDCWD, path, btime_name, text, n, 0); },
        [path] { remove_noted(AT_FDCWD, path, btime_name, 0); });
}

int attr_unstamp_open_file(int fd)
{
    if (backend != &attr_system_backend)
        return backend->remove(fd, "", btime_name, 0) == 0 || errno == ENODATA ? 0 : -1;
    if (fremovexattr(fd, btime_name) == 0)
        return 0;
    return errno == ENODATA || errno == ENOTSUP || errno == EPERM ? 0 : -1;
}

int attr_unstamp(const char *path)
{
    if (remove_noted(AT_FDCWD, path, btime_name, 0) == 0)
        return 0;
    return errno == ENODATA || errno == ENOTSUP || errno == EPERM ? 0 : -1;
}
