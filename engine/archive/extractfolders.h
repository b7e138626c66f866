// What the folder sources of extraction share among themselves: the chain
// of folders held open down to the entry in hand and what the run knows of
// each (extractchain.cpp), the folders' times (extracttimes.cpp), the
// folders the run made lately (extractownfolders.cpp), the run's private
// folders (extractprivate.cpp), and the making of folders with the folders
// held for hard links (extractmakefolders.cpp).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

#include "extractint.h"
#include "syscalls.h"

struct dir_times {
    struct timespec atime, mtime;
    // The mode it is given as it is left, before its times (`has_mode`):
    // a mode that would keep the run's user out of it, which it was kept
    // from while the run made its entries.
    bool has_mode = false;
    mode_t mode = 0;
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
    // Its files are held where another user may write in it: no identity
    // tells reuse on its file system (1; 2: but no private folder could be
    // made for them), or one does (0; -1: not known); and where they are
    // held by name (see place_for_holds).
    int holds = -1;
    hold_place holds_in;
};

// chain[0] is the current folder; chain[i] the folder named by the first i
// components of chain_path. chain[1 .. opened) are held open; the one at
// `opened`, if any, was found missing (then `missing` is set) or is not
// looked at yet.
extern std::vector<open_folder> &chain;
extern std::string chain_path;
extern size_t opened;
extern bool missing;

// Who the pass's new folders belong to as made (known once a pass began).
extern uid_t run_uid;

// The keys of folders the run refused to make, or found to be no longer
// the folder it knew: entered again, they are refused again.
extern std::unordered_set<std::string> refused_keys;

// ---------------------------------------------------------------- the chain: extractchain.cpp

// The index of the chain's folder named by key, or -1.
long chain_index(std::string_view key);

// No level of the chain.
constexpr size_t NO_LEVEL = SIZE_MAX;

// The chain's level i (below the current folder) holds the folder fd open.
void hold_level(size_t i, int fd);

// Whether nobody but the run's user may write in the folder of record f,
// as the run knows it: from what it noted of the folder once ready, else
// from the folder held (false where none is held).
bool record_only_run(const open_folder &f);

// The level held open farthest from the entry in hand (the top-most below
// the current folder), other than `keep`, lets go of its folder; false
// where none but keep is held.
bool give_way(size_t keep);

// The chain is to hold one more level: it keeps to its share.
void make_room(size_t keep);

// The folders held for work behind the loop and for hard links go: the
// work is finished, the times waiting are set. False when they are going
// already (this is part of it).
bool let_go_behind();

// A folder opened by `attempt`; where no descriptor is free, the files held
// by descriptor are held by name instead (see holds_give_way), the chain's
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
        if (!holds_give_way() && !give_way(keep)) {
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
bool is_folder(int fd, const file_id *id, bool holds);

// The current folder, held open.
const held_folder &root_folder();

// The name of the chain's folder i in the one above it.
std::string level_name(size_t i);

// Opens the chain's folders down to i: true once folder i is held open
// (then `missing` stays clear), false with errno (ENOENT: one on the way
// is not there, and `missing` is set).
bool open_down_to(size_t i);

// The folder key off the chain, opened from the current folder beneath it.
held_folder folder_off_chain(const std::string &key);

// The chain follows down to the folder `dir` (a key).
void enter(std::string_view dir);

// The chain's record of the folder key, or none where it is not on the chain.
open_folder *record_of(const std::string &key);

// ---------------------------------------------------------------- link folders: extractmakefolders.cpp

// Folders off the chain held open for the hard links made to names in
// them, by key, the oldest first out; a folder and all below it are one
// range of keys. Each with whether nobody but the run's user may write in
// it, as it was when held (a folder the run gives a mode to is let go).
struct link_folder {
    held_folder dir;
    bool only_run;
};
extern std::map<std::string, link_folder, std::less<>> &link_folders;
extern std::deque<std::string> link_folders_order;
constexpr size_t LINK_FOLDERS_MAX = 16;
// The link folders held at most: what the pass's limit on open files leaves
// them (fit_to_limit, extractchain.cpp).
extern size_t link_max;

// What was held of the folder key and below it goes; false when nothing
// was held there.
bool forget_link_folders_at(const std::string &key);

// ---------------------------------------------------------------- times: extracttimes.cpp

// The times of folders whose files are all written now.
void put_waiting_times();
// ... and of all folders waiting, once the writer threads' work is done.
void put_all_waiting_times();

// The folder f, on top of the chain, is left: its times are set, now or
// once the files handed to the writer threads before are written.
void put_left_times(const open_folder &f);

// The chain lets go of the folder of level f, which cannot be known again
// by its name (see open_folder::id_holds): nothing more is made in it, so
// it gets its times (and mode) now, through the descriptor still held,
// once the files handed to the writer threads in it are written (times it
// would not take are named, message 43).
void put_times_letting_go(open_folder &f);

// The folders changed off the chain get the times they are to have, each
// only where it is still the folder the run saw, and are forgotten.
void put_off_chain_times();

// The times waiting and those of folders off the chain are forgotten.
void times_reset();

// ---------------------------------------------------------------- the run's own folders: extractownfolders.cpp

// The folders the run made where another user may write in the folder
// above (and its private folders), as it made them: a folder found at a
// new folder's name that shows the run's owner, no entries and a birth
// since the mkdir may still be one of them, made within the same tick of
// the clock and swapped in by that user; it is not the new one. Those of a
// file system that keeps birth times stay while they could pass for a
// folder made now (born at the clock's reading before the mkdir or later);
// of the others the latest few stay.
extern std::vector<file_id> &made_lately;

// Whether the folder held open on fd (status st, identity id) is one made
// now: born at `before` or later where the file system keeps birth times;
// where it keeps none, modified then or later (a folder moved or swapped
// keeps its own modification time, and one that only the run's user may
// write has its time changed by nobody else; a file system that keeps
// whole seconds, as one of small inodes does, is compared by the second);
// and not one the run made lately.
bool made_since(const struct stat &st, const file_id &id, const struct timespec &before);

// What makes a new folder the run's own, where another user may write in
// the folder above: its descriptor shows the run's owner, no entries, a
// birth at `before` or later, and it is none of the folders the run made
// before (one of them, made in the same tick and swapped in, would pass
// the rest). A folder the run may not read (made without its owner's read
// permission) is held only as a place: its entries cannot be listed, and it
// must show no folders in it. The folder accepted is one the run made.
bool own_new_folder(int fd, const struct timespec *before, file_id *id);

// ---------------------------------------------------------------- the private folder: extractprivate.cpp

// make_own_folder where the file system keeps no birth times: the folder
// is made in the run's private folder, where nobody else can put or swap a
// name, held open, and moved to its name; it must be found there then.
int make_folder_aside(int dir, const char *leaf, mode_t mode, bool *made, file_id *id, size_t keep);

// The run's private folders go once the pass is over, or the run ends
// before it: each emptied of the run's own entries and removed only as the
// very folder the run made (what its name leads to is compared with the
// folder held), and the folder that held one gets back the times it had
// just before. The emptying stops at until_ms of the monotonic clock (0:
// no limit). One left behind is named in the remove log.
void put_away_asides(long until_ms = 0);

// The run's private folders are forgotten (not removed).
void asides_reset();
