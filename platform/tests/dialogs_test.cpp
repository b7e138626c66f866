// Message dialogs under the test answerer, and as they show on screen.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include "desktop.h"
#include "helpers.h"
#include "testing.h"

namespace {

// Three answers are queued for three dialogs and used in order: Cancel goes to the format sheet,
// and the two Actions go to the completion dialog and the MsgBox.
TEST(Dialogs, TheAnswererAnswersAndKeepsATranscript) {
  fw::testing::DialogAnswerer answers;
  answers.Queue(fw::testing::Answer::Cancel);
  answers.Queue(fw::testing::Answer::Action);
  answers.Queue(fw::testing::Answer::Action);

  // This local window type gives fw::Win<WMain>() a parent; a dialog shown within it is recorded
  // as a sheet, as t[0].sheet checks.
  class WMain : public fw::Window {};
  fw::MessageDialog format;
  format.Title = "Format Volume";
  format.Message = "Formatting will delete all data";
  format.Explanation = "All data on the target volume will be erased.\r\rAre you sure?";
  // The trailing carriage return stays in the recorded caption, as the transcript check below
  // shows.
  format.ActionButton.Caption = "Format\r";
  format.ActionButton.Default = false;
  format.CancelButton.Caption = "Cancel";
  format.CancelButton.Visible = true;
  format.CancelButton.Default = true;
  EXPECT_EQ(format.ShowModalWithin(fw::Win<WMain>()), &format.CancelButton);

  fw::MessageDialog done;
  done.Message = "Clone Operation Completed";
  // No buttons are set up here, so only OK is listed, and the queued Action returns the action
  // button.
  EXPECT_EQ(done.ShowModal(), &done.ActionButton);
  fw::MsgBox("QELXPAT File Saved\n\nThe QELXPAT file has been saved.");

  const auto& t = answers.Transcript();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].title, "Format Volume");
  EXPECT_EQ(t[0].buttons, (std::vector<std::string>{"Format\r", "Cancel"}));
  EXPECT_EQ(t[0].defaultButton, "Cancel");
  EXPECT_TRUE(t[0].sheet);
  EXPECT_EQ(t[0].answer, "Cancel");
  EXPECT_EQ(t[1].buttons, (std::vector<std::string>{"OK"}));
  EXPECT_FALSE(t[1].sheet);
  EXPECT_EQ(t[2].kind, "MsgBox");
  // All three queued answers were taken, so none is left over.
  EXPECT_EQ(answers.Pending(), 0u);
  fw::Win<WMain>().Close();
}

TEST(Dialogs, AnEmptyQueueReportsTheDialog) {
  fw::testing::DialogAnswerer answers;
  std::vector<std::string> unanswered;
  // With nothing queued, the answerer passes the dialog's record to this hook, and the dialog then
  // returns its cancel button.
  answers.OnUnanswered = [&](const fw::testing::DialogRecord& r) { unanswered.push_back(r.message); };
  fw::MessageDialog d;
  d.Message = "Unable to format the destination volume";
  d.CancelButton.Visible = true;
  EXPECT_EQ(d.ShowModal(), &d.CancelButton);
  EXPECT_EQ(unanswered, (std::vector<std::string>{"Unable to format the destination volume"}));
}

// Texts hold names from outside (volumes, files, what commands printed): a
// tag in them is shown as written, in the message, the explanation and the
// one-button box alike.
TEST(Dialogs, TextsThatLookLikeMarkupShowAsWritten) {
  // These are unclosed bold, italic and underline tags, which would change the look if the text
  // were read as rich text.
  const std::string name = "<b>Bold <i>Italic <u>x";
  struct Label {
    std::string text;
    Qt::TextFormat format = Qt::AutoText;
  };
  std::vector<std::vector<Label>> shown;
  fw::testing::RealDialogs onScreen;
  QTimer reader;
  // Every 10 ms this polls for a visible QMessageBox, records the text and format of its main and
  // informative labels, then presses the action button so the modal call can return.
  QObject::connect(&reader, &QTimer::timeout, [&] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(top);
      if (box == nullptr || !box->isVisible()) continue;
      std::vector<Label> labels;
      for (const char* objectName : {"qt_msgbox_label", "qt_msgbox_informativelabel"})
        if (auto* label = box->findChild<QLabel*>(objectName))
          labels.push_back({label->text().toStdString(), label->textFormat()});
      shown.push_back(labels);
      fw::testing::PressOpenDialog(fw::testing::Answer::Action);
    }
  });
  reader.start(10);

  fw::MessageDialog d;
  d.Message = "Not found: " + name;
  d.Explanation = "We are unable to copy your " + name + ".";
  d.ShowModal();
  fw::MsgBox(name + " saved");

  ASSERT_EQ(shown.size(), 2u);
  ASSERT_EQ(shown[0].size(), 2u);
  // The one-button MsgBox shows only its main label.
  ASSERT_EQ(shown[1].size(), 1u);
  const std::vector<std::string> texts = {d.Message, d.Explanation, name + " saved"};
  size_t i = 0;
  for (const auto& box : shown)
    for (const Label& label : box) {
      EXPECT_EQ(label.text, texts[i++]);
      // PlainText rather than AutoText is what keeps Qt from guessing that the text is markup.
      EXPECT_EQ(label.format, Qt::PlainText) << label.text;
    }
}

TEST(Beep, IsCounted) {
  // The count is compared with its starting value, so beeps from earlier tests do not matter.
  int before = fw::testing::BeepCount();
  fw::Beep();
  EXPECT_EQ(fw::testing::BeepCount(), before + 1);
}

}  // namespace
