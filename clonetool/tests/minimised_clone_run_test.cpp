// A real clone (both engines, the pipe, the output monitor and the write
// progress) shrunk into the status item: the icon turns and the title
// follows the overall progress until the clone ends, and the end brings the
// window back or, under the watch setting, leaves the green watch icon.
#include <regex>

#include "WEstimating.h"
#include "clone_run_fixture.h"
#include "pictures.h"
#include "text.h"
#include "watch_fixture.h"

namespace {

using crtest::Answer;
using crtest::CloneRunTest;
using crtest::Ran;
using crtest::Sh;
namespace fs = std::filesystem;

class MinimisedCloneRun : public CloneRunTest {
 protected:
  // Some thousand files: a run that lasts a good many progress ticks.
  void MakeLongTree(const fs::path &root) {
    MakeSourceTree(root);
    const Ran r = Sh("cd " + platform::ShellWord(root.string()) +
                     " && for d in $(seq 1 8); do mkdir d$d; head -c 3000000 /dev/urandom | split -b 6000 -a 3 - d$d/f;"
                     " done");
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // What the item showed at each tick of its two timers while the clone ran.
  struct Seen {
    std::vector<int> frames;
    std::vector<std::string> titles;
    int titlesBehindTheBar = 0;  // a title that is not the bar's value
  };
  void Follow(WMain &w, Seen &seen) {
    w.tmStatusItem->Action = [&w, &seen] {
      w.tmStatusItem_Action();
      if (!globals::Cloning || w.e->Handle() == 0) return;
      for (size_t k = 0; k < w.N.size(); ++k)
        if (w.e->image() == w.N[k]) seen.frames.push_back(static_cast<int>(k));
    };
    w.tmStatusPercent->Action = [&w, &seen] {
      // The handler lets events run after setting the title: the bar may
      // move on before it returns.
      const std::string expected = fw::Format(w.pbTotalProgress->Value() * 0.1, "00.0") + "%";
      w.tmStatusPercent_Action();
      if (w.e->Handle() == 0) return;
      seen.titles.push_back(w.e->Title());
      if (w.e->Title() != expected) ++seen.titlesBehindTheBar;
    };
  }
};

TEST_F(MinimisedCloneRun, TheItemTurnsAndCountsUntilTheCloneEndsAndTheWindowComesBack) {
  const fs::path source = Volume("Sample Source"), target = Volume("Sample Target");
  MakeLongTree(source);
  WMain &w = Open();
  Seen seen;
  Follow(w, seen);
  // The title's two-second tick would see too few values of a copy that
  // ends in a few seconds on a quick machine; what is checked is that each
  // tick shows the bar's value, not the length of the tick.
  // The bar it shows is measured once a second, likewise too seldom for a
  // copy of a second or two.
  w.tmStatusPercent->SetPeriod(100);
  w.tmGetWriteProgress->SetPeriod(100);
  answers_.Queue(Answer::Action);  // the closing message
  StartClone(w, "Sample Source", "Sample Target");
  ASSERT_TRUE(globals::Cloning);
  ASSERT_EQ(w.bbStatusBar->Caption(), "Status Bar");
  w.bbStatusBar->Push();
  EXPECT_FALSE(w.Visible());
  EXPECT_NE(w.e->Handle(), 0);
  EXPECT_EQ(w.e->Title(), "qelCLONE");
  ASSERT_TRUE(WaitForRunEnd(w));

  // The turning icon: every other frame in order, round and round.
  ASSERT_GE(seen.frames.size(), 13u);
  for (size_t i = 0; i < seen.frames.size(); ++i) {
    EXPECT_EQ(seen.frames[i] % 2, 0) << i;
    if (i > 0) { EXPECT_EQ(seen.frames[i], (seen.frames[i - 1] + 2) % 24) << i; }
  }
  // The title: the overall progress in percent with one decimal.
  ASSERT_GE(seen.titles.size(), 2u);
  const std::regex percent(R"(\d{2,3}\.\d%)");
  for (const std::string &t : seen.titles) EXPECT_TRUE(std::regex_match(t, percent)) << t;
  EXPECT_EQ(seen.titlesBehindTheBar, 0);
  EXPECT_NE(seen.titles.front(), seen.titles.back()) << "the title moves with the copy";

  // The end: the copy is whole, and the window is back with the message.
  EXPECT_EQ(answers_.Transcript().back().message, globals::kCloneComplete());
  EXPECT_EQ(Compare(source, target).status, 0);
  EXPECT_TRUE(w.Visible());
  EXPECT_EQ(w.e->Handle(), 0);
  EXPECT_FALSE(globals::MiniWindow);
  EXPECT_EQ(w.tmStatusItem->Mode(), 0);
  EXPECT_EQ(w.tmStatusPercent->Mode(), 0);
}

TEST_F(MinimisedCloneRun, UnderTheWatchSettingTheEndLeavesTheGreenIcon) {
  const fs::path source = Volume("Sample Source");
  MakeSourceTree(source);
  WMain &w = Open();
  globals::Watcher = true;
  answers_.Queue(Answer::Action);
  StartClone(w, "Sample Source", "Sample Target");
  w.bbStatusBar->Push();
  ASSERT_TRUE(WaitForRunEnd(w));
  EXPECT_FALSE(w.Visible());
  EXPECT_NE(w.e->Handle(), 0);
  EXPECT_EQ(w.e->Title(), "");
  EXPECT_EQ(w.e->toolTip(), globals::kCloneCurrent());
  EXPECT_EQ(*w.e->image()->image(),
            *fw::NSImageMBS(pictures::qelCLONEWatchIconGreen(), pictures::qelCLONEWatchIconMask()).image());
  EXPECT_EQ(w.tmStatusItem->Mode(), 0);
  EXPECT_EQ(w.tmWatcherStatus->Mode(), 2);

  // The next evaluation finds the fresh stamp: green, no reminder.
  const size_t dialogs = answers_.Transcript().size();
  w.tmWatcherStatus_Action();
  EXPECT_EQ(globals::CheckCloneDelay(), 0);
  EXPECT_EQ(answers_.Transcript().size(), dialogs);
  EXPECT_EQ(w.e->toolTip(), globals::kCloneCurrent());

  // Days later the reminder's Open brings back the options, not the run's
  // display with its Cancel button, and the volumes of the last clone.
  crtest::SetTimes(LastClone(), time(nullptr) - 400 * 3600);
  answers_.Queue(Answer::Action);  // Open
  globals::WatcherMode();
  EXPECT_TRUE(w.Visible());
  EXPECT_EQ(w.Height(), 386);
  EXPECT_TRUE(w.gbOptions->Visible());
  EXPECT_FALSE(w.gbCloning->Visible());
  EXPECT_EQ(w.pbClone->Caption(), "Start");
  EXPECT_TRUE(w.pbClone->Enabled());
  EXPECT_TRUE(w.puSource->Enabled());
  EXPECT_EQ(w.puSource->Text(), "Sample Source");
  EXPECT_EQ(w.puClone->Text(), "Sample Target");
  EXPECT_EQ(w.stStatus->Text(), "Ready");
  EXPECT_EQ(w.Title(), globals::kMainStartTitle());
}

// Under the watch setting the end of a clone leaves the window with its
// options, whether it stayed on screen or comes back by a click on the item:
// never the run's display with a Cancel that would start a new clone.
TEST_F(MinimisedCloneRun, UnderTheWatchSettingTheWindowShowsItsOptionsAfterTheEnd) {
  MakeSourceTree(Volume("Sample Source"));
  WMain &w = Open();
  globals::Watcher = true;
  for (bool minimised : {false, true}) {
    SCOPED_TRACE(minimised ? "minimised" : "on screen");
    answers_.Queue(Answer::Action);  // the closing message
    StartClone(w, "Sample Source", "Sample Target");
    ASSERT_TRUE(globals::Cloning);
    if (minimised) w.bbStatusBar->Push();
    ASSERT_TRUE(WaitForRunEnd(w));
    ASSERT_EQ(answers_.Transcript().back().message, globals::kCloneComplete());
    EXPECT_EQ(w.Visible(), !minimised);
    if (minimised) {
      ASSERT_NE(w.e->fallbackWindow(), nullptr);
      watchtest::ClickStatusItem(w.e->fallbackWindow());
      ASSERT_TRUE(w.Visible());
    }
    EXPECT_EQ(w.Height(), 386);
    EXPECT_TRUE(w.gbOptions->Visible());
    EXPECT_FALSE(w.gbCloning->Visible());
    EXPECT_EQ(w.pbClone->Caption(), "Start");
    EXPECT_FALSE(w.pbClone->Enabled());  // until volumes are chosen again
    EXPECT_EQ(w.stStatus->Text(), "Ready");
    EXPECT_EQ(w.bbStatusBar->Caption(), "CLONE Watch");
    EXPECT_EQ(w.Title(), globals::kMainStartTitle());
    globals::Watcher = true;  // the click cleared it
  }
}

TEST_F(MinimisedCloneRun, TheButtonClosesTheEstimatingWindowOfAnIncrementalUpdate) {
  const fs::path source = Volume("Sample Source");
  MakeLongTree(source);
  WMain &w = Open();
  answers_.Queue(Answer::Action);  // promoted to a full clone: no earlier clone
  answers_.Queue(Answer::Action);  // the closing message
  StartClone(w, "Sample Source", "Sample Target", true);
  ASSERT_TRUE(globals::Cloning);
  ASSERT_TRUE(fw::WinExists<WEstimating>() && fw::Win<WEstimating>().Visible());
  w.bbStatusBar->Push();
  EXPECT_FALSE(fw::WinExists<WEstimating>() && fw::Win<WEstimating>().Visible());
  EXPECT_FALSE(w.Visible());
  EXPECT_NE(w.e->Handle(), 0);
  EXPECT_TRUE(globals::MiniWindow);
  ASSERT_TRUE(WaitForRunEnd(w));
  EXPECT_TRUE(w.Visible());
  EXPECT_EQ(w.e->Handle(), 0);
}

}  // namespace
