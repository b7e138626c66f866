// The main window's two layouts: the options (volumes, sizes, clone mode and
// options) and, while a clone runs, the progress of the clone in a window
// 115 points lower.
#include "WMain.h"

#include "globals.h"
#include "text.h"

namespace {

constexpr int kOptionsHeight = 386;
constexpr int kCloningShrink = 115;

void MoveDown(fw::Control *c, int by) { c->SetTop(c->Top() + by); }

std::string Quoted(const std::string &s) { return fw::Chr(34) + s + fw::Chr(34); }

}  // namespace

void WMain::CloningWindow() {
  SetHeight(Height() - kCloningShrink);
  for (fw::Control *c : std::initializer_list<fw::Control *>{stStatus, pbClone, bbStatusBar})
    MoveDown(c, -kCloningShrink);
  gbOptions->SetVisible(false);
  gbOptions->SetLeft(1000);
  globals::DoEvents(50);
  gbCloning->SetTop(72);
  gbCloning->SetVisible(true);
  globals::DoEvents(50);
  const std::string line =
      globals::kCloning() + " " + Quoted(puSource->Text()) + " to " + Quoted(puClone->Text());
  stStatus->SetText(line);
  SetTitle("qelCLONE ... " + line);
  for (fw::Control *c : std::initializer_list<fw::Control *>{puSource, puClone, rbCloneMode[0], rbCloneMode[1],
                                                            cbBootable, cbFormatDest, cbQELXPATFile, cbVerifyPerms})
    c->SetEnabled(false);
  bbStatusBar->SetVisible(true);
  UpdateNow();
}

// The prompt branch of the pop-up's handler must run, also when the pop-up
// already shows its prompt row (selecting it again raises nothing): it is
// what disables Start again.
void WMain::SelectPromptRow(fw::PopupMenu &popup, void (WMain::*handler)()) {
  if (popup.ListIndex() == 0)
    (this->*handler)();
  else
    popup.SetListIndex(0);
}

void WMain::OptionWindow() {
  if (Height() < kOptionsHeight) {
    SetHeight(Height() + kCloningShrink);
    MoveDown(stStatus, kCloningShrink);
    MoveDown(pbClone, kCloningShrink);
  }
  bbStatusBar->SetCaption(globals::kWatcherButton());
  bbStatusBar->SetTop(346);
  gbCloning->SetVisible(false);
  gbOptions->SetLeft(20);
  gbCloning->SetTop(430);
  gbOptions->SetVisible(true);
  pbClone->SetCaption(globals::kStart());
  pbClone->SetEnabled(true);
  puClone->SetEnabled(true);
  SelectPromptRow(*puClone, &WMain::puClone_Change);
  puSource->SetEnabled(true);
  SelectPromptRow(*puSource, &WMain::puSource_Change);
  for (fw::CheckBox *box : {cbBootable, cbFormatDest}) {
    box->SetEnabled(false);
    box->SetValue(false);
  }
  for (fw::StaticText *label : SizeLabels()) label->SetText("");
  for (fw::Control *c : std::initializer_list<fw::Control *>{rbCloneMode[0], rbCloneMode[1], cbQELXPATFile, cbVerifyPerms})
    c->SetEnabled(true);
  stStatus->SetText(globals::kReady());
  stDots->SetVisible(false);
  stDots->SetLeft(192);
  tmDots->SetMode(0);
  stBytecount->SetText("");
  stByteTotal->SetText("");
  SetTitle(globals::kMainStartTitle());
  UpdateNow();
}
