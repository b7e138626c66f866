// The red-level reminder: a fresh clone is recommended; Open returns to the
// main window, Watch stays in watch mode. The red timer repeats it every
// globals::RedWarning hours unless one is already on screen.
#include "CarbonDeclares.h"
#include "WMain.h"
#include "dialogs.h"
#include "globals.h"
#include "watch.h"

bool watch::RedWarningOpens() {
  fw::MessageDialog d;
  d.Message = globals::kRedWarningMsg();
  d.Explanation = globals::kRedWarningExp();
  d.ActionButton.Caption = globals::kOpen();
  d.CancelButton.Caption = globals::kWatch();
  d.CancelButton.Visible = true;
  globals::RedWarningVisible = true;
  return d.ShowModal() == &d.ActionButton;
}

void WMain::tmRedWarning_Action() {
  if (globals::RedWarningVisible) return;
  if (watch::RedWarningOpens()) {
    globals::LargeWindow();
    globals::MiniWindow = false;
    CarbonDeclares::SetAppToFrontmost();
  }
  globals::RedWarningVisible = false;
}
