#include "MenuBar1.h"
#include "WAbout.h"

#include <gtest/gtest.h>

#include "app.h"

namespace {

TEST(AboutWindow, ShowsTheVersionAndSitsCentredAThirdDown) {
  WAbout &w = fw::Win<WAbout>();
  EXPECT_EQ(w.Title(), "About qelCLONE");
  EXPECT_EQ(w.StaticText1->Text(), "qelCLONE\u2122");
  EXPECT_EQ(w.StaticText3->Text(),
            "Version " + fw::App().ShortVersion + " (Build " + fw::App().NonReleaseVersion + ")");
  ASSERT_NE(w.Canvas1->Backdrop(), nullptr);
  const fw::ScreenInfo screen = fw::Screen();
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
    EXPECT_FALSE(c.click(w));
    EXPECT_TRUE(w.IsClosed());
  }
}

TEST(MenuBar, ItemsNamesTextsShortcutsAndEnabling) {
  using Kind = fw::MenuItem::Kind;
  MenuBar1 &bar = MenuBar1::Get();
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
    EXPECT_EQ(bar.Find(i.name), item);
  }
  EXPECT_EQ(perMenu[0], bar.Find("FileMenu")->Children().size());
  EXPECT_EQ(perMenu[1], bar.Find("EditMenu")->Children().size());
}

}  // namespace
