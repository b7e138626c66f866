/*
 * Defines every property declared in globals.h and gives each its start value. SetStartValues
 * assigns all of them, and an initializer at namespace scope below calls it during static
 * initialization, so main's own later call assigns the same values again.
 */
#include "globals.h"

namespace globals {

// These definitions must stay above the initializer that calls SetStartValues: within one file,
// statics are constructed in the order written, so the strings and the vector already exist when
// they are assigned.
bool Authenticated;
std::string passwd;
bool Storepass;
std::string QELPath;
std::string QEL;
std::string Platform;
std::string Processor;
int32_t PriorityLevel;
std::string bufSize;
std::string DefaultXcludes;
bool Cloning;
bool TimeMachine;
bool ProcAll;
int32_t dotsmin;
int32_t dotsmax;
bool MiniWindow;
bool Watcher;
bool ShowWarning;
bool RedWarningVisible;
int32_t watchCurrent;
int32_t watchWarning;
int32_t RedWarning;
std::string LastSource;
std::string LastTarget;
std::string SrcOwner;
std::string SrcGroup;
std::string SrcPerm;
bool SourceBootable;
std::vector<std::string> OpenVolumes;
bool InEventLoop;

void SetStartValues() {
  Authenticated = false;
  passwd.clear();
  Storepass = false;
  QELPath.clear();
  QEL = "qel_4";
  Platform.clear();
  Processor.clear();
  PriorityLevel = 0;
  bufSize.clear();
  DefaultXcludes.clear();
  Cloning = false;
  TimeMachine = false;
  ProcAll = false;
  dotsmin = 0;
  dotsmax = 0;
  MiniWindow = false;
  Watcher = false;
  ShowWarning = false;
  RedWarningVisible = false;
  // 48, 168 and 2 are also the values LoadPreferences falls back to when a key is missing from the
  // store.
  watchCurrent = 48;
  watchWarning = 168;
  RedWarning = 2;
  LastSource.clear();
  LastTarget.clear();
  SrcOwner.clear();
  SrcGroup.clear();
  SrcPerm.clear();
  SourceBootable = false;
  OpenVolumes = {};
  InEventLoop = false;
}

namespace {
// The values hold from the very start, even before main calls SetStartValues.
const bool started = (SetStartValues(), true);
}  // namespace

}  // namespace globals
