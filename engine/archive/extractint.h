// What the extraction sources share among themselves.
#pragma once

#include <cstddef>

struct blk;
struct finfo;

// The data fork of the last regular entry was kept as newer, so its
// resource fork is kept too.
extern int datafork_skipped;

void parent_of(const char *path, char *out, size_t size);
// Whether the overwrite check of this entry found nothing at the name, as
// it does for every file of a fresh copy; asked once, by the step that
// creates the file, so that it need not look again.
bool found_absent(const char *name);
bool is_rsrc_name(const char *name);
// Remembers the times of path's directory before extraction changes it.
void note_dir_change(const char *path);
void makefile(blk *bp, finfo *fip);
void reset_extract_files();
// Whether a new plain file of the entry in hand gets the run's own group
// where it is made (its folder was looked at and hands down none).
bool new_file_gets_run_group();
