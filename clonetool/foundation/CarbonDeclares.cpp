#include "CarbonDeclares.h"

#include <unistd.h>

#include "app.h"

namespace CarbonDeclares {

std::string GetUserName(bool useShortName) { return fw::UserName(useShortName); }

std::optional<ProcessSerialNumber> GetCurrentProcess() {
  return ProcessSerialNumber{0, static_cast<uint32_t>(::getpid())};
}

void SetAppToFrontmost() { SetAppToFrontmost(GetCurrentProcess()); }

void SetAppToFrontmost(const std::optional<ProcessSerialNumber> &psn) {
  // Only the tool's own windows can be raised from here.
  if (psn && psn->lowLongOfPSN == static_cast<uint32_t>(::getpid()) && fw::AppExists()) fw::SetAppToFrontmost();
}

}  // namespace CarbonDeclares
