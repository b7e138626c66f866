// The age of the last completed clone, from the modification time of the
// stamp that every completed clone renews.
#include <cmath>
#include <cstdint>
#include <limits>

#include "Debug.h"
#include "date.h"
#include "folderitem.h"
#include "globals.h"
#include "settings.h"
#include "text.h"
#include "watch.h"

namespace {

constexpr int32_t kNoCloneHours = 99;

// A stamp dated beyond the range of whole seconds that the age is counted in
// (decades away) counts as the nearest end of that range.
int32_t WholeSeconds(double seconds) {
  constexpr double lowest = std::numeric_limits<int32_t>::min();
  constexpr double highest = std::numeric_limits<int32_t>::max();
  if (std::isnan(seconds)) return 0;
  return static_cast<int32_t>(seconds < lowest ? lowest : seconds > highest ? highest : seconds);
}

}  // namespace

namespace watch {

std::string LastCloneStampPath() { return platform::SystemPath("/etc/lastclone"); }

}  // namespace watch

int32_t globals::CheckCloneDelay() {
  const fw::Date now;
  const fw::FolderItem stamp(watch::LastCloneStampPath());
  if (!stamp.Exists()) return kNoCloneHours;
  const fw::Date modified = stamp.ModificationDate();
  const double elapsed = now.TotalSeconds() - modified.TotalSeconds();
  const int32_t hours = WholeSeconds(elapsed) / 3600;
  Debug &log = fw::Win<Debug>();
  log.Print(fw::Str(modified.DayOfYear()));
  log.Print(fw::Str(elapsed));
  log.Print(fw::Str(hours));
  return hours;
}
