// Runs the qel binary in a child process, under any start-up name, and
// captures what it prints. Every run gets its own scratch folder and its own
// execution log there, so no test touches the machine's logs.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

struct QelRun {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out, err;
};

class ScratchDir {
  public:
    ScratchDir()
    {
        char tmpl[] = "/tmp/qeltest.XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~ScratchDir()
    {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Whether files in dir can carry user extended attributes (the Mac
// attributes live there); tmpfs, for one, may refuse them.
inline bool user_attributes_work(const std::string &dir)
{
    std::string probe = dir + "/.xattr-probe";
    write_file(probe, "");
    bool ok = setxattr(probe.c_str(), "user.qel.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    return ok;
}

// One run of an engine: what run_qel takes, and where it may differ from
// the plain case (another build of the engine, another working folder).
struct QelCall {
    std::vector<std::string> args;
    std::vector<std::string> env_extra;
    std::string name = "qel";
    std::string input;
    std::string binary = QEL_BINARY;  // another build gets its links in a folder of its own
    std::string cwd;                  // the scratch folder when empty
};

inline QelRun run_engine(const ScratchDir &dir, const QelCall &call);

// Runs qel started as `name` (a link to the binary in the scratch folder)
// with the arguments, extra environment entries and standard input.
inline QelRun run_qel(const ScratchDir &dir, const std::vector<std::string> &args,
                      const std::vector<std::string> &env_extra = {},
                      const std::string &name = "qel", const std::string &input = "")
{
    QelCall call;
    call.args = args;
    call.env_extra = env_extra;
    call.name = name;
    call.input = input;
    return run_engine(dir, call);
}

inline QelRun run_engine(const ScratchDir &dir, const QelCall &call)
{
    const auto &args = call.args;
    const auto &env_extra = call.env_extra;
    const std::string &name = call.name;
    const std::string &input = call.input;
    std::string prog = dir.file(name);
    if (call.binary != QEL_BINARY) {
        std::string links = dir.file("." + call.binary.substr(call.binary.rfind('/') + 1));
        mkdir(links.c_str(), 0755);
        prog = links + "/" + name;
    }
    struct stat st;
    if (lstat(prog.c_str(), &st) != 0 && symlink(call.binary.c_str(), prog.c_str()) != 0)
        return {};
    std::string in_path = dir.file(".stdin"), out_path = dir.file(".stdout"),
                err_path = dir.file(".stderr");
    write_file(in_path, input);

    std::vector<std::string> env_text;
    bool has_log = false;
    for (const auto &e : env_extra)
        has_log = has_log || e.rfind("QELEXECLOG=", 0) == 0;
    for (char **e = environ; *e; e++) {
        std::string s = *e;
        if (s.rfind("QEL", 0) == 0 || s.rfind("USEOLDMESSAGES=", 0) == 0)
            continue;  // the caller's own engine settings must not leak in
        bool replaced = false;  // by an entry of the run's own (SHELL, HOME, ...)
        for (const auto &x : env_extra)
            replaced = replaced || x.substr(0, x.find('=') + 1) == s.substr(0, s.find('=') + 1);
        if (!replaced)
            env_text.push_back(s);
    }
    if (!has_log)
        env_text.push_back("QELEXECLOG=" + dir.file("execlog"));
    for (const auto &e : env_extra)
        env_text.push_back(e);

    std::vector<char *> argv{prog.data()};
    std::vector<std::string> args_copy = args;
    for (auto &a : args_copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, (call.cwd.empty() ? dir.path() : call.cwd).c_str());
    pid_t pid;
    QelRun r;
    if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
        int ws = 0;
        waitpid(pid, &ws, 0);
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

// Whether the signal is in one of the masks of a process's status text
// ("SigCgt:", "SigPnd:", ...).
inline bool in_signal_mask(const std::string &status, const std::string &field, int sig)
{
    size_t at = status.find(field);
    if (at == std::string::npos)
        return false;
    unsigned long long mask = strtoull(status.c_str() + at + field.size(), nullptr, 16);
    return (mask >> (sig - 1)) & 1;
}

inline std::string status_of(pid_t pid)
{
    return read_file("/proc/" + std::to_string(pid) + "/status");
}

// Whether the process has a handler of its own for the signal (it is past
// the start-up that installs them).
inline bool catches(pid_t pid, int sig)
{
    return in_signal_mask(status_of(pid), "SigCgt:", sig);
}

// Whether the signal waits to be delivered to the process, to one of its
// threads or to the whole process.
inline bool signal_pending(pid_t pid, int sig)
{
    const std::string status = status_of(pid);
    return in_signal_mask(status, "SigPnd:", sig) || in_signal_mask(status, "ShdPnd:", sig);
}

// A generous bound for a run to end: an engine still there after it hangs.
constexpr int hang_seconds = 60;

// Waits for pid up to the hang bound; a process still there is killed and
// its status is left at -1.
inline int wait_or_kill(pid_t pid, const std::function<void()> &meanwhile = {})
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(hang_seconds);
    int ws = 0;
    while (waitpid(pid, &ws, WNOHANG) == 0) {
        if (meanwhile)
            meanwhile();
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &ws, 0);
            return -1;
        }
        usleep(2000);
    }
    return ws;
}

// The state of the process's first thread, which runs the pass: 'R'
// running or ready to, 'S' asleep in a wait, 'Z' ended; '\0' when gone.
inline char state_of(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    return at != std::string::npos && at + 2 < stat.size() ? stat[at + 2] : '\0';
}

// Whether the pass is asleep in a wait: for its input, its output, a
// thread of its own.
inline bool asleep(pid_t pid)
{
    return state_of(pid) == 'S';
}

// Built with ThreadSanitizer (the tests and the engine alike), a process
// gets its signals through the sanitizer's runtime: one that lands while
// the process runs is held until its next intercepted call, and now and
// then one held so is lost there (about one in fifty under load, none
// without the sanitizer). A signal that lands in a wait goes through at
// once. The tests that must see a signal arrive send it to a process
// asleep in its wait; one sent at any moment is sent again where a
// sanitized engine is left waiting.
#if defined(__SANITIZE_THREAD__)
constexpr bool signals_held_by_sanitizer = true;
#else
constexpr bool signals_held_by_sanitizer = false;
#endif

inline std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        lines.push_back(line);
    return lines;
}
