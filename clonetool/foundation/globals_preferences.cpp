// The seven preference keys and the shared state they feed.
#include "globals.h"
#include "VornEasyPrefs.h"

namespace globals {

// Each key falls back to the value SetStartValues gives. A first run with an empty store therefore
// sees 48, 168 and 2 hours, watch mode off, priority 0 and no last volumes.
void LoadPreferences() {
  watchCurrent = VornEasyPrefs::GetPrefNumber("WatchCurrentValue", 48);
  watchWarning = VornEasyPrefs::GetPrefNumber("WatchWarningValue", 168);
  RedWarning = VornEasyPrefs::GetPrefNumber("RedWarningValue", 2);
  Watcher = VornEasyPrefs::GetPrefBoolean("WatcherModeDefault", false);
  PriorityLevel = VornEasyPrefs::GetPrefNumber("PriorityLevel", 0);
  LastSource = VornEasyPrefs::GetPrefString("LastSource", "");
  LastTarget = VornEasyPrefs::GetPrefString("LastTarget", "");
}

// Uses the same keys as LoadPreferences, so what is stored here reads back on the next load.
// WritePrefsFile comes last, so all seven keys are in the store before the file is written.
void StorePreferences() {
  VornEasyPrefs::SetPrefNumber("WatchCurrentValue", watchCurrent);
  VornEasyPrefs::SetPrefNumber("WatchWarningValue", watchWarning);
  VornEasyPrefs::SetPrefNumber("RedWarningValue", RedWarning);
  VornEasyPrefs::SetPrefBoolean("WatcherModeDefault", Watcher);
  VornEasyPrefs::SetPrefNumber("PriorityLevel", PriorityLevel);
  VornEasyPrefs::SetPrefString("LastSource", LastSource);
  VornEasyPrefs::SetPrefString("LastTarget", LastTarget);
  VornEasyPrefs::WritePrefsFile();
}

}  // namespace globals
