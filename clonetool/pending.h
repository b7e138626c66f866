// Calls from the main window into the clone run and watch mode, whose
// sequences and windows are not built yet. Each writes a debug line that
// names what did not happen and does nothing else: none of them reports a
// success it did not have.
#pragma once

class WMain;

namespace pending {

// The start sequence behind Start, once the chosen volumes are checked.
void StartClone(WMain &w);
// The cancel sequence behind Cancel.
void CancelClone(WMain &w);
// Stops the running clone (engines, paused services) before the tool quits.
void CancelCloneBeforeQuitting(WMain &w);

}  // namespace pending
