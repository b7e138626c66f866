// Repairing the source volume's permissions before a clone, with diskutil on
// the main window's repair shell; its lines show in the standby window. The
// outcome is only logged: the clone goes on in every case.
#include "WMain.h"

#include "Debug.h"
#include "WStandby.h"
#include "globals.h"
#include "text.h"

namespace {

void Print(const std::string &line) { fw::Win<Debug>().Print(line); }

}  // namespace

void WMain::RepairSourcePermissions() {
  WStandby &standby = fw::Win<WStandby>();
  standby.SetTitle(globals::kFixPermsTitle());
  standby.stTitle->SetText(globals::kFixPermsTitle());
  Print("Verifying and Repairing Source disk Permissions.");
  // Mac OS X 10.5 answers in a property list.
  const std::string verb = fw::Val(globals::Platform) == 9 ? "diskutil -plist repairPermissions "
                                                          : "diskutil repairPermissions ";
  RepairSh->Execute(verb + SourceVol);
  // Polls as well: inside another wait the pump only sleeps, and the end
  // must still be seen.
  do {
    globals::DoEvents(25);
    if (fw::WinExists<WStandby>()) fw::Win<WStandby>().Refresh(true);
    RepairSh->Poll();
  } while (RepairSh->IsRunning());
  Print("Permissions run completed");
  Print("Result = " + fw::Str(RepairSh->ErrorCode()) + ", " + RepairSh->ReadAll());
  CloseStandby();
}

void WMain::RepairSh_DataAvailable() {
  const std::string lines = fw::ReplaceLineEndings(RepairSh->ReadAll(), fw::EndOfLine);
  for (const std::string &line : fw::Split(lines, fw::EndOfLine)) {
    if (line.empty()) continue;
    fw::Win<WStandby>().stMessage->SetText(line);
    Print(line);
  }
}

void WMain::RepairSh_Completed() {
  fw::Win<WStandby>().stMessage->SetText(globals::kPermsCompleted());
  globals::DoEvents(1000);
  CloseStandby();
}
