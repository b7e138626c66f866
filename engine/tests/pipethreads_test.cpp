// The engine pipe with its threads: the extraction's reader of the pipe takes
// no byte past the archive's last buffer and holds no more than its share of
// the engine's memory, and a large file that changes while a thread reads it
// ahead of the create pass is archived and told as one that changed while it
// was read.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pipe_run.h"

namespace {

std::string pattern(size_t len, unsigned seed)
{
    std::string s(len, '\0');
    for (size_t i = 0; i < len; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = char(seed >> 16);
    }
    return s;
}

// Whatever follows the archive in the pipe is there for the next reader,
// whichever buffer sizes the two sides use (the reader's dividing the
// writer's, as the clone's do).
TEST(PipeThreads, WhatFollowsTheArchiveIsLeftInThePipe)
{
    struct {
        const char *writer, *reader;
    } sizes[] = {{"16k", "16k"}, {"64k", "16k"}, {"16k", "2k"}, {"1m", "64k"}};
    for (const auto &sz : sizes) {
        PipeScratch s;
        std::string src = s.dir("src"), dst = s.dir("dst");
        std::string big = pattern(3 * (1 << 20) + 777, 7);
        write_file(src + "/big", big);
        for (int i = 0; i < 20; i++)
            write_file(src + "/f" + std::to_string(i), pattern(i * 500, i));
        ShellRun r = s.sh("{ cd " + shq(src) + " && " + s.qel() + " -cF -b " + sz.writer +
                          " . && printf 'what follows'; } | { cd " + shq(dst) + " && " + s.qel() +
                          " -xF -b " + sz.reader + " >/dev/null && cat > " + shq(s.file("rest")) +
                          "; }");
        EXPECT_EQ(r.status, 0) << sz.writer << " " << sz.reader << r.out;
        EXPECT_EQ(read_file(s.file("rest")), "what follows") << sz.writer << " " << sz.reader;
        EXPECT_TRUE(read_file(dst + "/big") == big) << sz.writer << " " << sz.reader;
        EXPECT_EQ(read_file(dst + "/f19"), pattern(19 * 500, 19));
    }
}

// However large the buffers of the reading side, what it holds of the pipe
// ahead of itself stays within the engine's 64 MiB (the clone tool reads
// in buffers of up to 4 MiB).
TEST(PipeThreads, TheReadingSideStaysWithinItsMemoryWithLargeBuffers)
{
    PipeScratch s;
    std::string src = s.dir("src"), dst = s.dir("dst");
    for (int i = 0; i < 6; i++)
        write_file(src + "/f" + std::to_string(i), pattern(16u << 20, unsigned(i)));
    std::string arch = s.file("arch");
    ASSERT_EQ(s.sh("cd " + shq(src) + " && " + s.qel() + " -cF -b 1024k . > " + shq(arch)).status, 0);
    ShellRun r = s.sh("cat " + shq(arch) + " | (cd " + shq(dst) + " && /usr/bin/time -f %M -o " +
                      shq(s.file("peak")) + " " + s.qel() + " -xF -b 4096k >/dev/null)");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(dst + "/f5") == pattern(16u << 20, 5));
    long peak_kib = atol(read_file(s.file("peak")).c_str());
    EXPECT_GT(peak_kib, 0);
    EXPECT_LT(peak_kib, 64 * 1024);
}

// The read position of the process's descriptor for path, -1 when none.
long long read_position(pid_t pid, const std::string &path)
{
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (!d)
        return -1;
    long long pos = -1;
    while (struct dirent *de = readdir(d)) {
        char target[4096];
        ssize_t n = readlink((fds + "/" + de->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, size_t(n)) != path)
            continue;
        std::string info = read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + de->d_name);
        if (info.rfind("pos:\t", 0) == 0)
            pos = atoll(info.c_str() + 5);
    }
    closedir(d);
    return pos;
}

// The create pass writes into a pipe nobody reads yet, so it stops with the
// file partly read (the thread some pieces ahead of it); then the file is
// cut short or grows, and the archive is read.
TEST(PipeThreads, ALargeFileChangedWhileReadAheadIsToldAsChangedWhileRead)
{
    const size_t size = 48u << 20;
    struct {
        const char *what;
        size_t cut;           // the file's new size when it is cut short
        size_t grow;          // bytes appended
        const char *message;  // the message for the file
    } cases[] = {
        {"cut short", 24u << 20, 0, "[I019] \"./big\": attention - file was truncated"},
        {"grown", 0, 1u << 20, "[I020] \"./big\": attention - file grew while archiving"},
    };
    for (const auto &c : cases) {
        PipeScratch s;
        std::string src = s.dir("src");
        std::string data = pattern(size, 3);
        write_file(src + "/big", data);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        std::string err = s.file("err");
        pid_t pid = fork();
        if (pid == 0) {
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out[1], 1), dup2(e, 2);
            close(out[0]);
            if (chdir(src.c_str()) != 0)
                _exit(126);
            std::string log = "QELEXECLOG=" + s.file("execlog");
            char *argv[] = {(char *)"qel", (char *)"-cF", (char *)"-b", (char *)"16k",
                            (char *)"./big", nullptr};
            char *envp[] = {log.data(), (char *)"PATH=/usr/bin:/bin", nullptr};
            execve(QEL_BINARY, argv, envp);
            _exit(127);
        }
        close(out[1]);
        std::string path = src + "/big";
        long long pos = -1, last = -2;
        for (int i = 0; i < 500 && (pos != last || pos <= 0); i++) {
            usleep(20000);
            last = pos;
            pos = read_position(pid, path);
        }
        ASSERT_GT(pos, 0) << c.what;
        ASSERT_LT(size_t(pos), size / 4) << c.what << ": the pass did not stop";
        if (c.cut) {
            ASSERT_EQ(truncate(path.c_str(), off_t(c.cut)), 0);
        }
        std::string more = pattern(c.grow, 11);
        if (c.grow) {
            int fd = open(path.c_str(), O_WRONLY | O_APPEND);
            ASSERT_EQ(write(fd, more.data(), more.size()), ssize_t(more.size()));
            close(fd);
        }
        std::string archive;
        char buf[1 << 16];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            archive.append(buf, size_t(n));
        close(out[0]);
        int ws = 0;
        waitpid(pid, &ws, 0);
        ASSERT_TRUE(WIFEXITED(ws)) << c.what;
        std::string messages = read_file(err);
        EXPECT_EQ(WEXITSTATUS(ws), 1) << c.what << messages;
        EXPECT_EQ(count_of(messages, c.message), 1) << c.what << messages;
        EXPECT_EQ(count_of(messages, "[I128] \"./big\""), 1) << c.what << messages;
        write_file(s.file("archive"), archive);
        std::string stored = s.sh("python3 " + std::string(QEL_SOURCE_DIR) +
                                  "/engine/tests/tools/qeldecode.py --data ./big " +
                                  shq(s.file("archive")))
                                 .out;
        std::string want = c.cut ? data.substr(0, c.cut) : data + more;
        EXPECT_EQ(stored.size(), want.size()) << c.what;
        EXPECT_TRUE(stored == want) << c.what;
    }
}

} // namespace
