// The standard Copy and Paste items: with AutoEnable off, as the tool makes
// them, the menu pass still enables them from the focused text control, and
// choosing them acts on that control through the clipboard.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTextCursor>

#include <functional>
#include <string>

#include "desktop.h"

namespace {

// This window is built the way the tool builds one: an Edit menu with Copy and Paste, plus a
// field, a password field, a read-only log, an editable area and a button, each taking the focus
// in turn.
class WEdit : public fw::Window {
 public:
  fw::MenuBar bar;
  fw::MenuItem* copy = nullptr;
  fw::MenuItem* paste = nullptr;
  fw::TextField* efValue = nullptr;
  fw::TextField* efPasswd = nullptr;
  fw::TextArea* Output = nullptr;
  fw::TextArea* taNotes = nullptr;
  fw::PushButton* pbOK = nullptr;

  WEdit() {
    fw::MenuItem* edit = bar.Append("EditMenu", "&Edit");
    edit->AutoEnable = false;
    copy = edit->Append("EditCopy", "Copy", "Cmd+C", fw::MenuItem::Kind::Copy);
    paste = edit->Append("EditPaste", "Paste", "Cmd+V", fw::MenuItem::Kind::Paste);
    // AutoEnable is off on the items as well, so enabling has to come from their Copy and Paste
    // kinds during the menu pass.
    copy->AutoEnable = paste->AutoEnable = false;
  }
  void Layout() override {
    SetMenuBar(&bar);
    SetSize(400, 200);
    // The window stays hidden here; Activate shows it when focus is needed.
    SetVisible(false);
  }
  void CreateControls() override {
    efValue = Add<fw::TextField>("efValue", 10, 10, 80, 22);
    efPasswd = Add<fw::TextField>("efPasswd", 100, 10, 120, 22);
    efPasswd->SetPassword(true);
    Output = Add<fw::TextArea>("Output", 10, 40, 180, 100);
    Output->SetReadOnly(true);
    taNotes = Add<fw::TextArea>("taNotes", 200, 40, 180, 100);
    pbOK = Add<fw::PushButton>("pbOK", 300, 160, 80, 20);
  }
};

void SelectField(fw::TextField* f, const std::string& text, int start, int length) {
  f->SetText(text);
  f->SetFocus();
  f->SetSelStart(start);
  f->SetSelLength(length);
}

void SelectArea(fw::TextArea* a, const std::string& text, int start, int length) {
  a->SetText(text);
  a->SetFocus();
  // The selection is set through the QPlainTextEdit cursor: anchored at start, then moved to
  // start+length with KeepAnchor, so 7 and 6 select "synced" in "exit 0\nsynced".
  auto* edit = static_cast<QPlainTextEdit*>(a->widget());
  QTextCursor c = edit->textCursor();
  c.setPosition(start);
  c.setPosition(start + length, QTextCursor::KeepAnchor);
  edit->setTextCursor(c);
}

// Shows the window and makes it the active one, so that focus can move.
bool Activate(WEdit& w) {
  w.Show();
  w.widget()->activateWindow();
  QApplication::setActiveWindow(w.widget());
  w.efValue->SetFocus();
  // This is false where the window cannot take keyboard focus, and the callers then skip the test.
  return QApplication::focusWidget() == w.efValue->widget();
}

QAction* QtAction(WEdit& w, const char* text) {
  // The real Qt menu bar is searched by item text, so the items are reached as a click or shortcut
  // would reach them, not through fw::MenuItem.
  for (QAction* a : w.widget()->findChild<QMenuBar*>()->findChildren<QAction*>())
    if (a->text() == text) return a;
  return nullptr;
}

TEST(EditMenu, CopyAndPasteFollowWhatHasTheFocus) {
  WEdit& w = fw::Win<WEdit>();
  if (!Activate(w)) GTEST_SKIP() << "no keyboard focus on this platform";
  // The cases run in order on one window: caret 4 with length 0 is the end of "2048", so nothing
  // copies but paste is allowed; a password field never offers Copy even when fully selected; a
  // push button or no focus enables neither item.
  const struct {
    const char* what;
    std::function<void(WEdit&)> focus;
    bool copy, paste;
    const char* copied;  // the clipboard after choosing Copy
  } cases[] = {
      {"field with a selection", [](WEdit& w) { SelectField(w.efValue, "2048", 1, 2); }, true, true, "04"},
      {"field without a selection", [](WEdit& w) { SelectField(w.efValue, "2048", 4, 0); }, false, true, ""},
      {"password field", [](WEdit& w) { SelectField(w.efPasswd, "secret", 0, 6); }, false, true, ""},
      {"read-only log with a selection", [](WEdit& w) { SelectArea(w.Output, "exit 0\nsynced", 7, 6); }, true,
       false, "synced"},
      {"editable area", [](WEdit& w) { SelectArea(w.taNotes, "notes", 0, 0); }, false, true, ""},
      {"push button", [](WEdit& w) { w.pbOK->SetFocus(); }, false, false, ""},
      {"nothing", [](WEdit&) { QApplication::focusWidget()->clearFocus(); }, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QGuiApplication::clipboard()->setText("before");
    c.focus(w);
    // With AutoEnable off, this pass is what sets Enabled from the focused control.
    w.bar.EnableMenuItemsPass();
    EXPECT_EQ(w.copy->Enabled(), c.copy);
    EXPECT_EQ(w.paste->Enabled(), c.paste);
    // Choose reports whether the item acted; a disabled Copy leaves the clipboard at "before".
    EXPECT_EQ(w.copy->Choose(), c.copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), c.copy ? c.copied : "before");
  }
  w.Close();
}

TEST(EditMenu, PasteReplacesTheSelectionOfTheFocusedField) {
  WEdit& w = fw::Win<WEdit>();
  if (!Activate(w)) GTEST_SKIP() << "no keyboard focus on this platform";
  QGuiApplication::clipboard()->setText("17");
  SelectField(w.efValue, "2048", 1, 2);
  EXPECT_TRUE(w.paste->Choose());
  // The selection at start 1, length 2 is "04", and pasting "17" over it gives "2" + "17" + "8" =
  // "2178".
  EXPECT_EQ(w.efValue->Text(), "2178");

  // The window's own menu bar, as a click or the shortcut reaches it.
  SelectField(w.efValue, "2048", 0, 2);
  QtAction(w, "Copy")->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "20");
  SelectField(w.efValue, "", 0, 0);
  QtAction(w, "Paste")->trigger();
  EXPECT_EQ(w.efValue->Text(), "20");

  // A read-only log takes no paste.
  SelectArea(w.Output, "log", 3, 0);
  // Even with the caret at its end, the read-only log is left unchanged by Paste.
  QtAction(w, "Paste")->trigger();
  EXPECT_EQ(w.Output->Text(), "log");
  w.Close();
}

}  // namespace
