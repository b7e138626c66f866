/*
 * Takes one new exclusion entry in a sheet over the pattern editor. OK adds the typed text as a
 * row of the editor's list, which reaches the pattern file only when the editor saves; Cancel
 * drops it. Both clear the field before closing, so the sheet reopens empty.
 */
#include "WExcludeAdd.h"

#include "WEditXpath.h"
#include "app.h"

void WExcludeAdd::Layout() {
  SetFrame(fw::FrameKind::Sheet);
  SetSize(351, 118);
  SetResizable(false);
  SetCloseBox(false);
  SetMinimizeBox(false);
  SetMaximizeBox(false);
}

void WExcludeAdd::CreateControls() { _CreateControls0(); }

void WExcludeAdd::_CreateControls0() {
  StaticText1 = Add<fw::StaticText>("StaticText1", 20, 14, 311, 20);
  StaticText1->SetText("Enter the File, Path, or Pattern to exclude");
  StaticText1->SetFont("System", 0);

  efExcludePath = Add<fw::TextField>("efExcludePath", 20, 43, 311, 20);
  efExcludePath->SetFont("System", 11);

  pbCancel = Add<fw::PushButton>("pbCancel", 159, 80, 80, 18);
  pbCancel->SetCaption("Cancel");
  pbCancel->SetCancel(true);
  pbCancel->Action = [this] { pbCancel_Action(); };

  pbOK = Add<fw::PushButton>("pbOK", 251, 80, 80, 18);
  pbOK->SetCaption("OK");
  pbOK->SetDefault(true);
  pbOK->Action = [this] { pbOK_Action(); };

  // Tab moves from the field to Cancel, then to OK.
  SetTabOrder({efExcludePath, pbCancel, pbOK});
  efExcludePath->SetFocus();
}

// Any text but the empty one, blanks and duplicates included.
void WExcludeAdd::pbOK_Action() {
  // An empty field beeps and keeps the sheet open, adding nothing.
  if (efExcludePath->Text().empty()) {
    fw::Beep();
    return;
  }
  fw::Win<WEditXpath>().lbExcludes->AddRow(efExcludePath->Text());
  efExcludePath->SetText("");
  Close();
}

void WExcludeAdd::pbCancel_Action() {
  efExcludePath->SetText("");
  Close();
}
