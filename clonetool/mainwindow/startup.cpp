// The tool's start-up, run once by the main window's Open event: the system
// version test, the administrator password, the engine's folder and name, the
// preferences, the volume lists, the status item, then watch mode or the
// window itself.
#include "WMain.h"

#include "CarbonDeclares.h"
#include "Debug.h"
#include "RunRecord.h"
#include "VornEasyPrefs.h"
#include "WPerm.h"
#include "app.h"
#include "dialogs.h"
#include "folderitem.h"
#include "globals.h"
#include "shell.h"
#include "text.h"

namespace {

// The kernel of Mac OS X 10.3.9, as its release's first three numbers joined.
constexpr int kOldestRelease = 790;

std::string FirstLine(const std::string &text) {
  return fw::NthField(fw::ReplaceLineEndings(text, fw::EndOfLine), fw::EndOfLine, 1);
}

void TellIncompatibleSystem() {
  fw::MessageDialog d;
  d.Message = globals::kWrongOSXMsg();
  d.Explanation = globals::kWrongOSXExp();
  d.ShowModal();
}

// The shell form of the folder that holds the tool, the engines and the
// pattern file.
std::string ToolFolderShellPath() { return fw::FolderItem(fw::App().ExecutablePath()).Parent().ShellPath(); }

}  // namespace

bool WMain::CheckOSVersion() {
  fw::Shell sh;
  sh.Mode = 0;
  sh.Execute("uname -r");
  const std::string release = fw::ReplaceLineEndings(sh.Result(), "");
  const std::string joined = fw::NthField(release, ".", 1) + fw::NthField(release, ".", 2) + fw::NthField(release, ".", 3);
  return fw::Val(joined) >= kOldestRelease;
}

void WMain::Event_Open() {
  fw::Shell sh;
  sh.Mode = 0;
  if (!CheckOSVersion()) {
    TellIncompatibleSystem();
    fw::App().Quit();
    return;
  }
  CarbonDeclares::SetAppToFrontmost();
  if (!globals::Authenticated) {
    fw::Win<WPerm>().ShowModal();
    if (!globals::Authenticated) {
      fw::App().Quit();
      return;
    }
  }

  globals::QELPath = ToolFolderShellPath();
  sh.Execute("uname -p");
  globals::Processor = fw::ReplaceLineEndings(sh.Result(), "");
  sh.Execute("uname -r | cut -d '.' -f 1");
  globals::Platform = FirstLine(sh.Result());
  globals::QEL = fw::Val(globals::Platform) == 7 ? "qel_3" : "qel_4";
  // A clone cut short by the end of the tool left the services it paused.
  clonerun::RecoverInterruptedRun();

  VornEasyPrefs::InitPrefFile(fw::App().Identifier());
  globals::LoadPreferences();
  fw::Win<Debug>().Print("My Path is " + globals::QELPath);
  fw::Win<Debug>().Print("My command line is " + fw::App().CommandLine());
  VornEasyPrefs::SetPrefString("InstallPath", globals::QELPath);
  VornEasyPrefs::WritePrefsFile();

  UpdateVolumeInfo();
  e = std::make_unique<MyCocoaStatusItemMBS>();

  // The window is made ready also when watch mode keeps it hidden: a click
  // on the status item shows it as it is.
  gbOptions->SetTop(72);
  gbOptions->SetLeft(20);
  gbCloning->SetTop(420);
  gbCloning->SetLeft(20);
  gbCloning->SetVisible(false);
  gbOptions->SetVisible(true);
  const fw::ScreenInfo screen = fw::Screen();
  SetTop(static_cast<int>((screen.AvailableHeight - Height()) / 3.0));
  SetLeft(static_cast<int>((screen.AvailableWidth - Width()) / 2.0));
  stVersion->SetText("Version: " + fw::App().ShortVersion);
  if (globals::Watcher) {
    fw::Win<Debug>().Print("in Watch mode");
    globals::WatcherMode();
    return;
  }
  Show();
  UpdateNow();
  globals::DoEvents(25);
}
