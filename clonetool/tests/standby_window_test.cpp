// The standby window: nothing closes it but its step, or its Close button
// once the blessing has shown it.
#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include "WStandby.h"
#include "clone_run_fixture.h"

namespace {

// Uses the clone-run fixture's Open to bring up the main window.
class StandbyWindow : public crtest::CloneRunTest {};

// Delivers a key press straight to the window's widget with sendEvent, so it is handled before
// Press returns and no event loop is needed.
void Press(fw::Window &w, int key) {
  QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(w.widget(), &e);
}

TEST_F(StandbyWindow, OffersNoWayOutUntilItsCloseButtonIsShown) {
  Open();
  WStandby &s = fw::Win<WStandby>();
  EXPECT_TRUE(s.Visible());
  // No close button in the title bar, a hidden PushButton1 and a bar with maximum 0: nothing
  // offers a way out.
  EXPECT_FALSE(s.widget()->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(s.PushButton1->Visible());
  EXPECT_EQ(s.pbFileProgress->Maximum(), 0);  // a pulsing bar
  EXPECT_EQ(s.Timer1->Mode(), 2);
  // Return and Escape are both ignored.
  for (int key : {Qt::Key_Return, Qt::Key_Escape}) Press(s, key);
  EXPECT_TRUE(fw::WinExists<WStandby>());
  EXPECT_TRUE(s.Visible());
}

TEST_F(StandbyWindow, CloseStopsThePulseClearsTheMainBarAndTheNextStepGetsAFreshWindow) {
  WMain &w = Open();
  // The same close is checked once by a click and once by Return, each on a new window.
  for (bool byReturn : {false, true}) {
    SCOPED_TRACE(byReturn ? "Return" : "click");
    w.pbFileProgress->SetValue(40);
    WStandby &s = fw::Win<WStandby>();
    s.stTitle->SetText("Clone Operation Completed");
    s.stMessage->SetText("Operation Complete - Volume is now bootable");
    s.pbFileProgress->SetMaximum(100);
    s.pbFileProgress->SetValue(100);
    // The button is shown the way the blessing step shows it, which is what allows the close.
    s.PushButton1->SetVisible(true);
    if (byReturn)
      Press(s, Qt::Key_Return);
    else
      s.PushButton1->Push();
    EXPECT_FALSE(fw::WinExists<WStandby>());
    EXPECT_EQ(s.Timer1->Mode(), 0);
    EXPECT_EQ(w.pbFileProgress->Value(), 0);

    // Win makes a new window, so every field set on the closed one is back at its start value.
    WStandby &fresh = fw::Win<WStandby>();
    EXPECT_EQ(fresh.stTitle->Text(), "");
    EXPECT_EQ(fresh.stMessage->Text(), "");
    EXPECT_EQ(fresh.pbFileProgress->Maximum(), 0);
    EXPECT_FALSE(fresh.PushButton1->Visible());
    EXPECT_EQ(fresh.Timer1->Mode(), 2);
    fresh.Close();
  }
}

}  // namespace
