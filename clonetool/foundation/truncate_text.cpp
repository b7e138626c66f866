#include "globals.h"

namespace globals {

namespace {

// Byte offsets where the characters of a UTF-8 text begin. A byte that
// cannot start a character (a stray continuation byte) counts as one
// character of its own, so any byte string can be cut without losing bytes.
std::vector<size_t> characterStarts(const std::string &s) {
  std::vector<size_t> starts;
  size_t i = 0;
  while (i < s.size()) {
    starts.push_back(i);
    const auto lead = static_cast<unsigned char>(s[i]);
    size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;
    size_t n = 1;
    while (n < len && i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xc0) == 0x80) ++n;
    i += n;
  }
  return starts;
}

}  // namespace

std::string UTruncString(const std::string &text, int32_t n) {
  // Worked out in floating point and cut towards zero: 82 gives 39, 81 gives 38.
  const auto k = static_cast<int64_t>(n / 2.0 - 2);
  const std::vector<size_t> starts = characterStarts(text);
  const auto count = static_cast<int64_t>(starts.size());
  if (count < n) return text;
  // No caller passes n below 4; a negative half keeps nothing of the text.
  if (k <= 0) return "....";
  const size_t headEnd = starts[static_cast<size_t>(k)];
  const size_t tailStart = starts[static_cast<size_t>(count - k)];
  return text.substr(0, headEnd) + "...." + text.substr(tailStart);
}

}  // namespace globals
