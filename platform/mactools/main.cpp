// One program, many names: it acts as the command it was started as.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools.h"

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
  for (const Entry& e : table)
    if (name == e.name) return e.run(args);
  std::fprintf(stderr, "qel-mactools: unknown command %s\n", name.c_str());
  return 1;
}
