// Message dialogs and the one-button message box. Escape presses the cancel
// button, Return the default button. Tests answer them through
// testing::DialogAnswerer.
#pragma once
#include <string>

namespace fw {

class Window;

struct MessageDialogButton {
  std::string Caption;
  bool Visible = true;
  bool Default = false;
};

class MessageDialog {
 public:
  std::string Title;
  std::string Message;
  std::string Explanation;
  int Icon = 0;  // 0 note, 1 caution, 2 stop, 3 question
  MessageDialogButton ActionButton{"OK", true, true};
  MessageDialogButton CancelButton{"Cancel", false, false};
  MessageDialogButton AlternateActionButton{"Don't Save", false, false};

  // The button pressed.
  MessageDialogButton* ShowModal();
  MessageDialogButton* ShowModalWithin(Window& parent);

 private:
  MessageDialogButton* Show(Window* parent);
};

void MsgBox(const std::string& text);

}  // namespace fw
