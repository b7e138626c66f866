// Preloaded into an extracting engine by the tests: plays a user who can
// write a folder of the target and, at an exact moment of the run, puts a
// hard link to a file outside the target at a name the run made or uses.
// QEL_SWAP_RULES names a file of rules, one a line; each acts once, at the
// first moment it names (across the engine's threads and processes):
//
//   data PATH SIZE OUTSIDE   after a write that brings the file PATH to SIZE
//                            bytes or more, PATH becomes a link to OUTSIDE
//   made PATH OUTSIDE        after PATH is made (a node, a symbolic link or
//                            a folder), it is replaced by a link to OUTSIDE
//   closed PATH OUTSIDE      after a descriptor of the file PATH is closed
//   opened PATH OUTSIDE      before PATH is first opened
//   held PATH OUTSIDE        after PATH is opened for reading (not only as a
//                            place): the engine holds a descriptor of the
//                            file that stood there
//   removed PATH OUTSIDE     after PATH is removed, a link to OUTSIDE is put
//                            at the free name
//   looked PATH OUTSIDE      after PATH is looked at and found free
//   given DIR NAME OUTSIDE   after the folder DIR is given its owner (from
//                            then on that user can write it), DIR/NAME is
//                            made a link to OUTSIDE
//   left DIR FILE OUTSIDE    after a descriptor of the file FILE is closed,
//                            the folder DIR is moved aside (to DIR.moved)
//                            and a link to OUTSIDE is put at its name
//   letgo DIR OUTSIDE        after a descriptor of the folder DIR (an O_PATH
//                            one too) is closed, DIR is moved aside (to
//                            DIR.moved) and a link to OUTSIDE is put at its
//                            name
//   owned PATH OUTSIDE       after PATH itself is given its owner (by name or
//                            through a descriptor of it), it is replaced by
//                            a link to OUTSIDE
//   placed PATH OUTSIDE      after a rename puts something at PATH, it is
//                            replaced by a link to OUTSIDE
//
// A kind followed by a star (as in "removed* PATH OUTSIDE") acts each time
// its moment comes, in every process, instead of once. The last part of the
// PATH an event is about may hold the wildcards * and ?, for the names the
// engine picks at random (as in "data /t/u1/DELETE.* 4 mv:/o/own"); the name
// replaced is then the one the event was about (for given, NAME in the folder
// given its owner).
//
// OUTSIDE may also name what else the user puts at the name:
//
//   mv:PATH                  the user's own PATH (a file, a folder or a
//                            symbolic link of one name) is moved there
//   new:UID                  what stands there is removed and a new file of
//                            the user UID made in its place (which a file
//                            system may give the inode number just freed):
//                            mode 0644, holding "user's" and a line's end,
//                            marked by the attribute user.swap.users
//   xchg:PATH                what stands there and the user's PATH trade
//                            names in one step (a folder stays a folder:
//                            nothing is moved aside)
//
// A rule may end with a further path, AT: the user then acts on the names
// AT stands for (its last part may hold wildcards, matched in its folder)
// instead of the name the event was about, as in
// "removed /t/u1/lib.so new:65534 /t/u1/DELETE.*".
//
// Lines that are settings rather than rules:
//
//   nobirth                  every statx() of the engine reports no birth
//                            time, as on a file system that keeps none
//   nohandle                 every name_to_handle_at() of the engine fails
//                            (EOPNOTSUPP), as on a file system that gives
//                            no handles, and so no generation, of its files
//   stray UID                whenever a link or rename of the engine gives
//                            a file of the user UID a name in a folder that
//                            only root may write (even for a moment), the
//                            file RULES.stray is made, with that name in it
//
// Paths are absolute and compared with where the engine's calls lead (their
// folder descriptors read through /proc/self/fd). A rule that acted leaves
// the file RULES.fired.LINE, so that the tests see that it did.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

enum Event { Data, Made, Closed, Opened, Held, Removed, Looked, Given, Left, LetGo, Owned, Placed, Events };

struct Rule {
    Event event;
    std::string path;      // the name the event is about
    std::string swapped;   // the name replaced (data, made, left, ...) or planted
    std::string name;      // what given plants in the folder
    long long size = 0;
    std::string outside;
    std::string at;        // the names acted on instead, where given
    std::string marker;
    bool repeats = false;
    bool wild = false;
    std::atomic<bool> done{false};
    std::atomic<bool> marked{false};
};

std::vector<Rule *> rules;
std::atomic<int> pending[Events];
// Set before the engine's code runs, and only read after.
bool nobirth;
bool nohandle;
long stray_uid = -1;

template <class F>
F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The calls the shim makes itself pass through unseen.
thread_local bool inside;

struct Inside {
    bool outer;
    Inside() : outer(!inside) { inside = true; }
    ~Inside()
    {
        if (outer)
            inside = false;
    }
};

std::string normal(const std::string &path)
{
    std::vector<std::string> parts;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const std::string &p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

std::string fd_path(int fd)
{
    char link[64], to[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, to, sizeof to - 1);
    return n > 0 ? std::string(to, size_t(n)) : std::string();
}

// Where (dir, name) leads, as the kernel resolves the folder.
std::string where(int dir, const char *name)
{
    if (name == nullptr)
        return {};
    if (name[0] == '/')
        return normal(name);
    std::string base;
    if (dir == AT_FDCWD) {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return {};
        base = cwd;
    } else {
        base = fd_path(dir);
    }
    if (base.empty() || base[0] != '/')
        return {};
    return normal(base + "/" + name);
}

std::string parent(const std::string &path)
{
    size_t at = path.rfind('/');
    return at == 0 ? "/" : path.substr(0, at);
}

// Puts what `how` says at `name`, in the place of whatever stands there (a
// folder is moved aside first): a link to the file `how` names, the user's
// own file moved there ("mv:PATH"), or a new file of the user ("new:UID").
void put_link(const std::string &how, const std::string &name)
{
    if (how.rfind("xchg:", 0) == 0) {
        if (renameat2(AT_FDCWD, how.c_str() + 5, AT_FDCWD, name.c_str(), RENAME_EXCHANGE) != 0)
            perror("swap_names: exchange");
        return;
    }
    std::string tmp = parent(name) + "/.qelswap";
    unlink(tmp.c_str());
    if (how.rfind("new:", 0) == 0) {
        unlink(name.c_str());
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        static const char text[] = "user's\n";
        if (fd < 0 || write(fd, text, sizeof text - 1) != ssize_t(sizeof text - 1) || fchmod(fd, 0644) != 0 ||
            fchown(fd, uid_t(atol(how.c_str() + 4)), gid_t(-1)) != 0 ||
            fsetxattr(fd, "user.swap.users", "1", 1, 0) != 0)
            perror("swap_names: new file");
        if (fd >= 0)
            close(fd);
        return;
    }
    bool moved = how.rfind("mv:", 0) == 0;
    if (moved ? rename(how.c_str() + 3, tmp.c_str()) != 0 : link(how.c_str(), tmp.c_str()) != 0) {
        perror(moved ? "swap_names: move" : "swap_names: link");
        return;
    }
    struct stat st;
    if (lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        rename(name.c_str(), (name + ".moved").c_str());
    if (rename(tmp.c_str(), name.c_str()) != 0)
        perror("swap_names: rename");
}

// The rule takes its turn, once in the whole run unless it repeats.
bool claim(Rule *r)
{
    bool expected = false;
    if (r->repeats) {
        if (r->marked.compare_exchange_strong(expected, true)) {
            int fd = open(r->marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0)
                close(fd);
        }
        return true;
    }
    if (!r->done.compare_exchange_strong(expected, true))
        return false;
    pending[r->event]--;
    int fd = open(r->marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;  // a process forked from this one took it
    close(fd);
    return true;
}

// The names a rule's AT stands for: the path itself, or the names its last
// part matches in its folder.
std::vector<std::string> names_at(const std::string &at)
{
    std::string dir = parent(at), pattern = at.substr(at.rfind('/') + 1);
    if (pattern.find_first_of("*?") == std::string::npos)
        return {at};
    std::vector<std::string> found;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && fnmatch(pattern.c_str(), e->d_name, 0) == 0)
                found.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return found;
}

// The rules of the event about `path` act.
void happened(Event e, const std::string &path, long long size = 0)
{
    if (path.empty())
        return;
    for (Rule *r : rules) {
        if (r->event != e || r->done.load() || size < r->size)
            continue;
        if (r->wild ? fnmatch(r->path.c_str(), path.c_str(), 0) != 0 : r->path != path)
            continue;
        if (!claim(r))
            continue;
        if (!r->at.empty()) {
            for (const std::string &name : names_at(r->at))
                put_link(r->outside, name);
        } else if (!r->wild || e == Left)
            put_link(r->outside, r->swapped);
        else
            put_link(r->outside, e == Given ? path + "/" + r->name : path);
    }
}

bool waiting(Event e)
{
    return !inside && pending[e].load() > 0;
}

void load()
{
    const char *file = getenv("QEL_SWAP_RULES");
    if (file == nullptr)
        return;
    Inside in;
    std::ifstream text(file);
    std::string line;
    for (int number = 1; std::getline(text, line); number++) {
        std::stringstream words(line);
        std::string kind, more;
        if (!(words >> kind))
            continue;
        if (kind == "nobirth" && !(words >> more)) {
            nobirth = true;
            continue;
        }
        if (kind == "nohandle" && !(words >> more)) {
            nohandle = true;
            continue;
        }
        if (kind == "stray" && (words >> stray_uid))
            continue;
        bool repeats = kind.size() > 1 && kind.back() == '*';
        if (repeats)
            kind.pop_back();
        static const char *const names[] = {"data",  "made",  "closed", "opened", "held",  "removed",
                                            "looked", "given", "left",   "letgo",  "owned", "placed"};
        int e = 0;
        while (e < Events && kind != names[e])
            e++;
        if (e == Events) {
            fprintf(stderr, "swap_names: unknown rule: %s\n", line.c_str());
            continue;
        }
        Rule *r = new Rule;
        r->event = Event(e);
        r->repeats = repeats;
        words >> r->path;
        if (r->event == Data)
            words >> r->size;
        r->swapped = r->path;
        if (r->event == Given) {
            words >> r->name;
            r->swapped = r->path + "/" + r->name;
        } else if (r->event == Left) {
            r->swapped = normal(r->path);
            words >> r->path;
        }
        words >> r->outside;
        if (words >> r->at)
            r->at = normal(r->at);
        r->path = normal(r->path);
        r->wild = r->path.find_first_of("*?", r->path.rfind('/')) != std::string::npos;
        r->marker = std::string(file) + ".fired." + std::to_string(number);
        rules.push_back(r);
        pending[r->event]++;
    }
}

__attribute__((constructor)) void start()
{
    load();
}

void after_write(int fd, ssize_t n)
{
    if (n <= 0 || !waiting(Data))
        return;
    Inside in;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        happened(Data, fd_path(fd), st.st_size);
}

void after_make(int rc, int dir, const char *name)
{
    if (rc != 0 || !waiting(Made))
        return;
    Inside in;
    happened(Made, where(dir, name));
}

void after_chown(int rc, int dir, const char *name, int flags)
{
    if (rc != 0 || !(waiting(Given) || waiting(Owned)))
        return;
    Inside in;
    std::string path = name[0] == '\0' && (flags & AT_EMPTY_PATH) ? fd_path(dir) : where(dir, name);
    happened(Given, path);
    happened(Owned, path);
}

void before_open(int dir, const char *name)
{
    if (!waiting(Opened))
        return;
    Inside in;
    happened(Opened, where(dir, name));
}

// A descriptor opened for reading: what it holds is the file that stood at
// its name.
int after_open(int fd, int flags)
{
    if (fd < 0 || (flags & O_PATH) || (flags & O_ACCMODE) == O_WRONLY || !waiting(Held))
        return fd;
    int saved = errno;
    {
        Inside in;
        happened(Held, fd_path(fd));
    }
    errno = saved;
    return fd;
}

void after_unlink(int rc, int dir, const char *name)
{
    if (rc != 0 || !waiting(Removed))
        return;
    Inside in;
    happened(Removed, where(dir, name));
}

void after_rename(long rc, int dir, const char *name)
{
    if (rc != 0 || !waiting(Placed))
        return;
    Inside in;
    happened(Placed, where(dir, name));
}

// A name given by a link or rename of the engine: it must not be one of
// the user's files in a folder that only root may write.
void after_naming(int rc, int dir, const char *name)
{
    if (rc != 0 || stray_uid < 0 || inside)
        return;
    Inside in;
    std::string path = where(dir, name);
    struct stat st, up;
    if (path.empty() || lstat(path.c_str(), &st) != 0 || st.st_uid != uid_t(stray_uid) ||
        lstat(parent(path).c_str(), &up) != 0 || up.st_uid != 0 || (up.st_mode & 022))
        return;
    std::string marker = std::string(getenv("QEL_SWAP_RULES")) + ".stray";
    int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::string line = path + "\n";
        (void)!::write(fd, line.data(), line.size());
        close(fd);
    }
}

void after_statx(int rc, struct statx *st)
{
    if (rc == 0 && nobirth) {
        st->stx_mask &= ~unsigned(STATX_BTIME);
        st->stx_btime = {};
    }
}

void after_look(int rc, int dir, const char *name)
{
    if (rc == 0 || errno != ENOENT || !waiting(Looked))
        return;
    int saved = errno;
    {
        Inside in;
        happened(Looked, where(dir, name));
    }
    errno = saved;
}

// Calls the real function, then `after` with its result; errno stays as the
// real call left it.
template <class Real, class After, class... Args>
auto then(Real next, After after, Args... args)
{
    auto rc = next(args...);
    int saved = errno;
    after(rc);
    errno = saved;
    return rc;
}

} // namespace

extern "C" {

ssize_t write(int fd, const void *buf, size_t n)
{
    static const auto next = real<ssize_t (*)(int, const void *, size_t)>("write");
    return then(next, [&](ssize_t r) { after_write(fd, r); }, fd, buf, n);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t at)
{
    static const auto next = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    return then(next, [&](ssize_t r) { after_write(fd, r); }, fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t at)
{
    static const auto next = real<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    return then(next, [&](ssize_t r) { after_write(fd, r); }, fd, buf, n, at);
}

ssize_t writev(int fd, const struct iovec *iov, int count)
{
    static const auto next = real<ssize_t (*)(int, const struct iovec *, int)>("writev");
    return then(next, [&](ssize_t r) { after_write(fd, r); }, fd, iov, count);
}

int close(int fd)
{
    static const auto next = real<int (*)(int)>("close");
    bool files = waiting(Closed) || waiting(Left), folders = waiting(LetGo);
    std::string path;
    bool folder = false;
    if (files || folders) {
        Inside in;
        struct stat st;
        if (fstat(fd, &st) == 0 && ((files && S_ISREG(st.st_mode)) || (folders && S_ISDIR(st.st_mode)))) {
            path = fd_path(fd);
            folder = S_ISDIR(st.st_mode);
        }
    }
    int rc = next(fd);
    if (!path.empty()) {
        int saved = errno;
        {
            Inside in;
            if (folder) {
                happened(LetGo, path);
            } else {
                happened(Closed, path);
                happened(Left, path);
            }
        }
        errno = saved;
    }
    return rc;
}

static mode_t mode_of(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(ap, int)) : 0;
}

int open(const char *path, int flags, ...)
{
    static const auto next = real<int (*)(const char *, int, ...)>("open");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_of(flags, ap);
    va_end(ap);
    before_open(AT_FDCWD, path);
    return after_open(next(path, flags, mode), flags);
}

int open64(const char *path, int flags, ...)
{
    static const auto next = real<int (*)(const char *, int, ...)>("open64");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_of(flags, ap);
    va_end(ap);
    before_open(AT_FDCWD, path);
    return after_open(next(path, flags, mode), flags);
}

int openat(int dir, const char *path, int flags, ...)
{
    static const auto next = real<int (*)(int, const char *, int, ...)>("openat");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_of(flags, ap);
    va_end(ap);
    before_open(dir, path);
    return after_open(next(dir, path, flags, mode), flags);
}

int openat64(int dir, const char *path, int flags, ...)
{
    static const auto next = real<int (*)(int, const char *, int, ...)>("openat64");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_of(flags, ap);
    va_end(ap);
    before_open(dir, path);
    return after_open(next(dir, path, flags, mode), flags);
}

int creat(const char *path, mode_t mode)
{
    static const auto next = real<int (*)(const char *, mode_t)>("creat");
    before_open(AT_FDCWD, path);
    return next(path, mode);
}

// The engine calls openat2, and may call renameat2, through syscall().
long syscall(long number, ...) noexcept
{
    static const auto next = real<long (*)(long, ...)>("syscall");
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &x : a)
        x = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_openat2)
        before_open(int(a[0]), reinterpret_cast<const char *>(a[1]));
    if (number == SYS_renameat2)
        return then(
            next,
            [&](long r) {
                after_naming(int(r), int(a[2]), reinterpret_cast<const char *>(a[3]));
                after_rename(r, int(a[2]), reinterpret_cast<const char *>(a[3]));
            },
            number, a[0], a[1], a[2], a[3], a[4], a[5]);
    return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int mknod(const char *path, mode_t mode, dev_t dev) noexcept
{
    static const auto next = real<int (*)(const char *, mode_t, dev_t)>("mknod");
    return then(next, [&](int r) { after_make(r, AT_FDCWD, path); }, path, mode, dev);
}

int mknodat(int dir, const char *path, mode_t mode, dev_t dev) noexcept
{
    static const auto next = real<int (*)(int, const char *, mode_t, dev_t)>("mknodat");
    return then(next, [&](int r) { after_make(r, dir, path); }, dir, path, mode, dev);
}

int mkfifo(const char *path, mode_t mode) noexcept
{
    static const auto next = real<int (*)(const char *, mode_t)>("mkfifo");
    return then(next, [&](int r) { after_make(r, AT_FDCWD, path); }, path, mode);
}

int mkfifoat(int dir, const char *path, mode_t mode) noexcept
{
    static const auto next = real<int (*)(int, const char *, mode_t)>("mkfifoat");
    return then(next, [&](int r) { after_make(r, dir, path); }, dir, path, mode);
}

int symlink(const char *to, const char *path) noexcept
{
    static const auto next = real<int (*)(const char *, const char *)>("symlink");
    return then(next, [&](int r) { after_make(r, AT_FDCWD, path); }, to, path);
}

int symlinkat(const char *to, int dir, const char *path) noexcept
{
    static const auto next = real<int (*)(const char *, int, const char *)>("symlinkat");
    return then(next, [&](int r) { after_make(r, dir, path); }, to, dir, path);
}

int mkdir(const char *path, mode_t mode) noexcept
{
    static const auto next = real<int (*)(const char *, mode_t)>("mkdir");
    return then(next, [&](int r) { after_make(r, AT_FDCWD, path); }, path, mode);
}

int mkdirat(int dir, const char *path, mode_t mode) noexcept
{
    static const auto next = real<int (*)(int, const char *, mode_t)>("mkdirat");
    return then(next, [&](int r) { after_make(r, dir, path); }, dir, path, mode);
}

int rename(const char *from, const char *to) noexcept
{
    static const auto next = real<int (*)(const char *, const char *)>("rename");
    return then(
        next,
        [&](int r) {
            after_naming(r, AT_FDCWD, to);
            after_rename(r, AT_FDCWD, to);
        },
        from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) noexcept
{
    static const auto next = real<int (*)(int, const char *, int, const char *)>("renameat");
    return then(
        next,
        [&](int r) {
            after_naming(r, to_dir, to);
            after_rename(r, to_dir, to);
        },
        from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) noexcept
{
    static const auto next = real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
    return then(
        next,
        [&](int r) {
            after_naming(r, to_dir, to);
            after_rename(r, to_dir, to);
        },
        from_dir, from, to_dir, to, flags);
}

int link(const char *from, const char *to) noexcept
{
    static const auto next = real<int (*)(const char *, const char *)>("link");
    return then(next, [&](int r) { after_naming(r, AT_FDCWD, to); }, from, to);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) noexcept
{
    static const auto next = real<int (*)(int, const char *, int, const char *, int)>("linkat");
    return then(next, [&](int r) { after_naming(r, to_dir, to); }, from_dir, from, to_dir, to, flags);
}

int name_to_handle_at(int dir, const char *path, struct file_handle *handle, int *mount, int flags) noexcept
{
    static const auto next = real<int (*)(int, const char *, struct file_handle *, int *, int)>("name_to_handle_at");
    if (nohandle && !inside) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return next(dir, path, handle, mount, flags);
}

int chown(const char *path, uid_t uid, gid_t gid) noexcept
{
    static const auto next = real<int (*)(const char *, uid_t, gid_t)>("chown");
    return then(next, [&](int r) { after_chown(r, AT_FDCWD, path, 0); }, path, uid, gid);
}

int lchown(const char *path, uid_t uid, gid_t gid) noexcept
{
    static const auto next = real<int (*)(const char *, uid_t, gid_t)>("lchown");
    return then(next, [&](int r) { after_chown(r, AT_FDCWD, path, 0); }, path, uid, gid);
}

int fchown(int fd, uid_t uid, gid_t gid) noexcept
{
    static const auto next = real<int (*)(int, uid_t, gid_t)>("fchown");
    return then(next, [&](int r) { after_chown(r, fd, "", AT_EMPTY_PATH); }, fd, uid, gid);
}

int fchownat(int dir, const char *path, uid_t uid, gid_t gid, int flags) noexcept
{
    static const auto next = real<int (*)(int, const char *, uid_t, gid_t, int)>("fchownat");
    return then(next, [&](int r) { after_chown(r, dir, path, flags); }, dir, path, uid, gid, flags);
}

int unlink(const char *path) noexcept
{
    static const auto next = real<int (*)(const char *)>("unlink");
    return then(next, [&](int r) { after_unlink(r, AT_FDCWD, path); }, path);
}

int unlinkat(int dir, const char *path, int flags) noexcept
{
    static const auto next = real<int (*)(int, const char *, int)>("unlinkat");
    return then(next, [&](int r) { after_unlink(r, dir, path); }, dir, path, flags);
}

int stat(const char *path, struct stat *st) noexcept
{
    static const auto next = real<int (*)(const char *, struct stat *)>("stat");
    return then(next, [&](int r) { after_look(r, AT_FDCWD, path); }, path, st);
}

int stat64(const char *path, struct stat64 *st) noexcept
{
    static const auto next = real<int (*)(const char *, struct stat64 *)>("stat64");
    return then(next, [&](int r) { after_look(r, AT_FDCWD, path); }, path, st);
}

int lstat(const char *path, struct stat *st) noexcept
{
    static const auto next = real<int (*)(const char *, struct stat *)>("lstat");
    return then(next, [&](int r) { after_look(r, AT_FDCWD, path); }, path, st);
}

int lstat64(const char *path, struct stat64 *st) noexcept
{
    static const auto next = real<int (*)(const char *, struct stat64 *)>("lstat64");
    return then(next, [&](int r) { after_look(r, AT_FDCWD, path); }, path, st);
}

int fstatat(int dir, const char *path, struct stat *st, int flags) noexcept
{
    static const auto next = real<int (*)(int, const char *, struct stat *, int)>("fstatat");
    return then(next, [&](int r) { after_look(r, dir, path); }, dir, path, st, flags);
}

int fstatat64(int dir, const char *path, struct stat64 *st, int flags) noexcept
{
    static const auto next = real<int (*)(int, const char *, struct stat64 *, int)>("fstatat64");
    return then(next, [&](int r) { after_look(r, dir, path); }, dir, path, st, flags);
}

int statx(int dir, const char *path, int flags, unsigned mask, struct statx *st) noexcept
{
    static const auto next = real<int (*)(int, const char *, int, unsigned, struct statx *)>("statx");
    return then(
        next,
        [&](int r) {
            after_statx(r, st);
            after_look(r, dir, path);
        },
        dir, path, flags, mask, st);
}

} // extern "C"
