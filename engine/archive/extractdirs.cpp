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
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "extract.h"
#include "extractint.h"
#include "fileinfo.h"
#include "writers.h"

namespace {

struct dir_times {
    struct timespec atime, mtime;
};

struct open_folder {
    size_t end = 0;              // its name: the first `end` characters of chain_path
    bool has_times = false;      // the times it is to have once left
    dir_times times{};
    bool fresh = false;          // made by this run: a name in it no entry took is free
    std::unordered_set<uint64_t> taken;  // hashes of the names taken in a fresh one
    bool ready = false;          // looked at for the entries in it: a writable folder
    bool plain = false;          // ... that hands down no group or permissions
};

// chain[0] is the current folder; chain[i] the folder named by the first i
// components of chain_path. chain[1 .. cleared) are known to be real folders
// (no symbolic link, nothing else) since the run looked at them or made them.
std::vector<open_folder> chain(1);
std::string chain_path;
size_t cleared = 1;

// Folders off the chain known to be real folders: left by the chain while
// cleared, or looked at for an entry off it (a hard link's target). Kept in
// order, so that a folder and all below it are one range of names, and
// within a bound; past it nothing more is remembered.
std::set<std::string, std::less<>> known_folders;
constexpr size_t KNOWN_FOLDERS_MAX = 1 << 14;

void remember_folder(std::string_view key)
{
    if (!key.empty() && known_folders.size() < KNOWN_FOLDERS_MAX)
        known_folders.emplace(key);
}

// What was known of the folder key and below it goes.
void forget_folders_at(const std::string &key)
{
    if (known_folders.empty())
        return;
    known_folders.erase(key);
    std::string below = key + '/';
    auto from = known_folders.lower_bound(below);
    auto to = from;
    while (to != known_folders.end() && to->compare(0, below.size(), below) == 0)
        ++to;
    known_folders.erase(from, to);
}

// Folders left whose times wait for the writer threads to finish the files
// handed over before they were left.
struct waiting_times {
    std::string path;
    dir_times times;
    uint64_t ticket;
};
std::deque<waiting_times> waiting;
constexpr size_t WAITING_MAX = 4096;
std::unordered_map<std::string, int> waiting_names;

// Folders changed off the chain (an entry whose name the chain cannot
// follow), with the times they are to have at the end.
std::unordered_map<std::string, dir_times> off_chain;

// Names taken in fresh folders, at most; past the bound no folder is
// counted fresh for the rest of the pass and every name is looked up.
constexpr size_t TAKEN_NAMES_MAX = 1 << 20;
size_t taken_count;
bool taken_overflow;

// The name last made into a key, and its key.
std::string memo_name, memo_key;
bool memo_ok;

const char *path_of(const std::string &key)
{
    return key.empty() ? "." : key.c_str();
}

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

void put_times(const char *path, const dir_times &t)
{
    struct timespec times[2] = {t.atime, t.mtime};
    utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
}

void drop_waiting_front()
{
    auto at = waiting_names.find(waiting.front().path);
    if (at != waiting_names.end() && --at->second == 0)
        waiting_names.erase(at);
    waiting.pop_front();
}

// The times of folders whose files are all written now.
void put_waiting_times()
{
    while (!waiting.empty() && writers_done_before(waiting.front().ticket)) {
        put_times(path_of(waiting.front().path), waiting.front().times);
        drop_waiting_front();
    }
}

void put_all_waiting_times()
{
    if (waiting.empty())
        return;
    writers_settle();
    while (!waiting.empty()) {
        put_times(path_of(waiting.front().path), waiting.front().times);
        drop_waiting_front();
    }
}

// The folder on top of the chain is finished.
void leave_top()
{
    open_folder &f = chain.back();
    std::string path = chain_path.substr(0, f.end);
    if (f.has_times) {
        uint64_t ticket = writers_ticket();
        put_waiting_times();
        if (waiting.empty() && writers_done_before(ticket)) {
            put_times(path_of(path), f.times);
        } else {
            waiting_names[path]++;
            waiting.push_back({path, f.times, ticket});
            // Folders left faster than the files in them are written wait
            // for them, within a bound on what is kept meanwhile.
            if (waiting.size() > WAITING_MAX)
                put_all_waiting_times();
        }
    }
    taken_count -= f.taken.size();
    if (chain.size() - 1 < cleared)
        remember_folder(path);
    if (chain.size() == 1) {
        chain[0] = open_folder{};
        return;
    }
    chain.pop_back();
    if (cleared > chain.size())
        cleared = chain.size();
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
        chain.emplace_back();
        chain.back().end = end;
        at = end;
    }
}

open_folder *record_of(const std::string &key)
{
    long i = chain_index(key);
    return i < 0 ? nullptr : &chain[size_t(i)];
}

// The times of the folder key as they are now, kept to be put back.
bool current_times(const std::string &key, dir_times *t)
{
    if (waiting_names.count(key))
        put_all_waiting_times();  // its times must be the ones set at its end
    struct stat st;
    if (lstat(path_of(key), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    *t = dir_times{st.st_atim, st.st_mtim};
    return true;
}

} // namespace

void folders_enter(const char *name)
{
    std::string key;
    if (name == nullptr || !name_key(name, key))
        return;
    enter(std::string_view(key).substr(0, parent_end(key)));
}

bool name_stays_inside(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return true;
    std::string key;
    if (!name_key(name, key))
        return false;
    size_t pend = parent_end(key);
    if (pend == 0)
        return true;
    std::string_view parent = std::string_view(key).substr(0, pend);
    bool on_chain = parent == chain_path;
    // What the chain knows of the way down: its cleared folders that lie
    // on the name's way.
    size_t common = 0;
    size_t n = std::min(parent.size(), chain_path.size());
    while (common < n && parent[common] == chain_path[common])
        common++;
    size_t i = std::min(cleared, chain.size()) - 1;
    while (i > 0 && !(chain[i].end <= common && (chain[i].end == parent.size() || parent[chain[i].end] == '/')))
        i--;
    if (on_chain && cleared >= chain.size())
        return true;
    // Every existing component below must be a real directory: a symbolic
    // link there would take the entry elsewhere.
    size_t at = chain[i].end;
    std::string prefix;
    while (at < parent.size()) {
        size_t from = at == 0 ? 0 : at + 1;
        size_t slash = parent.find('/', from);
        size_t end = slash == std::string_view::npos ? parent.size() : slash;
        prefix.assign(parent.substr(0, end));
        if (!known_folders.count(prefix)) {
            struct stat st;
            if (lstat(prefix.c_str(), &st) != 0)
                return errno == ENOENT;  // the rest will be made as directories
            if (S_ISLNK(st.st_mode)) {
                errno = ELOOP;
                return false;
            }
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
            if (!on_chain)
                remember_folder(prefix);
        }
        i++;
        if (on_chain && cleared == i)
            cleared = i + 1;
        at = end;
    }
    return true;
}

void folders_name_replaced(const char *name)
{
    std::string key;
    if (!name_key(name, key))
        return;
    forget_folders_at(key);
    long i = chain_index(key);
    if (i <= 0)
        return;
    // The folder and those below it are no longer known to be what the
    // run found or made.
    for (size_t k = size_t(i); k < chain.size(); k++) {
        chain[k].ready = false;
        chain[k].fresh = false;
        taken_count -= chain[k].taken.size();
        chain[k].taken.clear();
    }
    if (cleared > size_t(i))
        cleared = size_t(i);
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
    dir_times t;
    if (current_times(key, &t))
        off_chain[key] = t;
}

void note_dir_extracted(const char *name, int64_t atime, int64_t mtime)
{
    dir_times t{};
    t.atime.tv_sec = atime;
    t.mtime.tv_sec = mtime;
    std::string key;
    if (!name_key(name, key))
        return;
    if (chain_index(key) < 0 && std::string_view(key).substr(0, parent_end(key)) == chain_path &&
        !key.empty())
        enter(key);
    if (open_folder *f = record_of(key)) {
        f->times = t;
        f->has_times = true;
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
    // A folder the run made is a real folder, as are those above it when
    // they were known to be.
    if (cleared == size_t(i))
        cleared = size_t(i) + 1;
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

int folder_ready(const char *dir, bool *plain)
{
    std::string key;
    if (!name_key(dir, key) || key != chain_path)
        return -1;
    open_folder &f = chain.back();
    if (!f.ready)
        return 0;
    *plain = f.plain;
    return 1;
}

void note_folder_ready(const char *dir, bool plain)
{
    std::string key;
    if (!name_key(dir, key) || key != chain_path)
        return;
    chain.back().ready = true;
    chain.back().plain = plain;
}

void folders_forget_looks()
{
    for (open_folder &f : chain)
        f.ready = false;
    known_folders.clear();
    memo_ok = false;
}

void folders_finish()
{
    put_all_waiting_times();
    while (chain.size() > 1)
        leave_top();
    leave_top();
    put_all_waiting_times();
    for (const auto &entry : off_chain)
        put_times(path_of(entry.first), entry.second);
    off_chain.clear();
    known_folders.clear();
    cleared = 1;
}

void folders_reset()
{
    chain.assign(1, open_folder{});
    chain_path.clear();
    cleared = 1;
    waiting.clear();
    waiting_names.clear();
    off_chain.clear();
    known_folders.clear();
    taken_count = 0;
    taken_overflow = false;
    memo_ok = false;
}
