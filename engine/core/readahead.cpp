// Reader threads of the create pass: the next entries of a folder looked at,
// opened and read while the pass archives the one before.
#include "readahead.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "macattr.h"
#include "options.h"
#include "threads.h"

namespace {

constexpr int THREADS = 3;
// Files up to this size are read ahead whole; larger ones only opened.
constexpr uint64_t LARGEST = 1 << 20;
// Data read ahead and not yet taken, at most.
constexpr uint64_t BYTES_AHEAD = 24 << 20;
// Entries the pass hands over before it looks for a sleeping thread to wake.
constexpr int WAKE_EVERY = 16;
// How long a thread without work spins before it sleeps (about 25 µs).
constexpr int IDLE_SPINS = 1000;
// How long the pass spins on an entry a thread is looking at (which takes
// microseconds) before it sleeps until the thread is done.
constexpr int SPINS = 4000;

enum { QUEUED, RUNNING, DONE, DROPPED };

struct entry {
    // A file to finish instead: its stamp set and its descriptor closed.
    bool finish = false;
    bool stamp = false;
    stamp_request request{};
    std::string path;
    std::string leaf;
    int dirfd = -1;
    unsigned char type = DT_UNKNOWN;  // as the folder's listing gives it
    bool further = false;  // only its status is wanted
    std::atomic<int> state{QUEUED};
    std::atomic<bool> waited{false};  // the pass sleeps until it is done
    // Found: each part is given once.
    int stat_rc = -1, stat_errno = 0;
    struct statx sx;
    bool stat_given = false;
    // The status and the attribute names were taken through fd: they are
    // those of the very file whose data are read.
    bool through_fd = false;
    bool names_ok = false, names_given = false;
    std::string names;
    bool tried_open = false, open_given = false, noatime = false;
    int fd = -1, open_errno = 0;
    bool has_data = false, data_given = false;
    char *data = nullptr;
    size_t data_len = 0;
    ~entry() { free(data); }
};
using entry_ptr = std::shared_ptr<entry>;

// Work for the threads: the pass alone puts entries in, any thread takes
// them out, without a lock (a ring of slots, each with the turn it is in).
class ring {
    struct slot {
        std::atomic<size_t> turn;
        entry_ptr e;
    };
    std::vector<slot> slots;
    size_t mask;
    alignas(64) std::atomic<size_t> head{0};  // the next to take
    alignas(64) size_t tail = 0;              // the next to fill (the pass's)

public:
    explicit ring(size_t size) : slots(size), mask(size - 1)
    {
        for (size_t i = 0; i < size; i++)
            slots[i].turn.store(i, std::memory_order_relaxed);
    }
    // False when full.
    bool put(entry_ptr &e)
    {
        slot &s = slots[tail & mask];
        if (s.turn.load(std::memory_order_acquire) != tail)
            return false;
        s.e = std::move(e);
        s.turn.store(tail + 1, std::memory_order_release);
        tail++;
        return true;
    }
    entry_ptr take()
    {
        size_t at = head.load(std::memory_order_relaxed);
        for (;;) {
            slot &s = slots[at & mask];
            size_t turn = s.turn.load(std::memory_order_acquire);
            if (turn == at + 1) {
                if (head.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
                    entry_ptr e = std::move(s.e);
                    s.turn.store(at + mask + 1, std::memory_order_release);
                    return e;
                }
            } else if (turn < at + 1) {
                return nullptr;
            } else {
                at = head.load(std::memory_order_relaxed);
            }
        }
    }
    bool has_work() const
    {
        size_t at = head.load(std::memory_order_relaxed);
        return slots[at & mask].turn.load(std::memory_order_acquire) == at + 1;
    }
};

struct pool {
    ring queue{1024};
    // Threads asleep, and the count the pass raises to wake one.
    std::atomic<int> sleeping{0};
    std::atomic<uint32_t> wakes{0};
    // Entries put in since the pass last looked for a sleeping thread.
    int unannounced = 0;
};

pool *the_pool;  // made once, kept for the life of the process
bool active;
bool may_open;  // the pass opens every regular file it is handed
bool may_read;  // ... and reading one ahead has no effect of its own
bool open_noatime;  // files are opened without touching their access time (-a)
std::atomic<uint64_t> bytes_ahead{0};
// Descriptors the threads hold (files opened ahead and not yet taken, and
// files handed back to be finished), and the most they may: a share of what
// the limit on open files leaves, so that the pass always has the
// descriptors its own work needs (the archive, the walk's folders).
std::atomic<int> descriptors_held{0};
int descriptors_max;
std::unordered_map<std::string, entry_ptr> expected;

// Opens the regular file of entry e for reading, never through a symbolic
// link, without touching its access time where -a asks for that and the
// system lets us.
void open_entry(entry &e)
{
    if (descriptors_held.fetch_add(1) >= descriptors_max) {
        descriptors_held.fetch_sub(1);
        return;  // the pass opens it itself
    }
    e.tried_open = true;
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    e.fd = open_noatime ? openat(e.dirfd, e.leaf.c_str(), flags | O_NOATIME) : -1;
    e.noatime = e.fd >= 0;
    if (e.fd < 0)
        e.fd = openat(e.dirfd, e.leaf.c_str(), flags);
    e.open_errno = errno;
    if (e.fd < 0)
        descriptors_held.fetch_sub(1);
}

void close_entry(entry &e)
{
    close(e.fd);
    e.fd = -1;
    descriptors_held.fetch_sub(1);
}

// The status of the file e holds open, taken through its descriptor, as
// the entry's; false (the descriptor closed) where it is no regular file
// after all.
bool look_through_descriptor(entry &e)
{
    e.stat_rc = statx(e.fd, "", AT_EMPTY_PATH, ENTRY_STATUS, &e.sx);
    e.stat_errno = errno;
    if (e.stat_rc == 0 && (e.sx.stx_mask & STATX_BASIC_STATS) == STATX_BASIC_STATS &&
        S_ISREG(e.sx.stx_mode)) {
        e.through_fd = true;
        return true;
    }
    close_entry(e);
    e.tried_open = false;
    return false;
}

// A regular file is opened first, where the folder's listing says it is
// one, and looked at through its descriptor: its status, attribute names
// and data are then all the very file's, whatever its name leads to
// meanwhile. Anything else (and a file that cannot be opened) is looked at
// by its name; a regular file found so is opened after, and its status
// taken again through its descriptor.
void look(entry &e)
{
    if (may_open && !e.further && e.type == DT_REG) {
        open_entry(e);
        if (e.fd >= 0)
            look_through_descriptor(e);
    }
    if (!e.through_fd) {
        int open_errno = e.open_errno;
        bool tried = e.tried_open;
        e.stat_rc = statx(e.dirfd, e.leaf.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, ENTRY_STATUS, &e.sx);
        e.stat_errno = errno;
        if (e.stat_rc != 0 || (e.sx.stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS)
            return;
        mode_t type = e.sx.stx_mode & S_IFMT;
        // Should it not be such a name after all (replaced meanwhile), the pass
        // asks the system itself for what it finds missing.
        if (e.further && type == S_IFREG && e.sx.stx_nlink > 1)
            return;
        if (type == S_IFREG && may_open) {
            if (tried && open_errno != ENOENT && open_errno != ELOOP) {
                // It could not be opened (no right to read it): the pass
                // tells so.
                e.tried_open = true;
                e.open_errno = open_errno;
            } else {
                open_entry(e);
                if (e.fd >= 0 && !look_through_descriptor(e))
                    return;  // no regular file now: the pass looks itself
            }
        }
    }
    mode_t type = e.sx.stx_mode & S_IFMT;
    if (type != S_IFREG && type != S_IFDIR)
        return;
    char buf[4096];
    ssize_t n = e.fd >= 0 ? flistxattr(e.fd, buf, sizeof buf)
                          : llistxattr(e.path.c_str(), buf, sizeof buf);
    if (n >= 0) {
        e.names.assign(buf, (size_t)n);
        e.names_ok = true;
    }
    uint64_t size = e.sx.stx_size;
    // A file under mandatory locking is tried by the pass before it is read.
    bool locked = (e.sx.stx_mode & 02000) && !(e.sx.stx_mode & 010);
    // A read check of every file (READCHECKLEVEL 2) leaves may_open off.
    if (e.fd < 0 || !(may_read || e.noatime) || size > LARGEST || locked)
        return;
    if (bytes_ahead.fetch_add(size) + size > BYTES_AHEAD) {
        bytes_ahead.fetch_sub(size);
        return;
    }
    e.data = (char *)malloc(size ? size : 1);
    if (!e.data) {
        bytes_ahead.fetch_sub(size);
        return;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t r = read(e.fd, e.data + got, size - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            // The pass reads again and tells the error itself.
            bytes_ahead.fetch_sub(size);
            free(e.data);
            e.data = nullptr;
            lseek(e.fd, 0, SEEK_SET);
            return;
        }
        if (r == 0)
            break;
        got += (size_t)r;
    }
    e.data_len = got;
    e.has_data = true;
}

// Kept for the life of the process: a thread may still be finishing a file
// while the process ends.
std::mutex &failures_lock = *new std::mutex;
std::vector<std::string> &close_failures = *new std::vector<std::string>;
std::deque<entry_ptr> finishing;  // handed over, in order, not known to be done

void finish(entry &e)
{
    if (e.fd < 0) {
        // A folder (or anything else the pass holds no descriptor of).
        if (e.stamp)
            attr_stamp_path(e.path.c_str(), e.request);
        return;
    }
    if (e.stamp)
        attr_stamp_open_file(e.fd, e.request);
    int rc = close(e.fd);
    descriptors_held.fetch_sub(1);
    if (rc != 0) {
        std::lock_guard<std::mutex> hold(failures_lock);
        close_failures.push_back(e.path);
    }
}

// A thread without work waits a little for more before it sleeps: waking
// it costs the pass far more than the wait.
void idle(pool &p)
{
    for (int spin = 0; spin < IDLE_SPINS; spin++) {
        if (p.queue.has_work())
            return;
        __builtin_ia32_pause();
    }
    uint32_t seen = p.wakes.load();
    p.sleeping.fetch_add(1);
    if (!p.queue.has_work())
        p.wakes.wait(seen);
    p.sleeping.fetch_sub(1);
}

void run_worker()
{
    pool &p = *the_pool;
    for (;;) {
        entry_ptr e = p.queue.take();
        if (!e) {
            idle(p);
            continue;
        }
        int queued = QUEUED;
        if (!e->state.compare_exchange_strong(queued, RUNNING))
            continue;
        if (e->finish)
            finish(*e);
        else
            look(*e);
        e->state.store(DONE);
        if (e->waited.load())
            wake_all(e->state);
    }
}

// A process forked from the pass (the double buffer's child) has none of
// the threads: it forgets the pool and what was handed to it, which the
// parent finishes.
void forget_in_child()
{
    the_pool = nullptr;
    active = false;
    for (auto &e : expected)
        e.second->fd = -1;
    expected.clear();
    finishing.clear();
}

void make_pool()
{
    the_pool = new pool;
    static bool registered;
    if (!registered)
        pthread_atfork(nullptr, nullptr, forget_in_child);
    registered = true;
    start_threads(THREADS, [](int) { run_worker(); });
}

// Wakes a sleeping thread when enough work has come since the last look.
void announce(bool now)
{
    pool &p = *the_pool;
    if (!now && ++p.unannounced < WAKE_EVERY)
        return;
    p.unannounced = 0;
    // A read-modify-write of the count, not a plain read: it reads the
    // latest count, and a thread that goes to sleep after it reads this
    // one, so it finds the work put in before. (A fence would order the same,
    // but the thread sanitizer cannot follow fences.)
    if (p.sleeping.fetch_add(0) > 0) {
        p.wakes.fetch_add(1);
        p.wakes.notify_one();
    }
}

// False when the threads have more than they can hold: the pass then does
// the work itself.
bool hand_over(entry_ptr e)
{
    if (!the_pool->queue.put(e))
        return false;
    announce(false);
    return true;
}

void wait_done(entry &e)
{
    for (int spin = 0; spin < SPINS; spin++) {
        if (e.state.load(std::memory_order_acquire) == DONE)
            return;
        __builtin_ia32_pause();
    }
    e.waited.store(true);
    for (int state; (state = e.state.load()) != DONE;)
        wait_change(e.state, state);
}

// The entry of path, looked at: one no thread has begun is looked at here.
entry *ready(const char *path)
{
    if (!active)
        return nullptr;
    auto at = expected.find(path);
    if (at == expected.end())
        return nullptr;
    entry &e = *at->second;
    int queued = QUEUED;
    if (e.state.compare_exchange_strong(queued, RUNNING)) {
        look(e);
        e.state.store(DONE, std::memory_order_release);
        return &e;
    }
    wait_done(e);
    return &e;
}

} // namespace

void ahead_start()
{
    active = attr_backend_is_system() && several_processors();
    if (!active)
        return;
    if (!the_pool)
        make_pool();
    open_noatime = flags.aflag != 0;
    // A quarter of what the limit on open files leaves beyond a few for the
    // pass; the queue bounds it anyway.
    struct rlimit limit;
    rlim_t open_max = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    descriptors_max = open_max == RLIM_INFINITY || open_max > (1 << 20) ? (1 << 18)
                      : open_max > 32                                   ? int((open_max - 32) / 4)
                                                                        : 0;
    // With -n most files are not archived at all: they are only looked at.
    // The settings are taken here, once for the pass: the threads never read
    // the run's parameters, which a volume change sets again from the
    // device table while they work.
    may_open = !flags.nflag && info.readcheck_level <= 1 && !flags.Zflag;
    // Reading ahead a file the selection then leaves out would change its
    // access time, unless the read does not touch it.
    may_read = !flags.Xflag && !flags.QXflag && !flags.oflag && !flags.Uflag && !flags.Cflag;
}

void ahead_stop()
{
    while (!expected.empty())
        ahead_forget(expected.begin()->first);
    for (entry_ptr &e : finishing) {
        int queued = QUEUED;
        if (e->state.compare_exchange_strong(queued, RUNNING)) {
            finish(*e);
            e->state.store(DONE, std::memory_order_release);
        }
        wait_done(*e);
    }
    finishing.clear();
    active = false;
}

bool ahead_finish(int fd, const char *path, const stamp_request *stamp)
{
    if (!active || (fd < 0 && !stamp))
        return false;
    if (fd >= 0 && descriptors_held.fetch_add(1) >= descriptors_max) {
        descriptors_held.fetch_sub(1);
        return false;
    }
    auto e = std::make_shared<entry>();
    e->finish = true;
    e->fd = fd;
    e->path = path;
    if (stamp) {
        e->stamp = true;
        e->request = *stamp;
    }
    if (!hand_over(e)) {
        if (fd >= 0)
            descriptors_held.fetch_sub(1);
        return false;
    }
    finishing.push_back(std::move(e));
    // Those done leave the books (the threads take them about in order);
    // the rest stay bounded by the queue.
    while (!finishing.empty() && finishing.front()->state.load(std::memory_order_acquire) == DONE)
        finishing.pop_front();
    return true;
}

std::vector<std::string> ahead_close_failures()
{
    std::lock_guard<std::mutex> hold(failures_lock);
    std::vector<std::string> names;
    names.swap(close_failures);
    return names;
}

void ahead_expect(int dirfd, const std::string &path, const char *leaf, unsigned char type, bool further)
{
    if (!active || expected.count(path))
        return;
    auto e = std::make_shared<entry>();
    e->path = path;
    e->leaf = leaf;
    e->dirfd = dirfd;
    e->type = type;
    e->further = further;
    // A full queue leaves the entry to the pass.
    hand_over(e);
    expected[path] = std::move(e);
}

void ahead_forget(const std::string &path)
{
    auto at = expected.find(path);
    if (at == expected.end())
        return;
    entry_ptr e = at->second;
    expected.erase(at);
    int queued = QUEUED;
    if (e->state.compare_exchange_strong(queued, DROPPED))
        return;
    wait_done(*e);
    if (e->fd >= 0 && !e->open_given)
        close_entry(*e);
    if (e->has_data && !e->data_given)
        bytes_ahead.fetch_sub(e->sx.stx_size);
}

bool ahead_status(const char *path, struct statx *sx, int *rc)
{
    // Work left while every thread sleeps (fewer entries came than wake
    // one): one is woken, and the pass may now wait for the operator.
    if (active && the_pool->sleeping.load(std::memory_order_relaxed) == THREADS &&
        the_pool->queue.has_work())
        announce(true);
    entry *e = ready(path);
    if (!e || e->stat_given)
        return false;
    e->stat_given = true;
    *sx = e->sx;
    *rc = e->stat_rc;
    errno = e->stat_errno;
    return true;
}

bool ahead_names(const char *path, std::string *names, bool *through_fd)
{
    entry *e = ready(path);
    if (!e || !e->names_ok || e->names_given)
        return false;
    e->names_given = true;
    *through_fd = e->fd >= 0;
    *names = std::move(e->names);
    return true;
}

bool ahead_open(const char *path, int *fd, bool *noatime, bool *looked_through)
{
    entry *e = ready(path);
    if (!e || !e->tried_open || e->open_given)
        return false;
    e->open_given = true;
    if (e->fd >= 0)
        descriptors_held.fetch_sub(1);  // the pass's now
    *fd = e->fd;
    *noatime = e->noatime;
    *looked_through = e->through_fd && e->stat_given;
    errno = e->open_errno;
    return true;
}

bool ahead_data(const char *path, char **data, size_t *len)
{
    entry *e = ready(path);
    if (!e || !e->has_data || e->data_given || !e->open_given)
        return false;
    e->data_given = true;
    bytes_ahead.fetch_sub(e->sx.stx_size);
    *data = e->data;
    *len = e->data_len;
    e->data = nullptr;
    return true;
}
