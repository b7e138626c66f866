// One program, many names: it acts as the command it was started as.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "settings.h"
#include "shellquote.h"
#include "tools.h"

namespace {

// Every call of a Mac command is noted in the state folder's "log", one line
// each, the command and its arguments as shell words: what the tool ran, in
// the order it ran it. One write per line keeps the lines of commands that
// run at the same time whole.
void NoteCall(const std::string& name, const mactools::Args& args) {
  std::string line = name;
  for (const auto& a : args) line += " " + platform::ShellWord(a);
  line += "\n";
  std::string path = platform::StateFolder() + "/log";
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string name = self.substr(self.rfind('/') == std::string::npos ? 0 : self.rfind('/') + 1);
  int first = 1;
  if (name == "qel-mactools" && argc > 1) {
    name = argv[1];
    first = 2;
  }
  mactools::Args args(argv + first, argv + argc);
  struct Entry {
    const char* name;
    int (*run)(const mactools::Args&);
  };
  static const Entry table[] = {
      {"uname", mactools::Uname},         {"sudo", mactools::Sudo},         {"diskutil", mactools::Diskutil},
      {"disktool", mactools::Disktool},   {"df", mactools::Df},             {"bless", mactools::Bless},
      {"vsdbutil", mactools::Vsdbutil},   {"mdutil", mactools::Mdutil},     {"launchctl", mactools::Launchctl},
      {"defaults", mactools::Defaults},   {"qel-askpass", mactools::Askpass},
  };
  for (const Entry& e : table) {
    if (name != e.name) continue;
    // The password helper is no Mac command and its callers are noted already.
    if (name != "qel-askpass") NoteCall(name, args);
    return e.run(args);
  }
  std::fprintf(stderr, "qel-mactools: unknown command %s\n", name.c_str());
  return 1;
}
