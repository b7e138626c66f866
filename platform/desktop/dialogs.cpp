/*
 * Shows message dialogs and alerts as Qt message boxes. While a testing::DialogAnswerer is
 * installed, it records each dialog and takes a queued answer instead of showing it. Answerers and
 * RealDialogs swap the global g_answerer and restore the previous one on destruction, so they must
 * end in reverse order. Real boxes run through Exec, which keeps the open-box stack that tests use
 * to click buttons.
 */
#include "dialogs.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <vector>

#include "internal.h"
#include "testing.h"
#include "window.h"

namespace fw {
namespace {

// Nested boxes push on top, so back() is the innermost running box.
std::vector<QMessageBox*>& OpenBoxes() {
  static std::vector<QMessageBox*> v;
  return v;
}
testing::DialogAnswerer* g_answerer = nullptr;

// Names of volumes and files, and what commands printed, are outside input:
// a "<b>" in them is part of the name, never formatting. Qt takes a text that
// looks like markup as markup unless told otherwise, and the informative text
// has a label of its own that does not follow the box's format.
void ShowAsPlainText(QMessageBox& box) {
  box.setTextFormat(Qt::PlainText);
  if (auto* informative = box.findChild<QLabel*>("qt_msgbox_informativelabel"))
    informative->setTextFormat(Qt::PlainText);
}

// The box is pushed before exec and popped after, so code run during the modal loop sees it as the
// topmost open box.
int Exec(QMessageBox& box) {
  ShowAsPlainText(box);
  OpenBoxes().push_back(&box);
  int r = box.exec();
  OpenBoxes().pop_back();
  return r;
}

}  // namespace

MessageDialogButton* MessageDialog::ShowModal() { return Show(nullptr); }
MessageDialogButton* MessageDialog::ShowModalWithin(Window& parent) { return Show(&parent); }

MessageDialogButton* MessageDialog::Show(Window* parent) {
  struct Entry {
    MessageDialogButton* b;
    QMessageBox::ButtonRole role;
    testing::Answer answer;
  };
  // Each button gets a Qt role and a test answer; this order also fixes the order of the recorded
  // button list and the buttons added to the box.
  std::vector<Entry> entries = {{&ActionButton, QMessageBox::AcceptRole, testing::Answer::Action},
                                {&AlternateActionButton, QMessageBox::DestructiveRole, testing::Answer::Alternate},
                                {&CancelButton, QMessageBox::RejectRole, testing::Answer::Cancel}};
  testing::DialogRecord rec;
  rec.kind = "MessageDialog";
  rec.title = Title, rec.message = Message, rec.explanation = Explanation;
  rec.sheet = parent != nullptr;
  for (const Entry& e : entries) {
    if (!e.b->Visible) continue;
    rec.buttons.push_back(e.b->Caption);
    if (e.b->Default) rec.defaultButton = e.b->Caption;
  }

  if (g_answerer != nullptr) {
    if (g_answerer->OnDialog) g_answerer->OnDialog(rec);
    // If the queue is empty, Take leaves a as Cancel, so an unanswered dialog returns
    // &CancelButton even when that button is hidden.
    testing::Answer a = testing::Answer::Cancel;
    bool answered = g_answerer->Take(a);
    MessageDialogButton* pressed = nullptr;
    for (const Entry& e : entries)
      if (e.answer == a) pressed = e.b;
    rec.answer = answered ? pressed->Caption : "(unanswered)";
    g_answerer->Record(rec);
    if (!answered && g_answerer->OnUnanswered) g_answerer->OnUnanswered(rec);
    return pressed;
  }

  QMessageBox box(parent != nullptr ? parent->widget() : nullptr);
  if (parent != nullptr) {
    // Sheet style with window modality attaches the box to the parent and blocks only that window.
    box.setWindowFlags(box.windowFlags() | Qt::Sheet);
    box.setWindowModality(Qt::WindowModal);
  }
  box.setWindowTitle(OneLine(Title));
  box.setText(Display(Message));
  box.setInformativeText(Display(Explanation));
  // Icon 1 is warning, 2 critical and 3 question; any other value, 0 included, gives information.
  box.setIcon(Icon == 2 ? QMessageBox::Critical : Icon == 1 ? QMessageBox::Warning
              : Icon == 3 ? QMessageBox::Question : QMessageBox::Information);
  std::vector<std::pair<QAbstractButton*, MessageDialogButton*>> made;
  for (const Entry& e : entries) {
    if (!e.b->Visible) continue;
    QPushButton* qb = box.addButton(OneLine(e.b->Caption), e.role);
    made.emplace_back(qb, e.b);
    if (e.b->Default) box.setDefaultButton(qb);
    if (e.b == &CancelButton) box.setEscapeButton(qb);
  }
  Exec(box);
  // If no made button matches the clicked one, Cancel is returned when it is shown, otherwise
  // Action.
  for (auto& m : made)
    if (m.first == box.clickedButton()) return m.second;
  return CancelButton.Visible ? &CancelButton : &ActionButton;
}

void MsgBox(const std::string& text) {
  if (g_answerer != nullptr) {
    testing::DialogRecord rec;
    rec.kind = "MsgBox";
    rec.message = text;
    rec.buttons = {"OK"};
    rec.defaultButton = "OK";
    if (g_answerer->OnDialog) g_answerer->OnDialog(rec);
    // The taken value is ignored: any queued answer counts as OK.
    testing::Answer a;
    bool answered = g_answerer->Take(a);
    rec.answer = answered ? "OK" : "(unanswered)";
    g_answerer->Record(rec);
    if (!answered && g_answerer->OnUnanswered) g_answerer->OnUnanswered(rec);
    return;
  }
  QMessageBox box(QMessageBox::Information, "", Display(text), QMessageBox::Ok);
  Exec(box);
}

namespace testing {

DialogAnswerer::DialogAnswerer() : previous_(g_answerer) { g_answerer = this; }
DialogAnswerer::~DialogAnswerer() { g_answerer = previous_; }

bool DialogAnswerer::Take(Answer& out) {
  if (answers_.empty()) return false;
  out = answers_.front();
  answers_.pop_front();
  return true;
}

DialogAnswerer* CurrentAnswerer() { return g_answerer; }

// Suspends any answerer so dialogs in this scope are shown for real.
RealDialogs::RealDialogs() : suspended_(g_answerer) { g_answerer = nullptr; }
RealDialogs::~RealDialogs() { g_answerer = suspended_; }

bool DialogOpen() { return !OpenBoxes().empty(); }

// Clicks the first button with the matching role on the innermost box; Alternate maps to the
// destructive role. Returns false with no box open or no such button.
bool PressOpenDialog(Answer a) {
  if (OpenBoxes().empty()) return false;
  QMessageBox* box = OpenBoxes().back();
  QMessageBox::ButtonRole want = a == Answer::Action ? QMessageBox::AcceptRole
                                 : a == Answer::Cancel ? QMessageBox::RejectRole
                                                       : QMessageBox::DestructiveRole;
  for (QAbstractButton* b : box->buttons()) {
    if (box->buttonRole(b) == want) {
      b->click();
      return true;
    }
  }
  return false;
}

}  // namespace testing
}  // namespace fw
