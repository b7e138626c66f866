// Stand-ins for calls into clone tool subsystems not built yet. Each is
// marked with the subsystem that replaces it; delete a stand-in in the
// commit that brings the real function.
#include "pending.h"

#include <string>

#include "Debug.h"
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
