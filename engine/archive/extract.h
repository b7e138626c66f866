// Extraction: the wanted entries of an archive rebuilt in the file system
// below the current directory, with owner, mode, times and metadata.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct blk;
struct finfo;

void extract();
void xfile(blk *bp, finfo *fip);

// The tests before an entry is written.
int PassesExtractionConditions(finfo *fip);
int extract_allowed(finfo *fip);
int overwrite_it(finfo *fip);

void do_extract(blk *bp, finfo *fip);
// Writes a file's data and attributes; false when it could not be opened.
// Into fd, a descriptor of the file open for writing, where the caller
// opened it; else into a file created anew at the entry's name (a raw
// device's contents into the device there).
bool xregfile(blk *bp, finfo *fip, int fd = -1);
// The run ends while the pass takes a file's data from the archive: the
// file gets what arrived, its owner and mode, and message 19 names it (a
// temporary file standing in for another is removed instead).
void extract_abandon();
// The file whose resource fork the pass is restoring from a metadata item
// (null once the item is read): a run that ends meanwhile names the fork.
void extract_fork_in_hand(const char *name);
void xrawfile(blk *bp, finfo *fip);
// Entries of old archives compressed by the external compressor need it
// found (messages 88 and 258 when it is not).
bool old_compressor_ready(blk *bp, finfo *fip);

// Whether the entry the reading loop handled last was written to disk (its
// metadata items are restored only then).
bool entry_was_extracted();
// Restores a metadata item of that entry (its type as the item's header
// gives it) into the file the run made for it, through a descriptor of that
// very file; where the entry's name no longer leads to it, nothing is
// written and the item is named (message 16). The caller reads what is left
// of the item.
void extract_metadata(finfo *fip, uint32_t type);
// Puts the times of the directories that extraction changed back (the
// archived times for extracted directories, the earlier times for the
// others); the pass calls it at its end and before an interrupt ends it.
void extract_finish();
// The run ends before the pass does (a limit, a signal, an error it cannot
// go on after): the run's private folders go, with what is in them, by
// until_ms of the monotonic clock (0: no limit), and any left is named in
// the remove log; with `times`, the folders whose times only waited for
// the writer threads then get them, if time is left.
void extract_leave(long until_ms, bool times);

// Whether an entry name may be written: no ".." component, an absolute name
// only inside the current directory, and no symbolic link (nor anything
// but a directory) among the existing components above the entry.  On
// refusal errno tells why. The folder of the name becomes the one of the
// entry in hand, held open as far as it is there.
bool name_stays_inside(const char *name);

// 0 unchanged, 1 shortened, -1 no free short name.
int shorten_name(char *name, int is_dir);

// Busy files and temporary names. unlink_busy removes what stands at the
// entry's name (a busy program's file gets a second name, "DELETE.XXXXXX",
// removed once the entry is made): 0, or -1.
int unlink_busy(finfo *fip);
void remove_dummy_link();
// Appends a second name that could not be removed to the remove log (a
// heading first, once per run).
void log_removal(const char *name);
// A new, exclusively created file "DELETE.XXXXXX" in the folder held open
// on dir; its descriptor, or -1. buf receives its name there (1024 bytes).
int MakeTempFile(char *buf, int dir);

// Attributes of an extracted entry, and the helpers other passes share.
// They are given through fd, a descriptor of what the run made for the
// entry (one it wrote through, or one that marks its place): only that
// file gets them, whatever its name leads to by then. `times`: false for a
// file whose data did not all arrive, which keeps the time of its
// extraction instead of the archived one. `owner_mode`: false where the
// entry already has the owner and mode it is to have. `open_to`: bits its
// mode is given for the moment beside its own (a folder the run's user is
// to make entries in).
void attributes(finfo *fip, int fd, bool times = true, bool owner_mode = true, mode_t open_to = 0);
// The entry's archived times, and its owner (the run's with -C), on what fd
// holds open.
int reset_access_mod_times(const finfo *fip, int fd);
int file_chown(const finfo *fip, int fd, uint32_t uid, uint32_t gid);
void reset_times(finfo *fip, int fd = -1);
// Writes a sparse file's data, passing over pieces of zeros. `gap` (when
// given) carries a run of zeros not yet passed over from one call to the
// next, so that a run spread over many calls costs one move; the file's
// last piece (`last`) is always written, so that the file gets its length.
int write_sparse(finfo *fip, const char *buf, int n, int last, uint64_t *gap = nullptr);
int pcreat(const char *path, int mode);

// Back to a fresh state (tests run many passes in one process).
void reset_extract();
