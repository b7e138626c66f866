// Text sizes are pixels, so a text set at 12 fits a box laid out for 12
// whatever the screen's dots per inch.
#include <QApplication>
#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QMessageBox>
#include <QWidget>

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "desktop.h"

namespace {

// There is one label per case: the font call the tool makes, and the pixel size, style and pitch
// the label must end up with.
struct FontCase {
  const char* name;  // the control's name
  const char* font;  // as the tool writes it; nullptr: no SetFont at all
  int size;
  bool bold, italic;
  int pixels;  // the size the control shows
  bool fixedPitch;
};

// Size 0 means the family's default, which is kSystemFontSize for System and kSmallSystemFontSize
// for SmallSystem; a nullptr font makes no SetFont call and still gives the system size.
const FontCase kFonts[] = {
    {"stTitle", "System", 18, true, false, 18, false},
    {"stVersion", "System", 10, true, false, 10, false},
    {"stHeader", "System", 14, true, true, 14, false},
    {"stDefault", "System", 0, false, false, fw::kSystemFontSize, false},
    {"stSmall", "SmallSystem", 0, false, false, fw::kSmallSystemFontSize, false},
    {"stSmall12", "SmallSystem", 12, false, false, 12, false},
    {"stFixed", "Monaco", 11, true, false, 11, true},
    {"stPlain", nullptr, 0, false, false, fw::kSystemFontSize, false},
};

class WFonts : public fw::Window {
 public:
  std::vector<fw::StaticText*> labels;
  fw::PushButton* pbPlain = nullptr;
  fw::TextArea* Output = nullptr;

  void Layout() override {
    SetSize(400, 300);
    SetVisible(false);
  }
  void CreateControls() override {
    int top = 10;
    for (const FontCase& c : kFonts) {
      auto* st = Add<fw::StaticText>(c.name, 10, top, 380, 24);
      st->SetText("qelCLONE Priority Level");
      if (c.font != nullptr) st->SetFont(c.font, c.size, c.bold, c.italic);
      labels.push_back(st);
      // A 26-pixel step leaves 2 pixels between the 24-high boxes; the eighth label starts at 192
      // and ends at 216, clear of the button row at 240.
      top += 26;
    }
    pbPlain = Add<fw::PushButton>("pbPlain", 10, 240, 80, 20);
    Output = Add<fw::TextArea>("Output", 100, 240, 200, 50);
    Output->SetFont("Monaco", 11);
  }
};

TEST(Fonts, ALabelShowsTheSizeTheToolSetInPixels) {
  WFonts& w = fw::Win<WFonts>();
  for (size_t i = 0; i < std::size(kFonts); ++i) {
    const FontCase& c = kFonts[i];
    SCOPED_TRACE(c.name);
    QFont f = w.labels[i]->widget()->font();
    EXPECT_EQ(f.pixelSize(), c.pixels);
    // pointSize is -1 for a font sized in pixels, so this shows that no point size was set
    // anywhere.
    EXPECT_EQ(f.pointSize(), -1) << "sizes are never points";
    EXPECT_EQ(QFontInfo(f).pixelSize(), c.pixels) << "the matched font keeps the size";
    EXPECT_EQ(f.bold(), c.bold);
    EXPECT_EQ(f.italic(), c.italic);
    // Only the Monaco case expects a fixed-pitch match; all the others expect a proportional font.
    EXPECT_EQ(QFontInfo(f).fixedPitch(), c.fixedPitch);
    // One line of the text fits the box's height.
    EXPECT_LE(QFontMetrics(f).height(), w.labels[i]->Height());
  }
  w.Close();
}

TEST(Fonts, ControlsAndDialogsWithoutAFontUseTheSystemSize) {
  WFonts& w = fw::Win<WFonts>();
  EXPECT_EQ(QApplication::font().pixelSize(), fw::kSystemFontSize);
  EXPECT_EQ(w.pbPlain->widget()->font().pixelSize(), fw::kSystemFontSize);
  // The log's own SetFont of 11 takes precedence over the system size.
  EXPECT_EQ(w.Output->widget()->font().pixelSize(), 11);
  // A plain Qt box, not built by the framework, takes its size from the application font.
  QMessageBox box;
  EXPECT_EQ(box.font().pixelSize(), fw::kSystemFontSize);
  w.Close();
}

}  // namespace
