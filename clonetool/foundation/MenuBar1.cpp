/*
 * Builds the application's menu bar as one program-wide instance: the constructor adds the File
 * menu and then the Edit menu, and each of these appends its named items with their standard kinds
 * and shortcuts.
 */
#include "MenuBar1.h"

MenuBar1::MenuBar1() : fw::MenuBar("MenuBar1") {
  FileMenu();
  EditMenu();
}

MenuBar1 &MenuBar1::Get() {
  static MenuBar1 *bar = new MenuBar1();  // lives as long as the program
  return *bar;
}

void MenuBar1::FileMenu() {
  using Kind = fw::MenuItem::Kind;
  fw::MenuItem *menu = Append("FileMenu", "&File");
  menu->AutoEnable = false;
  fw::MenuItem *about = Find("FileMenu")->Append("EditAboutQELClone", "About qelCLONE...", "", Kind::About);
  about->AutoEnable = false;
  fw::MenuItem *prefs = Find("FileMenu")->Append("FilePrefrences", "Preferences...", "Cmd+,", Kind::Preferences);
  prefs->AutoEnable = false;
  fw::MenuItem *quit = Find("FileMenu")->Append("FileQuit", "Quit", "Cmd+Q", Kind::Quit);
  // Quit alone is left to automatic enabling; both menus and every other item here have AutoEnable
  // off.
  quit->AutoEnable = true;
}

void MenuBar1::EditMenu() {
  using Kind = fw::MenuItem::Kind;
  fw::MenuItem *menu = Append("EditMenu", "&Edit");
  menu->AutoEnable = false;
  fw::MenuItem *copy = Find("EditMenu")->Append("EditCopy", "Copy", "Cmd+C", Kind::Copy);
  copy->AutoEnable = false;
  fw::MenuItem *paste = Find("EditMenu")->Append("EditPaste", "Paste", "Cmd+V", Kind::Paste);
  paste->AutoEnable = false;
}
