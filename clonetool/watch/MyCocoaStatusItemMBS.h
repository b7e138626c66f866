// The tool's item in the menu bar's status area: the watch level's icon, or
// a running clone's turning icon and percentage. A click on it is its Action
// and brings the main window back.
#pragma once

#include "statusitem.h"

class MyCocoaStatusItemMBS : public fw::NSStatusItemMBS {
 public:
  void Event_Action() override;
  // Leaves watch mode or the minimised clone for the main window. The watch
  // setting stays off afterwards until the preferences are saved with it on.
  void run();
};
