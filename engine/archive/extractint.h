// What the extraction sources share among themselves.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>

struct stat;

struct blk;
struct file_id;
struct bstat;
struct finfo;

// A folder held open (O_PATH) for the names extraction makes in it: every
// call on an entry reaches it as a name in its folder, so that nothing on
// the way is looked up again. The chain of folders holds the folders of
// the entry in hand; work handed to the writer threads and times waiting
// to be set hold theirs until done. Closed when the last holder lets go;
// taken and let go of by the reading loop alone (a writer thread only uses
// the descriptor its work holds).
class held_folder {
public:
    held_folder() = default;
    // Takes over fd (an open folder), or holds nothing for -1.
    explicit held_folder(int fd);
    held_folder(const held_folder &other);
    held_folder(held_folder &&other) noexcept;
    held_folder &operator=(held_folder other) noexcept;
    ~held_folder();
    int fd() const { return held_ ? held_->fd : -1; }
    explicit operator bool() const { return held_ != nullptr; }
    bool operator==(const held_folder &other) const { return held_ == other.held_; }

private:
    struct shared {
        int fd;
        long holders;
    };
    shared *held_ = nullptr;
};
// More folders are held for work behind the reading loop than it may keep
// open: the loop lets that work finish first. Always, where the limit on
// open files leaves no descriptor for such work: each file handed to the
// writer threads is then written before the loop reads on.
bool folders_held_too_many();

// A file the run made or kept, held where no identity of it tells a file
// made later under the same inode number apart (see tells_reuse) and
// another user may write in its folder: while it is held its number cannot
// go to another file, so a name found to lead to its device and inode leads
// to that very file. Shared by what may still reach the file by a name: a
// fork that follows it, its further names, a writer thread's work on one of
// them. It is held open as a place (O_PATH) while the files so held leave
// room in the pass's share of descriptors (files_hold_max); past that, by a
// second name in the run's private folder on its file system and mount,
// which nobody else can reach, made from the descriptor while that is still
// open. The name goes once the hold does (or with the private folder, at
// the end). Only the reading loop turns a hold by descriptor into one by
// name (hold_by_name) or lets go of one; what else may read a hold is its
// device and inode, which never change.
struct file_hold {
    file_hold(int fd, dev_t dev, ino_t ino);
    file_hold(dev_t dev, ino_t ino, std::string name, uint64_t aside);
    ~file_hold();
    file_hold(const file_hold &) = delete;
    file_hold &operator=(const file_hold &) = delete;
    const dev_t dev;
    const ino_t ino;
    int fd;             // held open (-1: by name)
    std::string name;   // ... or by this name in the private folder `aside`
    uint64_t aside = 0;
};
using held_file = std::shared_ptr<file_hold>;
// The run's private folder a file may be held in by name: its descriptor
// (-1: none) and its serial number (see aside_fd).
struct hold_place {
    int fd = -1;
    uint64_t aside = 0;
};
// The file open on fd, `name` in the folder held open on dir, held as a
// place (s_reopen); none where it cannot be opened so again.
held_file hold_file(int fd, int dir, const char *name);
// The same, for a writer thread or the loop, within the share of
// descriptors: past it, by a second name in the private folder `place`
// made from fd. None (`lost`: for want of descriptors) where neither can
// be had.
held_file hold_made(int fd, int dir, const char *name, const hold_place &place, bool *lost);
// The file held by descriptor is held by a second name in the run's private
// folder on its file system instead, its descriptor closed; false where
// there is no such folder or the name could not be made.
bool hold_by_name(file_hold &hold);
// Where descriptors run short: the file held by descriptor longest (for
// further names to come) is held by name instead, or, where it cannot be,
// let go; false where no file is held by descriptor so.
bool holds_give_way();
// The private folder of that serial number, while it stands (-1 once it is
// put away).
int aside_fd(uint64_t serial);
// The run's private folder on the file system and mount of what is open on
// fd, where there is one.
hold_place aside_of(int fd);
// Where files made in the entry's folder (on top of the chain) are held by
// name once descriptors run short: the run's private folder on its file
// system and mount, made where there is none yet; none where an identity
// there tells a file made later under the same number apart (nothing is
// held there), or where none could be made.
hold_place place_for_holds();
// How many files may be held by descriptor at once: the pass's share of
// descriptors for them.
size_t files_hold_max();
// Whether st, the status of what a name leads to now, is that of the file
// held.
bool holds_file(const held_file &hold, const struct stat &st);
// Why a name, found to lead to the file of identity `id` that the run made
// or kept there (by its device and inode: `now`), is not known to lead to
// that very file: 0 where it is (the identity tells a file made later under
// the number apart, or nobody else may write in the folder held open on
// dir, or the file is held: `hold`); EMFILE where it was not held for want
// of descriptors (`lost`); ESTALE where nothing tells.
int file_unknown_at(int dir, const file_id &id, const held_file &hold, bool lost, const struct stat &now);

// The data fork of the last regular entry was kept as newer, so its
// resource fork is kept too.
extern int datafork_skipped;

void parent_of(const char *path, char *out, size_t size);
// A name in the one form the run knows it by, whatever its spelling:
// relative to the current folder, without "." components, doubled or
// trailing slashes, so that "./a//b/", "a/b" and the absolute name of a/b
// inside the current folder give one key. False, errno EPERM, for a name
// with a ".." component or an absolute one outside the current folder.
bool name_key(const char *name, std::string &key);
// Where the key of a name's folder ends in its key (0: the current folder).
size_t parent_end(const std::string &key);
// A key's hash is made one component after the other ("/" and the
// component, FNV-1a), so that the hash of a folder, carried down the chain
// of folders, gives the hash of a name in it without the whole path being
// read again, and one pass over a key gives the hashes of all its folders.
// The current folder's own key ("") has KEY_HASH_TOP. Tables keyed by these
// hashes alone treat two keys of one hash as one name: they may then wait
// for work they need not, never the other way round.
constexpr uint64_t KEY_HASH_TOP = 14695981039346656037ull;
constexpr uint64_t KEY_HASH_PRIME = 1099511628211ull;
inline uint64_t key_hash_in(uint64_t folder, std::string_view leaf)
{
    uint64_t h = (folder ^ '/') * KEY_HASH_PRIME;
    for (unsigned char c : leaf)
        h = (h ^ c) * KEY_HASH_PRIME;
    return h;
}
// The hash of a key; `each_folder` is called with the hash of every folder
// of the key, from the current folder down to the key's own folder.
template <class EachFolder>
uint64_t key_hash(std::string_view key, EachFolder each_folder)
{
    uint64_t h = KEY_HASH_TOP;
    if (key.empty())
        return h;
    each_folder(h);
    h = (h ^ '/') * KEY_HASH_PRIME;
    for (unsigned char c : key) {
        if (c == '/')
            each_folder(h);
        h = (h ^ c) * KEY_HASH_PRIME;
    }
    return h;
}
inline uint64_t key_hash(std::string_view key)
{
    return key_hash(key, [](uint64_t) {});
}
// The last name of a key ("" for the current folder's own key).
std::string key_leaf(const std::string &key);
// Whether the overwrite check of this entry found nothing at the name, as
// it does for every file of a fresh copy; asked once, by the step that
// creates the file, so that it need not look again.
bool found_absent(const char *name);
// ... or found something there, and what (its identity too, where asked).
// `hold`: what was found, held where its identity tells nothing of a file
// made later under its number (see file_hold).
bool found_present(const char *name, struct stat *st, file_id *id = nullptr, held_file *hold = nullptr);
// The owner and group an extracted entry is to have: its own, or with -C
// the run's.
uid_t owner_to_give(const finfo *fip);
gid_t group_to_give(const finfo *fip);
// Whether what was found at the name is of the type given and has the
// owner, group and mode the entry is to give it. An entry with set-id bits
// never counts as having them: a write or a change of owner clears them.
bool has_owner_mode(const finfo *fip, const struct stat &st, mode_t type);
// Whether st, the status of a new name of a file this run made, is that of
// a plain file that shows the owner, group, mode and modification time
// `want` gives (the time is set last, so the rest was set before it).
bool stat_shows(const struct stat &st, const bstat &want);
// Remembers the times of path's directory before extraction changes it.
void note_dir_change(const char *path);

// The folders on the way to the entry in hand (extractchain.cpp; their
// times in extracttimes.cpp, the making of folders in
// extractmakefolders.cpp). The extraction of an entry begins by entering its
// folder (name_stays_inside does): the folders it leaves are finished, their
// times set once the files handed to the writer threads in them are written.
// The folder of the entry in hand (the one the chain was entered for),
// held open, each folder on the way
// opened from the one above it without following a symbolic link: 1; 0
// where a folder on the way is not there yet (make_entry_folders makes it);
// -1 where one cannot be reached, errno telling why (ELOOP for a symbolic
// link, ENOTDIR for something else, or what the system said).
int entry_folder(held_folder *folder);
// A folder held open for what it is given, never through a symbolic link
// (ENOTDIR): as a folder to read, so that the attribute calls take it
// directly and its entries can be listed, else (a folder its owner may not
// read) as a place.
int open_made_folder(int dir, const char *leaf);
// Makes the folder `leaf` in the folder held open on dir, with `mode`, and
// holds it open: the descriptor, or -1 with errno. `guarded`: another user
// may write in dir and so swap names in it, and the folder found at the
// name is the run's new one only where its descriptor shows the run's
// owner, no entries and a birth at the mkdir or later; on a file system
// that keeps no birth times (`births` 0; -1: not known yet) the folder is
// made in a private folder of the run's and moved to its name, where it
// must be found then. `made` false: no folder could be made at the name
// (errno tells why; EEXIST: something stands there); true with -1: what
// stands at the name is not the run's new folder (EEXIST). `id`: the new
// folder's identity where it was looked at (guarded).
int make_own_folder(int dir, const char *leaf, mode_t mode, bool guarded, int births, bool *made,
                    file_id *id);
// The run refused to make the folder `name` (message 71 said so): nothing
// is made in it or below it, nor in whatever stands at its name.
void note_folder_refused(const char *name);
bool folder_refused(const char *name);
// A descriptor of the folder `name` the run made or looked at for the entry
// in hand (the chain holds it), or -1 (EEXIST) where it cannot be reached
// as that very folder.
int made_folder_again(const char *name);
// Makes the folders on the way to the entry in hand that are not there yet,
// from the top down, with the run's owner; false once one could not be
// made, which is named (message 71, as the entry's `name` spells it).
bool make_entry_folders(const char *name, held_folder *folder);
// The folder of the name a hard link is to (its target), held open as
// entry_folder's, and the target's last name: 1, 0 or -1 as entry_folder.
// `only_run`: nobody but the run's user may write in that folder.
int link_target_folder(const char *name, held_folder *folder, std::string *leaf, bool *only_run);
// The writer threads' work up to that ticket was handed in the folder on
// top of the chain (the entry's).
void folders_work_handed(uint64_t ticket);
// Whether work handed in a folder of that key hash, or below it, is still
// in hand though the chain has left that folder.
bool folders_work_within(uint64_t hash);
// Whether nobody but the run's user may write in the folder held open on
// dir (AT_FDCWD: the current folder): nobody else can change a name in it.
bool only_run_writes(int dir);
// The same, of a folder of status st.
bool only_run_writes(const struct stat &st);
// Whether `id`, taken of a file or folder the run made or looked at in the
// folder held open on dir and compared later with what a name there leads
// to, tells that very one: it does where it tells a file made later under
// the same inode number apart (tells_reuse), or where nobody else may write
// in that folder (nobody else can have freed the number and put a file of
// it there). Where it does not, the act that would compare is refused
// (unless it goes through a descriptor held since).
bool identity_holds_in(int dir, const file_id &id);
// Whether the folder held open hands down no permissions of its own (a
// default access control list) to what is made in it.
bool folder_without_default_acl(const held_folder &folder);
// Whether the folder open on fd carries no access control list `acl`
// ("system.posix_acl_access" or "system.posix_acl_default"), read through
// its descriptor (see attr_system_backend): a list that cannot be read is
// no proof that there is none.
bool folder_lacks_acl(int fd, const char *acl);
// Something other than a folder is made at name, or what was there goes:
// what the run knew of a folder by that name, and below it, is forgotten.
void folders_name_replaced(const char *name);
// The folder name was extracted and is to have these times.
// fd (none: -1), a descriptor of the folder that it holds, is taken over:
// held for the entries in it and its times, or closed. `id`: its identity,
// where the run looked at it because another user may write in the folder
// above (none: nobody else may, and the identity taken from fd holds).
// `leave_mode`: the mode it is given with its times, where it was kept from
// it meanwhile (none: -1).
void note_dir_extracted(const char *name, int64_t atime, int64_t mtime, int fd = -1, const file_id *id = nullptr,
                        int leave_mode = -1);
// Closes a descriptor of what the run made; what the attribute calls
// remember of it goes too (its number may come back for another file).
void close_made(int fd);
// The run made the folder name.
void note_fresh_dir(const char *name);
// An entry took name.
void note_taken(const char *name);
// Whether name is free without a look on disk: it lies in a folder this run
// made, and no entry took it yet.
bool known_free(const char *name);
// Whether the folder of the entry in hand was found a writable folder
// earlier (1; `plain` tells that it hands down neither its group nor
// permissions of its own, `own` that it belongs to the run's user and no
// other user may write in it, so that no other user can change a name in
// it, `births` that its file system keeps birth times: 1, 0, or -1 where
// not known) or not (0).
int folder_ready(bool *plain, bool *own, int *births);
void note_folder_ready(const char *dir, bool plain, bool own, int births);
void note_folder_ready(bool plain, bool own, int births);  // the entry's folder
// The folder held open for the entry in hand (extract.cpp).
const held_folder &entry_held_folder();
// Hands the entry's new plain file to the writer threads (writers_take), as
// its name in its folder.
bool writers_take_entry(blk *bp, finfo *fip);
// What was looked at on disk is looked at again (a new pass).
void folders_forget_looks();
// Every folder left: all times set.
void folders_finish();
void folders_reset();
// The reading loop made the entry's file, of that identity (seen through a
// descriptor of it: `fd`, where it is still open, through which the file is
// held where its identity does not tell and another user may write in its
// folder).
void note_made(const file_id &id, int fd = -1);
// The writer threads made the file of several names at key (a name's key),
// of that identity (`hold`: held for its further names; `lost`: it could
// not be, for want of descriptors).
void note_linked_identity(const std::string &key, const file_id &id, const held_file &hold, bool lost);
// Whether id, seen through a descriptor, is the file this run made at name
// (the last file the loop or the threads made, or one of several names);
// `hold` and `lost`, where asked: what file_unknown_at takes of it.
bool made_here(const char *name, const file_id &id, held_file *hold = nullptr, bool *lost = nullptr);
// Whether a fork entry (fip) may store the fork of the file `name` into
// the file it holds open there, in the folder held open on dir (status
// st, identity id): the file the run made there (`made`: it gets the
// entry's attributes too), or, where the run made no other file there nor
// refused it, a file of one name with the entry's owner, group and mode
// already: the very file the run kept there, or, where the run did not meet
// the name, the one found. The run's file is known by an identity that
// holds (file_unknown_at). False with errno (EEXIST: another file stands
// there; ENOENT: no file the run may use; what file_unknown_at tells).
bool fork_file_allowed(const finfo *fip, int dir, const char *name, const struct stat &st, const file_id &id,
                       bool *made);
// How many times a new file's name is taken back from what stands there
// before the file is given up (by the loop and the writer threads alike):
// each time something was put there since it was looked at (another user's
// doing).
constexpr int CREATE_TRIES = 8;
// Makes a regular file; true when the entry's file now stands at its name
// (or is on its way there in a writer thread).
bool makefile(blk *bp, finfo *fip);
void reset_extract_files();
// Whether a new plain file of the entry in hand gets the run's own group
// where it is made (its folder was looked at and hands down none).
bool new_file_gets_run_group();
// Whether the folder of the entry in hand was looked at and nobody but the
// run's user may write in it.
bool entry_folder_own();
// The message naming Finder information or a creation time that could not
// be given (errno `err` telling why), or 0 where nothing is to be said: a
// creation time alone, lost where the file system keeps no user attributes
// (the file's own birth time stands for it there).
int finder_loss_message(int err, const unsigned char (&finderinfo)[32]);

// The name of a file or folder "DELETE." + six letters or digits, new in
// its folder: made by `make` (false when it fails for another reason than
// the name being taken), tried with random letters up to a hundred times.
template <class Make>
bool new_delete_name(char *out, Make make)
{
    static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int tries = 0; tries < 100; tries++) {
        unsigned char rnd[6];
        if (getrandom(rnd, sizeof rnd, 0) != sizeof rnd)
            for (auto &c : rnd)
                c = (unsigned char)(rand() & 0xff);
        strcpy(out, "DELETE.");
        size_t at = strlen(out);
        for (unsigned char c : rnd)
            out[at++] = chars[c % (sizeof chars - 1)];
        out[at] = '\0';
        if (make(out))
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}
