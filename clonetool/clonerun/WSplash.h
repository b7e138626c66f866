// The window on screen while the volumes are examined: the tool's picture
// and name, "Examining System Volumes", the volume at hand and a busy bar.
// It has no title bar and no buttons; the volume listing opens and closes it.
#pragma once

#include "controls.h"
#include "window.h"

class WSplash : public fw::Window {
 public:
  fw::Canvas *Canvas1 = nullptr;
  fw::StaticText *StaticText1 = nullptr;
  fw::StaticText *StaticText2 = nullptr;
  fw::StaticText *stVolName = nullptr;
  fw::ProgressBar *ProgressBar1 = nullptr;

  void Event_Open() override;

 protected:
  void Layout() override;
  void CreateControls() override;
  void _CreateControls0();
};
