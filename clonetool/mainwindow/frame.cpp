// The main window's frame: its menu items and their handlers, which items
// are enabled, activation, and what a request to close it does.
#include "WMain.h"

#include "WAbout.h"
#include "WPrefs.h"
#include "app.h"
#include "dialogs.h"
#include "globals.h"

namespace {

fw::MenuItem *ItemOf(const WMain &w, const char *name) {
  return w.menuBar() != nullptr ? w.menuBar()->Find(name) : nullptr;
}

// A question whose cancel button (the default) keeps the tool going.
bool CancelButtonPressed(const std::string &message, const std::string &explanation, const std::string &action,
                         const std::string &cancel) {
  fw::MessageDialog d;
  d.Message = message;
  d.Explanation = explanation;
  d.ActionButton = {action, true, false};
  d.CancelButton = {cancel, true, true};
  return d.ShowModal() == &d.CancelButton;
}

}  // namespace

fw::MenuItem *WMain::EditMenu() { return ItemOf(*this, "EditMenu"); }
fw::MenuItem *WMain::EditPaste() { return ItemOf(*this, "EditPaste"); }
fw::MenuItem *WMain::EditCopy() { return ItemOf(*this, "EditCopy"); }
fw::MenuItem *WMain::FileMenu() { return ItemOf(*this, "FileMenu"); }
fw::MenuItem *WMain::FileQuit() { return ItemOf(*this, "FileQuit"); }
fw::MenuItem *WMain::FilePrefrences() { return ItemOf(*this, "FilePrefrences"); }
fw::MenuItem *WMain::EditAboutQELClone() { return ItemOf(*this, "EditAboutQELClone"); }
fw::MenuItem *WMain::UntitledMenu1() { return ItemOf(*this, "UntitledMenu1"); }

void WMain::AddMenuHandlers(WMain &window) {
  if (fw::MenuItem *about = window.EditAboutQELClone())
    about->Action = [&window] { return window._EditAboutQELClone_Action(); };
  if (fw::MenuItem *prefs = window.FilePrefrences())
    prefs->Action = [&window] { return window._FilePrefrences_Action(); };
}

bool WMain::_EditAboutQELClone_Action() {
  fw::Win<WAbout>().ShowModal();
  return false;
}

bool WMain::_FilePrefrences_Action() {
  fw::Win<WPrefs>().ShowModal();
  return false;
}

void WMain::Event_Activate() { globals::MiniWindow = false; }

void WMain::Event_EnableMenuItems() {
  for (fw::MenuItem *item : {EditAboutQELClone(), FilePrefrences()})
    if (item != nullptr) item->SetEnabled(!globals::Cloning);
}

bool WMain::Event_CancelClose(bool) {
  if (globals::Cloning) {
    if (CancelButtonPressed(globals::kCancelMsg(), globals::kCancelExp(), globals::kQuit(), globals::kContinue()))
      return true;
    // Quitting must not leave the engines running and the paused services off.
    CancelCloneBeforeQuitting();
  } else if (globals::Authenticated) {
    if (CancelButtonPressed(globals::kWatcherMsg(), globals::kWatcherExp(), globals::kQuit(), globals::kWatch())) {
      globals::WatcherMode();
      return true;
    }
  }
  fw::App().DoEvents(100);
  return false;
}

void WMain::Event_Close() {
  // The menu bar outlives the window: its items must not call into it.
  for (fw::MenuItem *item : {EditAboutQELClone(), FilePrefrences()})
    if (item != nullptr) item->Action = nullptr;
  fw::App().Quit();
}
