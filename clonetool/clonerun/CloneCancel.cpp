// Cancel: from the main window's button, from the estimating dialog, and
// before the tool quits. The engines of this run stop, the paused services
// come back and the window returns to its options; the end of the pipe then
// reaches the completion, which finds the run cancelled. Also the activity
// dots of a running clone, and the estimating dialog itself.
#include <functional>

#include "CloneRun.h"
#include "RunRecord.h"
#include "WEstimating.h"
#include "WMain.h"
#include "app.h"
#include "globals.h"
#include "pictures.h"
#include "shell.h"
#include "text.h"

namespace {

// The interrupt reaches every process of the pipe; what is left of this
// run's engines is then killed.
void StopEngines(WMain &w) {
  if (w.bSh->IsRunning()) w.bSh->Write(fw::Chr(3));
  clonerun::RefreshPrivileges();
  clonerun::KillEngineProcesses();
}

void RestoreAfterCancel() {
  fw::Shell sh;
  sh.Mode = 0;
  clonerun::RestoreTimeMachine(sh);
  clonerun::RestartFseventsd(sh);
  clonerun::RemoveRunRecord();
}

}  // namespace

void WMain::CancelClone() {
  fw::App().SetMouseCursor(fw::Cursor::Arrow);
  globals::DoEvents(25);
  Canceled = true;
  globals::Cloning = false;
  StopEngines(*this);
  pbClone->SetCaption(globals::kStart());
  RestoreAfterCancel();
  tmWatcherStatus->SetMode(2);
  OptionWindow();
}

// The tool ends before the pipe's end could reach the completion: the run's
// marker goes here, and the pipe is let go without its end event.
void WMain::CancelCloneBeforeQuitting() {
  std::function<void()> completed = std::move(bSh->Completed);
  bSh->Completed = nullptr;
  CancelClone();
  bSh->Close();
  bSh->Completed = std::move(completed);
  tmGetWriteProgress->SetMode(0);
  clonerun::RemoveTmpMarker(clonerun::CurrentRun().sourceName);
  if (fw::WinExists<WEstimating>()) fw::Win<WEstimating>().Close();
  clonerun::EndRun();
}

void WMain::tmDots_Action() {
  if (stDots->Left() < globals::dotsmax)
    stDots->SetLeft(stDots->Left() + 8);
  else
    stDots->SetLeft(globals::dotsmin);
  stDots->Refresh(false);
}

void WEstimating::Layout() {
  SetFrame(fw::FrameKind::Floating);
  SetTitle("Incremental update");
  SetSize(487, 131);
  SetResizable(false);
  SetCloseBox(false);
  SetMinimizeBox(true);
  SetMaximizeBox(false);
}

void WEstimating::CreateControls() { _CreateControls0(); }

void WEstimating::_CreateControls0() {
  Canvas1 = Add<fw::Canvas>("Canvas1", 20, 14, 48, 48);
  Canvas1->SetBackdrop(pictures::CLONE48());
  Canvas1->SetAcceptFocus(false);

  StaticText1 = Add<fw::StaticText>("StaticText1", 98, 14, 330, 20);
  StaticText1->SetText(globals::kIncrementalHeader());
  StaticText1->SetFont("System", 0, true);
  StaticText1->SetTextAlign(1);
  StaticText1->SetTextColor(fw::RGB(0x00, 0x52, 0x70));

  // Beside the header, between it and the picture: on the header it would
  // hide the header's first letters.
  ProgressWheel1 = Add<fw::ProgressWheel>("ProgressWheel1", 76, 17, 16, 16);

  StaticText2 = Add<fw::StaticText>("StaticText2", 98, 48, 369, 48);
  StaticText2->SetText(globals::kIncrementalMessage());
  StaticText2->SetFont("System", 11);
  StaticText2->SetMultiline(true);
  StaticText2->SetTextColor(fw::RGB(0, 0, 0));

  PushButton1 = Add<fw::PushButton>("PushButton1", 191, 93, 104, 18);
  PushButton1->SetCaption(globals::kCancel());
  PushButton1->SetFont("SmallSystem", 0);
  PushButton1->SetCancel(true);
  PushButton1->SetDefault(false);
  PushButton1->Action = [this] { PushButton1_Action(); };
}

// Over the upper part of the main window.
void WEstimating::Event_Open() {
  WMain &w = fw::Win<WMain>();
  SetLeft(static_cast<int>(w.Left() + (w.Width() - Width()) / 2.0));
  SetTop(static_cast<int>(w.Top() + Height() / 2.0));
}

// Leaves globals::Cloning set: the completion clears it when the killed
// pipe has ended.
void WEstimating::PushButton1_Action() {
  WMain &w = fw::Win<WMain>();
  StopEngines(w);
  w.Canceled = true;
  RestoreAfterCancel();
  w.OptionWindow();
  w.tmWatcherStatus->SetMode(2);
  globals::DoEvents(50);
  Close();
}
