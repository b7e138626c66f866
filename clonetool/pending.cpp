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

// clonerun: the format warning, the editor.
void ShowFormatWarning(WMain &) { NotBuilt("Format warning"); }
void ShowExclusionEditor(WMain &) { NotBuilt("Exclusion list editor"); }

}  // namespace pending

// clonerun: the main window's handlers of the clone run.
void WMain::RepairSourcePermissions() { NotBuilt("Source permission repair"); }
void WMain::RepairSh_DataAvailable() { NotBuilt("RepairSh_DataAvailable"); }
void WMain::RepairSh_Completed() { NotBuilt("RepairSh_Completed"); }
bool WMain::FormatDestination(const std::string &device) {
  NotBuilt("FormatDestination " + device);
  return false;
}
void WMain::MakeBootable(const std::string &volume) { NotBuilt("MakeBootable " + volume); }
