// The end of the engine pipe. A cancelled run leaves the system folder as
// it was; a completed one records its marker (the next incremental update's
// reference) and the last-clone stamp that watch mode reads, may bless the
// target, and returns the services and the window to their state between
// runs; its closing message names what the engines could not copy whole. A
// pipe whose engines failed is reported as failed, with the engines' first
// errors, and records nothing.
#include <fstream>
#include <memory>

#include "CarbonDeclares.h"
#include "CloneRun.h"
#include "TargetRecord.h"
#include "WEstimating.h"
#include "WMain.h"
#include "app.h"
#include "dialogs.h"
#include "folderitem.h"
#include "globals.h"
#include "pictures.h"
#include "shell.h"
#include "shellquote.h"
#include "text.h"

namespace {

using clonerun::Print;

constexpr int kShownOutputLines = 12;
constexpr size_t kShownMessages = 5;
const std::string kNotCopiedWhole = "Entries not copied whole: ";
const std::string kNotCopiedMore = "Not shown here, listed in the debug log: ";
const std::string kEngineWarnings = "The engines also reported:";
constexpr int kShownMessageLength = 82;

// Exit status 1 is an engine's warning: the copy is whole.
bool Succeeded(int status) { return status == 0 || status == 1; }

// -1 when the create side never wrote its status (it did not run).
int CreateSideStatus() {
  std::ifstream in(clonerun::CurrentRun().statusFile);
  int status = -1;
  if (!(in >> status)) return -1;
  return status;
}

bool PipeSucceeded(WMain &w) {
  const clonerun::Run &run = clonerun::CurrentRun();
  const int create = run.statusFile.empty() ? 0 : CreateSideStatus();
  const int extract = w.bSh->ErrorCode();
  Print("Engine pipe ended: create side status " + std::to_string(create) + ", extract side status " +
        std::to_string(extract) + (run.archiveSeen ? "" : ", no archive arrived"));
  return run.archiveSeen && Succeeded(create) && Succeeded(extract);
}

// The last lines of a text, without the per-file and progress lines.
std::string LastLines(const std::string &text) {
  const std::vector<std::string> lines = fw::Split(fw::ReplaceLineEndings(text, fw::EndOfLine), fw::EndOfLine);
  std::string out;
  const size_t from = lines.size() > kShownOutputLines ? lines.size() - kShownOutputLines : 0;
  for (size_t i = from; i < lines.size(); ++i)
    if (!lines[i].empty() && !clonerun::IsPerFileOrProgress(lines[i]))
      out += fw::EndOfLine + fw::ReplaceAll(lines[i], std::string(1, '\0'), " -> ");
  return out;
}

// The first few of the messages, a line each, cut to what a dialog shows.
std::string ShownFirst(const std::vector<const clonerun::EngineMessage *> &messages) {
  std::string out;
  for (size_t i = 0; i < messages.size() && i < kShownMessages; ++i)
    out += fw::EndOfLine + globals::UTruncString(clonerun::OneLine(messages[i]->text), kShownMessageLength);
  return out;
}

// Why a run failed: its first errors, then its warnings. An engine that
// said nothing numbered (it could not start, it was killed) is shown by the
// last lines the pipe printed.
std::string FailureCause(const std::string &createSide) {
  std::string out = ShownFirst(clonerun::CurrentRun().messages.ErrorsFirst());
  if (out.empty()) out = LastLines(createSide) + LastLines(clonerun::CurrentRun().tail);
  return out;
}

// What a completed run could not copy whole: how many entries, the first of
// them with what the engine said, and the engines' other warnings. Empty
// when the copy is whole.
std::string Shortcomings() {
  const clonerun::EngineMessages &messages = clonerun::CurrentRun().messages;
  const std::vector<const clonerun::EngineMessage *> entries = messages.Entries(), others = messages.Others();
  std::string out;
  if (!entries.empty()) {
    out = kNotCopiedWhole + std::to_string(entries.size());
    out += ShownFirst(entries);
    if (entries.size() > kShownMessages)
      out += fw::EndOfLine + kNotCopiedMore + std::to_string(entries.size() - kShownMessages);
  }
  if (!others.empty()) {
    out += (out.empty() ? "" : fw::EndOfLine + fw::EndOfLine) + kEngineWarnings + ShownFirst(others);
  }
  return out;
}

// The create side's messages, kept in a file of the run, join those of the
// extract side; the debug log gets every one, and whatever else the create
// side's shell printed. Returns that rest.
std::string TakeCreateSideMessages() {
  clonerun::Run &run = clonerun::CurrentRun();
  const std::string rest = run.messages.TakeText(run.messagesFile.empty() ? "" : fw::TextInputStream(run.messagesFile).ReadAll());
  if (!rest.empty()) Print(rest);
  const std::vector<clonerun::EngineMessage> &all = run.messages.All();
  if (!all.empty()) {
    Print("The engines reported " + std::to_string(all.size()) + " warnings and errors:");
    for (const clonerun::EngineMessage &m : all) Print(clonerun::OneLine(m.text));
  }
  return rest;
}

// Shown on its own over a hidden main window, else as its sheet.
void ShowOverWindow(WMain &w, fw::MessageDialog &d) {
  if (globals::MiniWindow)
    d.ShowModal();
  else
    d.ShowModalWithin(w);
}

void RecordRun() {
  const clonerun::Run &run = clonerun::CurrentRun();
  fw::Shell markers;
  markers.Mode = 0;
  clonerun::RefreshPrivileges();
  const std::string marker = clonerun::TmpMarker(run.sourceName);
  // A marker without its completion would let a later run that never
  // completes vouch for what it did not copy, and one without the record of
  // its target would vouch for any target: the earlier marker stays the
  // reference then, and the next update carries more. The record goes
  // first, so that a stop between the two leaves a record that matches no
  // marker, and the next update asks.
  std::string completion;
  std::string target = run.targetIdentity;
  if (!target.empty() && clonerun::TargetIdentity(run.targetName) != target) {
    Print("The target " + run.targetName + " is no longer the volume the run wrote");
    target.clear();
  }
  if (clonerun::MarkerMayMove(marker) && clonerun::RecordCompletion(marker, &completion) &&
      clonerun::WriteTargetRecord(run.sourceName, completion, target))
    markers.Execute("sudo mv " + platform::DoubleQuotedWord(marker) + " " + platform::ShellWord(clonerun::EtcFolder()) +
                    "/");
  else
    Print("The marker " + marker + " is not moved");
  const std::string stamp = platform::ShellWord(clonerun::LastCloneStamp());
  clonerun::SudoWithPassword("rm " + stamp);
  clonerun::SudoWithPassword("touch " + stamp);
}

void StopProgressTimers(WMain &w) {
  w.tmGetWriteProgress->SetMode(0);
  w.tmDots->SetMode(0);
}

// Between runs the window holds its options, on screen or hidden behind the
// status item: the run's layout would offer a Cancel with nothing to cancel.
void BackToOptions(WMain &w) {
  w.SetTitle(globals::kMainStartTitle());
  w.OptionWindow();
  w.bbStatusBar->SetCaption(globals::kWatcherButton());
  w.bbStatusBar->SetHelpTag(globals::kHTCloneWatch());
}

void Cancelled(WMain &w) {
  fw::App().SetMouseCursor(fw::Cursor::Arrow);
  w.stFilename->SetTextColor(fw::RGB(192, 111, 0));
  w.stFilename->SetText(globals::kCloneCanceled());
  w.pbFileProgress->SetValue(0);
  w.pbTotalProgress->SetValue(0);
  w.tmGetWriteProgress->SetMode(0);
  fw::MessageDialog d;
  d.Message = globals::kCloneCanceled();
  d.Explanation = "User canceled the cloning operation";
  d.Icon = 2;
  clonerun::RemoveTmpMarker(clonerun::CurrentRun().sourceName);
  ShowOverWindow(w, d);
}

void Failed(WMain &w, const std::string &createSide) {
  fw::App().SetMouseCursor(fw::Cursor::Arrow);
  w.stFilename->SetTextColor(fw::RGB(192, 0, 0));
  w.stFilename->SetText(globals::kCloneFailedMsg());
  w.pbFileProgress->SetValue(0);
  w.pbTotalProgress->SetValue(0);
  StopProgressTimers(w);
  clonerun::RemoveTmpMarker(clonerun::CurrentRun().sourceName);
  fw::MessageDialog d;
  d.Message = globals::kCloneFailedMsg();
  d.Explanation = globals::kCloneFailedExp() + FailureCause(createSide);
  d.Icon = 2;
  ShowOverWindow(w, d);
  if (globals::Watcher) w.tmStatusItem->SetMode(0);
  BackToOptions(w);
  clonerun::RestoreServices();
  w.tmWatcherStatus->SetMode(2);
}

void WatchModeCompletion(WMain &w, fw::MessageDialog &d) {
  d.ShowModal();
  w.tmStatusItem->SetMode(0);
  w.tmGetWriteProgress->SetMode(0);
  BackToOptions(w);
  if (w.e) {
    w.e->SetToolTip(globals::kCloneCurrent());
    w.e->SetImage(std::make_shared<fw::NSImageMBS>(pictures::qelCLONEWatchIconGreen(), pictures::qelCLONEWatchIconMask()));
  }
  clonerun::RestoreServices();
  w.tmWatcherStatus->SetMode(2);
}

void NormalCompletion(WMain &w, fw::MessageDialog &d) {
  w.stFilename->SetTextColor(fw::RGB(0, 111, 0));
  w.stFilename->SetText(globals::kCloneComplete());
  w.pbFileProgress->SetValue(0);
  w.tmGetWriteProgress->SetMode(0);
  if (!clonerun::CurrentRun().incremental) w.stBytecount->SetText(w.stByteTotal->Text());
  w.pbTotalProgress->SetMaximum(1);
  w.pbTotalProgress->SetValue(1);
  w.pbTotalProgress->Refresh();
  d.ShowModalWithin(w);
  BackToOptions(w);
  w.tmGetWriteProgress->SetMode(0);
  clonerun::RestoreServices();
  Print("Clone operation thread exited - clone complete.");
  w.tmWatcherStatus->SetMode(2);
}

void Completed(WMain &w) {
  RecordRun();
  globals::ShowWarning = false;
  w.tmRedWarning->SetMode(0);
  w.tmDots->SetMode(0);
  if (w.cbBootable->Value() && w.CheckBootable(w.destVol)) w.MakeBootable(w.destVol);
  fw::MessageDialog d;
  d.Message = globals::kCloneComplete();
  const std::string shortcomings = Shortcomings();
  d.Explanation = shortcomings.empty() ? globals::kCloneComplete() : shortcomings;
  if (globals::Watcher)
    WatchModeCompletion(w, d);
  else
    NormalCompletion(w, d);
}

// A clone shrunk into the status area outside watch mode comes back into
// its window for the closing message.
void ReturnFromStatusItem(WMain &w) {
  globals::MiniWindow = false;
  w.tmStatusItem->SetMode(0);
  if (w.e && w.e->Handle() != 0) w.e->Close();
  w.SetVisible(true);
  w.Show();
  CarbonDeclares::SetAppToFrontmost();
}

}  // namespace

void WMain::bSh_Completed() {
  clonerun::Run &run = clonerun::CurrentRun();
  Print(clonerun::ReadEngineOutput());
  const std::string createSide = TakeCreateSideMessages();
  // The output monitor stops showing lines of this run.
  ++run.generation;
  stFilename->SetTextAlign(1);
  if (fw::WinExists<WEstimating>()) fw::Win<WEstimating>().Close();
  globals::Cloning = false;
  tmStatusPercent->SetMode(0);
  if (e) e->SetTitle("");
  if (globals::MiniWindow && !globals::Watcher) ReturnFromStatusItem(*this);
  if (Canceled)
    Cancelled(*this);
  else if (!PipeSucceeded(*this))
    Failed(*this, createSide);
  else
    Completed(*this);
  clonerun::EndRun();
  UpdateNow();
}
