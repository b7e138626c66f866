/*
 * Builds the debug log window and records lines into it. Print gates each line on DebugEnabled and
 * the keep-while-off flag. A line that passes goes to the system log. It then joins kept_ while
 * recording is off, or is appended to the text area after any kept lines are flushed. SetEnabled
 * and the Enable/Disable button switch recording. The slider bounds the text area in kilobytes,
 * and Save Log writes the text to a file on the Desktop.
 */
#include "Debug.h"

#include <fstream>

#include "app.h"
#include "dialogs.h"
#include "folderitem.h"
#include "text.h"

// Each text looks up its key and falls back to the English shown.
std::string Debug::kDebugOutput() { return fw::Localised("Debug.kDebugOutput", "Debug Output"); }
std::string Debug::kDebugSave() { return fw::Localised("Debug.kDebugSave", "Save Log"); }
std::string Debug::kDebugClear() { return fw::Localised("Debug.kDebugClear", "Clear"); }
std::string Debug::kDebugDisable() { return fw::Localised("Debug.kDebugDisable", "Disable"); }
std::string Debug::kDebugClose() { return fw::Localised("Debug.kDebugClose", "Close"); }
std::string Debug::kDebugLogSize() { return fw::Localised("Debug.kDebugLogSize", "Log Size:"); }

void Debug::Layout() {
  SetFrame(fw::FrameKind::Document);
  SetTitle(kDebugOutput());
  SetSize(640, 455);
  SetResizable(true);
  SetMinSize(450, 250);
  SetCloseBox(true);
  SetMinimizeBox(true);
  SetMaximizeBox(true);
  // Created hidden: only the preferences window shows it.
  SetVisible(false);
}

void Debug::CreateControls() {
  Output = Add<fw::TextArea>("Output", 0, 0, 640, 381);
  Output->SetLock(true, true, true, true);
  Output->SetReadOnly(true);
  Output->SetFont("Monaco", 11);
  // 102400 bytes matches the slider's starting value of 100 KB: 100 × 1024.
  Output->SetLimitText(102400);

  slLogSize = Add<fw::Slider>("slLogSize", 20, 393, 600, 12);
  slLogSize->SetLock(true, false, true, true);
  // The slider counts kilobytes from 100 to 10240, so the log can hold from 100 KB to 10 MB of
  // text.
  slLogSize->SetMinimum(100);
  slLogSize->SetMaximum(10240);
  slLogSize->SetValue(100);
  slLogSize->SetLineStep(50);
  slLogSize->SetPageStep(250);
  slLogSize->SetLiveScroll(true);
  slLogSize->ValueChanged = [this] { slLogSize_ValueChanged(); };

  stLogSizeVal = Add<fw::StaticText>("stLogSizeVal", 20, 404, 600, 14);
  stLogSizeVal->SetLock(true, false, true, true);
  stLogSizeVal->SetTextAlign(1);
  stLogSizeVal->SetFont("System", 11, false, true);
  stLogSizeVal->Open = [this] { stLogSizeVal_Open(); };

  PushButton4 = Add<fw::PushButton>("PushButton4", 20, 425, 71, 20);
  PushButton4->SetLock(true, false, false, true);
  PushButton4->SetCaption(kDebugClear());
  PushButton4->SetFont("System", 11);
  PushButton4->Action = [this] { PushButton4_Action(); };

  PushButton3 = Add<fw::PushButton>("PushButton3", 103, 425, 107, 20);
  PushButton3->SetLock(true, false, false, true);
  PushButton3->SetCaption(kDebugSave());
  PushButton3->SetFont("System", 11);
  PushButton3->Action = [this] { PushButton3_Action(); };

  PushButton2 = Add<fw::PushButton>("PushButton2", 470, 425, 69, 20);
  PushButton2->SetLock(false, false, true, true);
  PushButton2->SetCaption(kDebugDisable());
  PushButton2->SetFont("System", 11);
  PushButton2->Action = [this] { PushButton2_Action(); };

  PushButton1 = Add<fw::PushButton>("PushButton1", 551, 425, 69, 20);
  PushButton1->SetLock(false, false, true, true);
  PushButton1->SetCaption(kDebugClose());
  PushButton1->SetFont("System", 11);
  PushButton1->Action = [this] { PushButton1_Action(); };

  // The keyboard meets Close and Enable/Disable first, then the log, then
  // the buttons at the left and the size.
  SetTabOrder({PushButton1, PushButton2, Output, PushButton3, PushButton4, slLogSize});
}

void Debug::Print(const std::string &text) {
  // A line is dropped only when recording is off and keeping is not set.
  if (!DebugEnabled && !keepWhileOff_) return;
  // Line endings become newlines for the system log only; the window gets the text as given.
  fw::SystemLog(1005, fw::ReplaceLineEndings(text, "\n"));
  if (!DebugEnabled) {
    kept_.push_back(text);
    return;
  }
  // Recording may have been switched on without SetEnabled.
  ShowKept();
  Append(text);
  // Drawn at once, so the log stays current while a handler holds the loop.
  UpdateNow();
}

void Debug::SetEnabled(bool on) {
  DebugEnabled = on;
  if (on) ShowKept();
}

void Debug::Append(const std::string &text) {
  Output->AppendText(text + fw::EndOfLine);
  // Scrolling to a far position brings the end of the log, the newest line, into view.
  Output->SetScrollPosition(999999);
  Output->Refresh(false);
}

// The system log had these lines when they were printed.
void Debug::ShowKept() {
  for (const std::string &line : kept_) Append(line);
  // Cleared after the flush, so a later ShowKept never appends the same line twice.
  kept_.clear();
}

void Debug::slLogSize_ValueChanged() {
  // Moving the slider to 250 shows 250KB and limits the area to 250 × 1024 = 256000 bytes.
  stLogSizeVal->SetText(kDebugLogSize() + " " + fw::Format(slLogSize->Value(), ",#") + "KB");
  Output->SetLimitText(slLogSize->Value() * 1024);
}

void Debug::stLogSizeVal_Open() {
  stLogSizeVal->SetText(kDebugLogSize() + fw::Format(slLogSize->Value(), ",#") + "KB");
}

// Close hides the window: the log and the recording switch stay.
void Debug::PushButton1_Action() { Hide(); }

void Debug::PushButton2_Action() {
  // The caption carries the state. While it reads Disable, a press turns recording off and shows
  // Enable; any other caption turns it on.
  if (fw::TextEquals(PushButton2->Caption(), "Disable")) {
    SetEnabled(false);
    PushButton2->SetCaption("Enable");
  } else {
    SetEnabled(true);
    PushButton2->SetCaption("Disable");
  }
}

void Debug::PushButton3_Action() {
  fw::FolderItem desktop = fw::SpecialFolder::Desktop();
  // With no Desktop, f stays a null item and the save counts as failed.
  fw::FolderItem f = desktop.IsNull() ? fw::FolderItem() : desktop.Child(kDebugLogFileName);
  bool saved = false;
  if (!f.IsNull() && desktop.Directory()) {
    if (f.Exists()) f.Delete();
    std::ofstream out(f.POSIXPath(), std::ios::binary | std::ios::trunc);
    out << Output->Text();
    out.close();
    // Success is judged after close, so an error while flushing also counts as a failure.
    saved = out.good();
  }
  if (saved) {
    fw::MsgBox("Save of Debug Log File Complete\r\rThe file is available on your Desktop as qel_debug.log.");
  } else {
    // Losing a log silently would leave the user looking for a file that is
    // not there.
    fw::MsgBox("Save of Debug Log File Failed\r\rThe file qel_debug.log could not be written to your Desktop.");
  }
}

// Clearing empties the window only; kept lines and the system log are untouched.
void Debug::PushButton4_Action() { Output->SetText(""); }
