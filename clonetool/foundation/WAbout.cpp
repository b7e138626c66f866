/*
 * Lays out and drives the About window: Layout fixes a non-resizable document frame,
 * CreateControls places the icon and three texts and binds their handlers, and the open handlers
 * fill in the version and position the window. The mouse-down handlers on the window, the icon,
 * the name and the notice each close it.
 */
#include "WAbout.h"

#include "app.h"
#include "pictures.h"

void WAbout::Layout() {
  SetFrame(fw::FrameKind::Document);
  SetTitle("About qelCLONE");
  SetSize(275, 268);
  SetResizable(false);
  SetCloseBox(true);
  SetMinimizeBox(false);
  SetMaximizeBox(false);
}

void WAbout::CreateControls() {
  Canvas1 = Add<fw::Canvas>("Canvas1", 73, 16, 128, 128);
  Canvas1->SetBackdrop(pictures::CLONE128());
  Canvas1->SetAcceptFocus(false);
  Canvas1->MouseDown = [this](int x, int y) { return Canvas1_MouseDown(x, y); };

  StaticText1 = Add<fw::StaticText>("StaticText1", 20, 156, 235, 24);
  StaticText1->SetText("qelCLONE\u2122");
  StaticText1->SetFont("System", 18, true);
  StaticText1->SetTextAlign(1);
  StaticText1->SetTextColor(fw::RGB(0, 0, 0));
  StaticText1->MouseDown = [this](int x, int y) { return StaticText1_MouseDown(x, y); };

  StaticText3 = Add<fw::StaticText>("StaticText3", 20, 192, 235, 16);
  StaticText3->SetText("Version ");
  StaticText3->SetFont("System", 10, true);
  StaticText3->SetTextAlign(1);
  StaticText3->SetTextColor(fw::RGB(0x34, 0x94, 0x73));
  StaticText3->Open = [this] { StaticText3_Open(); };

  StaticText2 = Add<fw::StaticText>("StaticText2", 20, 228, 235, 20);
  StaticText2->SetText("\u00a9 2026 the qelCLONE team");
  StaticText2->SetFont("System", 11);
  StaticText2->SetTextAlign(0);
  StaticText2->SetTextColor(fw::RGB(0, 0, 0));
  StaticText2->MouseDown = [this](int x, int y) { return StaticText2_MouseDown(x, y); };
}

void WAbout::StaticText3_Open() {
  fw::Application &app = fw::App();
  // Builds on the text set in CreateControls, which must already hold "Version "; with short
  // version 1.2 and build 34 it reads "Version 1.2 (Build 34)".
  StaticText3->SetText(StaticText3->Text() + app.ShortVersion + " (Build " + app.NonReleaseVersion + ")");
}

void WAbout::Event_Open() {
  const fw::ScreenInfo screen = fw::Screen();
  // A third of the spare height goes above the window and half the spare width to each side: on a
  // screen 900 high the 268-high window gets top (900-268)/3 = 210.
  SetTop(static_cast<int>((screen.Height - Height()) / 3.0));
  SetLeft(static_cast<int>((screen.Width - Width()) / 2.0));
}

// A click anywhere closes the window.
bool WAbout::Event_MouseDown(int, int) {
  Close();
  return false;
}
bool WAbout::Canvas1_MouseDown(int, int) {
  Close();
  return false;
}
bool WAbout::StaticText1_MouseDown(int, int) {
  Close();
  return false;
}
bool WAbout::StaticText2_MouseDown(int, int) {
  Close();
  return false;
}
