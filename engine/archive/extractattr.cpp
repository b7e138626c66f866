// Owner, mode, Finder attributes and times of an extracted entry, and the
// time reset that the create and compare passes share.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "extract.h"
#include "extractint.h"
#include "fdpath.h"
#include "fileinfo.h"
#include "macattr.h"
#include "macmeta.h"
#include "messages.h"
#include "options.h"
#include "syscalls.h"

int file_chown(const finfo *fip, int fd, uint32_t uid, uint32_t gid)
{
    if (flags.Cflag) {
        uid = uint32_t(info.qel_uid);
        gid = uint32_t(info.qel_gid);
    }
    int rc = s_lchownat(fd, "", uid_t(uid), gid_t(gid));
    if (rc != 0)
        qel_message(42, fip->fname);
    return rc;
}

uid_t owner_to_give(const finfo *fip)
{
    return flags.Cflag ? uid_t(info.qel_uid) : uid_t(fip->bstatp->bst_uid);
}

gid_t group_to_give(const finfo *fip)
{
    return flags.Cflag ? gid_t(info.qel_gid) : gid_t(fip->bstatp->bst_gid);
}

bool has_owner_mode(const finfo *fip, const struct stat &st, mode_t type)
{
    mode_t mode = mode_t(fip->bstatp->bst_mode);
    return (st.st_mode & S_IFMT) == type && !(mode & 06000) && st.st_uid == owner_to_give(fip) &&
           st.st_gid == group_to_give(fip) && (st.st_mode & 07777) == (mode & 07777);
}

bool stat_shows(const struct stat &st, const bstat &want)
{
    return S_ISREG(st.st_mode) && st.st_uid == want.bst_uid && st.st_gid == want.bst_gid &&
           (st.st_mode & 07777) == mode_t(want.bst_mode & 07777) &&
           st.st_mtim.tv_sec == want.bst_mtime;
}

int reset_access_mod_times(const finfo *fip, int fd)
{
    struct timespec times[2] = {};
    times[0].tv_sec = fip->bstatp->bst_atime;
    times[1].tv_sec = fip->bstatp->bst_mtime;
    int rc = s_lutimensat(fd, "", times);
    if (rc != 0 && errno != ENOENT && errno != ENOTSUP && errno != EOPNOTSUPP &&
        flags.vflag >= 4 && flags.vflag <= 8)
        qel_message(43, fip->fname);
    return rc;
}

// The creation time and Finder information given through fd, as the file's
// owner where its mode keeps that owner from writing them (give_as_owner).
static int finder_attributes_through(int fd, const bstat *st)
{
    return give_as_owner(
        fd, [&] { return restore_finder_attributes(fd, st); },
        [&](mode_t mode) { return s_lchmodat(fd, "", mode); });
}

// The creation time and Finder information of the entry, given through fd;
// a file held open only as a place, which only its entry in /proc reaches
// by the attribute calls, is opened by its name where /proc is not mounted
// (s_reopen). What could not be given is named (finder_loss_message).
static void give_finder_attributes(const finfo *fip, int fd, const bstat *st)
{
    int rc = finder_attributes_through(fd, st);
    if (rc != 0 && errno == EBADF && fip->xname != nullptr)
        rc = on_opened(s_reopen(fd, fip->xdir, fip->xname, O_RDONLY),
                       [&](int opened) { return finder_attributes_through(opened, st); });
    int msgno = rc == 0 ? 0 : finder_loss_message(errno, st->bst_finderinfo);
    if (msgno == 0)
        return;
    s_tell_if_place_only(errno);
    qel_message(msgno, fip->fname);
}

int finder_loss_message(int err, const unsigned char (&finderinfo)[32])
{
    static const unsigned char none[sizeof finderinfo] = {};
    if (err != ENOTSUP)
        return 285;
    return memcmp(finderinfo, none, sizeof none) != 0 ? 279 : 0;
}

void attributes(finfo *fip, int fd, bool times, bool owner_mode, mode_t open_to)
{
    bstat *st = fip->bstatp;
    const char *name = fip->fname;
    bool link = S_ISLNK(st->bst_mode);
    bool restricted = info.qel_uid != 0 || flags.Cflag;
    if (restricted && st->bst_uid != uint32_t(info.qel_uid) && (st->bst_mode & 04000)) {
        st->bst_mode &= ~04000;
        qel_message(21, name);
    }
    if (restricted && st->bst_gid != uint32_t(info.qel_gid) && (st->bst_mode & 02000)) {
        st->bst_mode &= ~02000;
        qel_message(22, name);
    }
    // A symbolic link keeps its owner and times too (on the link itself,
    // which fd marks); it has no mode of its own.
    if (owner_mode) {
        file_chown(fip, fd, st->bst_uid, st->bst_gid);
        if (!link && s_lchmodat(fd, "", mode_t(st->bst_mode & 07777) | open_to) != 0)
            qel_message(41, name);
    }
    // The file system keeps user attributes on files and folders only: a
    // link, device or pipe would refuse them.
    mode_t type = mode_t(st->bst_mode) & S_IFMT;
    if (!attr_backend_is_system() || !(link || type == S_IFIFO || type == S_IFCHR || type == S_IFBLK || type == S_IFSOCK))
        give_finder_attributes(fip, fd, st);
    if (times)
        reset_access_mod_times(fip, fd);
    // What the attribute calls noted of the descriptor goes with it: its
    // number may come back for another file.
    attr_forget_listings();
}

void reset_times(finfo *fip, int fd)
{
    if (!flags.aflag)
        return;
    if (fip == nullptr || fip->fname == nullptr || fip->bstatp == nullptr) {
        qel_message(34, "reset_times");
        return;
    }
    const bstat *st = fip->bstatp;
    if (S_ISLNK(st->bst_mode))
        return;
    if ((st->bst_mflags & 0x09) == 0x09)
        return;  // read-only media
    // Reading changed only the access time; the modification time is left
    // as it is, so that a change made meanwhile is never hidden.
    struct timespec ts[2] = {{st->bst_atime, st->bst_atime_ns}, {0, UTIME_OMIT}};
    if (fd >= 0)
        futimens(fd, ts);  // the file read, whatever its name leads to now
    else
        utimensat(AT_FDCWD, fip->fname, ts, AT_SYMLINK_NOFOLLOW);
}
