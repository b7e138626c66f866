// The administrator authentication window: asks for the password once, proves
// it with a harmless privileged command and keeps it for the run in the
// shared state. Three wrong passwords get feedback; the next press of
// Authenticate quits the tool.
#pragma once

#include <cstdint>

#include "controls.h"
#include "timer.h"
#include "window.h"

class WPerm : public fw::Window {
 public:
  fw::StaticText *StaticText3 = nullptr;
  fw::Canvas *Canvas1 = nullptr;
  fw::StaticText *StaticText1 = nullptr;
  fw::TextField *efAuthuser = nullptr;
  fw::StaticText *StaticText2 = nullptr;
  fw::TextField *efPasswd = nullptr;
  fw::PushButton *PushButton2 = nullptr;  // Cancel
  fw::PushButton *PushButton1 = nullptr;  // Authenticate
  fw::CheckBox *chkRetainPass = nullptr;
  fw::Timer *Timer1 = nullptr;     // the shake
  fw::Timer *sudoReset = nullptr;  // keeps the privileges fresh

  void PushButton1_Action();
  void PushButton2_Action();
  void chkRetainPass_Action();
  void sudoReset_Action();
  void Timer1_Action();
  void Event_Open() override;

  int32_t FailedTries() const { return Counter; }

 protected:
  void Layout() override;
  void CreateControls() override;

  // Failed password tests in this showing of the window.
  int32_t Counter = 0;
  // The window's left edge when the shake started, and shake steps made.
  int32_t origx = 0;
  int32_t wiggle = 0;
};

// The password in the form the shared state keeps it: a backslash before
// every character.
std::string EscapePassword(const std::string &password);
