// Extraction with its writer threads: the tree, the per-file lines and the
// messages are those of a run kept to one processor (which writes every
// file itself), also when writing fails; an interrupt lets every file
// already announced finish whole.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pipe_run.h"

namespace {

std::string tree_compare()
{
    return std::string(QEL_SOURCE_DIR) + "/engine/tests/tools/treecompare.py";
}

// Folders of small files, with what depends on order among them: hard
// links to files just written, a file and a folder that exist already, a
// folder whose mode would stop its files being made, and files too large
// for the threads. "linked" names a 6 KB file and its second name.
void make_source(PipeScratch &s, const std::string &src)
{
    for (int d = 0; d < 6; d++) {
        std::string dir = src + "/d" + std::to_string(d);
        mkdir(dir.c_str(), 0755);
        for (int f = 0; f < 40; f++)
            write_file(dir + "/f" + std::to_string(f), std::string(f * 97 % 5000, char('a' + f % 26)));
    }
    ASSERT_EQ(link((src + "/d1/f3").c_str(), (src + "/d1/hard").c_str()), 0);
    ASSERT_EQ(link((src + "/d2/f4").c_str(), (src + "/d5/hard").c_str()), 0);
    write_file(src + "/d2/linked", std::string(6000, 'l'));
    ASSERT_EQ(link((src + "/d2/linked").c_str(), (src + "/d4/linked").c_str()), 0);
    ASSERT_EQ(symlink("f1", (src + "/d3/soft").c_str()), 0);
    write_file(src + "/d4/big", std::string(3 << 20, 'b'));
    write_file(src + "/d4/empty", "");
    ASSERT_EQ(chmod((src + "/d0").c_str(), 0555), 0);
    ASSERT_EQ(chmod((src + "/d2/f7").c_str(), 06755), 0);
    ASSERT_EQ(s.sh("touch -d 2001-02-03 " + shq(src) + "/d*/* " + shq(src) + "/d*").status, 0);
}

// The lines of the output that `keep` keeps.
template <typename Keep>
std::string lines_kept(const std::string &out, Keep keep)
{
    std::string kept;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        std::string line = out.substr(at, end - at);
        if (keep(line))
            kept += line;
        at = end;
    }
    return kept;
}

// The output without the clock times of its summary and rate line.
std::string timeless(const std::string &out)
{
    return lines_kept(out, [](const std::string &line) {
        return line.rfind("Started:", 0) != 0 && line.rfind("Completed:", 0) != 0 &&
               line.find("[I181]") == std::string::npos;
    });
}

// ... and without the archive's id, which each pipe's archive has anew.
std::string idless(const std::string &out)
{
    return timeless(lines_kept(out, [](const std::string &line) {
        return line.rfind("archive ID = ", 0) != 0 && line.rfind("Archive id:", 0) != 0;
    }));
}

// The extraction of arch into a fresh folder `into` that already holds
// part of the tree; "one" keeps the run to one processor.
ShellRun extract_into(PipeScratch &s, const std::string &arch, const std::string &into, bool one,
                      const std::string &before = "")
{
    s.dir(into.substr(s.path().size() + 1));
    mkdir((into + "/d3").c_str(), 0700);
    write_file(into + "/d3/f2", "old");
    std::string cmd = before + (one ? "taskset -c 0 " : "") + s.qel() +
                      " -xjvvvvvvvvvF -b 64k -ua < " + shq(arch);
    return s.sh("cd " + shq(into) + " && " + cmd);
}

TEST(WriterThreads, TreeLinesAndMessagesAreThoseOfOneThread)
{
    PipeScratch s;
    std::string src = s.dir("src");
    make_source(s, src);
    std::string arch = s.file("arch");
    ASSERT_EQ(s.sh("cd " + shq(src) + " && " + s.qel() + " -camF -b 16k . > " + shq(arch)).status, 0);

    ShellRun one = extract_into(s, arch, s.file("one"), true);
    ShellRun many = extract_into(s, arch, s.file("many"), false);
    EXPECT_EQ(many.status, one.status);
    EXPECT_EQ(timeless(many.out), timeless(one.out));
    EXPECT_GE(count_of(many.out, "VL:x|"), 250);
    ShellRun same = s.sh("python3 " + shq(tree_compare()) + " " + shq(s.file("one")) + " " +
                         shq(s.file("many")));
    EXPECT_EQ(same.status, 0) << same.out;
    ShellRun like_source =
        s.sh("python3 " + shq(tree_compare()) + " " + shq(src) + " " + shq(s.file("many")) +
             " --skip-root");
    EXPECT_EQ(like_source.status, 0) << like_source.out;
}

TEST(WriterThreads, AWriteErrorIsToldForItsFileAfterItsLine)
{
    PipeScratch s;
    std::string src = s.dir("src");
    make_source(s, src);
    std::string arch = s.file("arch");
    ASSERT_EQ(s.sh("cd " + shq(src) + " && " + s.qel() + " -camF -b 16k . > " + shq(arch)).status, 0);

    // A file-size limit: small files cross it within one write (which comes
    // back short), the 3 MiB file meets it at the start of a write (which
    // fails with the limit's signal unless that is ignored). Either way the
    // run names the file and ends with status 2, whether the engine or a
    // thread wrote; the signal must not end it without a word. The engine
    // meets the signal at its default, however this test was started.
    signal(SIGXFSZ, SIG_DFL);
    struct Limit {
        const char *what;
        int kib;
    } limits[] = {{"files over 4 KiB", 4}, {"the large file, at the start of a write", 1024}};
    for (const Limit &l : limits) {
        SCOPED_TRACE(l.what);
        std::string limit = "ulimit -f " + std::to_string(l.kib) + "; ";
        std::string tag = std::to_string(l.kib);
        ShellRun one = extract_into(s, arch, s.file("one" + tag), true, limit);
        ShellRun many = extract_into(s, arch, s.file("many" + tag), false, limit);
        EXPECT_EQ(one.status, 2) << one.out;
        EXPECT_EQ(many.status, one.status);
        EXPECT_EQ(timeless(many.out), timeless(one.out));

        // A failed file: its line, then the write error and the truncation,
        // then the next entry's line; it keeps the time it was made.
        size_t err = many.out.find("[E040]");
        auto of_linked = [&](size_t at) {  // given its times by its second name
            size_t named = many.out.rfind("linked", at);
            return named != std::string::npos && named > many.out.rfind("VL:x|", at);
        };
        while (err != std::string::npos && of_linked(err))
            err = many.out.find("[E040]", err + 1);
        ASSERT_NE(err, std::string::npos) << many.out;
        size_t line = many.out.rfind("VL:x|", err);
        size_t next = many.out.find("VL:x|", err);
        ASSERT_NE(line, std::string::npos);
        std::string between = many.out.substr(line, next - line);
        EXPECT_EQ(count_of(between, "[E040]"), 1) << between;
        EXPECT_EQ(count_of(between, "[I019]"), 1) << between;
        std::string name = between.substr(0, between.find('\n'));
        name = name.substr(name.rfind('|') + 1);
        struct stat st;
        ASSERT_EQ(stat((s.file("many" + tag) + "/" + name).c_str(), &st), 0) << name;
        EXPECT_LE(st.st_size, l.kib * 1024);
        EXPECT_GT(st.st_mtime, 981158400) << name;  // not the archived 2001-02-03

        // The second name of a file that failed is linked beside the loop
        // and finds the file without its times: it gives them, as the run
        // on one processor does.
        struct stat one_twin, many_twin;
        ASSERT_EQ(stat((s.file("one" + tag) + "/d4/linked").c_str(), &one_twin), 0);
        ASSERT_EQ(stat((s.file("many" + tag) + "/d4/linked").c_str(), &many_twin), 0);
        EXPECT_EQ(many_twin.st_nlink, 2u);
        EXPECT_EQ(many_twin.st_size, one_twin.st_size);
        EXPECT_EQ(many_twin.st_mtime, one_twin.st_mtime);
        EXPECT_EQ(many_twin.st_mode, one_twin.st_mode);
    }
}

TEST(WriterThreads, AnInterruptLetsEveryAnnouncedFileFinish)
{
    PipeScratch s;
    std::string src = s.dir("src");
    for (int d = 0; d < 30; d++) {
        std::string dir = src + "/d" + std::to_string(d);
        mkdir(dir.c_str(), 0755);
        for (int f = 0; f < 200; f++)
            write_file(dir + "/f" + std::to_string(f), std::string(1000 + f, 'x'));
    }
    std::string arch = s.file("arch");
    ASSERT_EQ(s.sh("cd " + shq(src) + " && " + s.qel() + " -camF -b 16k . > " + shq(arch)).status, 0);
    std::string bytes = read_file(arch);
    std::string dst = s.dir("dst");
    std::string fifo = s.file("feed");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dst.c_str()) != 0)
            _exit(127);
        int in = open(fifo.c_str(), O_RDONLY);
        int out = open(s.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        setenv("QELEXECLOG", s.file("execlog").c_str(), 1);
        execl(QEL_BINARY, "qel", "-xjvvvvvvvvvF", "-b", "64k", "-ua", (char *)nullptr);
        _exit(127);
    }
    signal(SIGPIPE, SIG_IGN);
    int feed = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    // Half the archive, then the interrupt while the files are being made.
    size_t half = bytes.size() / 2;
    ASSERT_EQ(write(feed, bytes.data(), half), ssize_t(half));
    for (int i = 0; i < 3000 && !exists(dst + "/d10"); i++)
        usleep(1000);
    kill(pid, SIGINT);
    for (size_t done = half; done < bytes.size();) {
        ssize_t n = write(feed, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    close(feed);
    int status = 0;
    waitpid(pid, &status, 0);
    signal(SIGPIPE, SIG_DFL);

    std::string out = read_file(s.file("out"));
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 2) << out;
    EXPECT_TRUE(count_of(out, "[E159]")) << out;
    // Every file on a line is there whole with its archived time; nothing
    // else was begun.
    int announced = 0, made = 0;
    for (size_t pos = out.find("VL:x|"); pos != std::string::npos; pos = out.find("VL:x|", pos + 1)) {
        std::string line = out.substr(pos, out.find('\n', pos) - pos);
        std::string name = line.substr(line.rfind('|') + 1);
        if (name.back() == '/')
            continue;
        announced++;
        struct stat st, was;
        ASSERT_EQ(stat((dst + "/" + name).c_str(), &st), 0) << name;
        ASSERT_EQ(stat((src + "/" + name).c_str(), &was), 0) << name;
        EXPECT_EQ(st.st_size, was.st_size) << name;
        EXPECT_EQ(st.st_mtime, was.st_mtime) << name;
    }
    ShellRun files = s.sh("find " + shq(dst) + " -type f | wc -l");
    made = atoi(files.out.c_str());
    EXPECT_EQ(made, announced) << out;
    EXPECT_LT(announced, 6000);
}

// A farm of link groups, as snapshot backups leave them: folders of small
// files, two more trees of hard links to them made by cp -al, and within
// the first tree a second name beside some files and one in a folder of
// its own. Through the pipe every group arrives whole; each link waits for
// its own target's file only, and the lines and messages are those of a
// run kept to one processor, also where the links cannot be made because
// their targets were left out.
TEST(WriterThreads, AFarmOfLinkGroupsIsCopiedWholeThroughThePipe)
{
    PipeScratch s;
    std::string src = s.dir("src");
    std::string a = src + "/a";
    mkdir(a.c_str(), 0755);
    mkdir((a + "/x").c_str(), 0755);
    for (int d = 0; d < 8; d++) {
        std::string dir = a + "/d" + std::to_string(d);
        mkdir(dir.c_str(), 0755);
        for (int f = 0; f < 25; f++) {
            std::string name = dir + "/f" + std::to_string(f);
            write_file(name, std::string((d * 25 + f) * 151 % 9000, char('a' + f % 26)));
            if (f % 5 == 0) {
                ASSERT_EQ(link(name.c_str(), (name + ".same").c_str()), 0);
            }
        }
    }
    ASSERT_EQ(link((a + "/d3/f7").c_str(), (a + "/x/other").c_str()), 0);
    ASSERT_EQ(s.sh("cd " + shq(src) + " && cp -al a b && cp -al a c && touch -d 2001-02-03 a/x").status,
              0);

    std::string pipe_from = "cd " + shq(src) + " && " + s.qel() + " -camF -b 16k . | ";
    auto pipe_into = [&](const std::string &into, bool one) {
        s.dir(into);
        return s.sh(pipe_from + "(cd " + shq(s.file(into)) + " && " + (one ? "taskset -c 0 " : "") +
                    s.qel() + " -xjvvvvvvvvvF -b 64k -ua)");
    };
    ShellRun many = pipe_into("many", false);
    ShellRun one = pipe_into("one", true);
    EXPECT_EQ(many.status, 0) << many.out;
    EXPECT_EQ(idless(many.out), idless(one.out));
    EXPECT_GE(count_of(many.out, "VL:x|"), 3 * 242);
    ShellRun whole = s.sh("python3 " + shq(tree_compare()) + " " + shq(src) + " " +
                          shq(s.file("many")) + " --skip-root");
    EXPECT_EQ(whole.status, 0) << whole.out;

    // The tree walked last holds only links; without the trees before it
    // every one of them fails, each told after its own line.
    std::string last;
    DIR *top = opendir(src.c_str());
    ASSERT_NE(top, nullptr);
    for (struct dirent *de; (de = readdir(top)) != nullptr;) {
        if (de->d_name[0] != '.')
            last = de->d_name;
    }
    closedir(top);
    std::string arch = s.file("arch");
    ASSERT_EQ(s.sh("cd " + shq(src) + " && " + s.qel() + " -camF -b 16k . > " + shq(arch)).status, 0);
    auto alone = [&](const std::string &into, bool one) {
        s.dir(into);
        return s.sh("cd " + shq(s.file(into)) + " && " + (one ? "taskset -c 0 " : "") + s.qel() +
                    " -xjvvvvvvvvvF -b 64k -ua ./" + last + " < " + shq(arch));
    };
    ShellRun part_many = alone("part-many", false);
    ShellRun part_one = alone("part-one", true);
    EXPECT_NE(part_many.status, 0);
    EXPECT_EQ(part_many.status, part_one.status);
    EXPECT_EQ(count_of(part_many.out, "[W045]"), 241) << part_many.out;
    EXPECT_EQ(timeless(part_many.out), timeless(part_one.out));
}

} // namespace
