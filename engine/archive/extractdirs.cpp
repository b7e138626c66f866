// The folders of extraction: the chain of folders from the current one down
// to the folder of the entry in hand, what the run knows of each (found to be
// a real folder, made by the run, the names taken in it since, the times it
// is to have), and the times put on each once extraction has left it.
//
// An archive lists a folder's contents right after the folder, so an entry
// outside a folder says the folder is finished: its times are set then and
// everything kept about it goes. A folder entered again later (an archive in
// another order) is simply met anew: its times as they were set are what it
// is to keep, and they are put back once it is left again.
//
// Each folder of the chain is held open, opened from the one above it
// without following a symbolic link, the current folder at its root. An
// entry is made as a name in its folder's descriptor, so that however the
// archive spells its name ("a/./b", "a//b/", "a/b/."), nothing on the way is
// looked up by name again: a symbolic link in the target, one the archive
// made or one put there meanwhile, leads nowhere.
//
// Descriptors are few where the limit on open files is low (a deep tree
// needs one per level): the folders held share what the limit leaves
// beside everything else the process holds. The chain keeps its share by
// letting go of the folder farthest from the entry in hand, which is opened
// again beneath the current folder (never through a symbolic link) when it
// is needed; the folders held for work behind the loop and for hard links
// keep within theirs; and an open that finds no descriptor free lets a
// held folder go and tries again.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "extract.h"
#include "extractint.h"
#include "fileinfo.h"
#include "macattr.h"
#include "messages.h"
#include "options.h"
#include "syscalls.h"
#include "writers.h"

namespace {
size_t folders_open;
// Who the pass's new folders belong to as made (known once a pass began).
uid_t run_uid = geteuid();
} // namespace

held_folder::held_folder(int fd)
{
    if (fd >= 0) {
        held_ = new shared{fd, 1};
        folders_open++;
    }
}

held_folder::held_folder(const held_folder &other) : held_(other.held_)
{
    if (held_)
        held_->holders++;
}

held_folder::held_folder(held_folder &&other) noexcept : held_(other.held_)
{
    other.held_ = nullptr;
}

held_folder &held_folder::operator=(held_folder other) noexcept
{
    std::swap(held_, other.held_);
    return *this;
}

held_folder::~held_folder()
{
    if (held_ == nullptr || --held_->holders > 0)
        return;
    close(held_->fd);
    // The number may come back for another folder: what the attribute
    // calls remember of a name in it goes.
    attr_forget_listings();
    delete held_;
    folders_open--;
}

void close_made(int fd)
{
    if (fd >= 0) {
        close(fd);
        attr_forget_listings();
    }
}

namespace {

struct dir_times {
    struct timespec atime, mtime;
};

struct open_folder {
    size_t end = 0;              // its name: the first `end` characters of chain_path
    uint64_t hash = KEY_HASH_TOP;  // ... and the hash of that key
    // The ticket of the writer threads' work handed in it or below it (0:
    // none), passed on to the folder above once it is left.
    uint64_t work_until = 0;
    held_folder dir;             // held open once an entry needed it
    // The folder as the run made it or looked at it, once known (taken at
    // the latest when its descriptor is let go): opened again by its name,
    // it must be that very folder. `id_holds`: the identity tells that
    // folder from one made later under its inode number (see
    // identity_holds_in); where it does not, the folder is not opened again
    // by its name.
    file_id id;
    bool id_known = false;
    bool id_holds = false;
    // The run refused to make it, or it is no longer the folder the run
    // knew: nothing is made in it, nor below it.
    bool refused = false;
    bool has_times = false;      // the times it is to have once left
    dir_times times{};
    bool fresh = false;          // made by this run: a name in it no entry took is free
    std::unordered_set<uint64_t> taken;  // hashes of the names taken in a fresh one
    bool ready = false;          // looked at for the entries in it: a writable folder
    bool plain = false;          // ... that hands down no group or permissions
    bool own = false;            // ... that only the run's user may write
    int births = -1;             // ... on a file system that keeps birth times (1), or not (0)
};

// chain[0] is the current folder; chain[i] the folder named by the first i
// components of chain_path. chain[1 .. opened) are held open; the one at
// `opened`, if any, was found missing (then `missing` is set) or is not
// looked at yet.
// (These and the other holders of folders are never destroyed: a folder
// let go of at the exit would reach into what is already gone.)
std::vector<open_folder> &chain = *new std::vector<open_folder>(1);
std::string chain_path;
size_t opened = 1;
bool missing;

// Folders off the chain held open for the hard links made to names in
// them, by key, the oldest first out; a folder and all below it are one
// range of keys. Each with whether nobody but the run's user may write in
// it, as it was when held (a folder the run gives a mode to is let go).
struct link_folder {
    held_folder dir;
    bool only_run;
};
std::map<std::string, link_folder, std::less<>> &link_folders = *new std::map<std::string, link_folder, std::less<>>;
std::deque<std::string> link_folders_order;
constexpr size_t LINK_FOLDERS_MAX = 16;

// Folders held open for work behind the loop (files handed to the writer
// threads, times waiting to be set), at most. A file handed over holds the
// folder it is made in: in a tree of small folders (a few files each) the
// threads keep work in hand for as many files as elsewhere only with a
// folder held for every few of them. (A low limit on open files lowers it.)
constexpr size_t HELD_BEHIND_MAX = 2048;

// Descriptors the process holds beside the folders, at most at once: the
// standard streams (3), the archive, the event its reading thread waits
// on and the two ends of the signal pipe (4), the execution log, a log
// file, the remove log and the terminal's two sides (5), the file the loop
// writes and those of the writer threads (5), a resource fork's memory
// file (1), what an entry's checks and the attribute calls open for a
// moment, or a decompressor's pipes (4), and a margin (2).
constexpr size_t FDS_BESIDE = 24;
// Folders held beside the chain's levels below the current folder, at
// most: the current folder, the ones the entry in hand holds (its folder,
// its link's target's, the one a busy file's second name is in), and a
// folder opened for a moment (for its times, or a step of a path).
constexpr size_t FOLDERS_BESIDE = 6;
// The levels the chain holds at least, whatever the limit: the entry's
// folder and the one above it, where a missing folder is made.
constexpr size_t CHAIN_MIN = 2;

// What the pass's limit on open files leaves each holder of folders (set
// as a pass begins): the chain's levels below the current folder, the
// folders held for work behind the loop, the link folders. `no_room` where
// the limit leaves no room beside the reserve: work behind the loop then
// waits for nothing, each file handed to the writer threads is written
// before the loop reads on.
size_t chain_max = SIZE_MAX;
size_t behind_max = HELD_BEHIND_MAX;
size_t link_max = LINK_FOLDERS_MAX;
bool no_room;
// The chain's levels below the current folder held open now.
size_t chain_held;

void fit_to_limit()
{
    struct rlimit lim;
    size_t limit = SIZE_MAX;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < SIZE_MAX)
        limit = size_t(lim.rlim_cur);
    size_t budget = limit > FDS_BESIDE ? limit - FDS_BESIDE : 0;
    no_room = budget == 0;
    link_max = std::min(LINK_FOLDERS_MAX, budget / 8);
    behind_max = std::min(HELD_BEHIND_MAX, budget / 4);
    size_t rest = budget - link_max - behind_max;
    chain_max = std::max(rest > FOLDERS_BESIDE ? rest - FOLDERS_BESIDE : 0, CHAIN_MIN);
}

// What was held of the folder key and below it goes; false when nothing
// was held there.
bool forget_link_folders_at(const std::string &key)
{
    if (link_folders.empty())
        return false;
    bool any = link_folders.erase(key) > 0;
    // The names below key sort together, after key + '/'; names such as
    // "key.old" may sort between key and them.
    std::string below = key + '/';
    auto at = link_folders.lower_bound(below);
    while (at != link_folders.end() && at->first.compare(0, below.size(), below) == 0) {
        at = link_folders.erase(at);
        any = true;
    }
    return any;
}

// Folders left whose times wait for the writer threads to finish the files
// handed over before they were left.
struct waiting_times {
    std::string path;
    held_folder dir;   // the folder, or the one it is in (then `name` in it)
    std::string name;
    dir_times times;
    uint64_t ticket;
    file_id id;        // the folder at `name`, where known
    bool id_known;
    bool id_holds;
};
std::deque<waiting_times> &waiting = *new std::deque<waiting_times>;
constexpr size_t WAITING_MAX = 4096;
std::unordered_map<std::string, int> waiting_names;

// Folders changed off the chain (an entry whose name the chain cannot
// follow), with the times they are to have at the end, and the folder as
// the run saw it.
struct off_chain_times {
    dir_times times;
    file_id id;
    bool id_known = false;
    bool id_holds = false;
};
std::unordered_map<std::string, off_chain_times> off_chain;

// The keys of folders the run refused to make, or found to be no longer
// the folder it knew: entered again, they are refused again.
std::unordered_set<std::string> refused_keys;

// Private folders of the run's, one per file system that keeps no birth
// times, where new folders are made before they are moved to their names
// (see make_own_folder): `in` holds it, as `name`; removed at the end.
struct aside_place {
    dev_t dev;
    uint64_t mnt;       // the mount (0: not known)
    held_folder in;
    std::string name;
    std::string shown;  // as the remove log names it
    held_folder place;
};
std::vector<aside_place> &asides = *new std::vector<aside_place>;

// Folders left while work handed in them (or below them) was still in
// hand, by the hash of their key, with the ticket of that work. Entries
// whose work is done are dropped now and then.
std::unordered_map<uint64_t, uint64_t> work_left;
size_t work_left_swept = 64;

// Names taken in fresh folders, at most; past the bound no folder is
// counted fresh for the rest of the pass and every name is looked up.
constexpr size_t TAKEN_NAMES_MAX = 1 << 20;
size_t taken_count;
bool taken_overflow;

// The name last made into a key, and its key.
std::string memo_name, memo_key;
bool memo_ok;

// A relative name without "." components, doubled or trailing slashes.
std::string plain_key(const std::string &name)
{
    std::string key;
    key.reserve(name.size());
    for (size_t pos = 0; pos <= name.size();) {
        size_t end = name.find('/', pos);
        if (end == std::string::npos)
            end = name.size();
        size_t len = end - pos;
        if (len > 0 && !(len == 1 && name[pos] == '.')) {
            if (!key.empty())
                key += '/';
            key.append(name, pos, len);
        }
        pos = end + 1;
    }
    return key;
}

} // namespace

bool name_key(const char *name, std::string &key)
{
    if (memo_ok && memo_name == name) {
        key = memo_key;
        return true;
    }
    for (const char *p = name; *p;) {
        const char *end = strchr(p, '/');
        size_t len = end ? size_t(end - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') {
            errno = EPERM;
            return false;
        }
        if (!end)
            break;
        p = end + 1;
    }
    const char *rel = name;
    if (name[0] == '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return false;
        size_t n = strlen(cwd);
        if (strcmp(cwd, "/") == 0) {
            rel = name + 1;
        } else if (strncmp(name, cwd, n) == 0 && (name[n] == '/' || name[n] == '\0')) {
            rel = name + n;
        } else {
            errno = EPERM;
            return false;
        }
    }
    key = plain_key(rel);
    memo_name = name;
    memo_key = key;
    memo_ok = true;
    return true;
}

size_t parent_end(const std::string &key)
{
    size_t slash = key.rfind('/');
    return slash == std::string::npos ? 0 : slash;
}

std::string key_leaf(const std::string &key)
{
    size_t slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

namespace {

std::string_view leaf_of(const std::string &key)
{
    size_t slash = key.rfind('/');
    return slash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(slash + 1);
}

uint64_t leaf_hash(const std::string &key)
{
    return std::hash<std::string_view>{}(leaf_of(key));
}

// The index of the chain's folder named by key, or -1.
long chain_index(std::string_view key)
{
    if (key.size() > chain_path.size() || chain_path.compare(0, key.size(), key) != 0)
        return -1;
    if (key.size() < chain_path.size() && !key.empty() && chain_path[key.size()] != '/')
        return -1;
    if (key.size() < chain_path.size() && key.empty())
        return 0;
    for (size_t i = chain.size(); i-- > 0;)
        if (chain[i].end == key.size())
            return long(i);
    return -1;
}

// No level of the chain.
constexpr size_t NO_LEVEL = SIZE_MAX;

// The chain's level i (below the current folder) holds the folder fd open,
// or lets go of the folder it holds.
void hold_level(size_t i, int fd)
{
    chain[i].dir = held_folder(fd);
    chain_held++;
}

void let_go_level(size_t i)
{
    if (chain[i].dir) {
        chain[i].dir = held_folder();
        chain_held--;
    }
}

// Whether nobody but the run's user may write in the folder of record f,
// as the run knows it: from what it noted of the folder once ready, else
// from the folder held (false where none is held).
bool record_only_run(const open_folder &f)
{
    if (f.ready)
        return f.own;
    return f.dir && only_run_writes(f.dir.fd());
}

// The chain's level i knows its folder's identity from now on (taken
// through the descriptor it holds).
void know_level(size_t i)
{
    struct stat st;
    if (chain[i].id_known || !chain[i].dir)
        return;
    chain[i].id_known = s_identify(chain[i].dir.fd(), "", &st, &chain[i].id) == 0;
    chain[i].id_holds = chain[i].id_known && (tells_reuse(chain[i].id) || record_only_run(chain[i - 1]));
}

// The level held open farthest from the entry in hand (the top-most below
// the current folder), other than `keep`, lets go of its folder; false
// where none but keep is held.
bool give_way(size_t keep)
{
    for (size_t i = 1; i < opened; i++)
        if (i != keep && chain[i].dir) {
            // Opened again later, by its name, it must be this folder.
            know_level(i);
            let_go_level(i);
            return true;
        }
    return false;
}

// The chain is to hold one more level: it keeps to its share.
void make_room(size_t keep)
{
    if (chain_held >= chain_max)
        give_way(keep);
}

void put_all_waiting_times();

// The folders held for work behind the loop and for hard links go: the
// work is finished, the times waiting are set. False when they are going
// already (this is part of it).
bool letting_go_behind;
bool let_go_behind()
{
    if (letting_go_behind)
        return false;
    letting_go_behind = true;
    link_folders.clear();
    link_folders_order.clear();
    put_all_waiting_times();
    writers_settle();
    letting_go_behind = false;
    return true;
}

// A folder opened by `attempt`; where no descriptor is free, the chain's
// levels other than `keep` let go of their folders, the farthest first,
// then (`behind` too) the folders held behind the loop go, the open tried
// again after each.
template <class Open> int open_giving_way(Open attempt, size_t keep, bool behind)
{
    bool behind_gone = !behind;
    for (;;) {
        int fd = attempt();
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE))
            return fd;
        int e = errno;
        if (!give_way(keep)) {
            if (behind_gone || !let_go_behind()) {
                errno = e;
                return -1;
            }
            behind_gone = true;
        }
    }
}

// Whether the folder held open on fd is the one of that identity (any
// folder where none is known). An identity that does not hold (`holds`
// false: see identity_holds_in) cannot tell that folder from one made
// since under its number: no folder found by name is taken for it.
bool is_folder(int fd, const file_id *id, bool holds)
{
    if (id == nullptr)
        return true;
    struct stat st;
    file_id now;
    return holds && s_identify(fd, "", &st, &now) == 0 && same_file(now, *id);
}

// The times of a folder that is not where the run left it, or cannot be
// reached there, are not set; it is named (`shown`, its key) with errno
// (ENOENT where another folder stands at its name), and the run's status
// says so.
void times_refused(const std::string &shown)
{
    qel_message(43, shown.empty() ? "." : shown.c_str());
}

// A folder found at the name is not the one the run knew.
void times_refused_elsewhere(const std::string &shown)
{
    errno = ENOENT;
    times_refused(shown);
}

// The times of the folder held open on dir, or of the folder `name` in it:
// that one is opened as a folder first, so that a name swapped meanwhile
// for anything else (a hard link to a file outside, say) gets nothing, and
// must be the folder of identity `id` where one is known.
void put_times(const held_folder &dir, const std::string &name, const dir_times &t, const file_id *id,
               bool holds, const std::string &shown)
{
    struct timespec times[2] = {t.atime, t.mtime};
    if (name.empty()) {
        s_lutimensat(dir.fd(), "", times);
        return;
    }
    int fd = open_giving_way([&] { return s_open_folder(dir.fd(), name.c_str()); }, NO_LEVEL, true);
    if (fd < 0) {
        times_refused(shown);
        return;
    }
    if (is_folder(fd, id, holds))
        s_lutimensat(fd, "", times);
    else
        times_refused_elsewhere(shown);
    close(fd);
}

// The folder that waits longest waits no more: its times are set. (It is
// off the queue first: the folders behind the loop may go, those waiting
// too, while its times are set.)
void put_front_times()
{
    waiting_times w = std::move(waiting.front());
    auto at = waiting_names.find(w.path);
    if (at != waiting_names.end() && --at->second == 0)
        waiting_names.erase(at);
    waiting.pop_front();
    put_times(w.dir, w.name, w.times, w.id_known ? &w.id : nullptr, w.id_holds, w.path);
}

// The times of folders whose files are all written now.
void put_waiting_times()
{
    while (!waiting.empty() && writers_done_before(waiting.front().ticket))
        put_front_times();
}

void put_all_waiting_times()
{
    if (waiting.empty())
        return;
    writers_settle();
    while (!waiting.empty())
        put_front_times();
}

// The folders the run made where another user may write in the folder
// above (and its private folders), as it made them: a folder found at a
// new folder's name that shows the run's owner, no entries and a birth
// since the mkdir may still be one of them, made within the same tick of
// the clock and swapped in by that user; it is not the new one. Those of a
// file system that keeps birth times stay while they could pass for a
// folder made now (born at the clock's reading before the mkdir or later);
// of the others the latest few stay.
std::vector<file_id> &made_lately = *new std::vector<file_id>;
constexpr size_t MADE_LATELY_UNBORN_MAX = 256;

// Whether id is one of the folders the run made lately; those that can no
// longer pass for one made at `before` or later go.
bool made_lately_has(const file_id &id, const struct timespec &before)
{
    size_t unborn = 0;
    for (const file_id &m : made_lately)
        unborn += !m.born_known;
    std::erase_if(made_lately, [&](const file_id &m) {
        if (m.born_known)
            return !born_since(m, before);
        return unborn > MADE_LATELY_UNBORN_MAX && unborn-- > 0;
    });
    return std::any_of(made_lately.begin(), made_lately.end(), [&](const file_id &m) { return same_file(m, id); });
}

// Whether the folder held open on fd (status st, identity id) is one made
// now: born at `before` or later where the file system keeps birth times;
// where it keeps none, modified then or later (a folder moved or swapped
// keeps its own modification time, and one that only the run's user may
// write has its time changed by nobody else; a file system that keeps
// whole seconds, as one of small inodes does, is compared by the second);
// and not one the run made lately.
bool made_since(const struct stat &st, const file_id &id, const struct timespec &before)
{
    const struct timespec &m = st.st_mtim;
    bool fresh = id.born_known ? born_since(id, before)
                               : m.tv_sec > before.tv_sec ||
                                     (m.tv_sec == before.tv_sec && (m.tv_nsec == 0 || m.tv_nsec >= before.tv_nsec));
    return fresh && !made_lately_has(id, before);
}

// What makes a new folder the run's own, where another user may write in
// the folder above: its descriptor shows the run's owner, no entries, a
// birth at `before` or later, and it is none of the folders the run made
// before (one of them, made in the same tick and swapped in, would pass
// the rest). A folder the run may not read (made without its owner's read
// permission) is held only as a place: its entries cannot be listed, and it
// must show no folders in it. The folder accepted is one the run made.
bool own_new_folder(int fd, const struct timespec *before, file_id *id)
{
    struct stat st;
    if (s_identify(fd, "", &st, id) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != run_uid || st.st_nlink > 2)
        return false;
    if (before != nullptr && (!born_since(*id, *before) || made_lately_has(*id, *before)))
        return false;
    int empty = s_folder_empty(fd);
    if (!(empty == 1 || (empty < 0 && errno == EBADF)))
        return false;
    made_lately.push_back(*id);
    return true;
}

// A folder only the run's user may write: nobody else can change a name in
// it.
bool private_folder(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != run_uid || (st.st_mode & 022))
        return false;
    char via[40];
    snprintf(via, sizeof via, "/proc/self/fd/%d", fd);
    return getxattr(via, "system.posix_acl_access", nullptr, 0) < 0 && errno != ERANGE;
}

// The permissions a private folder of the run's inherited from the folder
// it was made in (access control lists) go, through its descriptor: only
// the run's user may then reach it.
void make_private(int fd)
{
    char via[40];
    snprintf(via, sizeof via, "/proc/self/fd/%d", fd);
    for (const char *acl : {"system.posix_acl_access", "system.posix_acl_default"})
        removexattr(via, acl);
    s_lchmodat(fd, "", 0700);
}

// The file system and mount the folder held open on fd is on (rename stays
// within one mount); false where it cannot be told.
bool mount_of(int fd, dev_t *dev, uint64_t *mnt)
{
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &sx) != 0)
        return false;
    *dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    *mnt = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    return true;
}

const held_folder &root_folder();

// The top-most folder of the chain, down to level `keep` (the folder a new
// folder is made in), on that file system and mount, that only the run's
// user may write, held open: where the run's private folder is made, nobody
// else can swap it. None where there is no such folder held.
size_t private_level(dev_t dev, uint64_t mnt, size_t keep)
{
    for (size_t k = 0; k <= keep && k < opened; k++) {
        const held_folder &f = k == 0 ? root_folder() : chain[k].dir;
        dev_t d;
        uint64_t m;
        if (f && mount_of(f.fd(), &d, &m) && d == dev && m == mnt && only_run_writes(f.fd()))
            return k;
    }
    return NO_LEVEL;
}

// The run's private folder on the file system (and mount) of dir, made
// where there is none yet; none where none could be made (then the folder
// that needed it is refused). It is made in a folder of the chain that
// only the run's user may write, the current folder first; where there is
// none, in dir itself, where it must then pass as a folder just made (the
// run's owner, no entries, made since the mkdir, none the run made before)
// and only the run's user may reach it. Either way the permissions it
// inherited go first. The folder it is made in has its times put back once
// extraction leaves it, and again once the private folder goes.
const held_folder *aside_for(int dir, size_t keep)
{
    dev_t dev;
    uint64_t mnt;
    if (!mount_of(dir, &dev, &mnt))
        return nullptr;
    for (const aside_place &a : asides)
        if (a.dev == dev && a.mnt == mnt)
            return &a.place;
    size_t level = private_level(dev, mnt, keep);
    held_folder in = level == NO_LEVEL ? held_folder(fcntl(dir, F_DUPFD_CLOEXEC, 0))
                                       : (level == 0 ? root_folder() : chain[level].dir);
    aside_place a{dev, mnt, in, {}, {}, {}};
    if (!in)
        return nullptr;
    std::string holder = level == NO_LEVEL ? chain_path.substr(0, chain[keep].end) : chain_path.substr(0, chain[level].end);
    char name[32];
    struct timespec before;
    s_stamp_clock(&before);
    bool named = new_delete_name(name, [&](const char *n) {
        // Its folder's times are kept to be put back first.
        note_dir_change((holder.empty() ? std::string(n) : holder + "/" + n).c_str());
        return mkdirat(in.fd(), n, 0700) == 0;
    });
    char via[40], where[4096];
    snprintf(via, sizeof via, "/proc/self/fd/%d", in.fd());
    ssize_t n = readlink(via, where, sizeof where - 1);
    a.name = named ? name : "";
    a.shown = (n > 0 ? std::string(where, size_t(n)) : std::string(".")) + "/" + a.name;
    int fd = named ? open_giving_way([&] { return open_made_folder(in.fd(), name); }, keep, true) : -1;
    struct stat st;
    file_id id;
    bool ours = fd >= 0 && s_identify(fd, "", &st, &id) == 0;
    if (ours && level == NO_LEVEL) {
        // Made where another user may write: it must be the folder the
        // mkdir made, still empty, before anything is changed of it.
        int empty = s_folder_empty(fd);
        ours = S_ISDIR(st.st_mode) && st.st_uid == run_uid && !(st.st_mode & 077) && st.st_nlink == 2 &&
               empty == 1 && made_since(st, id, before);
    }
    if (ours) {
        make_private(fd);
        ours = private_folder(fd);
    }
    if (!ours) {
        // Not known to be the run's: left as it is, and named for removal
        // by hand should it be the run's after all. The next folder that
        // needs a private folder tries anew.
        if (fd >= 0)
            close(fd);
        if (named)
            log_removal(a.shown.c_str());
        return nullptr;
    }
    made_lately.push_back(id);
    a.place = held_folder(fd);
    asides.push_back(std::move(a));
    return &asides.back().place;
}

// The run's private folders go once the pass is over, each only as the
// very folder the run made (what its name leads to is compared with the
// folder held), and the folder that held one gets back the times it had
// just before. One left behind is named in the remove log.
void put_away_asides()
{
    for (const aside_place &a : asides) {
        struct stat holder, held;
        bool timed = s_fstatat(a.in.fd(), "", &holder) == 0;
        bool same = s_fstatat(a.place.fd(), "", &held) == 0 &&
                    s_name_leads_to(a.in.fd(), a.name.c_str(), held.st_dev, held.st_ino);
        if (same && unlinkat(a.in.fd(), a.name.c_str(), AT_REMOVEDIR) == 0 && timed) {
            struct timespec times[2] = {holder.st_atim, holder.st_mtim};
            s_lutimensat(a.in.fd(), "", times);
        }
        // Still named somewhere: not removed.
        if (s_fstatat(a.place.fd(), "", &held) == 0 && held.st_nlink != 0)
            log_removal(a.shown.c_str());
    }
    asides.clear();
}

// make_own_folder where the file system keeps no birth times: the folder
// is made in the run's private folder, where nobody else can put or swap a
// name, held open, and moved to its name; it must be found there then.
int make_folder_aside(int dir, const char *leaf, mode_t mode, bool *made, file_id *id, size_t keep)
{
    const held_folder *place = aside_for(dir, keep);
    if (place == nullptr) {
        // No place where the folder would be the run's own: refused as one
        // that is not.
        errno = EEXIST;
        *made = true;
        return -1;
    }
    int at = place->fd();
    // An empty folder there is what a failed move left.
    if (mkdirat(at, leaf, mode) != 0 && (errno != EEXIST || unlinkat(at, leaf, AT_REMOVEDIR) != 0 ||
                                         mkdirat(at, leaf, mode) != 0))
        return -1;
    int fd = open_giving_way([&] { return open_made_folder(at, leaf); }, keep, true);
    struct stat st;
    if (fd >= 0 && s_identify(fd, "", &st, id) != 0) {
        close(fd);
        fd = -1;
    }
    if (fd < 0 || s_rename_noreplace(at, leaf, dir, leaf) != 0) {
        int e = errno;
        if (fd >= 0)
            close(fd);
        unlinkat(at, leaf, AT_REMOVEDIR);
        errno = e;
        return -1;
    }
    *made = true;
    // The folder is held: its number cannot be used again meanwhile, and
    // the name must lead to it.
    if (!s_name_leads_to(dir, leaf, id->dev, id->ino)) {
        close(fd);
        errno = EEXIST;  // another folder stands at the name now
        return -1;
    }
    return fd;
}

int make_own_folder_at(int dir, const char *leaf, mode_t mode, bool guarded, int births, bool *made,
                       file_id *id, size_t keep)
{
    *made = false;
    if (guarded && births < 0) {
        struct stat st;
        bool born = false;
        births = s_stat_births(dir, "", &st, &born) == 0 && born;
    }
    if (guarded && !births)
        return make_folder_aside(dir, leaf, mode, made, id, keep);
    struct timespec before;
    s_stamp_clock(&before);
    if (s_mkdirat(dir, leaf, mode) != 0)
        return -1;
    *made = true;
    int fd = open_giving_way([&] { return open_made_folder(dir, leaf); }, keep, true);
    if (fd < 0 || !guarded)
        return fd;
    if (!own_new_folder(fd, &before, id)) {
        close_made(fd);
        errno = EEXIST;  // another folder stands at the name now
        return -1;
    }
    return fd;
}

// The current folder, held open.
const held_folder &root_folder()
{
    if (!chain[0].dir)
        chain[0].dir = held_folder(
            open_giving_way([] { return open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); }, NO_LEVEL, true));
    return chain[0].dir;
}

// The name of the chain's folder i in the one above it.
std::string level_name(size_t i)
{
    size_t from = chain[i - 1].end == 0 ? 0 : chain[i - 1].end + 1;
    return chain_path.substr(from, chain[i].end - from);
}

// The chain's level i is no longer the folder the run knew: it holds
// nothing, and nothing is made in it or below it.
void lose_level(size_t i)
{
    refused_keys.insert(chain_path.substr(0, chain[i].end));
    for (size_t k = i; k < chain.size(); k++)
        chain[k].refused = true;
    errno = ENOENT;  // the folder the run knew is not at that name
}

// The chain's level i below the current folder, opened before and let go
// of since, held open again: opened beneath the current folder, which the
// kernel resolves without following a symbolic link or leaving it, and
// only where it is the very folder the run knew.
bool reopen_level(size_t i)
{
    if (!root_folder())
        return false;
    if (chain[i].refused) {
        errno = ENOENT;
        return false;
    }
    std::string key = chain_path.substr(0, chain[i].end);
    make_room(NO_LEVEL);
    int fd = open_giving_way([&] { return s_open_beneath(root_folder().fd(), key.c_str()); }, NO_LEVEL, true);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            lose_level(i);
        return false;
    }
    if (!is_folder(fd, chain[i].id_known ? &chain[i].id : nullptr, chain[i].id_holds)) {
        close(fd);
        lose_level(i);
        return false;
    }
    hold_level(i, fd);
    return true;
}

// Opens the chain's folders down to i: true once folder i is held open
// (then `missing` stays clear), false with errno (ENOENT: one on the way
// is not there, and `missing` is set).
bool open_down_to(size_t i)
{
    if (i < opened) {
        if (chain[i].dir)
            return true;
        return i == 0 ? bool(root_folder()) : reopen_level(i);
    }
    if (!root_folder())
        return false;
    if (missing) {
        errno = ENOENT;
        return false;
    }
    if (!chain[opened - 1].dir && !reopen_level(opened - 1))
        return false;
    while (opened <= i) {
        size_t above = opened - 1;
        open_folder &f = chain[opened];
        if (f.refused) {
            errno = ENOENT;
            return false;
        }
        std::string name = level_name(opened);
        make_room(above);
        int fd = open_giving_way([&] { return s_open_folder(chain[above].dir.fd(), name.c_str()); }, above, true);
        // A folder the run made or looked at before must be that folder
        // still; one that is gone is not made anew.
        if (f.id_known && (fd >= 0 ? !is_folder(fd, &f.id, f.id_holds) : errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) {
            if (fd >= 0)
                close(fd);
            lose_level(opened);
            return false;
        }
        if (fd < 0) {
            missing = errno == ENOENT;
            return false;
        }
        hold_level(opened, fd);
        opened++;
    }
    return true;
}

// The chain's folder i forgets what it knew of being on disk, as do those
// below it.
void forget_from(size_t i)
{
    for (size_t k = i; k < chain.size(); k++) {
        if (k == 0)
            chain[k].dir = held_folder();
        else
            let_go_level(k);
        chain[k].ready = false;
    }
    if (opened > i) {
        opened = i;
        missing = false;
    }
}

// The folder key off the chain, opened from the current folder beneath it.
held_folder folder_off_chain(const std::string &key)
{
    if (!root_folder())
        return held_folder();
    return held_folder(open_giving_way(
        [&] {
            return key.empty() ? fcntl(root_folder().fd(), F_DUPFD_CLOEXEC, 0)
                               : s_open_beneath(root_folder().fd(), key.c_str());
        },
        NO_LEVEL, true));
}

// Where the times of the folder on top of the chain are put: the folder
// itself where it is held open, else its name in the folder above (a
// folder that held nothing the run made is not opened for its times).
// Where it or the folder above gave way, it is opened itself, beneath the
// current folder: one descriptor, not two.
bool times_place(held_folder *dir, std::string *name)
{
    size_t top = chain.size() - 1;
    open_folder &f = chain[top];
    if (f.refused) {
        // Lost since the run made or looked at it (one it refused to make
        // has no times).
        times_refused_elsewhere(chain_path.substr(0, f.end));
        return false;
    }
    if (f.dir || top == 0) {
        *dir = top == 0 ? root_folder() : f.dir;
        name->clear();
    } else if (top < opened || (top > 1 && top - 1 < opened && !chain[top - 1].dir)) {
        std::string key = chain_path.substr(0, f.end);
        *dir = folder_off_chain(key);
        name->clear();
        if (!*dir) {
            times_refused(key);
        } else if (!is_folder(dir->fd(), f.id_known ? &f.id : nullptr, f.id_holds)) {
            *dir = held_folder();
            times_refused_elsewhere(key);
        }
    } else if (open_down_to(top - 1)) {
        *dir = chain[top - 1].dir;
        *name = level_name(top);
    } else {
        times_refused(chain_path.substr(0, f.end));
    }
    return bool(*dir);
}

// The folder f, on top of the chain, is left: work handed in it that is not
// done yet is remembered by its hash, and counts as work below the folder
// above it.
void note_work_left(const open_folder &f)
{
    if (f.work_until == 0 || writers_done_before(f.work_until))
        return;
    uint64_t &until = work_left[f.hash];
    until = std::max(until, f.work_until);
    if (chain.size() > 1) {
        uint64_t &above = chain[chain.size() - 2].work_until;
        above = std::max(above, f.work_until);
    }
    if (work_left.size() >= 2 * work_left_swept) {
        for (auto at = work_left.begin(); at != work_left.end();)
            at = writers_done_before(at->second) ? work_left.erase(at) : std::next(at);
        work_left_swept = std::max<size_t>(64, work_left.size());
    }
}

// The folder on top of the chain is finished.
void leave_top()
{
    open_folder &f = chain.back();
    std::string path = chain_path.substr(0, f.end);
    held_folder dir;
    std::string name;
    if (f.has_times && times_place(&dir, &name)) {
        uint64_t ticket = writers_ticket();
        put_waiting_times();
        if (waiting.empty() && writers_done_before(ticket)) {
            put_times(dir, name, f.times, f.id_known ? &f.id : nullptr, f.id_holds, path);
        } else {
            waiting_names[path]++;
            waiting.push_back({path, std::move(dir), std::move(name), f.times, ticket, f.id, f.id_known, f.id_holds});
            // Folders left faster than the files in them are written wait
            // for them, within a bound on what is kept meanwhile: past it,
            // the oldest wait for their files and are set, one by one, so
            // that the threads keep the rest of their work.
            while (!waiting.empty() && (waiting.size() > WAITING_MAX || folders_held_too_many())) {
                writers_wait_before(waiting.front().ticket);
                put_front_times();
            }
        }
    }
    taken_count -= f.taken.size();
    note_work_left(f);
    if (chain.size() == 1) {
        held_folder root = std::move(chain[0].dir);
        chain[0] = open_folder{};
        chain[0].dir = std::move(root);
        return;
    }
    let_go_level(chain.size() - 1);
    chain.pop_back();
    if (opened >= chain.size()) {
        opened = chain.size();
        missing = false;
    }
    chain_path.resize(chain.back().end);
}

// The chain follows down to the folder `dir` (a key).
void enter(std::string_view dir)
{
    put_waiting_times();
    // The longest run of whole components the chain shares with dir.
    size_t common = 0;
    size_t n = std::min(dir.size(), chain_path.size());
    while (common < n && dir[common] == chain_path[common])
        common++;
    while (chain.size() > 1) {
        size_t end = chain.back().end;
        if (end <= common && (end == dir.size() || dir[end] == '/'))
            break;
        leave_top();
    }
    size_t at = chain.back().end;
    while (at < dir.size()) {
        size_t from = at == 0 ? 0 : at + 1;
        size_t slash = dir.find('/', from);
        size_t end = slash == std::string_view::npos ? dir.size() : slash;
        if (!chain_path.empty())
            chain_path += '/';
        chain_path.append(dir.substr(from, end - from));
        uint64_t hash = key_hash_in(chain.back().hash, dir.substr(from, end - from));
        bool refused = chain.back().refused || (!refused_keys.empty() && refused_keys.count(chain_path));
        chain.emplace_back();
        chain.back().end = end;
        chain.back().hash = hash;
        chain.back().refused = refused;
        at = end;
        // A file still being made at the name of a folder entered (an
        // archive that holds a file and then entries below that name) is
        // finished first.
        if (writers_in_hand() && writers_pending_at(hash))
            writers_settle();
    }
}

open_folder *record_of(const std::string &key)
{
    long i = chain_index(key);
    return i < 0 ? nullptr : &chain[size_t(i)];
}

// The times of the folder key as they are now, kept to be put back, and
// the folder's identity (taken where it is off the chain).
bool current_times(const std::string &key, dir_times *t, file_id *id = nullptr)
{
    if (waiting_names.count(key))
        put_all_waiting_times();  // its times must be the ones set at its end
    long i = chain_index(key);
    held_folder off;
    int fd;
    if (i >= 0) {
        if (!open_down_to(size_t(i)))
            return false;
        fd = chain[size_t(i)].dir.fd();
    } else {
        off = folder_off_chain(key);
        fd = off.fd();
    }
    struct stat st;
    if (fd < 0 || (id ? s_identify(fd, "", &st, id) : s_fstatat(fd, "", &st)) != 0)
        return false;
    *t = dir_times{st.st_atim, st.st_mtim};
    return true;
}

// Whether nobody but the run's user may write in the folder that holds the
// folder key (false where it cannot tell).
bool parent_private(const std::string &key)
{
    std::string parent = key.substr(0, parent_end(key));
    if (const open_folder *f = record_of(parent); f != nullptr && f->ready)
        return f->own;
    held_folder up = folder_off_chain(parent);
    return up && only_run_writes(up.fd());
}

} // namespace

int entry_folder(held_folder *folder)
{
    if (!open_down_to(chain.size() - 1)) {
        *folder = held_folder();
        return errno == ENOENT && missing ? 0 : -1;
    }
    *folder = chain.back().dir;
    return 1;
}

bool name_stays_inside(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return true;
    std::string key;
    if (!name_key(name, key))
        return false;
    size_t pend = parent_end(key);
    enter(std::string_view(key).substr(0, pend));
    // Work in hand at the name, or in a folder of that name or below it,
    // is finished before the entry is made (everything lies below the
    // current folder, the empty key).
    if (writers_in_hand() &&
        (key.empty() || writers_busy_at(key_hash_in(chain.back().hash, std::string_view(key).substr(pend == 0 ? 0 : pend + 1)))))
        writers_settle();
    // Nothing is made in a folder the run refused, nor in whatever stands
    // at its name.
    if (!key.empty() && chain.back().refused) {
        errno = ENOENT;
        return false;
    }
    held_folder folder;
    return entry_folder(&folder) >= 0;
}

namespace {

// The archive's spelling of the first `levels` folders of a name's key.
std::string spelled_folders(const char *name, size_t levels)
{
    const char *p = name;
    if (name[0] == '/') {
        // An absolute name lies in the current folder: its names start
        // after the current folder's own.
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr && strcmp(cwd, "/") != 0)
            p += strlen(cwd);
    }
    size_t seen = 0;
    while (*p && seen < levels) {
        while (*p == '/')
            p++;
        const char *end = p;
        while (*end && *end != '/')
            end++;
        if (end - p > 0 && !(end - p == 1 && *p == '.'))
            seen++;
        p = end;
    }
    return std::string(name, size_t(p - name));
}

} // namespace

bool make_entry_folders(const char *name, held_folder *folder)
{
    size_t top = chain.size() - 1;
    if (open_down_to(top)) {
        *folder = chain.back().dir;
        return true;
    }
    while (missing && opened <= top) {
        // The folder above is held open; this one is made in it, from the
        // top down, with the run's owner and the current time, and held
        // open before it is given its owner: where another user may write
        // in the folder above, it must be the run's new folder.
        size_t level = opened;
        const open_folder &up = chain[level - 1];
        held_folder above = up.dir;
        std::string leaf = level_name(level);
        std::string key = chain_path.substr(0, chain[level].end);
        note_dir_change(key.c_str());
        bool guarded = !(up.ready && up.own);
        int births = up.ready ? up.births : -1;
        make_room(level - 1);
        bool made = false;
        file_id id;
        int fd = make_own_folder_at(above.fd(), leaf.c_str(), 0777, guarded, births, &made, &id, level - 1);
        if (fd < 0 && !made && errno == EEXIST)
            fd = open_giving_way([&] { return s_open_folder(above.fd(), leaf.c_str()); }, level - 1, true);
        if (fd < 0) {
            if (made) {
                refused_keys.insert(key);
                chain[level].refused = true;
            }
            break;
        }
        if (made && s_lchownat(fd, "", uid_t(info.qel_uid), gid_t(info.qel_gid)) != 0)
            qel_message(42, spelled_folders(name, level).c_str());
        hold_level(level, fd);
        if (made && guarded) {
            chain[level].id = id;
            chain[level].id_known = true;
            chain[level].id_holds = identity_holds_in(above.fd(), id);
        }
        opened++;
        if (made)
            note_fresh_dir(key.c_str());
    }
    if (opened > top) {
        missing = false;
        *folder = chain.back().dir;
        return true;
    }
    int e = errno;
    qel_message(71, spelled_folders(name, opened).c_str());
    errno = e;
    *folder = held_folder();
    return false;
}

int link_target_folder(const char *name, held_folder *folder, std::string *leaf, bool *only_run)
{
    *folder = held_folder();
    *only_run = false;
    std::string key;
    if (!name_key(name, key))
        return -1;
    *leaf = key_leaf(key);
    std::string parent = key.substr(0, parent_end(key));
    long i = chain_index(parent);
    if (i >= 0) {
        if (open_down_to(size_t(i))) {
            const open_folder &f = chain[size_t(i)];
            *folder = f.dir;
            *only_run = record_only_run(f);
            return 1;
        }
        // On the chain, below a folder not there yet, or refused.
        return errno == ENOENT ? 0 : -1;
    }
    auto at = link_folders.find(parent);
    if (at != link_folders.end()) {
        *folder = at->second.dir;
        *only_run = at->second.only_run;
        return 1;
    }
    held_folder found = folder_off_chain(parent);
    if (!found)
        return errno == ENOENT ? 0 : -1;
    *only_run = only_run_writes(found.fd());
    if (link_max == 0) {
        *folder = std::move(found);
        return 1;
    }
    if (link_folders.size() >= link_max) {
        link_folders.erase(link_folders_order.front());
        link_folders_order.pop_front();
    }
    link_folders.emplace(parent, link_folder{found, *only_run});
    link_folders_order.push_back(parent);
    *folder = std::move(found);
    return 1;
}

bool folder_without_default_acl(const held_folder &folder)
{
    char via[40];
    snprintf(via, sizeof via, "/proc/self/fd/%d", folder.fd());
    if (getxattr(via, "system.posix_acl_default", nullptr, 0) >= 0)
        return false;
    return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
}

bool only_run_writes(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == run_uid && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

bool only_run_writes(int dir)
{
    struct stat st;
    return s_fstatat(dir, "", &st) == 0 && only_run_writes(st);
}

bool identity_holds_in(int dir, const file_id &id)
{
    return tells_reuse(id) || only_run_writes(dir);
}

bool folders_held_too_many()
{
    if (no_room)
        return true;
    if (folders_open <= behind_max)
        return false;
    size_t held = chain_held + (chain[0].dir ? 1 : 0) + link_folders.size();
    return folders_open > held + behind_max;
}

void folders_name_replaced(const char *name)
{
    std::string key;
    if (!name_key(name, key))
        return;
    if (forget_link_folders_at(key))
        link_folders_order.erase(std::remove_if(link_folders_order.begin(), link_folders_order.end(),
                                                [](const std::string &k) { return !link_folders.count(k); }),
                                 link_folders_order.end());
    long i = chain_index(key);
    if (i <= 0)
        return;
    // The folder and those below it are no longer known to be what the
    // run found or made: what stands there is looked at anew, and gets no
    // times the run meant for the folder it knew.
    for (size_t k = size_t(i); k < chain.size(); k++) {
        chain[k].fresh = false;
        chain[k].id_known = false;
        chain[k].id_holds = false;
        chain[k].has_times = false;
        taken_count -= chain[k].taken.size();
        chain[k].taken.clear();
    }
    forget_from(size_t(i));
}

void note_dir_change(const char *path)
{
    std::string key;
    if (!name_key(path, key))
        return;
    key.resize(parent_end(key));
    if (open_folder *f = record_of(key)) {
        if (!f->has_times && current_times(key, &f->times))
            f->has_times = true;
        return;
    }
    if (off_chain.count(key))
        return;
    off_chain_times t;
    if (current_times(key, &t.times, &t.id)) {
        t.id_known = true;
        t.id_holds = tells_reuse(t.id) || parent_private(key);
        off_chain[key] = t;
    }
}

void note_dir_extracted(const char *name, int64_t atime, int64_t mtime, int fd, const file_id *id)
{
    off_chain_times t{};
    t.times.atime.tv_sec = atime;
    t.times.mtime.tv_sec = mtime;
    std::string key;
    if (!name_key(name, key)) {
        close_made(fd);
        return;
    }
    if (chain_index(key) < 0 && std::string_view(key).substr(0, parent_end(key)) == chain_path &&
        !key.empty())
        enter(key);
    // What was known of the folder held for links (who may write in it)
    // is known anew.
    if (!link_folders.empty() && link_folders.erase(key))
        link_folders_order.erase(std::remove(link_folders_order.begin(), link_folders_order.end(), key),
                                 link_folders_order.end());
    long i = chain_index(key);
    open_folder *f = i > 0 ? &chain[size_t(i)] : nullptr;
    // An identity given was taken where another user may write in the
    // folder above; none given, nobody else may.
    bool holds = id == nullptr || tells_reuse(*id);
    if (f != nullptr && id != nullptr) {
        f->id = *id;
        f->id_known = true;
        f->id_holds = holds;
    }
    if (f != nullptr && size_t(i) == opened && fd >= 0) {
        // The folder the entry made, held open already: the chain takes it
        // for the entries in it and its times.
        make_room(size_t(i) - 1);
        hold_level(size_t(i), fd);
        opened++;
        fd = -1;
    }
    // A folder let go of at once is known by its identity from now on: it
    // is opened again by its name.
    struct stat st;
    if (fd >= 0 && id == nullptr) {
        t.id_known = s_identify(fd, "", &st, &t.id) == 0;
        t.id_holds = holds;
        if (f != nullptr && t.id_known) {
            f->id = t.id;
            f->id_known = true;
            f->id_holds = holds;
        }
    } else if (id != nullptr) {
        t.id = *id;
        t.id_known = true;
        t.id_holds = holds;
    }
    close_made(fd);
    if (i >= 0) {
        open_folder &r = chain[size_t(i)];
        r.times = t.times;
        r.has_times = true;
        off_chain.erase(key);
        return;
    }
    off_chain[key] = t;
}

void note_fresh_dir(const char *name)
{
    std::string key;
    if (!name_key(name, key) || key.empty())
        return;
    note_taken(name);
    if (chain_index(key) < 0 && std::string_view(key).substr(0, parent_end(key)) == chain_path)
        enter(key);
    long i = chain_index(key);
    if (i <= 0)
        return;
    if (!taken_overflow)
        chain[size_t(i)].fresh = true;
}

void note_taken(const char *name)
{
    if (taken_overflow)
        return;
    std::string key;
    if (!name_key(name, key) || key.empty())
        return;
    open_folder *f = record_of(key.substr(0, parent_end(key)));
    if (f == nullptr || !f->fresh)
        return;
    if (taken_count >= TAKEN_NAMES_MAX) {
        taken_overflow = true;
        for (open_folder &c : chain) {
            c.fresh = false;
            c.taken.clear();
        }
        taken_count = 0;
        return;
    }
    if (f->taken.insert(leaf_hash(key)).second)
        taken_count++;
}

bool known_free(const char *name)
{
    std::string key;
    if (!name_key(name, key) || key.empty())
        return false;
    size_t pend = parent_end(key);
    if (std::string_view(key).substr(0, pend) != chain_path)
        return false;
    const open_folder &f = chain.back();
    return f.fresh && !f.taken.count(leaf_hash(key));
}

int folder_ready(bool *plain, bool *own, int *births)
{
    const open_folder &f = chain.back();
    if (!f.ready)
        return 0;
    *plain = f.plain;
    *own = f.own;
    *births = f.births;
    return 1;
}

void note_folder_ready(bool plain, bool own, int births)
{
    open_folder &f = chain.back();
    f.ready = true;
    f.plain = plain;
    f.own = own;
    f.births = births;
}

void note_folder_ready(const char *dir, bool plain, bool own, int births)
{
    std::string key;
    if (name_key(dir, key) && key == chain_path)
        note_folder_ready(plain, own, births);
}

void note_folder_refused(const char *name)
{
    std::string key;
    if (!name_key(name, key) || key.empty())
        return;
    refused_keys.insert(key);
    if (open_folder *f = record_of(key)) {
        long i = chain_index(key);
        for (size_t k = size_t(i); k < chain.size(); k++)
            chain[k].refused = true;
        f->has_times = false;
    }
}

bool folder_refused(const char *name)
{
    std::string key;
    return !refused_keys.empty() && name_key(name, key) && refused_keys.count(key);
}

int made_folder_again(const char *name)
{
    std::string key;
    long i = name_key(name, key) ? chain_index(key) : -1;
    if (i <= 0 || chain[size_t(i)].refused || !open_down_to(size_t(i))) {
        errno = EEXIST;
        return -1;
    }
    return fcntl(chain[size_t(i)].dir.fd(), F_DUPFD_CLOEXEC, 0);
}

void folders_forget_looks()
{
    for (open_folder &f : chain)
        f.ready = false;
    forget_from(0);
    opened = 1;
    link_folders.clear();
    link_folders_order.clear();
    refused_keys.clear();
    memo_ok = false;
    run_uid = geteuid();
    fit_to_limit();
}

void folders_finish()
{
    put_all_waiting_times();
    while (chain.size() > 1)
        leave_top();
    leave_top();
    put_all_waiting_times();
    for (const auto &entry : off_chain)
        if (held_folder f = folder_off_chain(entry.first)) {
            if (is_folder(f.fd(), entry.second.id_known ? &entry.second.id : nullptr, entry.second.id_holds))
                put_times(f, "", entry.second.times, nullptr, false, entry.first);
            else
                times_refused_elsewhere(entry.first);
        } else {
            times_refused(entry.first);
        }
    off_chain.clear();
    link_folders.clear();
    link_folders_order.clear();
    put_away_asides();
    chain[0].dir = held_folder();
    opened = 1;
    missing = false;
}

void folders_reset()
{
    chain.assign(1, open_folder{});
    chain_held = 0;
    chain_path.clear();
    opened = 1;
    missing = false;
    waiting.clear();
    waiting_names.clear();
    off_chain.clear();
    link_folders.clear();
    link_folders_order.clear();
    taken_count = 0;
    taken_overflow = false;
    memo_ok = false;
    work_left.clear();
    refused_keys.clear();
    asides.clear();
    made_lately.clear();
}

void folders_work_handed(uint64_t ticket)
{
    chain.back().work_until = ticket;
}

bool folders_work_within(uint64_t hash)
{
    if (work_left.empty())
        return false;
    auto at = work_left.find(hash);
    return at != work_left.end() && !writers_done_before(at->second);
}

int open_made_folder(int dir, const char *leaf)
{
    int fd = openat(dir, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = openat(dir, leaf, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP)
        errno = ENOTDIR;
    return fd;
}

int make_own_folder(int dir, const char *leaf, mode_t mode, bool guarded, int births, bool *made, file_id *id)
{
    // The entry's folder, on top of the chain, stays held.
    return make_own_folder_at(dir, leaf, mode, guarded, births, made, id, chain.size() - 1);
}
