// Signals at any moment of the clone pipe: each side ends with its message
// and status, nothing hangs, and what the target holds is whole or named.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "pipe_run.h"

namespace {

namespace fs = std::filesystem;

// A generous bound for a run to end: an engine still there after it hangs.
constexpr int HANG_SECONDS = 60;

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

// What is wrong with the target: a file there that is not the source's
// whole file with its mode, and that no message of the extract side names.
std::vector<std::string> not_whole(const std::string &dst, const std::map<std::string, Entry> &src,
                                   const std::string &messages)
{
    std::vector<std::string> bad;
    for (const auto &e : fs::recursive_directory_iterator(dst)) {
        if (!e.is_regular_file())
            continue;
        std::string name = e.path().string().substr(dst.size() + 1);
        struct stat st;
        lstat(e.path().c_str(), &st);
        auto at = src.find(name);
        bool whole = at != src.end() && (st.st_mode & 07777) == at->second.mode &&
                     read_file(e.path()) == at->second.content;
        bool named = messages.find("\"./" + name + "\": ") != std::string::npos ||
                     messages.find("\"" + name + "\": ") != std::string::npos;
        if (!whole && !named)
            bad.push_back(name);
    }
    return bad;
}

struct Side {
    pid_t pid = -1;
    int status = -1;  // wait status
    std::string err;
};

// Spawns qel in `cwd` with the descriptors given, without a terminal and
// with the default handling of every signal; on one processor when asked.
pid_t spawn_qel(const std::vector<std::string> &args, const std::string &cwd, int in, int out,
                int err, const std::string &log, bool one_cpu)
{
    std::vector<std::string> a = {"qel"};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string env_log = "QELEXECLOG=" + log;
    char *envp[] = {env_log.data(), (char *)"PATH=/usr/bin:/bin", nullptr};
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
    if (posix_spawn(&pid, QEL_BINARY, &fa, &attr, argv.data(), envp) != 0)
        pid = -1;
    if (one_cpu)
        sched_setaffinity(0, sizeof old, &old);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Waits for pid up to the hang bound; a process still there is killed and
// its status is left at -1.
int wait_or_kill(pid_t pid)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(HANG_SECONDS);
    int ws = 0;
    while (waitpid(pid, &ws, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &ws, 0);
            return -1;
        }
        usleep(2000);
    }
    return ws;
}

// Whether the process has ended (it is not waited for yet).
bool ended(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    return stat.empty() || (at != std::string::npos && at + 2 < stat.size() &&
                            (stat[at + 2] == 'Z' || stat[at + 2] == 'X'));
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
            for (int i = 0; i < 3000 && !exists(dst + "/big"); i++)
                usleep(10000);
            ASSERT_TRUE(exists(dst + "/big")) << what;
        } else {
            // The pipe fills and the engine waits on it.
            for (int i = 0; i < 300; i++) {
                int queued = 0;
                ioctl(p[0], FIONREAD, &queued);
                if (queued >= 64 << 10)
                    break;
                usleep(10000);
            }
        }
        usleep(200000);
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

} // namespace
