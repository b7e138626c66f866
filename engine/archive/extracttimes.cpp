// The times of extraction's folders: the times each is to have, kept while
// the chain holds it or while it is changed off the chain, and put on each
// once extraction has left it.
//
// An archive lists a folder's contents right after the folder, so an entry
// outside a folder says the folder is finished: its times are set then and
// everything kept about it goes. A folder entered again later (an archive in
// another order) is simply met anew: its times as they were set are what it
// is to keep, and they are put back once it is left again.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "extractfolders.h"
#include "extractint.h"
#include "messages.h"
#include "syscalls.h"
#include "writers.h"

namespace {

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

// The times of a folder that is not where the run left it, or cannot be
// reached there, are not set, nor are those it would not take; it is named
// (`shown`, its key) with errno (ENOENT where another folder stands at its
// name), and the run's status says so.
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

// The times of the folder held open on fd, and first the mode it was kept
// from while the run made its entries, where it was.
void put_times_on(int fd, const dir_times &t, const std::string &shown)
{
    if (t.has_mode && s_lchmodat(fd, "", t.mode) != 0)
        qel_message(41, shown.empty() ? "." : shown.c_str());
    struct timespec times[2] = {t.atime, t.mtime};
    if (s_lutimensat(fd, "", times) != 0)
        times_refused(shown);
}

// The times of the folder held open on dir, or of the folder `name` in it:
// that one is opened as a folder first, so that a name swapped meanwhile
// for anything else (a hard link to a file outside, say) gets nothing, and
// must be the folder of identity `id` where one is known.
void put_times(const held_folder &dir, const std::string &name, const dir_times &t, const file_id *id,
               bool holds, const std::string &shown)
{
    if (name.empty()) {
        put_times_on(dir.fd(), t, shown);
        return;
    }
    int fd = open_giving_way([&] { return s_open_folder(dir.fd(), name.c_str()); }, NO_LEVEL, true);
    if (fd < 0) {
        times_refused(shown);
        return;
    }
    if (!is_folder(fd, id, holds))
        times_refused_elsewhere(shown);
    else
        put_times_on(fd, t, shown);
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

} // namespace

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

namespace {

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

} // namespace

void put_left_times(const open_folder &f)
{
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
}

void put_times_letting_go(open_folder &f)
{
    if (!f.has_times || !f.dir)
        return;
    if (f.work_until != 0)
        writers_wait_before(f.work_until);
    put_times_on(f.dir.fd(), f.times, chain_path.substr(0, f.end));
    f.has_times = false;
}

namespace {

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

void note_dir_extracted(const char *name, int64_t atime, int64_t mtime, int fd, const file_id *id, int leave_mode)
{
    off_chain_times t{};
    t.times.atime.tv_sec = atime;
    t.times.mtime.tv_sec = mtime;
    t.times.has_mode = leave_mode >= 0;
    t.times.mode = t.times.has_mode ? mode_t(leave_mode) : 0;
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

void put_off_chain_times()
{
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
}

void times_reset()
{
    waiting.clear();
    waiting_names.clear();
    off_chain.clear();
}
