// The Mac OS X attribute calls, kept in extended attributes of the "user"
// namespace:
//   user.qel.btime       backup time as "seconds:inode"; a stamp whose inode
//                        is not the file's counts as never backed up, so a
//                        copy made by another tool is not mistaken for one.
//                        The create pass writes "seconds:inode:nanoseconds:
//                        changedseconds:changednanoseconds", and on a
//                        folder ":place" too (see backup_stamp)
//   user.qel.crtime      creation time, decimal seconds (read falls back to
//                        the file system's birth time; 0 is none, and is
//                        never written)
//   user.qel.finderinfo  32 bytes, removed when all zero
//   user.qel.rsrc        the resource fork
// Where user attributes cannot be set nothing is stamped, so an incremental
// run copies everything: slow, never wrong. Overlay file systems are never
// stamped, since a stamp there would land on a copied-up file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <sys/types.h>

struct attrlist {
    uint16_t bitmapcount;
    uint16_t reserved;
    uint32_t commonattr;
    uint32_t volattr;
    uint32_t dirattr;
    uint32_t fileattr;
    uint32_t forkattr;
};

#define ATTR_BIT_MAP_COUNT 5
#define ATTR_CMN_CRTIME 0x00000200u
#define ATTR_CMN_BKUPTIME 0x00002000u
#define ATTR_CMN_FNDRINFO 0x00004000u
#define FSOPT_NOFOLLOW 0x00000001u

// Times travel as 32-bit seconds and nanoseconds.
struct attr_timespec {
    int32_t tv_sec;
    int32_t tv_nsec;
};

// Names are reached from the current folder (AT_FDCWD), or from a folder
// held open: `dir` is its descriptor and the name lies in it, so that no
// symbolic link on the way is followed (the name itself is followed only
// where `options` or `follow` ask). An empty name with a descriptor is the
// file held open on it, whatever its name now is: a descriptor of a file,
// or one that only marks its place (O_PATH).
//
// Reads the common attributes named in al into buf: a 32-bit length word,
// then each attribute in ascending order of its bit. 0, or -1 with errno.
int getattrlist(const char *path, struct attrlist *al, void *buf, size_t size,
                unsigned long options);
int getattrlist(int dir, const char *path, struct attrlist *al, void *buf, size_t size,
                unsigned long options);
// Sets the attributes named in al from buf (in ascending order of their
// bits, no length word). 0, or -1 with errno.
int setattrlist(const char *path, struct attrlist *al, void *buf, size_t size,
                unsigned long options);
int setattrlist(int dir, const char *path, struct attrlist *al, void *buf, size_t size,
                unsigned long options);

// The resource fork of a regular file: rsrc_get with buf none returns its
// length; rsrc_set of an empty fork removes it.
ssize_t rsrc_get(const char *path, void *buf, size_t size);
ssize_t rsrc_get(int dir, const char *path, void *buf, size_t size);
int rsrc_set(const char *path, const void *buf, size_t len);
int rsrc_set(int dir, const char *path, const void *buf, size_t len);

// Where attributes are kept: the file system, or memory for tests on file
// systems without user attributes.
// Each call takes the folder the path is reached from (AT_FDCWD, or a
// folder held open).
struct attr_backend {
    ssize_t (*get)(int dir, const char *path, const char *name, void *buf, size_t size, int follow);
    int (*set)(int dir, const char *path, const char *name, const void *value, size_t size,
               int follow);
    int (*remove)(int dir, const char *path, const char *name, int follow);
    int (*stampable)(int dir, const char *path, int follow);
    // The names of a file's attributes, each ended by a NUL, as listxattr
    // gives them; none where a backend cannot list (each name is then
    // read on its own).
    ssize_t (*list)(int dir, const char *path, char *buf, size_t size, int follow);
};
extern const attr_backend attr_system_backend;
extern const attr_backend attr_memory_backend;
void attr_use_backend(const attr_backend *backend);
void attr_memory_clear();
// The calls remember which attributes the last path asked about has. Code
// that replaces or removes a file by other means forgets that with
// attr_forget_listings; code that has just created a file at path tells so
// with attr_note_new_file, which spares looking for attributes it cannot
// have yet. A listing names its path by the folder descriptor it was
// reached from: code that closes such a descriptor forgets the listings
// too, since the number may come back for another folder.
void attr_forget_listings();
// The calls that follow are about a new entry at path: what was known of
// the name is forgotten, unless the caller has just noted it.
void attr_begin_entry(const char *path);
void attr_note_new_file(const char *path);
void attr_note_new_file(int dir, const char *path);
// Tells that path was just found to be no symbolic link, but the file of
// the given device and inode: reads that follow links and reads that do not
// share one listing, and a backup stamp names that inode without a stat
// (were the file replaced meanwhile, the new one counts as not backed up).
void attr_note_not_a_link(const char *path, dev_t dev, ino_t ino);
void attr_note_not_a_link(int dir, const char *path, dev_t dev, ino_t ino);
// After attr_note_not_a_link: the attribute names the caller listed on the
// file (each ended by a NUL), which spares listing them again.
void attr_note_names(const char *path, const char *names, size_t len);
// After attr_note_not_a_link: the birth time the caller's stat gave (known
// false: the file system keeps none), used where a file has no creation
// time of its own.
void attr_note_birth(const char *path, bool known, int64_t seconds);

// Whether the attributes live in the file system (not in memory for tests).
bool attr_backend_is_system();
// Tests: the system backend reaches names in a folder held open the way a
// kernel without the attribute calls relative to a folder must.
void attr_pretend_no_at_calls(bool pretend);
// A file the caller has just created and holds open on fd gets its creation
// time (none when 0) and Finder information (none when all zero), without a
// backup stamp (a stamp of 0 is the same as none). Safe from any thread: it keeps no
// listing. 0, or -1 with errno.
int attr_restore_new_file(int fd, int32_t crtime, const unsigned char finderinfo[32]);

// The birth time a status gave of a file (known false: the file system
// keeps none).
struct attr_birth {
    bool known;
    int64_t seconds;
};
// The creation time and Finder information of the file open on fd (a
// descriptor that reads it), as getattrlist gives them of a name, and
// whether it has a resource fork: all read through fd alone, so that they
// are that very file's whatever its name leads to meanwhile. `names`: the
// attribute names listed through fd (none: listed now). A file without a
// creation time of its own has its birth time (from a status taken through
// fd), else 0, which stands for none. 0, or -1 with errno.
int attr_read_open_file(int fd, const char *names, size_t len, const attr_birth &birth,
                        int32_t *crtime, unsigned char finderinfo[32], bool *fork);

// The backup stamp as the create pass leaves it. Writing it moves the
// file's change time, which the file system takes from its own clock: on
// Linux the kernel's coarse clock, which moves on in ticks (one jiffy). So
// the stamp records, besides the moment it was written, the first change
// time that counts as a change since (a rename, a move, a new mode or
// owner): the start of the coarse clock's next tick; where that clock lags
// so far behind that the file system dates the stamp's own write later (by
// a finer clock), the moment just after the write. Only a change that the
// file system dates before that can pass unseen. A folder's stamp
// also holds a hash of the path it was archived under, so that a folder
// moved or renamed with all that is below it is known by its new path, and
// ends in ":c" where the pass carried the folder whole (moved, or never
// archived as it stands): should that pass not complete, the next one
// carries it whole again.
// Stamps of earlier builds ("seconds:inode", and
// "seconds:inode:nanoseconds[:place]", which compared the change time with
// another clock) tell only that the file was archived once.
enum { STAMP_NONE, STAMP_EARLIER, STAMP_TIMED };
struct backup_stamp {
    int kind;
    int64_t seconds;
    int32_t nanoseconds;
    // STAMP_TIMED: the first change time that counts as a change since.
    int64_t changed_from_seconds;
    int32_t changed_from_nanoseconds;
    bool has_place;
    uint64_t place;
    bool carried;
};
// The stamp of the entry at path, no final link followed (a stamp naming
// another inode is none). 0, or -1 when the path is not there.
int attr_read_backup_stamp(const char *path, backup_stamp *stamp);

// What a stamp of the create pass vouches for: the entry's inode, the change
// time it had when the pass looked at it, and a folder's place.
struct stamp_request {
    uint64_t ino;
    int64_t ctime_sec;
    int32_t ctime_nsec;
    bool has_place;
    uint64_t place;
    bool carried;  // a folder the pass carries whole
    // Where to put, once the stamp is written and vouches for the file, the
    // change time its write left (nanoseconds, stored through
    // std::atomic_ref: another thread may read it meanwhile); none: not asked.
    int64_t *left_ctime_ns = nullptr;
};
// Fills the inode of the entry at path (just looked at by the caller, see
// attr_note_not_a_link) into req; false where the entry cannot keep a stamp.
bool attr_prepare_stamp(const char *path, mode_t mode, stamp_request *req);
// Stamps the file the caller holds open on fd (none: -1) at path, unless its
// change time moved since it was looked at: then nothing is written, so that
// the next incremental run takes it again. A stamp whose own write dated
// the file from its first change time on is written again, and one that
// still cannot vouch for the file, or that a change by another process
// followed at once, is taken off (the next run takes the file again).
// 0 stamped, 1 changed, -1 with errno.
int attr_stamp(int fd, const char *path, const stamp_request &req);
// The same through fd alone, on the system backend: safe from any thread
// (it keeps no listing).
int attr_stamp_open_file(int fd, const stamp_request &req);
// The same of the entry at path (no final link followed), on the system
// backend: safe from any thread (it keeps no listing; what the calls above
// noted of path may then be out of date).
int attr_stamp_path(const char *path, const stamp_request &req);
// Takes the stamp off the entry at path (no final link followed), so that
// the next incremental run takes it again. 0 also where there was none or
// the entry cannot keep one; -1 with errno.
int attr_unstamp(const char *path);
// The same of the file open on fd.
int attr_unstamp_open_file(int fd);
