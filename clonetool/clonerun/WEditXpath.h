// The editor of the engine's pattern file "qelxpat" in the engine folder:
// one row per exclusion ("xs" line) of the file. Rows are added through the
// sheet WExcludeAdd and removed by selecting them; Save rewrites the whole
// file (keeping the previous one as "qelxpat.save"), Cancel and the close box
// drop the edits. A clone leaves the listed entries out while the main
// window's "Exclude unnecessary files" is checked.
#pragma once

#include <string>

#include "controls.h"
#include "picture.h"
#include "window.h"

class WEditXpath : public fw::Window {
 public:
  fw::ListBox *lbExcludes = nullptr;
  fw::BevelButton *bbExclude = nullptr;
  fw::BevelButton *bbExcludeRemove = nullptr;
  fw::PushButton *PushButton2 = nullptr;  // Cancel
  fw::PushButton *PushButton1 = nullptr;  // Save

  bool lbExcludes_CellBackgroundPaint(fw::Graphics &g, int row, int column);
  bool lbExcludes_CellClick(int row, int column, int x, int y);
  void bbExclude_Action();
  void PushButton1_Action();
  void PushButton2_Action();
  void bbExcludeRemove_Action();
  void Event_Open() override;

 protected:
  void Layout() override;
  void CreateControls() override;
  void _CreateControls0();
};

// The command that appends a row's line ("xs", a blank, the row's text
// unchanged; "xs" alone for an empty row) to the end of a file given as a
// shell word. The text never reaches the shell as anything but data.
std::string PatternLineCommand(const std::string &row, const std::string &fileWord);
