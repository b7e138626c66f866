// A running clone shrunk into the status item: the turning icon's frames and
// their order, the percentage title, and the way back by a click.

#include "watch_fixture.h"

namespace {

using watchtest::WatchTest;

class MinimisedClone : public WatchTest {
 protected:
  // The running clone as the status item sees it: the flag and the overall
  // progress bar in tenths of a percent.
  WMain &Running() {
    WMain &w = Open();
    globals::Cloning = true;
    w.pbTotalProgress->SetMaximum(1000);
    w.pbTotalProgress->SetValue(0);
    return w;
  }
  // Which animation frame the item shows; -1 for none of them.
  static int ShownFrame(const WMain &w) {
    for (size_t k = 0; k < w.N.size(); ++k)
      if (w.e->image() == w.N[k]) return static_cast<int>(k);
    return -1;
  }
};

TEST_F(MinimisedClone, TheButtonShrinksTheCloneIntoTheItemWithRoundFrames) {
  WMain &w = Running();
  w.tmRedWarning->SetMode(2);
  w.bbStatusBar->Push();
  EXPECT_FALSE(w.Visible());
  EXPECT_NE(w.e->Handle(), 0);
  EXPECT_EQ(StatusWindowsShown(), 1);
  EXPECT_EQ(w.e->Title(), "qelCLONE");
  EXPECT_EQ(w.e->toolTip(), "qelCLONE Progress Indicator - Click to return to normal window view");
  EXPECT_TRUE(w.e->HighlightMode);
  EXPECT_TRUE(globals::MiniWindow);
  EXPECT_EQ(w.tmRedWarning->Mode(), 0) << "no reminder while minimised";
  EXPECT_EQ(w.tmStatusItem->Mode(), 2);
  EXPECT_EQ(w.tmStatusItem->Period(), 50);
  EXPECT_EQ(w.tmStatusPercent->Mode(), 2);
  EXPECT_EQ(w.tmStatusPercent->Period(), 2000);

  // Entry k is picture k seen through the circle inscribed in its square.
  ASSERT_EQ(w.N.size(), 24u);
  EXPECT_EQ(ShownFrame(w), 0);
  for (int k = 0; k < 24; ++k) {
    SCOPED_TRACE(k);
    const QImage &frame = *w.N[static_cast<size_t>(k)]->image();
    const QImage picture = pictures::Clone16x16rot(k)->image().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(frame.size(), QSize(16, 16));
    for (const QPoint corner : {QPoint(0, 0), QPoint(15, 0), QPoint(0, 15), QPoint(15, 15)})
      EXPECT_EQ(qAlpha(frame.pixel(corner)), 0);
    for (const QPoint inside : {QPoint(8, 8), QPoint(8, 1), QPoint(1, 8), QPoint(14, 8), QPoint(8, 14)}) {
      EXPECT_EQ(qAlpha(frame.pixel(inside)), 255);
      EXPECT_EQ(frame.pixel(inside) & 0xffffff, picture.pixel(inside) & 0xffffff);
    }
  }
  EXPECT_NE(*w.N[0]->image(), *w.N[2]->image());
}

TEST_F(MinimisedClone, TheIconTurnsThroughTheEvenFramesAndCarriesOnAfterAReturn) {
  WMain &w = Running();
  std::vector<int> shown;
  w.tmStatusItem->Action = [&] {
    w.tmStatusItem_Action();
    shown.push_back(ShownFrame(w));
  };
  fw::testing::SetTimeScale(50);  // a frame every millisecond
  w.bbStatusBar->Push();
  for (int i = 0; i < 400 && shown.size() < 15; ++i) PumpRealMs(2);
  ASSERT_GE(shown.size(), 15u);
  EXPECT_EQ(std::vector<int>(shown.begin(), shown.begin() + 15),
            (std::vector<int>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 0, 2, 4}));

  // Back to the window and minimised again: frame 0 first, then the turn
  // goes on where it stopped.
  w.e->Click();
  EXPECT_EQ(w.tmStatusItem->Mode(), 0);
  const int32_t next = w.lCnt;
  shown.clear();
  w.bbStatusBar->Push();
  EXPECT_EQ(ShownFrame(w), 0);
  for (int i = 0; i < 400 && shown.empty(); ++i) PumpRealMs(2);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front(), next);
  EXPECT_EQ(w.N.size(), 24u);
}

TEST_F(MinimisedClone, TheTitleIsTheOverallProgressInPercent) {
  WMain &w = Running();
  w.bbStatusBar->Push();
  const struct {
    int64_t value;
    const char *title;
  } cases[] = {{0, "00.0%"}, {5, "00.5%"}, {523, "52.3%"}, {999, "99.9%"}, {1000, "100.0%"}, {1234, "123.4%"}};
  for (const auto &c : cases) {
    w.pbTotalProgress->SetValue(c.value);
    w.tmStatusPercent_Action();
    EXPECT_EQ(w.e->Title(), c.title) << c.value;
  }
  // Through the running timer as well.
  fw::testing::SetTimeScale(1000);
  w.tmStatusPercent->Reset();
  w.pbTotalProgress->SetValue(77);
  for (int i = 0; i < 200 && w.e->Title() != "07.7%"; ++i) PumpRealMs(5);
  EXPECT_EQ(w.e->Title(), "07.7%");
}

TEST_F(MinimisedClone, AClickBringsTheWindowBackAndThePercentTimerFindsNoItem) {
  WMain &w = Running();
  w.bbStatusBar->Push();
  w.pbTotalProgress->SetValue(400);
  w.tmStatusPercent_Action();
  QWidget *item = w.e->fallbackWindow();
  ASSERT_NE(item, nullptr);
  watchtest::ClickStatusItem(item);
  EXPECT_TRUE(w.Visible());
  EXPECT_EQ(w.e->Handle(), 0);
  EXPECT_FALSE(globals::MiniWindow);
  EXPECT_EQ(w.tmStatusItem->Mode(), 0);
  EXPECT_EQ(w.tmStatusPercent->Mode(), 2) << "the clone's end stops it";

  w.pbTotalProgress->SetValue(900);
  const int32_t frame = w.lCnt;
  w.tmStatusPercent_Action();
  w.tmStatusItem_Action();
  EXPECT_EQ(w.e->Title(), "40.0%");
  EXPECT_EQ(w.lCnt, frame);
  EXPECT_EQ(w.e->Handle(), 0);
  EXPECT_EQ(StatusWindowsShown(), 0);
}

// The reminder's way back while a clone runs only takes the item away.
TEST_F(MinimisedClone, LargeWindowDuringACloneOnlyClosesTheItem) {
  WMain &w = Running();
  w.CloningWindow();
  w.bbStatusBar->Push();
  const int top = w.Top(), left = w.Left();
  globals::LastSource = "Sample Source";
  globals::LargeWindow();
  EXPECT_EQ(w.e->Handle(), 0);
  EXPECT_FALSE(globals::MiniWindow);
  EXPECT_EQ(w.tmStatusItem->Mode(), 0);
  EXPECT_EQ(w.tmStatusPercent->Mode(), 2);
  EXPECT_EQ(w.tmWatcherStatus->Mode(), 2);
  EXPECT_FALSE(w.Visible());
  EXPECT_EQ(w.Top(), top);
  EXPECT_EQ(w.Left(), left);
  EXPECT_TRUE(w.gbCloning->Visible());
  EXPECT_FALSE(w.gbOptions->Visible());
  EXPECT_EQ(w.puSource->ListIndex(), 0);
}

}  // namespace
