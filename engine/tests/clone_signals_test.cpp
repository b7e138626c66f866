// Signals at any moment of the clone pipe: each side ends with its message
// and status, nothing hangs, and what the target holds is whole or named.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "pipe_run.h"

namespace {

namespace fs = std::filesystem;

struct Entry {
    std::string content;
    mode_t mode;
};

// A source tree with threads in play on both sides: folders of small files
// (the writer and reader threads take them) and a few files of several MiB
// (read and written behind the pass).
std::map<std::string, Entry> make_tree(const std::string &root)
{
    std::map<std::string, Entry> tree;
    std::mt19937 gen(7);
    auto add = [&](const std::string &name, std::string content, mode_t mode) {
        write_file(root + "/" + name, content);
        chmod((root + "/" + name).c_str(), mode);
        tree[name] = {std::move(content), mode};
    };
    for (int d = 0; d < 15; d++) {
        std::string dir = "d" + std::to_string(d);
        mkdir((root + "/" + dir).c_str(), 0755);
        for (int f = 0; f < 100; f++) {
            std::string text(200 + gen() % 3000, 'a');
            for (char &c : text)
                c = char('a' + gen() % 26);
            add(dir + "/f" + std::to_string(f), text, f % 3 ? 0644 : 0600);
        }
    }
    for (int b = 0; b < 2; b++) {
        std::string big((3 + b) << 20, '\0');
        for (size_t i = 0; i < big.size(); i += 512)
            big[i] = char(gen());
        add("big" + std::to_string(b), big, 0640);
    }
    return tree;
}

// The regular files below a target folder: each one's name from there,
// its path and its status.
struct TargetFile {
    std::string name, path;
    struct stat st;
};
std::vector<TargetFile> files_below(const std::string &dst)
{
    std::vector<TargetFile> files;
    for (const auto &e : fs::recursive_directory_iterator(dst)) {
        if (!e.is_regular_file())
            continue;
        TargetFile f{e.path().string().substr(dst.size() + 1), e.path().string(), {}};
        lstat(f.path.c_str(), &f.st);
        files.push_back(std::move(f));
    }
    return files;
}

// What is wrong with the target: a file there that is not the source's
// whole file with its mode, and that no message of the extract side names.
std::vector<std::string> not_whole(const std::string &dst, const std::map<std::string, Entry> &src,
                                   const std::string &messages)
{
    std::vector<std::string> bad;
    for (const TargetFile &f : files_below(dst)) {
        auto at = src.find(f.name);
        bool whole = at != src.end() && (f.st.st_mode & 07777) == at->second.mode &&
                     read_file(f.path) == at->second.content;
        bool named = messages.find("\"./" + f.name + "\": ") != std::string::npos ||
                     messages.find("\"" + f.name + "\": ") != std::string::npos;
        if (!whole && !named)
            bad.push_back(f.name);
    }
    return bad;
}

struct Side {
    pid_t pid = -1;
    int status = -1;  // wait status
    std::string err;
};

// Spawns qel in `cwd` with the descriptors given and `env` added to its
// environment, without a terminal and with the default handling of every
// signal; on one processor when asked.
pid_t spawn_qel(const std::vector<std::string> &args, const std::string &cwd, int in, int out,
                int err, const std::string &log, bool one_cpu,
                std::vector<std::string> env = {})
{
    std::vector<std::string> a = {"qel"};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    env.push_back("QELEXECLOG=" + log);
    env.push_back("PATH=/usr/bin:/bin");
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETSIGMASK);
    // The child takes the spawning thread's processors.
    cpu_set_t old, one;
    sched_getaffinity(0, sizeof old, &old);
    if (one_cpu) {
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &old)) {
                CPU_SET(c, &one);
                break;
            }
        sched_setaffinity(0, sizeof one, &one);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, QEL_BINARY, &fa, &attr, argv.data(), envp.data()) != 0)
        pid = -1;
    if (one_cpu)
        sched_setaffinity(0, sizeof old, &old);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Whether the process has ended (it is not waited for yet).
bool ended(pid_t pid)
{
    char state = state_of(pid);
    return state == '\0' || state == 'Z' || state == 'X';
}

// Waits until `holds` does, up to the hang bound; whether it did.
bool wait_until(const std::function<bool()> &holds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(hang_seconds);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        usleep(1000);
    }
    return true;
}

const char *message_of(int sig)
{
    switch (sig) {
    case SIGINT: return "[E159] error - received interrupt signal (SIGINT)";
    case SIGTERM: return "[E157] error - received terminate signal (SIGTERM)";
    case SIGQUIT: return "[E158] error - received quit signal (SIGQUIT)";
    default: return "?";
    }
}

bool exited_with(int ws, int code)
{
    return ws != -1 && WIFEXITED(ws) && WEXITSTATUS(ws) == code;
}

std::string describe(int ws)
{
    if (ws == -1)
        return "hung";
    if (WIFEXITED(ws))
        return "exit " + std::to_string(WEXITSTATUS(ws));
    return "signal " + std::to_string(WTERMSIG(ws));
}

struct Plan {
    int sig[2];        // per side (create, extract); 0: not signalled
    long delay_us[2];
    bool one_cpu;
};

// One run of the pipe with its signals; the problems found, empty when it
// ended as it must.
std::vector<std::string> run_once(const std::string &src, const std::map<std::string, Entry> &tree,
                                  const std::string &work, const Plan &plan,
                                  bool *any_told = nullptr)
{
    std::vector<std::string> problems;
    std::string dst = work + "/dst";
    mkdir(dst.c_str(), 0755);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return {"no pipe"};
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    int cerr = open((work + "/c.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int xout = open((work + "/x.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Side side[2];
    side[0].pid = spawn_qel({"-camF", "-b", "16k", "."}, src, null, p[1], cerr, work + "/c.log",
                            plan.one_cpu);
    side[1].pid = spawn_qel({"-xjvvvvvvvvvF", "-b", "64k", "-ua"}, dst, p[0], xout, xout,
                            work + "/x.log", plan.one_cpu);
    close(p[0]);
    close(p[1]);
    close(null);
    close(cerr);
    close(xout);
    if (side[0].pid < 0 || side[1].pid < 0)
        return {"not started"};

    // Each side gets its signal at its moment unless it has ended by then
    // (a process not yet waited for may have ended: then the signal is
    // lost, and the side counts as finished before it).
    std::thread senders[2];
    for (int s = 0; s < 2; s++)
        if (plan.sig[s])
            senders[s] = std::thread([&, s] {
                // The moments are counted from when the engine has its
                // handlers: before that the system ends it by itself.
                while (!catches(side[s].pid, plan.sig[s]) && !ended(side[s].pid))
                    usleep(500);
                usleep(useconds_t(plan.delay_us[s]));
                kill(side[s].pid, plan.sig[s]);
            });
    for (auto &t : senders)
        if (t.joinable())
            t.join();
    for (auto &sd : side)
        sd.status = wait_or_kill(sd.pid);
    side[0].err = read_file(work + "/c.err");
    side[1].err = read_file(work + "/x.out");

    const char *names[2] = {"create", "extract"};
    for (int s = 0; s < 2; s++) {
        const Side &sd = side[s];
        std::string who = names[s];
        if (sd.status == -1) {
            problems.push_back(who + " side hung");
            continue;
        }
        bool told = plan.sig[s] && sd.err.find(message_of(plan.sig[s])) != std::string::npos;
        if (told && any_told)
            *any_told = true;
        if (told && count_of(sd.err, message_of(plan.sig[s])) != 1)
            problems.push_back(who + ": its message more than once");
        bool piped = s == 0 && WIFSIGNALED(sd.status) && WTERMSIG(sd.status) == SIGPIPE;
        // The other side ended first without finishing: a reader gone ends
        // the writer by the broken pipe (also one finishing its entry after
        // an interrupt), and a writer gone cuts the reader's archive short.
        bool other_failed = !exited_with(side[1 - s].status, 0);
        bool cut = other_failed && (s == 0 ? piped || exited_with(sd.status, 2)
                                           : exited_with(sd.status, 1) || exited_with(sd.status, 2));
        if (exited_with(sd.status, 0) || (told && exited_with(sd.status, 2)) ||
            (told && piped && other_failed) || (!told && cut))
            continue;
        problems.push_back(who + ": " + describe(sd.status) + (told ? " after" : " without") +
                           " its message (" + describe(side[1 - s].status) +
                           " on the other side)");
    }
    for (const auto &name : not_whole(dst, tree, side[1].err))
        problems.push_back("not whole and not named: " + name);
    if (!problems.empty()) {
        std::ostringstream why;
        why << "signals " << plan.sig[0] << "@" << plan.delay_us[0] << "us, " << plan.sig[1]
            << "@" << plan.delay_us[1] << "us" << (plan.one_cpu ? ", one processor" : "")
            << "; create: " << describe(side[0].status) << "; extract: "
            << describe(side[1].status) << "\n--- create\n"
            << side[0].err.substr(0, 2000) << "\n--- extract (end)\n"
            << side[1].err.substr(side[1].err.size() > 3000 ? side[1].err.size() - 3000 : 0);
        problems.push_back(why.str());
    }
    fs::remove_all(dst);
    return problems;
}

TEST(CloneSignals, InterruptAndTerminateAtAnyMomentOfThePipe)
{
    PipeScratch s;
    std::string src = s.dir("src");
    auto tree = make_tree(src);

    // How long a whole run takes here: the signals fall within it.
    std::string first = s.dir("first");
    auto t0 = std::chrono::steady_clock::now();
    auto clean = run_once(src, tree, first, {{0, 0}, {0, 0}, false});
    long whole_us = long(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - t0)
                             .count());
    ASSERT_TRUE(clean.empty()) << clean.back();

    unsigned seed = unsigned(std::random_device{}());
    constexpr int WORKERS = 4, RUNS_EACH = 50;
    std::mutex lock;
    std::vector<std::string> failures;
    std::atomic<int> told{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; w++)
        workers.emplace_back([&, w] {
            std::mt19937 gen(seed + unsigned(w));
            std::string work = s.dir("w" + std::to_string(w));
            for (int r = 0; r < RUNS_EACH; r++) {
                Plan plan{};
                // Both sides, as the clone tool's cancel does, or one alone.
                int who = int(gen() % 4);
                for (int side = 0; side < 2; side++) {
                    if (who == side)
                        continue;
                    plan.sig[side] = gen() % 2 ? SIGINT : SIGTERM;
                    plan.delay_us[side] = long(gen() % uint32_t(whole_us + 1));
                }
                plan.one_cpu = gen() % 5 == 0;
                bool any_told = false;
                auto problems = run_once(src, tree, work, plan, &any_told);
                told += any_told;
                std::lock_guard<std::mutex> hold(lock);
                for (auto &p : problems)
                    failures.push_back("run " + std::to_string(w) + "." + std::to_string(r) +
                                       ": " + p);
            }
        });
    for (auto &t : workers)
        t.join();
    // Most runs end by a signal; the test would prove nothing otherwise.
    EXPECT_GT(told.load(), 0);
    std::string shown;
    for (size_t i = 0; i < failures.size() && i < 8; i++)
        shown += failures[i] + "\n";
    EXPECT_TRUE(failures.empty()) << "seed " << seed << ", whole run " << whole_us << " us, "
                                  << failures.size() << " problems; the first:\n"
                                  << shown;
}

// An archive that stops coming in the middle of a large file, or a reader
// that stops taking the archive: a terminating signal still ends the run,
// with its message, and the file half written is named, never left without
// its mode as though it were whole.
TEST(CloneSignals, TerminationEndsARunWhoseDataStall)
{
    PipeScratch s;
    std::string src = s.dir("src");
    std::string big = write_large_between_small(src);
    chmod((src + "/big").c_str(), 0640);
    std::string arch = s.file("arch");
    ASSERT_EQ(s.archive(src, "./a.txt ./big ./z.txt", arch, "-b 16k").status, 0);
    std::string bytes = read_file(arch);

    struct Case {
        bool extracting;  // else creating into a pipe nobody reads
        int sig;
        bool one_cpu;
    } cases[] = {
        {true, SIGTERM, false}, {true, SIGTERM, true}, {true, SIGQUIT, false},
        {false, SIGTERM, false}, {false, SIGTERM, true},
    };
    for (const auto &c : cases) {
        std::string what = std::string(c.extracting ? "extract" : "create") + " " +
                           std::to_string(c.sig) + (c.one_cpu ? " one processor" : "");
        std::string dst = s.dir("dst");
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        int out = open(s.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_t pid;
        if (c.extracting)
            pid = spawn_qel({"-xvF", "-b", "16k", "-ua"}, dst, p[0], out, out, s.file("log"),
                            c.one_cpu);
        else
            pid = spawn_qel({"-cF", "-b", "16k", "."}, src, null, p[1], out, s.file("log"),
                            c.one_cpu);
        ASSERT_GT(pid, 0) << what;
        if (c.extracting) {
            // The archive up to the middle of the large file, then nothing.
            size_t part = 4 << 20;
            for (size_t done = 0; done < part;) {
                ssize_t n = write(p[1], bytes.data() + done, part - done);
                ASSERT_GT(n, 0) << what;
                done += size_t(n);
            }
            ASSERT_TRUE(wait_until([&] { return exists(dst + "/big"); })) << what;
        }
        // The signal comes once the data stall: the engine has taken all
        // the pipe held, or filled it, and waits.
        bool stalled = wait_until([&] {
            int queued = 0;
            ioctl(p[0], FIONREAD, &queued);
            return (c.extracting ? queued == 0 : queued >= 64 << 10) && asleep(pid);
        });
        ASSERT_TRUE(stalled) << what;
        kill(pid, c.sig);
        int ws = wait_or_kill(pid);
        close(p[0]);
        close(p[1]);
        close(null);
        close(out);
        std::string text = read_file(s.file("out"));
        ASSERT_NE(ws, -1) << what << ": hung\n" << text;
        EXPECT_TRUE(exited_with(ws, 2)) << what << ": " << describe(ws) << "\n" << text;
        EXPECT_EQ(count_of(text, message_of(c.sig)), 1) << what << "\n" << text;
        if (c.extracting) {
            EXPECT_EQ(read_file(dst + "/a.txt"), "first") << what;
            EXPECT_FALSE(exists(dst + "/z.txt")) << what;
            struct stat st;
            ASSERT_EQ(lstat((src + "/a.txt").c_str(), &st), 0);
            std::map<std::string, Entry> tree = {{"a.txt", {"first", st.st_mode & 07777}},
                                                 {"big", {big, 0640}}};
            EXPECT_TRUE(not_whole(dst, tree, text).empty()) << what << "\n" << text;
            // Named, with its mode: it does not pass for a finished file.
            EXPECT_NE(text.find("\"./big\": attention - file was truncated"), std::string::npos)
                << what << "\n" << text;
            ASSERT_EQ(lstat((dst + "/big").c_str(), &st), 0) << what;
            EXPECT_EQ(st.st_mode & 07777, 0640u) << what;
        }
        fs::remove_all(dst);
    }
}

// ---------------------------------------------------------------- extraction on a terminal

// The extract side as an operator runs it: on a terminal of its own (its own
// session with the terminal as its controlling one, so that a hangup counts
// and the engine's prompts go there). The test keeps the terminal's other
// side open, as a terminal window does, and reads it, so that nothing told
// there makes the engine wait.
struct OnTerminal {
    pid_t pid = -1;
    int master = -1;
};

OnTerminal spawn_on_terminal(const std::vector<std::string> &args, const std::string &cwd,
                             int in, int out, const std::vector<std::string> &env, bool one_cpu)
{
    OnTerminal t;
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
        if (m >= 0)
            close(m);
        return t;
    }
    fcntl(m, F_SETFL, O_NONBLOCK);
    std::vector<std::string> a = {"qel"};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (auto &arg : a)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> e = env;
    e.push_back("PATH=/usr/bin:/bin");
    for (auto &v : e)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    cpu_set_t cpus;
    sched_getaffinity(0, sizeof cpus, &cpus);
    if (one_cpu)
        for (int c = 0, kept = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &cpus) && kept++ > 0)
                CPU_CLR(c, &cpus);
    pid_t pid = fork();
    if (pid == 0) {
        // Only what is safe in the child of a process with threads, up to
        // the exec.
        setsid();
        int s = open(name, O_RDWR);
        if (s < 0)
            _exit(126);
        ioctl(s, TIOCSCTTY, 0);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        if (s > 2)
            close(s);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        sched_setaffinity(0, sizeof cpus, &cpus);
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; sig++)
            sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(QEL_BINARY, argv.data(), envp.data());
        _exit(127);
    }
    if (pid < 0) {
        close(m);
        return t;
    }
    t.pid = pid;
    t.master = m;
    return t;
}

// wait_or_kill for an engine on a terminal: what it tells there is read
// meanwhile. The terminal is closed once the engine has ended.
int wait_on_terminal(const OnTerminal &t, const std::function<void()> &meanwhile = {})
{
    char buf[4096];
    int ws = wait_or_kill(t.pid, [&] {
        while (read(t.master, buf, sizeof buf) > 0) {
        }
        if (meanwhile)
            meanwhile();
    });
    close(t.master);
    return ws;
}

// Writes an archive into a pipe from a thread of its own and closes the
// pipe; a stalled feed writes only its first `upto` bytes and keeps the
// pipe open, writing nothing more, until it is stopped.
class Feeder {
  public:
    Feeder(int fd, const std::string &data, size_t upto, bool stall)
        : thread_([this, fd, &data, upto, stall] { feed(fd, data, upto, stall); })
    {
    }
    ~Feeder()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

  private:
    void feed(int fd, const std::string &data, size_t upto, bool stall)
    {
        // A reader that ended makes the write fail, not the test end.
        sigset_t pipe_sig;
        sigemptyset(&pipe_sig);
        sigaddset(&pipe_sig, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);
        for (size_t done = 0; done < upto;) {
            ssize_t n = write(fd, data.data() + done, upto - done);
            if (n <= 0)
                break;
            done += size_t(n);
        }
        if (stall) {
            std::unique_lock<std::mutex> hold(lock_);
            changed_.wait(hold, [this] { return stopping_; });
        }
        close(fd);
    }

    std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::thread thread_;
};

// Where the extract side takes its archive from.
enum class Input { Pipe, StalledPipe, ClonePipe, DoubleBuffered, Volumes, Remote, Compressed };

const char *input_name(Input in)
{
    switch (in) {
    case Input::Pipe: return "pipe";
    case Input::StalledPipe: return "stalled pipe";
    case Input::ClonePipe: return "clone pipe";
    case Input::DoubleBuffered: return "-xD";
    case Input::Volumes: return "volumes";
    case Input::Remote: return "remote";
    case Input::Compressed: return "compressed";
    }
    return "?";
}

// The archives of one source tree, one of each kind.
struct Archives {
    std::string src, plain, compressed, qeltab;
    std::vector<std::string> volumes;
};

// What a terminating signal on the extract side's terminal tells.
const char *terminal_message_of(int sig)
{
    switch (sig) {
    case SIGHUP: return "[E160] error - received hangup signal (SIGHUP)";
    default: return message_of(sig);
    }
}

struct XRun {
    Input input;
    int sig;  // 0: none
    long delay_us;
    bool one_cpu;
    size_t stall_at;  // the bytes a stalled feed writes
};

// Every file on the target that is not its source's whole file (contents,
// mode, owner, modification time) and that no message of the extract side
// names; and every file whose contents are not what arrived of its source
// (a part of it from its start), named or not.
std::vector<std::string> left_wrong(const std::string &dst, const Archives &a,
                                    const std::map<std::string, Entry> &tree,
                                    const std::string &messages)
{
    std::vector<std::string> bad;
    for (const TargetFile &f : files_below(dst)) {
        const std::string &name = f.name;
        const struct stat &st = f.st;
        std::string got = read_file(f.path);
        bool named = messages.find("\"./" + name + "\": ") != std::string::npos;
        auto at = tree.find(name);
        if (at == tree.end()) {
            if (!named)
                bad.push_back("not in the source and not named: " + name);
            continue;
        }
        const std::string &want = at->second.content;
        if (got.size() > want.size() || want.compare(0, got.size(), got) != 0) {
            bad.push_back("not what arrived: " + name + " (" + std::to_string(got.size()) +
                          " of " + std::to_string(want.size()) + " bytes)" +
                          (named ? ", named" : ""));
            continue;
        }
        struct stat from;
        lstat((a.src + "/" + name).c_str(), &from);
        bool whole = got.size() == want.size() && (st.st_mode & 07777) == at->second.mode &&
                     st.st_uid == from.st_uid && st.st_gid == from.st_gid &&
                     st.st_mtime == from.st_mtime;
        if (!whole && !named)
            bad.push_back("not whole and not named: " + name + " (" +
                          std::to_string(got.size()) + " of " + std::to_string(want.size()) +
                          " bytes, mode " + std::to_string(st.st_mode & 07777) + ")");
    }
    return bad;
}

// One extraction of the input kind with its signal; the problems found.
std::vector<std::string> extract_once(const Archives &a, const std::map<std::string, Entry> &tree,
                                      const std::string &plain_bytes,
                                      const std::string &compressed_bytes,
                                      const std::string &work, const XRun &r,
                                      long *took_us = nullptr)
{
    std::string dst = work + "/dst";
    fs::remove_all(dst);
    mkdir(dst.c_str(), 0755);
    std::string out_path = work + "/x.out";
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    std::vector<std::string> env = {"QELEXECLOG=" + work + "/x.log"};
    std::vector<std::string> args = {"-xvF", "-b", "16k", "-ua"};
    int in = null;
    int p[2] = {-1, -1};
    pid_t creator = -1;
    std::unique_ptr<Feeder> feeder;
    switch (r.input) {
    case Input::Pipe:
    case Input::StalledPipe:
    case Input::Compressed:
    case Input::ClonePipe: {
        if (pipe2(p, O_CLOEXEC) != 0)
            return {"no pipe"};
        in = p[0];
        if (r.input == Input::ClonePipe) {
            creator = spawn_qel({"-camF", "-b", "16k", "."}, a.src, null, p[1], null,
                                work + "/c.log", r.one_cpu);
            close(p[1]);
            args = {"-xjvvvvvvvvvF", "-b", "64k", "-ua"};
        } else {
            const std::string &bytes = r.input == Input::Compressed ? compressed_bytes : plain_bytes;
            bool stall = r.input == Input::StalledPipe;
            feeder = std::make_unique<Feeder>(p[1], bytes, stall ? r.stall_at : bytes.size(),
                                              stall);
        }
        break;
    }
    case Input::DoubleBuffered:
        args.insert(args.end(), {"-D", "-f", a.plain});
        break;
    case Input::Volumes:
        for (const auto &v : a.volumes)
            args.insert(args.end(), {"-f", v});
        break;
    case Input::Remote:
        args.insert(args.end(), {"-f", "localhost:" + a.plain});
        env.push_back("QELTAB=" + a.qeltab);
        break;
    }
    OnTerminal t = spawn_on_terminal(args, dst, in, out, env, r.one_cpu);
    if (p[0] >= 0)
        close(p[0]);
    close(null);
    close(out);
    if (t.pid < 0)
        return {"not started"};
    // The moments are counted from when the engine has its handlers.
    while (!catches(t.pid, SIGTERM) && !ended(t.pid))
        usleep(500);
    auto t0 = std::chrono::steady_clock::now();
    auto sent = std::chrono::steady_clock::now();
    if (r.sig) {
        usleep(useconds_t(r.delay_us));
        if (!ended(t.pid))
            kill(t.pid, r.sig);
        sent = std::chrono::steady_clock::now();
    }
    // A sanitized engine may lose a signal that lands while it runs (see
    // signals_held_by_sanitizer): one left waiting on a stalled pipe gets
    // it again.
    std::function<void()> again;
    if (signals_held_by_sanitizer && r.sig && r.input == Input::StalledPipe)
        again = [&] {
            if (std::chrono::steady_clock::now() - sent > std::chrono::seconds(5) && asleep(t.pid)) {
                kill(t.pid, r.sig);
                sent = std::chrono::steady_clock::now();
            }
        };
    int ws = wait_on_terminal(t, again);
    if (took_us)
        *took_us = long(std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count());
    feeder.reset();
    if (creator > 0) {
        kill(creator, SIGTERM);
        wait_or_kill(creator);
    }
    std::string text = read_file(out_path);

    std::vector<std::string> problems;
    bool told = r.sig && text.find(terminal_message_of(r.sig)) != std::string::npos;
    if (ws == -1)
        problems.push_back("hung");
    else if (told && count_of(text, terminal_message_of(r.sig)) != 1)
        problems.push_back("its message more than once");
    else if (told ? !exited_with(ws, 2) : !exited_with(ws, 0))
        problems.push_back(describe(ws) + (told ? " after" : " without") + " its message");
    else if (!told && r.input == Input::StalledPipe)
        problems.push_back("a stalled run ended without its signal");
    for (const auto &b : left_wrong(dst, a, tree, text))
        problems.push_back(b);
    if (!problems.empty()) {
        std::ostringstream why;
        why << input_name(r.input) << ", signal " << r.sig << " at " << r.delay_us << " us"
            << (r.input == Input::StalledPipe ? ", stalled at " + std::to_string(r.stall_at) : "")
            << (r.one_cpu ? ", one processor" : "") << ": " << describe(ws)
            << "\n--- extract side (end)\n"
            << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
        problems.push_back(why.str());
    }
    return problems;
}

// Whatever input the extract side reads, a terminating signal at any moment
// ends the run with its message and status 2, and every file it leaves on
// the target that is not its source's whole file is named; what a file
// holds is always what arrived of it.
TEST(CloneSignals, ATerminationNamesWhatExtractionLeftShortFromEveryInput)
{
    PipeScratch s;
    Archives a;
    a.src = s.dir("src");
    auto tree = make_tree(a.src);
    // Archived times far from the run's own, so that a file left with the
    // time of its extraction shows.
    for (const auto &e : tree) {
        struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (a.src + "/" + e.first).c_str(), old, 0), 0);
    }
    a.plain = s.file("arch");
    a.compressed = s.file("zarch");
    ASSERT_EQ(s.archive(a.src, ".", a.plain, "-b 16k").status, 0);
    ASSERT_EQ(s.archive(a.src, ".", a.compressed, "-Z -b 16k").status, 0);
    std::string names;
    for (int v = 0; v < 16; v++)
        names += " -f " + shq(s.file("vol" + std::to_string(v)));
    ShellRun vols = s.sh("cd " + shq(a.src) + " && " + s.qel() + " -cF -b 16k -s 2m" + names + " .");
    ASSERT_EQ(vols.status, 0) << vols.out;
    for (int v = 0; v < 16; v++)
        if (exists(s.file("vol" + std::to_string(v))))
            a.volumes.push_back(s.file("vol" + std::to_string(v)));
    ASSERT_GT(a.volumes.size(), 2u);
    std::string plain_bytes = read_file(a.plain);
    std::string compressed_bytes = read_file(a.compressed);
    ASSERT_LT(compressed_bytes.size(), plain_bytes.size());

    std::vector<Input> inputs = {Input::Pipe,    Input::StalledPipe, Input::ClonePipe,
                                 Input::DoubleBuffered, Input::Volumes, Input::Compressed};
    const char *rmt = "/usr/sbin/rmt";
    if (access(rmt, X_OK) == 0) {
        inputs.push_back(Input::Remote);
        a.qeltab = "localhost:" + a.plain + " rmtsh=" + std::string(QEL_SOURCE_DIR) +
                   "/tools/localrsh rmtsvr=" + rmt;
    } else {
        std::cout << "[ NOTE ] no " << rmt << ": remote archives left out\n";
    }

    // How long each input takes to extract whole here (the quicker of two
    // runs, the first may find the caches cold): the signals fall within
    // that. A run without a signal must leave the whole tree.
    std::map<Input, long> whole_us;
    std::string first = s.dir("first");
    for (Input in : inputs) {
        if (in == Input::StalledPipe)
            continue;
        for (int i = 0; i < 2; i++) {
            long took = 0;
            auto clean = extract_once(a, tree, plain_bytes, compressed_bytes, first,
                                      {in, 0, 0, false, 0}, &took);
            ASSERT_TRUE(clean.empty()) << input_name(in) << ": " << clean.back();
            whole_us[in] = i == 0 ? took : std::min(whole_us[in], took);
        }
    }
    whole_us[Input::StalledPipe] = whole_us[Input::Pipe];

    unsigned seed = unsigned(std::random_device{}());
    std::mt19937 gen(seed);
    const int sigs[] = {SIGTERM, SIGHUP, SIGQUIT};
    constexpr int RUNS_EACH = 4;  // per input and signal
    std::vector<XRun> plan;
    for (Input in : inputs)
        for (int sig : sigs)
            for (int i = 0; i < RUNS_EACH; i++) {
                XRun r{in, sig, long(gen() % uint32_t(whole_us[in] + 1)), gen() % 5 == 0, 0};
                if (in == Input::StalledPipe)
                    r.stall_at = gen() % plain_bytes.size();
                plan.push_back(r);
            }
    std::shuffle(plan.begin(), plan.end(), gen);

    constexpr int WORKERS = 4;
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::vector<std::string> failures;
    std::map<Input, int> told;
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; w++)
        workers.emplace_back([&, w] {
            std::string work = s.dir("x" + std::to_string(w));
            for (size_t i; (i = next++) < plan.size();) {
                // A signal that came after the end (the run was quicker than
                // the clean ones, as a sanitized engine under load can be)
                // is sent again, sooner.
                std::vector<std::string> problems;
                bool was_told = false;
                for (int attempt = 0; attempt < 4 && problems.empty() && !was_told; attempt++) {
                    if (attempt > 0)
                        plan[i].delay_us /= 4;
                    problems = extract_once(a, tree, plain_bytes, compressed_bytes, work, plan[i]);
                    was_told = count_of(read_file(work + "/x.out"), terminal_message_of(plan[i].sig)) > 0;
                }
                std::lock_guard<std::mutex> hold(lock);
                told[plan[i].input] += was_told;
                for (auto &p : problems)
                    failures.push_back("run " + std::to_string(i) + ": " + p);
            }
        });
    for (auto &t : workers)
        t.join();
    // Signals that all came after the end would prove nothing.
    for (Input in : inputs)
        EXPECT_GT(told[in], 0) << input_name(in) << ", seed " << seed;
    std::string shown;
    for (size_t i = 0; i < failures.size() && i < 8; i++)
        shown += failures[i] + "\n";
    EXPECT_TRUE(failures.empty()) << "seed " << seed << ", " << failures.size()
                                  << " problems; the first:\n"
                                  << shown;
}

// A resource fork is stored once its metadata item is read to its end. The
// archive stops coming in the middle of the item of a file whose data are
// in: a termination leaves the file without its fork, and names the fork.
TEST(CloneSignals, AForkLeftUnrestoredByATerminationIsNamed)
{
    PipeScratch s;
    if (!user_attributes_work(s.path()))
        GTEST_SKIP() << "no user extended attributes in " << s.path();
    std::string src = s.dir("src");
    std::mt19937 gen(5);
    std::string fork(4000, '\0');
    for (char &c : fork)
        c = char('A' + gen() % 26);
    std::string data(3000, 'd');
    write_file(src + "/f", data);
    ASSERT_EQ(setxattr((src + "/f").c_str(), "user.qel.rsrc", fork.data(), fork.size(), 0), 0);

    // A first file of the size that puts the item (3 blocks of 2 KiB) across
    // the end of an extraction buffer (16 KiB), beginning late in it: the
    // buffer that holds the file's data holds the item's start too.
    constexpr size_t BLOCK = 2048, BUFFER = 16 << 10, PAYLOAD_AT = 384;
    std::string arch = s.file("arch"), bytes;
    size_t cut = 0;
    for (size_t pad = 0; pad < 24 && cut == 0; pad++) {
        write_file(src + "/pad", std::string(1000 + pad * 1792, 'p'));
        unlink(arch.c_str());
        ASSERT_EQ(s.archive(src, "./pad ./f", arch, "-b 16k").status, 0);
        bytes = read_file(arch);
        size_t at = bytes.find(fork.substr(0, 64));
        ASSERT_NE(at, std::string::npos);
        size_t first = (at - PAYLOAD_AT) / BLOCK;
        size_t per_buffer = BUFFER / BLOCK;
        if (first % per_buffer >= per_buffer - 2)
            cut = (first / per_buffer + 1) * BUFFER;
    }
    ASSERT_NE(cut, 0u) << "no first file size puts the item across a buffer's end";

    std::string dst = s.dir("dst");
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    int out = open(s.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = spawn_qel({"-xvF", "-b", "16k", "-ua"}, dst, p[0], out, out, s.file("log"), false);
    close(p[0]);
    close(out);
    ASSERT_GT(pid, 0);
    int ws;
    {
        Feeder feed(p[1], bytes, cut, true);
        // Once the file's data are in, the next place the engine looks for a
        // signal is in the middle of the item, where its input stalls.
        struct stat st;
        while (!ended(pid) && (lstat((dst + "/f").c_str(), &st) != 0 ||
                               size_t(st.st_size) < data.size() || !asleep(pid)))
            usleep(2000);
        kill(pid, SIGTERM);
        ws = wait_or_kill(pid);
    }
    std::string text = read_file(s.file("out"));
    ASSERT_NE(ws, -1) << "hung\n" << text;
    EXPECT_TRUE(exited_with(ws, 2)) << describe(ws) << "\n" << text;
    EXPECT_EQ(read_file(dst + "/f"), data);
    EXPECT_EQ(getxattr((dst + "/f").c_str(), "user.qel.rsrc", nullptr, 0), -1);
    EXPECT_NE(text.find("\"./f/..namedfork/rsrc\": attention - file was truncated"),
              std::string::npos)
        << text;
}

// An archive, written with 64 KiB buffers, of one 8 MiB file of random
// bytes with mode 0640: `big` gets its contents, `arch` its path.
void archive_one_big_file(PipeScratch &s, std::string &big, std::string &arch)
{
    std::string src = s.dir("src");
    std::mt19937 gen(11);
    big.assign(8 << 20, '\0');
    for (char &c : big)
        c = char(gen());
    write_file(src + "/big", big);
    chmod((src + "/big").c_str(), 0640);
    arch = s.file("arch");
    ASSERT_EQ(s.archive(src, "./big", arch, "-b 64k").status, 0);
}

// A run that ends while the writing of a large file has fallen behind the
// reading of its archive (a slow disk): the file holds what arrived of it,
// and nothing else, and is named.
TEST(SlowTarget, ATerminationLeavesTheFileInHandWithOnlyWhatArrived)
{
    PipeScratch s;
    std::string big, arch;
    ASSERT_NO_FATAL_FAILURE(archive_one_big_file(s, big, arch));

    // The signal comes while more of the file is still to be read than the
    // writing thread holds (2 MiB).
    struct Case {
        int sig;
        size_t written;  // of the file when the signal comes
    } cases[] = {{SIGTERM, 1 << 20}, {SIGQUIT, 3 << 20}, {SIGTERM, 5 << 20}};
    for (const auto &c : cases) {
        std::string what = std::to_string(c.sig) + " at " + std::to_string(c.written);
        std::string dst = s.dir("dst");
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        int out = open(s.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_t pid = spawn_qel({"-xvF", "-b", "64k", "-ua", "-f", arch}, dst, null, out, out,
                              s.file("log"), false, {"LD_PRELOAD=" QEL_SLOW_WRITES});
        close(null);
        close(out);
        ASSERT_GT(pid, 0) << what;
        struct stat st;
        while (!ended(pid) &&
               (lstat((dst + "/big").c_str(), &st) != 0 || size_t(st.st_size) < c.written))
            usleep(2000);
        kill(pid, c.sig);
        int ws = wait_or_kill(pid);
        std::string text = read_file(s.file("out"));
        ASSERT_NE(ws, -1) << what << ": hung\n" << text;
        EXPECT_TRUE(exited_with(ws, 2)) << what << ": " << describe(ws) << "\n" << text;
        EXPECT_EQ(count_of(text, message_of(c.sig)), 1) << what << "\n" << text;
        std::string got = read_file(dst + "/big");
        EXPECT_LT(got.size(), big.size()) << what;
        EXPECT_TRUE(got == big.substr(0, got.size()))
            << what << ": " << got.size() << " bytes, not all of them what arrived";
        EXPECT_NE(text.find("\"./big\": attention - file was truncated"), std::string::npos)
            << what << "\n" << text;
        ASSERT_EQ(lstat((dst + "/big").c_str(), &st), 0) << what;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << what;
        fs::remove_all(dst);
    }
}

// The writer of the archive dies in the middle of a large file while the
// writing of that file has fallen behind (a slow disk): the run ends on the
// cut archive, and a termination that comes while the file is being
// settled on the way out does not keep the file from being named.
TEST(SlowTarget, ATerminationWhileTheCutFileIsSettledLeavesItNamed)
{
    PipeScratch s;
    std::string big, arch;
    ASSERT_NO_FATAL_FAILURE(archive_one_big_file(s, big, arch));
    std::string bytes = read_file(arch);
    size_t cut = (bytes.size() / 2) & ~size_t(0xffff);
    const testing::TestResult &result =
        *testing::UnitTest::GetInstance()->current_test_info()->result();

    for (int sig : {SIGTERM, SIGQUIT}) {
        // The signal is sent once the read error is told and the pass
        // waits: it is settling the file then, waiting for the writing
        // thread. On a busy machine it may still land before the run
        // begins to end, or after the run is over; the run must end as it
        // should whenever it lands, and it is made again until the signal
        // came while the file was settled (it is told after the file is
        // named then).
        bool settled = false;
        int failures = result.total_part_count();
        for (int attempt = 1; attempt <= 5 && !settled && result.total_part_count() == failures;
             attempt++) {
            std::string what =
                "signal " + std::to_string(sig) + ", run " + std::to_string(attempt);
            std::string dst = s.dir("dst");
            int p[2];
            ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
            std::string out_path = s.file("out");
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            pid_t pid =
                spawn_qel({"-xvF", "-b", "64k", "-ua"}, dst, p[0], out, out, s.file("log"), false,
                          {"LD_PRELOAD=" QEL_SLOW_WRITES, "QEL_SLOW_WRITE_US=100000"});
            close(p[0]);
            close(out);
            ASSERT_GT(pid, 0) << what;
            int ws;
            {
                // The feed closes the pipe at the cut: the engine reports
                // the read error and ends while the writing thread still
                // holds pieces of the file.
                Feeder feed(p[1], bytes, cut, false);
                wait_until([&] {
                    return ended(pid) ||
                           (read_file(out_path).find("[W004]") != std::string::npos && asleep(pid));
                });
                kill(pid, sig);
                ws = wait_or_kill(pid);
            }
            std::string text = read_file(out_path);
            ASSERT_NE(ws, -1) << what << ": hung\n" << text;
            EXPECT_TRUE(exited_with(ws, 2)) << what << ": " << describe(ws) << "\n" << text;
            size_t named = text.find("\"./big\": attention - file was truncated");
            EXPECT_NE(named, std::string::npos) << what << "\n" << text;
            EXPECT_LE(count_of(text, message_of(sig)), 1) << what << "\n" << text;
            std::string got = read_file(dst + "/big");
            EXPECT_LT(got.size(), big.size()) << what;
            EXPECT_TRUE(got == big.substr(0, got.size()))
                << what << ": " << got.size() << " bytes, not all of them what arrived";
            size_t told = text.find(message_of(sig));
            settled = named != std::string::npos && told != std::string::npos && named < told;
            fs::remove_all(dst);
        }
        if (result.total_part_count() == failures) {
            EXPECT_TRUE(settled) << "signal " << sig << " never came while the file was settled";
        }
    }
}

} // namespace
