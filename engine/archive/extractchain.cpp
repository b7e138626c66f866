// The chain of folders of extraction: the folders from the current one
// down to the folder of the entry in hand, and what the run knows of each
// (found to be a real folder, made by the run, the names taken in it since,
// the times it is to have).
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
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "extract.h"
#include "extractfolders.h"
#include "extractint.h"
#include "signals.h"
#include "syscalls.h"
#include "writers.h"

namespace {
size_t folders_open;
} // namespace

uid_t run_uid = geteuid();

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

// (These and the other holders of folders are never destroyed: a folder
// let go of at the exit would reach into what is already gone.)
std::vector<open_folder> &chain = *new std::vector<open_folder>(1);
std::string chain_path;
size_t opened = 1;
bool missing;

std::unordered_set<std::string> refused_keys;

namespace {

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

} // namespace

// What the pass's limit on open files leaves each holder of folders (set
// as a pass begins): the chain's levels below the current folder, the
// folders held for work behind the loop, the link folders; and the files
// held for what follows them (see file_hold). `no_room` where the limit
// leaves no room beside the reserve: work behind the loop then waits for
// nothing, each file handed to the writer threads is written before the
// loop reads on.
static size_t chain_max = SIZE_MAX;
static size_t behind_max = HELD_BEHIND_MAX;
size_t link_max = LINK_FOLDERS_MAX;
static size_t files_max = SIZE_MAX;
static bool no_room;
// The chain's levels below the current folder held open now.
static size_t chain_held;

namespace {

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
    files_max = budget / 8;
    size_t rest = budget - link_max - behind_max - files_max;
    chain_max = std::max(rest > FOLDERS_BESIDE ? rest - FOLDERS_BESIDE : 0, CHAIN_MIN);
}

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

} // namespace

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

// The chain's level i (below the current folder) holds the folder fd open,
// or lets go of the folder it holds.
void hold_level(size_t i, int fd)
{
    chain[i].dir = held_folder(fd);
    chain_held++;
}

namespace {

void let_go_level(size_t i)
{
    if (chain[i].dir) {
        chain[i].dir = held_folder();
        chain_held--;
    }
}

} // namespace

bool record_only_run(const open_folder &f)
{
    if (f.ready)
        return f.own;
    return f.dir && only_run_writes(f.dir.fd());
}

namespace {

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

} // namespace

bool give_way(size_t keep)
{
    for (size_t i = 1; i < opened; i++)
        if (i != keep && chain[i].dir) {
            // Opened again later, by its name, it must be this folder;
            // one that could not be told from another is not opened again,
            // and is finished now.
            know_level(i);
            if (chain[i].id_known && !chain[i].id_holds)
                put_times_letting_go(chain[i]);
            let_go_level(i);
            return true;
        }
    return false;
}

void make_room(size_t keep)
{
    if (chain_held >= chain_max)
        give_way(keep);
}

static bool letting_go_behind;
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

bool is_folder(int fd, const file_id *id, bool holds)
{
    if (id == nullptr)
        return true;
    struct stat st;
    file_id now;
    return holds && s_identify(fd, "", &st, &now) == 0 && same_file(now, *id);
}

const held_folder &root_folder()
{
    if (!chain[0].dir)
        chain[0].dir = held_folder(
            open_giving_way([] { return open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); }, NO_LEVEL, true));
    return chain[0].dir;
}

std::string level_name(size_t i)
{
    size_t from = chain[i - 1].end == 0 ? 0 : chain[i - 1].end + 1;
    return chain_path.substr(from, chain[i].end - from);
}

namespace {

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

} // namespace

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

namespace {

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

} // namespace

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

namespace {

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
    put_left_times(f);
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

} // namespace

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

size_t files_hold_max()
{
    return files_max;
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
    put_off_chain_times();
    link_folders.clear();
    link_folders_order.clear();
    put_away_asides();
    chain[0].dir = held_folder();
    opened = 1;
    missing = false;
}

void extract_leave(long until_ms, bool times)
{
    // The private folders first: a message about a folder's times may end
    // the run once more, and the way out then puts away only them.
    put_away_asides(until_ms);
    if (times && (until_ms == 0 || monotonic_ms() < until_ms))
        put_all_waiting_times();
}

void folders_reset()
{
    chain.assign(1, open_folder{});
    chain_held = 0;
    chain_path.clear();
    opened = 1;
    missing = false;
    times_reset();
    link_folders.clear();
    link_folders_order.clear();
    taken_count = 0;
    taken_overflow = false;
    memo_ok = false;
    work_left.clear();
    refused_keys.clear();
    asides_reset();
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
