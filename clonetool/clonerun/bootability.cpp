// Whether a volume can start the machine (its blessed system folder, as
// "bless -info" reports it), and blessing the target's system folder after a
// clone.
#include "WMain.h"

#include "Debug.h"
#include "WStandby.h"
#include "dialogs.h"
#include "globals.h"
#include "privileges.h"
#include "shell.h"
#include "text.h"

namespace {

void Print(const std::string &line) { fw::Win<Debug>().Print(line); }

bool IsDarwin7() { return fw::Val(globals::Platform) == 7; }
bool IsIntel() { return globals::Processor == "i386"; }
bool Always() { return true; }

// The bless command's forms, the first that applies wins: the old system
// takes single-dash options whatever the processor; Intel machines start
// from an EFI booter, the others from the PowerPC boot information.
struct BlessForm {
  bool (*applies)();
  const char *folderOption;
  const char *bootOption;
  const char *bootFile;
};
const BlessForm kBlessForms[] = {
    {IsDarwin7, "-folder", "-bootinfo", "/usr/standalone/ppc/bootx.bootinfo"},
    {IsIntel, "--folder", "--bootefi", "/usr/standalone/i386/boot.efi"},
    {Always, "--folder", "--bootinfo", "/usr/standalone/ppc/bootx.bootinfo"},
};

std::string BlessCommand(const std::string &volume) {
  for (const BlessForm &f : kBlessForms)
    if (f.applies())
      return std::string("sudo bless ") + f.folderOption + " " + volume + "/System/Library/CoreServices " +
             f.bootOption + " " + volume + f.bootFile;
  return "";
}

}  // namespace

bool WMain::CheckBootable(const std::string &volume) {
  fw::Shell sh;
  sh.Mode = 0;
  // Two backslashes before each bracket: the shell leaves one, and grep then
  // takes the brackets literally.
  sh.Execute("bless -info " + volume + " | grep finderinfo\\\\[5\\\\]");
  const std::string folder = fw::Trim(fw::NthField(fw::NthField(sh.ReadAll(), ": ", 2), " => ", 1));
  Print("OS X blessed folder is = " + folder);
  return folder != "0";
}

void WMain::MakeBootable(const std::string &volume) {
  fw::Shell sh;
  sh.Mode = 0;
  if (!globals::MiniWindow) {
    WStandby &standby = fw::Win<WStandby>();
    standby.Show();
    standby.SetTitle(globals::kBlessTitle());
    standby.stMessage->SetText(globals::kBlessMessage());
  }
  const std::string command = BlessCommand(volume);
  if (IsDarwin7()) Print("Panther system.");
  Print(command);
  fw::RefreshPrivileges(fw::Unbackslash(globals::passwd));
  sh.Execute(command);
  const std::string output = fw::ReplaceLineEndings(sh.ReadAll(), fw::EndOfLine);
  Print(output);
  const bool blessed = sh.ErrorCode() == 0;
  if (!blessed) {
    fw::MessageDialog d;
    d.Message = globals::kBlessFailureMsg();
    d.Explanation = output;
    d.ShowModal();
  }
  if (globals::MiniWindow) return;
  // The window stays open with its Close button: the user dismisses it.
  WStandby &standby = fw::Win<WStandby>();
  standby.pbFileProgress->SetMaximum(100);
  standby.pbFileProgress->SetValue(100);
  standby.pbFileProgress->Refresh(true);
  if (blessed) standby.stMessage->SetText(globals::kBlessComplete());
  standby.stTitle->SetText(globals::kCloneComplete());
  standby.PushButton1->SetVisible(true);
}
