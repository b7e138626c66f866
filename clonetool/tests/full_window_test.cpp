// The way back from the red-level reminder to the main window: the options
// layout, the centred window, the timers stopped, the password asked again
// when none is accepted, and the last chosen volumes selected again.
#include <tuple>

#include "WPerm.h"
#include "text.h"
#include "watch_fixture.h"

namespace {

using fw::testing::Answer;
using watchtest::WatchTest;

// Fixture for the tests below, each of which reaches the main window the same way, through
// OpenFromTheReminder.
class FullWindow : public WatchTest {
 protected:
  // Watch mode at the red level, left through the reminder's Open.
  void OpenFromTheReminder() {
    // Puts the last clone 200 * 3600 back, far enough that watch mode shows the red-level
    // reminder. The queued Action answers it with Open, and the tests check the window's state as
    // soon as WatcherMode returns.
    LastCloneAgo(200 * 3600);
    answers_.Queue(Answer::Action);
    globals::WatcherMode();
  }
};

TEST_F(FullWindow, OpenRestoresTheCentredOptionsLayoutAndStopsTheWatch) {
  WMain &w = Open();
  // Whatever the layout was before, the options come back.
  w.gbOptions->SetVisible(false);
  // These values match the cloning layout, which puts gbOptions at left 1000 and gbCloning at top
  // 72, as Layouts.CloningAndBackToTheOptions checks. stDots at 350 is off its 192 start, so each
  // check after the return shows that a value was set again.
  w.gbOptions->SetLeft(1000);
  w.gbCloning->SetTop(72);
  w.gbCloning->SetVisible(true);
  w.stDots->SetLeft(350);
  w.stDots->SetTop(40);
  w.stVersion->SetText("");
  w.bbStatusBar->SetValue(true);
  w.SetLeft(3);
  w.SetTop(5);

  OpenFromTheReminder();
  EXPECT_TRUE(w.Visible());
  EXPECT_EQ(w.e->Handle(), 0);
  EXPECT_EQ(StatusWindowsShown(), 0);
  EXPECT_FALSE(globals::MiniWindow);
  // Each of the three timers must end in mode 0, and the stream names any one that does not.
  for (fw::Timer *t : {w.tmStatusItem, w.tmRedWarning, w.tmWatcherStatus}) EXPECT_EQ(t->Mode(), 0) << t->Name();
  EXPECT_EQ(w.stDots->Left(), 192);
  EXPECT_EQ(w.stDots->Top(), 26);
  // dotsmin equals stDots' restored left, 192. SetStartValues leaves both bounds at 0, so these
  // values show that the return worked them out again.
  EXPECT_EQ(globals::dotsmax, 402);
  EXPECT_EQ(globals::dotsmin, 192);
  EXPECT_TRUE(w.gbOptions->Visible());
  EXPECT_EQ(w.gbOptions->Left(), 20);
  EXPECT_EQ(w.gbOptions->Top(), 72);
  EXPECT_FALSE(w.gbCloning->Visible());
  EXPECT_EQ(w.gbCloning->Left(), 20);
  EXPECT_EQ(w.gbCloning->Top(), 420);
  // The window is centred across and put a third of the way down. On a 1920 by 1080 screen, the
  // 616 by 386 window goes to left (1920 - 616) / 2 = 652 and top (1080 - 386) / 3 = 231, because
  // integer division drops the remainder.
  const fw::ScreenInfo screen = fw::Screen();
  EXPECT_EQ(w.Top(), (screen.Height - w.Height()) / 3);
  EXPECT_EQ(w.Left(), (screen.Width - w.Width()) / 2);
  EXPECT_EQ(w.stVersion->Text(), "Version: " + fw::App().ShortVersion);
  EXPECT_FALSE(w.bbStatusBar->Value());
  EXPECT_FALSE(fw::WinExists<WPerm>());
}

// Watch mode entered from the options layout: coming back keeps the options
// the user had set there.
TEST_F(FullWindow, OpenFromTheOptionsLayoutKeepsTheUsersChoices) {
  // Gives the source a boot folder before the window is built. After the return, cbBootable is
  // expected both set and enabled.
  mwtest::fs::create_directories(volumes() / "Sample Source/boot");
  WMain &w = Open();
  ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
  ASSERT_TRUE(Choose(*w.puClone, "Sample Target"));
  w.cbBootable->SetValue(true);
  w.cbVerifyPerms->SetValue(true);
  // The remembered names equal the rows chosen above, so the reselection on return picks the same
  // rows and Start stays enabled.
  globals::LastSource = "Sample Source";
  globals::LastTarget = "Sample Target";

  OpenFromTheReminder();
  EXPECT_TRUE(w.Visible());
  EXPECT_EQ(w.puSource->Text(), "Sample Source");
  EXPECT_EQ(w.puClone->Text(), "Sample Target");
  for (fw::CheckBox *box : {w.cbBootable, w.cbVerifyPerms}) {
    EXPECT_TRUE(box->Value()) << box->Name();
    EXPECT_TRUE(box->Enabled()) << box->Name();
  }
  EXPECT_TRUE(w.pbClone->Enabled());
}

TEST_F(FullWindow, TheLastVolumesAreSelectedAgainAndAMissingTargetIsTold) {
  // Each case sets the remembered names, returns through the reminder, and checks which rows are
  // selected and any message shown. The third case shows that names match regardless of letter
  // case. The last case shows that a remembered target equal to the source is told as not found.
  const struct {
    const char *what;
    const char *lastSource, *lastTarget;
    const char *source, *target;  // the rows selected afterwards
    const char *told;             // the message about a missing target
  } cases[] = {
      {"none chosen yet", "", "", "Select the Source Volume", "Select the Target Volume", nullptr},
      {"both present", "Sample Source", "Sample Target", "Sample Source", "Sample Target", nullptr},
      {"letter case differs", "sample SOURCE", "SAMPLE target", "Sample Source", "Sample Target", nullptr},
      {"target gone", "Sample Source", "Gone Disk", "Sample Source", "Select the Target Volume",
       "The previously selected target destination drive was not found: Gone Disk"},
      {"source gone", "Gone Disk", "Sample Target", "Select the Source Volume", "Sample Target", nullptr},
      {"target is the source", "Sample Source", "Sample Source", "Sample Source", "Select the Target Volume",
       "The previously selected target destination drive was not found: Sample Source"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    WMain &w = Open();
    globals::LastSource = c.lastSource;
    globals::LastTarget = c.lastTarget;
    ClearLog();
    // Counts the dialogs so far: the reminder adds one, and a missing target adds one more. Both
    // queued answers are Action, so it does not matter which dialog takes which.
    const size_t dialogs = answers_.Transcript().size();
    if (c.told != nullptr) answers_.Queue(Answer::Action);
    OpenFromTheReminder();
    EXPECT_EQ(w.puSource->Text(), c.source);
    EXPECT_EQ(w.puClone->Text(), c.target);
    const std::string log = Log();
    for (const auto &[last, row, popup] : {std::tuple{c.lastSource, c.source, "source"},
                                           std::tuple{c.lastTarget, c.target, "target"}}) {
      const std::string line = std::string("Selecting ") + last + " from the " + popup + " popup.";
      // A Selecting line is expected only when a name was remembered and fw::TextEquals finds it
      // equal to the row selected afterwards. The empty case and both gone cases therefore log
      // nothing for the missing side.
      EXPECT_EQ(log.find(line) != std::string::npos, *last != 0 && fw::TextEquals(last, row)) << line;
    }
    // The reminder, and the message when the target is missing.
    ASSERT_EQ(answers_.Transcript().size() - dialogs, c.told != nullptr ? 2u : 1u);
    if (c.told != nullptr) {
      const auto &d = answers_.Transcript().back();
      EXPECT_EQ(d.message, c.told);
      EXPECT_EQ(d.explanation,
                "The previously selected destination target volume is not currently available.  Please reattach the "
                "drive or select a new destination target volume.");
      EXPECT_EQ(d.buttons, (std::vector<std::string>{"OK"}));
      EXPECT_TRUE(d.sheet);
    }
    CloseWindow(w);
  }
}

TEST_F(FullWindow, WithoutAnAcceptedPasswordItAsksAgainAndQuitsWhenRefused) {
  // Runs once with the password accepted and once refused. Each round starts from an open window
  // with Authenticated cleared, so the return has to ask again.
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "cancelled");
    WMain &w = Open();
    globals::LastSource = "Sample Source";
    globals::Authenticated = false;
    // Answers the authentication window once it shows, over the window.
    bool asked = false;
    // A 5 ms poll that answers the authentication window the first time it is visible. It can only
    // fire while events are processed inside OpenFromTheReminder, so asked being true shows the
    // window appeared during that call.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      if (asked || !fw::WinExists<WPerm>() || !fw::Win<WPerm>().Visible()) return;
      asked = true;
      EXPECT_TRUE(w.Visible());
      // Accepting sets Authenticated and closes the window. Refusing pushes PushButton2, after
      // which a quit must be requested and the main window closed.
      if (accept) {
        globals::Authenticated = true;
        fw::Win<WPerm>().Close();
      } else {
        fw::Win<WPerm>().PushButton2->Push();
      }
    });
    answer.start(5);
    OpenFromTheReminder();
    answer.stop();
    EXPECT_TRUE(asked);
    EXPECT_EQ(fw::App().QuitRequested(), !accept);
    if (accept) {
      EXPECT_EQ(w.puSource->Text(), "Sample Source");
      CloseWindow(w);
    } else {
      EXPECT_TRUE(w.IsClosed());
    }
    // Clears the quit request and restores Authenticated, so the next round and TearDown start
    // from the state SetUp left.
    fw::testing::ResetQuit();
    globals::Authenticated = true;
  }
}

}  // namespace
