// The askpass helper of the system's sudo: it fetches the password from the
// tool's private channel and prints it to sudo on its standard output.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "settings.h"
#include "tools.h"

namespace mactools {

int Askpass(const Args&) {
  std::string path = platform::Setting(platform::kSudoSocket);
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return 1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return 1;
  }
  std::string pw;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) pw.append(buf, static_cast<size_t>(n));
  close(fd);
  if (pw.empty()) return 1;
  pw += "\n";
  ssize_t w = write(1, pw.data(), pw.size());
  std::fill(pw.begin(), pw.end(), '\0');
  return w > 0 ? 0 : 1;
}

}  // namespace mactools
