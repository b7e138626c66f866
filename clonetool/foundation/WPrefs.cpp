/*
 * Builds the preferences sheet and moves values between it and the shared state. CreateControls
 * lays out a two-page tab panel: General holds the priority slider and the watcher check box, and
 * the watch page holds three masked number fields for the green, amber and red thresholds. It then
 * fills the input controls from globals before binding the slider's handler. Save copies the
 * controls back through globals::SavePreferences, which stores them, and then closes the sheet;
 * Cancel only closes it, though a slider move has already taken effect. A tiny bevel button
 * toggles the debug window.
 */
#include "WPrefs.h"

#include "Debug.h"
#include "globals.h"
#include "picture.h"
#include "pictures.h"
#include "text.h"

namespace {

// Page numbers of the tab panel.
constexpr int kGeneralPage = 0;
constexpr int kWatchPage = 1;
// The size of every text in the window that has none of its own.
constexpr int kControlSize = 12;

// Turns the text into a number through fw::Val, narrowed to 32 bits; used for each of the three
// watch fields on saving.
int32_t fieldNumber(const fw::TextField *f) { return static_cast<int32_t>(fw::Val(f->Text())); }

}  // namespace

void WPrefs::Layout() {
  // The sheet has no close box, so the Save and Cancel buttons are what close it.
  SetFrame(fw::FrameKind::Sheet);
  SetTitle("");
  SetSize(584, 411);
  SetCloseBox(false);
  SetMinimizeBox(false);
  SetMaximizeBox(false);
  SetResizable(false);
}

void WPrefs::CreateControls() {
  StaticText1 = Add<fw::StaticText>("StaticText1", 20, 14, 381, 20);
  StaticText1->SetText(globals::kPrefsHeader());
  StaticText1->SetFont("System", 14, true, true);

  TabPanel1 = Add<fw::TabPanel>("TabPanel1", 20, 36, 544, 323);
  // One caption per page, separated by a carriage return, in page-number order.
  TabPanel1->SetCaptions("General\rCLONE Watch");
  TabPanel1->SetFont("System", kControlSize);

  // Controls added with TabPanel1 and a page number belong to that page; the buttons further down
  // are added to the window itself, outside the panel.
  StaticText12 = Add<fw::StaticText>("StaticText12", 37, 76, 279, 20, TabPanel1, kGeneralPage);
  StaticText12->SetText(globals::kPriorityLevelTitle());
  StaticText12->SetFont("System", 12, true);

  StaticText10 = Add<fw::StaticText>("StaticText10", 37, 100, 510, 59, TabPanel1, kGeneralPage);
  StaticText10->SetMultiline(true);
  StaticText10->SetText(globals::kPriorityLevel());
  StaticText10->SetFont("System", 11);

  StaticText7 = Add<fw::StaticText>("StaticText7", 37, 171, 135, 20, TabPanel1, kGeneralPage);
  StaticText7->SetText(globals::kPriorityLabel());
  StaticText7->SetTextAlign(2);
  StaticText7->SetFont("System", kControlSize);

  slPriority = Add<fw::Slider>("slPriority", 184, 175, 363, 16, TabPanel1, kGeneralPage);
  // Five whole positions, 0 to 4, which are copied as they are into globals::PriorityLevel.
  slPriority->SetMinimum(0);
  slPriority->SetMaximum(4);
  slPriority->SetLineStep(1);
  slPriority->SetPageStep(1);
  slPriority->SetLiveScroll(false);

  StaticText8 = Add<fw::StaticText>("StaticText8", 184, 194, 146, 16, TabPanel1, kGeneralPage);
  StaticText8->SetText(globals::kFasterSystem());
  StaticText8->SetFont("System", 10);

  StaticText9 = Add<fw::StaticText>("StaticText9", 407, 194, 140, 16, TabPanel1, kGeneralPage);
  StaticText9->SetText(globals::kFasterClone());
  StaticText9->SetFont("System", 10);
  StaticText9->SetTextAlign(2);

  Separator1 = Add<fw::Separator>("Separator1", 37, 217, 510, 11, TabPanel1, kGeneralPage);

  StaticText13 = Add<fw::StaticText>("StaticText13", 37, 231, 279, 20, TabPanel1, kGeneralPage);
  StaticText13->SetText(globals::kStartupModeTitle());
  StaticText13->SetFont("System", 12, true);

  StaticText11 = Add<fw::StaticText>("StaticText11", 37, 256, 510, 52, TabPanel1, kGeneralPage);
  StaticText11->SetMultiline(true);
  StaticText11->SetText(globals::kStartupMode());
  StaticText11->SetFont("System", 11);

  // Drawn by Canvas1_Paint as three overlapping icons beside the watcher option.
  Canvas1 = Add<fw::Canvas>("Canvas1", 37, 313, 42, 34, TabPanel1, kGeneralPage);
  Canvas1->SetAcceptFocus(false);
  Canvas1->Paint = [this](fw::Graphics &g) { Canvas1_Paint(g); };

  cbWatcherDefault = Add<fw::CheckBox>("cbWatcherDefault", 85, 320, 462, 20, TabPanel1, kGeneralPage);
  cbWatcherDefault->SetCaption(globals::kOpenMode());
  cbWatcherDefault->SetFont("System", kControlSize);

  // As wide as the page's other texts: at 381 its end was cut off.
  StaticText2 = Add<fw::StaticText>("StaticText2", 37, 70, 510, 20, TabPanel1, kWatchPage);
  StaticText2->SetText(globals::kPrefsNote());
  StaticText2->SetFont("System", kControlSize);

  efGreenVal = Add<fw::TextField>("efGreenVal", 37, 94, 48, 22, TabPanel1, kWatchPage);
  efGreenVal->SetMask("####");
  efGreenVal->SetAlignment(2);
  efGreenVal->SetFont("System", kControlSize);

  StaticText4 = Add<fw::StaticText>("StaticText4", 97, 95, 321, 20, TabPanel1, kWatchPage);
  StaticText4->SetText(globals::kPrefsGreenTitle());
  StaticText4->SetFont("System", 12, true);
  StaticText4->SetTextColor(fw::RGB(0x21, 0xA0, 0x23));

  StaticText3 = Add<fw::StaticText>("StaticText3", 37, 120, 510, 77, TabPanel1, kWatchPage);
  StaticText3->SetMultiline(true);
  StaticText3->SetText(globals::kPrefsGreenNote());
  StaticText3->SetFont("System", 11);

  efAmberVal = Add<fw::TextField>("efAmberVal", 37, 208, 48, 22, TabPanel1, kWatchPage);
  efAmberVal->SetMask("####");
  efAmberVal->SetAlignment(2);
  efAmberVal->SetFont("System", kControlSize);

  StaticText6 = Add<fw::StaticText>("StaticText6", 97, 209, 321, 20, TabPanel1, kWatchPage);
  StaticText6->SetText(globals::kPrefsAmberTitle());
  StaticText6->SetFont("System", 12, true);
  StaticText6->SetTextColor(fw::RGB(0xBC, 0x6C, 0x00));

  StaticText5 = Add<fw::StaticText>("StaticText5", 37, 234, 510, 79, TabPanel1, kWatchPage);
  StaticText5->SetMultiline(true);
  StaticText5->SetText(globals::kPrefsAmberNote());
  StaticText5->SetFont("System", 11);

  efRedWarningVal = Add<fw::TextField>("efRedWarningVal", 37, 324, 48, 22, TabPanel1, kWatchPage);
  // Only two digits for the red value, against four for green and amber.
  efRedWarningVal->SetMask("##");
  efRedWarningVal->SetAlignment(2);
  efRedWarningVal->SetFont("System", kControlSize);

  StaticText14 = Add<fw::StaticText>("StaticText14", 97, 325, 450, 20, TabPanel1, kWatchPage);
  StaticText14->SetText(globals::kPrefsRedTitle());
  StaticText14->SetFont("System", 12, true);
  StaticText14->SetTextColor(fw::RGB(0xAA, 0x00, 0x06));

  pbCancel = Add<fw::PushButton>("pbCancel", 177, 371, 109, 20);
  pbCancel->SetCaption(globals::kCancel());
  pbCancel->SetFont("System", kControlSize);
  pbCancel->SetCancel(true);
  pbCancel->Action = [this] { pbCancel_Action(); };

  pbSave = Add<fw::PushButton>("pbSave", 298, 371, 109, 20);
  pbSave->SetCaption(globals::kSave());
  pbSave->SetFont("System", kControlSize);
  pbSave->SetDefault(true);
  pbSave->Action = [this] { pbSave_Action(); };

  // An 8 by 8 button in the bottom right corner, outside the focus order, that shows or hides the
  // debug window.
  BevelButton1 = Add<fw::BevelButton>("BevelButton1", 540, 377, 8, 8);
  BevelButton1->SetAcceptFocus(false);
  BevelButton1->Action = [this] { BevelButton1_Action(); };

  // The sheet opens on the General page.
  TabPanel1->SetValue(kGeneralPage);

  // The controls start from the shared state. The slider's handler is bound
  // only now, so that filling it in is not taken for a user's move.
  efGreenVal->SetText(fw::Str(globals::watchCurrent));
  efAmberVal->SetText(fw::Str(globals::watchWarning));
  efRedWarningVal->SetText(fw::Str(globals::RedWarning));
  cbWatcherDefault->SetValue(globals::Watcher);
  slPriority->SetValue(globals::PriorityLevel);
  slPriority->ValueChanged = [this] { slPriority_ValueChanged(); };
}

// In force at once, for the next clone, even when the window is cancelled.
void WPrefs::slPriority_ValueChanged() { globals::PriorityLevel = slPriority->Value(); }

void WPrefs::Canvas1_Paint(fw::Graphics &g) {
  // Red at the back, green on top.
  if (auto p = pictures::qelCLONEWatchIconRed()) g.DrawPicture(*p, 0, 0);
  // Each icon is offset 4 pixels down and right from the one before; a missing picture is skipped
  // and the others are still drawn.
  if (auto p = pictures::qelCLONEWatchIconYellow()) g.DrawPicture(*p, 4, 4);
  if (auto p = pictures::qelCLONEWatchIconGreen()) g.DrawPicture(*p, 8, 8);
}

void WPrefs::pbSave_Action() {
  // SavePreferences reads the controls of this still-open sheet, so it must run before Close.
  globals::SavePreferences();
  Close();
}

// Changes to the fields and the check box are dropped; the shared values stay as they were, apart
// from a slider move.
void WPrefs::pbCancel_Action() { Close(); }

void WPrefs::BevelButton1_Action() {
  Debug &debug = fw::Win<Debug>();
  // DebugEnabled picks the direction: when it is set, it is cleared and the window closed;
  // otherwise the window is shown and then enabled.
  if (debug.DebugEnabled) {
    debug.SetEnabled(false);
    debug.Close();
  } else {
    debug.Show();
    debug.SetEnabled(true);
  }
}

namespace globals {

// Callable whether or not the sheet is open: with it open, the five values come from its controls;
// without it, the current shared values are stored unchanged.
void SavePreferences() {
  if (fw::WinExists<WPrefs>()) {
    WPrefs &w = fw::Win<WPrefs>();
    watchCurrent = fieldNumber(w.efGreenVal);
    watchWarning = fieldNumber(w.efAmberVal);
    Watcher = w.cbWatcherDefault->Value();
    PriorityLevel = w.slPriority->Value();
    RedWarning = fieldNumber(w.efRedWarningVal);
  }
  // StorePreferences runs in both cases, after any copy from the sheet.
  StorePreferences();
}

}  // namespace globals
