// The create pass with its reader threads: the archive and the messages are
// those of a run kept to one processor (which reads every entry itself), and
// a file that changes or goes after it was read ahead is treated as one that
// changed or went while it was read.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>


#include "pipe_run.h"

namespace {

// The entries of an archive as the independent decoder sees them, without
// the times that differ from run to run (access, backup, change).
std::string entries_of(const PipeScratch &s, const std::string &arch)
{
    static const char script[] =
        "import sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import qeldecode\n"
        "d = qeldecode.decode(open(sys.argv[2], 'rb').read())\n"
        "for e in d['entries']:\n"
        "    print(sorted((k, v) for k, v in e.items() if k not in ('atime', 'btime', 'ctime')))\n";
    std::string tools = std::string(QEL_SOURCE_DIR) + "/engine/tests/tools";
    return s.sh("python3 -c " + shq(script) + " " + shq(tools) + " " + shq(arch)).out;
}

void make_tree(const std::string &src)
{
    for (int d = 0; d < 5; d++) {
        std::string dir = src + "/d" + std::to_string(d);
        mkdir(dir.c_str(), 0755);
        for (int f = 0; f < 30; f++)
            write_file(dir + "/f" + std::to_string(f), std::string(f * 331 % 9000, char('a' + f)));
    }
    write_file(src + "/d1/big", std::string((1 << 20) + 5, 'B'));
    write_file(src + "/d1/skipped", "excluded");
    ASSERT_EQ(link((src + "/d2/f3").c_str(), (src + "/d2/hard").c_str()), 0);
    ASSERT_EQ(symlink("f1", (src + "/d3/soft").c_str()), 0);
    ASSERT_EQ(mkfifo((src + "/d3/fifo").c_str(), 0644), 0);
    std::string mac = src + "/d4/f2";
    unsigned char finder[32] = {'T', 'E', 'X', 'T', 'q', 'e', 'l', ' '};
    ASSERT_EQ(setxattr(mac.c_str(), "user.qel.finderinfo", finder, 32, 0), 0);
    ASSERT_EQ(setxattr(mac.c_str(), "user.qel.crtime", "978307200", 9, 0), 0);
    ASSERT_EQ(setxattr(mac.c_str(), "user.qel.rsrc", "fork", 4, 0), 0);
}

TEST(ReaderThreads, ArchiveAndMessagesAreThoseOfOneThread)
{
    PipeScratch s;
    std::string src = s.dir("src");
    make_tree(src);
    std::string create = s.qel() + " -camF -X ./d1/skipped -b 16k . > ";
    ShellRun one = s.sh("cd " + shq(src) + " && taskset -c 0 " + create + shq(s.file("one")));
    ShellRun many = s.sh("cd " + shq(src) + " && " + create + shq(s.file("many")));
    EXPECT_EQ(many.status, one.status);
    EXPECT_EQ(many.out, one.out);
    std::string expected = entries_of(s, s.file("one"));
    EXPECT_GE(count_of(expected, "\n"), 150);
    EXPECT_EQ(entries_of(s, s.file("many")), expected);
    EXPECT_EQ(count_of(expected, "skipped"), 0);
    EXPECT_EQ(count_of(expected, "'fork'"), 1) << expected;
}

// At a limit of 64 open files the reader threads keep to a share of them:
// the pass still opens every file itself where they hold none, and the run
// archives the whole tree as one thread does.
TEST(ReaderThreads, AtALimitOf64OpenFilesEveryFileIsArchived)
{
    PipeScratch s;
    std::string src = s.dir("src");
    for (int d = 0; d < 3; d++) {
        std::string dir = src + "/d" + std::to_string(d);
        mkdir(dir.c_str(), 0755);
        for (int f = 0; f < 150; f++)
            write_file(dir + "/f" + std::to_string(f), std::string(f * 37 % 3000, char('a' + f % 26)));
    }
    std::string create = s.qel() + " -camF -b 16k . > ";
    ShellRun one = s.sh("cd " + shq(src) + " && taskset -c 0 " + create + shq(s.file("one")));
    ShellRun few = s.sh("ulimit -n 64 && cd " + shq(src) + " && " + create + shq(s.file("few")));
    EXPECT_EQ(one.status, 0) << one.out;
    EXPECT_EQ(few.status, 0) << few.out;
    std::string expected = entries_of(s, s.file("one"));
    EXPECT_GE(count_of(expected, "\n"), 450);
    EXPECT_EQ(entries_of(s, s.file("few")), expected);
}

// The descriptors of the process that stand at the end of `path`: the file
// was opened and read whole.
bool read_whole_by(pid_t pid, const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (!d)
        return false;
    bool found = false;
    while (struct dirent *de = readdir(d)) {
        char target[4096];
        ssize_t n = readlink((fds + "/" + de->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, n) != path)
            continue;
        std::string info = read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + de->d_name);
        found = found || info.rfind("pos:\t" + std::to_string(st.st_size) + "\n", 0) == 0;
    }
    closedir(d);
    return found;
}

bool stamped(const std::string &path)
{
    char text[128];
    return getxattr(path.c_str(), "user.qel.btime", text, sizeof text) > 0;
}

// The operator confirms each entry (-w): while the first one waits for its
// answer, the next ones are read ahead; then some of them change or go.
TEST(ReaderThreads, ChangesAfterTheReadAheadAreThoseOfAFileChangedWhileRead)
{
    ScratchDir dir;
    std::string root = dir.file("src");
    mkdir(root.c_str(), 0755);
    for (int f = 0; f < 8; f++)
        write_file(root + "/f" + std::to_string(f), std::string(3000 + f, char('a' + f)));
    std::string out = dir.file("archive"), err = dir.file("stderr"), queries = dir.file("queries"),
                replies = dir.file("replies");
    ASSERT_EQ(mkfifo(replies.c_str(), 0600), 0);
    write_file(queries, "");
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
            e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1), dup2(e, 2);
        if (chdir(root.c_str()) != 0)
            _exit(126);
        std::string log = "QELEXECLOG=" + dir.file("execlog"), q = "q," + queries, r = "r," + replies;
        char *argv[] = {(char *)"qel", (char *)"-cwa", (char *)"-I", q.data(), (char *)"-I", r.data(),
                        (char *)".", nullptr};
        char *envp[] = {log.data(), (char *)"PATH=/usr/bin:/bin", nullptr};
        execve(QEL_BINARY, argv, envp);
        _exit(127);
    }
    int answer = open(replies.c_str(), O_RDWR);
    ASSERT_GE(answer, 0);
    std::string first;
    for (int i = 0; i < 1000 && first.empty(); i++) {
        std::string asked = read_file(queries);
        size_t at = asked.find("./f");
        if (at != std::string::npos)
            first = asked.substr(at + 2, 2);
        else
            usleep(10000);
    }
    ASSERT_FALSE(first.empty()) << read_file(err);
    std::vector<std::string> others;
    for (int f = 0; f < 8; f++)
        if ("f" + std::to_string(f) != first)
            others.push_back(root + "/f" + std::to_string(f));
    for (int i = 0; i < 1000; i++) {
        bool all = true;
        for (const auto &path : others)
            all = all && read_whole_by(pid, path);
        if (all)
            break;
        usleep(10000);
    }
    for (const auto &path : others)
        ASSERT_TRUE(read_whole_by(pid, path)) << path;

    const std::string gone = others[0], grown = others[1], emptied = others[2], rewritten = others[3];
    ASSERT_EQ(unlink(gone.c_str()), 0);
    sleep(1);  // the changes get a later time than the status read ahead
    write_file(grown, std::string(3000 + 1 + 10, 'g'));
    write_file(emptied, "");
    write_file(rewritten, std::string(3000 + 3, 'r'));
    ASSERT_EQ(write(answer, "g\n", 2), 2);
    int ws = 0;
    waitpid(pid, &ws, 0);
    close(answer);
    ASSERT_TRUE(WIFEXITED(ws));
    std::string messages = read_file(err);
    EXPECT_EQ(WEXITSTATUS(ws), 1) << messages;  // files changed while read

    auto said = [&](const std::string &path, const char *msg) {
        return count_of(messages, std::string(msg) + " \"./" + path.substr(root.size() + 1) + "\"");
    };
    EXPECT_EQ(said(grown, "[I020]"), 1) << messages;
    for (const auto &path : {grown, emptied, rewritten}) {
        EXPECT_EQ(said(path, "[I128]"), 1) << path << messages;
        EXPECT_FALSE(stamped(path)) << path;
    }
    EXPECT_EQ(count_of(messages, "\"./" + gone.substr(root.size() + 1) + "\""), 0) << messages;
    EXPECT_TRUE(stamped(others[4]));
    // What was read stays what the archive holds; a file that grew is read on.
    auto data_of = [&](const std::string &path) {
        return PipeScratch()
            .sh("python3 " + std::string(QEL_SOURCE_DIR) + "/engine/tests/tools/qeldecode.py --data " +
                shq("./" + path.substr(root.size() + 1)) + " " + shq(out))
            .out;
    };
    auto original = [&](const std::string &path) {
        int f = path.back() - '0';
        return std::string(3000 + f, char('a' + f));
    };
    EXPECT_EQ(data_of(gone), original(gone));
    EXPECT_EQ(data_of(emptied), original(emptied));
    std::string was = original(grown);
    EXPECT_EQ(data_of(grown), was + std::string(3011 - was.size(), 'g'));
}

} // namespace
