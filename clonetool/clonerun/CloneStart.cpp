// Start: the user's choices become an engine pipe. What would disturb the
// copy is paused, the cloning layout shows, and the pipe runs on bSh while
// the output monitor and the progress timers follow it.
#include "CloneRun.h"
#include "EngineCommand.h"
#include "RunRecord.h"
#include "TargetRecord.h"
#include "VornEasyPrefs.h"
#include "WEstimating.h"
#include "WMain.h"
#include "dialogs.h"
#include "globals.h"
#include "shell.h"
#include "text.h"

namespace {

using clonerun::Print;

// A volume that cannot be entered: no engine may start. The dialog names
// both volumes as the user knows them, by the names the pop-ups showed at
// the press.
void TellUnusableVolume(bool target, const std::string &sourceName, const std::string &targetName) {
  fw::MessageDialog d;
  d.Message = target ? "Target Volume Preparation Failed" : "Source Volume Not Available";
  d.Explanation = std::string(target ? "The target volume was apparently not prepared properly."
                                     : "The source volume can no longer be entered.") +
                  "  We are unable to copy your " + sourceName + " to " + targetName + ".";
  d.ActionButton = {"Understood", true, true};
  d.ShowModal();
}

bool FormatConfirmed(WMain &w) {
  fw::MessageDialog d;
  d.Title = globals::kMDFormatWarningTitle();
  d.Message = globals::kMDFormatWarningMsg();
  d.Explanation = globals::kMDFormatWarningExp();
  d.ActionButton = {globals::kFormat(), true, false};
  d.CancelButton = {globals::kCancel(), true, true};
  return d.ShowModalWithin(w) != &d.CancelButton;
}

bool PromotionAccepted() {
  fw::MessageDialog d;
  d.Message = globals::kNoPreviousFullMsg();
  d.Explanation = globals::kNoPreviousFullExp();
  d.ActionButton = {globals::kOK(), true, true};
  d.CancelButton = {globals::kCancel(), true, false};
  return d.ShowModal() != &d.CancelButton;
}

bool Enterable(fw::Shell &sh, const std::string &shellPath) {
  sh.Execute("cd " + shellPath);
  return sh.ErrorCode() == 0;
}

void ShowCloningDisplay(WMain &w) {
  w.stFilename->SetTextAlign(0);
  w.pbFileProgress->SetValue(0);
  w.bbStatusBar->SetCaption(globals::kMiniMonitor());
  w.pbClone->SetCaption(globals::kCancel());
  globals::Cloning = true;
  w.bSh->Mode = 2;
  w.CloningWindow();
}

void ShowProgressDisplay(WMain &w) {
  w.stByteTotal->SetText(w.stSourceUsed->Text());
  w.stDots->SetLeft(192);
  w.stDots->SetTop(26);
  globals::dotsmax = 402;
  globals::dotsmin = 192;
  w.stDots->SetVisible(true);
  w.tmDots->SetMode(2);
  w.bbStatusBar->SetHelpTag(globals::kHTMinimizeToStatusBar());
}

// An end before the engines ran: only the automatic backup was paused.
void RestoreTimeMachine() {
  fw::Shell sh;
  sh.Mode = 0;
  clonerun::RestoreTimeMachine(sh);
  clonerun::RemoveRunRecord();
}

// Ends E2 to E4 share: nothing runs, the options layout returns.
void EndWithoutRun(WMain &w) {
  w.pbClone->SetCaption(globals::kStart());
  w.Canceled = true;
  globals::Cloning = false;
  RestoreTimeMachine();
  clonerun::EndRun();
}

// An end before the engines ran that returns to the options, watching
// again.
void EndToOptions(WMain &w) {
  EndWithoutRun(w);
  w.OptionWindow();
  w.tmWatcherStatus->SetMode(2);
}

// Before anything writes the target, the records that name it stop
// vouching for it: whatever becomes of the run, the target no longer holds
// only what their runs left there. When one cannot be made to, nothing
// writes the target and the start ends.
bool ClaimsWithdrawn(WMain &w, const std::string &sourceName, const std::string &targetName,
                     const std::string &identity, bool erasing) {
  std::string failures;
  clonerun::RefreshPrivileges();
  if (clonerun::WithdrawClaimsOn(identity, sourceName, erasing, &failures)) return true;
  fw::MessageDialog d;
  d.Message = "Clone Not Started";
  d.Explanation = "The record of an earlier clone onto " + targetName +
                  " could not be updated, and the next update of its source would rely on what this clone changes.  "
                  "Nothing was copied." +
                  fw::EndOfLine + fw::ReplaceAll(failures, "\n", fw::EndOfLine);
  d.ActionButton = {"Understood", true, true};
  d.ShowModal();
  EndToOptions(w);
  return false;
}

}  // namespace

void WMain::StartClone() {
  const std::string sourceName = puSource->Text(), targetName = puClone->Text();
  // Both volumes must still be the ones measured, where they were measured.
  for (bool target : {false, true}) {
    const std::string &path = target ? destVol : SourceVol;
    if (StillChosen(target ? *puClone : *puSource, path)) continue;
    TellUnusableVolume(target, sourceName, targetName);
    return;
  }
  fw::Shell sh;
  sh.Mode = 0;
  const bool incremental = rbCloneMode[1]->Value();

  Canceled = false;
  const clonerun::PriorityRow priority = clonerun::PriorityFor(globals::PriorityLevel);
  globals::bufSize = priority.bufSize;
  VornEasyPrefs::SetPrefString("LastSource", puSource->Text());
  VornEasyPrefs::SetPrefString("LastTarget", puClone->Text());
  VornEasyPrefs::WritePrefsFile();
  if (cbFormatDest->Value() && !FormatConfirmed(*this)) return;
  Print("Platform type is " + globals::Platform);
  clonerun::BeginRun(sourceName, incremental);
  // Recorded before anything is paused, so that a start after a crash can
  // put it back.
  const bool pauseAutomaticBackup = clonerun::AutomaticBackupOn(sh);
  clonerun::WriteRunRecord(pauseAutomaticBackup);
  if (pauseAutomaticBackup) clonerun::PauseTimeMachine(sh);

  ShowCloningDisplay(*this);
  if (cbFormatDest->Value()) {
    // An erase that fails may have taken part of the target: no record,
    // the source's own included, vouches for it any longer.
    if (!ClaimsWithdrawn(*this, sourceName, targetName, clonerun::TargetIdentity(targetName), true)) return;
    if (!FormatDestination(destDInfo.bsdDevice)) {
      OptionWindow();
      EndWithoutRun(*this);
      stStatus->SetText(globals::kReady());
      bbStatusBar->SetVisible(false);
      globals::DoEvents(25);
      return;
    }
  } else {
    pbTotalProgress->SetMaximum(0);
  }
  // A cancel pressed while the formatting ran has put everything back.
  if (Canceled) return clonerun::EndRun();
  stFilename->SetTextAlign(0);
  stFilename->SetTextColor(fw::RGB(0, 0, 0));
  stFilename->SetText("");
  if (cbVerifyPerms->Value()) RepairSourcePermissions();
  if (Canceled) return clonerun::EndRun();
  globals::DefaultXcludes = clonerun::OptionText(cbQELXPATFile->Value(), incremental);

  Print("Testing Volume: cd " + destVol);
  for (bool target : {true, false}) {
    if (Enterable(sh, target ? destVol : SourceVol)) continue;
    TellUnusableVolume(target, sourceName, targetName);
    if (bSh->IsRunning()) bSh->Write(fw::Chr(3));
    EndToOptions(*this);
    return;
  }

  ShowProgressDisplay(*this);
  clonerun::PipeCommand command;
  command.qelPath = globals::QELPath;
  command.qel = globals::QEL;
  command.sourceVol = SourceVol;
  command.destVol = destVol;
  command.bufSize = globals::bufSize;
  command.nice = priority.nice;
  command.options = globals::DefaultXcludes;
  command.incremental = incremental;
  command.statusFile = clonerun::CurrentRun().statusFile;
  command.messagesFile = clonerun::CurrentRun().messagesFile;
  // Told after any format: a volume erased is a new one.
  clonerun::CurrentRun().targetName = targetName;
  clonerun::CurrentRun().targetIdentity = clonerun::TargetIdentity(targetName);
  if (incremental) {
    // The last completed clone of this source is the reference only onto
    // the target it wrote. Otherwise every entry is copied: the engine then
    // runs without a reference time.
    const clonerun::Verdict reference = clonerun::MarkerVouchesFor(sourceName, clonerun::CurrentRun().targetIdentity);
    Print("Reference of the update: " + std::string(reference.trusted ? "" : "none, ") + reference.why);
    if (reference.trusted) {
      command.referenceMarker = clonerun::EtcMarker(sourceName);
    } else if (!PromotionAccepted()) {
      Canceled = true;
      globals::Cloning = false;
      RestoreTimeMachine();
      OptionWindow();
      clonerun::EndRun();
      return;
    }
  }
  // The source's own record stays: the stamps of a run that does not
  // complete vouch for nothing, and those of its last completed one still
  // vouch for the target it wrote.
  if (!ClaimsWithdrawn(*this, sourceName, targetName, clonerun::CurrentRun().targetIdentity, false)) return;
  if (incremental) {
    stByteTotal->SetText("");
    fw::Win<WEstimating>().Show();
  }
  clonerun::RefreshPrivileges();
  clonerun::TouchTmpMarker(clonerun::TmpMarker(sourceName));
  clonerun::StopFseventsd(sh);
  Print(clonerun::DebugCopy(command));
  mBuffer.clear();
  runData.clear();
  if (!incremental) StartWriteProgress();
  bSh->Execute(clonerun::EngineCommand(command));

  thMonitorClone1->Run();
  tmWatcherStatus->SetMode(0);
  tmRedWarning->SetMode(0);
}
