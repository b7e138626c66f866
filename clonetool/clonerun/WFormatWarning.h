// The warning that comes up when the user checks "Format Destination": all
// data on the target will be erased. Format keeps the request, Cancel (also
// Return and Escape) drops it by clearing the check box. It erases nothing
// itself: the clone start does, when the box is still checked.
#pragma once

#include "controls.h"
#include "window.h"

class WFormatWarning : public fw::Window {
 public:
  fw::StaticText *StaticText1 = nullptr;
  fw::StaticText *StaticText2 = nullptr;
  fw::PushButton *PushButton1 = nullptr;  // Format
  fw::PushButton *PushButton2 = nullptr;  // Cancel
  fw::StaticText *StaticText3 = nullptr;

  void PushButton1_Action();
  void PushButton2_Action();
  void Event_Open() override;

 protected:
  void Layout() override;
  void CreateControls() override;
  void _CreateControls0();
};
