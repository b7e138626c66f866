// Extraction: the pass, the handler with its tests, and the creators of
// directories, links and special files.  Regular files and their data are
// in extractfile.cpp, owner, mode and times in extractattr.cpp.
#include "extract.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <grp.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "blockio.h"
#include "extractint.h"
#include "fileinfo.h"
#include "lines.h"
#include "macattr.h"
#include "macmeta.h"
#include "messages.h"
#include "operator.h"
#include "options.h"
#include "params.h"
#include "patterns.h"
#include "run.h"
#include "scan.h"
#include "select.h"
#include "signals.h"
#include "syscalls.h"
#include "translate.h"
#include "verbose.h"
#include "walk.h"
#include "writers.h"

static bool extracted_last;
int datafork_skipped;
static int short_counter;
static char entry_name[1024];

// Where the entry in hand is made: its folder, held open, and its name
// there (finfo's xdir and xname); for a hard link, the folder of its target
// and the target's name there. (Never destroyed: see extractchain.cpp.)
static held_folder &entry_dir = *new held_folder;
static std::string entry_leaf;
static held_folder &link_dir = *new held_folder;
static std::string link_leaf;
static bool link_dir_only_run;  // nobody but the run's user may write in it

// What became of the first name of a file of several names, by a hash of
// the name's key: the run made the file (known by its identity once made),
// kept the very file the target held there (the identity the look found),
// or refused or failed to make it. A name leaves when any later entry is
// made at it, however spelled. A later name of a file the run made, made a
// hard link to it, shares its inode: it is known to be no symbolic link,
// and where the entry states the same attributes (`fingerprint`) and the
// file shows them (owner, mode and, set last, the modification time), they
// are not set a second time. A link made to the first name is taken back
// where that name led to another file by then; a first name refused gives
// its links nothing.
// Where no identity tells a file made later under the same inode number
// apart and another user may write in its folder, the file is held
// (`hold`) until its further names are made (`links_left` of them), or,
// where neither a descriptor nor a name in the private folder could hold
// it, let go (`hold_lost`).
enum class fate : uint8_t { made, kept, refused };
struct linked_file {
    uint64_t fingerprint = 0;
    file_id id;
    bool known = false;
    fate what = fate::made;
    held_file hold;
    bool hold_lost = false;
    uint32_t links_left = 0;
};
// The table, looked up by every entry's name, holds only where each file's
// record is: its nodes stay small, and few of them leave the cache.
static std::unordered_map<uint64_t, uint32_t> linked_made;
static std::vector<linked_file> linked_files;
static std::vector<uint32_t> linked_files_free;
constexpr size_t LINKED_MADE_MAX = 1 << 20;

static linked_file *linked_find(uint64_t key)
{
    if (linked_made.empty())
        return nullptr;
    auto at = linked_made.find(key);
    return at == linked_made.end() ? nullptr : &linked_files[at->second];
}

// The record of the name's file, made anew where there is none; null once
// the table is full.
static linked_file *linked_record(uint64_t key)
{
    if (linked_file *known = linked_find(key))
        return known;
    if (linked_made.size() >= LINKED_MADE_MAX)
        return nullptr;
    uint32_t slot;
    if (linked_files_free.empty()) {
        slot = uint32_t(linked_files.size());
        linked_files.emplace_back();
    } else {
        slot = linked_files_free.back();
        linked_files_free.pop_back();
        linked_files[slot] = linked_file{};
    }
    linked_made.emplace(key, slot);
    return &linked_files[slot];
}

static void linked_forget(uint64_t key)
{
    auto at = linked_made.find(key);
    if (at == linked_made.end())
        return;
    linked_files[at->second].hold.reset();
    linked_files_free.push_back(at->second);
    linked_made.erase(at);
}

// The files held by descriptor (see file_hold): the pass's share of
// descriptors bounds them (files_hold_max), the reading loop's own for a
// moment aside. The records of files of several names that hold one so,
// the longest held first: past the bound, they are held by name instead.
static std::atomic<size_t> files_held;
static std::deque<uint64_t> holding_order;

file_hold::file_hold(int fd, dev_t dev, ino_t ino) : dev(dev), ino(ino), fd(fd)
{
    files_held++;
}

file_hold::file_hold(dev_t dev, ino_t ino, std::string name, uint64_t aside)
    : dev(dev), ino(ino), fd(-1), name(std::move(name)), aside(aside)
{
}

file_hold::~file_hold()
{
    if (fd >= 0) {
        close(fd);
        files_held--;
    } else if (int place = aside_fd(aside); place >= 0) {
        unlinkat(place, name.c_str(), 0);
    }
}

held_file hold_file(int fd, int dir, const char *name)
{
    int place = s_reopen(fd, dir, name, O_PATH);
    struct stat st;
    if (place >= 0 && fstat(place, &st) != 0) {
        close(place);
        place = -1;
    }
    return place < 0 ? nullptr : std::make_shared<file_hold>(place, st.st_dev, st.st_ino);
}

// A second name of the file open on fd in the private folder open on
// place, new there; false with errno where none could be made.
static bool name_in_place(int fd, int place, std::string *name)
{
    char made[32];
    if (!new_delete_name(made, [&](const char *n) { return s_link_held(fd, place, n) == 0; }))
        return false;
    *name = made;
    return true;
}

held_file hold_made(int fd, int dir, const char *name, const hold_place &place, bool *lost)
{
    *lost = false;
    // A place in the share is kept while the hold is made (the writer
    // threads make theirs at once).
    if (files_held.fetch_add(1) < files_hold_max()) {
        held_file hold = hold_file(fd, dir, name);
        int e = errno;
        files_held--;
        if (hold || (e != EMFILE && e != ENFILE))
            return hold;
    } else {
        files_held--;
    }
    struct stat st;
    std::string second;
    if (place.fd >= 0 && fstat(fd, &st) == 0 && name_in_place(fd, place.fd, &second))
        return std::make_shared<file_hold>(st.st_dev, st.st_ino, std::move(second), place.aside);
    *lost = true;
    return nullptr;
}

bool hold_by_name(file_hold &hold)
{
    hold_place place = aside_of(hold.fd);
    if (place.fd < 0 || !name_in_place(hold.fd, place.fd, &hold.name))
        return false;
    close(hold.fd);
    hold.fd = -1;
    hold.aside = place.aside;
    files_held--;
    return true;
}

bool holds_give_way()
{
    while (!holding_order.empty()) {
        linked_file *oldest = linked_find(holding_order.front());
        holding_order.pop_front();
        if (oldest == nullptr || !oldest->hold || oldest->hold->fd < 0)
            continue;
        if (!hold_by_name(*oldest->hold)) {
            oldest->hold.reset();
            oldest->hold_lost = true;
        }
        return true;
    }
    return false;
}

bool holds_file(const held_file &hold, const struct stat &st)
{
    return hold && hold->dev == st.st_dev && hold->ino == st.st_ino;
}

int file_unknown_at(int dir, const file_id &id, const held_file &hold, bool lost, const struct stat &now)
{
    if (identity_holds_in(dir, id) || holds_file(hold, now))
        return 0;
    return lost ? EMFILE : ESTALE;
}

// The file of several names at key is held for its further names (`lost`:
// it could not be, for want of descriptors): past the bound on files held
// by descriptor, the ones held so longest are held by name instead, in the
// private folder on their file system (made for the entry in hand's where
// there is none yet and `in_entry`).
static void hold_for_links(uint64_t key, linked_file *file, const held_file &hold, bool lost, bool in_entry)
{
    file->hold = hold;
    file->hold_lost = lost;
    if (!hold || hold->fd < 0)
        return;
    // Those that let go of their files since (all their names made) leave.
    while (!holding_order.empty()) {
        const linked_file *oldest = linked_find(holding_order.front());
        if (oldest != nullptr && oldest->hold && oldest->hold->fd >= 0)
            break;
        holding_order.pop_front();
    }
    holding_order.push_back(key);
    if (files_held > files_hold_max() && in_entry)
        place_for_holds();
    while (files_held > files_hold_max() && holds_give_way()) {
    }
}

// A further name of the file of several names at key was made or refused:
// once none is to come, the file is held no longer.
static void further_name_done(uint64_t key)
{
    linked_file *file = linked_find(key);
    if (file != nullptr && file->hold && (file->links_left <= 1 || --file->links_left == 0))
        file->hold.reset();
}

// What the reading loop made for the entry in hand (`made_known`, its
// identity), or that the entry's file went to the writer threads, which
// know it: what follows the entry (its metadata items) reaches that very
// file, whatever its name leads to by then.
static bool made_known;
static file_id made_id;
static bool made_by_threads;
// ... or that the entry stands for a file the target held, which nothing is
// written into (a hard link to it).
static bool made_held;
// The entry in hand's name, and the name of the last one the loop made a
// file for, with that file's identity (a fork entry that follows finds it).
static const char *entry_name_in_hand;
static std::string last_made_name;
static file_id last_made_id;
static held_file last_made_hold;
static bool last_made_lost;  // not held, for want of descriptors
// The key of the last regular entry, and what became of it (a fork entry
// that follows finds it).
static std::string last_entry_key;
static linked_file last_entry;
static void note_fate(const finfo *fip, fate what, const file_id *id, const held_file &hold = nullptr,
                      bool lost = false);
static void note_kept(const finfo *fip);

// The name that the overwrite check of the current entry found free.
static std::string absent_name;
// ... or found there, as the overwrite check saw it (held where its
// identity tells nothing of a file made later under its number).
static std::string present_name;
static struct stat present_stat;
static file_id present_id;
static held_file present_hold;
// What is made in the folder of the entry in hand gets the run's own group
// and the permissions asked for: the folder hands down neither a group nor
// permissions of its own.
static bool entry_dir_plain;
// ... and belongs to the run's user, and no other user may write in it.
static bool entry_dir_own;
// ... and lies on a file system that keeps birth times (1), or not (0; -1:
// not known).
static int entry_dir_births;
// Who the pass's new files and folders belong to as made, and the mask of
// their modes (known once a pass has begun).
static bool run_ids_known;
static uid_t run_euid;
static gid_t run_egid;
static mode_t run_umask;

bool new_file_gets_run_group()
{
    return entry_dir_plain;
}

bool entry_folder_own()
{
    return entry_dir_own;
}

static void forget_checks()
{
    absent_name.clear();
    present_name.clear();
    present_hold.reset();
    folders_forget_looks();
}

static void know_run_ids()
{
    run_euid = geteuid();
    run_egid = getegid();
    run_umask = umask(0);
    umask(run_umask);
    // access() asks for the real user: the rule below holds when it is the
    // effective one.
    run_ids_known = getuid() == run_euid && getgid() == run_egid;
}

// Whether a new folder of the entry, made by mkdir with its mode in a plain
// folder, has its owner, group and mode as they are to be already.
static bool folder_made_as_is(const finfo *fip)
{
    mode_t mode = mode_t(fip->bstatp->bst_mode);
    return run_ids_known && entry_dir_plain && owner_to_give(fip) == run_euid &&
           group_to_give(fip) == run_egid && !(mode & 07000) && !(mode & run_umask);
}

void reset_extract()
{
    forget_checks();
    extracted_last = false;
    datafork_skipped = 0;
    short_counter = 0;
    folders_reset();
    entry_dir = held_folder();
    link_dir = held_folder();
    linked_made.clear();
    linked_files.clear();
    linked_files_free.clear();
    holding_order.clear();
    last_entry_key.clear();
    last_entry = linked_file{};
    last_made_hold.reset();
    last_made_lost = false;
    present_name.clear();
    present_hold.reset();
    run_ids_known = false;
    reset_extract_files();
}

bool entry_was_extracted() { return extracted_last; }

// ---------------------------------------------------------------- names

void parent_of(const char *path, char *out, size_t size)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        p = ".";
    else if (slash == 0)
        p = "/";
    else
        p.resize(slash);
    snprintf(out, size, "%s", p.c_str());
}

int shorten_name(char *name, int is_dir)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    size_t len = strlen(name);
    while (len > 1 && name[len - 1] == '/')
        name[--len] = '\0';
    const char *slash = strrchr(name, '/');
    size_t start = slash ? size_t(slash - name) + 1 : 0;
    size_t comp = len - start;
    long max = info.max_filename_len;
    if (max <= 0 || long(comp) <= max || comp < 11)
        return 0;
    long excess = long(comp) - max;
    for (int tries = 0; tries < 101; tries++) {
        std::string cand(name, start + 9);
        cand += excess == 1 ? name[start + 9] : letters[short_counter / 26];
        cand += letters[short_counter % 26];
        cand.append(name + len - 2, 2);
        short_counter = (short_counter + 1) % 676;
        struct stat st;
        if (lstat(cand.c_str(), &st) == 0 || errno != ENOENT)
            continue;
        qel_message(204, name, cand.c_str());
        if (is_dir) {
            add_tran_pair(name, cand.c_str());
            flags.Tflag = 1;
        }
        snprintf(name, 1024, "%s", cand.c_str());
        return 1;
    }
    return -1;
}

// ---------------------------------------------------------------- directory times

void extract_finish()
{
    writers_settle();
    folders_finish();
}

// ---------------------------------------------------------------- the pass

void extract()
{
    qel_mode = 'x';
    forget_checks();
    know_run_ids();
    ReadSmartRestoreFile();
    reload("extraction");
    ar_open();
    lines_gather(true);
    writers_start();
    scan(xfile);
    extract_finish();
    writers_stop();
    lines_gather(false);
    ar_close();
}

// The entry's folder entered and held open as far as it is there, the
// entry's name in it (a resource fork's by its file's), and a hard link's
// target likewise; false, errno telling why, where the entry's name or its
// target's cannot be reached without leaving the current folder or
// following a symbolic link.
static bool place_entry(finfo *fip, bool rsrc, bool hard_link)
{
    std::string checked = fip->fname;
    if (rsrc)
        checked.resize(checked.size() - (sizeof namedfork_suffix - 1));
    std::string key;
    if (!name_key(checked.c_str(), key) || !name_stays_inside(checked.c_str()))
        return false;
    entry_folder(&entry_dir);
    if (key.empty()) {
        // The current folder itself.
        fip->xdir = AT_FDCWD;
        entry_leaf = ".";
    } else {
        fip->xdir = entry_dir ? entry_dir.fd() : -1;
        entry_leaf = key_leaf(key);
    }
    if (rsrc)
        entry_leaf += namedfork_suffix;
    fip->xname = entry_leaf.c_str();
    return !hard_link || link_target_folder(fip->lname, &link_dir, &link_leaf, &link_dir_only_run) >= 0;
}

bool writers_take_entry(blk *bp, finfo *fip)
{
    made_by_threads = writers_take(bp, fip, entry_dir, fip->xname);
    return made_by_threads;
}

// The status of what stands at the entry's name; ENOENT where its folder
// is not there yet. Where its identity tells nothing of a file made later
// under its number, what was found is held (`hold`).
static int entry_stat(finfo *fip, struct stat *st, file_id *id, held_file *hold)
{
    hold->reset();
    if (fip->xdir == -1) {
        errno = ENOENT;
        return -1;
    }
    int held;
    int rc = s_identify(fip->xdir, fip->xname, st, id, &held);
    if (held >= 0)
        *hold = std::make_shared<file_hold>(held, st->st_dev, st->st_ino);
    return rc;
}

void xfile(blk *bp, finfo *fip)
{
    extracted_last = false;
    s_tell_if_proc_went_away();
    if (fip->fi_flags & FI_ARCHCAT)
        return;
    if (fip->fname != entry_name) {
        // Cut to the room there is, as ever (a copy made for every entry).
        const char *name = fip->fname ? fip->fname : "";
        size_t n = strnlen(name, sizeof entry_name - 1);
        memmove(entry_name, name, n);
        entry_name[n] = '\0';
        fip->fname = entry_name;
    }
    shorten_name(fip->fname, S_ISDIR(fip->bstatp->bst_mode));
    if (fip->fname[0] == '\0')
        return;

    // A hard link's target must not wait in a writer thread: the link is
    // made to the finished file. (Work at the entry's own name, or in it,
    // is finished once its folder is entered: see name_stays_inside.)
    bool hard_link = fip->lname && !S_ISLNK(fip->bstatp->bst_mode);
    if (hard_link)
        writers_settle_name(fip->lname);
    bool rsrc = is_namedfork_path(fip->fname);
    bool go = PassesExtractionConditions(fip);
    if (go) {
        // Nothing is written outside the current directory or through a
        // symbolic link found in it.
        if (!place_entry(fip, rsrc, hard_link)) {
            int e = errno;
            note_fate(fip, fate::refused, nullptr);
            errno = e;
            qel_message(40, fip->fname);
            return;
        }
        bool looked = extract_allowed(fip);
        go = looked && overwrite_it(fip) && confirmed("x", fip);
        if (!go && looked)
            note_kept(fip);
    }
    if (!go) {
        if (flags.vflag >= 4 && flags.vflag <= 8)
            print_skip_msg(fip);
        return;
    }
    // An interrupt is acted on by the reading loop once the entry's
    // metadata are in too; a signal that ends the run at once leaves a file
    // whose data did not all arrive named (extract_abandon).
    do_extract(bp, fip);
    note_taken(fip->fname);
    extracted_last = true;
    tally_files(fip, 1);
}

int PassesExtractionConditions(finfo *fip)
{
    if (fip->fi_flags & FI_RAWDEV) {
        if (specified_raw_devices != nullptr) {
            sSpecifiedRawDev *d = GetSpecifiedRawDevice(fip, 0);
            if (d == nullptr)
                return 0;
            d->Accessed = true;
            return 1;
        }
        return flags.QDflag ? 1 : 0;
    }
    int t = fip->type;
    bool wanted = t == PT_NAMED || t == PT_BELOW || (t == PT_ABOVE && S_ISDIR(fip->bstatp->bst_mode));
    if (!wanted)
        return 0;
    if (specified_raw_devices != nullptr && nnodes < 2)
        return 0;
    return 1;
}

static bool group_has_member(gid_t gid, const char *user)
{
    if (user == nullptr)
        return false;
    struct group *gr = getgrgid(gid);
    if (gr == nullptr)
        return false;
    for (char **m = gr->gr_mem; m && *m; m++)
        if (strcmp(*m, user) == 0)
            return true;
    return false;
}

int extract_allowed(finfo *fip)
{
    const bstat *st = fip->bstatp;
    if (info.qel_uid == 0 || st->bst_uid == uint32_t(info.qel_uid))
        return 1;
    if ((st->bst_mode & 040) &&
        (st->bst_gid == uint32_t(info.qel_gid) || group_has_member(st->bst_gid, info.qel_username)))
        return 1;
    if (st->bst_mode & 04)
        return 1;
    fip->skip_reason = SKIP_DENIED;
    return 0;
}


// Whether the overwrite check of this entry found something at the name,
// and what; asked once, by the step that makes the entry.
bool found_present(const char *name, struct stat *st, file_id *id, held_file *hold)
{
    bool present = !present_name.empty() && present_name == name;
    present_name.clear();
    if (present) {
        *st = present_stat;
        if (id != nullptr)
            *id = present_id;
        if (hold != nullptr)
            *hold = present_hold;
    }
    present_hold.reset();
    return present;
}

bool found_absent(const char *name)
{
    bool absent = !absent_name.empty() && absent_name == name;
    absent_name.clear();
    return absent;
}

int overwrite_it(finfo *fip)
{
    const char *name = fip->fname;
    bool rsrc = is_namedfork_path(name);
    struct stat st;
    absent_name.clear();
    present_name.clear();
    present_hold.reset();
    // The entry takes over the target's backup stamp: none where there is
    // no target.
    if (!stamp_compared())
        fip->bstatp->bst_btime = 0;
    file_id id;
    held_file hold;
    if (!rsrc && (known_free(name) || entry_stat(fip, &st, &id, &hold) != 0)) {
        if (known_free(name) || errno == ENOENT) {
            absent_name = name;
            datafork_skipped = 0;
            return 1;
        }
        // A name that cannot be looked at (a folder on its way that the
        // user may not search, a file in the place of a folder) cannot be
        // restored either: it is named, not only skipped.
        fip->skip_reason = strerror(errno);
        qel_message(13, name);
        return 0;
    }
    if (!rsrc) {
        present_name = name;
        present_stat = st;
        present_id = id;
        present_hold = std::move(hold);
        // Its attributes are read and written next: a file or folder is
        // no link, and a stamp names this inode.
        if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
            attr_note_not_a_link(fip->xdir, fip->xname, st.st_dev, st.st_ino);
    }
    if (!rsrc && !stamp_compared())
        Getbackuptime(fip->xdir, fip->xname, fip->bstatp);
    if (skip_archive_file(fip))
        return 0;
    if (flags.Eflag) {
        fip->skip_reason = SKIP_EFLAG;
        return 0;
    }
    bool archived_dir = S_ISDIR(fip->bstatp->bst_mode);
    if (!rsrc) {
        if (!archived_dir && S_ISDIR(st.st_mode)) {
            qel_message(221, name);
            fip->skip_reason = SKIP_OVW_DIR;
            return 0;
        }
        // A symbolic link is no file to keep: it is replaced like any
        // other entry.
        if (archived_dir && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
            qel_message(222, name);
            fip->skip_reason = SKIP_OVW_FILE;
            return 0;
        }
    }
    if (u_select(fip)) {
        if (!rsrc)
            datafork_skipped = 0;
        return 1;
    }
    if (flags.uqflag)
        return 0;
    // The -u refusal is no reason to skip what the tests below allow.
    fip->skip_reason = nullptr;
    if (archived_dir) {
        fip->skip_reason = SKIP_DIR_EXISTS;
        return 0;
    }
    if (rsrc) {
        if (datafork_skipped) {
            datafork_skipped = 0;
            fip->skip_reason = SKIP_MTIME_NEWER;
            return 0;
        }
        return 1;
    }
    if (st.st_mtime >= fip->bstatp->bst_mtime) {
        fip->skip_reason = SKIP_MTIME_NEWER;
        datafork_skipped = 1;
        return 0;
    }
    datafork_skipped = 0;
    return 1;
}

// ---------------------------------------------------------------- what the run made

// Another user who can write in the target may change a name between any
// two calls: what the run made for an entry is held open right after it was
// made, checked to be what was made, and given everything through that
// descriptor, never through the name again.

void note_made(const file_id &id, int fd)
{
    made_known = true;
    made_id = id;
    // Its key is made only if asked for (made_here): most entries never are.
    if (entry_name_in_hand != nullptr)
        last_made_name = entry_name_in_hand;
    else
        last_made_name.clear();
    last_made_id = id;
    // A fork that follows, or a further name, reaches it by its name: where
    // that name cannot be told to lead to it, it is held.
    last_made_hold.reset();
    last_made_lost = false;
    if (fd >= 0 && !tells_reuse(id) && !entry_dir_own) {
        last_made_hold = hold_file(fd, entry_dir.fd(), entry_leaf.c_str());
        last_made_lost = !last_made_hold && (errno == EMFILE || errno == ENFILE);
    }
}

// The entry's name is one more name of the file the run made, `made`, held
// where that is needed (see note_made): as the file is held already, or by
// fd (a descriptor of it), where it is not (its first name lies in a folder
// nobody else may write, and this one in one another user may).
static void note_made_as(const linked_file &made, int fd = -1)
{
    note_made(made.id, made.hold ? -1 : fd);
    if (made.hold || made.hold_lost || !last_made_hold) {
        last_made_hold = made.hold;
        last_made_lost = made.hold_lost;
    }
}

// What the run made for the entry in hand, held open (a folder: the folder
// at its name); -1 with errno EEXIST where another file stands at the name
// now (or the entry stands for a file the target held), or as the open
// failed; -1 with errno 0 where the run made nothing for it (what failed
// was told then).
static int open_made_entry(finfo *fip)
{
    if (fip->xdir == -1) {
        errno = 0;
        return -1;
    }
    if (S_ISDIR(mode_t(fip->bstatp->bst_mode))) {
        // The folder the run made or looked at, which the chain holds.
        if (!made_known) {
            errno = 0;
            return -1;
        }
        return made_folder_again(fip->fname);
    }
    if (made_held) {
        errno = EEXIST;
        return -1;
    }
    file_id id = made_id;
    held_file hold = last_made_hold;
    bool lost = last_made_lost;
    if (!(made_by_threads ? writers_made(fip->fname, &id, &hold, &lost) : made_known)) {
        errno = 0;
        return -1;
    }
    int fd = s_open_entry(fip->xdir, fip->xname);
    if (fd < 0)
        return -1;
    struct stat st;
    file_id now;
    int why = EEXIST;  // another file stands at the name now
    if (s_identify(fd, "", &st, &now) != 0 || !same_file(now, id) ||
        (why = file_unknown_at(fip->xdir, id, hold, lost, st)) != 0) {
        close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

void extract_metadata(finfo *fip, uint32_t type)
{
    const char *shown = fip->fname;
    std::string fork;
    if (type == MD_RSRC) {
        fork = fork_path(fip->fname);
        shown = fork.c_str();
    }
    int fd = open_made_entry(fip);
    if (fd < 0) {
        // The caller passes the item over.
        if (errno != 0)
            qel_message(16, shown);
        return;
    }
    extract_fork_in_hand(type == MD_RSRC ? fip->fname : nullptr);
    // A fork that could not be stored is named, as the close of a fork
    // entry's is.
    if (restore_metadata(fd, fip->xdir, fip->xname, type) != 0 && type == MD_RSRC) {
        s_tell_if_place_only(errno);
        qel_message(17, shown);
    }
    extract_fork_in_hand(nullptr);
    reset_access_mod_times(fip, fd);
    close_made(fd);
}

// ---------------------------------------------------------------- creating

static void makedir(finfo *fip)
{
    const char *name = fip->fname;
    int dir = fip->xdir;
    const char *leaf = fip->xname;
    if (folder_refused(name)) {
        // Refused once, it is not made now in whatever stands there.
        errno = EEXIST;
        qel_message(71, name);
        return;
    }
    struct stat st;
    file_id looked;
    bool present = !found_absent(name) && (found_present(name, &st, &looked) || s_identify(dir, leaf, &st, &looked) == 0);
    if (present && S_ISLNK(st.st_mode)) {
        // Never followed: the link goes and a real directory takes its place.
        note_dir_change(name);
        unlink_busy(fip);
        present = false;
    }
    // Without root's rights, a folder whose mode would keep the run's user
    // from making or reaching its entries gets them first: until the run
    // leaves it, the run's user (its owner) may read, write and search it,
    // nobody else more than its mode lets, and it gets its mode then, with
    // its times.
    mode_t mode = mode_t(fip->bstatp->bst_mode & 07777);
    mode_t open_to =
        run_euid != 0 && (mode & S_IRWXU) != S_IRWXU && (!present || st.st_uid == run_euid) ? S_IRWXU : 0;
    // What the folder is given goes through a descriptor of the folder that
    // stands at the name now: should the name lead elsewhere meanwhile (to
    // a file, or through a symbolic link), nothing is given. Where another
    // user may write in the folder above, it must also be the very folder:
    // the one just made (the run's own, empty, born since) or the one the
    // look found.
    int fd;
    file_id id;
    bool id_known = !entry_dir_own;
    if (present) {
        fd = open_made_folder(dir, leaf);
        struct stat now;
        if (fd >= 0 && id_known && (s_identify(fd, "", &now, &id) != 0 || !same_file(id, looked))) {
            close_made(fd);
            fd = -1;
            errno = EEXIST;  // another folder stands at the name now
        }
    } else {
        note_dir_change(name);
        bool made;
        fd = make_own_folder(dir, leaf, mode | open_to, !entry_dir_own, entry_dir_births, &made, &id);
    }
    if (fd < 0) {
        // What is in the way (a link that could not be removed, or what
        // another user put there meanwhile) gets none of the folder's
        // attributes, and nothing is made in it.
        int e = errno;
        note_folder_refused(name);
        errno = e;
        qel_message(71, name);
        return;
    }
    bool made = !present;
    if (made) {
        note_fresh_dir(name);
        attr_note_new_file(fd, "");
    }
    // A folder made as it is to be needs no owner or mode, and gets its
    // times once extraction leaves it (which its owner can always set).
    bool as_is = made && !open_to && folder_made_as_is(fip);
    bool owner_mode_set = as_is || (present && !open_to && has_owner_mode(fip, st, S_IFDIR));
    attributes(fip, fd, !as_is, !owner_mode_set, open_to);
    note_dir_extracted(name, fip->bstatp->bst_atime, fip->bstatp->bst_mtime, fd, id_known ? &id : nullptr,
                       open_to ? int(fip->bstatp->bst_mode & 07777) : -1);
    made_known = true;
    // Its entries need not look at it: it is a writable folder (to its
    // owner, or to root), as plain as the one it is in.
    if (as_is && (run_euid == 0 || (fip->bstatp->bst_mode & S_IWUSR)))
        note_folder_ready(name, true, !(fip->bstatp->bst_mode & (S_IWGRP | S_IWOTH)), entry_dir_births);
}

// The link records are found by the hash of a name's key (key_hash),
// whoever made the file (the loop, by its entry's name, or a writer thread,
// by its job's key).

// The hash of a name's key; false for a name without one (never made).
static bool name_hash(const char *name, uint64_t *hash)
{
    std::string key;
    if (!name_key(name, key))
        return false;
    *hash = key_hash(key);
    return true;
}

static uint64_t attributes_fingerprint(const bstat *st)
{
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void *p, size_t n) {
        const auto *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; i++)
            h = (h ^ b[i]) * 1099511628211ull;
    };
    mix(&st->bst_mode, sizeof st->bst_mode);
    mix(&st->bst_uid, sizeof st->bst_uid);
    mix(&st->bst_gid, sizeof st->bst_gid);
    mix(&st->bst_atime, sizeof st->bst_atime);
    mix(&st->bst_atime_ns, sizeof st->bst_atime_ns);
    mix(&st->bst_mtime, sizeof st->bst_mtime);
    mix(&st->bst_mtime_ns, sizeof st->bst_mtime_ns);
    mix(&st->bst_fctime, sizeof st->bst_fctime);
    mix(&st->bst_btime, sizeof st->bst_btime);
    mix(st->bst_finderinfo, sizeof st->bst_finderinfo);
    return h;
}

// Every entry at a name passes here before it is made: what was known of a
// file made at that name ends.
static void forget_linked_made(const finfo *fip)
{
    uint64_t key;
    if (!linked_made.empty() && name_hash(fip->fname, &key))
        linked_forget(key);
}

// Whether the entry is one whose name later entries may follow: a regular
// file's (not a hard link, nor a fork entry).
static bool named_file_entry(const finfo *fip)
{
    mode_t mode = mode_t(fip->bstatp->bst_mode);
    return (S_ISREG(mode) || (mode & S_IFMT) == 0x9000) && !fip->lname && !is_namedfork_path(fip->fname);
}

// The entry was not extracted once the overwrite check had looked at its
// name: a file found there is kept, as the very file looked at; anything
// else, or nothing, counts as refused.
static void note_kept(const finfo *fip)
{
    struct stat st;
    file_id id;
    held_file hold;
    if (found_present(fip->fname, &st, &id, &hold) && S_ISREG(st.st_mode))
        note_fate(fip, fate::kept, &id, hold);
    else
        note_fate(fip, fate::refused, nullptr);
}

// What became of the entry's file: for a fork entry that may follow, and,
// for a file of several names, for its hard links (`hold`: the file held,
// where it is; `lost`: not held, for want of descriptors).
static void note_fate(const finfo *fip, fate what, const file_id *id, const held_file &hold, bool lost)
{
    if (!named_file_entry(fip) || !name_key(fip->fname, last_entry_key))
        return;
    last_entry = linked_file{};
    last_entry.what = what;
    if (id != nullptr) {
        last_entry.id = *id;
        last_entry.known = true;
    }
    last_entry.hold = hold;
    last_entry.hold_lost = lost;
    if (fip->bstatp->bst_nlink <= 1)
        return;
    uint64_t key = key_hash(last_entry_key);
    linked_file *file = linked_record(key);
    if (file == nullptr)
        return;
    // The writer threads may have told the identity of the file they made
    // for this very entry already (the record was made anew for it).
    bool told = what == fate::made && id == nullptr && file->known;
    file_id told_id = file->id;
    held_file told_hold = file->hold;
    bool told_lost = file->hold_lost;
    *file = last_entry;
    if (told) {
        file->id = told_id;
        file->known = true;
    }
    file->links_left = fip->bstatp->bst_nlink - 1;
    hold_for_links(key, file, told ? told_hold : hold, told ? told_lost : lost, true);
    file->fingerprint = attributes_fingerprint(fip->bstatp);
}

// A plain file stands at the entry's name, made by it (its identity known
// already where the reading loop made it, else told by the writer threads
// once made, for a file of several names).
static void note_linked_made(const finfo *fip)
{
    bool loop_made = !made_by_threads && made_known;
    note_fate(fip, fate::made, loop_made ? &made_id : nullptr, loop_made ? last_made_hold : nullptr,
              loop_made && last_made_lost);
}

void note_linked_identity(const std::string &key, const file_id &id, const held_file &hold, bool lost)
{
    uint64_t hash = key_hash(key);
    linked_file *file = linked_record(hash);
    if (file == nullptr)
        return;
    file->id = id;
    file->known = true;
    if (hold != file->hold || lost != file->hold_lost)
        hold_for_links(hash, file, hold, lost, false);
}

bool made_here(const char *name, const file_id &id, held_file *hold, bool *lost)
{
    std::string key;
    if (!name_key(name, key))
        return false;
    held_file found;
    bool let_go = false;
    std::string made_key;
    file_id made;
    const linked_file *file = nullptr;
    bool here = false;
    if (!last_made_name.empty() && name_key(last_made_name.c_str(), made_key) && key == made_key &&
        same_file(id, last_made_id)) {
        found = last_made_hold;
        let_go = last_made_lost;
        here = true;
    } else if (writers_made(name, &made, &found, &let_go) && same_file(id, made)) {
        here = true;
    } else if ((file = linked_find(key_hash(key))) != nullptr && file->what == fate::made && file->known &&
               same_file(id, file->id)) {
        found = file->hold;
        let_go = file->hold_lost;
        here = true;
    }
    if (hold != nullptr)
        *hold = found;
    if (lost != nullptr)
        *lost = let_go;
    return here;
}

// What became of the file at `name` in this run, where the run met it; null
// where it did not.
static const linked_file *fate_of(const char *name)
{
    std::string key;
    if (!name_key(name, key))
        return nullptr;
    if (!last_entry_key.empty() && key == last_entry_key)
        return &last_entry;
    return linked_made.empty() ? nullptr : linked_find(key_hash(key));
}

bool fork_file_allowed(const finfo *fip, int dir, const char *name, const struct stat &st, const file_id &id,
                       bool *made)
{
    held_file hold;
    bool lost = false;
    *made = false;
    if (S_ISREG(st.st_mode) && made_here(name, id, &hold, &lost)) {
        // The run's file, where the name can be told to lead to it.
        int why = file_unknown_at(dir, id, hold, lost, st);
        *made = why == 0;
        errno = why;
        return *made;
    }
    errno = S_ISREG(st.st_mode) ? EEXIST : ENOENT;
    if (!S_ISREG(st.st_mode))
        return false;
    // A file the run made is not at that name now; one it refused gets
    // nothing; one it kept must be the very file it looked at.
    if (const linked_file *f = fate_of(name)) {
        if (f->what == fate::refused)
            errno = ENOENT;
        if (f->what != fate::kept || !f->known || !same_file(id, f->id))
            return false;
        if (int why = file_unknown_at(dir, f->id, f->hold, f->hold_lost, st)) {
            errno = why;
            return false;
        }
    }
    // A file the target held, the fork alone, where it could be rewritten
    // in place: of one name, with the entry's owner, group and mode.
    return st.st_nlink == 1 && has_owner_mode(fip, st, S_IFREG);
}

// The first name's file a hard link is to name: the one the run made there,
// known by its identity, or the one it kept there; null where the run did
// not meet that name. `alike`: the run made it, and its entry gave the
// attributes the link's entry gives.
static const linked_file *first_name_of(const finfo *fip, bool *alike)
{
    *alike = false;
    uint64_t key;
    if (linked_made.empty() || !name_hash(fip->lname, &key))
        return nullptr;
    const linked_file *file = linked_find(key);
    if (file == nullptr)
        return nullptr;
    // What attributes() changes and says differs by entry as a user or
    // with -C.
    *alike = file->what == fate::made && file->known && info.qel_uid == 0 && !flags.Cflag &&
             file->fingerprint == attributes_fingerprint(fip->bstatp);
    return file;
}

// A hard link is a second name of a file, never of a symbolic link: link()
// would make one, and the attributes of the entry would then go to the
// link found there, or through it. Such a link is refused (message 45).
static void refuse_link_to_link(finfo *fip)
{
    errno = ELOOP;
    qel_message(45, fip->fname, fip->lname);
}

// Whether the file st (a file the run did not make) may get a name in the
// folder held open on dir: a name another user's file could not have been
// given there by its owner (a folder only others may write, root's say)
// would hand that file's owner, who may change its data at will, a file in
// that folder. It may where the file is the run's user's, or the folder's
// owner's, or where anybody may write in the folder.
static bool name_fits(const struct stat &st, int dir)
{
    struct stat up;
    return st.st_uid == run_euid ||
           (s_fstatat(dir, "", &up) == 0 && (st.st_uid == up.st_uid || (up.st_mode & S_IWOTH)));
}

// The link is made as a name in the entry's folder; `first` and `alike`
// tell what first_name_of found of the target before the entry began. A
// link is only ever one more name of the file the run made or kept at its
// target (known by its identity, which must tell a file made since under
// the same inode number apart, unless nobody else may write in the
// target's folder or the run holds that file: see file_hold), or, where the
// run did not meet the target, of the file found there. Where another user
// may write in the target's folder, the link is made from a descriptor of
// the target held open as it stands at its name, and names no other file,
// even for a moment. Where nobody else
// may, nobody else can put a file there: it is made by the name, and the
// new name checked after.
static void makelink(finfo *fip, const linked_file *first, bool alike)
{
    const char *name = fip->fname;
    int dir = fip->xdir;
    const char *leaf = fip->xname;
    const char *target = link_leaf.c_str();
    // Where the name was found free, nothing is in the way to be removed
    // first.
    bool free_name = found_absent(name);
    if (!link_dir) {
        errno = ENOENT;  // the target's folder is not there
        qel_message(45, name, fip->lname);
        return;
    }
    // A first name the run refused, or whose file it could not make, gives
    // its links nothing: the link would name whatever stands there now.
    if (first != nullptr && (first->what == fate::refused || !first->known)) {
        errno = ENOENT;
        qel_message(45, name, fip->lname);
        return;
    }
    const linked_file *made = first != nullptr && first->what == fate::made ? first : nullptr;
    // However it ends, one further name of a file held less is to come
    // (`first`, a copy, keeps what is held of it meanwhile).
    uint64_t first_key;
    if (first != nullptr && first->hold && name_hash(fip->lname, &first_key))
        further_name_done(first_key);
    note_dir_change(name);
    // The links of a tree of links are made beside the loop, as its files
    // are: the target's work is finished (xfile waited for it).
    // (Not where a fork that follows could not reach the file by the new
    // name: the loop holds it then.)
    bool fork_reaches = entry_dir_own || tells_reuse(made == nullptr ? file_id{} : made->id) ||
                        (made != nullptr && made->hold);
    if (free_name && alike && fork_reaches &&
        writers_take_link(fip, entry_dir, link_dir, link_leaf, link_dir_only_run, made->id, made->hold,
                          made->hold_lost)) {
        note_made_as(*made);  // the name is that file's, or none is made
        return;
    }
    // The target as it stands at its name: looked at by that name where
    // nobody else may write in its folder, else held open and looked at
    // through that descriptor.
    int file = link_dir_only_run ? -1 : s_open_entry(link_dir.fd(), target);
    struct stat st;
    file_id id;
    int looked = link_dir_only_run ? s_identify(link_dir.fd(), target, &st, &id)
                 : file >= 0       ? s_identify(file, "", &st, &id)
                                   : -1;
    if (looked != 0) {
        close_made(file);
        qel_message(45, name, fip->lname);
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        close_made(file);
        refuse_link_to_link(fip);
        return;
    }
    // Where the name leads to the first name's file by its device and inode,
    // but nothing tells that very file, `unknown` says why.
    int unknown = first == nullptr || !same_file(id, first->id)
                      ? 0
                      : file_unknown_at(link_dir.fd(), first->id, first->hold, first->hold_lost, st);
    bool lands = first == nullptr || (same_file(id, first->id) && unknown == 0);
    // A link to its own name, however spelled, is there already: the file
    // is kept (removed first, it would have nothing left to link to). It
    // gets the entry's attributes only where it is the file this run made
    // under that name: a file the target held may have other names, outside
    // it too, and nothing is written through it.
    std::string own_key, target_key;
    if (!free_name && name_key(name, own_key) && name_key(fip->lname, target_key) &&
        own_key == target_key) {
        if (made && lands && file < 0)
            file = s_open_entry(dir, leaf);
        struct stat now;
        file_id held;
        if (made && lands && file >= 0 && s_identify(file, "", &now, &held) == 0 && same_file(held, id)) {
            note_made_as(*made);
            attributes(fip, file);
        } else {
            errno = EEXIST;
            qel_message(45, name, fip->lname);
        }
        close_made(file);
        return;
    }
    if (!lands || (!made && !name_fits(st, dir))) {
        // The file the run made or kept is not at that name now, or cannot
        // be told to be; or a file the run did not make would get a name
        // its owner could not give.
        close_made(file);
        errno = lands ? EPERM : unknown != 0 ? unknown : ENOENT;
        qel_message(45, name, fip->lname);
        return;
    }
    struct stat there;
    if (!free_name && s_fstatat(dir, leaf, &there) == 0)
        unlink_busy(fip);
    if (file >= 0 ? s_link_held(file, dir, leaf) != 0 : s_linkat(link_dir.fd(), target, dir, leaf) != 0) {
        int e = errno;
        close_made(file);
        s_tell_if_place_only(e);
        errno = e;
        qel_message(45, name, fip->lname);
        return;
    }
    if (file < 0) {
        // Made by the name: the new name must lead to the file looked at.
        file = s_open_entry(dir, leaf);
        struct stat now;
        file_id linked;
        if (file < 0 || s_identify(file, "", &now, &linked) != 0 || !same_file(linked, id)) {
            int e = file >= 0 && S_ISLNK(now.st_mode) ? ELOOP : ENOENT;
            if (file >= 0)
                s_unlinkat(dir, leaf);
            close_made(file);
            errno = e;
            qel_message(45, name, fip->lname);
            return;
        }
    }
    if (made) {
        // The run's own file: its attributes as the entry gives them,
        // through a descriptor of it.
        note_made_as(*made, file);
        if (!(alike && stat_shows(st, *fip->bstatp)))
            attributes(fip, file);
    } else {
        // A file the target held keeps its own attributes: the link is one
        // more name of it, and no more.
        made_held = true;
    }
    close_made(file);
}

static void makespecial(finfo *fip)
{
    const char *name = fip->fname;
    int dir = fip->xdir;
    const char *leaf = fip->xname;
    mode_t mode = mode_t(fip->bstatp->bst_mode);
    struct stat st;
    note_dir_change(name);
    if (s_fstatat(dir, leaf, &st) == 0)
        unlink_busy(fip);
    bool link = S_ISLNK(mode);
    if (link) {
        const char *target = univlink(fip->lname ? fip->lname : "");
        if (s_symlinkat(target, dir, leaf) != 0) {
            if (!flags.lflag) {
                // The message is information, yet the link is lost: a
                // warning's count says so.
                qel_message(74, name);
                einfo.warnings++;
            }
            return;
        }
    } else {
        if (s_geteuid() != 0) {
            qel_message(250, name);
            return;
        }
        int rc;
        if (S_ISFIFO(mode))
            rc = s_mknodat(dir, leaf, S_IFIFO | (mode & 07777), 0);
        else if (S_ISCHR(mode) || S_ISBLK(mode))
            rc = s_mknodat(dir, leaf, mode & (S_IFMT | 07777), dev_t(fip->bstatp->bst_rdev));
        else
            return;
        if (rc != 0) {
            qel_message(44, name);
            return;
        }
    }
    // What the name holds right after it was made must be what was made:
    // of its type, the run's own, and of one name (a name given meanwhile to
    // a file of other names, outside the target perhaps, or to another
    // user's file, is refused).
    int fd = s_open_entry(dir, leaf);
    file_id id;
    bool looked = fd >= 0 && s_identify(fd, "", &st, &id) == 0;
    if (!looked || (st.st_mode & S_IFMT) != (mode & S_IFMT) || st.st_nlink != 1 || st.st_uid != run_euid) {
        if (looked)
            errno = EEXIST;
        close_made(fd);
        if (link) {
            qel_message(74, name);
            einfo.warnings++;
        } else {
            qel_message(44, name);
        }
        return;
    }
    note_made(id);
    attr_note_new_file(fd, "");
    attributes(fip, fd);
    close_made(fd);
}

const held_folder &entry_held_folder()
{
    return entry_dir;
}

void do_extract(blk *bp, finfo *fip)
{
    const char *name = fip->fname;
    mode_t mode = mode_t(fip->bstatp->bst_mode);
    bool hard_link = fip->lname && !S_ISLNK(mode);
    bool alike = false;
    linked_file target{};
    const linked_file *first = hard_link ? first_name_of(fip, &alike) : nullptr;
    if (first) {
        target = *first;  // the record goes if the link takes the target's own name
        first = &target;
    }
    forget_linked_made(fip);
    // Refused unless it is made below.
    note_fate(fip, fate::refused, nullptr);
    made_known = false;
    made_by_threads = false;
    made_held = false;
    entry_name_in_hand = name;
    if (is_namedfork_path(name)) {
        verbosity(fip);
        makefile(bp, fip);
    } else {
        // Whatever is made at the name but a folder takes the place of
        // what the run knew there.
        if (!S_ISDIR(mode))
            folders_name_replaced(name);
        // The folder is looked at once for the entries in it.
        bool plain = false, own = false;
        int births = -1;
        bool known = folder_ready(&plain, &own, &births) == 1;
        struct stat st;
        bool folder_born = false;
        bool looked = !known && entry_dir && s_stat_births(entry_dir.fd(), "", &st, &folder_born) == 0;
        // An entry that is not made is named itself, and gets no line of
        // its own: one whose folder could not be made (that folder named
        // once, message 71), and one whose folder may not be written.
        bool ready = known || looked || make_entry_folders(name, &entry_dir);
        if (!ready) {
            errno = ENOENT;
            qel_message(40, name);
        }
        if (ready) {
            if (fip->xdir == -1)
                fip->xdir = entry_dir.fd();
            if (!known && s_faccessat(entry_dir.fd(), "", W_OK) != 0) {
                // A folder that cannot be made there is refused, and so is
                // every entry below it.
                if (S_ISDIR(mode) && !absent_name.empty() && absent_name == name) {
                    int e = errno;
                    note_folder_refused(name);
                    errno = e;
                    qel_message(71, name);
                } else {
                    qel_message(57, name);
                }
                remove_dummy_link();
                return;
            }
            if (looked) {
                plain = !(st.st_mode & S_ISGID) && folder_without_default_acl(entry_dir);
                own = only_run_writes(st);
                births = folder_born ? 1 : 0;
                note_folder_ready(plain, own, births);
            }
            entry_dir_plain = (known || looked) && plain;
            entry_dir_own = (known || looked) && own;
            entry_dir_births = known || looked ? births : -1;
            verbosity(fip);
            if (S_ISDIR(mode)) {
                makedir(fip);
            } else if (hard_link) {
                makelink(fip, first, alike);
            } else if (S_ISREG(mode) || (mode & S_IFMT) == 0x9000) {
                if (makefile(bp, fip) && S_ISREG(mode) && !(fip->fi_flags & FI_RAWDEV))
                    note_linked_made(fip);
            } else if (fip->fi_flags & FI_RAWDEV) {
                xrawfile(bp, fip);
            } else {
                makespecial(fip);
            }
        }
    }
    remove_dummy_link();
}
