// The debug log window: every part of the tool appends lines to it through
// Print. Logging is off until the user turns it on from the preferences
// window or with the window's own Enable/Disable button; while it is on each
// line also goes to the system log and is drawn at once.
#pragma once

#include <string>
#include <vector>

#include "controls.h"
#include "window.h"

class Debug : public fw::Window {
 public:
  // Records only while true.
  bool DebugEnabled = false;

  void Print(const std::string &text);

  // Turns recording on or off. Turned on, the log first shows the lines kept
  // while it was off.
  void SetEnabled(bool on);
  // While set, lines printed with recording off are kept rather than
  // dropped: they go to the system log at once and into the log when
  // recording is turned on. For what the start-up does before anyone can
  // turn the log on.
  void KeepLinesWhileOff(bool keep) { keepWhileOff_ = keep; }

  // Named texts of the window.
  static std::string kDebugOutput();
  static std::string kDebugSave();
  static std::string kDebugClear();
  static std::string kDebugDisable();
  static std::string kDebugClose();
  static std::string kDebugLogSize();

  fw::TextArea *Output = nullptr;
  fw::Slider *slLogSize = nullptr;
  fw::StaticText *stLogSizeVal = nullptr;
  fw::PushButton *PushButton4 = nullptr;  // Clear
  fw::PushButton *PushButton3 = nullptr;  // Save Log
  fw::PushButton *PushButton2 = nullptr;  // Enable / Disable
  fw::PushButton *PushButton1 = nullptr;  // Close

  void slLogSize_ValueChanged();
  void stLogSizeVal_Open();
  void PushButton1_Action();
  void PushButton2_Action();
  void PushButton3_Action();
  void PushButton4_Action();

 protected:
  void Layout() override;
  void CreateControls() override;

 private:
  void Append(const std::string &text);
  void ShowKept();

  bool keepWhileOff_ = false;
  std::vector<std::string> kept_;
};

// The debug log file's name on the Desktop.
inline constexpr const char *kDebugLogFileName = "qel_debug.log";
