// The small window in front of the user while a long step runs on the main
// thread: the permission repair, the formatting of the target, the blessing.
// A picture, a headline, a message and a bar that pulses while nothing else
// moves. It has no close box: the step closes it, or, after the blessing,
// the user with its Close button.
#pragma once

#include "controls.h"
#include "timer.h"
#include "window.h"

class WStandby : public fw::Window {
 public:
  fw::Canvas *Canvas1 = nullptr;
  fw::StaticText *stTitle = nullptr;
  fw::StaticText *stMessage = nullptr;
  fw::ProgressBar *pbFileProgress = nullptr;
  fw::PushButton *PushButton1 = nullptr;
  fw::Timer *Timer1 = nullptr;

  void PushButton1_Action();
  void Timer1_Action();

 protected:
  void Layout() override;
  void CreateControls() override;
  void _CreateControls0();
};

// Closes the standby window when one is open; opens none.
void CloseStandby();
