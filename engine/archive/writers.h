// The writer threads of extraction. A new plain file is taken from the
// archive into memory by the reading loop and handed to a small pool of
// threads, which create it and set its owner, mode, Mac attributes and times
// on the open file while the loop goes on with the next entries. A hard link
// to a file the run made goes to the threads too. The names of one folder
// are all made by one thread (threads creating in one folder wait on each
// other). Everything else stays in the reading loop, which first lets the
// handed-over work finish wherever an entry depends on it: a name or a
// folder with work pending (a link's target among them), a metadata item,
// the end of the run; a hard link waits for its target's work alone.
// A thread never issues a message: it notes the messages of its file, and the
// pass issues them after the file's line and before anything later.
#pragma once

#include <cstdint>

#include <memory>
#include <string>

struct blk;
struct file_id;
struct finfo;
class held_folder;
struct file_hold;
using held_file = std::shared_ptr<file_hold>;

// Starts the threads for a pass (none when the run must stay on one thread);
// writers_stop lets all work finish and issues its messages.
void writers_start();
void writers_stop();
// Takes the entry's data and hands the file over; false (nothing taken)
// when the entry is not one for the threads. The file is made as `leaf` in
// `dir`, the entry's folder held open. The name was found free.
bool writers_take(blk *bp, finfo *fip, const held_folder &dir, const char *leaf);
// Hands over the entry's hard link, to be made beside the loop, as its
// xname in `dir` to `target` in `target_dir`; false (nothing handed over)
// when the threads are not running or the target is not a name within the
// run. The caller vouches that the link's name was found free and that its
// target is a plain file this run made (of identity `id`, held as `hold`
// where that identity does not tell: see file_hold; `lost`: not held, for
// want of descriptors) with the attributes the
// link's entry gives, its work finished. The link
// is made from a descriptor of the target's name checked to be that file,
// or, where nobody but the run's user may write in the target's folder
// (`target_only_run`), by that name, the new name checked after; where the
// name leads elsewhere, none is made or it is taken back, and it is
// refused (message 45).
// Should the file not show those attributes once linked, the loop gives
// them in the link's place, through a descriptor of it.
bool writers_take_link(finfo *fip, const held_folder &dir, const held_folder &target_dir,
                       const std::string &target, bool target_only_run, const file_id &id,
                       const held_file &hold, bool lost);
// Lets all handed-over work finish and issues its messages in order.
void writers_settle();
// Whether any work is in hand.
bool writers_in_hand();
// Whether work is pending on the name of that key hash.
bool writers_pending_at(uint64_t hash);
// ... or in a folder of
// that name or below it (a link's target there). Work on a name above it is
// the chain of folders' to find, as it enters each folder.
bool writers_busy_at(uint64_t hash);
// Lets the work on the name finish: the file made, written, closed and given
// its attributes (work on a name above it or below it: all work). The
// messages of that work are issued in their place, as ever.
void writers_settle_name(const char *name);
// The identity of the file the threads made for the name, where it is the
// last file they settled (the entry in hand's, once writers_settle has let
// its work finish), and the file held where that identity does not tell
// (`lost`: not held, for want of descriptors); false where they made none
// there.
bool writers_made(const char *name, file_id *id, held_file *hold = nullptr, bool *lost = nullptr);
// The number of files handed over so far; with writers_done_before, whether
// every one handed over before that count was reached is written (a folder
// they were made in can have its times set).
uint64_t writers_ticket();
bool writers_done_before(uint64_t ticket);
// Waits until every file handed over before the ticket is written.
void writers_wait_before(uint64_t ticket);
