// Watch mode under test: the main window of the main-window fixture, with the
// last-clone stamp in the test's own system folder, dated as a test needs.
#pragma once

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>

#include <sys/time.h>

#include <ctime>
#include <memory>
#include <optional>

#include "main_window_fixture.h"
#include "pictures.h"
#include "statusitem.h"

namespace watchtest {

class WatchTest : public mwtest::MainWindowTest {
 protected:
  // Closes the window (which quits the tool) and makes the next Open() a
  // fresh start with the debug log recording.
  static void CloseWindow(WMain &w) {
    if (w.e) w.e->Close();
    w.Close();
    fw::testing::ResetQuit();
    fw::Win<Debug>().DebugEnabled = true;
  }

  mwtest::fs::path stamp() const { return systemFolder() / "lastclone"; }

  // The last clone ended that many seconds ago (negative: in the future);
  // nothing: no clone was ever recorded.
  void LastCloneAgo(std::optional<int64_t> seconds) {
    std::error_code ec;
    mwtest::fs::remove(stamp(), ec);
    if (!seconds) return;
    mwtest::WriteFile(stamp(), "");
    const struct timeval when[2] = {{static_cast<time_t>(std::time(nullptr) - *seconds), 0},
                                    {static_cast<time_t>(std::time(nullptr) - *seconds), 0}};
    ASSERT_EQ(::utimes(stamp().c_str(), when), 0);
  }

  // The icon a level shows: its picture with the watch icons' mask.
  static QImage WatchIcon(fw::PicturePtr (*picture)()) {
    return *fw::NSImageMBS(picture(), pictures::qelCLONEWatchIconMask()).image();
  }
  static QImage Shown(const WMain &w) {
    return w.e && w.e->image() && w.e->image()->image() ? *w.e->image()->image() : QImage();
  }

  // The status item's windows on screen (where there is no tray).
  static int StatusWindowsShown() {
    int n = 0;
    for (QWidget *top : QApplication::topLevelWidgets())
      n += top->objectName() == "qelCLONEStatusItem" && top->isVisible();
    return n;
  }

  // Lets events run for real milliseconds, whatever the test clock says.
  static void PumpRealMs(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
  }
};

// A press on the status item's own window, as a user's click on it.
inline void ClickStatusItem(QWidget *item) {
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(4, 4), QPointF(4, 4), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(item, &press);
}

}  // namespace watchtest
