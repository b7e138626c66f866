// Calls from the main window into the clone run and watch mode, whose
// sequences and windows are not built yet. Each writes a debug line that
// names what did not happen and does nothing else: none of them reports a
// success it did not have.
#pragma once

class WMain;

namespace pending {

// The format warning (WFormatWarning), shown modally.
void ShowFormatWarning(WMain &w);
// The exclusion list editor (WEditXpath), modal within the main window.
void ShowExclusionEditor(WMain &w);

}  // namespace pending
