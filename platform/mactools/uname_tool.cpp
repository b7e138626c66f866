// uname answers with the Darwin identity of the settings, so that the tool's
// version checks take their modern paths on Linux.
#include <unistd.h>

#include <cstdio>

#include "settings.h"
#include "tools.h"

namespace mactools {

int Uname(const Args& a) {
  std::string release = platform::Setting(platform::kDarwinRelease, platform::kDefaultDarwinRelease);
  std::string processor = platform::Setting(platform::kDarwinProcessor, platform::kDefaultDarwinProcessor);
  char host[256] = "localhost";
  // Passing one byte less than the buffer size keeps the last byte of the zero-filled buffer as a
  // terminator, even if the name is truncated.
  gethostname(host, sizeof host - 1);
  bool s = false, n = false, r = false, v = false, m = false, p = false;
  for (const std::string& arg : a) {
    // Each argument must be a dash followed by letters. A bare "-" or a word without a dash gets
    // the usage message.
    if (arg.size() < 2 || arg[0] != '-') {
      std::fprintf(stderr, "usage: uname [-amnprsv]\n");
      return 1;
    }
    for (char c : arg.substr(1)) {
      switch (c) {
        case 'a': s = n = r = v = m = p = true; break;
        case 's': s = true; break;
        case 'n': n = true; break;
        case 'r': r = true; break;
        case 'v': v = true; break;
        case 'm': m = true; break;
        case 'p': p = true; break;
        default: std::fprintf(stderr, "uname: illegal option -- %c\nusage: uname [-amnprsv]\n", c); return 1;
      }
    }
  }
  // With no flags the output is the same as -s: just "Darwin".
  if (!(s || n || r || v || m || p)) s = true;
  // Any processor other than "i386" reports "Power Macintosh" as the machine.
  std::string machine = processor == "i386" ? "i386" : "Power Macintosh";
  std::vector<std::string> parts;
  if (s) parts.push_back("Darwin");
  if (n) parts.push_back(host);
  if (r) parts.push_back(release);
  if (v) parts.push_back("Darwin Kernel Version " + release);
  if (m) parts.push_back(machine);
  if (p) parts.push_back(processor);
  std::string line;
  // Fields are joined in a fixed order regardless of flag order. "-rs" and "-sr" both print
  // "Darwin <release>".
  for (const auto& x : parts) line += (line.empty() ? "" : " ") + x;
  std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace mactools
