// The preferences window: the clone priority and the start-up mode on the
// "General" page, the watch-mode thresholds on the "CLONE Watch" page. Each
// showing is built afresh from the shared state.
#pragma once

#include "controls.h"
#include "window.h"

class WPrefs : public fw::Window {
 public:
  fw::StaticText *StaticText1 = nullptr;
  fw::TabPanel *TabPanel1 = nullptr;
  fw::StaticText *StaticText12 = nullptr;
  fw::StaticText *StaticText10 = nullptr;
  fw::StaticText *StaticText7 = nullptr;
  fw::Slider *slPriority = nullptr;
  fw::StaticText *StaticText8 = nullptr;
  fw::StaticText *StaticText9 = nullptr;
  fw::Separator *Separator1 = nullptr;
  fw::StaticText *StaticText13 = nullptr;
  fw::StaticText *StaticText11 = nullptr;
  fw::Canvas *Canvas1 = nullptr;
  fw::CheckBox *cbWatcherDefault = nullptr;
  fw::StaticText *StaticText2 = nullptr;
  fw::TextField *efGreenVal = nullptr;
  fw::StaticText *StaticText4 = nullptr;
  fw::StaticText *StaticText3 = nullptr;
  fw::TextField *efAmberVal = nullptr;
  fw::StaticText *StaticText6 = nullptr;
  fw::StaticText *StaticText5 = nullptr;
  fw::TextField *efRedWarningVal = nullptr;
  fw::StaticText *StaticText14 = nullptr;
  fw::PushButton *pbCancel = nullptr;
  fw::PushButton *pbSave = nullptr;
  fw::BevelButton *BevelButton1 = nullptr;

  void slPriority_ValueChanged();
  void Canvas1_Paint(fw::Graphics &g);
  void pbSave_Action();
  void pbCancel_Action();
  void BevelButton1_Action();

 protected:
  void Layout() override;
  void CreateControls() override;
};
