// The tool's menu bar: About, Preferences and Quit in the File menu, Copy and
// Paste in the Edit menu. The main window binds the About and Preferences
// handlers by item name and enables them only while no clone runs.
#pragma once

#include "menus.h"

class MenuBar1 : public fw::MenuBar {
 public:
  MenuBar1();
  // The one menu bar, made on first use and kept until the program ends.
  static MenuBar1 &Get();

  void FileMenu();
  void EditMenu();
};
