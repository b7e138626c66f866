// sudo for the tool's shells. For root the command runs directly; for anyone
// else the system's sudo runs it, and the password comes from the tool over
// its private channel (or, with -S, from standard input as given). A test
// setting names the digest of the one password to accept.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "settings.h"
#include "tools.h"

namespace mactools {
namespace {

// Reads one line byte by byte, so that the rest of standard input stays for
// the command.
std::string ReadPasswordLine() {
  std::string pw;
  char c;
  while (read(0, &c, 1) == 1 && c != '\n') pw += c;
  if (!pw.empty() && pw.back() == '\r') pw.pop_back();
  return pw;
}

int Run(const Args& cmd) {
  std::vector<char*> argv;
  for (const auto& s : cmd) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  std::fprintf(stderr, "sudo: %s: command not found\n", cmd[0].c_str());
  return 1;
}

const int kTicketSeconds = 300;

}  // namespace

int Sudo(const Args& a) {
  bool stdinPassword = false, forget = false;
  size_t i = 0;
  for (; i < a.size(); ++i) {
    const std::string& o = a[i];
    if (o == "--") {
      ++i;
      break;
    }
    if (o.empty() || o[0] != '-') break;
    if (o == "-u" || o == "-g" || o == "-p" || o == "-C") {
      ++i;  // an option with an argument, not used here
      continue;
    }
    for (char c : o.substr(1)) {
      if (c == 'S') stdinPassword = true;
      if (c == 'K' || c == 'k') forget = true;
    }
  }
  Args cmd(a.begin() + static_cast<long>(std::min(i, a.size())), a.end());

  bool asUser = getuid() != 0 || platform::Setting(platform::kSudoAsUser) == "1";
  if (asUser) {
    std::string sys = platform::Setting(platform::kSystemSudo, "/usr/bin/sudo");
    if (access(sys.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "sudo: the system's sudo (%s) is not installed\n", sys.c_str());
      return 1;
    }
    Args full = {sys};
    if (forget && cmd.empty()) {
      full.push_back("-K");
      return Run(full);
    }
    if (stdinPassword) {
      full.push_back("-S");
    } else {
      // The password comes from the tool, not from a terminal.
      std::string askpass = SelfFolder() + "/qel-askpass";
      setenv("SUDO_ASKPASS", askpass.c_str(), 1);
      full.push_back("-A");
    }
    full.push_back("--");
    if (cmd.empty()) cmd.push_back("true");
    full.insert(full.end(), cmd.begin(), cmd.end());
    return Run(full);
  }

  std::string digest = platform::Setting(platform::kSudoPasswordHash);
  std::string ticket = platform::StateFolder() + "/sudo-ticket";
  if (forget) unlink(ticket.c_str());
  if (stdinPassword) {
    std::string pw = ReadPasswordLine();
    bool ok = digest.empty() || Sha256Hex(pw) == digest;
    std::fill(pw.begin(), pw.end(), '\0');
    if (!ok) {
      std::fprintf(stderr, "Sorry, try again.\nsudo: 1 incorrect password attempt\n");
      return 1;
    }
    if (!digest.empty()) {
      FILE* f = std::fopen(ticket.c_str(), "w");
      if (f != nullptr) std::fclose(f);
    }
  } else if (!digest.empty() && !cmd.empty()) {
    struct stat st;
    if (stat(ticket.c_str(), &st) != 0 || std::time(nullptr) - st.st_mtime > kTicketSeconds) {
      std::fprintf(stderr, "sudo: a password is required\n");
      return 1;
    }
  }
  if (cmd.empty()) return 0;
  return Run(cmd);
}

}  // namespace mactools
