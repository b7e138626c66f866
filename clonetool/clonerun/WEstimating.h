// The small window shown while an incremental update runs: the engine may
// spend a long while looking for changed files before anything moves. Its
// Cancel stops the run.
#pragma once

#include "controls.h"
#include "window.h"

class WEstimating : public fw::Window {
 public:
  fw::Canvas *Canvas1 = nullptr;
  fw::StaticText *StaticText1 = nullptr;
  fw::ProgressWheel *ProgressWheel1 = nullptr;
  fw::StaticText *StaticText2 = nullptr;
  fw::PushButton *PushButton1 = nullptr;

  void PushButton1_Action();
  void Event_Open() override;

 protected:
  void Layout() override;
  void CreateControls() override;
  void _CreateControls0();
};
