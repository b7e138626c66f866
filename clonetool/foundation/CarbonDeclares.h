// The logged-in user's name, and bringing the tool to the front.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace CarbonDeclares {

// Identifies a running process.
struct ProcessSerialNumber {
  uint32_t highLongOfPSN = 0;
  uint32_t lowLongOfPSN = 0;
};

// The short (account) name when useShortName is true, else the full name.
std::string GetUserName(bool useShortName);
// The tool's own process.
std::optional<ProcessSerialNumber> GetCurrentProcess();
// Brings the tool to the front.
void SetAppToFrontmost();
// Brings the process to the front; an absent number does nothing.
void SetAppToFrontmost(const std::optional<ProcessSerialNumber> &psn);

}  // namespace CarbonDeclares
