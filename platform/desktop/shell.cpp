#include "shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <vector>

#include "app.h"
#include "internal.h"
#include "settings.h"

extern char** environ;

namespace fw {
namespace {

std::set<Shell*>& Running() {
  static std::set<Shell*> s;
  return s;
}

bool GroupGone(int pgid) { return kill(-pgid, 0) == -1 && errno == ESRCH; }

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  std::string path;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.rfind("LC_ALL=", 0) == 0) continue;
    if (v.rfind("PATH=", 0) == 0) {
      path = v.substr(5);
      continue;
    }
    env.push_back(v);
  }
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  std::string tools = Shell::ToolsFolder();
  env.push_back("PATH=" + (tools.empty() ? path : tools + ":" + path));
  env.push_back("LC_ALL=C");
  if (platform::Setting(platform::kToolsBin).empty() && !tools.empty())
    env.push_back(std::string(platform::kToolsBin) + "=" + tools);
  return env;
}

}  // namespace

struct Shell::Impl {
  std::unique_ptr<QSocketNotifier> notifier;
  std::unique_ptr<QTimer> watch;
};

Shell::Shell() : impl_(std::make_unique<Impl>()) {}

Shell::~Shell() { Close(); }

std::string Shell::ToolsFolder() {
  std::string s = platform::Setting(platform::kToolsBin);
  if (!s.empty()) return s;
#ifdef QEL_MACTOOLS_DIR
  return QEL_MACTOOLS_DIR;
#else
  return "";
#endif
}

void Shell::Execute(const std::string& command, const std::string& arguments) {
  Execute(arguments.empty() ? command : command + " " + arguments);
}

void Shell::EndPrivileged() {
  if (!privileged_) return;
  privileged_ = false;
  PrivilegedCommandEnds();
}

namespace {
constexpr int kLongCommandPipeBytes = 1 << 20;
}  // namespace

bool Shell::Start(const std::string& command, bool withInput) {
  EndPrivileged();
  // While it runs, the privilege channel may answer its sudo; the mark is
  // set before the command starts, so it is never late.
  if (command.find("sudo") != std::string::npos) {
    privileged_ = true;
    PrivilegedCommandStarts();
  }
  all_.clear();
  unread_.clear();
  exitCode_ = 0;
  eof_ = exited_ = false;
  int out[2], in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) {
    EndPrivileged();
    return false;
  }
  if (withInput && pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    EndPrivileged();
    return false;
  }
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cmd = command;
  char sh[] = "/bin/sh", dashc[] = "-c";
  char* argv[] = {sh, dashc, cmd.data(), nullptr};

  // posix_spawn shares the tool's memory until the exec instead of copying
  // its page tables, which in a large GUI process costs more than the
  // short commands it runs. The command gets a process group of its own, so
  // that an interrupt reaches every process of it and nothing else, with
  // every signal at its default and none blocked.
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (withInput)
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (withInput) ::close(in[0]);
  if (pid < 0) {
    ::close(out[0]);
    if (withInput) ::close(in[1]);
    EndPrivileged();
    return false;
  }
  setpgid(pid, pid);
  pid_ = pid;
  outFd_ = out[0];
  inFd_ = withInput ? in[1] : -1;
  fcntl(outFd_, F_SETFL, fcntl(outFd_, F_GETFL) | O_NONBLOCK);
  // A long command that talks a lot (an engine listing every file) must not
  // wait for the event loop: on a busy machine the loop may get no processor
  // for a while, and a full pipe would stop the command meanwhile. A larger
  // pipe lets it write on; where the system refuses, the default stays.
  if (withInput) fcntl(outFd_, F_SETPIPE_SZ, kLongCommandPipeBytes);
  running_ = true;
  return true;
}

void Shell::Execute(const std::string& command) {
  if (running_) Close();
  if (!Start(command, Mode == 2)) {
    exitCode_ = 127;
    return;
  }
  if (Mode == 0) {
    WaitForEnd();
    return;
  }
  Running().insert(this);
  impl_->notifier = std::make_unique<QSocketNotifier>(outFd_, QSocketNotifier::Read);
  QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, [this] {
    size_t before = unread_.size();
    Drain();
    if (eof_ && impl_->notifier) impl_->notifier->setEnabled(false);
    if (unread_.size() > before && DataAvailable) DataAvailable();
    CheckEnd();
  });
  impl_->watch = std::make_unique<QTimer>();
  QObject::connect(impl_->watch.get(), &QTimer::timeout, [this] { Poll(); });
  impl_->watch->start(20);
  if (TimeOut > 0) {
    int pg = pid_;
    QTimer::singleShot(TimeOut, impl_->watch.get(), [this, pg] {
      if (running_ && pid_ == pg) SignalGroup(SIGKILL);
    });
  }
}

void Shell::ExecuteFeeding(const std::string& command, const std::string& input) {
  if (running_) Close();
  int mode = Mode;
  Mode = 2;
  bool ok = Start(command, true);
  Mode = mode;
  if (!ok) {
    exitCode_ = 127;
    return;
  }
  signal(SIGPIPE, SIG_IGN);
  const char* d = input.data();
  size_t left = input.size();
  while (left > 0) {
    ssize_t n = ::write(inFd_, d, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    d += n, left -= static_cast<size_t>(n);
  }
  ::close(inFd_);
  inFd_ = -1;
  WaitForEnd();
}

void Shell::WaitForEnd() {
  // Holds the main thread: no event is delivered until the command ends.
  int mode = Mode;
  Mode = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOut);
  while (running_) {
    pollfd p{outFd_, POLLIN, 0};
    poll(&p, eof_ ? 0 : 1, 20);
    Drain();
    CheckEnd();
    if (running_ && eof_ && !exited_) {
      int status;
      if (waitpid(pid_, &status, 0) == pid_) {
        exited_ = true;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        CheckEnd();
      }
    }
    if (running_ && TimeOut > 0 && std::chrono::steady_clock::now() > deadline) SignalGroup(SIGKILL);
  }
  Mode = mode;
}

void Shell::Drain() {
  if (outFd_ < 0 || eof_) return;
  char buf[65536];
  for (;;) {
    ssize_t n = read(outFd_, buf, sizeof buf);
    if (n > 0) {
      all_.append(buf, static_cast<size_t>(n));
      unread_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) eof_ = true;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
}

void Shell::CheckEnd() {
  if (!running_) return;
  if (!exited_) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  // The shell has exited; the command has ended once its output is drained,
  // or once nothing of its process group is left to write it.
  if (exited_ && (eof_ || GroupGone(pid_))) {
    size_t before = unread_.size();
    Drain();
    // The last piece of output is announced before the end.
    if (Mode != 0 && unread_.size() > before && DataAvailable) DataAvailable();
    Finish();
  }
}

void Shell::Poll() {
  if (!running_) return;
  size_t before = unread_.size();
  Drain();
  if (Mode != 0 && unread_.size() > before && DataAvailable) DataAvailable();
  CheckEnd();
}

void Shell::Finish() {
  // A handler of the last output may pump events and end the command first.
  if (!running_) return;
  Release();
  if (Mode != 0 && Completed) Completed();
}

void Shell::Release() {
  // This may run inside the notifier's or the timer's own signal.
  if (impl_->notifier) {
    impl_->notifier->setEnabled(false);
    impl_->notifier.release()->deleteLater();
  }
  if (impl_->watch) {
    impl_->watch->stop();
    // Deleting the timer inside its own timeout is left to the event loop.
    impl_->watch.release()->deleteLater();
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (inFd_ >= 0) ::close(inFd_);
  outFd_ = inFd_ = -1;
  Running().erase(this);
  running_ = false;
  EndPrivileged();
}

std::string Shell::ReadAll() {
  Drain();
  std::string s;
  s.swap(unread_);
  return s;
}

void Shell::Write(const std::string& text) {
  if (!running_) return;
  size_t start = 0;
  for (;;) {
    size_t p = text.find('\x03', start);
    std::string part = text.substr(start, p == std::string::npos ? std::string::npos : p - start);
    if (!part.empty() && inFd_ >= 0) {
      const char* d = part.data();
      size_t left = part.size();
      while (left > 0) {
        ssize_t n = ::write(inFd_, d, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        d += n, left -= static_cast<size_t>(n);
      }
    }
    if (p == std::string::npos) break;
    // What a terminal does with the interrupt character.
    SignalGroup(SIGINT);
    start = p + 1;
  }
}

void Shell::Close() {
  if (!running_) return;
  SignalGroup(SIGKILL);
  // A shell reaped already may have passed its process id on.
  int status;
  if (!exited_) waitpid(pid_, &status, 0);
  Drain();
  Release();
}

// Once the shell is reaped, its process id (the group's id) is free as soon
// as the last process of the group has ended, and may name another group:
// a group that is gone is not signalled.
void Shell::SignalGroup(int sig) {
  if (exited_ && GroupGone(pid_)) return;
  kill(-pid_, sig);
}

void Shell::TerminateAll(bool hard) {
  for (Shell* s : std::vector<Shell*>(Running().begin(), Running().end())) {
    if (hard)
      s->Close();
    else if (s->running_)
      s->SignalGroup(SIGTERM);
  }
}

}  // namespace fw
