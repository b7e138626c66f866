// The sheet on the exclusion editor that takes one new entry: a file, a path
// or a shell-wildcard pattern, kept exactly as typed.
#pragma once

#include "controls.h"
#include "window.h"

class WExcludeAdd : public fw::Window {
 public:
  fw::StaticText *StaticText1 = nullptr;
  fw::TextField *efExcludePath = nullptr;
  fw::PushButton *pbCancel = nullptr;
  fw::PushButton *pbOK = nullptr;

  void pbOK_Action();
  void pbCancel_Action();

 protected:
  void Layout() override;
  void CreateControls() override;
  void _CreateControls0();
};
