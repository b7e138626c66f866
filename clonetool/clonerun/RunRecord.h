// The record of a clone in progress, in the system folder beside the
// markers: what the run's start paused (Time Machine's automatic backup, the
// file-system event daemon) and the files it leaves in the temporary folders.
// It is written before anything is paused and removed once the run has put
// everything back. A run cut short (the tool killed, the machine stopped)
// leaves it, and the next start of the tool puts back what was paused and
// removes what was left.
#pragma once

#include <string>

namespace clonerun {

// "/etc/QCRunning", below the system root the tool uses.
std::string RunRecordPath();

// Records the run now starting: whether its start pauses the automatic
// backup (the daemon is always unloaded), its markers and files, and the
// folder of the privilege channel. Run the privilege refresh first.
void WriteRunRecord(bool pausesAutomaticBackup);
// The run has put back what it paused.
void RemoveRunRecord();

// At start-up: when a record is left by a run whose tool no longer runs, the
// services it paused come back and its files go. Only what a run makes goes
// (under the names it gives them, directly in the folders it makes them in,
// still the user's); anything else a record names stays, and a text that is
// not a record is dropped without acting on it. What this does is in the
// system log at once and in the debug log once that is turned on.
void RecoverInterruptedRun();

}  // namespace clonerun
