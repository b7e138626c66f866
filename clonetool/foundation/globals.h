// The clone tool's process-wide state: what more than one window or handler
// reads (authentication, engine location, the run in progress, the watch
// thresholds, the last volumes chosen, the source volume's root), its named
// texts, and the small helpers every window calls. All of it is used from
// the main thread and from the clone run's cooperative worker thread, which
// switch only at yield points, so nothing here is locked.
#pragma once

#include "globals_texts.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fw {
class FolderItem;
}

namespace globals {

// Administrator password accepted.
extern bool Authenticated;
// The accepted password with a backslash before every character. It stays in
// memory only; commands receive it on their standard input.
extern std::string passwd;
// Reuse the accepted password without asking when the authentication window
// opens again.
extern bool Storepass;

// Shell path of the folder holding the tool, the engines and the pattern file.
extern std::string QELPath;
// File name of the engine executable inside QELPath.
extern std::string QEL;
// The kernel's major version as text, and the processor name.
extern std::string Platform;
extern std::string Processor;

// Clone priority, 0 (responsive system) to 4 (fastest clone).
extern int32_t PriorityLevel;
// Engine block size and exclusion options chosen for the current run.
extern std::string bufSize;
extern std::string DefaultXcludes;

extern bool Cloning;
// Time Machine's automatic backup was on and is paused for this run.
extern bool TimeMachine;
// The end of the engine's output has been seen.
extern bool ProcAll;
// Bounds of the activity-dots label's travel.
extern int32_t dotsmin;
extern int32_t dotsmax;

// The main window is hidden and the status item stands for it.
extern bool MiniWindow;
// The watch-mode setting.
extern bool Watcher;
extern bool ShowWarning;
extern bool RedWarningVisible;
// Watch thresholds in hours: green below watchCurrent, amber below
// watchWarning, red beyond; RedWarning is the hours between reminders.
extern int32_t watchCurrent;
extern int32_t watchWarning;
extern int32_t RedWarning;

extern std::string LastSource;
extern std::string LastTarget;

// Owner, group and octal mode of the source volume's root folder.
extern std::string SrcOwner;
extern std::string SrcGroup;
extern std::string SrcPerm;
extern bool SourceBootable;

// Names of the volumes offered as source and target.
extern std::vector<std::string> OpenVolumes;

// DoEvents is running the event loop.
extern bool InEventLoop;

// Gives every property its start value. Called once at program start, before
// the application object and the main window exist (and by tests).
void SetStartValues();

// Named texts, one function per entry of globals_texts.h.
#define QEL_DECLARE_TEXT(name, english) std::string name();
QEL_GLOBALS_NAMED_TEXTS(QEL_DECLARE_TEXT)
#undef QEL_DECLARE_TEXT

// Reads the seven preference keys of the loaded store into the shared state.
void LoadPreferences();
// Takes the open preferences window's values into the shared state, stores
// the seven keys and writes the preferences file.
void SavePreferences();
// The second half of SavePreferences: stores the seven keys from the shared
// state and writes the file.
void StorePreferences();

// Every named text of the module as (full name, English default), in the
// order of the list.
const std::vector<std::pair<std::string, std::string>> &NamedTexts();

// Enters watch mode: the main window hides behind the status item, whose
// colour tells the hours since the last clone.
void WatcherMode();
// Whole hours since the last completed clone; 99 when none is recorded.
int32_t CheckCloneDelay();
// Shrinks the running clone into the status item: a turning icon and the
// overall progress in percent.
void SmallWindow();
// Leaves the status item for the main window in its options layout, with the
// last chosen volumes selected again.
void LargeWindow();

// Lets the event loop deliver events for ms milliseconds. A call made from
// inside an event that another call delivers only sleeps.
void DoEvents(int32_t ms);

// Whether the volume that holds the item is a network volume.
bool IsNetworkVolume(const fw::FolderItem &item);

// The text itself when it has fewer than n characters; otherwise its first
// and last n / 2 - 2 characters joined by "....". Characters, not bytes,
// are counted, so a UTF-8 name is never cut inside a character.
std::string UTruncString(const std::string &text, int32_t n);

}  // namespace globals
