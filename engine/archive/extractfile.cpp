// Regular files on extraction: in place or through a temporary file, their
// data, busy files with their second names and the remove log, sparse
// writing, and the exclusive creation of files for writing.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "block.h"
#include "execlog.h"
#include "extract.h"
#include "extractint.h"
#include "fileinfo.h"
#include "messages.h"
#include "options.h"
#include "patterns.h"
#include "run.h"
#include "scan.h"
#include "signals.h"
#include "streams.h"
#include "syscalls.h"
#include "verbose.h"
#include "lines.h"
#include "macattr.h"
#include "macmeta.h"
#include "writers.h"

// A busy file's second name, in the folder it was made in, and as the
// remove log names it. (Never destroyed: see extractchain.cpp.)
static held_folder &dummy_dir = *new held_folder;
static char dummy_linkname[32];
static std::string dummy_shown;
static bool removelog_headed;
static bool removelog_failed;
static std::string fork_in_hand;  // the path of the resource fork being read

void reset_extract_files()
{
    dummy_linkname[0] = '\0';
    dummy_dir = held_folder();
    removelog_headed = false;
    removelog_failed = false;
    fork_in_hand.clear();
}

// ---------------------------------------------------------------- temporary names

// A name in the folder of the entry named `name` as messages and the
// remove log show it.
static std::string shown_beside(const char *name, const char *leaf)
{
    char dir[1024];
    parent_of(name, dir, sizeof dir);
    std::string shown = dir;
    if (shown != "/")
        shown += "/";
    return shown + leaf;
}

int MakeTempFile(char *buf, int dir)
{
    int fd = -1;
    new_delete_name(buf, [&](const char *name) {
        // Exclusive: never an existing name, never a link.
        fd = s_openat(dir, name, O_RDWR | O_CREAT | O_EXCL, 0600);
        return fd >= 0;
    });
    return fd;
}

int unlink_busy(finfo *fip)
{
    folders_name_replaced(fip->fname);
    attr_forget_listings();
    if (s_unlinkat(fip->xdir, fip->xname) == 0)
        return 0;
    if (errno != ETXTBSY)
        return -1;
    // A second name for the busy file, so that its own can go: given to
    // the file held open as it is found at the name, whatever the name
    // leads to by the time the link is made.
    int dir = fip->xdir;
    const char *leaf = fip->xname;
    int busy = s_open_entry(dir, leaf);
    bool named = busy >= 0 && new_delete_name(dummy_linkname, [&](const char *name) {
        return s_link_held(busy, dir, name) == 0;
    });
    if (busy >= 0)
        close(busy);
    if (!named) {
        dummy_linkname[0] = '\0';
        errno = ETXTBSY;
        return -1;
    }
    dummy_dir = entry_held_folder();
    dummy_shown = shown_beside(fip->fname, dummy_linkname);
    return s_unlinkat(dir, leaf);
}

// A name as the remove log shows it: control characters escaped, then
// quoted for the shell.
static std::string shell_quoted(const char *name)
{
    std::string text;
    append_escaped(text, name);
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

void log_removal(const char *name)
{
    if (removelog_failed) {
        qel_message(90, name);
        return;
    }
    const char *path = info.qel_removelog ? info.qel_removelog : "/var/log/qelremovelog";
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        qel_message(162, "removelog", path);
        removelog_failed = true;
        return;
    }
    std::string text;
    if (!removelog_headed) {
        char when[32];
        time_t t = info.qel_time;
        ctime_r(&t, when);
        text += "\n# ";
        text += when;
        text += "# remove the following temporary files\n";
        removelog_headed = true;
    }
    text += "rm  " + shell_quoted(name) + "\n";
    if (write(fd, text.data(), text.size()) == ssize_t(text.size()))
        info.removelog_count++;
    close(fd);
}

void remove_dummy_link()
{
    if (dummy_linkname[0] == '\0')
        return;
    if (s_unlinkat(dummy_dir.fd(), dummy_linkname) != 0)
        log_removal(dummy_shown.c_str());
    dummy_linkname[0] = '\0';
    dummy_dir = held_folder();
}

// ---------------------------------------------------------------- data

static bool stored_sparse_plain(const finfo *fip)
{
    return !(fip->fi_flags & (FI_EXTZ | FI_ZLIB | FI_RAWDEV)) && fip->bstatp &&
           (fip->bstatp->bst_mflags & (MF_ANY | MF_SPARSE)) == (MF_ANY | MF_SPARSE);
}

bool old_compressor_ready(blk *bp, finfo *fip)
{
    if (!(fip->fi_flags & FI_EXTZ) || block_version(bp) >= NEWSUM_VERSION)
        return true;
    const char *compress = find_compress();
    if (compress == nullptr || compress[0] == '\0' || access(compress, X_OK) != 0) {
        qel_message(88, fip->fname, "couldn't find 'compress'");
        qel_message(258);
        return false;
    }
    if (info.qel_extunz == nullptr || info.qel_extunz[0] == '\0') {
        free(info.qel_extunz);
        info.qel_extunz = strdup(compress);
    }
    return true;
}

// The file in hand is rewritten in place and has the owner and mode it is
// to have.
static bool keep_owner_mode;

// The file whose data the pass is taking from the archive, and the name it
// stands in for when it is a temporary file: should the run end before the
// data are all in, extract_abandon settles it.
static finfo *in_hand;
static const char *in_hand_for;

void extract_fork_in_hand(const char *name)
{
    if (name != nullptr)
        fork_in_hand = fork_path(name);
    else
        fork_in_hand.clear();
}

// The file a fork entry's data go to, held open as a place while they are
// written (its descriptor, or -1): the fork is stored into it, and, where
// it is the file this run made there (`fork_file_made`), the entry's
// attributes given to it.
static int fork_file_in_hand = -1;
static bool fork_file_made;

static void close_fork_file()
{
    close_made(fork_file_in_hand);
    fork_file_in_hand = -1;
    fork_file_made = false;
}

// What a regular entry is given once its data are in goes through the
// descriptor that wrote them, before it is closed: whatever its name leads
// to by then, only the file the run wrote gets them. The file is known by
// its device and inode from then on (see note_made). A fork entry gives
// them to its file, which its descriptor reaches.
static void attributes_of_written(finfo *fip, bool times, bool owner_mode)
{
    if (fork_file_in_hand >= 0) {
        if (fork_file_made)
            attributes(fip, fork_file_in_hand, times, owner_mode);
        return;
    }
    if (fip->fildes < 0)
        return;
    struct stat st;
    file_id id;
    if (s_identify(fip->fildes, "", &st, &id) == 0)
        note_made(id, fip->fildes);
    attributes(fip, fip->fildes, times, owner_mode);
}

void extract_abandon()
{
    // A fork is stored only once its item is read to its end: the file is
    // left without it.
    if (!fork_in_hand.empty()) {
        std::string fork = std::move(fork_in_hand);
        fork_in_hand.clear();
        qel_message(19, fork.c_str());
    }
    finfo *fip = in_hand;
    if (fip == nullptr)
        return;
    in_hand = nullptr;
    // What arrived is written out; the file is named as any file whose data
    // were cut short, and it keeps the time of extraction.
    // A signal that comes while the writing thread catches up is acted on
    // once the file is named: cutting the way out short before would leave
    // it unnamed.
    sig_hold();
    fip_finish(fip);
    if (in_hand_for != nullptr) {
        // The old file stays as it was; the new one was never put in place.
        fip_close(fip);
        s_unlinkat(fip->xdir, fip->xname);
        qel_message(19, in_hand_for);
    } else {
        qel_message(19, fip->fname);
        attributes_of_written(fip, false, true);
        fip_close(fip);
    }
    close_fork_file();
    sig_release();
    sig_poll();
}

// Creates the entry's file anew at its name, exclusively, so that its data
// go into a file of the run's own and nowhere else: what stands at the name
// (put there since the name was looked at, or left there) is removed and
// the file created again. Without any permission until it has its owner.
// The descriptor, or -1 with errno.
static int create_exclusively(finfo *fip)
{
    int dir = fip_dir(fip);
    const char *leaf = fip_name(fip);
    if (dir == -1) {
        errno = ENOENT;  // its folder could not be made
        return -1;
    }
    bool contiguous = (fip->bstatp->bst_mode & S_IFMT) == 0x9000;
    for (int tries = 1;; tries++) {
        int fd = contiguous && tries == 1
                     ? s_ccreat(dir, leaf, fip->fname, 0600, off_t(fip->bstatp->bst_size))
                     : s_openat(dir, leaf, (contiguous ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL, contiguous ? 0600 : 0);
        if (fd >= 0) {
            attr_note_new_file(fd, "");
            return fd;
        }
        if (errno != EEXIST || tries == CREATE_TRIES)
            return -1;
        folders_name_replaced(fip->fname);
        if (s_unlinkat(dir, leaf) != 0 && errno != ENOENT) {
            errno = EEXIST;  // what stands there stays
            return -1;
        }
    }
}

// A fork entry ("NAME/..namedfork/rsrc") writes the fork of the file at
// NAME where it is the file the run made there, which gets the entry's
// attributes too; or, where the run met no other file there, the very file
// the run kept there or the one the look finds, of one name and with the
// entry's owner, group and mode already, which gets the fork alone (see
// fork_file_allowed). The file is held open as it is looked at, and the
// fork goes into that very file.
static int open_fork_entry(finfo *fip)
{
    std::string leaf = fip_name(fip);
    leaf.resize(leaf.size() - (sizeof namedfork_suffix - 1));
    int file = fip_dir(fip) == -1 ? -1 : s_open_entry(fip_dir(fip), leaf.c_str());
    if (file < 0)
        return -1;
    struct stat st{};
    file_id id;
    std::string name = fip->fname;
    name.resize(name.size() - (sizeof namedfork_suffix - 1));
    bool made = false;
    if (s_identify(file, "", &st, &id) != 0 || !fork_file_allowed(fip, fip_dir(fip), name.c_str(), st, id, &made)) {
        int e = errno;
        close(file);
        errno = e;
        return -1;
    }
    int fd = s_open_fork(file, fip_dir(fip), leaf.c_str(), O_WRONLY);
    if (fd < 0) {
        int e = errno;
        close(file);
        errno = e;
        return -1;
    }
    fork_file_in_hand = file;
    fork_file_made = made;
    return fd;
}

// A raw device's contents go into the device at its name, which is there
// to be written; where none is, into a file made anew, and into one that
// stands there only where it is the run's own, of one name. What stands at
// the name is looked at through a descriptor of it, which the device or
// file is then opened through.
static int open_raw_device(finfo *fip)
{
    int place = fip_dir(fip) == -1 ? -1 : s_open_entry(fip_dir(fip), fip_name(fip));
    if (place < 0)
        return errno == ENOENT || fip_dir(fip) == -1 ? create_exclusively(fip) : -1;
    struct stat st;
    file_id id;
    bool device = false, own_file = false;
    if (s_identify(place, "", &st, &id) == 0) {
        device = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
        own_file = S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
    }
    int fd = device || own_file ? s_reopen(place, fip_dir(fip), fip_name(fip), O_WRONLY) : -1;
    int e = device || own_file ? errno : EEXIST;
    close(place);
    if (fd >= 0 && own_file && ftruncate(fd, 0) != 0) {
        e = errno;
        close(fd);
        fd = -1;
    }
    errno = e;
    return fd;
}

// Every file but a raw device's contents and a fork is created anew.
static int open_for_data(finfo *fip)
{
    if (is_namedfork_path(fip->fname))
        return open_fork_entry(fip);
    if (fip->fi_flags & FI_RAWDEV)
        return open_raw_device(fip);
    return create_exclusively(fip);
}

bool xregfile(blk *bp, finfo *fip, int fd)
{
    if (!old_compressor_ready(bp, fip)) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    // A file that takes a while shows its line before its data.
    if (fip->bstatp->bst_size >= update_threshold)
        lines_flush();
    if (fd < 0)
        fd = open_for_data(fip);
    if (fd < 0) {
        s_tell_if_place_only(errno);
        qel_message(16, fip->fname);
        return false;
    }
    if (fip_open_on(fip, fd, 'w') < 0) {
        close_fork_file();
        return false;
    }
    bool stopped = false;
    in_hand = fip;
    uint64_t stored = take_entry_data(bp, fip, 'w', &stopped);
    in_hand = nullptr;
    // Its data in, the file is finished before the run may end.
    sig_hold();
    uint64_t out;
    if (stored_sparse_plain(fip)) {
        // Trailing holes were skipped; the file still gets its length.
        if (!stopped && fip->fildes >= 0)
            (void)ftruncate(fip->fildes, off_t(stored));
        out = stored;
        fip_finish(fip);
    } else {
        fip_finish(fip);
        out = fip->bytes_done;
    }
    uint64_t size = fip->bstatp->bst_size;
    if (out < size)
        qel_message(19, fip->fname);
    else if (out > size)
        qel_message(20, fip->fname);
    // A copy that stopped early (write error, cut or damaged stream) must not
    // carry the archived dates: it would pass for a current copy and never
    // be repaired by a later run.
    attributes_of_written(fip, !stopped && out >= size, !keep_owner_mode);
    fip_close(fip);
    close_fork_file();
    sig_release();
    return true;
}

// Whether the entry's data can be decompressed at all, found out before
// anything at its name is created, emptied or replaced: an entry whose
// decompressor is refused or missing leaves the target as it was.
static bool stream_possible(blk *bp, finfo *fip)
{
    if (!old_compressor_ready(bp, fip))
        return false;
    if ((fip->fi_flags & FI_EXTZ) && !zextern_choose(fip, 'w')) {
        qel_message(16, fip->fname);
        return false;
    }
    return true;
}

void xrawfile(blk *bp, finfo *fip)
{
    if (stream_possible(bp, fip))
        xregfile(bp, fip);
}

// Extracts into a new "DELETE.XXXXXX" beside the file, written and given
// its attributes through the descriptor that made it, then puts it in the
// file's place; false when it is not there. The new file is held open until
// it is in place, so that its inode number cannot be freed and given to
// another file meanwhile: a name is its only where it leads to that inode.
static bool through_temp_file(blk *bp, finfo *fip)
{
    char tmp[32];
    int fd = MakeTempFile(tmp, fip->xdir);
    if (fd < 0) {
        qel_message(56, fip->fname);
        return false;
    }
    attr_note_new_file(fd, "");
    struct stat held;
    int hold = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (hold < 0 || fstat(hold, &held) != 0) {
        if (hold >= 0)
            close(hold);
        close(fd);
        s_unlinkat(fip->xdir, tmp);
        qel_message(56, fip->fname);
        return false;
    }
    auto is_held = [&](const char *leaf) { return s_name_leads_to(fip->xdir, leaf, held.st_dev, held.st_ino); };
    std::string shown = shown_beside(fip->fname, tmp);
    char *own = fip->fname;
    const char *own_leaf = fip->xname;
    fip->fname = shown.data();
    fip->xname = tmp;
    in_hand_for = own;
    bool opened = xregfile(bp, fip, fd);
    in_hand_for = nullptr;
    fip->fname = own;
    fip->xname = own_leaf;
    if (!opened) {
        // Nothing was written (the reason is named): the old file stays.
        if (is_held(tmp))
            s_unlinkat(fip->xdir, tmp);
        close(hold);
        return false;
    }
    // What is moved into place must be the file the run wrote: another user
    // who may write in the folder can have put another file at the
    // temporary name, or at the file's own once moved. Looked at before the
    // old file goes (which then stays), and at the name afterwards.
    if (!is_held(tmp)) {
        close(hold);
        errno = EEXIST;
        qel_message(56, own);
        return false;
    }
    unlink_busy(fip);
    bool placed = s_renameat(fip->xdir, tmp, fip->xname) == 0;
    if (!placed) {
        qel_message(56, own);
        if (is_held(tmp))
            s_unlinkat(fip->xdir, tmp);
    } else if (!is_held(fip->xname)) {
        errno = EEXIST;  // another file stands at the name now
        qel_message(56, own);
        placed = false;
    }
    close(hold);
    attr_forget_listings();
    return placed;
}

bool makefile(blk *bp, finfo *fip)
{
    if (!stream_possible(bp, fip))
        return false;
    const char *name = fip->fname;
    if (is_namedfork_path(name)) {
        xregfile(bp, fip);
        return false;
    }
    note_dir_change(name);
    struct stat st;
    file_id looked;
    bool absent = found_absent(name);
    bool present = !absent && found_present(name, &st, &looked);
    if (!absent && !present)
        present = s_identify(fip->xdir, fip->xname, &st, &looked) == 0;
    if (!present) {
        bool fresh = absent || errno == ENOENT;
        if (fresh && writers_take_entry(bp, fip))
            return true;
        return xregfile(bp, fip);
    }
    // A file the target held is rewritten in place only where it is one,
    // the very file the look above found, with the owner, group and mode
    // the entry gives already: a link (or anything but a file) at the name
    // is replaced, never written through; so is a file with other names
    // (rewriting it would change them too, outside the target perhaps), and
    // a file that is to get another owner or mode (another user's file, put
    // there perhaps, must not become the entry's). What stands there is
    // looked at through a descriptor of it, and the file opened for writing
    // through that descriptor: another name put there meanwhile changes
    // neither.
    int place = S_ISREG(st.st_mode) && st.st_nlink == 1 ? s_open_entry(fip->xdir, fip->xname) : -1;
    struct stat now;
    file_id id;
    if (place >= 0 && (s_identify(place, "", &now, &id) != 0 || !same_file(id, looked) || !S_ISREG(now.st_mode) ||
                       now.st_nlink != 1)) {
        close(place);
        place = -1;
    }
    if (place < 0) {
        unlink_busy(fip);
        return xregfile(bp, fip);
    }
    // Whether the file can be written is found by opening it: only the
    // open tells that a running program is busy.
    int fd = s_reopen(place, fip->xdir, fip->xname, O_WRONLY);
    int open_errno = errno;
    close(place);
    if (fd >= 0) {
        if (SmartRestoreMatch(name, info.match_level)) {
            close(fd);
            return through_temp_file(bp, fip);
        }
        if (!has_owner_mode(fip, now, S_IFREG)) {
            close(fd);
            unlink_busy(fip);
            return xregfile(bp, fip);
        }
        // Rewritten in place, the file keeps its owner and mode, which are
        // those of the entry: they need not be set again.
        keep_owner_mode = true;
        bool plain = !(fip->fi_flags & (FI_EXTZ | FI_ZLIB | FI_RAWDEV)) &&
                     !(fip->bstatp->bst_mflags & MF_SPARSE) &&
                     (fip->bstatp->bst_mode & S_IFMT) == S_IFREG;
        if (!plain && ftruncate(fd, 0) != 0) {
            qel_message(56, name);
            close(fd);
            keep_owner_mode = false;
            return false;
        }
        fip_expect_overwrite(plain);
        bool made = xregfile(bp, fip, fd);
        fip_expect_overwrite(false);
        keep_owner_mode = false;
        return made;
    }
    errno = open_errno;
    if (errno == ETXTBSY && !flags.QRflag)
        return through_temp_file(bp, fip);
    qel_message(56, name);
    return false;
}

// ---------------------------------------------------------------- helpers

// Moves the file position over a run of zeros not written; where the move
// fails, the zeros are written instead. False when the file takes neither.
static bool pass_gap(finfo *fip, uint64_t *gap)
{
    if (*gap == 0)
        return true;
    if (*gap <= uint64_t(INT64_MAX) && s_lseek(fip->fildes, off_t(*gap), SEEK_CUR) >= 0) {
        *gap = 0;
        return true;
    }
    qel_message(38, fip->fname);
    static const char zeros[4096] = {};
    while (*gap > 0) {
        size_t piece = size_t(std::min<uint64_t>(*gap, sizeof zeros));
        ssize_t w = s_write(fip->fildes, zeros, piece);
        if (w <= 0)
            return false;
        nocachebytes += uint64_t(w);
        *gap -= uint64_t(w);
    }
    return true;
}

int write_sparse(finfo *fip, const char *buf, int n, int last, uint64_t *carried)
{
    const int piece_max = 512;
    // Zero pieces are passed over together: one move of the file position
    // for each run of them, made when data follow, at the file's last piece,
    // or, without a caller to carry the run on, at the end of this call.
    uint64_t own = 0;
    uint64_t *gap = carried ? carried : &own;
    uint64_t skipped = 0;
    int handled = 0;
    // Whether the piece at `at` is one of zeros to pass over (the file's
    // last piece never is: it is written, so the file gets its length).
    auto zero_piece = [&](int at, int *piece) {
        *piece = std::min(n - at, piece_max);
        return !(last && at + *piece >= n) && allnulls(buf + at, size_t(*piece));
    };
    bool stop = false;
    while (handled < n && !stop) {
        // The run of pieces with data (or the file's last piece) from here.
        int from = handled;
        int to = handled;
        for (int piece; to < n && !zero_piece(to, &piece);)
            to += piece;
        if (to > from) {
            if (!pass_gap(fip, gap)) {
                handled -= int(std::min<uint64_t>(*gap, uint64_t(handled)));
                break;
            }
            while (from < to) {
                ssize_t w = s_write(fip->fildes, buf + from, size_t(to - from));
                if (w <= 0) {
                    stop = true;
                    break;
                }
                nocachebytes += uint64_t(w);
                from += int(w);
            }
            handled = from;
            if (stop)
                break;
        }
        // The run of zero pieces that follows.
        for (int piece; to < n && zero_piece(to, &piece); to += piece) {
            *gap += uint64_t(piece);
            skipped++;
        }
        handled = to;
    }
    count_up(einfo.sparse_seeks, skipped);
    if (!carried && !pass_gap(fip, gap))
        handled -= int(std::min<uint64_t>(*gap, uint64_t(handled)));
    return handled > 0 || n == 0 ? handled : -1;
}

int pcreat(const char *path, int mode)
{
    struct stat st;
    bool existed = lstat(path, &st) == 0;
    if (existed) {
        if (access(path, W_OK) != 0)
            return -1;
    } else {
        char dir[1024];
        parent_of(path, dir, sizeof dir);
        if (access(dir, W_OK) != 0)
            return -1;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode_t(mode));
    if (fd >= 0 && !existed)
        (void)fchown(fd, getuid(), getgid());
    return fd;
}
