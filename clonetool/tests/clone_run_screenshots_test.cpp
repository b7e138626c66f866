// Pictures of the clone run's windows for a person to look at, written to
// the build folder ("screenshots/").
#include <QFontMetrics>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include "WEditXpath.h"
#include "WEstimating.h"
#include "WExcludeAdd.h"
#include "WFormatWarning.h"
#include "clone_run_fixture.h"

namespace {

namespace fs = std::filesystem;

using mwtest::Shoot;

class CloneRunScreenshots : public crtest::CloneRunTest {};

TEST_F(CloneRunScreenshots, StandbyFormatWarningAndExclusionEditor) {
  WMain &w = OpenWithVolumes();

  WStandby &standby = fw::Win<WStandby>();
  standby.SetTitle(globals::kFormatTitle());
  standby.stTitle->SetText(globals::kFormatTitle());
  standby.stMessage->SetText(globals::kFormatMessage());
  Shoot(standby, "standby-formatting.png");
  standby.stTitle->SetText(globals::kCloneComplete());
  standby.stMessage->SetText(globals::kBlessComplete());
  standby.pbFileProgress->SetMaximum(100);
  standby.pbFileProgress->SetValue(100);
  standby.PushButton1->SetVisible(true);
  Shoot(standby, "standby-blessed.png");
  standby.Close();

  // Queued for the event loop, so it runs once the warning that ticking the box below brings up is
  // showing; pushing its button ends the warning and lets the tick finish.
  QTimer::singleShot(0, [] {
    WFormatWarning &d = fw::Win<WFormatWarning>();
    Shoot(d, "format-warning.png");
    d.PushButton1->Push();
  });
  w.cbFormatDest->SetValue(true);

  // A list file in a folder of the test's own, named by QELPath as a shell word, gives the editor
  // known lines to show; Click(1) selects the second.
  fs::create_directories(scratch() / "engines");
  mwtest::WriteFile(scratch() / "engines" / "qelxpat",
                    "# Do not include these files\nxs ./private/var/vm/*\nxs *.tmp\nxs Caches\nxs .Trashes\n"
                    "xs ./Users/*/Library/Caches/*\n");
  globals::QELPath = platform::ShellWord((scratch() / "engines").string());
  WEditXpath &editor = fw::Win<WEditXpath>();
  editor.lbExcludes->Click(1);
  Shoot(editor, "exclusion-editor.png");
  WExcludeAdd &add = fw::Win<WExcludeAdd>();
  add.efExcludePath->SetText("./Volumes/*");
  Shoot(add, "exclusion-add.png");
  // Cancel closes the add sheet before the editor's own button closes the editor; TearDown closes
  // whatever a failed step left open.
  add.pbCancel->Push();
  editor.PushButton2->Push();
}

// The turning wheel of the incremental update's window stands beside the
// header, over neither the header's text nor the picture.
TEST_F(CloneRunScreenshots, TheEstimatingWindowShowsItsWholeHeader) {
  OpenWithVolumes();
  WEstimating &d = fw::Win<WEstimating>();
  d.Show();
  Shoot(d, "clone-estimating-window.png");
  const QWidget *header = d.StaticText1->widget();
  // Measured with the header's own font, since the control is wider than its text.
  const int textWidth = QFontMetrics(header->font()).horizontalAdvance(QString::fromStdString(d.StaticText1->Text()));
  // The text is centred in the control: its left edge is the control's left plus half the spare
  // width. A control at 100 and 300 wide, with text 180 wide, puts the text from 160 to 340.
  const QRect text(d.StaticText1->Left() + (d.StaticText1->Width() - textWidth) / 2, d.StaticText1->Top(), textWidth,
                   d.StaticText1->Height());
  const QRect wheel(d.ProgressWheel1->Left(), d.ProgressWheel1->Top(), d.ProgressWheel1->Width(),
                    d.ProgressWheel1->Height());
  const QRect picture(d.Canvas1->Left(), d.Canvas1->Top(), d.Canvas1->Width(), d.Canvas1->Height());
  EXPECT_GT(textWidth, 0);
  // The wheel may overlap the control's spare width, but not the centred text itself.
  EXPECT_FALSE(wheel.intersects(text)) << "text from " << text.left() << ", wheel to " << wheel.right();
  EXPECT_FALSE(wheel.intersects(picture));
  EXPECT_TRUE(d.ProgressWheel1->Visible());
  d.Close();
}

}  // namespace
