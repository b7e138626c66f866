// Stand-ins for calls into clone tool subsystems not built yet. Each is
// marked with the subsystem that replaces it; delete a stand-in in the
// commit that brings the real function.
#include "pending.h"

#include <string>

#include "Debug.h"
#include "MyCocoaStatusItemMBS.h"
#include "WMain.h"
#include "globals.h"

namespace {
void NotBuilt(const std::string &what) { fw::Win<Debug>().Print(what + ": not built yet, nothing done"); }
}  // namespace

namespace pending {

// clonerun: the clone start and its cancel.
void StartClone(WMain &) { NotBuilt("Clone start"); }
void CancelClone(WMain &) { NotBuilt("Clone cancel"); }
void CancelCloneBeforeQuitting(WMain &) { NotBuilt("Clone cancel before quitting"); }

}  // namespace pending

// clonerun: the main window's handlers of the clone run.
void WMain::tmDots_Action() { NotBuilt("tmDots_Action"); }
void WMain::bSh_Completed() { NotBuilt("bSh_Completed"); }
void WMain::tmGetWriteProgress_Action() { NotBuilt("tmGetWriteProgress_Action"); }
fw::Task WMain::thMonitorClone1_Run() {
  NotBuilt("thMonitorClone1_Run");
  co_return;
}
std::string WMain::KB(const std::string &count) {
  NotBuilt("KB " + count);
  return "";
}

// watch: the status item, its timers and watch mode.
void WMain::tmStatusItem_Action() { NotBuilt("tmStatusItem_Action"); }
void WMain::tmStatusPercent_Action() { NotBuilt("tmStatusPercent_Action"); }
void WMain::bbStatusBar_Action() { NotBuilt("bbStatusBar_Action"); }
void WMain::tmWatcherStatus_Action() { NotBuilt("tmWatcherStatus_Action"); }
void WMain::tmRedWarning_Action() { NotBuilt("tmRedWarning_Action"); }
void MyCocoaStatusItemMBS::Event_Action() { NotBuilt("Status item click"); }
void globals::WatcherMode() { NotBuilt("Watch mode"); }
