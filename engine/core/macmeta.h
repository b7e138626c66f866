// Mac OS file metadata: creation time, backup time and Finder information
// carried in an entry's header, and the resource fork carried as a
// metadata item behind a regular file's data.
#pragma once
#include <cstdint>
#include <string>

struct backup_stamp;
struct bstat;
struct finfo;
struct stamp_request;

// Type of a metadata item that holds a resource fork.
constexpr uint32_t MD_RSRC = 1;

// The path of the resource fork of the file at `path`.
std::string fork_path(const char *path);

// The metadata writer of the create pass and the reader of the reading
// passes, as a table so that a pass (or a test) can put its own in place.
// The archive's layer hands in its own as it is loaded.
struct md_io {
    void (*start)(uint32_t type);          // opens an item
    void (*write)(const void *bytes, int length);
    void (*finish)(int last);              // closes the item (end mark)
    int (*read)(void *buffer, int length); // bytes of the current item; 0 at its end
};
extern md_io md_ops;

// Create side: reads the creation time and the Finder information into the
// record and sets its backup time to now.  0, or the failing call's
// result; on failure the record keeps its times.  The stamp on disk is left
// to set_backup_time, once the entry is safely in the archive.
int backup_finder_attributes(const char *path, bstat *rec);
// The same of the regular file open on fd (a descriptor that reads it),
// read through fd alone, so that they are that very file's whatever its
// name leads to meanwhile; also whether it has a fork, which
// backup_metadata then reads through the descriptor the pass holds.
// `names`: the file's attribute names listed through fd (none: listed
// now). A file without a creation time of its own has its birth time as
// the entry's status gave it (fip->birth), else 0: none. 0, or -1 with
// errno.
int backup_file_attributes(finfo *fip, int fd, const std::string *names);
// Sets the record's backup time (whole seconds) on the entry, without
// following a final symbolic link, as the Mac call does: such a stamp tells
// only that the entry was archived once.
int set_backup_time(const char *path, const bstat *rec);
// The backup time of the file at `path` (links followed) into the record;
// 0 when it has none.  Returns the call's result.
int Getbackuptime(const char *path, bstat *rec);
// ... of the entry `name` in the folder held open on dir, no final link
// followed (extraction: what stands at the name is what the entry replaces).
int Getbackuptime(int dir, const char *name, bstat *rec);
// The create pass's view: the stamp of the entry itself (no final link
// followed) into `stamp`, its seconds into the record's backup time.
int Getbackupstamp(const char *path, bstat *rec, backup_stamp *stamp);
// The place a folder's stamp names: a hash of the path it is archived under.
uint64_t backup_place(const char *path);
// The stamp the create pass is to put on an entry now in the archive whole:
// false where it cannot keep one.
bool backup_stamp_request(const finfo *fip, stamp_request *req);
// Puts it on the entry, through fd when the pass holds the file open (-1
// otherwise): 0, 1 when the entry changed since it was looked at (no stamp),
// -1 on failure.
int stamp_backup(int fd, const char *path, const stamp_request &req);
// An entry that did not go into the archive whole is not backed up: a stamp
// an earlier pass left on it is taken off, through fd where the pass holds
// the file open (-1 otherwise).
int unstamp_backup(int fd, const char *path);
// Extraction: sets creation time, backup time and Finder information, on
// the entry at path or on the file held open on `file` (whatever its name
// is by then).
int restore_finder_attributes(const char *path, const bstat *rec);
int restore_finder_attributes(int file, const bstat *rec);

// Saves the entry's resource fork as a metadata item, read through the
// descriptor the pass read the file's data with where it holds one
// (fip->held_fd), else from the file at its name: 1; 0 where the entry was
// found to have none (or is of a kind that keeps none); -1 where it could
// not be read, which is named (message 18).
int backup_metadata(finfo *fip);
// Restores one metadata item of the given type into the file held open on
// `file` (its name `name` in the folder held open on dir: see
// s_open_fork); other types are read and dropped. The item is read to its
// end either way; -1 with errno where the fork could not be stored.
int restore_metadata(int file, int dir, const char *name, uint32_t type);
// Reads the current item to its end; the last result of the reader.
int read_rest();
