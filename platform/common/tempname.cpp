/*
 * Builds mkstemp-style templates from a prefix and recognises the names they produce: the prefix
 * followed by exactly six ASCII letters or digits.
 */
#include "tempname.h"

#include <algorithm>

namespace platform {
namespace {
constexpr const char* kUniquePart = "XXXXXX";
constexpr size_t kUniqueLength = 6;
}  // namespace

std::string UniqueNameTemplate(const std::string& prefix) { return prefix + kUniquePart; }

bool IsUniqueName(const std::string& name, const std::string& prefix) {
  // "tmp.aB3xY9" matches the prefix "tmp."; "tmp.aB3x" fails on length before any character is
  // checked.
  if (name.size() != prefix.size() + kUniqueLength || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

}  // namespace platform
