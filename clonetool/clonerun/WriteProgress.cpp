// The whole-clone progress of a full clone: once a second the space in use
// on the target, against the space in use on the source. And the size texts
// of a run's byte counts.
#include <algorithm>
#include <cstdint>
#include <string>

#include "CloneRun.h"
#include "WMain.h"
#include "shell.h"
#include "text.h"

namespace {

using clonerun::LeadingNumber;

constexpr const char *kMeasureShell = "pShell";

// grep takes the path as plain text, as the volume listing does: a bracket
// or a point in the target's name must not make it a pattern.
std::string MeasureCommand(const std::string &destVol) {
  return "df -k " + destVol + " | grep -F " + destVol + " | awk '{print $3 }'";
}

// What the target held before the start is no part of this clone. Its use
// may also fall a little while the engines replace files: the display never
// goes back, nor past the whole.
void ShowTargetUse(WMain &w, const std::string &dfOutput) {
  const uint64_t used = LeadingNumber(dfOutput);
  const uint64_t atStart = clonerun::CurrentRun().targetUsedAtStart;
  w.RollingBytes = std::max(w.RollingBytes, used > atStart ? used - atStart : 0);
  const double sourceUsed = static_cast<double>(w.sourceDInfo.Used);
  // A source with nothing in use has no fraction to show.
  const double perMille =
      sourceUsed > 0 ? std::min(1000.0, static_cast<double>(w.RollingBytes) / sourceUsed * 1000.0) : 0.0;
  w.pbTotalProgress->SetValue(static_cast<int32_t>(perMille));
  w.stBytecount->SetText(w.KB(std::to_string(static_cast<int64_t>(w.RollingBytes) * 1024)));
  w.stBytecount->UpdateNow();
}

}  // namespace

void WMain::StartWriteProgress() {
  fw::Shell sh;
  sh.Mode = 0;
  sh.Execute(MeasureCommand(destVol));
  clonerun::CurrentRun().targetUsedAtStart = LeadingNumber(sh.Result());
  RollingBytes = 0;
  tmGetWriteProgress->SetMode(2);
}

// The measuring runs beside the event loop, not inside it: a large target
// takes a while to measure, and the window must stay responsive. A tick
// that finds the last measuring still running lets it finish.
void WMain::tmGetWriteProgress_Action() {
  auto *sh = dynamic_cast<fw::Shell *>(ControlNamed(kMeasureShell));
  if (sh == nullptr) sh = AddItem<fw::Shell>(kMeasureShell);
  if (sh->IsRunning()) return;
  sh->Mode = 1;
  sh->Completed = [this, sh] {
    // A measure that ends after the run has stopped counts for nothing.
    if (tmGetWriteProgress->Mode() != 0) ShowTargetUse(*this, sh->ReadAll());
  };
  sh->Execute(MeasureCommand(destVol));
}

std::string WMain::KB(const std::string &count) {
  clonerun::Print("WMain.KB " + count);
  uint64_t v = LeadingNumber(count);
  if (count.size() >= 2 && count.compare(count.size() - 2, 2, "KB") == 0) v *= 1024;
  clonerun::Print("Input value = " + std::to_string(v));
  struct Unit {
    double size;
    const char *letter;
  };
  static const Unit kUnits[] = {{1073741824.0, "G"}, {1048576.0, "M"}, {1024.0, "K"}};
  for (const Unit &u : kUnits)
    if (static_cast<double>(v) > u.size || u.size == 1024.0)
      return fw::Format(static_cast<double>(v) / u.size, "#,#.0##") + u.letter;
  return "";
}
