// What the pieces of a clone run share: the facts of the run in hand,
// remembered when it starts (the pop-ups may change before it ends), the
// marker files and the last-clone stamp, the privileged commands, the
// services the run pauses and restores, and the one way the engine pipe's
// output is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "EngineMessages.h"

namespace fw {
class Shell;
}

namespace clonerun {

struct Run {
  // The source volume's name as the pop-up showed it at the start: it names
  // the markers of this run.
  std::string sourceName;
  // The target volume's name as its pop-up showed it, and what told the
  // volume itself when the engines started (empty when it cannot be told).
  std::string targetName;
  std::string targetIdentity;
  bool incremental = false;
  // Where the create side's shell leaves that side's exit status, and where
  // that side's messages go (its standard output is the archive).
  std::string statusFile;
  std::string messagesFile;
  // Counts the runs, so that output of an ended run is not shown over the
  // completion's texts.
  uint64_t generation = 0;
  // The extract side reported the opened archive ("archive ID ="): the
  // stream arrived.
  bool archiveSeen = false;
  // The newest engine output, for the dialog of a failed run.
  std::string tail;
  // Kilobytes in use on the target just before the engines started: the
  // measure of a full clone's progress counts only what was added to them.
  uint64_t targetUsedAtStart = 0;
  // The engines' warnings and errors so far.
  EngineMessages messages;
};

Run &CurrentRun();

// Starts the facts of a new run and forgets those of the last one.
void BeginRun(const std::string &sourceName, bool incremental);
// Removes the run's status and messages files.
void EndRun();

// The folder the run's status and messages files are made in, and whether a
// name is one such a file gets ("qelclone-status-" or "qelclone-messages-"
// and the six characters that make it unique).
std::string RunFileFolder();
bool IsRunFileName(const std::string &name);

// The marker files of a source and the last-clone stamp, in the system
// folders (which a platform setting may move for tests).
//
// A marker is "QCMarker-" and the source's name. A name too long for that to
// be a file name keeps as much of its start as fits and ends in a hash of the
// whole name, so that the same source always finds the same marker.
std::string MarkerName(const std::string &sourceName);
// The same rule for any prefix.
std::string SourceFileName(const std::string &prefix, const std::string &sourceName);
bool IsMarkerName(const std::string &name);
std::string TmpMarker(const std::string &sourceName);
// The folder that holds the "/tmp/" markers.
std::string TmpMarkerFolder();
std::string EtcMarker(const std::string &sourceName);
std::string EtcFolder();
std::string LastCloneStamp();

// Creates the "/tmp/" marker of the run, or renews its time, without
// following a link; false when something else stands at its name.
bool TouchTmpMarker(const std::string &path);
// Writes into the "/tmp/" marker of a run that completed the moment it
// completed, keeping the marker's time (the run's start): the next
// incremental update trusts no backup stamp written after that moment, so
// that what a later run stamped but never finished is carried again. False,
// and nothing written, when the marker is not a plain file of this user or
// the write failed.
// The text written goes to `written` when one is given.
bool RecordCompletion(const std::string &path, std::string *written = nullptr);
// The record of which target the run whose marker is in "/etc/" wrote:
// "QCTarget-" and the source's name (shortened as a marker's is), beside
// the marker.
std::string TargetRecordPath(const std::string &sourceName);
// Removes the "/tmp/" marker of a run that did not complete (as the user).
void RemoveTmpMarker(const std::string &sourceName);
// Whether the "/tmp/" marker is a plain file of this user with no other
// name, and may be moved into the system folder.
bool MarkerMayMove(const std::string &path);

// The privilege refresh: the password reaches sudo on its standard input,
// never on a command line or in the log.
void RefreshPrivileges();
// A privileged command run as "sudo -S COMMAND" with the password on its
// standard input; waits for the end.
void SudoWithPassword(const std::string &command);
// Replaces a file of the system folder with the text, through sudo: written
// to `beside` and moved into place whole, so that a reader finds the old
// text or the new one. Empty when done, else what went wrong.
std::string ReplaceSystemFile(const std::string &path, const std::string &beside, const std::string &text);

// Time Machine's automatic backup: paused at a start (when it is on, on
// Darwin 9 and later) and switched back on by every end of a run.
// AutomaticBackupOn runs the privilege refresh and asks; false before
// Darwin 9.
bool AutomaticBackupOn(fw::Shell &sh);
void PauseTimeMachine(fw::Shell &sh);
void RestoreTimeMachine(fw::Shell &sh);
// Switches it on whatever this run of the tool did.
void ResumeAutomaticBackup(fw::Shell &sh);
// The file-system event daemon, unloaded while the engines run.
void StopFseventsd(fw::Shell &sh);
void RestartFseventsd(fw::Shell &sh);
// The restore after a run: privilege refresh, daemon, automatic backup;
// the run's record then goes.
void RestoreServices();

// All engine output not read yet. Every reader of the engine shell goes
// through here, so that the run's record (archive seen, newest output)
// misses nothing.
std::string ReadEngineOutput();

// The processes of the engine pipe that run now (the engine shell's
// descendants), and the end of exactly those: the rest of the machine's
// processes, engines of other programs included, are left alone. The kill
// goes through sudo: run the privilege refresh first.
std::vector<int> EngineProcesses();
void KillEngineProcesses();

void Print(const std::string &line);

// A value of a record on one line: line ends and backslashes written
// escaped, and read back.
std::string EscapedValue(const std::string &value);
std::string UnescapedValue(const std::string &value);

// The digits at the start of a text as a number; 0 when there are none.
uint64_t LeadingNumber(const std::string &s);

}  // namespace clonerun
