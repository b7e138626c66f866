// Choosing the source and the target volume, the clone mode and the options,
// and the Start button's checks before a clone begins.
#include "WMain.h"

#include "Debug.h"
#include "VornEasyPrefs.h"
#include "WEditXpath.h"
#include "WFormatWarning.h"
#include "app.h"
#include "dialogs.h"
#include "folderitem.h"
#include "globals.h"
#include "shell.h"
#include "text.h"

namespace {

void Print(const std::string &line) { fw::Win<Debug>().Print(line); }

// The volume of that name, or a null item. Names are compared exactly: two
// volumes may differ only in letter case, and the wrong one must not be
// taken.
fw::FolderItem MountedVolumeNamed(const std::string &name) {
  for (int n = 0; n <= fw::VolumeCount() - 1; ++n) {
    fw::FolderItem v = fw::Volume(n);
    if (!v.IsNull() && v.Name() == name) return v;
  }
  return fw::FolderItem();
}

std::string Grouped(int64_t kilobytes) { return fw::Format(static_cast<double>(kilobytes), "#,#"); }

}  // namespace

void WMain::EnterPopupHandler(fw::PopupMenu &popup) {
  popup.Refresh(true);
  fw::App().SetMouseCursor(fw::Cursor::Wait);
  gbOptions->SetEnabled(false);
  globals::DoEvents(25);
}

void WMain::LeavePopupHandler() {
  gbOptions->SetEnabled(true);
  fw::App().SetMouseCursor(fw::Cursor::Arrow);
}

fw::FolderItem WMain::ChosenVolume(fw::PopupMenu &popup) {
  fw::FolderItem volume = MountedVolumeNamed(popup.Text());
  if (volume.IsNull()) {
    // Unmounted since the list was built. Its path is empty, and "cd" with
    // an empty path goes to the home folder: no command may see it.
    Print("Volume " + popup.Text() + " is no longer mounted");
    popup.SetListIndex(0);
  }
  return volume;
}

bool WMain::StillChosen(fw::PopupMenu &popup, const std::string &shellPath) {
  if (popup.ListIndex() <= 0) return false;
  fw::FolderItem volume = MountedVolumeNamed(popup.Text());
  if (!volume.IsNull() && volume.Child("").ShellPath() == shellPath) return true;
  Print("Volume " + popup.Text() + " is no longer mounted at " + shellPath);
  popup.SetListIndex(0);
  return false;
}

// Each choice also puts the whole-clone bar back on its per-mille scale.
void WMain::ShowSizes(const DeviceInfo &info, fw::StaticText &size, fw::StaticText &used, fw::StaticText &available) {
  size.SetText(SizeText(info.Size));
  used.SetText(SizeText(info.Used));
  pbTotalProgress->SetMaximum(1000);
  pbTotalProgress->SetValue(0);
  available.SetText(SizeText(info.Available));
}

void WMain::puSource_Open() {}

void WMain::puSource_Change() {
  fw::Shell sh;
  sh.Mode = 0;
  EnterPopupHandler(*puSource);
  const fw::FolderItem volume = puSource->ListIndex() > 0 ? ChosenVolume(*puSource) : fw::FolderItem();
  if (volume.IsNull()) {
    // The prompt row (also after a vanished volume put the pop-up back).
    for (fw::Control *c : std::initializer_list<fw::Control *>{puClone, pbClone, cbBootable, cbFormatDest})
      c->SetEnabled(false);
    for (fw::StaticText *label : SizeLabels()) label->SetText("");
  } else {
    const fw::FolderItem root = volume.Child("");
    const std::string path = root.ShellPath();
    globals::SrcOwner = root.Owner();
    globals::SrcGroup = root.Group();
    globals::SrcPerm = root.PermissionsOctal();
    Print("Owner is " + globals::SrcOwner + ", Group is " + globals::SrcGroup + ", Perms are " + globals::SrcPerm);
    Print("Source Drive is " + path);
    SourceVol = path;
    globals::SourceBootable = CheckBootable(SourceVol);
    const bool incremental = rbCloneMode[1]->Value();
    if (!incremental) cbBootable->SetEnabled(globals::SourceBootable);
    sourceDInfo = GetDeviceInfo(path);
    ShowSizes(sourceDInfo, *stSourceSize, *stSourceUsed, *stSourceAvailable);
    RebuildTargetList(sh);
    puClone->SetListIndex(0);
    puClone->Refresh(true);
    puClone->SetEnabled(true);
    if (!incremental) cbFormatDest->SetEnabled(true);
  }
  LeavePopupHandler();
  if (puSource->ListIndex() > 0) {
    globals::LastSource = puSource->Text();
    VornEasyPrefs::SetPrefString("LastSource", globals::LastSource);
  }
}

// Every volume but the start-up volume, the source itself and those the
// listing leaves out.
void WMain::RebuildTargetList(fw::Shell &sh) {
  const std::string source = puSource->Text();
  puClone->DeleteAllRows();
  puClone->AddRow(globals::kSelectTarget());
  for (int n = 1; n <= fw::VolumeCount() - 1; ++n) {
    const fw::FolderItem volume = fw::Volume(n);
    if (volume.IsNull() || volume.Name() == source) continue;
    std::string protocol = "Network";
    if (!globals::IsNetworkVolume(volume)) {
      const std::string cmd = ProtocolCommand(volume);
      Print(cmd);
      sh.Execute(cmd);
      protocol = ProtocolOf(sh.Result());
      Print(protocol);
    }
    if (!IsUnlistedProtocol(protocol)) puClone->AddRow(volume.Name());
  }
}

void WMain::puClone_Change() {
  EnterPopupHandler(*puClone);
  const fw::FolderItem volume = puClone->ListIndex() > 0 ? ChosenVolume(*puClone) : fw::FolderItem();
  if (volume.IsNull()) {
    pbClone->SetEnabled(false);
    for (fw::StaticText *label : {stDestUsed, stDestAvailable, stDestSize}) label->SetText("");
  } else {
    const std::string path = volume.Child("").ShellPath();
    Print(path);
    destVol = path;
    destDInfo = GetDeviceInfo(path);
    ShowSizes(destDInfo, *stDestSize, *stDestUsed, *stDestAvailable);
    Print(Grouped(sourceDInfo.Size));
    Print(Grouped(destDInfo.Size));
    const bool kept = destDInfo.Size >= sourceDInfo.Used || TargetKeptDespiteSize();
    if (destDInfo.fsType.find("dos") != std::string::npos || destDInfo.fsType.find("DOS") != std::string::npos)
      destDInfo.fsType = "Journaled HFS+";
    if (kept && puSource->ListIndex() > 0) pbClone->SetEnabled(true);
  }
  LeavePopupHandler();
  if (puClone->ListIndex() > 0) {
    globals::LastTarget = puClone->Text();
    VornEasyPrefs::SetPrefString("LastTarget", globals::LastTarget);
    VornEasyPrefs::WritePrefsFile();
  }
}

// The target holds less than the source uses: the user decides. No (the
// default) puts the target back to its prompt row.
bool WMain::TargetKeptDespiteSize() {
  SetMouseCursor(fw::Cursor::Arrow);
  Print("Source is larger than the destination.");
  fw::MessageDialog d;
  d.Title = globals::kDestTooSmall();
  d.Message = globals::kDestTooSmall();
  d.Explanation = globals::kDestTooSmallExp1() + fw::EndOfLine + fw::EndOfLine + globals::kDestTooSmallExp2() +
                  Grouped(sourceDInfo.Used) + globals::kDestTooSmallExp3() + Grouped(destDInfo.Size) +
                  globals::kDestTooSmallExp4() + fw::EndOfLine + fw::EndOfLine + globals::kDestTooSmallExp5();
  d.ActionButton = {globals::kYes(), true, false};
  d.CancelButton = {globals::kNo(), true, true};
  const bool kept = d.ShowModal() != &d.CancelButton;
  if (!kept) {
    puClone->SetListIndex(0);
    for (fw::StaticText *label : {stDestAvailable, stDestSize, stDestUsed}) label->SetText("");
  }
  SetMouseCursor(fw::Cursor::Wait);
  return kept;
}

void WMain::rbCloneMode_Action(fw::RadioButton &me) {
  if (me.Index() == 1) {
    for (fw::CheckBox *box : {cbBootable, cbFormatDest}) {
      box->SetValue(false);
      box->SetEnabled(false);
    }
    return;
  }
  if (globals::SourceBootable) cbBootable->SetEnabled(true);
  cbFormatDest->SetEnabled(true);
}

void WMain::cbFormatDest_Action() {
  if (cbFormatDest->Value()) fw::Win<WFormatWarning>().ShowModal();
}

void WMain::cbQELXPATFile_Action() { pbEditXpat->SetEnabled(cbQELXPATFile->Value()); }

void WMain::pbEditXpat_Action() { fw::Win<WEditXpath>().ShowModalWithin(*this); }

void WMain::pbRefreshVolumes_Action() { UpdateVolumeInfo(); }

// Start or cancel, by whether a clone runs.
void WMain::pbClone_Action() {
  if (globals::Cloning)
    CancelClone();
  else if (gbCloning->Visible())
    // The display of a run that has ended: its Cancel starts nothing.
    OptionWindow();
  else
    StartClone();
}
