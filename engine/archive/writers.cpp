// Writer threads of extraction: new plain files, and second names of the
// files the run made, made beside the reading loop.
#include "writers.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "block.h"
#include "extract.h"
#include "extractint.h"
#include "fileinfo.h"
#include "lines.h"
#include "macattr.h"
#include "messages.h"
#include "options.h"
#include "scan.h"
#include "signals.h"
#include "threads.h"
#include "streams.h"
#include "syscalls.h"

namespace {

constexpr int THREADS = 4;
// A file larger than this is written by the reading loop itself.
constexpr uint64_t LARGEST = 1 << 20;
// Data and files in the hands of the threads at most (with the archive
// buffer and the loop's own, well within the engine's 64 MiB).
constexpr uint64_t BYTES_AHEAD = 16 << 20;
constexpr size_t FILES_AHEAD = 4096;
constexpr size_t BATCH = 16;
// A thread that sleeps is woken for this many files when the loop leaves
// their folder.
constexpr size_t WAKE_FOR = 4;
// A file of this size or more goes to its thread at once.
constexpr size_t HAND_AT_ONCE = 64 << 10;

struct note {
    int msgno;
    int err;
};

struct job {
    std::string name;
    // The folder the name is made in, held open, and the name there.
    held_folder dir;
    std::string leaf;
    // The name as a key (one form for every spelling of a name), its hash
    // and its folder's.
    std::string key;
    uint64_t hash;
    uint64_t folder_hash;
    // A hard link to `target` (its key's hash `target_hash`), not a file:
    // the link entry's attributes are `wanted`, and the loop puts them on
    // the file once the link is made if the file does not show them.
    bool link = false;
    std::string target;
    held_folder target_dir;
    std::string target_leaf;
    bool target_only_run = false;  // nobody but the run's user may write in target_dir
    uint64_t target_hash;
    bstat wanted{};
    bool needs_attributes = false;
    // The file the link is to name, as the run made it (held, where its
    // identity does not tell it from one made later under its number, or
    // not, for want of descriptors: `expect_lost`).
    file_id expect;
    held_file expect_hold;
    bool expect_lost = false;
    // A file: the one the thread made, by its identity; told to the loop
    // once settled where other names of it are to follow. Where that
    // identity tells nothing of a file made later under its number and
    // another user may write in the folder (`hold_wanted`), the file is held:
    // by descriptor within the share, else by name in the private folder
    // `hold_in` (see hold_made), or, where neither can be, not (`hold_lost`).
    bool made_known = false;
    bool several_names = false;
    file_id made;
    bool hold_wanted = false;
    hold_place hold_in;
    held_file hold;
    bool hold_lost = false;
    // Set by the loop once nothing can ask for the file's identity any
    // more: its entry is read to the end (any metadata item of it too) and
    // another file has been handed on since. The thread then skips looking.
    std::atomic<bool> identity_unneeded{false};
    std::string data;
    uint64_t size;           // the archived size
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::vector<int> mode_notes;  // 21 and 22, told after the data's messages
    struct timespec times[2];
    int32_t crtime;
    unsigned char finderinfo[32];
    bool times_noted;        // a failure to set times is told (-v 4 to 8)
    bool made_as_is;         // created with its owner and mode as they are to be
    uint64_t mark;
    uint64_t number;         // its place among all files handed over
    std::vector<note> notes;
    std::atomic<bool> finished{false};
};

struct worker {
    std::deque<job *> queue;
    std::atomic<bool> sleeping{false};
    std::condition_variable wake;
};

struct pool {
    std::mutex lock;
    std::condition_variable done;
    bool waiting = false;
    // The run ends on a signal: files not begun are dropped (never made),
    // work begun is finished.
    std::atomic<bool> dropping{false};
    worker workers[THREADS];
};

pool *the_pool;       // made once, kept for the life of the process
bool active;          // a pass has the threads
std::deque<job *> in_hand;  // every job not yet settled, in archive order
std::vector<job *> outbox[THREADS];  // jobs not yet given to their thread
uint64_t bytes_in_hand;
int last_thread = -1;
// Files handed over so far, and how many of the first of them are known to
// be written.
uint64_t jobs_taken;
uint64_t jobs_known_done;
// Who the threads' new files belong to as made, and the mask of their mode.
uid_t run_uid;
gid_t run_gid;
mode_t run_umask;
// Names with work pending, by their keys' hashes, and the latest job of
// each name. (Work in folders is known by the chain of folders: see
// folders_work_handed.)
std::unordered_map<uint64_t, int> pending_names;
std::unordered_map<uint64_t, job *> latest_jobs;
// The folders of the targets of links in hand, by hash, each with the
// ticket the last such link was handed before: a folder that holds the
// target of a link not made yet is busy.
std::unordered_map<uint64_t, uint64_t> link_folders_busy;

void noted(job *j, int msgno)
{
    j->notes.push_back({msgno, errno});
}

// Creates the job's file anew, exclusively: its data go into a file of the
// run's own and nowhere else. Should something stand at the name (put there
// since the name was found free, by another user who can write in the
// folder), it is removed, in the folder the file is made in, and the file
// created again. The descriptor, or -1 with errno.
int create_exclusively(job *j, mode_t mode)
{
    int dir = j->dir.fd();
    const char *leaf = j->leaf.c_str();
    for (int tries = 1;; tries++) {
        int fd = openat(dir, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST || tries == CREATE_TRIES)
            return fd;
        if (unlinkat(dir, leaf, 0) != 0 && errno != ENOENT) {
            errno = EEXIST;  // what stands there stays
            return -1;
        }
    }
}

// What xregfile and attributes do for a new file, on the open descriptor.
void write_file(job *j)
{
    // A file that is to have the owner and group it gets anyway is made
    // with its mode at once; any other is made without permissions, so
    // that nobody reads it before it has its owner.
    int fd = create_exclusively(j, j->made_as_is ? j->mode : 0);
    if (fd < 0) {
        noted(j, 16);
        return;
    }
    uint64_t out = 0;
    while (out < j->data.size()) {
        size_t piece = std::min<size_t>(j->data.size() - out, FIP_WRITE_PIECE);
        ssize_t n = write(fd, j->data.data() + out, piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            noted(j, 40);
            break;
        }
        out += (uint64_t)n;
    }
    if (out < j->size)
        noted(j, 19);
    else if (out > j->size)
        noted(j, 20);
    for (int msgno : j->mode_notes)
        j->notes.push_back({msgno, 0});
    if (!j->made_as_is && fchown(fd, j->uid, j->gid) != 0)
        noted(j, 42);
    if (!j->made_as_is && fchmod(fd, j->mode & 07777) != 0)
        noted(j, 41);
    if (give_as_owner(
            fd, [&] { return attr_restore_new_file(fd, j->crtime, j->finderinfo); },
            [&](mode_t mode) { return fchmod(fd, mode); }) != 0)
        if (int msgno = finder_loss_message(errno, j->finderinfo))
            noted(j, msgno);
    // A copy that stopped early keeps the time it was made: it must not
    // pass for a current copy.
    if (out >= j->size && futimens(fd, j->times) != 0 && errno != ENOENT && errno != ENOTSUP &&
        errno != EOPNOTSUPP && j->times_noted)
        noted(j, 43);
    // Looked at last, so that the loop has had the longest time to say it
    // need not be; still through the descriptor that made it.
    struct stat st;
    if (j->several_names || !j->identity_unneeded.load(std::memory_order_acquire)) {
        j->made_known = s_identify(fd, "", &st, &j->made) == 0;
        if (j->made_known && j->hold_wanted && !tells_reuse(j->made))
            j->hold = hold_made(fd, j->dir.fd(), j->leaf.c_str(), j->hold_in, &j->hold_lost);
    }
    if (close(fd) != 0)
        noted(j, 17);
}

// A hard link to a file whose work is finished. It is only ever one more
// name of the file the run made: where another user may write in the
// target's folder, the target's name is opened, what it leads to compared
// with that file (by an identity that tells a file made since under the
// same inode number apart), and the link made from that descriptor, so
// that it names no other file even for a moment. Where the target's name
// leads elsewhere (to a symbolic link, or to a file another user put
// there), no link is made and it is refused, as the loop refuses it.
void make_link(job *j)
{
    int target_dir = j->target_dir.fd();
    struct stat st;
    file_id id;
    if (j->target_only_run) {
        // Nobody else can put a file at the target's name in a folder only
        // the run's user may write: the link is made by that name (one call
        // fewer than by a descriptor), and the new name checked.
        if (linkat(target_dir, j->target_leaf.c_str(), j->dir.fd(), j->leaf.c_str(), 0) != 0) {
            noted(j, 45);
            return;
        }
        if (s_identify(j->dir.fd(), j->leaf.c_str(), &st, &id) != 0) {
            noted(j, 45);
            return;
        }
        if (!same_file(id, j->expect)) {
            unlinkat(j->dir.fd(), j->leaf.c_str(), 0);
            errno = S_ISLNK(st.st_mode) ? ELOOP : ENOENT;
            noted(j, 45);
            return;
        }
        j->needs_attributes = !stat_shows(st, j->wanted);
        return;
    }
    int file = s_open_entry(target_dir, j->target_leaf.c_str());
    if (file < 0 || s_identify(file, "", &st, &id) != 0) {
        int e = errno;
        if (file >= 0)
            close(file);
        errno = e;
        noted(j, 45);
        return;
    }
    int unknown =
        same_file(id, j->expect) ? file_unknown_at(target_dir, j->expect, j->expect_hold, j->expect_lost, st) : 0;
    if (!same_file(id, j->expect) || unknown != 0) {
        close(file);
        errno = S_ISLNK(st.st_mode) ? ELOOP : unknown != 0 ? unknown : ENOENT;
        noted(j, 45);
        return;
    }
    int rc = s_link_held(file, j->dir.fd(), j->leaf.c_str());
    int e = errno;
    close(file);
    errno = e;
    if (rc != 0) {
        noted(j, 45);
        return;
    }
    // Where the file does not show the link's attributes, the loop gives
    // them, through a descriptor of the file checked to be the one made.
    j->needs_attributes = !stat_shows(st, j->wanted);
}

// The loop gives a link the attributes its file does not show.
void give_link_attributes(job *j)
{
    finfo fi{};
    fi.fname = j->name.data();
    fi.lname = j->target.data();
    fi.bstatp = &j->wanted;
    fi.xdir = j->dir.fd();
    fi.xname = j->leaf.c_str();
    int fd = s_open_entry(j->dir.fd(), j->leaf.c_str());
    struct stat st;
    file_id id;
    // The file keeps its number while its first name stands in a folder
    // only the run's user may write, or while it is held.
    int why = EEXIST;  // another file stands at the name now
    if (fd >= 0 && (s_identify(fd, "", &st, &id) != 0 || !same_file(id, j->expect) ||
                    (!j->target_only_run &&
                     (why = file_unknown_at(j->dir.fd(), j->expect, j->expect_hold, j->expect_lost, st))))) {
        close(fd);
        fd = -1;
        errno = why;
    }
    if (fd < 0) {
        qel_message(45, fi.fname, fi.lname);
        return;
    }
    attributes(&fi, fd);
    close_made(fd);
}

void run_worker(worker *w)
{
    pool &p = *the_pool;
    std::deque<job *> mine;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(p.lock);
            while (w->queue.empty()) {
                w->sleeping.store(true, std::memory_order_relaxed);
                w->wake.wait(hold);
                w->sleeping.store(false, std::memory_order_relaxed);
            }
            mine.swap(w->queue);
        }
        for (job *j : mine) {
            // A link is one call: made whatever happens, as the loop made
            // each one announced before it looked for signals again.
            if (j->link)
                make_link(j);
            else if (!p.dropping.load())
                write_file(j);
            j->finished.store(true, std::memory_order_release);
        }
        mine.clear();
        std::lock_guard<std::mutex> hold(p.lock);
        if (p.waiting)
            p.done.notify_all();
    }
}

// A process forked from the pass (the double buffer's child) has none of
// the threads: it forgets the pool and the work in its hands, which the
// parent finishes.
void forget_in_child()
{
    the_pool = nullptr;
    active = false;
    in_hand.clear();
    for (auto &box : outbox)
        box.clear();
    bytes_in_hand = 0;
    pending_names.clear();
    latest_jobs.clear();
    link_folders_busy.clear();
    last_thread = -1;
    lines_set_settle(nullptr);
    lines_set_idle(nullptr);
}

void make_pool()
{
    the_pool = new pool;
    static bool registered;
    if (!registered)
        pthread_atfork(nullptr, nullptr, forget_in_child);
    registered = true;
    start_threads(THREADS, [](int t) { run_worker(&the_pool->workers[t]); });
}

void hand_over(int t, bool wake = true)
{
    if (outbox[t].empty())
        return;
    std::lock_guard<std::mutex> hold(the_pool->lock);
    worker &w = the_pool->workers[t];
    if (!wake && w.sleeping)
        return;
    w.queue.insert(w.queue.end(), outbox[t].begin(), outbox[t].end());
    outbox[t].clear();
    if (w.sleeping)
        w.wake.notify_one();
}

void hand_over_all()
{
    for (int t = 0; t < THREADS; t++)
        hand_over(t);
}

void forget_pending(uint64_t hash)
{
    auto at = pending_names.find(hash);
    if (at != pending_names.end() && --at->second == 0)
        pending_names.erase(at);
}

void forget_latest(const job *j)
{
    auto at = latest_jobs.find(j->hash);
    if (at != latest_jobs.end() && at->second == j)
        latest_jobs.erase(at);
}

// The pass looks for signals while it waits; once one ends the run, the
// files not begun are dropped.
void wait_for(job *j)
{
    auto finished = [j] { return j->finished.load(std::memory_order_acquire); };
    if (finished())
        return;
    pool &p = *the_pool;
    for (;;) {
        if (sig_ending())
            p.dropping.store(true);
        hand_over_all();
        std::unique_lock<std::mutex> hold(p.lock);
        p.waiting = true;
        bool done = p.done.wait_for(hold, std::chrono::milliseconds(SIG_LOOK_MS), finished);
        p.waiting = false;
        hold.unlock();
        if (done)
            return;
        sig_poll();
    }
}

// Jobs done with are kept for the next files, their buffers with them: a
// buffer made anew for every file costs the loop more than copying its data.
constexpr size_t SPARE_JOBS = 128;
constexpr size_t SPARE_CAPACITY = 64 << 10;
std::vector<job *> spare;

job *new_job()
{
    if (spare.empty())
        return new job;
    job *j = spare.back();
    spare.pop_back();
    return j;
}

void recycle(job *j)
{
    if (spare.size() >= SPARE_JOBS || j->data.capacity() > SPARE_CAPACITY) {
        delete j;
        return;
    }
    j->name.clear();
    j->dir = held_folder();
    j->leaf.clear();
    j->key.clear();
    j->link = false;
    j->target.clear();
    j->target_dir = held_folder();
    j->target_leaf.clear();
    j->needs_attributes = false;
    j->expect_hold.reset();
    j->expect_lost = false;
    j->made_known = false;
    j->several_names = false;
    j->hold_wanted = false;
    j->hold_in = hold_place{};
    j->hold.reset();
    j->hold_lost = false;
    j->identity_unneeded.store(false, std::memory_order_relaxed);
    j->data.clear();
    j->mode_notes.clear();
    j->notes.clear();
    j->finished.store(false, std::memory_order_relaxed);
    spare.push_back(j);
}

// The file the threads settled last, for what follows its entry.
std::string last_made_key;
bool last_made_known;
file_id last_made;
held_file last_made_hold;
bool last_made_lost;

// What the loop learns of a finished file job: the file it made, where
// other names of it follow (a job finished may be told more than once).
void tell_made(const job *j)
{
    if (!j->link && j->several_names && j->made_known)
        note_linked_identity(j->key, j->made, j->hold, j->hold_lost);
}

// Takes the oldest job off the books; its messages, if any, are the
// caller's to issue.
job *pop_front()
{
    job *j = in_hand.front();
    in_hand.pop_front();
    tell_made(j);
    if (!j->link) {
        last_made_key = j->key;
        last_made_known = j->made_known;
        last_made = j->made;
        last_made_hold = j->hold;
        last_made_lost = j->hold_lost;
    }
    bytes_in_hand -= j->data.size() + j->name.size();
    forget_pending(j->hash);
    forget_latest(j);
    if (j->link)
        forget_pending(j->target_hash);
    if (in_hand.empty())
        link_folders_busy.clear();
    return j;
}

// The settling of the lines: the jobs in order, each one's messages after
// its line and before anything later; with `wait` all of them, else those
// finished. The mark of the first job left, if any.
uint64_t settle_jobs(bool wait)
{
    while (!in_hand.empty()) {
        job *j = in_hand.front();
        if (!j->finished.load(std::memory_order_acquire)) {
            if (!wait)
                return j->mark;
            wait_for(j);
        }
        pop_front();
        if (!j->notes.empty() || j->needs_attributes) {
            lines_flush_to(j->mark);
            for (const note &n : j->notes) {
                s_tell_if_place_only(n.err);
                errno = n.err;
                qel_message(n.msgno, j->name.c_str(), j->target.c_str());
            }
            if (j->needs_attributes)
                give_link_attributes(j);
        }
        recycle(j);
    }
    return UINT64_MAX;
}

// Jobs finished without a message leave the books quietly; a message is
// issued through the settling of the lines, which keeps it in place.
void reap()
{
    while (!in_hand.empty()) {
        job *j = in_hand.front();
        if (!j->finished.load(std::memory_order_acquire))
            return;
        if (!j->notes.empty() || j->needs_attributes) {
            lines_flush_ready();
            return;
        }
        recycle(pop_front());
    }
}

// The memory the reading loop writes an entry's data into.
long sink_write(finfo *fip, const char *buf, unsigned len)
{
    static_cast<job *>(fip->stream)->data.append(buf, len);
    return (long)len;
}
int sink_error(finfo *) { return 0; }
int sink_eof(finfo *) { return 0; }
uint64_t sink_total(finfo *fip)
{
    return static_cast<job *>(fip->stream)->data.size();
}

void take_data(blk *bp, finfo *fip, job *j)
{
    fip->stream = j;
    fip->fwrite = sink_write;
    fip->ferror = sink_error;
    fip->feof = sink_eof;
    fip->io_total = sink_total;
    bool stopped = false;
    take_entry_data(bp, fip, 'w', &stopped);
    fip->stream = nullptr;
    fip->fwrite = nullptr;
    fip->ferror = nullptr;
    fip->feof = nullptr;
    fip->io_total = nullptr;
}

bool for_threads(const finfo *fip)
{
    const bstat *st = fip->bstatp;
    return active && S_ISREG((mode_t)st->bst_mode) && !fip->lname &&
           !(fip->fi_flags & (FI_EXTZ | FI_ZLIB | FI_RAWDEV)) &&
           (st->bst_mflags & (MF_ANY | MF_SPARSE)) != (MF_ANY | MF_SPARSE) &&
           st->bst_size <= LARGEST;
}

int thread_for(uint64_t folder_hash)
{
    return (int)((folder_hash ^ (folder_hash >> 32)) % THREADS);
}

// The job's name as a key, with its hash and its folder's; false for a name
// the run does not make (it is refused, by the loop).
bool key_job(job *j, const char *name)
{
    if (!name_key(name, j->key))
        return false;
    uint64_t folder = KEY_HASH_TOP;
    j->hash = key_hash(j->key, [&](uint64_t h) { folder = h; });
    j->folder_hash = folder;
    return true;
}

void hand(job *j);

} // namespace

void writers_start()
{
    last_made_key.clear();
    last_made_known = false;
    last_made_hold.reset();
    last_made_lost = false;
    active = attr_backend_is_system() && several_processors();
    if (!active)
        return;
    if (!the_pool)
        make_pool();
    the_pool->dropping.store(false);
    run_uid = geteuid();
    run_gid = getegid();
    run_umask = umask(0);
    umask(run_umask);
    lines_set_settle(settle_jobs);
    // While the loop waits for the archive, the threads have its files.
    lines_set_idle(hand_over_all);
}

void writers_stop()
{
    writers_settle();
    active = false;
    lines_set_settle(nullptr);
    lines_set_idle(nullptr);
}

void writers_settle()
{
    if (!in_hand.empty())
        lines_flush();
}

bool writers_in_hand()
{
    return !in_hand.empty();
}

namespace {

// Whether the folder of that hash holds the target of a link in hand.
bool link_folder_busy(uint64_t hash)
{
    auto at = link_folders_busy.find(hash);
    return at != link_folders_busy.end() && !writers_done_before(at->second);
}

} // namespace

bool writers_pending_at(uint64_t hash)
{
    return !in_hand.empty() && pending_names.count(hash);
}

bool writers_busy_at(uint64_t hash)
{
    if (in_hand.empty())
        return false;
    return pending_names.count(hash) || link_folder_busy(hash) || folders_work_within(hash);
}

void writers_settle_name(const char *name)
{
    if (in_hand.empty())
        return;
    // Work on a name above it (a file where it has a folder), or in it or
    // below it, lets all work finish; a name without a key is refused by
    // the loop, and waiting costs it nothing.
    std::string key;
    bool above = false;
    uint64_t hash = 0;
    if (name_key(name, key))
        hash = key_hash(key, [&](uint64_t folder) { above = above || pending_names.count(folder); });
    if (key.empty() || above || link_folder_busy(hash) || folders_work_within(hash)) {
        writers_settle();
        return;
    }
    auto at = latest_jobs.find(hash);
    if (at != latest_jobs.end()) {
        if (at->second->key != key) {
            writers_settle();  // another name of the same hash
            return;
        }
        wait_for(at->second);
        tell_made(at->second);
    }
    reap();
}

bool writers_made(const char *name, file_id *id, held_file *hold, bool *lost)
{
    std::string key;
    if (!last_made_known || !name_key(name, key) || key != last_made_key)
        return false;
    *id = last_made;
    if (hold != nullptr)
        *hold = last_made_hold;
    if (lost != nullptr)
        *lost = last_made_lost;
    return true;
}

bool writers_take(blk *bp, finfo *fip, const held_folder &dir, const char *leaf)
{
    if (!for_threads(fip) || !dir)
        return false;
    // Where the file is held by name past the share of descriptors (the
    // private folder made now, where it is needed and there is none yet).
    hold_place hold_in = entry_folder_own() ? hold_place{} : place_for_holds();
    job *j = new_job();
    if (!key_job(j, fip->fname)) {
        recycle(j);
        return false;
    }
    const bstat *st = fip->bstatp;
    j->name = fip->fname;
    j->dir = dir;
    j->leaf = leaf;
    j->size = st->bst_size;
    j->data.reserve((size_t)j->size);
    take_data(bp, fip, j);

    // What attributes() decides before it touches the file.
    bool restricted = info.qel_uid != 0 || flags.Cflag;
    mode_t mode = (mode_t)st->bst_mode;
    if (restricted && st->bst_uid != uint32_t(info.qel_uid) && (mode & 04000)) {
        mode &= ~04000;
        j->mode_notes.push_back(21);
    }
    if (restricted && st->bst_gid != uint32_t(info.qel_gid) && (mode & 02000)) {
        mode &= ~02000;
        j->mode_notes.push_back(22);
    }
    j->mode = mode;
    j->uid = flags.Cflag ? uid_t(info.qel_uid) : uid_t(st->bst_uid);
    j->gid = flags.Cflag ? gid_t(info.qel_gid) : gid_t(st->bst_gid);
    j->times[0] = {st->bst_atime, 0};
    j->times[1] = {st->bst_mtime, 0};
    j->times_noted = flags.vflag >= 4 && flags.vflag <= 8;
    j->made_as_is = j->uid == run_uid && j->gid == run_gid && new_file_gets_run_group() &&
                    !(mode & 07000) && !(mode & run_umask);
    j->crtime = st->bst_fctime;
    memcpy(j->finderinfo, st->bst_finderinfo, sizeof j->finderinfo);
    j->several_names = st->bst_nlink > 1;
    j->hold_wanted = !entry_folder_own();
    j->hold_in = hold_in;
    hand(j);
    return true;
}

namespace {

// Puts the new job on the books and in its thread's hands; the loop waits
// here while too much is in hand.
void hand(job *j)
{
    j->mark = lines_mark();
    j->number = jobs_taken++;

    // The file handed before this one was the entry before it or earlier:
    // what could still ask for its identity (a metadata item of its entry,
    // a fork entry of it just after) settled it before this was read.
    if (!in_hand.empty() && !in_hand.back()->link)
        in_hand.back()->identity_unneeded.store(true, std::memory_order_release);
    in_hand.push_back(j);
    bytes_in_hand += j->data.size() + j->name.size();
    pending_names[j->hash]++;
    latest_jobs[j->hash] = j;
    // The job's folder is the entry's, on top of the chain of folders.
    folders_work_handed(j->number + 1);
    if (j->link)
        pending_names[j->target_hash]++;
    int t = thread_for(j->folder_hash);
    outbox[t].push_back(j);
    // A thread gets its work in batches, a larger file at once, and when
    // the loop moves on to another folder: waking a thread that sleeps
    // costs the loop more than a file or two, so one that sleeps is woken
    // then only for a few files; fewer wait for more.
    if (t != last_thread && last_thread >= 0)
        hand_over(last_thread, outbox[last_thread].size() >= WAKE_FOR);
    last_thread = t;
    if (outbox[t].size() >= BATCH || j->data.size() >= HAND_AT_ONCE)
        hand_over(t);
    reap();
    // Nor may the folders held open for the work in hand grow past a bound.
    while (!in_hand.empty() &&
           (bytes_in_hand > BYTES_AHEAD || in_hand.size() > FILES_AHEAD || folders_held_too_many())) {
        wait_for(in_hand.front());
        reap();
    }
}

} // namespace

bool writers_take_link(finfo *fip, const held_folder &dir, const held_folder &target_dir,
                       const std::string &target_leaf, bool target_only_run, const file_id &id,
                       const held_file &hold, bool lost)
{
    const char *target = fip->lname;
    if (!active || target == nullptr || target[0] == '\0' || !dir || !target_dir ||
        fip->xname == nullptr)
        return false;
    std::string target_key;
    if (!name_key(target, target_key))
        return false;
    job *j = new_job();
    if (!key_job(j, fip->fname)) {
        recycle(j);
        return false;
    }
    j->link = true;
    j->name = fip->fname;
    j->dir = dir;
    j->leaf = fip->xname;
    j->target_dir = target_dir;
    j->target_leaf = target_leaf;
    j->target_only_run = target_only_run;
    j->target = target;
    // Every folder on the way to the target is busy until the link is made.
    j->target_hash = key_hash(target_key, [](uint64_t folder) { link_folders_busy[folder] = jobs_taken + 1; });
    j->size = 0;
    j->wanted = *fip->bstatp;
    j->expect = id;
    j->expect_hold = hold;
    j->expect_lost = lost;
    hand(j);
    return true;
}

uint64_t writers_ticket()
{
    return jobs_taken;
}

bool writers_done_before(uint64_t ticket)
{
    if (in_hand.empty())
        return true;
    // The jobs in hand are numbered one after the other from the first.
    uint64_t first = in_hand.front()->number;
    if (jobs_known_done < first)
        jobs_known_done = first;
    while (jobs_known_done < ticket) {
        if (!in_hand[jobs_known_done - first]->finished.load(std::memory_order_acquire))
            return false;
        jobs_known_done++;
    }
    return true;
}

void writers_wait_before(uint64_t ticket)
{
    while (!writers_done_before(ticket))
        wait_for(in_hand[jobs_known_done - in_hand.front()->number]);
    reap();
}
