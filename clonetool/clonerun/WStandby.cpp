/*
 * Builds the standby sheet and keeps its bar alive. Layout gives an untitled 431 by 187 sheet with
 * no window boxes. CreateControls adds a picture, a headline, a message, a bar, a hidden Close
 * button and a 250 ms timer whose tick lets events run and redraws the bar. Close stops that
 * timer, resets the main window's file bar and closes the window. CloseStandby closes the window
 * only when it exists.
 */
#include "WStandby.h"

#include "WMain.h"
#include "globals.h"
#include "pictures.h"

void WStandby::Layout() {
  SetFrame(fw::FrameKind::Sheet);
  SetTitle("");
  SetSize(431, 187);
  SetResizable(false);
  SetCloseBox(false);
  SetMinimizeBox(false);
  SetMaximizeBox(false);
}

void WStandby::CreateControls() { _CreateControls0(); }

void WStandby::_CreateControls0() {
  Canvas1 = Add<fw::Canvas>("Canvas1", 20, 14, 48, 48);
  Canvas1->SetBackdrop(pictures::CLONE48());
  Canvas1->SetAcceptFocus(false);

  stTitle = Add<fw::StaticText>("stTitle", 80, 28, 331, 20);
  stTitle->SetFont("System", 0);
  stTitle->SetTextAlign(0);

  stMessage = Add<fw::StaticText>("stMessage", 20, 71, 391, 30);
  stMessage->SetMultiline(true);
  stMessage->SetFont("System", 11);
  stMessage->SetTextAlign(0);

  pbFileProgress = Add<fw::ProgressBar>("pbFileProgress", 20, 115, 391, 20);
  pbFileProgress->SetMaximum(0);
  pbFileProgress->SetValue(0);

  PushButton1 = Add<fw::PushButton>("PushButton1", 172, 147, 92, 20);
  PushButton1->SetCaption(globals::kClose());
  PushButton1->SetDefault(true);
  // Hidden until a step that ends with the user's dismissal shows it.
  PushButton1->SetVisible(false);
  PushButton1->Action = [this] { PushButton1_Action(); };

  Timer1 = AddItem<fw::Timer>("Timer1");
  Timer1->SetPeriod(250);
  Timer1->SetMode(2);
  Timer1->Action = [this] { Timer1_Action(); };
}

// Keeps the bar moving while the step that opened the window lets events run.
void WStandby::Timer1_Action() {
  globals::DoEvents(10);
  pbFileProgress->Refresh(true);
}

void WStandby::PushButton1_Action() {
  // The timer is stopped first, so no tick runs events or redraws the bar of a closing window.
  Timer1->SetMode(0);
  fw::Win<WMain>().pbFileProgress->SetValue(0);
  Close();
}

void CloseStandby() {
  // The existence check comes first, so with no standby window open the call does nothing.
  if (fw::WinExists<WStandby>()) fw::Win<WStandby>().Close();
}
