// The tool's item in the menu bar's status area: the watch level's icon, or
// a running clone's turning icon and percentage. A click on it is its Action.
#pragma once

#include "statusitem.h"

class MyCocoaStatusItemMBS : public fw::NSStatusItemMBS {
 public:
  void Event_Action() override;
};
