// The create pass: writes the archive header, every selected entry (file
// header, data blocks, metadata blocks), the raw devices named with -r, and
// the end block.
#include "create.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "block.h"
#include "blockio.h"
#include "extract.h"
#include "fileinfo.h"
#include "macattr.h"
#include "macmeta.h"
#include "messages.h"
#include "operator.h"
#include "options.h"
#include "patterns.h"
#include "readahead.h"
#include "run.h"
#include "scan.h"
#include "select.h"
#include "signals.h"
#include "streams.h"
#include "syscalls.h"
#include "verbose.h"
#include "walk.h"

sRawDev curr_raw_dev;
md_writer md_write;

void set_raw_geometry(int64_t offset, uint32_t blksize)
{
    curr_raw_dev.Offset = offset;
    curr_raw_dev.BlkSize = (int32_t)blksize;
}

static uint32_t fseq;

uint32_t next_fseq() { return ++fseq; }
void reset_fseq() { fseq = 0; }

static const char a_id_text[] = "qel archiver engine, Linux";
static const char est_info_text[] = "qel archive of 2048-byte blocks";

static bool is_type(const finfo *fip, mode_t type)
{
    return ((mode_t)fip->bstatp->bst_mode & S_IFMT) == type;
}

static bool is_regular(const finfo *fip) { return is_type(fip, S_IFREG); }

// A hard link to an entry archived earlier carries the first name as link
// text; a symbolic link carries its target.
static bool is_hard_link(const finfo *fip)
{
    return fip->lname && !is_type(fip, S_IFLNK);
}

void link_bookkeeping(finfo *fip, struct link **record)
{
    if (record)
        *record = nullptr;
    if (is_type(fip, S_IFLNK)) {
        fip->bstatp->bst_nlink = 1;
        return;
    }
    fip->lname = nullptr;
    if (!is_type(fip, S_IFDIR) && fip->bstatp->bst_nlink > 1) {
        const char *first = add_link(fip, record);
        if (first)
            fip->lname = const_cast<char *>(first);
    }
}

// ---- further names of a file

// The names of a file after the first share its inode, and with it the
// attributes and the backup stamp that archiving the first name read and
// wrote. Where the file has not changed since (its change time is still the
// one the first name was looked at with, or the one that name's own stamp
// left), a further name takes the first name's attributes instead of
// reading them again; its header still states what the system says of the
// name itself.

static int64_t change_ns(const bstat *b)
{
    return b->bst_ctime * 1000000000 + b->bst_ctime_ns;
}

static bool first_name_tells(struct link *rec, const finfo *fip)
{
    if (!rec || !rec->l_whole)
        return false;
    int64_t now = change_ns(fip->bstatp);
    if (now == rec->l_ctime_ns)
        return true;
    int64_t stamped = std::atomic_ref<int64_t>(rec->l_stamped_ns).load(std::memory_order_acquire);
    return stamped != 0 && now == stamped;
}

static void take_first_name_attributes(const struct link *rec, bstat *b)
{
    b->bst_fctime = rec->l_fctime;
    if (rec->l_finder)
        memcpy(b->bst_finderinfo, rec->l_finder, sizeof b->bst_finderinfo);
    else
        memset(b->bst_finderinfo, 0, sizeof b->bst_finderinfo);
    b->bst_btime = (int32_t)s_time(nullptr);
}

// The first name went into the archive whole: what a further name may take.
static void remember_first_name(struct link *rec, const finfo *fip, bool fork)
{
    const bstat *b = fip->bstatp;
    static const unsigned char zeros[sizeof b->bst_finderinfo] = {};
    if (memcmp(b->bst_finderinfo, zeros, sizeof zeros) != 0) {
        rec->l_finder = (unsigned char *)malloc(sizeof zeros);
        if (!rec->l_finder)
            return;  // the further names read their own
        memcpy(rec->l_finder, b->bst_finderinfo, sizeof zeros);
    }
    rec->l_fctime = b->bst_fctime;
    rec->l_fork = fork;
    rec->l_ctime_ns = change_ns(b);
    rec->l_whole = true;
}

bool passed_over(finfo *fip, bool creating)
{
    const char *name = fip->fname;
    if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return true;
    // With -n the walk hands over only the directories that pass the date
    // test, and those go in: new and changed directories reach the target
    // with their owner, mode and times.
    if (is_type(fip, S_IFDIR) && !flags.PPflag && !flags.nflag)
        return true;
    if (creating && flags.Gflag && info.pArchCatFileName &&
        strcmp(name, info.pArchCatFileName) == 0)
        return true;
    return false;
}

void check_intr()
{
    sig_poll();
    if (!SIGINT_flag)
        return;
    markend(&afile);
    ar_close();
    done();
}

void wfile(finfo *fip)
{
    check_intr();
    s_tell_if_proc_went_away();
    if (passed_over(fip, true))
        return;
    if (confirmed("c", fip) && do_write(fip))
        tally_files(fip, 0);
}

// ---- headers

void WriteArchiveHeader(finfo *archive)
{
    blk *bp = ar_seek(0, 0);
    memset(bp, 0, sizeof *bp);
    namesfit(archive);
    ar_hdr *ah = &bp->ah;
    if (flags.QTflag) {
        puttext(ah->a_name, "Qel Test Device-Name");
        puttext(ah->a_id, "Qel Test Id");
        puttext(ah->a_cmdline, "Qel Test Command-Line");
        puthex(ah->a_uid, 0);
        puthex(ah->a_gid, 0);
    } else {
        puthex(ah->a_uid, (uint32_t)info.qel_uid);
        puthex(ah->a_gid, (uint32_t)info.qel_gid);
        puttext(ah->a_name, archive->fname ? archive->fname : "");
        puttext(ah->a_id, a_id_text);
        struct utsname u;
        if (s_uname(&u) == 0) {
            puttext(ah->a_sysname, u.sysname);
            puttext(ah->a_nodename, u.nodename);
            puttext(ah->a_release, u.release);
            puttext(ah->a_version, u.version);
            puttext(ah->a_machine, u.machine);
        }
        puttext(ah->a_cmdline, info.qel_cmdline ? info.qel_cmdline : "");
    }
    memcpy(ah->a_est_info, est_info_text, std::min(sizeof est_info_text, sizeof ah->a_est_info));
    if (info.qel_extz && *info.qel_extz)
        puttext(ah->a_zextern, info.qel_extz);
    archive->flba = 0;
    archive->fseq = 0;
    ar_write(archive, ARMAGIC);
    if (flags.QTflag)
        puttext(bp->hdr.h_name, "Qel Test FileName");
}

// A time field holds a signed 32-bit number of seconds: 1901 to 2038. A
// time outside is stored as the nearest one it holds, and said so.
static void put_time(char (&field)[8], int64_t t, const finfo *fip, const char *which)
{
    int64_t held = std::clamp<int64_t>(t, INT32_MIN, INT32_MAX);
    if (held != t)
        qel_message(283, fip->fname, which);
    puthex(field, uint32_t(int32_t(held)));
}

void bldhdr(blk *bp, finfo *fip)
{
    const bstat *st = fip->bstatp;
    file_hdr *fh = &bp->fh;
    if (fip->lname && fip->bname2)
        puttext(fh->f_lname, fip->bname2);
    if ((fip->fi_flags & (FI_LONGNAME | FI_LONGLINK)) && fip->bname3)
        memcpy(fh->f_xname, fip->bname3, XNAMESIZE);
    memcpy(bp->hdr.h_magic, FHMAGIC, 4);
    puthex(bp->hdr.h_used, 0);

    puthex(fh->f_mode, (uint32_t)st->bst_mode);
    puthex(fh->f_ino, st->bst_ino);
    puthex(fh->f_dev, st->bst_dev);
    puthex(fh->f_rdev, st->bst_rdev);
    puthex(fh->f_nlink, st->bst_nlink);
    puthex(fh->f_uid, st->bst_uid);
    puthex(fh->f_gid, st->bst_gid);
    puthex(fh->f_mflags, (uint32_t)st->bst_mflags);

    bool raw = fip->fi_flags & FI_RAWDEV;
    if (is_regular(fip) || raw) {
        if (fip->fi_flags & (FI_EXTZ | FI_ZLIB)) {
            put64(fh->f_size_lo32, fh->f_size_hi32, fip->zsize);
            put64(fh->f_xsize_lo32, fh->f_xsize_hi32, st->bst_size);
        } else {
            put64(fh->f_size_lo32, fh->f_size_hi32, st->bst_size);
        }
    } else {
        puthex(fh->f_size_lo32, 0);
    }
    put_time(fh->f_atime, flags.QTflag ? st->bst_mtime : st->bst_atime, fip, "access");
    put_time(fh->f_mtime, st->bst_mtime, fip, "modification");
    put_time(fh->f_ctime, st->bst_ctime, fip, "status change");
    puthex(fh->f_fctime, (uint32_t)st->bst_fctime);
    puthex(fh->f_fbtime, (uint32_t)st->bst_btime);
    puthex(fh->f_stflags, st->bst_flags & 0xffff);
    puthex(fh->f_flags, fip->fi_flags);
    memcpy(fh->f_finder, st->bst_finderinfo, sizeof fh->f_finder);
    if (raw) {
        puthex(fh->f_rawblksize, (uint32_t)curr_raw_dev.BlkSize);
        puthex(fh->f_rawoffset, (uint32_t)curr_raw_dev.Offset);
    }
}

static blk *fresh_block()
{
    blk *bp = ar_next();
    memset(bp, 0, sizeof *bp);
    return bp;
}

void WriteFileHeader(finfo *fip)
{
    blk *bp = fresh_block();
    bldhdr(bp, fip);
    fip->flba = 0;
    fip->alba = (uint32_t)ar_tell();
    ar_write(fip, FHMAGIC);
}

// ---- data

// True when the file was modified while it was read (`failed`: its read
// failed, which has been reported).
static bool note_changes(finfo *fip, uint64_t size, bool failed)
{
    if (fip->bytes_done < size) {
        qel_message(19, fip->fname);
        if (fip->bytes_done == 0)
            qel_message(194, fip->fname);
    } else if (fip->bytes_done > size) {
        qel_message(20, fip->fname);
    }
    // A file that was not the size it was stated to be changed, even where
    // its modification time cannot tell (a change in the same tick of the
    // file system's clock as the one before).
    return changed(fip, !failed && fip->bytes_done != size);
}

bool changed(finfo *fip, bool size_changed)
{
    bstat now;
    struct stat read_file;
    if (fip->after_known && !size_changed) {
        now.bst_mtime = fip->after_mtime;
        now.bst_mtime_ns = fip->after_mtime_ns;
        now.bst_ctime = fip->after_ctime;
    } else if (fip->held_fd >= 0 && fstat(fip->held_fd, &read_file) == 0) {
        // The file read, whatever its name leads to now.
        now.bst_mtime = read_file.st_mtime;
        now.bst_mtime_ns = (int32_t)read_file.st_mtim.tv_nsec;
        now.bst_ctime = read_file.st_ctime;
    } else if (fip->held_fd >= 0 || !bstat_path(fip->fname, &now, 0)) {
        if (!size_changed)
            return false;
        now = *fip->bstatp;
    }
    bstat *st = fip->bstatp;
    if (!size_changed && now.bst_mtime == st->bst_mtime && now.bst_mtime_ns == st->bst_mtime_ns)
        return false;  // the record keeps the access time from before the read
    qel_message(128, fip->fname);
    // The message is only information, but the archive's copy is not the
    // file as it was at any one time: the run must not end as if all went
    // well. A warning's count says so without calling the run failed.
    einfo.warnings++;
    // The archive holds a mix of old and new data: the record takes the
    // file's new times, so that nothing rewinds them.
    st->bst_mtime = now.bst_mtime;
    st->bst_mtime_ns = now.bst_mtime_ns;
    st->bst_ctime = now.bst_ctime;
    return true;
}

int wcontents(finfo *fip)
{
    if (fip_open(fip, 'r') < 0)
        return -1;
    uint64_t size = fip->bstatp->bst_size;

    blk *bp = fresh_block();
    bldhdr(bp, fip);
    fip->flba = 0;
    fip->alba = (uint32_t)ar_tell();
    bool in_header = fip->fi_flags & FI_INHDR;
    char *area;
    int room;
    if (in_header) {
        area = bp->fh.f_xname + GetFileDataInXNameOffset(fip);
        room = fip->XNameBufBytesLeft;
    } else {
        ar_write(fip, FHMAGIC);
        fip->flba++;
        bp = fresh_block();
        area = bp->data;
        room = BLKDATASIZE;
    }

    fip->bytes_done = 0;
    progress_setup(fip);
    for (;;) {
        int n = std::max(fip_read(area, room, fip), 0);
        puthex(bp->hdr.h_used, (uint32_t)n);
        ar_write(fip, in_header ? FHMAGIC : DATAMAGIC);
        in_header = false;
        bool end = fip_eof(fip) || fip_error(fip);
        if (end && n < room)
            break;
        fip->flba++;
        bp = fresh_block();
        area = bp->data;
        room = BLKDATASIZE;
        if (end) {
            // The data end on a full block: an empty one marks the end, as
            // every reader takes the first block that is not full as the last.
            ar_write(fip, DATAMAGIC);
            break;
        }
        fip->bytes_done = std::min<uint64_t>(fip_io_total(fip), size);
        progress_update(fip);
    }
    progress_cleanup(fip);
    fip->bytes_done = fip_io_total(fip);
    bool failed = fip_error(fip);
    // The descriptor stays for the backup stamp.
    fip->held_fd = fip->fildes;
    fip->fildes = -1;
    fip_close(fip);
    nocachebytes += fip->bytes_done;

    bool modified = note_changes(fip, size, failed);
    if (fip->fi_flags & (FI_EXTZ | FI_ZLIB)) {
        uint64_t plain_blocks = (size + BLKDATASIZE - 1) / BLKDATASIZE;
        uint64_t stored_blocks = (fip->zsize + BLKDATASIZE - 1) / BLKDATASIZE;
        if (plain_blocks > stored_blocks)
            einfo.eff_bwrites += plain_blocks - stored_blocks;
    }
    // A file modified meanwhile was not archived whole: it gets no backup
    // stamp, so that the next incremental run takes it again.
    return failed || modified || (fip->bytes_done == 0 && size != 0) ? 0 : 1;
}

// ---- preparing a regular file

// Whether the entry is a further name of a file already archived: its data
// and attributes went in under the first name.
static bool further_name_known(const finfo *fip)
{
    return fip->bstatp->bst_nlink > 1 && fip->ident_known &&
           link_known(fip->ident_dev, fip->ident_ino);
}

// Opens the regular file the walk looked at, for its data and everything
// else the archive takes of it, never through a symbolic link and without
// touching its access time where -a asks for that and the system lets us.
// Its status must be the one the record holds: where the walk looked at
// the name rather than through this descriptor, the descriptor's status is
// taken, and where that shows another file at the name now, or the file
// changed since, the entry is the file the descriptor holds, as it shows
// it. `ahead`: the descriptor is the reader threads', through which they
// listed its attribute names. False where it cannot be opened (message 16).
static bool open_regular(finfo *fip, bool *ahead)
{
    if (!fip->read_granted && !file_access(fip->fname, 4, 1))
        return false;
    bool looked_through = false;
    *ahead = ahead_open(fip->fname, &fip->fildes, &fip->noatime, &looked_through);
    if (!*ahead) {
        int how = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
        fip->fildes = flags.aflag ? s_open(fip->fname, how | O_NOATIME, 0) : -1;
        fip->noatime = fip->fildes >= 0;
        if (fip->fildes < 0)
            fip->fildes = s_open(fip->fname, how, 0);
    }
    if (fip->fildes < 0) {
        qel_message(16, fip->fname);
        return false;
    }
    if (looked_through)
        return true;
    struct statx sx;
    if (statx(fip->fildes, "", AT_EMPTY_PATH, ENTRY_STATUS, &sx) != 0 ||
        (sx.stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS) {
        qel_message(16, fip->fname);
        s_close(fip->fildes);
        fip->fildes = -1;
        return false;
    }
    if (!fip_same_status(fip, sx)) {
        fip_take_status(fip, fip->fildes, sx);
        attr_note_not_a_link(fip->fname, sbuf.st_dev, sbuf.st_ino);
        *ahead = false;
    }
    if (!is_regular(fip)) {
        // Something else stands at the name now: it goes in as what it is.
        s_close(fip->fildes);
        fip->fildes = -1;
    }
    return true;
}

int preparefile(finfo *fip)
{
    if (fip->XNameBufBytesLeft > 0 && !flags.QHflag)
        fip->fi_flags |= FI_INHDR;
    else
        fip->fi_flags &= ~FI_INHDR;
    if (!is_regular(fip) || is_hard_link(fip) || fip->fildes < 0)
        return 0;
    int level = info.readcheck_level;
    if (level == 2 || (level == 1 && lock_check(fip, 0, 0))) {
        char first[BLKDATASIZE];
        if (fip_preread(fip, first, sizeof first) < 0) {
            qel_message(18, fip->fname);
            lock_check(fip, 0, 1);
            s_close(fip->fildes);
            fip->fildes = -1;
            return 0;
        }
    }
    set_compress(fip);
    fip_keep_descriptor(fip);
    return 1;
}

void set_compress(finfo *fip)
{
    if (flags.Zflag & 2)
        fip->fi_flags |= FI_ZLIB;
    else
        fip->fi_flags &= ~FI_ZLIB;
    if (z_select(fip->fname))
        fip->fi_flags &= ~FI_ZLIB;
    if (is_regular(fip) && (fip->bstatp->bst_mflags & (MF_ANY | MF_SPARSE)) == (MF_ANY | MF_SPARSE) &&
        !compression_suppressed)
        fip->fi_flags |= FI_ZLIB;
    uint64_t small = flags.QHflag ? BLKDATASIZE : (uint64_t)std::max(fip->XNameBufBytesLeft, 0);
    if (fip->bstatp->bst_size < small)
        fip->fi_flags &= ~FI_ZLIB;
    if (fip->fi_flags & FI_ARCHCAT)
        fip->fi_flags &= ~FI_ZLIB;
    if ((fip->fi_flags & FI_ZLIB) && info.qel_extz && *info.qel_extz)
        fip->fi_flags = (fip->fi_flags & ~FI_ZLIB) | FI_EXTZ;
}

// ---- one entry

static bool named_raw_device(finfo *fip, sSpecifiedRawDev **found)
{
    *found = GetSpecifiedRawDevice(fip, 0);
    return *found != nullptr;
}

static int write_regular(finfo *fip)
{
    sSpecifiedRawDev *rd;
    if (specified_raw_devices && named_raw_device(fip, &rd))
        qel_message(230, fip->fname);
    fip->flba = 0;
    fip->alba = (uint32_t)ar_tell() + 1;
    fip->fseq = next_fseq();
    verbosity(fip);
    return wcontents(fip);
}

static int write_raw_device(finfo *fip, sSpecifiedRawDev *rd)
{
    if (!rd->Accessed) {
        fip->fseq = next_fseq();
        verbosity(fip);
        WriteFileHeader(fip);
        rd->Accessed = true;
    }
    curr_raw_dev = *rd->pRawDev;
    fip->fi_flags |= FI_RAWDEV;
    fip->bstatp->bst_size = (uint64_t)curr_raw_dev.Size;
    fip->fseq = next_fseq();
    verbosity(fip);
    return wcontents(fip);
}

// What becomes of an entry's backup stamp once the entry is in the archive.
enum class stamp_step {
    stamp,     // it went in whole
    keep,      // a further name that went in whole: the first name's is the file's
    take_off,  // it did not go in whole
};

// The entry is in the archive: its backup stamp and the close of the file
// it was read from, by the reader threads if there are any. `rec`: the
// file's record when this is its first name, which learns the change time
// the stamp's own write leaves.
static void finish_entry(finfo *fip, stamp_step step, struct link *rec)
{
    int fd = fip->held_fd;
    fip->held_fd = -1;
    stamp_request req;
    bool stamp = step == stamp_step::stamp && backup_stamp_request(fip, &req);
    if (stamp && rec)
        req.left_ctime_ns = &rec->l_stamped_ns;
    // A stamp an earlier pass left would vouch for what this one could not
    // archive whole (that pass may never have completed): it goes.
    if (step == stamp_step::take_off)
        unstamp_backup(fd, fip->fname);
    if ((fd >= 0 || stamp) && ahead_finish(fd, fip->fname, stamp ? &req : nullptr))
        return;
    if (stamp)
        stamp_backup(fd, fip->fname, req);
    if (fd >= 0 && s_close(fd) < 0)
        qel_message(17, fip->fname);
}

// Files the reader threads could not close.
static void tell_close_failures()
{
    for (const std::string &name : ahead_close_failures())
        qel_message(17, name.c_str());
}

// A further name, opened for its attributes or its fork: the descriptor is
// kept for the fork where it holds the file the walk looked at. False
// where it does not, or cannot be opened: the name changed while it was
// archived (message 128), and goes in with no fork and with what its first
// name gave of the file where it went in whole (`rec`), else with no
// creation time or Finder information.
static bool open_further_name(finfo *fip, const struct link *rec)
{
    int fd = s_open(fip->fname, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, 0);
    struct statx sx;
    if (fd >= 0 && statx(fd, "", AT_EMPTY_PATH, ENTRY_STATUS, &sx) == 0 &&
        fip_same_file(fip, sx)) {
        fip->held_fd = fd;
        return true;
    }
    if (fd >= 0)
        s_close(fd);
    bstat *b = fip->bstatp;
    if (rec && rec->l_whole) {
        take_first_name_attributes(rec, b);
    } else {
        b->bst_fctime = 0;
        memset(b->bst_finderinfo, 0, sizeof b->bst_finderinfo);
    }
    fip->attrs_through_fd = true;
    fip->has_fork = false;
    qel_message(128, fip->fname);
    einfo.warnings++;
    return false;
}

// Reads the entry's creation time and Finder information (and, of a
// regular file, whether it has a fork) and sets its backup time to now.
// Those of a regular file come through the descriptor its data are read
// with (`names`: its attribute names, where the reader threads listed them
// through it), a further name's from its first name where that tells them
// (`rec`; `told`), else through a descriptor of the name; anything else's
// by its name. False where they could not be read; the record then keeps
// the backup time it had.
static bool read_attributes(finfo *fip, struct link *rec, bool told, const std::string *names)
{
    bool read;
    if (fip->fildes >= 0) {
        read = backup_file_attributes(fip, fip->fildes, names) == 0;
        if (!read)
            qel_message(18, fip->fname);
    } else if (is_hard_link(fip) && is_regular(fip)) {
        if (told)
            take_first_name_attributes(rec, fip->bstatp);
        // Every name of a file carries its fork, read from the very file.
        if (told && !rec->l_fork)
            return true;
        if (!open_further_name(fip, rec))
            return told;
        if (told) {
            fip->attrs_through_fd = true;
            fip->has_fork = true;
            return true;
        }
        read = backup_file_attributes(fip, fip->held_fd, nullptr) == 0;
        if (!read)
            qel_message(18, fip->fname);
    } else if (told) {
        take_first_name_attributes(rec, fip->bstatp);
        return true;
    } else {
        read = backup_finder_attributes(fip->fname, fip->bstatp) == 0;
    }
    if (!read && !stamp_compared())
        Getbackuptime(fip->fname, fip->bstatp);  // the record keeps the stamp it had
    return read;
}

bool do_write(finfo *fip)
{
    tell_close_failures();
    // A regular file is opened before anything is read of it: its status,
    // data, fork, Finder information and creation time then all come
    // through that descriptor, from the very file whose data are archived,
    // whatever its name leads to meanwhile.
    bool ahead = false;
    if (is_regular(fip) && !further_name_known(fip) && !open_regular(fip, &ahead))
        return false;
    struct link *rec;
    link_bookkeeping(fip, &rec);
    bool further = is_hard_link(fip);
    if (further && fip->fildes >= 0) {
        // Its status, taken anew, is that of a file archived before.
        s_close(fip->fildes);
        fip->fildes = -1;
    }
    if (flags.vflag >= 9)
        QFA_update(afile.fildes);
    std::string names;
    bool names_through_fd = false;
    bool have_names = ahead_names(fip->fname, &names, &names_through_fd);
    if (have_names && !names_through_fd)
        attr_note_names(fip->fname, names.data(), names.size());
    bool told = further && first_name_tells(rec, fip);
    bool attributes_read =
        read_attributes(fip, rec, told, have_names && names_through_fd && ahead ? &names : nullptr);
    if (!namesfit(fip)) {
        if (fip->fildes >= 0)
            s_close(fip->fildes);
        fip->fildes = -1;
        finish_entry(fip, stamp_step::keep, nullptr);
        return false;
    }
    bool prepared = preparefile(fip);
    // -1: nothing of the entry reached the archive; 0: it did, but its data
    // could not all be read; 1: written whole.
    int result;
    sSpecifiedRawDev *rd = nullptr;
    if (is_regular(fip) && !is_hard_link(fip)) {
        result = prepared ? write_regular(fip) : -1;
    } else if ((is_type(fip, S_IFCHR) || is_type(fip, S_IFBLK)) && specified_raw_devices &&
               named_raw_device(fip, &rd)) {
        result = write_raw_device(fip, rd);
    } else {
        fip->fseq = next_fseq();
        verbosity(fip);
        WriteFileHeader(fip);
        result = 1;
    }

    int fork = 0;
    if (result >= 0 && (!told || rec->l_fork)) {
        md_write.fip = fip;
        fork = backup_metadata(fip);
    }
    // Only what was read has an access time to put back. The stamp comes
    // last: putting a time back moves the change time, which the stamp's
    // own time must not be earlier than.
    bool read = (prepared && is_regular(fip) && !is_hard_link(fip)) || rd != nullptr;
    if (flags.aflag && !fip->noatime && read)
        reset_times(fip, fip->held_fd);
    // Only an entry that reached the archive whole counts as backed up, so
    // that the next incremental run takes the others again. The stamp is
    // the file's, not the name's: the first name's vouches for what went
    // into the archive under it, and a change to the file since makes it
    // vouch no longer, so a further name leaves it as it is. (Stamped again
    // under a further name, a file whose first name did not go in whole
    // would be vouched for.)
    bool whole = result == 1 && attributes_read && fork >= 0;
    bool first = rec && !further;
    if (first && whole)
        remember_first_name(rec, fip, fork > 0);
    finish_entry(fip, !whole ? stamp_step::take_off : further ? stamp_step::keep : stamp_step::stamp,
                 first ? rec : nullptr);
    return result >= 0;
}

// ---- metadata items

void write_md_start(uint32_t type)
{
    md_write.kind = type;
    md_write.block = nullptr;
    md_write.used = 0;
    md_write.fip->flba = (uint32_t)-1;
}

void write_md(const void *bytes, int length)
{
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    while (length > 0) {
        if (md_write.block && md_write.used == MD_PAYLOADSIZE)
            write_md_block(0);
        if (!md_write.block) {
            md_write.block = fresh_block();
            md_write.used = 0;
        }
        int n = std::min(length, MD_PAYLOADSIZE - md_write.used);
        memcpy(reinterpret_cast<char *>(md_write.block) + MD_PAYLOAD_OFFSET + md_write.used, p, n);
        md_write.used += n;
        p += n;
        length -= n;
    }
}

void write_md_block(int last)
{
    blk *bp = md_write.block;
    if (!bp)
        return;
    puthex(bp->hdr.h_used, (uint32_t)md_write.used);
    puthex(bp->mh.m_type, md_write.kind);
    puthex(bp->mh.m_last, (uint32_t)last);
    md_write.fip->flba++;
    ar_write(md_write.fip, MDMAGIC);
    md_write.block = nullptr;
}

// Resource forks go into the archive, and come out of it, as its metadata
// items.
[[maybe_unused]] static const bool md_ops_handed_in =
    (md_ops = {write_md_start, write_md, write_md_block, read_md}, true);

// ---- end, catalogue, raw devices, name lists

void markend(finfo *archive)
{
    blk *bp = fresh_block();
    archive->flba = 0;
    archive->fseq = 0;
    ar_write(archive, EOAMAGIC);
    einfo.done_writing = 1;
    einfo.last_alba_written = (int32_t)gethex(bp->hdr.h_alba);
}

void WriteArchCatToArchive()
{
    static bstat st;
    static finfo cat;
    finfo_init(&cat, info.pArchCatFileName, &st);
    if (!fipstat(&cat, 1))
        return;
    cat.fi_flags |= FI_ARCHCAT;
    if (do_write(&cat))
        tally_files(&cat, 0);
}

void WriteUnArchivedRawDevices(entry_handler handler)
{
    for (sSpecifiedRawDev *rd = specified_raw_devices; rd; rd = rd->Next) {
        if (rd->Accessed)
            continue;
        rd->Accessed = true;
        static bstat st;
        static finfo f;
        static char name[1024];
        copyname(name, rd->pRawDev->Name);
        finfo_init(&f, name, &st);
        if (file_access(name, 4, 1) && fipstat(&f, 1))
            handler(&f);
    }
}

void filter(entry_handler handler)
{
    static char name[1024];
    static bstat st;
    static finfo f;
    while (nextname(name, sizeof name)) {
        finfo_init(&f, name, &st);
        if ((flags.QXflag || flags.Xflag) && !xpat_select(name))
            f.skip_reason = SKIP_XPAT;
        else if (!file_access(name, 4, 1))
            f.skip_reason = SKIP_CANT_READ;
        if (f.skip_reason) {
            print_skip_msg(&f);
            continue;
        }
        if (fipstat(&f, 1))
            handler(&f);
    }
}

// ---- the pass

void create()
{
    qel_mode = 'c';
    reset_fseq();
    forget_archive_status();
    compression_suppressed = 0;
    reload("archive creation");
    ar_open();

    sig_handler saved[2];
    sig_push(saved);
    sig_catch();
    ahead_start();

    WriteArchiveHeader(&afile);
    if (flags.Gflag && info.pArchCatFileName)
        WriteArchCatToArchive();
    if (flags.PFflag)
        filter(wfile);
    else
        tree_walk(wfile);
    if (specified_raw_devices)
        WriteUnArchivedRawDevices(wfile);

    ahead_stop();
    tell_close_failures();
    markend(&afile);
    sig_pop(saved);
    if (!flags.lflag)
        unresolved();
    free_list();
    ar_close();
}
