// The main window's controls as designed: place, container, text, font,
// colour and first state of each, the focus order, the settings of the
// timers, shells and thread; and the two layouts it switches between.
#include <QFont>
#include <QWidget>

#include <map>
#include <set>

#include "MenuBar1.h"
#include "focus_chain.h"
#include "main_window_fixture.h"

namespace {

using mwtest::MainWindowTest;

// Expected pixel size for controls that use the system font.
constexpr int kSys = fw::kSystemFontSize;
// Marks a font size that is not checked, or a colour taken as black.
constexpr int kNone = -1;

// One control as designed. Lefts and tops are window coordinates, not relative to the parent:
// stBytecount at top 537 lies inside gbCloning's span from 430 to 565.
struct Designed {
  const char *name;
  // -1 for a control outside a control array; the two rbCloneMode entries use 0 and 1.
  int index;
  const char *parent;  // "" for the window
  int left, top, width, height;
  const char *text;  // label text, caption or first pop-up row; nullptr: not checked
  int fontPixels;    // kNone: not checked
  bool bold;
  int colour;  // 0xRRGGBB; kNone: black
  bool enabled, visible;
};

// The window as designed, before the start-up touches it.
const Designed kDesign[] = {
    {"gbCloning", -1, "", 19, 430, 576, 135, "", kSys, false, kNone, true, true},
    {"stBytecount", -1, "gbCloning", 444, 537, 122, 17, " ", 11, true, 0x416FC0, true, true},
    {"pbTotalProgress", -1, "gbCloning", 32, 511, 550, 20, nullptr, kNone, false, kNone, true, true},
    {"StaticText13", -1, "gbCloning", 68, 537, 145, 17, "Estimated Total:", 11, false, kNone, true, true},
    {"stByteTotal", -1, "gbCloning", 219, 537, 116, 17, " ", 11, true, 0x416FC0, true, true},
    {"StaticText12", -1, "gbCloning", 307, 537, 128, 17, "Data Copied:", 11, false, kNone, true, true},
    {"GroupBox1", -1, "gbCloning", 26, 438, 562, 67, "", kSys, false, kNone, true, true},
    {"stFilename", -1, "GroupBox1", 35, 449, 544, 20, "", 11, true, kNone, true, true},
    {"pbFileProgress", -1, "GroupBox1", 45, 474, 521, 20, nullptr, kNone, false, kNone, true, true},
    {"gbOptions", -1, "", 20, 72, 576, 249, "", kSys, false, kNone, true, true},
    {"GroupBox3", -1, "gbOptions", 320, 80, 267, 108, "Destination Target Volume", 11, false, kNone, true, true},
    {"stDestSize", -1, "GroupBox3", 447, 129, 116, 17, "", 11, false, 0x003E61, true, true},
    {"StaticText6", -1, "GroupBox3", 335, 129, 100, 17, "Capacity:", 11, false, kNone, true, true},
    {"stDestUsed", -1, "GroupBox3", 447, 147, 116, 17, "", 11, false, 0x003E61, true, true},
    {"StaticText10", -1, "GroupBox3", 335, 165, 100, 17, "Available:", 11, false, kNone, true, true},
    {"StaticText8", -1, "GroupBox3", 335, 147, 100, 17, "Used:", 11, false, kNone, true, true},
    {"puClone", -1, "GroupBox3", 335, 103, 237, 20, "Select the Target Volume", 11, false, kNone, false, true},
    {"stDestAvailable", -1, "GroupBox3", 447, 165, 116, 17, "", 11, false, 0x003E61, true, true},
    {"GroupBox2", -1, "gbOptions", 32, 80, 267, 108, "Source Volume", 11, false, kNone, true, true},
    {"StaticText1", -1, "GroupBox2", 45, 129, 100, 17, "Capacity:", 11, false, kNone, true, true},
    {"stSourceSize", -1, "GroupBox2", 157, 129, 116, 17, "", 11, false, 0x003E61, true, true},
    {"StaticText3", -1, "GroupBox2", 45, 147, 100, 17, "Used:", 11, false, kNone, true, true},
    {"stSourceUsed", -1, "GroupBox2", 157, 147, 116, 17, "", 11, false, 0x003E61, true, true},
    {"stSourceAvailable", -1, "GroupBox2", 157, 165, 116, 17, "", 11, false, 0x003E61, true, true},
    {"StaticText5", -1, "GroupBox2", 45, 165, 100, 17, "Available:", 11, false, kNone, true, true},
    {"puSource", -1, "GroupBox2", 45, 103, 237, 20, "Select the Source Volume", 11, false, kNone, true, true},
    {"rbCloneMode", 0, "gbOptions", 56, 243, 217, 20, "Full Volume Clone", 11, false, kNone, true, true},
    {"rbCloneMode", 1, "gbOptions", 56, 266, 217, 20, "Incremental Update", 11, false, kNone, true, true},
    {"cbVerifyPerms", -1, "gbOptions", 56, 220, 217, 20, "Verify source permissions", 11, false, kNone, true, true},
    {"pbEditXpat", -1, "gbOptions", 294, 292, 81, 18, "Edit", 11, false, kNone, false, true},
    {"cbBootable", -1, "gbOptions", 335, 220, 237, 20, "Make Destination Bootable", 11, false, kNone, false, true},
    {"cbFormatDest", -1, "gbOptions", 335, 243, 237, 20, "Format Destination", 11, false, kNone, false, true},
    {"cbQELXPATFile", -1, "gbOptions", 68, 290, 217, 20, "Exclude unnecessary files", 11, false, kNone, true, true},
    {"pbRefreshVolumes", -1, "gbOptions", 56, 194, 132, 18, "Refresh Volumes", 11, false, kNone, true, true},
    {"Canvas1", -1, "", 140, 12, 48, 48, nullptr, kNone, false, kNone, true, true},
    {"Canvas2", -1, "", 429, 12, 48, 48, nullptr, kNone, false, kNone, true, true},
    {"pbClone", -1, "", 255, 352, 101, 20, "Start", kSys, false, kNone, false, true},
    {"stStatus", -1, "", 32, 325, 556, 20, "Ready", kSys, false, 0x005800, true, true},
    {"stDots", -1, "", 192, 26, 22, 20, "\u2022\u2022\u2022", kSys, false, kNone, true, false},
    {"stVersion", -1, "", 489, 5, 106, 20, "", 11, false, 0x636363, true, true},
    {"bbStatusBar", -1, "", 19, 350, 109, 22, "CLONE Watch", 11, false, kNone, true, true},
};

// Reads the text each kind of control shows by testing its dynamic type in turn; a pop-up gives
// its first row. Any other kind yields "?", which matches no designed text, so progress bars and
// canvases carry a nullptr text.
std::string TextOf(fw::Control *c) {
  if (auto *t = dynamic_cast<fw::StaticText *>(c)) return t->Text();
  if (auto *b = dynamic_cast<fw::PushButton *>(c)) return b->Caption();
  if (auto *b = dynamic_cast<fw::BevelButton *>(c)) return b->Caption();
  if (auto *b = dynamic_cast<fw::CheckBox *>(c)) return b->Caption();
  if (auto *b = dynamic_cast<fw::RadioButton *>(c)) return b->Caption();
  if (auto *g = dynamic_cast<fw::GroupBox *>(c)) return g->Caption();
  if (auto *p = dynamic_cast<fw::PopupMenu *>(c)) return p->List(0);
  return "?";
}

// Adds a way to see the controls before the start-up changes any of them.
class MainWindowLayout : public MainWindowTest {
 protected:
  // Built as at program start on a system too old to go on: the start-up
  // stops before it touches a control.
  WMain &OpenAsDesigned() {
    // Authenticated is cleared and the release is lowered to 7.0.0 only while Open() builds the
    // window. The one dialog the start-up shows on such a system is answered with Action, and old
    // puts the fixture's release back when it goes out of scope.
    globals::Authenticated = false;
    mwtest::ScopedSetting old(platform::kDarwinRelease, "7.0.0");
    answers_.Queue(fw::testing::Answer::Action);
    return Open();
  }
};

// Compares each kDesign entry with the built control, then checks the states the table has no
// column for: alignment, values, help tag, default buttons and backdrops.
TEST_F(MainWindowLayout, EveryControlAsDesigned) {
  WMain &w = OpenAsDesigned();
  EXPECT_EQ(w.Title(), "qelCLONE - Live Desktop Clone Tool");
  EXPECT_EQ(w.Width(), 616);
  EXPECT_EQ(w.Height(), 386);
  // The start-up stopped early, so the window was never shown.
  EXPECT_FALSE(w.Visible());
  EXPECT_EQ(w.menuBar(), &MenuBar1::Get());
  for (const Designed &d : kDesign) {
    // An arrayed control is traced as its name with the index, for example rbCloneMode(1).
    SCOPED_TRACE(std::string(d.name) + (d.index >= 0 ? "(" + std::to_string(d.index) + ")" : ""));
    fw::Control *c = w.ControlNamed(d.name, d.index);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Index(), d.index);
    // A control placed on the window itself has no parent and compares as "".
    EXPECT_EQ(c->Parent() != nullptr ? c->Parent()->Name() : "", d.parent);
    EXPECT_EQ(c->Left(), d.left);
    EXPECT_EQ(c->Top(), d.top);
    EXPECT_EQ(c->Width(), d.width);
    EXPECT_EQ(c->Height(), d.height);
    if (d.text != nullptr) {
      EXPECT_EQ(TextOf(c), d.text);
    }
    if (d.fontPixels != kNone) {
      const QFont f = c->widget()->font();
      EXPECT_EQ(f.pixelSize(), d.fontPixels);
      EXPECT_EQ(f.bold(), d.bold);
    }
    // kNone and 0 both give black. 0x416FC0 splits into RGB(0x41, 0x6F, 0xC0), that is 65, 111 and
    // 192.
    const int colour = d.colour == kNone ? 0 : d.colour;
    EXPECT_EQ(c->TextColor(), fw::RGB(colour >> 16, (colour >> 8) & 0xff, colour & 0xff));
    EXPECT_EQ(c->Enabled(), d.enabled);
    EXPECT_EQ(c->Visible(), d.visible);
  }
  // The file name's font is fixed-width; the captions right of the labels
  // and the status line are aligned as designed.
  EXPECT_EQ(w.stFilename->widget()->font().styleHint(), QFont::Monospace);
  for (fw::StaticText *t : {w.StaticText1, w.StaticText3, w.StaticText5, w.StaticText6, w.StaticText8, w.StaticText10,
                            w.StaticText12, w.StaticText13, w.stVersion})
    EXPECT_EQ(t->TextAlign(), 2) << t->Name();
  EXPECT_EQ(w.stStatus->TextAlign(), 1);
  EXPECT_EQ(w.stFilename->TextAlign(), 0);

  // Of the two clone modes, only the first is on at start, and every check box starts off.
  EXPECT_TRUE(w.rbCloneMode[0]->Value());
  EXPECT_FALSE(w.rbCloneMode[1]->Value());
  for (fw::CheckBox *box : {w.cbVerifyPerms, w.cbBootable, w.cbFormatDest, w.cbQELXPATFile})
    EXPECT_FALSE(box->Value()) << box->Name();
  EXPECT_EQ(w.puSource->ListIndex(), 0);
  EXPECT_EQ(w.puClone->ListIndex(), 0);
  for (fw::ProgressBar *bar : {w.pbTotalProgress, w.pbFileProgress}) {
    EXPECT_EQ(bar->Maximum(), 100);
    EXPECT_EQ(bar->Value(), 0);
  }
  EXPECT_EQ(w.bbStatusBar->HelpTag(), "Close the main window and place qelCLONE into CLONE Watch mode.");
  EXPECT_FALSE(w.bbStatusBar->Value());
  for (fw::PushButton *b : {w.pbClone, w.pbEditXpat, w.pbRefreshVolumes}) {
    EXPECT_FALSE(b->Default()) << b->Name();
    EXPECT_FALSE(b->Cancel()) << b->Name();
  }
  // Each canvas must have its own backdrop picture, the first 48 wide like its canvas.
  ASSERT_NE(w.Canvas1->Backdrop(), nullptr);
  ASSERT_NE(w.Canvas2->Backdrop(), nullptr);
  EXPECT_EQ(w.Canvas1->Backdrop()->Width(), 48);
  EXPECT_NE(w.Canvas1->Backdrop(), w.Canvas2->Backdrop());

  // Nothing of the cloning group is inside the 386-point window.
  for (fw::Control *c : w.Controls()) {
    // Walks every ancestor, so controls nested inside GroupBox1 count as well. Each must start at
    // or below the window's 386-point bottom, which the designed tops from 438 to 537 do.
    for (fw::Control *p = c->Parent(); p != nullptr; p = p->Parent())
      if (p == w.gbCloning) {
        EXPECT_GE(c->Top(), w.Height()) << c->Name();
      }
  }
}

// Built through the full start-up, unlike the tests that stop it early with OpenAsDesigned.
TEST_F(MainWindowLayout, TimersShellsAndThreadAsDesigned) {
  WMain &w = Open();
  const struct {
    fw::Timer *timer;
    int mode, period;
  } timers[] = {{w.tmDots, 0, 20},        {w.tmStatusItem, 0, 250},    {w.tmStatusPercent, 0, 2000},
                {w.tmWatcherStatus, 2, 600000}, {w.tmRedWarning, 0, 60000}, {w.tmGetWriteProgress, 0, 1000}};
  // After the start-up only tmWatcherStatus is expected in mode 2; every other timer is in mode 0,
  // with its designed period.
  for (const auto &t : timers) {
    EXPECT_EQ(t.timer->Mode(), t.mode) << t.timer->Name();
    EXPECT_EQ(t.timer->Period(), t.period) << t.timer->Name();
  }
  // Both shells are expected in mode 2 with TimeOut -1, and neither running.
  for (Backup *sh : {w.bSh, w.RepairSh}) {
    EXPECT_EQ(sh->Mode, 2) << sh->Name();
    EXPECT_EQ(sh->TimeOut, -1) << sh->Name();
    EXPECT_FALSE(sh->IsRunning());
  }
  EXPECT_EQ(w.thMonitorClone1->Priority, 1);
  EXPECT_FALSE(w.thMonitorClone1->IsRunning());
  EXPECT_TRUE(w.N.empty());
  EXPECT_TRUE(w.runData.empty());
  // runData starts empty, lCnt at zero and Canceled false.
  EXPECT_EQ(w.lCnt, 0);
  EXPECT_FALSE(w.Canceled);
  // Created in the order of the design, with the two late ones last.
  std::vector<std::string> names;
  for (fw::Control *c : w.Controls()) names.push_back(c->Name());
  // Fifty controls in all: gbCloning first and tmDots at index 39, with tmRedWarning,
  // tmGetWriteProgress and thMonitorClone1 at the end.
  ASSERT_EQ(names.size(), 50u);
  EXPECT_EQ(names.front(), "gbCloning");
  EXPECT_EQ(names[39], "tmDots");
  EXPECT_EQ(names[47], "tmRedWarning");
  EXPECT_EQ(names[48], "tmGetWriteProgress");
  EXPECT_EQ(names[49], "thMonitorClone1");
}

TEST_F(MainWindowLayout, OnlyTheDesignedControlsTakeTheFocusInTheirOrder) {
  WMain &w = OpenAsDesigned();
  // Twelve controls, starting from pbClone. No label, group box, canvas or progress bar may appear
  // in the chain, since it must equal this list exactly.
  const std::vector<fw::Control *> order = {w.pbClone,        w.bbStatusBar,    w.puSource,     w.puClone,
                                            w.pbRefreshVolumes, w.cbVerifyPerms, w.rbCloneMode[0], w.rbCloneMode[1],
                                            w.cbBootable,     w.cbFormatDest,   w.cbQELXPATFile, w.pbEditXpat};
  EXPECT_EQ(focustest::TabChain(w, w.pbClone), order);
}

// Switches between the options layout and the cloning layout and back.
class Layouts : public MainWindowTest {};

// Two rounds in a row, so that a second switch is shown to land on the same places as the first,
// apart from the one button noted below.
TEST_F(Layouts, CloningAndBackToTheOptions) {
  WMain &w = Open();
  ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
  ASSERT_TRUE(Choose(*w.puClone, "Sample Target"));
  w.cbVerifyPerms->SetValue(true);
  w.rbCloneMode[1]->SetValue(true);
  // Leftover state from a cloning display, for OptionWindow to reset: dots running and moved to
  // 300, and a byte count shown.
  w.tmDots->SetMode(2);
  w.stDots->SetVisible(true);
  w.stDots->SetLeft(300);
  w.stBytecount->SetText("12.00M");

  for (int bbTop : {235, 231}) {  // the CLONE Watch button comes back 4 points higher
    SCOPED_TRACE(bbTop);
    // The cloning layout is 115 points shorter. Height is 386 - 115 = 271, stStatus 325 - 115 =
    // 210 and pbClone 352 - 115 = 237. bbStatusBar is 350 - 115 = 235 in the first round but 346 -
    // 115 = 231 in the second, because OptionWindow leaves it at 346.
    w.CloningWindow();
    const std::string line = "Cloning Volume \"Sample Source\" to \"Sample Target\"";
    EXPECT_EQ(w.Height(), 271);
    EXPECT_EQ(w.stStatus->Top(), 210);
    EXPECT_EQ(w.pbClone->Top(), 237);
    EXPECT_EQ(w.bbStatusBar->Top(), bbTop);
    EXPECT_FALSE(w.gbOptions->Visible());
    // gbOptions is hidden and moved to left 1000, past the 616-wide window, while gbCloning takes
    // gbOptions' designed top of 72.
    EXPECT_EQ(w.gbOptions->Left(), 1000);
    EXPECT_TRUE(w.gbCloning->Visible());
    EXPECT_EQ(w.gbCloning->Top(), 72);
    EXPECT_EQ(w.stStatus->Text(), line);
    EXPECT_EQ(w.Title(), "qelCLONE ... " + line);
    for (fw::Control *c : std::initializer_list<fw::Control *>{w.puSource, w.puClone, w.rbCloneMode[0],
                                                               w.rbCloneMode[1], w.cbBootable, w.cbFormatDest,
                                                               w.cbQELXPATFile, w.cbVerifyPerms})
      EXPECT_FALSE(c->Enabled()) << c->Name();
    EXPECT_TRUE(w.bbStatusBar->Visible());

    // Back to the options layout: height and tops regain the 115 points, giving 386, 325 and 352.
    // bbStatusBar lands at 346, four points above its designed 350.
    w.OptionWindow();
    EXPECT_EQ(w.Height(), 386);
    EXPECT_EQ(w.stStatus->Top(), 325);
    EXPECT_EQ(w.pbClone->Top(), 352);
    EXPECT_EQ(w.bbStatusBar->Top(), 346);
    EXPECT_EQ(w.bbStatusBar->Caption(), "CLONE Watch");
    EXPECT_FALSE(w.gbCloning->Visible());
    EXPECT_EQ(w.gbCloning->Top(), 430);
    EXPECT_TRUE(w.gbOptions->Visible());
    EXPECT_EQ(w.gbOptions->Left(), 20);
    EXPECT_EQ(w.pbClone->Caption(), "Start");
    // A fresh choice: no volume, Start off until one is made.
    EXPECT_EQ(w.puSource->ListIndex(), 0);
    EXPECT_EQ(w.puClone->ListIndex(), 0);
    EXPECT_TRUE(w.puSource->Enabled());
    EXPECT_FALSE(w.puClone->Enabled());
    EXPECT_FALSE(w.pbClone->Enabled());
    for (fw::CheckBox *box : {w.cbBootable, w.cbFormatDest}) {
      EXPECT_FALSE(box->Enabled()) << box->Name();
      EXPECT_FALSE(box->Value()) << box->Name();
    }
    for (fw::StaticText *label : w.SizeLabels()) EXPECT_EQ(label->Text(), "") << label->Name();
    // The user's own choices stay.
    EXPECT_TRUE(w.rbCloneMode[1]->Value());
    EXPECT_TRUE(w.cbVerifyPerms->Value());
    for (fw::Control *c : std::initializer_list<fw::Control *>{w.rbCloneMode[0], w.rbCloneMode[1],
                                                               w.cbQELXPATFile, w.cbVerifyPerms})
      EXPECT_TRUE(c->Enabled()) << c->Name();
    EXPECT_EQ(w.stStatus->Text(), "Ready");
    EXPECT_FALSE(w.stDots->Visible());
    EXPECT_EQ(w.stDots->Left(), 192);
    EXPECT_EQ(w.tmDots->Mode(), 0);
    EXPECT_EQ(w.stBytecount->Text(), "");
    EXPECT_EQ(w.stByteTotal->Text(), "");
    EXPECT_EQ(w.Title(), "qelCLONE - Live Desktop Clone Tool");
    // Chosen again so the second round clones the same pair and shows the same status line.
    ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
    ASSERT_TRUE(Choose(*w.puClone, "Sample Target"));
  }
}

// The display of a run that has ended, its button still reading Cancel:
// a press starts no clone and gives the options back, once, not another 115
// points off the window at each press.
TEST_F(Layouts, TheCancelOfAnEndedRunStartsNothing) {
  WMain &w = Open();
  ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
  ASSERT_TRUE(Choose(*w.puClone, "Sample Target"));
  // A Cancel caption left from an ended run, with Cloning still false.
  w.pbClone->SetCaption(globals::kCancel());
  w.CloningWindow();
  ASSERT_FALSE(globals::Cloning);
  // Three presses. Each must give the 386-point options layout without changing its height again,
  // and none may start a clone.
  for (int press = 0; press < 3; ++press) {
    SCOPED_TRACE(press);
    w.pbClone->Push();
    EXPECT_FALSE(globals::Cloning);
    EXPECT_EQ(w.Height(), 386);
    EXPECT_TRUE(w.gbOptions->Visible());
    EXPECT_FALSE(w.gbCloning->Visible());
    EXPECT_EQ(w.pbClone->Caption(), "Start");
  }
  // No dialog was shown at any press.
  EXPECT_TRUE(answers_.Transcript().empty());
}

// OptionWindow on the options layout keeps the height at 386 rather than adding 115 more, and the
// controls keep their options places.
TEST_F(Layouts, TheOptionsLayoutAgainChangesNoHeightAndStillResets) {
  WMain &w = Open();
  w.OptionWindow();
  EXPECT_EQ(w.Height(), 386);
  EXPECT_EQ(w.stStatus->Top(), 325);
  EXPECT_EQ(w.pbClone->Top(), 352);
  EXPECT_EQ(w.bbStatusBar->Top(), 346);
  // Start is not left on with no volume chosen.
  EXPECT_FALSE(w.pbClone->Enabled());
  EXPECT_FALSE(w.puClone->Enabled());
}

}  // namespace
