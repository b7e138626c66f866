// Erasing the target in place before a clone: the same name and file system,
// ownership turned on, indexing off, and the root given the owner, group and
// mode of the source's root. Only the target's own slice is erased.
#include "WMain.h"

#include "Debug.h"
#include "File.h"
#include "WStandby.h"
#include "app.h"
#include "dialogs.h"
#include "globals.h"
#include "privileges.h"
#include "shell.h"
#include "shellquote.h"
#include "text.h"

namespace {

void Print(const std::string &line) { fw::Win<Debug>().Print(line); }

void RenewSudoTicket() { fw::RefreshPrivileges(fw::Unbackslash(globals::passwd)); }

// The step's output, its line endings all the platform's.
std::string Output(fw::Shell &sh) { return fw::ReplaceLineEndings(sh.ReadAll(), fw::EndOfLine); }

// Runs an asynchronous command and lets events run until it has ended. Polls
// as well: inside another wait the pump only sleeps, and the end must still
// be seen.
std::string RunWaiting(fw::Shell &sh, const std::string &command) {
  sh.Execute(command);
  do {
    globals::DoEvents(50);
    sh.Poll();
  } while (sh.IsRunning());
  return Output(sh);
}

struct FailureTexts {
  std::string (*headline)();
  std::string (*explanation)();
};
const FailureTexts kEraseFailure{globals::kFormatFailureMsg, globals::kFormatFailureExp};
const FailureTexts kOwnershipFailure{globals::kOwnershipFailureMsg, globals::kOwnershipFailureExp};
const FailureTexts kSpotlightFailure{globals::kSpotlightFailureMsg, globals::kSpotlightFailureExp};
const FailureTexts kOwnerGroupFailure{globals::kOwnerGroupFailureMsg, globals::kOwnerGroupFailureExp};
const FailureTexts kVolPermsFailure{globals::kVolPermsFailureMsg, globals::kVolPermsFailureExp};

void Tell(fw::MessageDialog &dialog, const FailureTexts &texts, const std::string &output) {
  dialog.Message = texts.headline();
  dialog.Explanation = texts.explanation() + fw::EndOfLine + output;
  dialog.ShowModal();
}

// The busy cursor stays off while the steps show their own progress.
struct NoBusyCursor {
  NoBusyCursor() { fw::App().UseBusyCursor(false); }
  ~NoBusyCursor() { fw::App().UseBusyCursor(true); }
};

// The volume's name as the erase must keep it: the last component of its
// path, read back from the shell path's quoting.
std::string VolumeNameOfShellPath(const std::string &shellPath) {
  return File::filename(platform::ShellWordText(shellPath));
}

std::string EraseCommand(const DeviceInfo &target, const std::string &shellPath) {
  const std::string slice = platform::ShellWord(target.bsdSlice);
  return "sudo diskutil unmount " + slice + "; sleep 1; sudo diskutil eraseVolume " +
         platform::DoubleQuotedWord(target.fsType) + " " + platform::DoubleQuotedWord(VolumeNameOfShellPath(shellPath)) +
         " " + slice;
}

}  // namespace

// The device argument is not read: the slice of the measured target is
// erased, never a whole disk.
bool WMain::FormatDestination(const std::string &) {
  NoBusyCursor noBusyCursor;
  fw::Shell tmpShell;
  fw::MessageDialog dialog;
  // A cancel pressed while events run ends the formatting before its next
  // command; the clone start then launches no engine.
  auto canceled = [this] {
    if (!Canceled) return false;
    Print("Formatting stopped by a cancel");
    CloseStandby();
    return true;
  };
  auto fatal = [&](const FailureTexts &texts, const std::string &output) {
    CloseStandby();
    Tell(dialog, texts, output);
    return false;
  };

  WStandby &standby = fw::Win<WStandby>();
  standby.Show();
  standby.SetTitle(globals::kFormatTitle());
  standby.stTitle->SetText(globals::kFormatTitle());
  standby.stMessage->SetText(globals::kFormatMessage());
  globals::DoEvents(25);
  Print("Format " + destVol);
  tmpShell.Mode = 2;
  RenewSudoTicket();

  const std::string erase = EraseCommand(destDInfo, destVol);
  Print(erase);
  globals::DoEvents(25);
  if (canceled()) return false;
  std::string output = RunWaiting(tmpShell, erase);
  Print("The diskutil call returned " + fw::Str(tmpShell.ErrorCode()) + fw::EndOfLine + output);
  if (tmpShell.ErrorCode() != 0) return fatal(kEraseFailure, output);

  globals::DoEvents(25);
  if (canceled()) return false;
  Print("Activating onwnership on " + destVol);
  output = RunWaiting(tmpShell, "sudo vsdbutil -a  " + destVol);
  Print("The vsdbutil call returned " + fw::Str(tmpShell.ErrorCode()) + fw::EndOfLine + output);
  if (tmpShell.ErrorCode() != 0) return fatal(kOwnershipFailure, output);

  globals::DoEvents(25);
  if (canceled()) return false;
  if (fw::Val(globals::Platform) >= 8) {
    Print("Disabling Spotlight updating on the clone drive");
    output = RunWaiting(tmpShell, "sudo mdutil -i off " + destVol);
    Print("The mdutil call returned " + fw::Str(tmpShell.ErrorCode()) + fw::EndOfLine + output);
    globals::DoEvents(25);
    if (tmpShell.ErrorCode() != 0) Tell(dialog, kSpotlightFailure, output);
    if (canceled()) return false;
  }

  // From here on every command holds the main thread until it ends.
  Print("Fixing owner, group, and permissions on new Volume");
  tmpShell.Mode = 0;
  RenewSudoTicket();
  tmpShell.Execute("sudo chown " + globals::SrcOwner + ":" + globals::SrcGroup + " " + destVol);
  output = Output(tmpShell);
  if (tmpShell.ErrorCode() != 0) return fatal(kOwnerGroupFailure, output);
  Print("Owner:Group details: " + fw::Str(tmpShell.ErrorCode()) + ", " + output);

  Print("Calling SetVolumePermissions with perms of " + globals::SrcPerm);
  tmpShell.Execute("sudo chmod " + globals::SrcPerm + " " + destVol);
  output = Output(tmpShell);
  if (tmpShell.ErrorCode() != 0) return fatal(kVolPermsFailure, output);
  Print("tmpShell results for chmod: " + fw::Str(tmpShell.ErrorCode()) + ", " +
        fw::ReplaceLineEndings(tmpShell.Result(), fw::EndOfLine));

  tmpShell.Execute("ls -ld " + destVol);
  Print("New Permissions for " + destVol + ": " + Output(tmpShell));
  CloseStandby();
  return true;
}
