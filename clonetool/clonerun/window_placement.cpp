/*
 * Places a window centred over the main window, using that window's left, top, width and height.
 */
#include "window_placement.h"

#include <cmath>

#include "WMain.h"

void CentreOverMainWindow(fw::Window &w) {
  const WMain &main = fw::Win<WMain>();
  w.SetLeft(main.Left() + static_cast<int>(std::lround((main.Width() - w.Width()) / 2.0)));
  w.SetTop(main.Top() + static_cast<int>(std::lround((main.Height() - w.Height()) / 2.0)));
}
