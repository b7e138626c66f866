/*
 * Builds the borderless white window shown while volumes are examined: a picture, the name, a
 * fixed line of text, an empty volume-name text and a bar. Event_Open places it on the screen.
 */
#include "WSplash.h"

#include "app.h"
#include "pictures.h"

void WSplash::Layout() {
  SetFrame(fw::FrameKind::PlainBox);
  SetSize(479, 234);
  SetBackColor(fw::RGB(255, 255, 255));
}

void WSplash::CreateControls() { _CreateControls0(); }

void WSplash::_CreateControls0() {
  Canvas1 = Add<fw::Canvas>("Canvas1", 20, 53, 128, 128);
  Canvas1->SetBackdrop(pictures::CLONE128());
  Canvas1->SetAcceptFocus(false);

  StaticText1 = Add<fw::StaticText>("StaticText1", 160, 37, 299, 33);
  StaticText1->SetText("qelCLONE");
  StaticText1->SetFont("American Typewriter", 24, true);
  StaticText1->SetTextAlign(1);
  StaticText1->SetTextColor(fw::RGB(0, 0, 0));

  StaticText2 = Add<fw::StaticText>("StaticText2", 160, 93, 299, 20);
  StaticText2->SetText("Examining System Volumes");
  StaticText2->SetFont("System", 0);
  StaticText2->SetTextAlign(1);
  StaticText2->SetTextColor(fw::RGB(0, 0, 0));

  stVolName = Add<fw::StaticText>("stVolName", 155, 122, 304, 20);
  stVolName->SetFont("System", 0, true);
  stVolName->SetTextAlign(1);
  stVolName->SetTextColor(fw::RGB(64, 102, 167));

  ProgressBar1 = Add<fw::ProgressBar>("ProgressBar1", 160, 161, 299, 20);
  // The bar starts with a maximum and a value of 0; nothing here gives it a range.
  ProgressBar1->SetMaximum(0);
  ProgressBar1->SetValue(0);
}

// Centred, where the main window will appear: it has no place of its own.
void WSplash::Event_Open() {
  const fw::ScreenInfo screen = fw::Screen();
  SetLeft(screen.AvailableLeft + (screen.AvailableWidth - Width()) / 2);
  // Left is centred, but the top takes only a third of the free height, so the window sits above
  // centre. With 1440 by 900 available, it lands (1440 − 479) / 2 = 480 in from the left and (900
  // − 234) / 3 = 222 down from the top.
  SetTop(screen.AvailableTop + (screen.AvailableHeight - Height()) / 3);
}
