// The minimised clone: a running clone shrinks into the status item, which
// shows a turning clone icon and the overall progress in percent. The main
// window's CLONE Watch / Status Bar button chooses between this and watch
// mode.
#include <memory>

#include "WEstimating.h"
#include "WMain.h"
#include "globals.h"
#include "pictures.h"
#include "statusitem.h"
#include "text.h"

namespace {

constexpr int kFrames = 24;
constexpr int kFrameSize = 16;
constexpr int kAnimationMs = 50;
constexpr int kPumpMs = 20;

// Each frame shows through the circle inscribed in its square.
fw::PicturePtr FrameMask() {
  auto mask = std::make_shared<fw::Picture>(kFrameSize, kFrameSize, 32);
  auto g = mask->NewGraphics();
  g->ForeColor = fw::RGB(0, 0, 0);
  g->FillOval(0, 0, kFrameSize, kFrameSize);
  return mask;
}

bool ItemShown(const WMain &w) { return w.e && w.e->Handle() != 0; }

}  // namespace

void globals::SmallWindow() {
  WMain &w = fw::Win<WMain>();
  w.Hide();
  if (!w.e) w.e = std::make_unique<MyCocoaStatusItemMBS>();
  w.e->CreateMenu();
  w.e->SetTitle(fw::NewCFStringMBS("qelCLONE"));
  w.e->SetToolTip(fw::NewCFStringMBS(kStatusToolTip()));
  w.e->HighlightMode = true;
  const fw::PicturePtr mask = FrameMask();
  // Entry k is frame k; a fresh set each time keeps N from growing.
  w.N.clear();
  for (int k = 0; k < kFrames; ++k) w.N.push_back(std::make_shared<fw::NSImageMBS>(pictures::Clone16x16rot(k), mask));
  w.e->SetImage(w.N[0]);
  w.tmRedWarning->SetMode(0);
  w.tmStatusItem->SetPeriod(kAnimationMs);
  w.tmStatusItem->SetMode(2);
  w.tmStatusPercent->SetMode(2);
  MiniWindow = true;
}

void WMain::tmStatusItem_Action() {
  if (!ItemShown(*this)) return;
  if (lCnt >= 0 && lCnt < static_cast<int32_t>(N.size())) e->SetImage(N[static_cast<size_t>(lCnt)]);
  lCnt += 2;
  if (lCnt > kFrames - 1) lCnt = 0;
  globals::DoEvents(kPumpMs);
}

void WMain::tmStatusPercent_Action() {
  if (!ItemShown(*this)) return;
  const double percent = static_cast<double>(pbTotalProgress->Value()) * 0.1;
  e->SetTitle(fw::NewCFStringMBS(fw::Format(percent, "00.0") + "%"));
  globals::DoEvents(kPumpMs);
}

void WMain::bbStatusBar_Action() {
  if (fw::WinExists<WEstimating>() && fw::Win<WEstimating>().Visible()) fw::Win<WEstimating>().Close();
  if (globals::Cloning)
    globals::SmallWindow();
  else
    globals::WatcherMode();
}
