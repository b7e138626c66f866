// The remaining controls, anchors, the cursor, named texts and the log.
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableWidget>

#include <signal.h>

#include <cerrno>

#include "desktop.h"
#include "helpers.h"
#include "testing.h"

namespace {

// Editor window used by the control tests below; each test takes it from fw::Win<WEditor>() and
// closes it at its end, and the callbacks record into events so a test can check that they ran.
class WEditor : public fw::Window {
 public:
  fw::ListBox* lbExcludes = nullptr;
  fw::BevelButton* bbRemove = nullptr;
  fw::TextField* efGreenVal = nullptr;
  fw::TextArea* Output = nullptr;
  fw::TabPanel* tabs = nullptr;
  fw::CheckBox* onPage = nullptr;
  fw::Slider* slLogSize = nullptr;
  fw::PushButton* pbClose = nullptr;
  std::vector<std::string> events;

  void Layout() override {
    SetSize(358, 301);
    SetResizable(true);
    SetMinSize(64, 64);
    SetVisible(false);
  }
  void CreateControls() override {
    lbExcludes = Add<fw::ListBox>("lbExcludes", 20, 14, 318, 100);
    lbExcludes->SetColumnHeading("Excluded Files and Paths");
    // Locked on all four sides, the list grows with the window: widening the window from 358x301
    // to 458x401 takes it from 318x100 to 418x200.
    lbExcludes->SetLock(true, true, true, true);
    // The editor's own rule: a click toggles the row and keeps the list's
    // selection away.
    lbExcludes->CellClick = [this](int row, int, int, int) {
      lbExcludes->SetSelected(row, !lbExcludes->Selected(row));
      // bbRemove is assigned only further down, but this lambda runs on a click, after
      // CreateControls has finished, so the pointer is set by then.
      bbRemove->SetEnabled(lbExcludes->SelCount() > 0);
      return true;
    };
    lbExcludes->CellBackgroundPaint = [this](fw::Graphics& g, int row, int) {
      g.ForeColor = row % 2 == 0 ? fw::RGB(237, 243, 254) : fw::RGB(255, 255, 255);
      g.FillRect(0, 0, g.Width(), g.Height());
      // Lets the list-box test confirm that painting reached row 1 after it grabs the window.
      events.push_back("paint " + std::to_string(row));
      return false;
    };
    bbRemove = Add<fw::BevelButton>("bbExcludeRemove", 41, 228, 22, 22);
    bbRemove->SetEnabled(false);
    efGreenVal = Add<fw::TextField>("efGreenVal", 20, 120, 48, 22);
    // With this mask the keys "1a2b345" leave "1234": letters are dropped and a fifth digit does
    // not fit.
    efGreenVal->SetMask("####");
    Output = Add<fw::TextArea>("Output", 80, 120, 200, 60);
    Output->SetReadOnly(true);
    tabs = Add<fw::TabPanel>("TabPanel1", 20, 190, 300, 60);
    tabs->SetCaptions("General\rCLONE Watch");
    // Placed on page 1, the second caption of the two that the "\r" separates; its Left and Top
    // stay 40 and 230 as given here.
    onPage = Add<fw::CheckBox>("chkOnPage", 40, 230, 100, 20, tabs, 1);
    slLogSize = Add<fw::Slider>("slLogSize", 20, 260, 200, 12);
    slLogSize->SetMinimum(100);
    slLogSize->SetMaximum(10240);
    slLogSize->ValueChanged = [this] { events.push_back("slider " + std::to_string(slLogSize->Value())); };
    pbClose = Add<fw::PushButton>("PushButton1", 237, 262, 101, 20);
    // Locked right and bottom only, the button keeps its distance to the lower-right corner: with
    // the window 100 larger each way it moves from 237,262 to 337,362.
    pbClose->SetLock(false, false, true, true);
  }
};

TEST(MoreControls, ListBoxClicksTogglePaintsAndRemoves) {
  WEditor& w = fw::Win<WEditor>();
  for (const char* r : {"*.tmp", "private/var/vm", "Users/*/Library/Caches"}) w.lbExcludes->AddRow(r);
  w.lbExcludes->Click(1);
  w.lbExcludes->Click(2);
  EXPECT_TRUE(w.lbExcludes->Selected(1));
  EXPECT_TRUE(w.lbExcludes->Selected(2));
  EXPECT_TRUE(w.bbRemove->Enabled());
  w.lbExcludes->Click(2);
  EXPECT_FALSE(w.lbExcludes->Selected(2));
  // Walking from the last row down means a removal never shifts a row that is still to be checked.
  for (int r = w.lbExcludes->ListCount() - 1; r >= 0; --r)
    if (w.lbExcludes->Selected(r)) w.lbExcludes->RemoveRow(r);
  EXPECT_EQ(w.lbExcludes->ListCount(), 2);
  EXPECT_EQ(w.lbExcludes->Cell(1), "Users/*/Library/Caches");
  // Taking out rows selects no other row in their place, also the current
  // row that a list gets with the keyboard focus.
  for (const char* r : {"a", "b", "c"}) w.lbExcludes->AddRow(r);
  // Makes row 0 current without selecting it, so the removal below meets a focused current row
  // that must not turn into a selection.
  static_cast<QTableWidget*>(w.lbExcludes->widget())->setCurrentCell(0, 0, QItemSelectionModel::NoUpdate);
  for (int r : {1, 3, 1, 3, 0, 2, 4}) w.lbExcludes->Click(r);
  for (int r = w.lbExcludes->ListCount() - 1; r >= 0; --r)
    if (w.lbExcludes->Selected(r)) w.lbExcludes->RemoveRow(r);
  EXPECT_EQ(w.lbExcludes->ListCount(), 2);
  EXPECT_EQ(w.lbExcludes->SelCount(), 0);
  // Rendering the window off-screen runs CellBackgroundPaint for the visible rows.
  w.widget()->grab();  // paints the rows
  EXPECT_NE(std::find(w.events.begin(), w.events.end(), "paint 1"), w.events.end());
  w.Close();
}

TEST(MoreControls, MaskedFieldsTakeDigitsOnlyAndSelectionIsClamped) {
  WEditor& w = fw::Win<WEditor>();
  auto* edit = static_cast<QLineEdit*>(w.efGreenVal->widget());
  edit->setFocus();
  for (QChar c : QString("1a2b345")) {
    QKeyEvent k(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(edit, &k);
  }
  EXPECT_EQ(w.efGreenVal->Text(), "1234");
  w.efGreenVal->SetSelStart(0);
  w.efGreenVal->SetSelLength(99);
  EXPECT_EQ(w.efGreenVal->SelStart(), 0);
  // A length of 99 is cut to the four characters that follow the start.
  EXPECT_EQ(w.efGreenVal->SelLength(), 4);
  w.Close();
}

TEST(MoreControls, TextAreaKeepsItsLimitAndTheTextAsGiven) {
  WEditor& w = fw::Win<WEditor>();
  w.Output->SetLimitText(10);
  w.Output->AppendText("12345\r");
  w.Output->AppendText("67890\r");
  // Twelve characters were appended against a limit of 10, so the first two, "12", go.
  EXPECT_EQ(w.Output->Text(), "345\r67890\r") << "the oldest text goes first";
  w.Output->SetScrollPosition(999999);
  auto* area = static_cast<QPlainTextEdit*>(w.Output->widget());
  EXPECT_EQ(area->verticalScrollBar()->value(), area->verticalScrollBar()->maximum());
  w.Close();
}

TEST(MoreControls, TabPagesSliderAndAnchors) {
  WEditor& w = fw::Win<WEditor>();
  EXPECT_EQ(w.tabs->PageCount(), 2);
  EXPECT_EQ(w.onPage->Left(), 40);
  EXPECT_EQ(w.onPage->Top(), 230);
  EXPECT_EQ(w.onPage->widget()->parentWidget(), static_cast<QTabWidget*>(w.tabs->widget())->widget(1));
  w.slLogSize->SetValue(10240);
  EXPECT_EQ(w.events.back(), "slider 10240");
  w.SetSize(458, 401);
  EXPECT_EQ(w.pbClose->Left(), 337);
  EXPECT_EQ(w.pbClose->Top(), 362);
  EXPECT_EQ(w.lbExcludes->Width(), 418);
  EXPECT_EQ(w.lbExcludes->Height(), 200);
  w.Close();
}

TEST(Cursor, ArrowClearsEveryWaitCursor) {
  fw::App().SetMouseCursor(fw::Cursor::Wait);
  fw::App().SetMouseCursor(fw::Cursor::Wait);
  EXPECT_NE(QApplication::overrideCursor(), nullptr);
  // Two Wait calls stacked two override cursors; a single Arrow must leave none.
  fw::App().SetMouseCursor(fw::Cursor::Arrow);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST(NamedTexts, ComeFromTheLanguageFileElseTheDefault) {
  test::TempDir res;
  std::filesystem::create_directories(res / "de.lproj");
  // The "\\r" escape in the file becomes a carriage return in the text read back.
  test::WriteFile(res / "de.lproj/Texts.txt", "# texts\nglobals.kFormat=Formatieren\\r\nglobals.kOK=OK\n");
  test::ScopedSetting r("QEL_RESOURCES", res.path());
  {
    test::ScopedSetting l("QEL_LANGUAGE", "de");
    EXPECT_EQ(fw::Localised("globals.kFormat", "Format\r"), "Formatieren\r");
    // A key the language file lacks gives the default; with "fr" there is no file at all, so the
    // default comes back too.
    EXPECT_EQ(fw::Localised("globals.kCancel", "Cancel"), "Cancel");
  }
  test::ScopedSetting l("QEL_LANGUAGE", "fr");
  EXPECT_EQ(fw::Localised("globals.kFormat", "Format\r"), "Format\r");
}

TEST(SystemLog, GoesToTheSink) {
  std::vector<std::pair<int, std::string>> lines;
  fw::testing::SetSystemLogSink([&](int level, const std::string& t) { lines.emplace_back(level, t); });
  fw::SystemLog(1005, "Volume 0 - Startup is a Volume");
  // The sink is reset before any ASSERT can return, so it never outlives the local vector it
  // writes into.
  fw::testing::SetSystemLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, 1005);
}

TEST(Quit, EndsRunningCommands) {
  fw::Shell sh;
  sh.Mode = 2;
  int completed = 0;
  sh.Completed = [&] { ++completed; };
  sh.Execute("sleep 1000 | sleep 1000");
  // The group is read before Quit so the checks below can still address the pipeline's processes
  // after the shell has completed.
  int group = sh.ProcessGroup();
  fw::App().Quit(0);
  ASSERT_TRUE(test::PumpUntil([&] { return completed == 1; }));
  // Completed can come before the killed sleeps are reaped, so the group is waited on separately.
  EXPECT_TRUE(test::PumpUntilGroupGone(group));
  EXPECT_EQ(kill(-group, 0), -1);
  fw::testing::ResetQuit();
}

TEST(UserName, ShortIsTheAccount) {
  EXPECT_FALSE(fw::UserName(true).empty());
  EXPECT_FALSE(fw::UserName(false).empty());
}

}  // namespace

namespace {

TEST(Menus, CopyAndPasteFollowTheFocusedTextField) {
  fw::MenuBar bar;
  fw::MenuItem* edit = bar.Append("EditMenu", "&Edit");
  fw::MenuItem* copy = edit->Append("EditCopy", "Copy", "Cmd+C", fw::MenuItem::Kind::Copy);
  fw::MenuItem* paste = edit->Append("EditPaste", "Paste", "Cmd+V", fw::MenuItem::Kind::Paste);
  copy->AutoEnable = paste->AutoEnable = false;
  WEditor& w = fw::Win<WEditor>();
  w.SetMenuBar(&bar);
  w.Show();
  w.widget()->activateWindow();
  w.efGreenVal->SetText("48");
  w.efGreenVal->SetFocus();
  QApplication::setActiveWindow(w.widget());
  bar.EnableMenuItemsPass();
  // Without real keyboard focus the enabling pass cannot follow the field, so the test skips
  // instead of failing.
  if (QApplication::focusWidget() != w.efGreenVal->widget()) GTEST_SKIP() << "no keyboard focus on this platform";
  // The field holds "48" with no selection: nothing to copy, but pasting is allowed.
  EXPECT_FALSE(copy->Enabled()) << "nothing selected";
  EXPECT_TRUE(paste->Enabled());
  w.efGreenVal->SetSelStart(0);
  w.efGreenVal->SetSelLength(2);
  EXPECT_TRUE(copy->Choose());
  w.efGreenVal->SetText("");
  // Copying the selected "48", clearing the field and pasting must bring the same text back.
  EXPECT_TRUE(paste->Choose());
  EXPECT_EQ(w.efGreenVal->Text(), "48");
  w.Close();
}

}  // namespace
