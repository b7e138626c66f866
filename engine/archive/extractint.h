// What the extraction sources share among themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

struct stat;

struct blk;
struct bstat;
struct finfo;

// The data fork of the last regular entry was kept as newer, so its
// resource fork is kept too.
extern int datafork_skipped;

void parent_of(const char *path, char *out, size_t size);
// A name in the one form the run knows it by, whatever its spelling:
// relative to the current folder, without "." components, doubled or
// trailing slashes, so that "./a//b/", "a/b" and the absolute name of a/b
// inside the current folder give one key. False, errno EPERM, for a name
// with a ".." component or an absolute one outside the current folder.
bool name_key(const char *name, std::string &key);
// Where the key of a name's folder ends in its key (0: the current folder).
size_t parent_end(const std::string &key);
// Whether the overwrite check of this entry found nothing at the name, as
// it does for every file of a fresh copy; asked once, by the step that
// creates the file, so that it need not look again.
bool found_absent(const char *name);
// ... or found something there, and what.
bool found_present(const char *name, struct stat *st);
bool is_rsrc_name(const char *name);
// The owner and group an extracted entry is to have: its own, or with -C
// the run's.
uid_t owner_to_give(const finfo *fip);
gid_t group_to_give(const finfo *fip);
// Whether what was found at the name is of the type given and has the
// owner, group and mode the entry is to give it. An entry with set-id bits
// never counts as having them: a write or a change of owner clears them.
bool has_owner_mode(const finfo *fip, const struct stat &st, mode_t type);
// Whether st, the status of a new name of a file this run made, is that of
// a plain file that shows the owner, group, mode and modification time
// `want` gives (the time is set last, so the rest was set before it).
bool stat_shows(const struct stat &st, const bstat &want);
// Remembers the times of path's directory before extraction changes it.
void note_dir_change(const char *path);

// The folders on the way to the entry in hand (extractdirs.cpp). The
// extraction of an entry begins by entering its folder: the folders it
// leaves are finished, their times set once the files handed to the writer
// threads in them are written.
void folders_enter(const char *name);
// Something other than a folder is made at name, or what was there goes:
// what the run knew of a folder by that name, and below it, is forgotten.
void folders_name_replaced(const char *name);
// The folder name was extracted and is to have these times.
void note_dir_extracted(const char *name, int64_t atime, int64_t mtime);
// The run made the folder name.
void note_fresh_dir(const char *name);
// An entry took name.
void note_taken(const char *name);
// Whether name is free without a look on disk: it lies in a folder this run
// made, and no entry took it yet.
bool known_free(const char *name);
// Whether the folder dir of the entry in hand was found a writable folder
// earlier (1; `plain` tells that it hands down neither its group nor
// permissions of its own), not (0), or is not the folder of the entry in
// hand (-1).
int folder_ready(const char *dir, bool *plain);
void note_folder_ready(const char *dir, bool plain);
// What was looked at on disk is looked at again (a new pass).
void folders_forget_looks();
// Every folder left: all times set.
void folders_finish();
void folders_reset();
// Makes a regular file; true when the entry's file now stands at its name
// (or is on its way there in a writer thread).
bool makefile(blk *bp, finfo *fip);
void reset_extract_files();
// Whether a new plain file of the entry in hand gets the run's own group
// where it is made (its folder was looked at and hands down none).
bool new_file_gets_run_group();
