// Pictures of the clone run's windows for a person to look at, written to
// the build folder ("screenshots/").
#include <QTimer>

#include "WEditXpath.h"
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

  QTimer::singleShot(0, [] {
    WFormatWarning &d = fw::Win<WFormatWarning>();
    Shoot(d, "format-warning.png");
    d.PushButton1->Push();
  });
  w.cbFormatDest->SetValue(true);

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
  add.pbCancel->Push();
  editor.PushButton2->Push();
}

}  // namespace
