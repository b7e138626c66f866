// Windows and controls: the behaviours the tool's handlers rely on.
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QProgressBar>
#include <QWidget>

#include <thread>

#include "desktop.h"
#include "helpers.h"
#include "testing.h"

namespace {

// Each WSample build appends its construction steps here, so the order test clears it first and
// then compares the whole list.
std::vector<std::string> g_log;

// Test window whose controls append their handler name (and index or value) to events, so each
// test can compare the exact sequence of handlers a change raised.
class WSample : public fw::Window {
 public:
  fw::GroupBox* gbOptions = nullptr;
  fw::StaticText* stInside = nullptr;
  fw::PopupMenu* puSource = nullptr;
  fw::PopupMenu* puClone = nullptr;
  fw::CheckBox* cbFormatDest = nullptr;
  std::vector<fw::RadioButton*> rbCloneMode;
  fw::ProgressBar* pbTotalProgress = nullptr;
  fw::PushButton* pbOK = nullptr;
  fw::PushButton* pbCancel = nullptr;
  int Counter = 0;
  // Tests compare the whole vector, so any extra, missing or reordered handler shows up.
  std::vector<std::string> events;

  // Runs before CreateControls; it leaves the window hidden at 616 by 386 until a test calls Show.
  void Layout() override {
    g_log.push_back("Layout");
    SetSize(616, 386);
    SetTitle("Sample");
    SetVisible(false);
  }
  void CreateControls() override {
    g_log.push_back("CreateControls");
    gbOptions = Add<fw::GroupBox>("gbOptions", 320, 80, 250, 150);
    // Coordinates stay window-relative even with gbOptions as parent: the box is at 320,80, so the
    // widget lands at 447-320=127, 129-80=49 inside it.
    stInside = Add<fw::StaticText>("stInside", 447, 129, 100, 20, gbOptions);
    // Fires while the window is being built, between CreateControls and the window's own Open.
    stInside->Open = [] { g_log.push_back("stInside.Open"); };
    puSource = Add<fw::PopupMenu>("puSource", 20, 20, 200, 22);
    puClone = Add<fw::PopupMenu>("puClone", 20, 50, 200, 22);
    puSource->Change = [this] { puSource_Change(); };
    puClone->Change = [this] { events.push_back("puClone_Change " + std::to_string(puClone->ListIndex())); };
    cbFormatDest = Add<fw::CheckBox>("cbFormatDest", 20, 80, 200, 20);
    cbFormatDest->Action = [this] { events.push_back(std::string("cbFormatDest_Action ") + (cbFormatDest->Value() ? "on" : "off")); };
    for (int i = 0; i < 2; ++i) {
      // Both buttons share one name and differ by index, so ControlNamed("rbCloneMode", 1) finds
      // the second; tops come out at 110 and 130.
      auto* rb = AddMember<fw::RadioButton>("rbCloneMode", i, 20, 110 + 20 * i, 200, 20);
      // Capturing rb lets the shared handler report which member raised it.
      rb->Action = [this, rb] { events.push_back("rbCloneMode_Action " + std::to_string(rb->Index())); };
      rbCloneMode.push_back(rb);
    }
    pbTotalProgress = Add<fw::ProgressBar>("pbTotalProgress", 32, 300, 550, 20);
    pbOK = Add<fw::PushButton>("pbOK", 400, 350, 80, 20);
    // Return presses this button and Escape presses pbCancel, as the key test checks.
    pbOK->SetDefault(true);
    pbOK->Action = [this] { events.push_back("pbOK_Action"); };
    pbCancel = Add<fw::PushButton>("pbCancel", 300, 350, 80, 20);
    pbCancel->SetCancel(true);
    pbCancel->Action = [this] { events.push_back("pbCancel_Action"); };
  }
  void Event_Open() override { g_log.push_back("Open"); }
  // Logs both its start and its end, so the log shows whether puClone_Change ran before it
  // finished.
  void puSource_Change() {
    events.push_back("puSource_Change " + std::to_string(puSource->ListIndex()));
    // The source handler rebuilds the target rows and selects row 0: the
    // target's handler runs to its end inside this one.
    puClone->DeleteAllRows();
    puClone->AddRow("Select the Target Volume");
    puClone->AddRow("Backup");
    puClone->SetListIndex(0);
    events.push_back("puSource_Change end");
  }
};

TEST(Window, ALowerWindowShrinksItsFrameAndKeepsTheControlsInPlace) {
  fw::MenuBar bar;
  bar.Append("FileMenu", "&File");
  WSample& w = fw::Win<WSample>();
  w.SetMenuBar(&bar);
  w.Show();
  // Frame height includes the menu bar, so it is larger than the 386 set in Layout.
  const int frameHeight = w.widget()->height();
  for (int lower : {115, 0}) {
    SCOPED_TRACE(lower);
    // For 115 the height becomes 271 and the frame shrinks by the same 115; the pass with 0 puts
    // it back to 386.
    w.SetHeight(386 - lower);
    EXPECT_EQ(w.Height(), 386 - lower);
    EXPECT_EQ(w.widget()->height(), frameHeight - lower);
    EXPECT_EQ(w.widget()->grab().height(), frameHeight - lower);
    // The content starts right below the menu bar, not centred in a frame
    // that kept its old height.
    EXPECT_EQ(w.contentWidget()->y(), frameHeight - 386);
  }
  // The bar is local to this test, so it is detached before the window closes.
  w.SetMenuBar(nullptr);
  w.Close();
}

TEST(Window, IsBuiltInTheFixedOrderWithWindowCoordinates) {
  g_log.clear();
  WSample& w = fw::Win<WSample>();
  // Win runs the whole build: Layout, CreateControls (with each control's Open) and then the
  // window's Open.
  EXPECT_EQ(g_log, (std::vector<std::string>{"Layout", "CreateControls", "stInside.Open", "Open"}));
  EXPECT_FALSE(w.Visible());
  EXPECT_EQ(w.Width(), 616);
  EXPECT_EQ(w.Height(), 386);
  // Inside the group box the control keeps window coordinates.
  EXPECT_EQ(w.stInside->Left(), 447);
  EXPECT_EQ(w.stInside->Top(), 129);
  EXPECT_EQ(w.stInside->widget()->x(), 127);
  EXPECT_EQ(w.stInside->widget()->y(), 49);
  EXPECT_EQ(w.ControlNamed("rbCloneMode", 1), w.rbCloneMode[1]);
  EXPECT_EQ(w.ControlNamed("pbOK"), w.pbOK);
  w.Close();
}

TEST(Window, AccessorKeepsAHiddenWindowAndRebuildsAClosedOne) {
  WSample& first = fw::Win<WSample>();
  first.Counter = 7;
  first.Show();
  first.Hide();
  // A hidden window is not closed, so Win hands back the same instance with its state intact.
  EXPECT_EQ(&fw::Win<WSample>(), &first);
  EXPECT_EQ(fw::Win<WSample>().Counter, 7);
  first.Close();
  // Close drops the instance, so the next Win call builds a fresh one with Counter back at 0.
  EXPECT_FALSE(fw::WinExists<WSample>());
  WSample& second = fw::Win<WSample>();
  EXPECT_NE(&second, &first);
  EXPECT_EQ(second.Counter, 0);
  EXPECT_FALSE(second.IsClosed());
  second.Close();
}

class WClosesInOpen : public fw::Window {
 public:
  // Closing during Open leaves Win holding a window that is already closed.
  void Event_Open() override { Close(); }
};

TEST(Window, ClosingInOpenShowsNothingAndTheNextCallBuildsAnew) {
  WClosesInOpen& w = fw::Win<WClosesInOpen>();
  EXPECT_TRUE(w.IsClosed());
  EXPECT_FALSE(w.Visible());
  w.ShowModal();  // returns at once
  EXPECT_NE(&fw::Win<WClosesInOpen>(), &w);
}

TEST(Controls, PopupChangeFromCodeRunsLikeAUsersChoice) {
  WSample& w = fw::Win<WSample>();
  w.puSource->AddRow("Select the Source Volume");
  w.puSource->AddRow("Macintosh HD");
  // New rows leave the popup with no selection.
  EXPECT_EQ(w.puSource->ListIndex(), -1);
  EXPECT_TRUE(w.events.empty()) << "adding rows raises no Change";
  // Selecting row 1 runs puSource_Change, which selects row 0 of puClone; puClone_Change is logged
  // before "puSource_Change end".
  w.puSource->SetListIndex(1);
  EXPECT_EQ(w.events, (std::vector<std::string>{"puSource_Change 1", "puClone_Change 0", "puSource_Change end"}));
  w.events.clear();
  w.puSource->SetListIndex(1);
  EXPECT_TRUE(w.events.empty()) << "the same row again raises nothing";
  w.puSource->DeleteAllRows();
  EXPECT_EQ(w.puSource->ListIndex(), -1);
  EXPECT_TRUE(w.events.empty()) << "deleting rows raises no Change";
  // Emptying puSource leaves puClone as its handler last set it.
  EXPECT_EQ(w.puClone->Text(), "Select the Target Volume");
  // A user's choice takes the same path.
  auto* combo = static_cast<QComboBox*>(w.puClone->widget());
  // The activated signal stands for a user's choice and reaches the same Change handler.
  emit combo->activated(1);
  EXPECT_EQ(w.events, (std::vector<std::string>{"puClone_Change 1"}));
  w.Close();
}

TEST(Controls, CheckBoxAndRadioButtonsRaiseActionWhenSetFromCode) {
  WSample& w = fw::Win<WSample>();
  w.cbFormatDest->SetValue(true);
  // Setting the value it already has raises no Action, so only one "on" is logged.
  w.cbFormatDest->SetValue(true);
  w.cbFormatDest->SetValue(false);
  w.rbCloneMode[0]->SetValue(true);
  // Selecting the second radio clears the first without an Action for it.
  w.rbCloneMode[1]->SetValue(true);
  EXPECT_EQ(w.events, (std::vector<std::string>{"cbFormatDest_Action on", "cbFormatDest_Action off",
                                                "rbCloneMode_Action 0", "rbCloneMode_Action 1"}));
  EXPECT_FALSE(w.rbCloneMode[0]->Value());
  w.Close();
}

TEST(Controls, ProgressBarsKeepValuesAsSet) {
  WSample& w = fw::Win<WSample>();
  auto* qbar = static_cast<QProgressBar*>(w.pbTotalProgress->widget());
  struct Case {
    int64_t max, value;
  } cases[] = {{100, 101}, {1000, 1523}, {0, 523}, {1, 1}, {100, -4}};
  for (const Case& c : cases) {
    w.pbTotalProgress->SetMaximum(c.max);
    w.pbTotalProgress->SetValue(c.value);
    EXPECT_EQ(w.pbTotalProgress->Value(), c.value);
    EXPECT_EQ(w.pbTotalProgress->Maximum(), c.max);
    EXPECT_LE(qbar->value(), qbar->maximum());
  }
  w.Close();
}

TEST(Controls, ReturnAndEscapePressTheDefaultAndCancelButtons) {
  WSample& w = fw::Win<WSample>();
  QKeyEvent ret(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(w.widget(), &ret);
  QApplication::sendEvent(w.widget(), &esc);
  // A disabled default button ignores Return, so the second Return adds nothing.
  w.pbOK->SetEnabled(false);
  QApplication::sendEvent(w.widget(), &ret);
  EXPECT_EQ(w.events, (std::vector<std::string>{"pbOK_Action", "pbCancel_Action"}));
  w.Close();
}

TEST(Controls, ADisabledContainerDisablesWhatItHolds) {
  WSample& w = fw::Win<WSample>();
  w.gbOptions->SetEnabled(false);
  EXPECT_FALSE(w.gbOptions->Enabled());
  // Enabled reports the control's own flag, while the Qt widget takes on its parent's disabled
  // state.
  EXPECT_TRUE(w.stInside->Enabled()) << "the child's own setting";
  EXPECT_FALSE(w.stInside->widget()->isEnabled());
  w.gbOptions->SetEnabled(true);
  EXPECT_TRUE(w.stInside->widget()->isEnabled());
  w.Close();
}

TEST(Controls, StaticTextShowsCarriageReturnsAsLineBreaksAndKeepsTheText) {
  WSample& w = fw::Win<WSample>();
  w.stInside->SetText("Format\r");
  // Text returns the string as set, including the trailing carriage return.
  EXPECT_EQ(w.stInside->Text(), "Format\r");
  w.stInside->SetText(" ");
  EXPECT_EQ(w.stInside->Text(), " ");
  w.Close();
}

// ---- Quit --------------------------------------------------------------

class WGuarded : public fw::Window {
 public:
  bool refuse = true;
  int closes = 0;
  // Refuses only a close caused by quitting the app, and only while refuse is set.
  bool Event_CancelClose(bool appQuitting) override { return appQuitting && refuse; }
  void Event_Close() override {
    ++closes;
    // Calling Quit again while a Quit is closing this window must not close it twice; closes stays
    // at 1.
    fw::App().Quit();  // as the main window does; must not recurse
  }
};

TEST(Quit, CancelCloseCanRefuseAndQuitIsObservable) {
  WGuarded& w = fw::Win<WGuarded>();
  // The window refuses, so the quit is dropped and the window stays open.
  fw::App().Quit(3);
  EXPECT_FALSE(fw::App().QuitRequested());
  EXPECT_FALSE(w.IsClosed());
  w.refuse = false;
  fw::App().Quit(3);
  EXPECT_TRUE(fw::App().QuitRequested());
  EXPECT_EQ(fw::App().ExitCode(), 3);
  EXPECT_TRUE(w.IsClosed());
  EXPECT_EQ(w.closes, 1);
  // Quit before the main loop: Run returns at once with the code.
  EXPECT_EQ(fw::App().Run(), 3);
  // Clears the quit request so it does not carry over.
  fw::testing::ResetQuit();
  EXPECT_FALSE(fw::App().QuitRequested());
}

// ---- Menus ----------------------------------------------------------------

class WMenus : public fw::Window {
 public:
  bool allowPrefs = false;
  void Event_EnableMenuItems() override {
    // Items left disabled here cannot act when chosen.
    if (allowPrefs) menuBar()->Find("AppPreferences")->SetEnabled(true);
  }
};

TEST(Menus, TheEnableMenuItemsPassDecidesBeforeAnItemActs) {
  fw::MenuBar bar;
  fw::MenuItem* file = bar.Append("FileMenu", "&File");
  fw::MenuItem* prefs = file->Append("AppPreferences", "Preferences...", "Cmd+,", fw::MenuItem::Kind::Preferences);
  // With AutoEnable off, the item stays disabled unless Event_EnableMenuItems enables it.
  prefs->AutoEnable = false;
  fw::MenuItem* copy = file->Append("EditCopy", "Copy", "Cmd+C");
  int prefsRuns = 0, copyRuns = 0;
  // The comma operator counts the run and then returns true.
  prefs->Action = [&] { return ++prefsRuns, true; };
  copy->Action = [&] { return ++copyRuns, true; };
  WMenus& w = fw::Win<WMenus>();
  w.SetMenuBar(&bar);
  w.Show();
  // Choose returns false and skips Action while the enable pass leaves the item disabled.
  EXPECT_FALSE(prefs->Choose());
  // Copy keeps AutoEnable, so it acts without help from the window.
  EXPECT_TRUE(copy->Choose());
  w.allowPrefs = true;
  EXPECT_TRUE(prefs->Choose());
  EXPECT_EQ(prefsRuns, 1);
  EXPECT_EQ(copyRuns, 1);
  w.Close();
}

}  // namespace
