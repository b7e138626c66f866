#include "WEditXpath.h"

#include "Debug.h"
#include "WExcludeAdd.h"
#include "dialogs.h"
#include "folderitem.h"
#include "globals.h"
#include "pictures.h"
#include "shell.h"
#include "shellquote.h"
#include "text.h"
#include "window_placement.h"

namespace {

// The pattern file and its backup, as shell words.
std::string PatternFile() { return globals::QELPath + "/qelxpat"; }
std::string PatternBackup() { return globals::QELPath + "/qelxpat.save"; }

}  // namespace

std::string PatternLineCommand(const std::string &row, const std::string &fileWord) {
  // printf, not echo: the shell's echo would read backslashes in the text.
  return "printf '%s\\n' " + platform::SingleQuoted(row.empty() ? "xs" : "xs " + row) + " >> " + fileWord;
}

void WEditXpath::Layout() {
  SetFrame(fw::FrameKind::Floating);
  SetTitle("QEL Include/Exclude Pattern Editor");
  SetSize(358, 301);
  SetResizable(true);
  SetMinSize(64, 64);
  SetCloseBox(true);
  SetMinimizeBox(true);
  SetMaximizeBox(true);
}

void WEditXpath::CreateControls() { _CreateControls0(); }

void WEditXpath::_CreateControls0() {
  lbExcludes = Add<fw::ListBox>("lbExcludes", 20, 14, 318, 208);
  lbExcludes->SetColumnHeading(globals::kExclude());
  lbExcludes->SetFont("Monaco", 11);
  lbExcludes->CellBackgroundPaint = [this](fw::Graphics &g, int row, int column) {
    return lbExcludes_CellBackgroundPaint(g, row, column);
  };
  lbExcludes->CellClick = [this](int row, int column, int x, int y) {
    return lbExcludes_CellClick(row, column, x, y);
  };

  bbExclude = Add<fw::BevelButton>("bbExclude", 20, 228, 22, 22);
  bbExclude->SetIcon(pictures::Add());
  bbExclude->SetAcceptFocus(false);
  bbExclude->Action = [this] { bbExclude_Action(); };

  bbExcludeRemove = Add<fw::BevelButton>("bbExcludeRemove", 41, 228, 22, 22);
  bbExcludeRemove->SetIcon(pictures::Remove());
  bbExcludeRemove->SetAcceptFocus(false);
  bbExcludeRemove->SetEnabled(false);
  bbExcludeRemove->Action = [this] { bbExcludeRemove_Action(); };

  PushButton2 = Add<fw::PushButton>("PushButton2", 20, 262, 101, 20);
  PushButton2->SetCaption(globals::kCancel());
  PushButton2->SetFont("System", 11);
  PushButton2->SetCancel(true);
  PushButton2->Action = [this] { PushButton2_Action(); };

  PushButton1 = Add<fw::PushButton>("PushButton1", 237, 262, 101, 20);
  PushButton1->SetCaption(globals::kSave());
  PushButton1->SetFont("System", 11);
  PushButton1->SetDefault(false);
  PushButton1->Action = [this] { PushButton1_Action(); };
}

// Reads the file afresh at every opening: one row per "xs" line, its pattern.
void WEditXpath::Event_Open() {
  fw::Shell sh;
  CentreOverMainWindow(*this);
  if (!fw::FolderItem(platform::ShellWordText(PatternFile())).Exists()) return;
  sh.Mode = 0;
  sh.Execute("cat " + PatternFile() + " | grep ^xs | awk '{ print $2 }'");
  const std::string out = fw::ReplaceLineEndings(sh.ReadAll(), fw::EndOfLine);
  fw::Win<Debug>().Print("Result = " + fw::Str(sh.ErrorCode()) + fw::EndOfLine + "Excludes = " + fw::EndOfLine + out);
  // The output ends with a line end; the empty text after it is no row.
  const int count = fw::CountFields(out, fw::EndOfLine);
  for (int i = 1; i <= count - 1; ++i) lbExcludes->AddRow(fw::NthField(out, fw::EndOfLine, i));
}

bool WEditXpath::lbExcludes_CellBackgroundPaint(fw::Graphics &g, int row, int) {
  g.ForeColor = row % 2 == 0 ? fw::RGB(237, 243, 254) : fw::RGB(255, 255, 255);
  g.FillRect(0, 0, g.Width(), g.Height());
  return false;  // a selected row still gets the list's highlight
}

// A click toggles its row, whatever else is selected.
bool WEditXpath::lbExcludes_CellClick(int row, int, int, int) {
  lbExcludes->SetSelected(row, !lbExcludes->Selected(row));
  lbExcludes->Refresh();
  bbExcludeRemove->SetEnabled(lbExcludes->SelCount() > 0);
  return true;
}

void WEditXpath::bbExclude_Action() { fw::Win<WExcludeAdd>().ShowModalWithin(*this); }

void WEditXpath::bbExcludeRemove_Action() {
  for (int row = lbExcludes->ListCount() - 1; row >= 0; --row)
    if (lbExcludes->Selected(row)) lbExcludes->RemoveRow(row);
}

// Rewrites the whole file from the rows. The file may be read by the engine
// running as root, so only its owner may change it.
void WEditXpath::PushButton1_Action() {
  fw::Shell sh;
  sh.Mode = 0;
  sh.Execute("cp " + PatternFile() + " " + PatternBackup());
  sh.Execute("rm " + PatternFile() + " ; touch " + PatternFile());
  sh.Execute("echo '# Do not include these files' >> " + PatternFile());
  for (int row = 0; row < lbExcludes->ListCount(); ++row)
    sh.Execute(PatternLineCommand(lbExcludes->Cell(row), PatternFile()));
  sh.Execute("chmod 644 " + PatternFile());
  Close();
  fw::MsgBox(globals::kxpatsaved() + fw::EndOfLine + fw::EndOfLine + globals::kxpatsavedExp());
}

void WEditXpath::PushButton2_Action() { Close(); }
