// Watch mode: the main window hides behind the status item, whose icon and
// tool tip tell how old the last clone is. At the red level a reminder
// offers to open the main window; the ten-minute timer re-evaluates the
// level while the watch setting is on.
#include <array>
#include <cstdint>
#include <memory>

#include "CarbonDeclares.h"
#include "WMain.h"
#include "globals.h"
#include "pictures.h"
#include "watch.h"

namespace {

constexpr int64_t kHourMs = 3600000;

const std::array<watch::Level, 3> kLevels = {{
    {"green", globals::kCloneCurrent, pictures::qelCLONEWatchIconGreen, false},
    {"amber", globals::kCloneNeeded, pictures::qelCLONEWatchIconYellow, false},
    {"red", globals::kCloneDanger, pictures::qelCLONEWatchIconRed, true},
}};

}  // namespace

namespace watch {

const Level &LevelFor(int32_t hours) {
  if (hours < globals::watchCurrent) return kLevels[0];
  if (hours < globals::watchWarning) return kLevels[1];
  return kLevels[2];
}

}  // namespace watch

void globals::WatcherMode() {
  WMain &w = fw::Win<WMain>();
  w.Hide();
  if (!w.e) w.e = std::make_unique<MyCocoaStatusItemMBS>();
  w.e->CreateMenu();
  const int32_t hours = CheckCloneDelay();
  MiniWindow = true;
  const fw::PicturePtr mask = pictures::qelCLONEWatchIconMask();
  const watch::Level &level = watch::LevelFor(hours);
  w.e->SetToolTip(level.toolTip());
  w.e->SetImage(std::make_shared<fw::NSImageMBS>(level.picture(), mask));
  if (level.red) {
    ShowWarning = true;
    w.tmRedWarning->SetMode(2);
    w.tmRedWarning->SetPeriod(kHourMs * RedWarning);
    w.tmRedWarning->Reset();
  }
  w.e->HighlightMode = true;
  w.tmStatusItem->SetMode(0);
  w.tmWatcherStatus->SetMode(2);
  w.bbStatusBar->SetCaption(kWatcherButton());
  w.bbStatusBar->SetVisible(true);
  if (!ShowWarning) return;

  if (watch::RedWarningOpens()) {
    MiniWindow = false;
    LargeWindow();
    CarbonDeclares::SetAppToFrontmost();
  }
  RedWarningVisible = false;
  ShowWarning = false;
}

void WMain::tmWatcherStatus_Action() {
  if (globals::Watcher) globals::WatcherMode();
}
