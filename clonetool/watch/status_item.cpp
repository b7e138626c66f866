// A click on the status item: back to the main window, in watch mode and
// during a minimised clone alike.
#include "MyCocoaStatusItemMBS.h"

#include "CarbonDeclares.h"
#include "WMain.h"
#include "globals.h"

void MyCocoaStatusItemMBS::Event_Action() { run(); }

void MyCocoaStatusItemMBS::run() {
  globals::Watcher = false;
  WMain &w = fw::Win<WMain>();
  w.tmStatusItem->SetMode(0);
  if (w.e && w.e->Handle() != 0) w.e->Close();
  w.SetVisible(true);
  w.Show();
  globals::MiniWindow = false;
  CarbonDeclares::SetAppToFrontmost();
}
