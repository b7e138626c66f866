// Watch mode: the level found for each age of the last clone, the icon and
// tool tip it shows, the red-level reminder with its answers and repetition,
// the ten-minute re-evaluation under the watch setting, and a click on the
// status item.
#include <QMessageBox>

#include "text.h"
#include "watch_fixture.h"

namespace {

using fw::testing::Answer;
using watchtest::WatchTest;

constexpr int64_t kHour = 3600;

struct LevelView {
  const char *name;
  std::string (*toolTip)();
  fw::PicturePtr (*picture)();
};
const LevelView kGreen{"green", globals::kCloneCurrent, pictures::qelCLONEWatchIconGreen};
const LevelView kAmber{"amber", globals::kCloneNeeded, pictures::qelCLONEWatchIconYellow};
const LevelView kRed{"red", globals::kCloneDanger, pictures::qelCLONEWatchIconRed};

class WatchMode : public WatchTest {};

TEST_F(WatchMode, TheLevelFollowsTheWholeHoursSinceTheLastCloneAroundEachLimit) {
  const struct {
    const char *what;
    int32_t green, amber;
    std::optional<int64_t> age;  // seconds; none: no stamp
    int32_t hours;
    const LevelView &level;
  } cases[] = {
      {"no stamp counts as 99 hours", 48, 168, std::nullopt, 99, kAmber},
      {"no stamp, green limit above 99", 100, 168, std::nullopt, 99, kGreen},
      {"no stamp, both limits at 99", 99, 99, std::nullopt, 99, kRed},
      {"stamp half an hour ahead", 1, 168, -1800, 0, kGreen},
      {"a second short of two hours", 2, 168, 2 * kHour - 1, 1, kGreen},
      {"two hours", 2, 168, 2 * kHour, 2, kAmber},
      {"47 hours 59 minutes", 48, 168, 48 * kHour - 60, 47, kGreen},
      {"exactly 48 hours", 48, 168, 48 * kHour, 48, kAmber},
      {"167 hours 59 minutes", 48, 168, 168 * kHour - 60, 167, kAmber},
      {"exactly 168 hours", 48, 168, 168 * kHour, 168, kRed},
      {"amber limit below green: below green", 48, 24, 47 * kHour, 47, kGreen},
      {"amber limit below green: from green on", 48, 24, 48 * kHour, 48, kRed},
      {"a stamp from 1925 stays red", 48, 168, 3'200'000'000LL, INT32_MAX / 3600, kRed},
  };
  answers_.OnUnanswered = nullptr;  // the red cases' reminders: Watch
  WMain &w = Open();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    globals::watchCurrent = c.green;
    globals::watchWarning = c.amber;
    LastCloneAgo(c.age);
    w.tmRedWarning->SetMode(0);
    const size_t reminders = answers_.Transcript().size();

    EXPECT_EQ(globals::CheckCloneDelay(), c.hours);
    globals::WatcherMode();
    EXPECT_EQ(w.e->toolTip(), c.level.toolTip()) << c.level.name;
    EXPECT_EQ(Shown(w), WatchIcon(c.level.picture)) << c.level.name;
    const bool red = &c.level == &kRed;
    EXPECT_EQ(answers_.Transcript().size(), reminders + (red ? 1 : 0));
    EXPECT_EQ(w.tmRedWarning->Mode(), red ? 2 : 0);
    EXPECT_FALSE(w.Visible());
    EXPECT_TRUE(globals::MiniWindow);
    EXPECT_EQ(StatusWindowsShown(), 1) << "one item however often watch mode is entered";
  }
}

TEST_F(WatchMode, TheAgeIsLoggedAsDayOfYearSecondsAndHours) {
  Open();
  LastCloneAgo(48 * kHour);
  const auto modified = static_cast<int64_t>(std::time(nullptr) - 48 * kHour);
  const std::string before = Log();
  EXPECT_EQ(globals::CheckCloneDelay(), 48);
  const auto lines = fw::Split(fw::Trim(Log().substr(before.size())), "\n");
  ASSERT_EQ(lines.size(), 3u) << Log();
  EXPECT_EQ(lines[0], fw::Str(fw::Date::FromUnix(modified).DayOfYear()));
  EXPECT_GE(fw::Val(lines[1]), 48.0 * kHour);
  EXPECT_LT(fw::Val(lines[1]), 48.0 * kHour + 60);
  EXPECT_EQ(lines[2], "48");
}

TEST_F(WatchMode, EnteringTheModeHidesTheWindowAndSetsTheItemAndTimers) {
  WMain &w = Open();
  LastCloneAgo(1 * kHour);
  w.tmStatusItem->SetMode(2);  // left over from a minimised clone
  w.tmWatcherStatus->SetMode(0);
  w.bbStatusBar->SetCaption(globals::kMiniMonitor());
  w.bbStatusBar->Push();  // CLONE Watch while no clone runs
  EXPECT_FALSE(w.Visible());
  EXPECT_NE(w.e->Handle(), 0);
  EXPECT_TRUE(w.e->HighlightMode);
  EXPECT_EQ(w.e->Title(), "");
  EXPECT_EQ(w.tmStatusItem->Mode(), 0);
  EXPECT_EQ(w.tmWatcherStatus->Mode(), 2);
  EXPECT_EQ(w.tmWatcherStatus->Period(), 600000);
  EXPECT_EQ(w.tmRedWarning->Mode(), 0);
  EXPECT_EQ(w.bbStatusBar->Caption(), "CLONE Watch");
  EXPECT_TRUE(w.bbStatusBar->Visible());
  EXPECT_TRUE(globals::MiniWindow);
  EXPECT_FALSE(globals::Watcher) << "entering by hand does not turn the setting on";
}

TEST_F(WatchMode, TheReminderAsksAndWatchKeepsTheModeWithTheRedTimerRepeating) {
  WMain &w = Open();
  LastCloneAgo(200 * kHour);
  const struct {
    int32_t hours;
    int32_t period;
  } intervals[] = {{2, 7200000}, {3, 10800000}, {99, 356400000}, {0, 0}};
  for (const auto &c : intervals) {
    SCOPED_TRACE(c.hours);
    globals::RedWarning = c.hours;
    answers_.Queue(Answer::Cancel);  // Watch
    globals::WatcherMode();
    ASSERT_FALSE(answers_.Transcript().empty());
    const auto &d = answers_.Transcript().back();
    EXPECT_EQ(d.kind, "MessageDialog");
    EXPECT_EQ(d.message, "Fresh clone operation recommended");
    EXPECT_EQ(d.explanation,
              "The time since your last clone operation has exceeded the Amber warning level.  We strongly urge you "
              "to execute a full clone as soon as possible.\r\rClick Open to open the qelCLONE interface or Watch to "
              "remain in CLONE Watch mode.");
    EXPECT_EQ(d.buttons, (std::vector<std::string>{"Open", "Watch"}));
    EXPECT_EQ(d.defaultButton, "Open");
    EXPECT_FALSE(d.sheet) << "the window is hidden: the reminder stands alone";
    EXPECT_EQ(w.tmRedWarning->Mode(), 2);
    EXPECT_EQ(w.tmRedWarning->Period(), c.period);
    EXPECT_FALSE(w.Visible());
    EXPECT_NE(w.e->Handle(), 0);
    EXPECT_TRUE(globals::MiniWindow);
    EXPECT_FALSE(globals::RedWarningVisible);
    EXPECT_FALSE(globals::ShowWarning);
  }

  // The red timer asks again; Watch leaves everything as it was, and the
  // timer does not touch the entry's flag.
  globals::ShowWarning = true;
  globals::RedWarning = 2;
  answers_.Queue(Answer::Cancel);
  const size_t shown = answers_.Transcript().size();
  w.tmRedWarning_Action();
  ASSERT_EQ(answers_.Transcript().size(), shown + 1);
  EXPECT_EQ(answers_.Transcript().back().message, "Fresh clone operation recommended");
  EXPECT_EQ(w.tmRedWarning->Mode(), 2);
  EXPECT_FALSE(w.Visible());
  EXPECT_TRUE(globals::ShowWarning);
  EXPECT_FALSE(globals::RedWarningVisible);
}

TEST_F(WatchMode, OpenInEitherReminderLeavesWatchMode) {
  for (const bool fromRedTimer : {false, true}) {
    SCOPED_TRACE(fromRedTimer ? "red timer" : "entry");
    WMain &w = Open();
    LastCloneAgo(200 * kHour);
    if (fromRedTimer) {
      answers_.Queue(Answer::Cancel);
      globals::WatcherMode();
    }
    answers_.Queue(Answer::Action);  // Open
    if (fromRedTimer)
      w.tmRedWarning_Action();
    else
      globals::WatcherMode();
    EXPECT_TRUE(w.Visible());
    EXPECT_EQ(w.e->Handle(), 0);
    EXPECT_EQ(StatusWindowsShown(), 0);
    EXPECT_FALSE(globals::MiniWindow);
    EXPECT_FALSE(globals::RedWarningVisible);
    EXPECT_EQ(w.tmRedWarning->Mode(), 0);
    EXPECT_EQ(w.tmWatcherStatus->Mode(), 0);
    CloseWindow(w);
  }
}

// The red timer fires while the entry's reminder is on screen: nothing more
// is shown. Once Watch is answered, the timer brings the reminder back.
TEST_F(WatchMode, TheRedTimerShowsNoSecondReminderAndRepeatsAfterWatch) {
  WMain &w = Open();
  LastCloneAgo(200 * kHour);
  globals::RedWarning = 1;
  fw::testing::SetTimeScale(3600000.0 / 10);  // the red timer every 10 ms
  int fired = 0;
  w.tmRedWarning->Action = [&] {
    ++fired;
    w.tmRedWarning_Action();
  };
  fw::testing::RealDialogs onScreen;
  int mostOnScreen = 0;
  int answered = 0;
  QTimer watcher;
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    int boxes = 0;
    for (QWidget *top : QApplication::topLevelWidgets()) boxes += qobject_cast<QMessageBox *>(top) && top->isVisible();
    mostOnScreen = std::max(mostOnScreen, boxes);
    // The entry's reminder is answered Watch once the red timer has fired
    // under it a few times; the red timer's own reminders at once.
    if (boxes > 0 && (answered > 0 || fired >= 3) && fw::testing::PressOpenDialog(Answer::Cancel)) ++answered;
  });
  watcher.start(5);
  globals::WatcherMode();
  EXPECT_EQ(answered, 1);
  EXPECT_GE(fired, 3);
  for (int i = 0; i < 200 && answered < 3; ++i) PumpRealMs(10);
  watcher.stop();
  EXPECT_GE(answered, 3) << "the red timer repeats the reminder after Watch";
  EXPECT_EQ(mostOnScreen, 1);
  EXPECT_FALSE(w.Visible());
  EXPECT_FALSE(globals::RedWarningVisible);
}

// The ten-minute timer re-evaluates the level only under the watch setting;
// a click on the status item turns the setting off.
TEST_F(WatchMode, TheTenMinuteTimerReevaluatesOnlyUnderTheWatchSetting) {
  const struct {
    const char *what;
    bool watcher, click;
    const LevelView *after;  // nothing: the window is back
    bool reminded;
  } cases[] = {
      {"setting on", true, false, &kRed, true},
      {"setting off", false, false, &kGreen, false},
      {"setting on, then a click on the item", true, true, nullptr, false},
  };
  answers_.OnUnanswered = nullptr;  // as many reminders as ticks: Watch
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fw::testing::SetTimeScale(10);
    WMain &w = Open();
    globals::Watcher = c.watcher;
    LastCloneAgo(1 * kHour);
    globals::WatcherMode();
    ASSERT_EQ(Shown(w), WatchIcon(kGreen.picture));
    if (c.click) w.e->Click();
    LastCloneAgo(200 * kHour);
    const size_t reminders = answers_.Transcript().size();

    fw::testing::SetTimeScale(600000.0 / 10);  // ten minutes in 10 ms
    w.tmWatcherStatus->Reset();
    ASSERT_EQ(w.tmWatcherStatus->Mode(), 2);
    // At least fifteen ticks; a busy machine gets longer to show a reminder.
    PumpRealMs(150);
    for (int i = 0; i < 200 && c.reminded && answers_.Transcript().size() == reminders; ++i) PumpRealMs(10);

    EXPECT_EQ(answers_.Transcript().size() > reminders, c.reminded);
    if (c.after != nullptr) {
      EXPECT_EQ(Shown(w), WatchIcon(c.after->picture)) << c.after->name;
      EXPECT_FALSE(w.Visible());
    } else {
      EXPECT_TRUE(w.Visible());
      EXPECT_EQ(w.e->Handle(), 0);
      EXPECT_FALSE(globals::Watcher);
    }
    CloseWindow(w);
    globals::SetStartValues();
    globals::Authenticated = true;
  }
}

TEST_F(WatchMode, AClickOnTheItemBringsTheWindowBackAndLeavesTheWatchTimers) {
  WMain &w = Open();
  LastCloneAgo(200 * kHour);
  globals::Watcher = true;
  answers_.Queue(Answer::Cancel);
  globals::WatcherMode();
  QWidget *item = w.e->fallbackWindow();
  ASSERT_NE(item, nullptr);
  watchtest::ClickStatusItem(item);
  EXPECT_TRUE(w.Visible());
  EXPECT_EQ(w.e->Handle(), 0);
  EXPECT_EQ(StatusWindowsShown(), 0);
  EXPECT_FALSE(globals::MiniWindow);
  EXPECT_FALSE(globals::Watcher);
  EXPECT_EQ(w.tmWatcherStatus->Mode(), 2);
  EXPECT_EQ(w.tmRedWarning->Mode(), 2);
}

// Started in watch mode, the window was never on screen: a click on the item
// shows it where the start-up places a window, with its options.
TEST_F(WatchMode, AClickAfterAStartInWatchModeShowsTheWindowPlacedAsAtStartUp) {
  mwtest::WriteFile(prefsFile(), "WatcherModeDefault=true\n");
  LastCloneAgo(0);
  WMain &w = Open();
  ASSERT_FALSE(w.Visible());
  ASSERT_NE(w.e->fallbackWindow(), nullptr);
  watchtest::ClickStatusItem(w.e->fallbackWindow());
  ASSERT_TRUE(w.Visible());
  const fw::ScreenInfo screen = fw::Screen();
  EXPECT_EQ(w.Left(), (screen.AvailableWidth - 616) / 2);
  EXPECT_EQ(w.Top(), (screen.AvailableHeight - 386) / 3);
  EXPECT_TRUE(w.gbOptions->Visible());
  EXPECT_FALSE(w.gbCloning->Visible());
  EXPECT_EQ(w.stVersion->Text(), "Version: " + fw::App().ShortVersion);
}

}  // namespace
