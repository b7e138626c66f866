// The selection tests of every pass.
#include "select.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>
#include <sys/stat.h>

#include "fileinfo.h"
#include "lines.h"
#include "macattr.h"
#include "macmeta.h"
#include "messages.h"
#include "operator.h"
#include "options.h"
#include "patterns.h"
#include "run.h"
#include "syscalls.h"
#include "walk.h"

const char SKIP_AFILE[] = "archive file";
const char SKIP_RMT_FS[] = "remote filesystem";
const char SKIP_MNT_FS[] = "mounted filesystem";
const char SKIP_NON_FS[] = "not a filesystem";
const char SKIP_NOT_ROOT_FS[] = "not root filesystem";
const char SKIP_XPAT[] = "excluded by -QX option";
const char SKIP_TOO_DEEP[] = "too deep";
const char SKIP_EFLAG[] = "excluded by -E option";
const char SKIP_DIR_EXISTS[] = "directory exists";
const char SKIP_OVW_DIR[] = "can't overwrite dir with a file";
const char SKIP_OVW_FILE[] = "can't overwrite file with a dir";
const char SKIP_MTIME_NEWER[] = "disk file mtime is same or newer";
const char SKIP_nFLAG[] = "excluded by -n flag";
const char SKIP_oFLAG[] = "excluded by -o flag";
const char SKIP_uFLAG[] = "excluded by -u flag";
const char SKIP_CANT_READ[] = "no read permission";
const char SKIP_BUG[] = "*** BUG ***";
const char SKIP_DENIED[] = "permission denied";

int select_start_entry;

bool stamp_compared()
{
    return flags.nflag && ts.use_backup_time;
}


namespace {

bool creating() { return qel_mode == 'c' || qel_mode == 'e'; }

int64_t nanoseconds(int64_t seconds, int32_t ns) { return seconds * 1000000000 + ns; }

// What the backup stamps of a folder being walked tell of its contents.
struct folder_view {
    std::string path;
    // Moved, renamed or never archived as it stands: everything below it
    // is taken, whatever its dates.
    bool carry = false;
    // The folder's own stamp from before this run, which judges the
    // entries below that cannot keep one (links, devices, pipes): the
    // first change time it does not vouch for.
    bool timed = false;
    int64_t changed_from_ns = 0;
};
folder_view judged;  // the folder last judged, before its stamp was renewed
bool judged_valid;
std::vector<folder_view> folders;  // those the walk is in

bool carrying() { return !folders.empty() && folders.back().carry; }

// A stamp written after the completion that the reference records: the
// run that wrote it never completed, so the copy may lack what it vouches
// for.
bool written_by_unfinished_run(const backup_stamp &stamp)
{
    return ts.completed_ns != 0 && stamp.kind != STAMP_NONE &&
           nanoseconds(stamp.seconds, stamp.nanoseconds) > ts.completed_ns;
}

folder_view view_of(const char *path, const backup_stamp &stamp)
{
    folder_view v;
    v.path = path;
    // The folder a walk starts from as "." is never archived itself: the
    // copy is made in its place.
    if (strcmp(path, ".") == 0 || strcmp(path, "..") == 0) {
        v.carry = carrying();
        return v;
    }
    // A folder that a run which never completed stamped: what it carried
    // whole is carried whole again; the rest below it is judged by its own
    // stamps, and what cannot keep one is taken.
    bool timed = stamp.kind == STAMP_TIMED;
    bool unfinished = written_by_unfinished_run(stamp);
    v.timed = timed && !unfinished;
    v.changed_from_ns = nanoseconds(stamp.changed_from_seconds, stamp.changed_from_nanoseconds);
    v.carry = carrying() || !timed || !stamp.has_place || stamp.place != backup_place(path) ||
              (unfinished && stamp.carried);
    return v;
}

// Whether the entry is as the last run that archived it (or its folder)
// left it, so that the copy has it already: its stamp names its inode, its
// change time is one the stamp vouches for (its own, or older), and a
// folder still has its path. With the create pass's stamps only: an earlier
// build's stamp cannot say so.
bool vouched_for(const finfo *fip, const backup_stamp &stamp)
{
    const bstat *b = fip->bstatp;
    if (carrying())
        return false;
    int64_t changed = nanoseconds(b->bst_ctime, b->bst_ctime_ns);
    mode_t mode = (mode_t)b->bst_mode;
    if (stamp.kind == STAMP_TIMED) {
        if (written_by_unfinished_run(stamp) ||
            changed >= nanoseconds(stamp.changed_from_seconds, stamp.changed_from_nanoseconds))
            return false;
        return !S_ISDIR(mode) || (stamp.has_place && stamp.place == backup_place(fip->fname));
    }
    // An entry that cannot keep a stamp has not changed since its folder
    // was stamped, before the pass that did so came to it.
    if (stamp.kind == STAMP_NONE && !S_ISREG(mode) && !S_ISDIR(mode) && !folders.empty() &&
        folders.back().timed)
        return changed < folders.back().changed_from_ns;
    return false;
}

// Whether a time of the entry is later than the reference, to the
// nanosecond: a change in the reference's own second counts.
bool after_reference(int64_t seconds, int32_t ns)
{
    return seconds > ts.ntime || (seconds == ts.ntime && ns > ts.ntime_ns);
}

bool newer_than_reference(const finfo *fip, const backup_stamp &stamp)
{
    const bstat *b = fip->bstatp;
    // The create side takes what its stamps cannot vouch for; a reading
    // pass compares the backup time that the file on disk has.
    bool unstamped = creating() ? !vouched_for(fip, stamp) : b->bst_btime == 0;
    bool take = (ts.use_mod_time && after_reference(b->bst_mtime, b->bst_mtime_ns)) ||
                (ts.use_create_time && after_reference(b->bst_ctime, b->bst_ctime_ns)) ||
                (ts.use_access_time && after_reference(b->bst_atime, b->bst_atime_ns)) ||
                (ts.use_backup_time && unstamped);
    return ts.select_older ? !take : take;
}

// Files of more than one name that this walk took under one of them. Every
// other name of such a file is taken too, so that the copy links them all
// as the source does: the stamp that archiving the first name wrote says
// nothing of the others. (Names walked before the first one taken were
// judged on the same file and its stamp, and were taken alike, unless a
// moved folder carried that one.)
struct file_id {
    uint64_t dev, ino;
    bool operator==(const file_id &) const = default;
};
struct file_id_hash {
    size_t operator()(const file_id &f) const { return std::hash<uint64_t>()(f.ino * 31 + f.dev); }
};
std::unordered_set<file_id, file_id_hash> linked_taken;

bool has_other_names(const bstat *b)
{
    return !S_ISDIR((mode_t)b->bst_mode) && !S_ISLNK((mode_t)b->bst_mode) && b->bst_nlink > 1;
}

// The entry's file in full: the walk's own status of it when that is the
// one at hand (the record keeps 32-bit numbers).
file_id id_of(const bstat *b)
{
    if ((uint32_t)sbuf.st_ino == b->bst_ino && (uint32_t)sbuf.st_dev == b->bst_dev)
        return {(uint64_t)sbuf.st_dev, (uint64_t)sbuf.st_ino};
    return {b->bst_dev, b->bst_ino};
}

bool another_name_taken(const bstat *b)
{
    return !linked_taken.empty() && has_other_names(b) && linked_taken.count(id_of(b));
}

bool readable_by_run(const bstat *b)
{
    if ((int32_t)b->bst_uid == info.qel_uid && (b->bst_mode & 0400))
        return true;
    if ((int32_t)b->bst_gid == info.qel_gid && (b->bst_mode & 040))
        return true;
    return b->bst_mode & 04;
}

bool pseudo_fs_name(const char *name)
{
    static const char *const prefixes[] = {"/proc/", "./proc/", "/dev/fd/", "./dev/fd/",
                                           "/dev/shm/", "./dev/shm/"};
    for (const char *p : prefixes)
        if (strncmp(name, p, strlen(p)) == 0)
            return true;
    return false;
}

int refuse(finfo *fip, const char *why)
{
    fip->skip_reason = why;
    return 0;
}

} // namespace

int selected(finfo *fip)
{
    bstat *b = fip->bstatp;
    const char *name = fip->fname ? fip->fname : "";
    // The walk has just looked at the entry itself (its stat is the last
    // one made): a file or folder is no link, so its attributes read alike
    // whether links are followed or not.
    if (creating() && (S_ISREG((mode_t)b->bst_mode) || S_ISDIR((mode_t)b->bst_mode)) &&
        (uint32_t)sbuf.st_ino == b->bst_ino && (sbuf.st_mode & S_IFMT) == (b->bst_mode & S_IFMT)) {
        attr_note_not_a_link(name, sbuf.st_dev, sbuf.st_ino);
        if (sbuf_birth_asked)
            attr_note_birth(name, sbuf_birth_known, sbuf_birth);
    }
    // The stamp on disk is compared only by -n with the backup time; the
    // create pass sets the record's own and extraction reads the target's
    // where there is one.
    backup_stamp stamp{};
    if (stamp_compared()) {
        if (creating()) {
            Getbackupstamp(name, b, &stamp);
            if (S_ISDIR((mode_t)b->bst_mode)) {
                judged = view_of(name, stamp);
                judged_valid = true;
            }
        } else {
            Getbackuptime(name, b);
        }
    }

    if (flags.Uflag && info.max_dir_depth >= 0 && dir_depth(name) > info.max_dir_depth)
        return refuse(fip, SKIP_TOO_DEEP);
    if (creating() && skip_archive_file(fip))
        return 0;

    int ok = 1;
    // Directories take the date test like files, so that new and changed
    // ones reach an incremental copy with their owner, mode and times.
    bool linked_creating = flags.nflag && creating();
    if (flags.nflag && !newer_than_reference(fip, stamp) &&
        !(linked_creating && another_name_taken(b))) {
        ok = refuse(fip, SKIP_nFLAG);
        if (flags.Vflag && flags.vflag == 2 && flags.Bflag && einfo.fskipped % 50 == 0) {
            lines_puts("P:0\n");
            lines_written();
        }
    }
    if (ok && flags.oflag && (int32_t)b->bst_uid != uid)
        ok = refuse(fip, SKIP_oFLAG);
    if (ok && (flags.QXflag || flags.Xflag) && !select_start_entry && !xpat_select(name))
        ok = refuse(fip, SKIP_XPAT);
    if (ok && flags.Cflag && info.qel_uid != 0 && !readable_by_run(b)) {
        qel_message(58, name);
        ok = refuse(fip, SKIP_CANT_READ);
    }
    if (pseudo_fs_name(name))
        ok = refuse(fip, SKIP_NON_FS);
    if (!creating() && ok && (b->bst_mflags & MF_ANY)) {
        if (info.root_only_restore && (b->bst_mflags & 0x21) != 0x21)
            ok = refuse(fip, SKIP_NOT_ROOT_FS);
        else if (flags.Rflag && (b->bst_mflags & 0x03) == 0x03)
            ok = refuse(fip, SKIP_RMT_FS);
    }
    if (ok && linked_creating && has_other_names(b))
        linked_taken.insert(id_of(b));
    return ok;
}

void select_begin_walk()
{
    linked_taken.clear();
    folders.clear();
    judged_valid = false;
}

void select_enter_folder(const char *path)
{
    if (!(creating() && stamp_compared())) {
        folders.emplace_back();
        return;
    }
    if (judged_valid && judged.path == path) {
        folders.push_back(std::move(judged));
    } else {
        // Judged some time ago (named twice on the command line): a stamp
        // this run has renewed no longer tells what the copy has.
        bstat rec{};
        backup_stamp stamp;
        Getbackupstamp(path, &rec, &stamp);
        folder_view v = view_of(path, stamp);
        if (stamp.seconds >= info.qel_time)
            v.carry = true;
        folders.push_back(std::move(v));
    }
    judged_valid = false;
}

bool select_carries_folder(const char *path)
{
    return creating() && stamp_compared() && judged_valid && judged.path == path && judged.carry;
}

void select_leave_folder()
{
    if (!folders.empty())
        folders.pop_back();
}

int misc_select(finfo *fip, int fromdir)
{
    if (fip->skip_reason)
        return 1;
    const bstat *b = fip->bstatp;
    if (flags.Rflag && (b->bst_mflags & 0x03) == 0x03)
        return refuse(fip, SKIP_RMT_FS);
    if (flags.mflag && walk_device_differs())
        return refuse(fip, SKIP_MNT_FS);
    if (S_ISDIR((mode_t)b->bst_mode) && (b->bst_mflags & 0x11) == 0x11)
        return refuse(fip, SKIP_NON_FS);
    return 1;
}

namespace {
int seen_fd = -1, seen_vol = -1;
struct stat ast;
bool ast_ok;
} // namespace

void forget_archive_status()
{
    seen_fd = seen_vol = -1;
}

int skip_archive_file(finfo *fip)
{
    bool same = false;
    if (creating()) {
        // The archive is looked at once for each descriptor and volume of a
        // pass, not for every entry.
        if (afile.fildes != seen_fd || ar_vol() != seen_vol) {
            seen_fd = afile.fildes;
            seen_vol = ar_vol();
            ast_ok = afile.fildes >= 0 && s_fstat(afile.fildes, &ast) == 0;
        }
        struct stat est;
        same = ast_ok && S_ISREG(ast.st_mode) &&
               (uint32_t)ast.st_ino == fip->bstatp->bst_ino && fip->fname &&
               s_lstat(fip->fname, &est) == 0 && est.st_dev == ast.st_dev &&
               est.st_ino == ast.st_ino;
    } else {
        same = afile.fname && fip->fname && path_match(fip->fname, afile.fname, 1);
    }
    if (!same)
        return 0;
    qel_message(209, fip->fname);
    fip->skip_reason = SKIP_AFILE;
    return 1;
}

int u_select(finfo *fip)
{
    if (!flags.uflag)
        return refuse(fip, SKIP_uFLAG);
    if (flags.uqflag) {
        int32_t asked = flags.wflag;
        flags.wflag = 1;
        int yes = confirmed("x", fip);
        flags.wflag = asked;
        return yes ? 1 : refuse(fip, SKIP_uFLAG);
    }
    if (flags.uaflag)
        return 1;
    mode_t mode = (mode_t)fip->bstatp->bst_mode;
    bool take = (S_ISBLK(mode) && flags.ubflag) || (S_ISCHR(mode) && flags.ucflag) ||
                (S_ISDIR(mode) && flags.udflag) || (S_ISLNK(mode) && flags.ulflag) ||
                (S_ISFIFO(mode) && flags.upflag) || (S_ISREG(mode) && flags.urflag);
    return take ? 1 : refuse(fip, SKIP_uFLAG);
}

// ---- the archive's name

namespace {

std::string display_name(const char *name)
{
    std::string shown;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
        if (isprint(*p) && *p != ' ') {
            shown += (char)*p;
        } else {
            char oct[5];
            snprintf(oct, sizeof oct, "\\%03o", *p);
            shown += oct;
        }
    }
    return shown;
}

// Looks like a reply meant to quit rather than a name.
bool looks_like_quit(const std::string &name)
{
    return (!name.empty() && strchr("QqXx", name[0])) || name.rfind("ex", 0) == 0 ||
           name.rfind("qu", 0) == 0;
}

int ask_yes_no(const char *format, const std::string &name)
{
    char prompt[1200];
    snprintf(prompt, sizeof prompt, format, name.c_str());
    return response(prompt, 'n', "YyNn");
}

} // namespace

int nameconfirm(const char *name, int askdev)
{
    std::string shown = display_name(name);
    if (looks_like_quit(shown)) {
        int answer = response("(Q)uit  (C)ontinue", 'Q', "QqCc");
        if (answer == 'Q' || answer == 'q') {
            qel_message(201, "[nameconfirm]");
            done();
        }
    }
    bool creating = qel_mode == 'c' || (qel_mode == '?' && flags.cflag);
    int answer = 'y';
    struct stat st;
    if (s_stat(name, &st) == 0) {
        if ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && askdev &&
            strcmp(name, "/dev/null") != 0) {
            answer = ask_yes_no("use device \"%s\" ? [y/n]", shown);
        } else if (creating && S_ISDIR(st.st_mode)) {
            qel_message(205, name);
            answer = 'n';
        } else if (creating && (!info.qel_mountcmd || !*info.qel_mountcmd)) {
            qel_message(190, name);
            if (S_ISREG(st.st_mode))
                answer = ask_yes_no("overwrite file \"%s\" ? [y/n]", shown);
        }
    } else if (creating && info.devname_check && strncmp(name, "/dev/", 5) == 0) {
        qel_message(189, name);
        answer = ask_yes_no("create archive file with name \"%s\" ? [y/n]", shown);
    }
    return tolower(answer) == 'y';
}
