/*
 * Checks the About window for its title, texts, backdrop and position, and checks that a click on
 * any of its parts closes it. Checks the menu bar for the exact order, names, texts, shortcuts,
 * kinds and auto-enable flags of the items in its two menus. Checks that Copy and Paste, driven
 * through the bar's enabling pass, act on whichever text field in the preferences window has
 * focus.
 */
#include "MenuBar1.h"
#include "WAbout.h"
#include "WPrefs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QWidget>

#include "app.h"
#include "globals.h"

namespace {

TEST(AboutWindow, ShowsTheVersionAndSitsCentredAThirdDown) {
  WAbout &w = fw::Win<WAbout>();
  EXPECT_EQ(w.Title(), "About qelCLONE");
  EXPECT_EQ(w.StaticText1->Text(), "qelCLONE\u2122");
  EXPECT_EQ(w.StaticText3->Text(),
            "Version " + fw::App().ShortVersion + " (Build " + fw::App().NonReleaseVersion + ")");
  ASSERT_NE(w.Canvas1->Backdrop(), nullptr);
  const fw::ScreenInfo screen = fw::Screen();
  // The division is integer division: on a 1920 by 1080 screen, left is (1920 - 275) / 2 = 822 and
  // top is (1080 - 268) / 3 = 270.
  EXPECT_EQ(w.Left(), (screen.Width - 275) / 2);
  EXPECT_EQ(w.Top(), (screen.Height - 268) / 3);
  w.Close();
}

TEST(AboutWindow, AClickOnAnyPartClosesIt) {
  const struct {
    const char *what;
    bool (*click)(WAbout &);
  } cases[] = {
      {"picture", [](WAbout &w) { return w.Canvas1->MouseDown(5, 5); }},
      {"name", [](WAbout &w) { return w.StaticText1->MouseDown(5, 5); }},
      {"notice", [](WAbout &w) { return w.StaticText2->MouseDown(5, 5); }},
      {"background", [](WAbout &w) { return w.Event_MouseDown(5, 5); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    WAbout &w = fw::Win<WAbout>();
    // Every click handler must return false and leave the window closed, and the traced case name
    // says which part was clicked when this fails.
    EXPECT_FALSE(c.click(w));
    EXPECT_TRUE(w.IsClosed());
  }
}

TEST(MenuBar, ItemsNamesTextsShortcutsAndEnabling) {
  using Kind = fw::MenuItem::Kind;
  MenuBar1 &bar = MenuBar1::Get();
  // Get() must hand out the same instance on every call.
  EXPECT_EQ(&bar, &MenuBar1::Get());
  ASSERT_EQ(bar.Menus().size(), 2u);
  const struct {
    const char *menu, *name, *text, *shortcut;
    Kind kind;
    bool autoEnable;
  } items[] = {
      {"FileMenu", "EditAboutQELClone", "About qelCLONE...", "", Kind::About, false},
      {"FileMenu", "FilePrefrences", "Preferences...", "Cmd+,", Kind::Preferences, false},
      {"FileMenu", "FileQuit", "Quit", "Cmd+Q", Kind::Quit, true},
      {"EditMenu", "EditCopy", "Copy", "Cmd+C", Kind::Copy, false},
      {"EditMenu", "EditPaste", "Paste", "Cmd+V", Kind::Paste, false},
  };
  EXPECT_EQ(bar.Menus()[0]->Name(), "FileMenu");
  EXPECT_EQ(bar.Menus()[0]->Text(), "&File");
  EXPECT_EQ(bar.Menus()[1]->Name(), "EditMenu");
  EXPECT_EQ(bar.Menus()[1]->Text(), "&Edit");
  // perMenu counts the table rows each menu has used, so the rows for a menu must follow that
  // menu's child order. Any menu name other than FileMenu is counted as EditMenu.
  size_t perMenu[2] = {0, 0};
  for (const auto &i : items) {
    SCOPED_TRACE(i.name);
    fw::MenuItem *menu = bar.Find(i.menu);
    ASSERT_NE(menu, nullptr);
    const auto &children = menu->Children();
    const size_t at = perMenu[std::string(i.menu) == "FileMenu" ? 0 : 1]++;
    ASSERT_LT(at, children.size());
    const fw::MenuItem *item = children[at].get();
    EXPECT_EQ(item->Name(), i.name);
    EXPECT_EQ(item->Text(), i.text);
    EXPECT_EQ(item->Shortcut(), i.shortcut);
    EXPECT_EQ(item->kind(), i.kind);
    EXPECT_EQ(item->AutoEnable, i.autoEnable);
    // Find must reach items by name as well as menus, and return the same object that the child
    // list holds.
    EXPECT_EQ(bar.Find(i.name), item);
  }
  // The counts must equal the child counts, so an extra item in either menu fails the test.
  EXPECT_EQ(perMenu[0], bar.Find("FileMenu")->Children().size());
  EXPECT_EQ(perMenu[1], bar.Find("EditMenu")->Children().size());
}

// Copy and Paste have no handler in the tool: the framework enables them for
// the focused text field and acts on it.
TEST(MenuBar, CopyAndPasteActOnTheFocusedField) {
  MenuBar1 &bar = MenuBar1::Get();
  fw::MenuItem *copy = bar.Find("EditCopy");
  fw::MenuItem *paste = bar.Find("EditPaste");
  globals::SetStartValues();
  WPrefs &w = fw::Win<WPrefs>();
  w.TabPanel1->SetValue(1);
  w.Show();
  w.widget()->activateWindow();
  // Both activation calls are made to give the window keyboard focus. Where focus still does not
  // land, the test is skipped rather than failed.
  QApplication::setActiveWindow(w.widget());
  w.efGreenVal->SetText("48");
  w.efGreenVal->SetFocus();
  if (QApplication::focusWidget() != w.efGreenVal->widget()) GTEST_SKIP() << "no keyboard focus on this platform";
  // Selecting both characters of 48 gives Copy a selection to put on the clipboard.
  w.efGreenVal->SetSelStart(0);
  w.efGreenVal->SetSelLength(2);
  bar.EnableMenuItemsPass();
  EXPECT_TRUE(copy->Enabled());
  EXPECT_TRUE(paste->Enabled());
  EXPECT_TRUE(copy->Choose());
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "48");
  // Paste must go into the field that now has focus, here the emptied efAmberVal, which must end
  // up holding 48.
  w.efAmberVal->SetText("");
  w.efAmberVal->SetFocus();
  EXPECT_TRUE(paste->Choose());
  EXPECT_EQ(w.efAmberVal->Text(), "48");

  // With focus on a push button rather than a text field, the next enabling pass must disable both
  // items.
  w.pbCancel->SetFocus();
  bar.EnableMenuItemsPass();
  EXPECT_FALSE(copy->Enabled());
  EXPECT_FALSE(paste->Enabled());
  w.Close();
}

}  // namespace
