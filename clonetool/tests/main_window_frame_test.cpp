// The main window's frame: one instance, what closing it asks, and when the
// About and Preferences commands are available.
#include <QTimer>

#include "MenuBar1.h"
#include "WAbout.h"
#include "WPrefs.h"
#include "main_window_fixture.h"

namespace {

using mwtest::MainWindowTest;
using fw::testing::Answer;

class MainWindowFrame : public MainWindowTest {};

// Win<WMain>() must give the same object before and after Hide, and activating the window must
// clear MiniWindow.
TEST_F(MainWindowFrame, OneInstanceAlsoWhileHidden) {
  WMain &w = Open();
  EXPECT_EQ(&fw::Win<WMain>(), &w);
  w.Hide();
  EXPECT_EQ(&fw::Win<WMain>(), &w);
  globals::MiniWindow = true;
  w.Event_Activate();
  EXPECT_FALSE(globals::MiniWindow);
}

TEST_F(MainWindowFrame, ClosingAsksTheQuestionThatFitsAndActsOnTheAnswer) {
  // Event_CancelClose returns true to keep the window open. Cancel picks the default button
  // (Continue or Watch) and Action picks Quit, which must be the first button.
  const struct {
    const char *what;
    bool cloning, authenticated;
    Answer answer;
    bool keptOpen;
    const char *message, *defaultButton, *logged;
    bool watching;  // the window hides behind the status item
  } cases[] = {
      {"clone running, Continue", true, true, Answer::Cancel, true, "Abort Clone Operation?", "Continue", nullptr,
       false},
      {"clone running, Quit", true, true, Answer::Action, false, "Abort Clone Operation?", "Continue",
       "Restarting fseventsd", false},
      {"idle, Watch", false, true, Answer::Cancel, true, "Are you sure you want to exit qelCLONE?", "Watch", nullptr,
       true},
      {"idle, Quit", false, true, Answer::Action, false, "Are you sure you want to exit qelCLONE?", "Watch", nullptr,
       false},
      {"not authenticated", false, false, Answer::Action, false, nullptr, nullptr, nullptr, false},
  };
  WMain &w = Open();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    globals::Cloning = c.cloning;
    globals::Authenticated = c.authenticated;
    // An answer is queued only where a dialog is expected. An unexpected dialog fails through
    // OnUnanswered, and a leftover answer fails TearDown.
    const size_t dialogs = answers_.Transcript().size();
    if (c.message != nullptr) answers_.Queue(c.answer);
    const std::string before = Log();
    EXPECT_EQ(w.Event_CancelClose(false), c.keptOpen);
    // Without authentication the window closes with no question asked.
    if (c.message == nullptr) {
      EXPECT_EQ(answers_.Transcript().size(), dialogs);
      continue;
    }
    ASSERT_EQ(answers_.Transcript().size(), dialogs + 1);
    const auto &d = answers_.Transcript().back();
    EXPECT_EQ(d.message, c.message);
    EXPECT_EQ(d.defaultButton, c.defaultButton);
    EXPECT_EQ(d.buttons.front(), "Quit");
    if (c.logged != nullptr) {
      // Only the log written during this close is searched, starting from the length the log had
      // before.
      EXPECT_NE(Log().substr(before.size()).find(c.logged), std::string::npos) << Log();
    }
    EXPECT_EQ(!w.Visible(), c.watching);
    EXPECT_EQ(w.e->Handle() != 0, c.watching);
    EXPECT_EQ(globals::MiniWindow, c.watching);
    // Undoes the watch state so the next case starts from the shown window.
    if (c.watching) {
      w.e->Close();
      w.Show();
      globals::MiniWindow = false;
    }
  }
  globals::Cloning = false;
}

// fw::App().Quit() goes through the same question. Watch keeps the app running and the window
// open, while Quit requests the quit and closes the window.
TEST_F(MainWindowFrame, QuittingGoesThroughTheQuestionAndClosingTheWindowQuits) {
  WMain &w = Open();
  answers_.Queue(Answer::Cancel);  // Watch
  fw::App().Quit();
  EXPECT_FALSE(fw::App().QuitRequested());
  EXPECT_FALSE(w.IsClosed());
  answers_.Queue(Answer::Action);  // Quit
  fw::App().Quit();
  EXPECT_TRUE(fw::App().QuitRequested());
  EXPECT_TRUE(w.IsClosed());
}

// What choosing a menu item did: whether it acted, and whether it showed the
// window. A window it shows modally is closed again at once, so that an item
// enabled by mistake fails the test instead of waiting for a user.
struct Chosen {
  // acted is what Choose returned; shown is whether the window was visible when the timer closed
  // it.
  bool acted, shown;
};
// The zero-delay single-shot timer fires as soon as events are processed, which includes any modal
// run inside Choose. When no W exists, shown stays false.
template <class W>
Chosen ChooseClosing(fw::MenuItem *item) {
  bool shown = false;
  QTimer closer;
  closer.setSingleShot(true);
  QObject::connect(&closer, &QTimer::timeout, [&shown] {
    if (!fw::WinExists<W>()) return;
    shown = fw::Win<W>().Visible();
    fw::Win<W>().Close();
  });
  closer.start(0);
  const bool acted = item->Choose();
  return {acted, shown};
}

TEST_F(MainWindowFrame, AboutAndPreferencesOnlyWhileNoCloneRuns) {
  WMain &w = Open();
  ASSERT_TRUE(w.Visible());
  // The items are found by name and must be the same objects the window's accessors return;
  // UntitledMenu1 returns null.
  fw::MenuItem *about = MenuBar1::Get().Find("EditAboutQELClone");
  fw::MenuItem *prefs = MenuBar1::Get().Find("FilePrefrences");
  EXPECT_EQ(w.EditAboutQELClone(), about);
  EXPECT_EQ(w.FilePrefrences(), prefs);
  EXPECT_EQ(w.UntitledMenu1(), nullptr);

  for (bool cloning : {true, false}) {
    SCOPED_TRACE(cloning ? "during a clone" : "between clones");
    // During a clone both items must be disabled and choosing them must do nothing; between clones
    // each must open its window.
    globals::Cloning = cloning;
    const Chosen a = ChooseClosing<WAbout>(about);
    EXPECT_EQ(a.acted, !cloning);
    EXPECT_EQ(a.shown, !cloning);
    EXPECT_EQ(about->Enabled(), !cloning);
    const Chosen p = ChooseClosing<WPrefs>(prefs);
    EXPECT_EQ(p.acted, !cloning);
    EXPECT_EQ(p.shown, !cloning);
    EXPECT_EQ(prefs->Enabled(), !cloning);
  }
}

}  // namespace
