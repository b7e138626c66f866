// The About window: the tool's name, icon and version; a click closes it.
#pragma once

#include "controls.h"
#include "window.h"

class WAbout : public fw::Window {
 public:
  fw::Canvas *Canvas1 = nullptr;
  fw::StaticText *StaticText1 = nullptr;
  fw::StaticText *StaticText3 = nullptr;
  fw::StaticText *StaticText2 = nullptr;

  bool Canvas1_MouseDown(int x, int y);
  bool StaticText1_MouseDown(int x, int y);
  bool StaticText2_MouseDown(int x, int y);
  void StaticText3_Open();
  bool Event_MouseDown(int x, int y) override;
  void Event_Open() override;

 protected:
  void Layout() override;
  void CreateControls() override;
};
