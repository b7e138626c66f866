/*
 * Builds and runs the sheet that warns before the target is erased. Layout fixes a 392 by 187
 * sheet with no close, minimise or maximise box. CreateControls lays out three texts and two
 * buttons, and Event_Open centres the sheet over the main window. Format only closes the sheet and
 * leaves the main window's format check box as it is. Cancel clears that box first and then
 * closes.
 */
#include "WFormatWarning.h"

#include "WMain.h"
#include "globals.h"
#include "window_placement.h"

void WFormatWarning::Layout() {
  SetFrame(fw::FrameKind::Sheet);
  SetTitle("Untitled");
  SetSize(392, 187);
  SetResizable(false);
  SetCloseBox(false);
  SetMinimizeBox(false);
  SetMaximizeBox(false);
}

void WFormatWarning::CreateControls() { _CreateControls0(); }

void WFormatWarning::_CreateControls0() {
  StaticText1 = Add<fw::StaticText>("StaticText1", 20, 22, 352, 20);
  StaticText1->SetText(globals::kFormatWarnHeader());
  StaticText1->SetFont("System", 0, true);
  StaticText1->SetTextColor(fw::RGB(0xCC, 0x00, 0x00));
  StaticText1->SetTextAlign(1);

  StaticText2 = Add<fw::StaticText>("StaticText2", 41, 50, 309, 41);
  StaticText2->SetText(globals::kFormatWarningMsg());
  StaticText2->SetMultiline(true);
  StaticText2->SetFont("System", 11);
  StaticText2->SetTextColor(fw::RGB(0, 0, 0));

  PushButton1 = Add<fw::PushButton>("PushButton1", 281, 149, 91, 18);
  PushButton1->SetCaption(globals::kFormat());
  PushButton1->SetFont("System", 11);
  PushButton1->Action = [this] { PushButton1_Action(); };

  PushButton2 = Add<fw::PushButton>("PushButton2", 20, 149, 91, 18);
  PushButton2->SetCaption(globals::kCancel());
  PushButton2->SetFont("System", 11);
  // Default and cancel both fall on Cancel, so Return and Escape drop the request rather than keep
  // it.
  PushButton2->SetDefault(true);
  PushButton2->SetCancel(true);
  PushButton2->Action = [this] { PushButton2_Action(); };

  StaticText3 = Add<fw::StaticText>("StaticText3", 41, 93, 309, 40);
  StaticText3->SetText(globals::kFormatWarnMsg2());
  StaticText3->SetMultiline(true);
  StaticText3->SetFont("System", 11);
  StaticText3->SetTextColor(fw::RGB(0, 0, 0));

  SetTabOrder({StaticText1, StaticText2, PushButton1, PushButton2, StaticText3});
}

void WFormatWarning::Event_Open() { CentreOverMainWindow(*this); }

// The box stays checked: the clone start asks once more and formats.
void WFormatWarning::PushButton1_Action() { Close(); }

void WFormatWarning::PushButton2_Action() {
  // Clearing the box before closing is what drops the request: the clone start only formats while
  // the box is still checked.
  fw::Win<WMain>().cbFormatDest->SetValue(false);
  Close();
}
