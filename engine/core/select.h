// Selection of entries: the tests that every pass applies to an entry,
// with the skip reason of a refused one.
#pragma once

struct finfo;

// Skip reasons.
extern const char SKIP_AFILE[];
extern const char SKIP_RMT_FS[];
extern const char SKIP_MNT_FS[];
extern const char SKIP_NON_FS[];
extern const char SKIP_NOT_ROOT_FS[];
extern const char SKIP_XPAT[];
extern const char SKIP_TOO_DEEP[];
extern const char SKIP_EFLAG[];
extern const char SKIP_DIR_EXISTS[];
extern const char SKIP_OVW_DIR[];
extern const char SKIP_OVW_FILE[];
extern const char SKIP_MTIME_NEWER[];
extern const char SKIP_nFLAG[];
extern const char SKIP_oFLAG[];
extern const char SKIP_uFLAG[];
extern const char SKIP_CANT_READ[];
extern const char SKIP_BUG[];
extern const char SKIP_DENIED[];

// 1 when the entry is selected, 0 when refused (skip reason set).
int selected(finfo *fip);
// The file-system tests of the walk (remote, other device with -m, pseudo
// file systems); 1 when none refused the entry.
int misc_select(finfo *fip, int fromdir);
// 1 when the entry is the archive itself (message 209).
int skip_archive_file(finfo *fip);
// 1 when an extracted entry may replace the one on disk (-u letters).
int u_select(finfo *fip);
// A new pass: the archive is looked at again before entries are matched
// against it.
void forget_archive_status();
// Whether selected() reads each entry's backup stamp (-n by backup time).
bool stamp_compared();

// The walk expands the folder at path / is done with it: what lies in it is
// judged with what the folder's own stamp told before this run (a folder
// moved or never archived as it stands is carried whole).
void select_enter_folder(const char *path);
// Whether the folder at path, just judged, is carried whole (its stamp
// says so, for a next pass should this one not complete).
bool select_carries_folder(const char *path);
void select_leave_folder();
// A walk begins: what selected() remembers of the entries of the last one
// is dropped.
void select_begin_walk();

// Set while the walk offers an entry from the command-line tree: exclude
// patterns never refuse the entries the walk starts from.
extern int select_start_entry;

// Confirms the archive's name with the operator where it looks like an
// attempt to quit, names a device (with `askdev`), or would overwrite or
// create something unexpected; 1 to use the name.
int nameconfirm(const char *name, int askdev);
