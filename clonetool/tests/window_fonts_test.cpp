// The preferences and authentication windows show each control's text at the
// size the window's layout was made for: 12 pixels unless the control has a
// size of its own.
#include <QFont>
#include <QWidget>

#include <gtest/gtest.h>

#include "WPerm.h"
#include "WPrefs.h"
#include "controls.h"

namespace {

// One expected font per named control: its pixel size and whether it is bold and italic.
struct FontCase {
  const char *control;
  int pixels;
  bool bold, italic;
};

// Looks up each case's control by name and compares its widget's font with the case. SCOPED_TRACE
// puts the control's name on any failure, so the failing row of the list can be told apart. A
// missing control or widget fails through ASSERT_NE, which returns from this function and leaves
// the remaining cases unchecked.
void ExpectFonts(const fw::Window &w, std::initializer_list<FontCase> cases) {
  for (const FontCase &c : cases) {
    SCOPED_TRACE(c.control);
    fw::Control *control = w.ControlNamed(c.control);
    ASSERT_NE(control, nullptr);
    ASSERT_NE(control->widget(), nullptr);
    const QFont f = control->widget()->font();
    EXPECT_EQ(f.pixelSize(), c.pixels);
    EXPECT_EQ(f.bold(), c.bold);
    EXPECT_EQ(f.italic(), c.italic);
  }
}

// Rows expecting 14, 11 or 10 pixels are controls with a size of their own; every other control is
// expected at 12. The bold and italic flags are checked as well.
TEST(WindowFonts, PreferencesControlsUseTheirOwnSizeOrTwelve) {
  WPrefs &w = fw::Win<WPrefs>();
  ExpectFonts(w, {
                     {"StaticText1", 14, true, true},
                     {"TabPanel1", 12, false, false},
                     {"StaticText12", 12, true, false},
                     {"StaticText10", 11, false, false},
                     {"StaticText7", 12, false, false},
                     {"StaticText8", 10, false, false},
                     {"StaticText9", 10, false, false},
                     {"StaticText13", 12, true, false},
                     {"StaticText11", 11, false, false},
                     {"cbWatcherDefault", 12, false, false},
                     {"StaticText2", 12, false, false},
                     {"efGreenVal", 12, false, false},
                     {"StaticText4", 12, true, false},
                     {"StaticText3", 11, false, false},
                     {"efAmberVal", 12, false, false},
                     {"StaticText6", 12, true, false},
                     {"StaticText5", 11, false, false},
                     {"efRedWarningVal", 12, false, false},
                     {"StaticText14", 12, true, false},
                     {"pbCancel", 12, false, false},
                     {"pbSave", 12, false, false},
                 });
  w.Close();
}

// StaticText3 is the one control expected at fw::kSystemFontSize; every other control listed here
// is expected at 12 pixels.
TEST(WindowFonts, AuthenticationControlsUseTwelveAndTheNoteTheDefaultSize) {
  WPerm &w = fw::Win<WPerm>();
  ExpectFonts(w, {
                     {"StaticText3", fw::kSystemFontSize, false, false},
                     {"StaticText1", 12, false, false},
                     {"efAuthuser", 12, false, false},
                     {"StaticText2", 12, false, false},
                     {"efPasswd", 12, false, false},
                     {"PushButton2", 12, false, false},
                     {"PushButton1", 12, false, false},
                     {"chkRetainPass", 12, false, false},
                 });
  w.Close();
}

}  // namespace
