// The status item and its fallback window (offscreen has no tray).
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QTest>
#include <QToolTip>
#include <QWidget>

#include "desktop.h"
#include "helpers.h"

namespace {

// Counts each Event_Action and closes the item inside it, so the tests see both the count and
// Handle dropping back to 0.
class MyStatusItem : public fw::NSStatusItemMBS {
 public:
  int actions = 0;
  void Event_Action() override {
    ++actions;
    Close();  // as the tool does when the user comes back
  }
};

TEST(StatusItem, HandleFollowsCreateAndCloseAndClicksRaiseAction) {
  MyStatusItem e;
  // Handle stays 0 until CreateMenu builds the item, and a second CreateMenu keeps the same
  // handle.
  EXPECT_EQ(e.Handle(), 0);
  ASSERT_TRUE(e.CreateMenu());
  intptr_t h = e.Handle();
  EXPECT_NE(h, 0);
  EXPECT_TRUE(e.CreateMenu());
  EXPECT_EQ(e.Handle(), h) << "one item, reused";
  // The offscreen platform has no tray, so the item must fall back to its own visible window.
  ASSERT_FALSE(e.UsesTray());
  QWidget* fallback = e.fallbackWindow();
  ASSERT_NE(fallback, nullptr);
  EXPECT_TRUE(fallback->isVisible());

  auto pic = std::make_shared<fw::Picture>(16, 16);
  // Black in a mask marks opaque pixels, as the Pictures test shows, so the image is the picture
  // cut to a 16 by 16 oval.
  auto mask = std::make_shared<fw::Picture>(16, 16);
  {
    auto g = mask->NewGraphics();
    g->ForeColor = fw::RGB(0, 0, 0);
    g->FillOval(0, 0, 16, 16);
  }
  e.SetImage(std::make_shared<fw::NSImageMBS>(pic, mask));
  e.SetToolTip("qelCLONE Progress Indicator");
  e.SetTitle("52.3%");
  EXPECT_EQ(e.Title(), "52.3%");
  // The fallback window's tooltip is the title, a line break, then the tooltip text, and the title
  // also appears in one of its QLabel children.
  EXPECT_EQ(fallback->toolTip().toStdString(), "52.3%\nqelCLONE Progress Indicator");
  bool titleShown = false;
  for (QLabel* l : fallback->findChildren<QLabel*>()) titleShown = titleShown || l->text() == "52.3%";
  EXPECT_TRUE(titleShown);

  // A left press at (3, 3) counts as a click: it raises one action, and the Close inside that
  // action sets Handle to 0.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(3, 3), QPointF(3, 3), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(fallback, &press);
  EXPECT_EQ(e.actions, 1);
  EXPECT_EQ(e.Handle(), 0);
  e.Click();
  EXPECT_EQ(e.actions, 1) << "a closed item raises nothing";
}

// The menu that some trays deliver instead of a click, on the stand-in
// window as well.
TEST(StatusItem, TheMenuOfTheFallbackWindowRaisesTheAction) {
  MyStatusItem e;
  ASSERT_TRUE(e.CreateMenu());
  QWidget* fallback = e.fallbackWindow();
  ASSERT_NE(fallback, nullptr);
  QContextMenuEvent ask(QContextMenuEvent::Mouse, QPoint(4, 4), fallback->mapToGlobal(QPoint(4, 4)));
  QApplication::sendEvent(fallback, &ask);
  QMenu* menu = nullptr;
  // The menu opens as its own top level window, so it is looked for among the visible top level
  // QMenu widgets rather than among the children of fallback.
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* m = qobject_cast<QMenu*>(top); m != nullptr && m->isVisible()) menu = m;
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions()[0]->text().toStdString(), "Open qelCLONE");
  menu->actions()[0]->trigger();
  menu->hide();
  EXPECT_EQ(e.actions, 1);
  EXPECT_EQ(e.Handle(), 0);
}

// The stand-in window is never the active one (the user works elsewhere
// while it waits in its corner), yet hovering it tells the item's text.
TEST(StatusItem, TheFallbackWindowShowsItsToolTipWhileAnotherWindowIsActive) {
  fw::NSStatusItemMBS e;
  ASSERT_TRUE(e.CreateMenu());
  e.SetToolTip("It has been more than 2 days since the last Clone operation.");
  QWidget* fallback = e.fallbackWindow();
  ASSERT_NE(fallback, nullptr);
  // The window work is shown and made active first, so the hover must bring up the tooltip while
  // fallback stays inactive.
  QWidget work;
  work.setGeometry(20, 20, 200, 100);
  work.show();
  work.activateWindow();
  QApplication::processEvents();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&work));
  ASSERT_FALSE(fallback->isActiveWindow());

  QToolTip::hideText();
  QTest::mouseMove(fallback, QPoint(5, 5));
  QTest::mouseMove(fallback, QPoint(6, 6));
  EXPECT_TRUE(test::PumpUntil([] { return QToolTip::isVisible(); }));
  EXPECT_EQ(QToolTip::text().toStdString(), "It has been more than 2 days since the last Clone operation.");
  QToolTip::hideText();
  e.Close();
}

TEST(Pictures, MasksMakeBlackOpaqueAndWhiteTransparent) {
  fw::Picture p(4, 1);
  {
    auto g = p.NewGraphics();
    g->ForeColor = fw::RGB(200, 0, 0);
    g->FillRect(0, 0, 4, 1);
  }
  {
    auto g = p.Mask()->NewGraphics();
    g->ForeColor = fw::RGB(255, 255, 255);
    g->FillRect(2, 0, 2, 1);
  }
  // Composed applies the mask: columns 0 and 1 stay opaque with red 200, while columns 2 and 3,
  // white in the mask, get alpha 0.
  QImage img = p.Composed();
  EXPECT_EQ(qAlpha(img.pixel(0, 0)), 255);
  EXPECT_EQ(qAlpha(img.pixel(3, 0)), 0);
  EXPECT_EQ(qRed(img.pixel(0, 0)), 200);
}

}  // namespace
