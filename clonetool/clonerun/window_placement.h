// Where the clone run's dialogs appear.
#pragma once

#include "window.h"

// Centres the window over the main window, each half difference computed in
// floating point and rounded to the nearest pixel.
void CentreOverMainWindow(fw::Window &w);
