// The way back from the status item to the main window after the red-level
// reminder's Open: the options layout, the window centred, the password asked
// again when none is accepted, and the last chosen volumes selected again.
#include <string>

#include "Debug.h"
#include "WMain.h"
#include "WPerm.h"
#include "app.h"
#include "dialogs.h"
#include "globals.h"
#include "text.h"

namespace {

// Selects the first row after the prompt whose text is the name, as a user's
// choice would; false when no row has it.
bool SelectRowNamed(fw::PopupMenu &popup, const std::string &name, const char *which) {
  for (int row = 1; row < popup.ListCount(); ++row) {
    if (!fw::TextEquals(popup.List(row), name)) continue;
    fw::Win<Debug>().Print("Selecting " + name + " from the " + which + " popup.");
    popup.SetListIndex(row);
    return true;
  }
  return false;
}

void TellTargetMissing(WMain &w) {
  fw::MessageDialog d;
  d.Message = globals::kTargetNotFoundMsg() + ": " + globals::LastTarget;
  d.Explanation = globals::kTargetNotFoundExp();
  d.ShowModalWithin(w);
}

void ShowOptionsLayout(WMain &w) {
  // A clone that ended under the watch setting leaves its own layout up,
  // with a Cancel button that no longer cancels anything: the options come
  // back whole, not drawn into the short window of the run.
  if (w.gbCloning->Visible()) w.OptionWindow();
  w.stDots->SetLeft(192);
  w.stDots->SetTop(26);
  globals::dotsmax = 402;
  globals::dotsmin = 192;
  w.gbOptions->SetTop(72);
  w.gbOptions->SetLeft(20);
  w.gbCloning->SetTop(420);
  w.gbCloning->SetLeft(20);
  w.gbCloning->SetVisible(false);
  w.gbOptions->SetVisible(true);
}

void CentreOnMainScreen(WMain &w) {
  const fw::ScreenInfo screen = fw::Screen();
  w.SetTop(static_cast<int>((screen.Height - w.Height()) / 3.0));
  w.SetLeft(static_cast<int>((screen.Width - w.Width()) / 2.0));
}

}  // namespace

void globals::LargeWindow() {
  WMain &w = fw::Win<WMain>();
  w.tmStatusItem->SetMode(0);
  if (w.e && w.e->Handle() != 0) w.e->Close();
  MiniWindow = false;
  if (Cloning) return;

  ShowOptionsLayout(w);
  w.tmRedWarning->SetMode(0);
  w.tmWatcherStatus->SetMode(0);
  CentreOnMainScreen(w);
  w.stVersion->SetText("Version: " + fw::App().ShortVersion);
  w.SetVisible(true);
  w.Show();
  DoEvents(25);
  if (!Authenticated) {
    fw::Win<WPerm>().ShowModal();
    if (!Authenticated) {
      fw::App().Quit();
      return;
    }
  }
  if (!LastSource.empty()) SelectRowNamed(*w.puSource, LastSource, "source");
  if (!LastTarget.empty() && !SelectRowNamed(*w.puClone, LastTarget, "target")) TellTargetMissing(w);
  w.bbStatusBar->SetValue(false);
}
