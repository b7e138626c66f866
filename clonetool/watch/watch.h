// Shared by the files of watch mode: where the last-clone stamp lies, the
// three age levels and the red-level reminder.
#pragma once

#include <cstdint>
#include <string>

#include "picture.h"

namespace watch {

// The stamp whose modification time is the end of the last completed clone.
std::string LastCloneStampPath();

struct Level {
  const char *name;
  std::string (*toolTip)();
  fw::PicturePtr (*picture)();
  bool red;
};

// Green below globals::watchCurrent hours, amber below globals::watchWarning,
// red from there on; the green test comes first.
const Level &LevelFor(int32_t hours);

// Shows the red-level reminder modally and says whether the user chose Open.
// RedWarningVisible is set while it shows; the caller clears it once it has
// acted on the answer.
bool RedWarningOpens();

}  // namespace watch
