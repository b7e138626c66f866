// An engine run whose standard input the test feeds through a pipe, its
// output and errors kept in a file: the test writes the archive in parts
// and looks at the target, or acts on the run, in between, while the run
// waits for the rest.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include "run_qel.h"

class FedRun {
  public:
    // `command` runs under bash; one that ends in `exec` of the engine
    // (through commands that exec in turn) makes pid() the engine's.
    FedRun(const std::string &command, const std::string &output) : output_(output)
    {
        old_pipe_ = signal(SIGPIPE, SIG_IGN);  // a run that ended early is seen by write()
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[0], 0);
            dup2(out, 1);
            dup2(out, 2);
            execl("/bin/bash", "bash", "-c", command.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        close(out);
        in_ = fds[1];
    }
    ~FedRun()
    {
        close_input();
        if (pid_ > 0 && !ended_)
            finish();
        signal(SIGPIPE, old_pipe_);
    }
    FedRun(const FedRun &) = delete;
    FedRun &operator=(const FedRun &) = delete;

    bool started() const { return pid_ > 0 && in_ >= 0; }
    pid_t pid() const { return pid_; }

    // Writes bytes to the run's input; false where it reads no more.
    bool feed(const std::string &bytes)
    {
        for (size_t at = 0; at < bytes.size();) {
            ssize_t n = write(in_, bytes.data() + at, bytes.size() - at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            at += size_t(n);
        }
        return true;
    }

    void close_input()
    {
        if (in_ >= 0)
            close(in_);
        in_ = -1;
    }

    // Whether the run is still going (not reaped).
    bool running()
    {
        if (ended_)
            return false;
        int ws = 0;
        if (waitpid(pid_, &ws, WNOHANG) == pid_) {
            ended_ = true;
            status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        }
        return !ended_;
    }

    // Waits until `ready` holds and the run has taken all that was fed and
    // sleeps in a wait (for the rest), up to the hang bound: whether it
    // did (not where the run ended meanwhile).
    bool wait_stalled(const std::function<bool()> &ready)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(hang_seconds);
        for (;;) {
            int queued = 0;
            ioctl(in_, FIONREAD, &queued);
            if (ready() && queued == 0 && asleep(pid_))
                return true;
            if (!running() || std::chrono::steady_clock::now() > until)
                return false;
            usleep(2000);
        }
    }

    // The run's exit status once it ends (-1 where it hung and was killed).
    int finish()
    {
        close_input();
        if (!ended_) {
            int ws = wait_or_kill(pid_);
            ended_ = true;
            status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        }
        return status_;
    }

    std::string output() const { return read_file(output_); }

  private:
    std::string output_;
    pid_t pid_ = -1;
    int in_ = -1;
    bool ended_ = false;
    int status_ = -1;
    sighandler_t old_pipe_ = SIG_DFL;
};
