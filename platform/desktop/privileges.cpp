#include "privileges.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal.h"
#include "settings.h"
#include "shell.h"
#include "tempname.h"

namespace fw {
namespace {

// Commands through sudo that the tool's shells are running now.
std::atomic<int> privilegedCommands{0};

// The channel's folder: this and mkdtemp's six letters or digits.
constexpr const char* kChannelFolderPrefix = "qelclone-";

// Answers the sudo stand-in of this user's shells with the password. It runs
// on a thread of its own, because a command waited for on the main thread may
// be the one that asks.
class Channel {
 public:
  ~Channel() { Stop(); }

  std::string Path() {
    std::lock_guard<std::mutex> lock(mu_);
    if (listenFd_ < 0) StartLocked();
    return path_;
  }

  void SetPassword(const std::string& pw) {
    std::lock_guard<std::mutex> lock(mu_);
    Wipe();
    password_ = pw;
  }

  void Forget() {
    std::lock_guard<std::mutex> lock(mu_);
    Wipe();
  }

 private:
  void Wipe() {
    std::fill(password_.begin(), password_.end(), '\0');
    password_.clear();
  }

  void StartLocked() {
    std::string tmpl = platform::UniqueNameTemplate(PrivilegeChannelParent() + "/" + kChannelFolderPrefix);
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return;  // mode 0700
    dir_ = buf.data();
    path_ = dir_ + "/sudo.sock";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path_.size() >= sizeof addr.sun_path) {
      if (fd >= 0) close(fd);
      return;
    }
    std::strcpy(addr.sun_path, path_.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
      close(fd);
      return;
    }
    chmod(path_.c_str(), 0600);
    if (pipe2(stop_, O_CLOEXEC) != 0) {
      close(fd);
      return;
    }
    listenFd_ = fd;
    platform::SetSetting(platform::kSudoSocket, path_);
    thread_ = std::thread([this] { Serve(); });
  }

  void Serve() {
    for (;;) {
      pollfd p[2] = {{listenFd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && Answers(cred)) {
        std::lock_guard<std::mutex> lock(mu_);
        const char* d = password_.data();
        size_t left = password_.size();
        while (left > 0) {
          ssize_t n = send(c, d, left, MSG_NOSIGNAL);
          if (n <= 0) break;
          d += n, left -= static_cast<size_t>(n);
        }
      }
      close(c);
    }
  }

  // The path of the socket is in the environment of every command, and other
  // programs of the same user may read that. So the password goes only to a
  // process of this user that descends from the tool, and only while one of
  // the tool's commands through sudo runs: the askpass program that the
  // system's sudo starts for it.
  bool Answers(const ucred& peer) {
    if (peer.uid != getuid() || privilegedCommands.load() <= 0) return false;
    return DescendsFromThisProcess(peer.pid);
  }

  static pid_t ParentOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = '\0';
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const char* end = std::strrchr(buf, ')');
    int parent = -1;
    char state = 0;
    if (end == nullptr || std::sscanf(end + 1, " %c %d", &state, &parent) != 2) return -1;
    return parent;
  }

  static bool DescendsFromThisProcess(pid_t pid) {
    const pid_t self = getpid();
    for (int depth = 0; depth < 256 && pid > 1; ++depth) {
      pid_t parent = ParentOf(pid);
      if (parent == self) return true;
      pid = parent;
    }
    return false;
  }

  void Stop() {
    if (listenFd_ < 0) return;
    ssize_t ignored = write(stop_[1], "x", 1);
    (void)ignored;
    if (thread_.joinable()) thread_.join();
    close(listenFd_);
    close(stop_[0]);
    close(stop_[1]);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
    listenFd_ = -1;
    Wipe();
  }

  std::mutex mu_;
  std::string password_, dir_, path_;
  int listenFd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

Channel& TheChannel() {
  static Channel c;
  return c;
}

}  // namespace

SudoResult SudoRun(const std::string& password, const std::string& command) {
  TheChannel().Path();  // the shells learn the channel before sudo runs
  Shell sh;
  sh.ExecuteFeeding("sudo -S " + command, password + "\n");
  SudoResult r{sh.ErrorCode(), sh.Result()};
  if (r.exitCode == 0) TheChannel().SetPassword(password);
  return r;
}

SudoResult RefreshPrivileges(const std::string& password) { return SudoRun(password, "/usr/bin/true"); }

std::string PrivilegeChannelPath() { return TheChannel().Path(); }

std::string PrivilegeChannelParent() {
  return platform::Setting("XDG_RUNTIME_DIR", platform::Setting("TMPDIR", "/tmp"));
}

bool IsPrivilegeChannelFolderName(const std::string& name) {
  return platform::IsUniqueName(name, kChannelFolderPrefix);
}

void PrivilegedCommandStarts() { ++privilegedCommands; }
void PrivilegedCommandEnds() { --privilegedCommands; }

void ForgetPassword() { TheChannel().Forget(); }

std::string Unbackslash(const std::string& escaped) {
  std::string out;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\' && i + 1 < escaped.size()) ++i;
    out += escaped[i];
  }
  return out;
}

}  // namespace fw
