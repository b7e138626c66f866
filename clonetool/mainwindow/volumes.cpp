// Listing the mounted volumes into the two pop-ups, and measuring one volume
// with df, disktool and diskutil. Every name or path that goes into a
// command is quoted by the one quoting helper.
#include "WMain.h"

#include "Debug.h"
#include "File.h"
#include "WSplash.h"
#include "app.h"
#include "folderitem.h"
#include "globals.h"
#include "shell.h"
#include "shellquote.h"
#include "text.h"

namespace {

void Print(const std::string &line) { fw::Win<Debug>().Print(line); }

// The output of a command, its line endings all the platform's.
std::string Output(fw::Shell &sh) { return fw::ReplaceLineEndings(sh.ReadAll(), fw::EndOfLine); }

std::string SqueezeBlanks(std::string s) {
  while (s.find("  ") != std::string::npos) s = fw::ReplaceAll(s, "  ", " ");
  return s;
}

// The protocol that decides whether a volume is listed; a network volume is
// known without asking diskutil. The splash keeps being drawn meanwhile.
std::string ListingProtocol(const fw::FolderItem &volume, fw::Shell &sh) {
  if (globals::IsNetworkVolume(volume)) return "Network";
  const std::string cmd = ProtocolCommand(volume);
  Print(cmd);
  sh.Execute(cmd);
  // Poll as well: a nested pump only sleeps, and the end must still be seen.
  do {
    globals::DoEvents(50);
    sh.Poll();
  } while (sh.IsRunning());
  const std::string protocol = ProtocolOf(sh.Result());
  Print(protocol);
  return protocol;
}

}  // namespace

std::string SizeText(int64_t kilobytes) {
  const double n = static_cast<double>(kilobytes);
  if (kilobytes > 1048576) return fw::Format(n / 1048576, "#,#.00") + "G";
  if (kilobytes > 1024) return fw::Format(n / 1024, "#,#.00") + "M";
  return fw::Format(n, "#,#.000") + "K";
}

bool IsUnlistedProtocol(const std::string &protocol) {
  for (const char *unlisted : {"Disk Image", "ATAPI", "Network"})
    if (fw::TextEquals(protocol, unlisted)) return true;
  return false;
}

std::string ProtocolCommand(const fw::FolderItem &volume) {
  return "diskutil info " + platform::DoubleQuotedWord(File::POSIXPath(volume)) + " | grep Protocol";
}

std::string ProtocolOf(const std::string &diskutilOutput) { return fw::Trim(fw::NthField(diskutilOutput, ":", 2)); }

void WMain::UpdateVolumeInfo() {
  // A press on Refresh Volumes while the lists are being built would fill
  // them twice.
  if (listingVolumes_) {
    Print("Volume listing already running");
    return;
  }
  listingVolumes_ = true;
  fw::Shell sh;
  fw::App().SetMouseCursor(fw::Cursor::Wait);
  sh.Mode = 2;
  WSplash &splash = fw::Win<WSplash>();
  globals::OpenVolumes.clear();
  puClone->DeleteAllRows();
  puClone->AddRow(globals::kSelectTarget());
  puSource->DeleteAllRows();
  puSource->AddRow(globals::kSelectSource());
  for (int n = 0; n <= fw::VolumeCount() - 1; ++n) {
    const fw::FolderItem volume = fw::Volume(n);
    if (volume.IsNull()) continue;  // unmounted since the count was read
    Print("Volume " + fw::Str(n) + " - " + volume.Name() + " is a " + fw::KindMBS(volume));
    splash.stVolName->SetText(volume.DisplayName());
    if (IsUnlistedProtocol(ListingProtocol(volume, sh))) continue;
    globals::OpenVolumes.push_back(volume.Name());
    puClone->AddRow(volume.Name());
    puSource->AddRow(volume.Name());
  }
  puClone->SetListIndex(0);
  puClone->Refresh();
  puSource->SetListIndex(0);
  puSource->Refresh();
  splash.Close();
  fw::App().SetMouseCursor(fw::Cursor::Arrow);
  listingVolumes_ = false;
}

DeviceInfo WMain::GetDeviceInfo(const std::string &path) {
  DeviceInfo info;
  fw::Shell sh;
  Print("Retrieving device info for " + path);
  if (path.empty()) return info;  // no command may run on a volume that is gone
  sh.Mode = 0;

  // grep takes the path as plain text: a point or a bracket in a mount point
  // must not make it match another line or none.
  sh.Execute("df -k " + path + " | grep -F " + path);
  const std::string dfInfo = SqueezeBlanks(Output(sh));
  Print("dfInfo string = " + dfInfo);
  info.Size = static_cast<int64_t>(fw::Val(fw::NthField(dfInfo, " ", 2)));
  info.Used = static_cast<int64_t>(fw::Val(fw::NthField(dfInfo, " ", 3)));
  info.Available = static_cast<int64_t>(fw::Val(fw::NthField(dfInfo, " ", 4)));

  sh.Execute("disktool -l | grep -F \\'" + path + "\\' | cut -d '(' -f 2");
  const std::string node = Output(sh);
  Print("Device node = " + node);
  info.bsdSlice = fw::ReplaceAll(fw::NthField(node, ",", 1), "'", "");
  info.bsdDevice = fw::Left(info.bsdSlice, 5);
  Print("BSD Device Node = " + info.bsdDevice + ", Slice = " + info.bsdSlice);

  sh.Execute("diskutil info " + platform::ShellWord(info.bsdSlice) + " | grep " + fw::Chr(34) + "File System" +
             fw::Chr(34));
  const std::string fsLine = Output(sh);
  Print(fsLine);
  info.fsType = fw::LTrim(fw::NthField(fw::NthField(fsLine, ":        ", 2), fw::EndOfLine, 1));

  Print("Select device - " + path + ": " + info.bsdDevice + ", " + fw::Chr(34) + info.fsType + fw::Chr(34) + ", " +
        fw::Format(static_cast<double>(info.Size), "#,") + ", " + fw::Format(static_cast<double>(info.Used), "#,") +
        ", " + fw::Format(static_cast<double>(info.Available), "#,"));
  Print("GetDeviceInfo: exit");
  return info;
}
