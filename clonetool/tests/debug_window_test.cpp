/*
 * Drives the Debug window through its Print calls, buttons and slider, and checks what reaches the
 * log area, the captured system log and the saved file. Each DebugWindow test starts with no Debug
 * window, so fw::Win<Debug>() builds a fresh one with recording off and an empty log area. While a
 * test runs, the fixture's sink appends every system-log call to syslog_ as a level and text pair.
 * DebugSave adds a Desktop folder that is wiped before and after each test, and reads back the
 * saved file. The last tests check keyboard order and how controls follow the window's edges when
 * it grows.
 */
#include "Debug.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "focus_chain.h"
#include "folderitem.h"
#include "testing.h"

namespace fs = std::filesystem;

namespace {

// A fresh debug window for each test, with the system log caught.
class DebugWindow : public ::testing::Test {
 protected:
  // Closing any window left from an earlier test makes the next Win<Debug>() a new window, with
  // the defaults that Close restores.
  void SetUp() override {
    if (fw::WinExists<Debug>()) fw::Win<Debug>().Close();
    fw::testing::SetSystemLogSink([this](int level, const std::string &text) { syslog_.push_back({level, text}); });
  }
  void TearDown() override {
    // The sink holds this fixture, so it is removed before the fixture goes away.
    fw::testing::SetSystemLogSink(nullptr);
    if (fw::WinExists<Debug>()) fw::Win<Debug>().Close();
  }
  // One entry per line that reaches the system log, in call order.
  std::vector<std::pair<int, std::string>> syslog_;
};

// With recording off, Print writes nowhere and does not show the window.
TEST_F(DebugWindow, RecordsNothingUntilLoggingIsOn) {
  Debug &d = fw::Win<Debug>();
  d.Print("before");
  EXPECT_FALSE(d.Visible());
  EXPECT_EQ(d.Output->Text(), "");
  EXPECT_TRUE(syslog_.empty());

  d.DebugEnabled = true;
  d.Print("first\rsecond");
  d.Print("third");
  // The log area keeps the text as given; the system log gets line feeds.
  EXPECT_EQ(d.Output->Text(), "first\rsecond\nthird\n");
  // Two Prints give two entries; the first has level 1005 and its carriage return turned into a
  // line feed.
  ASSERT_EQ(syslog_.size(), 2u);
  EXPECT_EQ(syslog_[0], std::make_pair(1005, std::string("first\nsecond")));
  EXPECT_EQ(syslog_[1].second, "third");
  EXPECT_FALSE(d.Visible());

  // Clearing empties the log area but leaves recording on.
  d.PushButton4_Action();  // Clear
  d.Print("afresh");
  EXPECT_EQ(d.Output->Text(), "afresh\n");
  EXPECT_TRUE(d.DebugEnabled);
}

TEST_F(DebugWindow, EnableDisableButtonSwitchesRecording) {
  Debug &d = fw::Win<Debug>();
  d.DebugEnabled = true;
  EXPECT_EQ(d.PushButton2->Caption(), "Disable");
  // Each press flips DebugEnabled, and the caption names what the next press will do.
  d.PushButton2->Push();
  EXPECT_FALSE(d.DebugEnabled);
  EXPECT_EQ(d.PushButton2->Caption(), "Enable");
  // Printed while off, so it is absent from the text checked below.
  d.Print("dropped");
  d.PushButton2->Push();
  EXPECT_TRUE(d.DebugEnabled);
  EXPECT_EQ(d.PushButton2->Caption(), "Disable");
  d.Print("kept");
  EXPECT_EQ(d.Output->Text(), "kept\n");
}

// Lines printed while the start-up keeps them reach the system log at once
// and the log area once recording is on, ahead of later lines and only once;
// lines printed with recording off and nothing kept are still dropped.
TEST_F(DebugWindow, LinesKeptWhileOffComeWhenRecordingIsTurnedOn) {
  Debug &d = fw::Win<Debug>();
  // Lines printed between true and false reach the system log at once and are held for the log
  // area.
  d.KeepLinesWhileOff(true);
  d.Print("kept one");
  d.Print("kept\rtwo");
  d.KeepLinesWhileOff(false);
  d.Print("dropped");
  EXPECT_EQ(d.Output->Text(), "");
  // Only the two held lines reached the system log; "dropped" did not.
  ASSERT_EQ(syslog_.size(), 2u);
  EXPECT_EQ(syslog_[1], std::make_pair(1005, std::string("kept\ntwo")));

  d.PushButton2->Push();  // shows "Disable" while off: the first press says so
  d.PushButton2->Push();
  // Turning recording on writes the held lines once, in order, with their carriage return kept,
  // ahead of anything printed later.
  ASSERT_TRUE(d.DebugEnabled);
  EXPECT_EQ(d.Output->Text(), "kept one\nkept\rtwo\n");
  d.Print("later");
  EXPECT_EQ(d.Output->Text(), "kept one\nkept\rtwo\nlater\n");
  // Held lines are not sent to the system log again: three entries, the two held ones plus
  // "later".
  EXPECT_EQ(syslog_.size(), 3u);

  // Recording switched on by a plain assignment still shows them first.
  d.SetEnabled(false);
  d.KeepLinesWhileOff(true);
  d.Print("again");
  d.KeepLinesWhileOff(false);
  // A plain assignment still releases "again" ahead of "after".
  d.DebugEnabled = true;
  d.Print("after");
  EXPECT_EQ(d.Output->Text(), "kept one\nkept\rtwo\nlater\nagain\nafter\n");
}

TEST_F(DebugWindow, CloseButtonHidesAndKeepsTheLog) {
  Debug &d = fw::Win<Debug>();
  d.Show();
  d.DebugEnabled = true;
  d.Print("line");
  // PushButton1 only hides the window, which goes on existing and recording.
  d.PushButton1->Push();
  EXPECT_FALSE(d.Visible());
  EXPECT_TRUE(fw::WinExists<Debug>());
  d.Print("while hidden");
  EXPECT_EQ(fw::Win<Debug>().Output->Text(), "line\nwhile hidden\n");
  // Closing the window itself forgets log and switch.
  d.Close();
  // After Close, Win<Debug>() gives a fresh window, so the switch and the text are back to their
  // defaults.
  EXPECT_FALSE(fw::Win<Debug>().DebugEnabled);
  EXPECT_EQ(fw::Win<Debug>().Output->Text(), "");
}

TEST_F(DebugWindow, SizeSliderSetsLabelAndLimit) {
  Debug &d = fw::Win<Debug>();
  // The default of 100 KB gives a limit of 100 × 1024 = 102400 characters; only this default label
  // has no space after the colon.
  EXPECT_EQ(d.stLogSizeVal->Text(), "Log Size:100KB");
  EXPECT_EQ(d.Output->LimitText(), 102400);
  const struct {
    int value;
    const char *label;
  } cases[] = {{150, "Log Size: 150KB"}, {10240, "Log Size: 10,240KB"}, {1000, "Log Size: 1,000KB"}};
  for (const auto &c : cases) {
    d.slLogSize->SetValue(c.value);
    EXPECT_EQ(d.stLogSizeVal->Text(), c.label);
    EXPECT_EQ(d.Output->LimitText(), c.value * 1024);
  }
}

class DebugSave : public DebugWindow {
 protected:
  void SetUp() override {
    DebugWindow::SetUp();
    // Removing the Desktop folder lets each test decide whether it exists at all.
    desktop_ = fw::SpecialFolder::Desktop().POSIXPath();
    fs::remove_all(desktop_);
  }
  void TearDown() override {
    fs::remove_all(desktop_);
    DebugWindow::TearDown();
  }
  std::string saved() {
    // Binary mode returns the bytes as written; a missing file gives an empty string.
    std::ifstream in(fs::path(desktop_) / "qel_debug.log", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string desktop_;
};

TEST_F(DebugSave, SavesTheWholeLogToTheDesktopAndReplacesAnOlderSave) {
  fs::create_directories(desktop_);
  fw::testing::DialogAnswerer answers;
  // A dialog with no queued answer fails the test.
  answers.OnUnanswered = [](const fw::testing::DialogRecord &r) { ADD_FAILURE() << "unanswered: " << r.message; };
  // One answer per save, since each press of PushButton3 shows one dialog.
  answers.Queue(fw::testing::Answer::Action);
  answers.Queue(fw::testing::Answer::Action);
  Debug &d = fw::Win<Debug>();
  d.DebugEnabled = true;
  d.Print("one");
  d.PushButton3->Push();
  EXPECT_EQ(saved(), "one\n");
  d.Print("two");
  d.PushButton3->Push();
  // The second save replaces the file with the whole log, not just the new line.
  EXPECT_EQ(saved(), "one\ntwo\n");
  ASSERT_EQ(answers.Transcript().size(), 2u);
  EXPECT_EQ(answers.Transcript()[0].message,
            "Save of Debug Log File Complete\r\rThe file is available on your Desktop as qel_debug.log.");
}

TEST_F(DebugSave, FailedSaveSaysSo) {
  // No Desktop folder at all, then a folder in the place of the file.
  fw::testing::DialogAnswerer answers;
  answers.Queue(fw::testing::Answer::Action);
  answers.Queue(fw::testing::Answer::Action);
  Debug &d = fw::Win<Debug>();
  d.DebugEnabled = true;
  d.Print("lost");
  // This first save fails because SetUp removed the Desktop folder.
  d.PushButton3->Push();
  // A directory now sits at the file's path, so the second save fails too.
  fs::create_directories(fs::path(desktop_) / "qel_debug.log" / "in the way");
  d.PushButton3->Push();
  ASSERT_EQ(answers.Transcript().size(), 2u);
  for (const auto &r : answers.Transcript())
    EXPECT_EQ(r.message, "Save of Debug Log File Failed\r\rThe file qel_debug.log could not be written to your Desktop.");
}

}  // namespace

namespace {

TEST_F(DebugWindow, TheKeyboardGoesFromTheRightButtonsToTheLogAndOn) {
  Debug &d = fw::Win<Debug>();
  // From PushButton1: the two right-hand buttons, the log, the two left-hand buttons, then the
  // slider.
  const std::vector<fw::Control *> order = {d.PushButton1, d.PushButton2, d.Output,
                                            d.PushButton3, d.PushButton4, d.slLogSize};
  EXPECT_EQ(focustest::TabChain(d, d.PushButton1), order);
}

TEST_F(DebugWindow, ControlsFollowTheirEdgesWhenTheWindowGrows) {
  Debug &d = fw::Win<Debug>();
  d.Show();
  d.SetSize(800, 600);
  // Pending events are processed before the controls are measured.
  fw::App().DoEvents(20);
  // Growth over 640 by 455: dw = 160 and dh = 145.
  const int dw = 800 - 640, dh = 600 - 455;
  const struct {
    fw::Control *c;
    int left, top, width, height;
  } cases[] = {
      {d.Output, 0, 0, 640 + dw, 381 + dh},
      {d.slLogSize, 20, 393 + dh, 600 + dw, 12},
      {d.stLogSizeVal, 20, 404 + dh, 600 + dw, 14},
      {d.PushButton4, 20, 425 + dh, 71, 20},
      {d.PushButton3, 103, 425 + dh, 107, 20},
      {d.PushButton2, 470 + dw, 425 + dh, 69, 20},
      {d.PushButton1, 551 + dw, 425 + dh, 69, 20},
  };
  // The log grows both ways; the slider and its label widen and move down; the left buttons only
  // move down; the right buttons move right by dw and down by dh.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.c->Name());
    EXPECT_EQ(c.c->Left(), c.left);
    EXPECT_EQ(c.c->Top(), c.top);
    EXPECT_EQ(c.c->Width(), c.width);
    EXPECT_EQ(c.c->Height(), c.height);
  }
}

}  // namespace
