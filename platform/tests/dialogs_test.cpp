// Message dialogs under the test answerer.
#include "desktop.h"
#include "helpers.h"
#include "testing.h"

namespace {

TEST(Dialogs, TheAnswererAnswersAndKeepsATranscript) {
  fw::testing::DialogAnswerer answers;
  answers.Queue(fw::testing::Answer::Cancel);
  answers.Queue(fw::testing::Answer::Action);
  answers.Queue(fw::testing::Answer::Action);

  class WMain : public fw::Window {};
  fw::MessageDialog format;
  format.Title = "Format Volume";
  format.Message = "Formatting will delete all data";
  format.Explanation = "All data on the target volume will be erased.\r\rAre you sure?";
  format.ActionButton.Caption = "Format\r";
  format.ActionButton.Default = false;
  format.CancelButton.Caption = "Cancel";
  format.CancelButton.Visible = true;
  format.CancelButton.Default = true;
  EXPECT_EQ(format.ShowModalWithin(fw::Win<WMain>()), &format.CancelButton);

  fw::MessageDialog done;
  done.Message = "Clone Operation Completed";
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
  EXPECT_EQ(answers.Pending(), 0u);
  fw::Win<WMain>().Close();
}

TEST(Dialogs, AnEmptyQueueReportsTheDialog) {
  fw::testing::DialogAnswerer answers;
  std::vector<std::string> unanswered;
  answers.OnUnanswered = [&](const fw::testing::DialogRecord& r) { unanswered.push_back(r.message); };
  fw::MessageDialog d;
  d.Message = "Unable to format the destination volume";
  d.CancelButton.Visible = true;
  EXPECT_EQ(d.ShowModal(), &d.CancelButton);
  EXPECT_EQ(unanswered, (std::vector<std::string>{"Unable to format the destination volume"}));
}

TEST(Beep, IsCounted) {
  int before = fw::testing::BeepCount();
  fw::Beep();
  EXPECT_EQ(fw::testing::BeepCount(), before + 1);
}

}  // namespace
