// The warning shown when "Format Destination" is checked: Format keeps the
// request, everything else drops it.
#include <QApplication>
#include <QKeyEvent>
#include <QWidget>
#include <QTimer>
#include <QWidget>

#include "WFormatWarning.h"
#include "clone_run_fixture.h"

namespace {

// This fixture adds nothing; each test opens the main window with volumes itself.
class FormatWarning : public crtest::CloneRunTest {};

// What the dialog showed while it was up.
struct Seen {
  bool shown = false;
  bool modal = false;
  std::vector<std::string> texts;
  std::string format, cancel;
  bool cancelIsDefault = false, cancelIsCancel = false, formatIsDefault = false;
};

// Checks the box; while the dialog is up, notes what it shows and answers.
Seen CheckTheBoxAndAnswer(WMain &w, const std::function<void(WFormatWarning &)> &answer) {
  Seen seen;
  QTimer::singleShot(0, [&] {
    if (!fw::WinExists<WFormatWarning>()) return;
    WFormatWarning &d = fw::Win<WFormatWarning>();
    seen.shown = d.Visible();
    // Only application modality counts here; window modality would fail the check.
    seen.modal = d.widget()->windowModality() == Qt::ApplicationModal;
    seen.texts = {d.StaticText1->Text(), d.StaticText2->Text(), d.StaticText3->Text()};
    seen.format = d.PushButton1->Caption();
    seen.cancel = d.PushButton2->Caption();
    seen.cancelIsDefault = d.PushButton2->Default();
    seen.cancelIsCancel = d.PushButton2->Cancel();
    seen.formatIsDefault = d.PushButton1->Default();
    answer(d);
  });
  w.cbFormatDest->SetValue(true);
  return seen;
}

// sendEvent delivers the key press synchronously to the window's own widget, as if typed while the
// window has focus.
void Key(fw::Window &w, int key) {
  QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(w.widget(), &e);
}

TEST_F(FormatWarning, ShowsItsWarningModallyAndOnlyFormatKeepsTheRequest) {
  WMain &w = OpenWithVolumes();
  const struct {
    const char *answer;
    std::function<void(WFormatWarning &)> press;
    bool keptChecked;
  } cases[] = {
      {"Format", [](WFormatWarning &d) { d.PushButton1->Push(); }, true},
      {"Cancel", [](WFormatWarning &d) { d.PushButton2->Push(); }, false},
      {"Return", [](WFormatWarning &d) { Key(d, Qt::Key_Return); }, false},
      {"Escape", [](WFormatWarning &d) { Key(d, Qt::Key_Escape); }, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer);
    w.cbFormatDest->SetValue(false);
    const Seen seen = CheckTheBoxAndAnswer(w, c.press);
    EXPECT_TRUE(seen.shown);
    EXPECT_TRUE(seen.modal);
    EXPECT_EQ(seen.texts, (std::vector<std::string>{
                              "Volume Format Warning",
                              "If you format the selected destination volume, all existing data on the volume will "
                              "be deleted.",
                              "If you select Cancel, the format of the destination volume will not occur but the "
                              "clone operation will be performed with the other settings currently assigned."}));
    EXPECT_EQ(seen.format, "Format\r");
    EXPECT_EQ(seen.cancel, "Cancel");
    EXPECT_TRUE(seen.cancelIsDefault);
    EXPECT_TRUE(seen.cancelIsCancel);
    EXPECT_FALSE(seen.formatIsDefault);
    EXPECT_FALSE(fw::WinExists<WFormatWarning>());
    EXPECT_EQ(w.cbFormatDest->Value(), c.keptChecked);
  }
  // Unchecking by hand shows nothing and drops the request.
  CheckTheBoxAndAnswer(w, [](WFormatWarning &d) { d.PushButton1->Push(); });
  ASSERT_TRUE(w.cbFormatDest->Value());
  bool shownOnUncheck = false;
  // Unchecking does not block, so DoEvents(10) gives the zero-delay timer its chance to fire. If a
  // warning had opened, the timer would have seen it.
  QTimer::singleShot(0, [&] { shownOnUncheck = fw::WinExists<WFormatWarning>(); });
  w.cbFormatDest->SetValue(false);
  fw::App().DoEvents(10);
  EXPECT_FALSE(shownOnUncheck);
}

TEST_F(FormatWarning, IsCentredOverTheMainWindow) {
  WMain &w = OpenWithVolumes();
  w.SetLeft(100);
  w.SetTop(50);
  int left = 0, top = 0;
  CheckTheBoxAndAnswer(w, [&](WFormatWarning &d) {
    left = d.Left();
    top = d.Top();
    d.PushButton2->Push();
  });
  // (616 - 392) / 2 is 112, so the dialog's left edge is expected at 212.
  EXPECT_EQ(left, 100 + (616 - 392) / 2);
  // Half of 386 - 187 is 99.5, rounded to the nearest pixel.
  EXPECT_EQ(top, 150);
}

}  // namespace
