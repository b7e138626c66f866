// Minimal stand-ins for calls into clone tool subsystems not built yet. Each
// is marked with the subsystem that replaces it; delete a stand-in in the
// commit that brings the real function.
#include "App.h"

// mainwindow: creates WMain, whose Open event runs the start-up. Until then
// the program has no window and ends at once.
void StartMainWindow() { fw::App().Quit(); }
