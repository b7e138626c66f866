// The run's private folders, one per file system (and mount) that keeps no
// birth times: made where nobody but the run's user can swap them, they hold
// the new folders made there until these are moved to their names, and the
// second names of files held there once descriptors run short (see
// file_hold); they are removed once the pass is over, or the run ends
// before it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "extract.h"
#include "extractfolders.h"
#include "extractint.h"
#include "fdpath.h"
#include "macattr.h"
#include "messages.h"
#include "signals.h"
#include "syscalls.h"

namespace {

// Private folders of the run's, one per file system that keeps no birth
// times, where new folders are made before they are moved to their names
// (see make_own_folder): `in` holds it, as `name`; removed at the end.
// `serial` tells it from any other the process made (a hold by name that
// outlives it finds it gone).
struct aside_place {
    dev_t dev;
    uint64_t mnt;       // the mount (0: not known)
    held_folder in;
    std::string name;
    std::string shown;  // as the remove log names it
    held_folder place;
    uint64_t serial = 0;
};
std::vector<aside_place> &asides = *new std::vector<aside_place>;
uint64_t asides_made;

// The access control lists of a folder: who may reach it, and what it hands
// down to what is made in it.
constexpr const char *FOLDER_ACLS[] = {"system.posix_acl_access", "system.posix_acl_default"};

// A folder only the run's user may write, and that hands down nothing to
// what is made in it: nobody else can change a name in it, nor in the
// folders made there (its lists read as folder_lacks_acl reads them).
bool private_folder(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != run_uid || (st.st_mode & 022))
        return false;
    for (const char *acl : FOLDER_ACLS)
        if (!folder_lacks_acl(fd, acl))
            return false;
    return true;
}

// The permissions a private folder of the run's inherited from the folder
// it was made in (access control lists) go, through its descriptor: only
// the run's user may then reach it. False where they could not be taken
// off (a file system that keeps no such lists has none to take).
bool make_private(int fd)
{
    for (const char *acl : FOLDER_ACLS)
        if (attr_system_backend.remove(fd, "", acl, 0) != 0 && errno != ENOTSUP)
            return false;
    return s_lchmodat(fd, "", 0700) == 0;
}

// The file system and mount the folder held open on fd is on (rename stays
// within one mount); false where it cannot be told.
// The path of the folder held open on fd, `key` below the current folder,
// as the remove log names it: where it now lies, as its entry in /proc
// tells, or where /proc is not mounted, where it was made.
std::string shown_path(int fd, const std::string &key)
{
    char via[FD_ENTRY_PATH_MAX], where[4096];
    if (fd_entry_path(fd, nullptr, via, sizeof via) != nullptr) {
        ssize_t n = readlink(via, where, sizeof where - 1);
        if (n > 0)
            return std::string(where, size_t(n));
    }
    if (getcwd(where, sizeof where) == nullptr)
        return key.empty() ? "." : key;
    std::string cwd = where;
    return key.empty() ? cwd : (cwd == "/" ? "" : cwd) + "/" + key;
}

bool mount_of(int fd, dev_t *dev, uint64_t *mnt)
{
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &sx) != 0)
        return false;
    *dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    *mnt = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    return true;
}

// The run's private folder on that file system and mount, where it has one.
const aside_place *aside_on(dev_t dev, uint64_t mnt)
{
    for (const aside_place &a : asides)
        if (a.dev == dev && a.mnt == mnt)
            return &a;
    return nullptr;
}

// The top-most folder of the chain, down to level `keep` (the folder a new
// folder is made in), on that file system and mount, that only the run's
// user may write, held open: where the run's private folder is made, nobody
// else can swap it. None where there is no such folder held. (Not one that
// gets a mode as the run leaves it: that mode may keep the run from
// removing its private folder at the end.)
size_t private_level(dev_t dev, uint64_t mnt, size_t keep)
{
    for (size_t k = 0; k <= keep && k < opened; k++) {
        if (chain[k].has_times && chain[k].times.has_mode)
            continue;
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
    if (const aside_place *a = aside_on(dev, mnt))
        return &a->place;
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
    if (!named)
        return nullptr;
    a.name = name;
    a.shown = shown_path(in.fd(), holder) + "/" + a.name;
    // Known from its mkdir on: should the run end before it is held, it is
    // named for removal by hand.
    a.serial = ++asides_made;
    asides.push_back(a);
    int fd = open_giving_way([&] { return open_made_folder(in.fd(), name); }, keep, true);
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
    if (ours)
        ours = make_private(fd) && private_folder(fd);
    if (!ours) {
        // Not known to be the run's: left as it is, and named for removal
        // by hand should it be the run's after all. The next folder that
        // needs a private folder tries anew.
        if (fd >= 0)
            close(fd);
        asides.pop_back();
        log_removal(a.shown.c_str());
        return nullptr;
    }
    made_lately.push_back(id);
    asides.back().place = held_folder(fd);
    return &asides.back().place;
}

hold_place place_of(const held_folder *place)
{
    for (const aside_place &a : asides)
        if (&a.place == place)
            return {a.place.fd(), a.serial};
    return {};
}

// The run's own entries in its private folder held open on `place` go:
// second names of the files it holds, an empty folder a failed move left.
// Nobody else can put a name there. What is still there by until_ms (0: no
// limit) stays, and so does the folder.
void empty_aside(int place, long until_ms)
{
    int fd = open_giving_way([&] { return openat(place, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }, NO_LEVEL, false);
    if (fd < 0)
        return;
    std::vector<std::string> names;
    s_each_name(fd, [&](const char *name, unsigned char) {
        names.emplace_back(name);
        return true;
    });
    close(fd);
    for (const std::string &n : names) {
        if (until_ms != 0 && monotonic_ms() >= until_ms)
            return;
        if (s_unlinkat(place, n.c_str()) != 0 && (errno == EISDIR || errno == EPERM))
            unlinkat(place, n.c_str(), AT_REMOVEDIR);
    }
}

// A private folder goes, emptied first, only as the very folder the run
// holds; the folder that held it gets back the times it had just before.
// One still named somewhere is named in the remove log.
void put_away(const aside_place &a, long until_ms)
{
    if (!a.place) {
        // Made, and not yet known to be the run's when the run ended.
        log_removal(a.shown.c_str());
        return;
    }
    struct stat holder, held;
    bool timed = s_fstatat(a.in.fd(), "", &holder) == 0;
    bool same = s_fstatat(a.place.fd(), "", &held) == 0 &&
                s_name_leads_to(a.in.fd(), a.name.c_str(), held.st_dev, held.st_ino);
    if (same)
        empty_aside(a.place.fd(), until_ms);
    if (same && unlinkat(a.in.fd(), a.name.c_str(), AT_REMOVEDIR) == 0 && timed) {
        struct timespec times[2] = {holder.st_atim, holder.st_mtim};
        if (s_lutimensat(a.in.fd(), "", times) != 0) {
            char in[4096];
            parent_of(a.shown.c_str(), in, sizeof in);
            qel_message(43, in);
        }
    }
    // Still named somewhere: not removed.
    if (s_fstatat(a.place.fd(), "", &held) == 0 && held.st_nlink != 0)
        log_removal(a.shown.c_str());
}

} // namespace

void put_away_asides(long until_ms)
{
    // Each leaves the list before it is put away: should a message here
    // end the run, the way out puts away the others.
    while (!asides.empty()) {
        aside_place a = std::move(asides.back());
        asides.pop_back();
        put_away(a, until_ms);
    }
}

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

void asides_reset()
{
    asides.clear();
}

int aside_fd(uint64_t serial)
{
    for (const aside_place &a : asides)
        if (a.serial == serial)
            return a.place.fd();
    return -1;
}

hold_place aside_of(int fd)
{
    dev_t dev;
    uint64_t mnt;
    const aside_place *a = mount_of(fd, &dev, &mnt) ? aside_on(dev, mnt) : nullptr;
    return a != nullptr ? hold_place{a->place.fd(), a->serial} : hold_place{};
}

hold_place place_for_holds()
{
    open_folder &f = chain.back();
    if (!f.dir)
        return {};
    if (f.holds < 0) {
        // Files are held only where no identity tells reuse: where an
        // identity of the folder does, one of its files does too.
        struct stat st;
        file_id id;
        f.holds = s_identify(f.dir.fd(), "", &st, &id) == 0 && !tells_reuse(id);
    }
    if (f.holds == 1 && (f.holds_in.fd < 0 || aside_fd(f.holds_in.aside) != f.holds_in.fd)) {
        f.holds_in = place_of(aside_for(f.dir.fd(), chain.size() - 1));
        if (f.holds_in.fd < 0)
            f.holds = 2;
    }
    return f.holds == 1 ? f.holds_in : hold_place{};
}
