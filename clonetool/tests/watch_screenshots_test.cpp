// Pictures of watch mode for a person to look at, written to the build folder
// ("screenshots/"): the status item's window (where the desktop has no tray)
// in each colour and during a minimised clone, and the red-level reminder.
#include <QMessageBox>
#include <QPixmap>

#include "watch_fixture.h"

namespace {

namespace fs = std::filesystem;
using fw::testing::Answer;
using watchtest::WatchTest;

void Save(const QPixmap &picture, const std::string &name) {
  fs::create_directories(CLONETOOL_SCREENSHOTS);
  const fs::path file = fs::path(CLONETOOL_SCREENSHOTS) / name;
  fs::remove(file);
  ASSERT_TRUE(picture.save(QString::fromStdString(file.string()), "PNG")) << file;
  EXPECT_GT(fs::file_size(file), 200u) << file;
}

class WatchScreenshots : public WatchTest {};

TEST_F(WatchScreenshots, TheStatusItemInEachColourAndDuringAClone) {
  WMain &w = Open();
  answers_.OnUnanswered = nullptr;  // the red level's reminder: Watch
  const struct {
    int64_t hours;
    const char *file;
  } levels[] = {{2, "status-item-green.png"}, {100, "status-item-amber.png"}, {400, "status-item-red.png"}};
  for (const auto &l : levels) {
    LastCloneAgo(l.hours * 3600);
    globals::WatcherMode();
    ASSERT_NE(w.e->fallbackWindow(), nullptr);
    Save(w.e->fallbackWindow()->grab(), l.file);
  }
  globals::Cloning = true;
  w.pbTotalProgress->SetMaximum(1000);
  w.pbTotalProgress->SetValue(523);
  globals::SmallWindow();
  w.lCnt = 6;
  w.tmStatusItem_Action();
  w.tmStatusPercent_Action();
  Save(w.e->fallbackWindow()->grab(), "status-item-clone.png");
}

TEST_F(WatchScreenshots, TheRedLevelReminder) {
  Open();
  LastCloneAgo(400 * 3600);
  fw::testing::RealDialogs onScreen;
  bool shot = false;
  QTimer camera;
  QObject::connect(&camera, &QTimer::timeout, [&] {
    for (QWidget *top : QApplication::topLevelWidgets()) {
      auto *box = qobject_cast<QMessageBox *>(top);
      if (box == nullptr || !box->isVisible() || shot) continue;
      shot = true;
      Save(box->grab(), "red-reminder.png");
      fw::testing::PressOpenDialog(Answer::Cancel);
    }
  });
  camera.start(20);
  globals::WatcherMode();
  EXPECT_TRUE(shot);
}

}  // namespace
