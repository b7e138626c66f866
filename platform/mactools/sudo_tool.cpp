// sudo for the tool's shells. For root the command runs directly; for anyone
// else the system's sudo runs it, and the password comes from the tool over
// its private channel (or, with -S, from standard input as given). A test
// setting names the digest of the one password to accept.
//
// The system's sudo usually resets the environment and looks commands up in
// its own secure path, where the command stand-ins are not. So the command is
// handed over by its full path, and the layer's settings cross over through
// "env", so that a stand-in run as root sees the same volumes and keeps its
// state in the same folder as the user's own commands.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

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

// The command's file: a bare name is looked up on the caller's PATH, as a
// shell would, where the tool's shells have the stand-ins first. Empty when
// there is none.
std::string FindCommand(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = platform::Setting("PATH", "/usr/bin:/bin");
  for (size_t start = 0;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

std::string EnvProgram() { return access("/usr/bin/env", X_OK) == 0 ? "/usr/bin/env" : "/bin/env"; }

// "env" with the settings the stand-ins read, then the command. The private
// channel and the test's password digest are taken out, for a system sudo
// that keeps the environment: a command run as root has no use for them.
Args CarrySettings(const Args& cmd) {
  Args out = {EnvProgram()};
  for (const char* name : {platform::kSudoSocket, platform::kSudoPasswordHash, "SUDO_ASKPASS"}) {
    out.push_back("-u");
    out.push_back(name);
  }
  for (const char* name : {platform::kDirectoryVolumes, platform::kMountInfo, platform::kDarwinRelease,
                           platform::kDarwinProcessor}) {
    std::string value = platform::Setting(name);
    if (!value.empty()) out.push_back(std::string(name) + "=" + value);
  }
  // The state folder as the user's commands find it, not in root's home.
  std::error_code ec;
  std::string state = std::filesystem::absolute(platform::StateFolder(), ec).string();
  if (ec) state = platform::StateFolder();
  out.push_back(std::string(platform::kStateFolder) + "=" + state);
  // env takes every leading word with a "=" for a setting, so a command whose
  // path holds one starts through the shell.
  if (cmd[0].find('=') != std::string::npos) {
    out.push_back("/bin/sh");
    out.push_back("-c");
    out.push_back("exec \"$0\" \"$@\"");
  }
  out.insert(out.end(), cmd.begin(), cmd.end());
  return out;
}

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
    // The tool's commands all run as root. Running one as root when another
    // user or group was asked for would be a silent change of identity.
    bool otherIdentity = o.rfind("--user", 0) == 0 || o.rfind("--group", 0) == 0 ||
                         (o.size() > 1 && o[1] != '-' && o.find_first_of("ug") != std::string::npos);
    if (otherIdentity) {
      std::fprintf(stderr, "sudo: %s: running as another user or group is not supported; commands run as root\n",
                   o.c_str());
      return 1;
    }
    if (o == "-p" || o == "-C") {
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
    std::string program = FindCommand(cmd[0]);
    if (program.empty()) {
      std::fprintf(stderr, "sudo: %s: command not found\n", cmd[0].c_str());
      return 1;
    }
    cmd[0] = program;
    Args carried = CarrySettings(cmd);
    full.insert(full.end(), carried.begin(), carried.end());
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
