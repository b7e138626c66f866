// Test hooks of the layer: infrastructure for tests, not product features.
#pragma once
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace fw::testing {

// Speeds up the layer's sleeps, timers and pumps: a speed of 100 runs a
// 600000 ms timer every 6 s.
void SetTimeScale(double speed);
double TimeScale();

enum class Answer { Action, Cancel, Alternate };

struct DialogRecord {
  std::string kind;  // "MessageDialog" or "MsgBox"
  std::string title, message, explanation;
  std::vector<std::string> buttons;  // captions of the visible buttons: action, alternate, cancel
  std::string defaultButton;         // caption of the default button
  bool sheet = false;                // shown within a window
  std::string answer;                // caption of the button pressed
};

// While one exists, message dialogs and message boxes are answered from its
// queue instead of being shown; every one is written to the transcript. An
// empty queue answers Cancel (a MsgBox its one button) and calls
// OnUnanswered, which a test sets to fail.
class DialogAnswerer {
 public:
  DialogAnswerer();
  ~DialogAnswerer();
  DialogAnswerer(const DialogAnswerer&) = delete;
  DialogAnswerer& operator=(const DialogAnswerer&) = delete;

  void Queue(Answer a) { answers_.push_back(a); }
  const std::vector<DialogRecord>& Transcript() const { return transcript_; }
  size_t Pending() const { return answers_.size(); }
  std::function<void(const DialogRecord&)> OnUnanswered;
  // Called for every dialog before it is answered, while the windows still
  // show what the dialog is shown over.
  std::function<void(const DialogRecord&)> OnDialog;

  // Used by the dialogs.
  bool Take(Answer& out);
  void Record(const DialogRecord& r) { transcript_.push_back(r); }

 private:
  std::deque<Answer> answers_;
  std::vector<DialogRecord> transcript_;
  DialogAnswerer* previous_;
};
DialogAnswerer* CurrentAnswerer();

// While one exists, message dialogs are shown on screen even when an answerer
// exists (screenshots, timers that fire inside a dialog); a test presses
// them with PressOpenDialog.
class RealDialogs {
 public:
  RealDialogs();
  ~RealDialogs();
  RealDialogs(const RealDialogs&) = delete;
  RealDialogs& operator=(const RealDialogs&) = delete;

 private:
  DialogAnswerer* suspended_;
};

// Presses a button of the real message dialog on screen; false when none.
bool PressOpenDialog(Answer a);
// Whether a real message dialog is on screen.
bool DialogOpen();

void SetSystemLogSink(std::function<void(int level, const std::string& text)> sink);
int BeepCount();

// Forgets an earlier Quit so that one process can test several start-ups.
void ResetQuit();

// While one exists, HOME is a fresh folder in the temporary folder (its
// name `prefix` and the process id), the runtime folder (XDG_RUNTIME_DIR)
// is in it, and the other XDG folders and the command stand-ins' state
// folder are unset: what tests keep in a user's folders (preferences, a
// Desktop, the stand-ins' state and log, a runtime folder) is never the
// user's own. The folder goes with it.
class TemporaryHome {
 public:
  explicit TemporaryHome(const std::string& prefix);
  ~TemporaryHome();
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;

 private:
  std::string path_;
};

}  // namespace fw::testing
