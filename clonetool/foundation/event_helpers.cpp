#include "globals.h"

#include "app.h"
#include "folderitem.h"

namespace globals {

void DoEvents(int32_t ms) {
  if (InEventLoop || !fw::AppExists()) {
    // Called from inside an event that an outer call delivers: pumping here
    // would deliver events inside events, so only wait.
    fw::SleepMs(ms);
    return;
  }
  InEventLoop = true;
  fw::App().DoEvents(ms);
  InEventLoop = false;
}

bool IsNetworkVolume(const fw::FolderItem &item) { return !item.IsNull() && fw::IsNetworkVolume(item); }

}  // namespace globals
