// Shell pipelines of qel for the reading-pass and extraction tests: every
// command runs under bash with the engine's logs kept in a scratch folder.
#pragma once
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "run_qel.h"

struct ShellRun {
    int status = -1;
    std::string out;  // standard output and standard error together
};

inline std::string shq(const std::string &text)
{
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class PipeScratch : public ScratchDir {
  public:
    PipeScratch()
    {
        env_ = "QELEXECLOG=" + shq(file("execlog")) + " QELREMOVELOG=" +
               shq(file("removelog")) + " QELSMARTREST=" + shq(file("smartrest")) +
               " QELTMPDIR=" + shq(path()) + " ";
        qel_ = "env " + env_ + shq(QEL_BINARY);
    }
    // The qel command with the scratch environment, for use in pipelines.
    const std::string &qel() const { return qel_; }

    ShellRun sh(const std::string &cmd) const
    {
        std::string full = "bash -c " + shq("set -o pipefail; " + cmd) + " 2>&1";
        ShellRun r;
        FILE *p = popen(full.c_str(), "r");
        if (!p)
            return r;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            r.out.append(buf, n);
        int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }

    // Makes a folder below the scratch folder and returns its path.
    std::string dir(const std::string &name) const
    {
        std::string p = file(name);
        mkdir(p.c_str(), 0755);
        return p;
    }

    // An archive file of the entries named (relative to `from`).
    ShellRun archive(const std::string &from, const std::string &names, const std::string &archive,
                     const std::string &extra = "") const
    {
        return sh("cd " + shq(from) + " && " + qel_ + " -cF " + extra + " -f " +
                  shq(archive) + " " + names);
    }

    // Extracts an archive file into `into` with the given options.
    ShellRun extract(const std::string &archive, const std::string &into,
                     const std::string &opts = "") const
    {
        return sh("cd " + shq(into) + " && " + qel_ + " -xF " + opts + " -f " +
                  shq(archive));
    }

  private:
    std::string env_, qel_;
};

// The user nobody, for runs without root's rights; null where a test
// cannot run as that user (becoming another user needs root), `why` then
// saying so.
inline const struct passwd *user_nobody(std::string *why)
{
    const struct passwd *pw = geteuid() == 0 ? getpwnam("nobody") : nullptr;
    if (pw == nullptr)
        *why = geteuid() != 0 ? "running as another user needs root" : "no user nobody";
    return pw;
}

// The engine as another user runs it, its logs in `logs` (a folder that
// user may write), for use in that user's commands.
inline std::string qel_logging_to(const std::string &logs)
{
    return "env QELEXECLOG=" + shq(logs + "/execlog") + " QELREMOVELOG=" + shq(logs + "/removelog") +
           " QELTMPDIR=" + shq(logs) + " " + shq(QEL_BINARY);
}

// Runs a shell command as another user (no supplementary groups), its
// output and errors together.
inline ShellRun sh_as(uid_t uid, gid_t gid, const std::string &cmd)
{
    ShellRun r;
    int fds[2];
    if (pipe(fds) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(126);
        execl("/bin/bash", "bash", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        r.out.append(buf, size_t(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A large file between two small ones ("a.txt", "big" of 8 MiB, "z.txt"
// holding "first" and "never"), for a signal that falls in the middle of
// the large one; its content is returned.
inline std::string write_large_between_small(const std::string &dir)
{
    write_file(dir + "/a.txt", "first");
    std::string big(8 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 4096)
        big[i] = char('A' + (i / 4096) % 26);
    write_file(dir + "/big", big);
    write_file(dir + "/z.txt", "never");
    return big;
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}

// The words put before an engine's command that have the test library play
// the file system's answers by `rules` (one a line), written to rules_file.
inline std::string played_by(const std::string &rules_file, const std::string &rules)
{
    write_file(rules_file, rules);
    return "env QEL_SWAP_RULES=" + shq(rules_file) + " LD_PRELOAD=" + shq(QEL_SWAP_NAMES) + " ";
}
