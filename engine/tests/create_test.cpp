// The create and estimate passes as a user runs them: a tree goes in, an
// archive comes out that the independent decoder reads entry by entry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <csignal>
#include <ctime>
#include <utime.h>
#include <unistd.h>

#include "run_qel.h"

namespace {

std::string pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    unsigned x = seed;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245 + 12345;
        s[i] = (i % 71 == 70) ? '\n' : char('a' + (x >> 16) % 13);
    }
    return s;
}

// The user the engine runs as, so that permission bits keep it out of a
// directory even when the tests run as root.
struct RunAs {
    uid_t uid = getuid();
    gid_t gid = getgid();
    RunAs()
    {
        if (getuid() == 0) {
            if (struct passwd *pw = getpwnam("nobody")) {
                uid = pw->pw_uid;
                gid = pw->pw_gid;
            }
        }
    }
};

// Whether permission bits keep an unprivileged run out of a folder.
bool permissions_bite()
{
    static RunAs as;
    return as.uid != 0;
}

// Runs the engine in `cwd`, as the RunAs user when `unprivileged`;
// standard output (the archive) and standard error go to files of the
// scratch folder.
QelRun run_engine(const ScratchDir &dir, const std::string &cwd, const std::vector<std::string> &args,
                  const std::vector<std::string> &env_extra = {}, bool unprivileged = false)
{
    static RunAs as;
    chmod(dir.path().c_str(), 0755);
    std::string out = dir.file("archive"), err = dir.file("stderr"), in = dir.file("stdin");
    write_file(in, "");
    std::string log = dir.file("execlog");
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd >= 0) {
        fchmod(fd, 0666);
        close(fd);
    }
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "QELEXECLOG=" + log,
                                 "TZ=UTC"};
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char *> argv{const_cast<char *>("qel")}, envp;
    std::vector<std::string> a = args;
    for (auto &s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto &s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    // The build folder may be closed to other users: they run a copy.
    std::string binary = QEL_BINARY;
    if (unprivileged && getuid() == 0) {
        binary = dir.file("qel-copy");
        if (access(binary.c_str(), X_OK) != 0) {
            write_file(binary, read_file(QEL_BINARY));
            chmod(binary.c_str(), 0755);
        }
    }
    pid_t pid = fork();
    if (pid == 0) {
        int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
            e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(i, 0), dup2(o, 1), dup2(e, 2);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        if (unprivileged && getuid() == 0 && (setgid(as.gid) != 0 || setuid(as.uid) != 0))
            _exit(126);
        execve(binary.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    QelRun r;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// One line of check_archive.py per entry.
struct Entry {
    std::string type;
    uint64_t size = 0;
    uint32_t flags = 0;
    std::string link, content, meta;
};
struct Checked {
    std::map<std::string, Entry> entries;
    std::vector<std::string> order, problems;
    long est_files = 0, est_blocks = 0;
};

Checked check_archive(const ScratchDir &dir, const std::string &root)
{
    std::string cmd = std::string("python3 ") + QEL_SOURCE_DIR + "/engine/tests/tools/check_archive.py '" +
                      dir.file("archive") + "' '" + root + "' > '" + dir.file("manifest") + "'";
    Checked c;
    if (system(cmd.c_str()) != 0) {
        c.problems.push_back("check_archive.py failed");
        return c;
    }
    for (const auto &line : split_lines(read_file(dir.file("manifest")))) {
        if (line.rfind("problem: ", 0) == 0) {
            c.problems.push_back(line);
        } else if (line.rfind("estimate ", 0) == 0) {
            sscanf(line.c_str(), "estimate %ld %ld", &c.est_files, &c.est_blocks);
        } else {
            std::vector<std::string> f;
            size_t start = 0, tab;
            while ((tab = line.find('\t', start)) != std::string::npos) {
                f.push_back(line.substr(start, tab - start));
                start = tab + 1;
            }
            f.push_back(line.substr(start));
            if (f.size() != 7)
                continue;
            Entry e{f[1], std::stoull(f[2]), (uint32_t)std::stoul(f[3]), f[4], f[5], f[6]};
            c.entries[f[0]] = e;
            c.order.push_back(f[0]);
        }
    }
    return c;
}

const uint32_t F_EXTERN = 8, F_LONGNAME = 32, F_LONGLINK = 64, F_ZLIB = 256, F_INHEADER = 512;

// The tree of the issue: regular files of telling sizes, a sparse file,
// hard and symbolic links, a FIFO, long names, and what cannot be read.
struct Tree {
    std::string root;
    std::string long_dir, long_file, long_target, unfit_link;
    bool have_device = false;

    explicit Tree(const ScratchDir &dir) : root(dir.file("src"))
    {
        chmod(dir.path().c_str(), 0755);
        mkdir(root.c_str(), 0755);
        write_file(root + "/empty", "");
        write_file(root + "/f100", pattern(100, 1));
        write_file(root + "/f1024", pattern(1024, 2));
        write_file(root + "/f1792", pattern(1792, 3));
        write_file(root + "/f5000", pattern(5000, 4));
        write_file(root + "/big", pattern(3 * 1024 * 1024 + 123, 5));
        {
            int fd = open((root + "/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            std::string mid = pattern(4096, 6);
            if (pwrite(fd, mid.data(), mid.size(), 1 << 20) < 0 || ftruncate(fd, 4 << 20) < 0) {
            }
            close(fd);
        }
        mkdir((root + "/a").c_str(), 0755);
        mkdir((root + "/b").c_str(), 0755);
        write_file(root + "/a/linked", pattern(3000, 7));
        link((root + "/a/linked").c_str(), (root + "/b/other-name").c_str());
        symlink("f1024", (root + "/sym").c_str());
        long_target = std::string(200, 't') + "/target";
        symlink(long_target.c_str(), (root + "/longsym").c_str());
        mkfifo((root + "/fifo").c_str(), 0644);
        have_device = mknod((root + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

        long_dir = "./" + std::string(60, 'd') + "/" + std::string(60, 'e') + "/" + std::string(60, 'f');
        std::string p = root;
        for (const auto &part : {std::string(60, 'd'), std::string(60, 'e'), std::string(60, 'f')}) {
            p += "/" + part;
            mkdir(p.c_str(), 0755);
        }
        long_file = long_dir + "/data";
        write_file(root + "/" + long_file.substr(2), pattern(2500, 8));
        // name and target together do not fit into a header
        unfit_link = long_dir + "/unfit";
        symlink(std::string(1000, 'u').c_str(), (root + "/" + unfit_link.substr(2)).c_str());

        mkdir((root + "/locked").c_str(), 0755);
        write_file(root + "/locked/inside", "never archived");
        chmod((root + "/locked").c_str(), 0);
        write_file(root + "/secret", "not for anyone");
        chmod((root + "/secret").c_str(), 0);
    }
};

TEST(Create, TreeDecodesEntryByEntry)
{
    ScratchDir dir;
    Tree t(dir);
    QelRun r = run_engine(dir, t.root, {"-c", "."}, {}, true);
    // what cannot be read is reported and left out; the run goes on
    EXPECT_EQ(r.status, 1) << r.err;
    if (permissions_bite()) {
        EXPECT_NE(r.err.find("\"./locked\": can't access for read"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\"./secret\": can't access for read"), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find("[W136] \"" + t.unfit_link + "\": warning - link to \"uuuu"), std::string::npos)
        << r.err;

    Checked c = check_archive(dir, t.root);
    EXPECT_TRUE(c.problems.empty()) << c.problems.front();
    auto has = [&](const std::string &name) { return c.entries.count(name) == 1; };
    EXPECT_FALSE(has("."));
    if (permissions_bite()) {
        EXPECT_FALSE(has("./locked"));
        EXPECT_FALSE(has("./locked/inside"));
        EXPECT_FALSE(has("./secret"));
    }
    EXPECT_FALSE(has(t.unfit_link));

    struct Want {
        std::string name, type;
        uint64_t size;
        bool inline_data;
    } want[] = {
        {"./empty", "reg", 0, true},      {"./f100", "reg", 100, true},
        {"./f1024", "reg", 1024, true},   {"./f1792", "reg", 1792, true},
        {"./f5000", "reg", 5000, true},   {"./big", "reg", 3 * 1024 * 1024 + 123, true},
        {"./sparse", "reg", 4 << 20, true}, {"./a", "dir", 0, false},
        {"./b", "dir", 0, false},         {"./sym", "lnk", 0, false},
        {"./fifo", "fifo", 0, false},     {t.long_file, "reg", 2500, true},
        {t.long_dir, "dir", 0, false},
    };
    for (const auto &w : want) {
        ASSERT_TRUE(has(w.name)) << w.name;
        const Entry &e = c.entries[w.name];
        EXPECT_EQ(e.type, w.type) << w.name;
        EXPECT_EQ(e.size, w.size) << w.name;
        if (w.inline_data) {
            EXPECT_EQ(e.flags & F_INHEADER, F_INHEADER) << w.name;
        }
        if (w.type == "reg") {
            EXPECT_EQ(e.content, "same") << w.name;
        }
    }
    // sparse files are always compressed, other files only when asked
    EXPECT_EQ(c.entries["./sparse"].flags & F_ZLIB, F_ZLIB);
    EXPECT_EQ(c.entries["./big"].flags & (F_ZLIB | F_EXTERN), 0u);

    EXPECT_EQ(c.entries["./sym"].link, "f1024");
    EXPECT_EQ(c.entries["./longsym"].link, t.long_target);
    EXPECT_EQ(c.entries["./longsym"].flags & F_LONGLINK, F_LONGLINK);
    EXPECT_EQ(c.entries[t.long_file].flags & F_LONGNAME, F_LONGNAME);
    if (t.have_device) {
        EXPECT_EQ(c.entries["./null"].type, "chr");
    }

    // a file met under two names: data once, then a link to the first name
    const Entry &x = c.entries["./a/linked"], &y = c.entries["./b/other-name"];
    ASSERT_TRUE(has("./a/linked") && has("./b/other-name"));
    EXPECT_TRUE((x.link.empty() && y.link == "./a/linked" && x.content == "same") ||
                (y.link.empty() && x.link == "./b/other-name" && y.content == "same"))
        << x.link << " / " << y.link;
}

TEST(Create, EstimateCountsWhatCreateWrites)
{
    ScratchDir dir;
    Tree t(dir);
    QelRun created = run_engine(dir, t.root, {"-c", "."}, {}, true);
    Checked c = check_archive(dir, t.root);
    ASSERT_TRUE(c.problems.empty());

    QelRun est = run_engine(dir, t.root, {"-e", "."}, {}, true);
    EXPECT_EQ(est.status, 1) << est.err;  // the unreadable entries again
    char line[200];
    snprintf(line, sizeof line, "qel: 1 volume(s), %ld files, %ld archive blocks, %ld KBytes\n",
             c.est_files, c.est_blocks, 2 * c.est_blocks);
    EXPECT_EQ(read_file(dir.file("archive")), line);

    // one -v lists the entries instead of the totals
    QelRun listed = run_engine(dir, t.root, {"-ev", "."}, {}, true);
    std::string out = read_file(dir.file("archive"));
    EXPECT_EQ(out.find("volume(s)"), std::string::npos);
    EXPECT_NE(out.find("./f5000"), std::string::npos) << out;
}

TEST(Create, CompressionFlagsInTheHeaders)
{
    ScratchDir dir;
    Tree t(dir);
    struct Case {
        std::string name;
        std::vector<std::string> env;
        uint32_t flag;
    } cases[] = {
        {"zlib", {}, F_ZLIB},
        {"gzip", {"QELZEXTERN=/bin/gzip"}, F_EXTERN},
    };
    for (const auto &k : cases) {
        QelRun r = run_engine(dir, t.root, {"-cZ", "."}, k.env, true);
        EXPECT_EQ(r.status, 1) << k.name << r.err;
        EXPECT_EQ(r.err.find("[E"), std::string::npos) << k.name << r.err;
        Checked c = check_archive(dir, t.root);
        EXPECT_TRUE(c.problems.empty()) << k.name << c.problems.front();
        for (const char *name : {"./big", "./f5000", "./sparse", "./a/linked"}) {
            if (!c.entries.count(name) || !c.entries[name].link.empty())
                continue;
            EXPECT_EQ(c.entries[name].flags & (F_ZLIB | F_EXTERN), k.flag) << k.name << name;
            EXPECT_EQ(c.entries[name].content, "same") << k.name << name;
        }
        // files that fit into their header stay as they are
        for (const char *name : {"./empty", "./f100"})
            EXPECT_EQ(c.entries[name].flags & (F_ZLIB | F_EXTERN), 0u) << k.name << name;
    }
    std::string archive = read_file(dir.file("archive"));
    EXPECT_EQ(archive.substr(256 + 534, 10), std::string("/bin/gzip\0", 10));
}

TEST(Create, UnstartableCompressorWarnsOnceAndStoresPlain)
{
    ScratchDir dir;
    Tree t(dir);
    chmod((t.root + "/locked").c_str(), 0755);
    chmod((t.root + "/secret").c_str(), 0644);
    QelRun r = run_engine(dir, t.root, {"-cZ", "."}, {"QELZEXTERN=" + dir.file("no-such-gzip")}, true);
    EXPECT_EQ(r.status, 1) << r.err;
    size_t first = r.err.find("[W101]");
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[W101]", first + 1), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[E"), std::string::npos) << r.err;
    Checked c = check_archive(dir, t.root);
    EXPECT_TRUE(c.problems.empty());
    for (const auto &[name, e] : c.entries) {
        EXPECT_EQ(e.flags & (F_ZLIB | F_EXTERN), 0u) << name;
        if (e.type == "reg" && e.link.empty()) {
            EXPECT_EQ(e.content, "same") << name;
        }
    }
}

bool has_backup_stamp(const std::string &path)
{
    char buf[128];
    return lgetxattr(path.c_str(), "user.qel.btime", buf, sizeof buf) > 0;
}

void set_mtime(const std::string &path, time_t t)
{
    struct utimbuf u = {t, t};
    utime(path.c_str(), &u);
}

// A resource fork goes behind the file's data as one item of 1664-byte
// payloads, the last block marked as last.
TEST(Create, ResourceForkTravelsAsMetadataBehindTheData)
{
    ScratchDir dir;
    std::string root = dir.file("src");
    mkdir(root.c_str(), 0755);
    if (!user_attributes_work(root))
        GTEST_SKIP() << "no user attributes under /tmp";
    struct Case {
        std::string name;
        size_t fork;
        std::string meta;
    } cases[] = {{"none", 0, "-"}, {"one", 1, "1:1:1"}, {"full", 1664, "1:1664:1"},
                 {"over", 1665, "1:1665:2"}, {"three", 3329, "1:3329:3"}};
    for (const auto &c : cases) {
        write_file(root + "/" + c.name, pattern(3000, 9));
        if (c.fork) {
            std::string fork = pattern(c.fork, 10);
            ASSERT_EQ(setxattr((root + "/" + c.name).c_str(), "user.qel.rsrc", fork.data(), fork.size(), 0), 0);
        }
    }
    QelRun r = run_engine(dir, root, {"-c", "."});
    EXPECT_EQ(r.status, 0) << r.err;
    Checked ck = check_archive(dir, root);
    EXPECT_TRUE(ck.problems.empty()) << ck.problems.front();
    for (const auto &c : cases) {
        const Entry &e = ck.entries["./" + c.name];
        EXPECT_EQ(e.meta, c.meta) << c.name;
        EXPECT_EQ(e.content, "same") << c.name;
    }

    // The estimate counts each fork as a file in the blocks it takes, and
    // lists it on a line of its own.
    QelRun est = run_engine(dir, root, {"-e", "."}, {}, true);
    EXPECT_EQ(est.status, 0) << est.err;
    char line[200];
    snprintf(line, sizeof line, "qel: 1 volume(s), %ld files, %ld archive blocks, %ld KBytes\n",
             ck.est_files, ck.est_blocks, 2 * ck.est_blocks);
    EXPECT_EQ(read_file(dir.file("archive")), line);
    run_engine(dir, root, {"-evv", "."}, {}, true);
    std::string listed = read_file(dir.file("archive"));
    for (const auto &c : cases) {
        std::string fork_line;
        std::string tail = " ./" + c.name + "/..namedfork/rsrc";
        for (const auto &l : split_lines(listed))
            if (l.size() > tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
                fork_line = l;
        EXPECT_EQ(!fork_line.empty(), c.fork > 0) << c.name << "\n" << listed;
        if (c.fork > 0) {
            EXPECT_NE(fork_line.find(" " + std::to_string(c.fork) + " "), std::string::npos) << fork_line;
        }
    }
}

// Every entry that went into the archive carries the backup time of the
// pass; the estimate changes nothing.
TEST(Create, CreateStampsBackupTimesAndEstimateDoesNot)
{
    ScratchDir dir;
    std::string root = dir.file("src");
    mkdir(root.c_str(), 0755);
    if (!user_attributes_work(root))
        GTEST_SKIP() << "no user attributes under /tmp";
    mkdir((root + "/sub").c_str(), 0755);
    write_file(root + "/sub/file", pattern(5000, 11));
    write_file(root + "/small", "x");
    const char *names[] = {"/sub", "/sub/file", "/small"};

    run_engine(dir, root, {"-e", "."});
    for (const char *n : names)
        EXPECT_FALSE(has_backup_stamp(root + n)) << n;
    QelRun r = run_engine(dir, root, {"-c", "."});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *n : names)
        EXPECT_TRUE(has_backup_stamp(root + n)) << n;
}

// An incremental run takes what changed since the marker or was never
// archived, directories included; an unchanged directory is still walked.
TEST(Create, IncrementalTakesChangedEntriesAndNewDirectories)
{
    ScratchDir dir;
    std::string root = dir.file("src");
    mkdir(root.c_str(), 0755);
    if (!user_attributes_work(root))
        GTEST_SKIP() << "no user attributes under /tmp";
    time_t now = time(nullptr);
    mkdir((root + "/old").c_str(), 0755);
    write_file(root + "/old/same", pattern(4000, 12));
    write_file(root + "/old/changed", pattern(4000, 13));
    write_file(root + "/top", "unchanged");
    for (const char *n : {"/old/same", "/old/changed", "/top", "/old", ""})
        set_mtime(root + n, now - 200);
    write_file(dir.file("marker"), "");
    set_mtime(dir.file("marker"), now - 100);
    QelRun full = run_engine(dir, root, {"-c", "."});
    ASSERT_EQ(full.status, 0) << full.err;

    write_file(root + "/old/changed", pattern(4100, 14));
    mkdir((root + "/new").c_str(), 0755);
    write_file(root + "/new/file", "new");
    for (const char *n : {"/new/file", "/new"})
        set_mtime(root + n, now - 300);  // old times, but never archived

    QelRun inc = run_engine(dir, root, {"-c", "-n", dir.file("marker"), "."});
    EXPECT_EQ(inc.status, 0) << inc.err;
    Checked c = check_archive(dir, root);
    EXPECT_TRUE(c.problems.empty());
    std::set<std::string> names(c.order.begin(), c.order.end());
    EXPECT_EQ(names, (std::set<std::string>{"./old/changed", "./new", "./new/file"}));
    EXPECT_EQ(c.entries["./old/changed"].content, "same");
}

// The operator confirms each entry (-w) through files of our own, which
// lets the test send the interrupt while the first entry is in hand.
TEST(Create, InterruptFinishesTheEntryThenEndsTheArchive)
{
    ScratchDir dir;
    std::string root = dir.file("src");
    mkdir(root.c_str(), 0755);
    write_file(root + "/first", pattern(50000, 15));
    write_file(root + "/second", pattern(50000, 16));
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
        char *argv[] = {(char *)"qel", (char *)"-cw", (char *)"-I", q.data(), (char *)"-I", r.data(),
                        (char *)"first", (char *)"second", nullptr};
        char *envp[] = {log.data(), (char *)"PATH=/usr/bin:/bin", nullptr};
        execve(QEL_BINARY, argv, envp);
        _exit(127);
    }
    int answer = open(replies.c_str(), O_RDWR);
    ASSERT_GE(answer, 0);
    auto wait_for = [&](const std::string &path, const std::string &text) {
        while (read_file(path).find(text) == std::string::npos) {
            int ws;
            if (waitpid(pid, &ws, WNOHANG) != 0)
                return false;
            usleep(10000);
        }
        return true;
    };
    ASSERT_TRUE(wait_for(queries, "first: please confirm")) << read_file(err);
    kill(pid, SIGINT);
    ASSERT_TRUE(wait_for(err, "[E159]")) << read_file(err);
    ASSERT_EQ(write(answer, "y\n", 2), 2);
    int ws = 0;
    waitpid(pid, &ws, 0);
    close(answer);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 2);
    EXPECT_EQ(read_file(queries).find("second"), std::string::npos);
    Checked c = check_archive(dir, root);
    EXPECT_TRUE(c.problems.empty()) << c.problems.front();  // the end block is there
    EXPECT_EQ(c.order, std::vector<std::string>{"first"});
    EXPECT_EQ(c.entries["first"].content, "same");
}

TEST(Create, CatalogueIsTheFirstEntry)
{
    ScratchDir dir;
    std::string root = dir.file("src"), tmp = dir.file("tmp");
    mkdir(root.c_str(), 0755);
    mkdir(tmp.c_str(), 0755);
    write_file(root + "/alpha", pattern(5000, 17));
    write_file(root + "/beta", "b");
    QelRun r = run_engine(dir, root, {"-cG", "."}, {"QELTMPDIR=" + tmp});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string data = read_file(dir.file("archive"));
    // the first file header, right behind the archive header
    ASSERT_GT(data.size(), 3u * 2048);
    uint32_t f_flags = std::stoul(data.substr(2048 + 256 + 216, 8), nullptr, 16);
    EXPECT_EQ(f_flags & 1024, 1024u);
    std::string catalogue = data.substr(2048 + 256 + 768, 1024);
    EXPECT_NE(catalogue.find("./alpha\n"), std::string::npos) << catalogue;
    EXPECT_NE(catalogue.find("./beta\n"), std::string::npos) << catalogue;
    Checked c = check_archive(dir, root);
    EXPECT_TRUE(c.problems.empty());
    EXPECT_EQ(c.entries["./alpha"].content, "same");
}

struct timespec mtime_of(const std::string &path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mtim;
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

struct SlowRun {
    int status = -1;
    std::string err;
};

// Archives `root` (`qel -c ARGS PATHS`) into a pipe that the test drains:
// once the first 100 KB have come through, the engine is still in the middle
// of the tree's one large file (it cannot read much ahead of a stalled pipe),
// and `change` runs; then the rest is drained into the file "archive".
template <class Change>
SlowRun archive_through_a_slow_pipe(const ScratchDir &dir, const std::string &root,
                                    const std::vector<std::string> &args, Change change,
                                    const std::vector<std::string> &paths = {"."})
{
    SlowRun run;
    int out[2];
    if (pipe(out) != 0)
        return run;
    std::string err = dir.file("stderr");
    pid_t pid = fork();
    if (pid == 0) {
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out[1], 1), dup2(e, 2);
        close(out[0]);
        if (chdir(root.c_str()) != 0)
            _exit(126);
        std::string log = "QELEXECLOG=" + dir.file("execlog");
        std::vector<char *> argv{(char *)"qel"};
        for (const auto &a : args)
            argv.push_back((char *)a.c_str());
        for (const auto &p : paths)
            argv.push_back((char *)p.c_str());
        argv.push_back(nullptr);
        char *envp[] = {log.data(), (char *)"PATH=/usr/bin:/bin", nullptr};
        execve(QEL_BINARY, argv.data(), envp);
        _exit(127);
    }
    close(out[1]);
    std::string got;
    char buf[65536];
    ssize_t n;
    while (got.size() < 100000 && (n = read(out[0], buf, sizeof buf)) > 0)
        got.append(buf, size_t(n));
    change();
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        got.append(buf, size_t(n));
    close(out[0]);
    write_file(dir.file("archive"), got);
    int ws = 0;
    waitpid(pid, &ws, 0);
    run.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    run.err = read_file(err);
    return run;
}

// A file that grows or is cut short while it is archived is archived with
// what was read, named by its message and by the change message, and the
// run ends with a warning's status; the archive stays readable.
TEST(Create, FilesThatChangeWhileReadAreReported)
{
    struct Case {
        const char *label;
        void (*change)(const std::string &file);
        const char *said;
    } cases[] = {
        {"grows",
         [](const std::string &f) {
             int fd = open(f.c_str(), O_WRONLY | O_APPEND);
             EXPECT_EQ(write(fd, "more", 4), 4);
             close(fd);
         },
         "attention - file grew while archiving"},
        {"is cut short", [](const std::string &f) { EXPECT_EQ(truncate(f.c_str(), 1 << 20), 0); },
         "attention - file was truncated"},
        // As when the cut falls in the same tick of the file system's clock
        // as the last write before it: the time cannot tell, the size does.
        {"is cut short, its modification time unchanged",
         [](const std::string &f) {
             struct stat st;
             ASSERT_EQ(stat(f.c_str(), &st), 0);
             EXPECT_EQ(truncate(f.c_str(), 1 << 20), 0);
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             EXPECT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
         },
         "attention - file was truncated"},
    };
    for (const Case &c : cases) {
        ScratchDir dir;
        std::string root = dir.file("src");
        mkdir(root.c_str(), 0755);
        write_file(root + "/small", "before the large one");
        std::string file = root + "/m";
        write_file(file, pattern(8 << 20, 30));
        SlowRun r = archive_through_a_slow_pipe(dir, root, {"-c", "-b", "16k"}, [&] { c.change(file); });
        EXPECT_EQ(r.status, 1) << c.label << "\n" << r.err;
        EXPECT_NE(r.err.find(std::string("\"./m\": ") + c.said), std::string::npos) << c.label << "\n" << r.err;
        EXPECT_NE(r.err.find("[I128] \"./m\": file contents changed while archiving"), std::string::npos)
            << c.label << "\n" << r.err;
        Checked k = check_archive(dir, root);
        EXPECT_TRUE(k.problems.empty()) << c.label << ": " << k.problems.front();
        EXPECT_EQ(k.order.size(), 2u) << c.label;
        EXPECT_EQ(k.entries.count("./m"), 1u) << c.label;
    }
}

// A file written to while it is archived: the archive (a pipe the test
// drains slowly, so the entry is still in hand) holds mixed data, so the
// file must keep its new modification time and no backup stamp (not even
// the one an earlier pass left), the run ends with a warning's status, and
// the next incremental run must take it again. The stamp is the file's,
// whatever name it went in under: a second name archived after the change
// must not stamp it either, which the second case shows with a change that
// keeps the modification time (only the size tells), so that the stamp
// alone decides what the next run takes.
TEST(Create, FileChangedWhileArchivedIsTakenAgainNextTime)
{
    struct Case {
        const char *label;
        std::vector<std::string> names;  // those archived, in order
        bool keep_mtime;
    } cases[] = {
        {"one name, written to", {"."}, false},
        {"two names, cut short under the first, its time kept", {"m", "n"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        std::string root = dir.file("src");
        mkdir(root.c_str(), 0755);
        if (!user_attributes_work(root)) {
            GTEST_SKIP() << "no user attributes under /tmp";
        }
        std::string file = root + "/m";
        write_file(file, pattern(8 << 20, 31));
        if (c.names.size() == 2) {
            ASSERT_EQ(link(file.c_str(), (root + "/n").c_str()), 0);
        }
        set_mtime(file, 1577836800);  // 2020
        write_file(dir.file("marker"), "");
        set_mtime(dir.file("marker"), 1609459200);  // 2021
        QelRun whole = run_engine(dir, root, {"-c", "-f", "/dev/null", "."});
        ASSERT_EQ(whole.status, 0) << whole.err;
        ASSERT_TRUE(has_backup_stamp(file));

        struct timespec changed_at {};
        SlowRun r = archive_through_a_slow_pipe(
            dir, root, {"-ca", "-b", "16k"},
            [&] {
                struct timespec kept = mtime_of(file);
                if (c.keep_mtime) {
                    EXPECT_EQ(truncate(file.c_str(), 1 << 20), 0);
                    const struct timespec times[2] = {kept, kept};
                    EXPECT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
                } else {
                    int fd = open(file.c_str(), O_WRONLY);
                    EXPECT_EQ(pwrite(fd, "CHANGED", 7, 0), 7);
                    close(fd);
                }
                changed_at = mtime_of(file);
            },
            c.names);
        EXPECT_EQ(r.status, 1) << r.err;
        std::string first = c.names.size() == 2 ? "m" : "./m";
        EXPECT_NE(r.err.find("[I128] \"" + first + "\": file contents changed while archiving"), std::string::npos)
            << r.err;
        EXPECT_TRUE(same_time(mtime_of(file), changed_at)) << "the old time was put back";
        if (c.names.size() == 2) {
            Checked k = check_archive(dir, root);
            ASSERT_EQ(k.order, c.names);
            EXPECT_EQ(k.entries["n"].link, "m");
        }
        EXPECT_FALSE(has_backup_stamp(file));

        QelRun inc = run_engine(dir, root, {"-c", "-n", dir.file("marker"), "."});
        EXPECT_EQ(inc.status, 0) << inc.err;
        Checked taken = check_archive(dir, root);
        std::set<std::string> want{"./m"};
        if (c.names.size() == 2)
            want.insert("./n");
        EXPECT_EQ(std::set<std::string>(taken.order.begin(), taken.order.end()), want);
    }
}

// Putting back the access times after reading (-a; directories too with
// -aa) keeps their nanoseconds and never touches a modification time.
TEST(Create, AccessTimesPutBackExactlyAndModificationTimesLeftAlone)
{
    for (const char *opt : {"-a", "-aa"}) {
        ScratchDir dir;
        std::string root = dir.file("src");
        mkdir(root.c_str(), 0755);
        mkdir((root + "/sub").c_str(), 0755);
        write_file(root + "/sub/f", pattern(10000, 32));
        const struct timespec atime = {1609459200, 123456789}, mtime = {1640995200, 987654321};
        struct timespec times[2] = {atime, mtime};
        for (const char *n : {"/sub/f", "/sub"})
            ASSERT_EQ(utimensat(AT_FDCWD, (root + n).c_str(), times, 0), 0);
        QelRun r = run_engine(dir, root, {"-c", opt, "."});
        EXPECT_EQ(r.status, 0) << opt << r.err;
        for (const char *n : {"/sub/f", "/sub"}) {
            struct stat st {};
            ASSERT_EQ(lstat((root + n).c_str(), &st), 0);
            EXPECT_TRUE(same_time(st.st_mtim, mtime)) << opt << " " << n << " " << st.st_mtim.tv_nsec;
            if (std::string(n) == "/sub/f" || std::string(opt) == "-aa") {
                EXPECT_TRUE(same_time(st.st_atim, atime)) << opt << " " << n << " " << st.st_atim.tv_nsec;
            }
        }
    }
}

// A file's times beyond what a header's 32-bit fields hold are archived as
// the nearest they hold, with a warning for the entry; the access-time
// reset puts the file's own times back, not the archived ones.
TEST(Create, TimesBeyondTheFormatAreWarnedAndTheSourceKeepsItsOwn)
{
    const struct timespec y2021 = {1609459200, 123456789}, y2022 = {1640995200, 987654321},
                          y2040 = {2222222222, 500000000}, y2045 = {2366841600, 0};
    struct Case {
        const char *name;
        struct timespec atime, mtime;
        const char *warning;        // nullptr: none
        uint32_t archived_atime, archived_mtime;
    } cases[] = {
        {"inside", y2021, y2022, nullptr, uint32_t(y2021.tv_sec), uint32_t(y2022.tv_sec)},
        {"access", y2040, y2022, "access time outside 1901-2038", 0x7fffffffu, uint32_t(y2022.tv_sec)},
        {"modified", y2021, y2045, "modification time outside 1901-2038", uint32_t(y2021.tv_sec),
         0x7fffffffu},
    };
    for (const Case &c : cases) {
        ScratchDir dir;
        std::string root = dir.file("src");
        mkdir(root.c_str(), 0755);
        std::string file = root + "/" + c.name;
        write_file(file, pattern(5000, 33));
        struct timespec times[2] = {c.atime, c.mtime};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        QelRun r = run_engine(dir, root, {"-c", "-a", std::string("./") + c.name});
        EXPECT_EQ(r.status, c.warning ? 1 : 0) << c.name << r.err;
        // The file was not touched while read: its own times are what the
        // check after reading compares, not the archived ones.
        EXPECT_EQ(r.err.find("[I128]"), std::string::npos) << r.err;
        if (c.warning) {
            EXPECT_NE(r.err.find("\"./" + std::string(c.name) + "\": warning - " + c.warning), std::string::npos)
                << r.err;
        }
        struct stat st {};
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(same_time(st.st_atim, c.atime)) << c.name << " atime " << st.st_atime;
        EXPECT_TRUE(same_time(st.st_mtim, c.mtime)) << c.name << " mtime " << st.st_mtime;

        std::string arch = read_file(dir.file("archive"));
        ASSERT_GE(arch.size(), 2u * 2048);
        const char *hdr = arch.data() + 2048 + 256;  // the entry's header, behind the archive's
        EXPECT_EQ(strtoul(std::string(hdr + 192, 8).c_str(), nullptr, 16), c.archived_atime) << c.name;
        EXPECT_EQ(strtoul(std::string(hdr + 200, 8).c_str(), nullptr, 16), c.archived_mtime) << c.name;
    }
}

TEST(Create, LinksNotAllArchivedAreReported)
{
    ScratchDir dir;
    std::string root = dir.file("src");
    mkdir(root.c_str(), 0755);
    write_file(root + "/one", "linked");
    link((root + "/one").c_str(), (root + "/two").c_str());
    link((root + "/one").c_str(), (root + "/three").c_str());
    QelRun r = run_engine(dir, root, {"-c", "-PF", "one"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("qel: [I049] \"one\": attention - 2 unresolved link(s)"), std::string::npos)
        << r.err;
    QelRun quiet = run_engine(dir, root, {"-c", "-l", "-PF", "one"});
    EXPECT_EQ(quiet.err, "");
}

// A device named with -r and described in the raw-device file is archived
// by its contents, up to the size the file gives.
TEST(Create, RawDeviceContents)
{
    ScratchDir dir;
    std::string root = dir.file("src");
    mkdir(root.c_str(), 0755);
    write_file(dir.file("qelraw"), "# device size blocksize offset\n/dev/zero 8k 512 1024\n");
    QelRun r = run_engine(dir, root, {"-c", "-r", "/dev/zero"}, {"QELRAW=" + dir.file("qelraw")});
    EXPECT_EQ(r.status, 0) << r.err;
    Checked c = check_archive(dir, root);
    EXPECT_TRUE(c.problems.empty()) << c.problems.front();
    ASSERT_EQ(c.order, std::vector<std::string>{"/dev/zero"});
    const Entry &e = c.entries["/dev/zero"];
    EXPECT_EQ(e.flags & 128, 128u);
    EXPECT_EQ(e.size, 8192u);
    EXPECT_EQ(e.content, "same");
}

// The bytes of a small archive in the test mode are checked in, with the
// fields that depend on the machine (inode, device, owner, status-change,
// creation and backup times, file-system flags, checksums) blanked, so that
// any change to what the create pass writes shows at once.
// QEL_WRITE_FIXTURES=1 writes the fixture anew.
std::string blank_machine_fields(std::string a)
{
    const size_t fh = 256;  // the file header's fields follow the block header
    const struct {
        size_t offset, width;
    } fields[] = {{136, 8}, {144, 8}, {168, 8}, {176, 8}, {208, 8}, {392, 8}, {404, 32}, {444, 8}, {452, 8}};
    for (size_t b = 0; b + 2048 <= a.size(); b += 2048) {
        a.replace(b + 128, 8, 8, '\0');  // h_chk
        if (a.compare(b + 176, 4, "2345") == 0)
            for (const auto &f : fields)
                a.replace(b + fh + f.offset, f.width, f.width, '\0');
    }
    return a;
}

TEST(Create, TestModeArchiveMatchesTheCheckedInFixture)
{
    ScratchDir dir;
    std::string root = dir.file("src");
    mkdir(root.c_str(), 0755);
    mkdir((root + "/dir").c_str(), 0750);
    write_file(root + "/empty", "");
    write_file(root + "/small", pattern(100, 21));
    write_file(root + "/exact", pattern(1792, 22));
    write_file(root + "/data", pattern(5000, 23));
    symlink("small", (root + "/link").c_str());
    const time_t t = 1000000000;
    for (const char *n : {"/dir", "/empty", "/small", "/exact", "/data"}) {
        chmod((root + n).c_str(), std::string(n) == "/dir" ? 0750 : 0640);
        set_mtime(root + n, t);
    }
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    lutimes((root + "/link").c_str(), tv);
    QelRun r = run_engine(dir, root,
                          {"-c", "-QT", "-b", "16k", "-PF", "dir", "empty", "small", "exact", "data", "link"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string got = blank_machine_fields(read_file(dir.file("archive")));
    std::string fixture = std::string(QEL_TESTDATA_DIR) + "/create-sample.qel";
    if (getenv("QEL_WRITE_FIXTURES") != nullptr)
        write_file(fixture, got);
    std::string want = read_file(fixture);
    ASSERT_EQ(want.size(), 32768u);  // twelve blocks in two 16 KB buffers
    EXPECT_TRUE(got == want) << "the create pass no longer writes the fixture's bytes";
}

// A tree of link groups: one file under four names of which three are
// archived, one under two names, and a file of its own, all in a fixed
// order of names. links-sample.qel was written of this tree by the engine
// as it was before its link records were kept by device and inode (as
// root, with QEL_LINKS_FIXTURE_ENGINE naming that engine). This engine
// reads it link group by link group, and what it writes of the same tree
// has the fixture's bytes but for the fields of the machine, so that the
// earlier engine reads it as it reads its own.
const std::vector<std::string> link_tree_names = {"sub", "data", "pair1", "single",
                                                  "sub/data2", "pair2", "sub/data3"};

void make_link_tree(const std::string &root)
{
    mkdir(root.c_str(), 0755);
    mkdir((root + "/sub").c_str(), 0750);
    write_file(root + "/data", pattern(3000, 31));
    write_file(root + "/pair1", pattern(100, 32));
    write_file(root + "/single", pattern(2100, 33));
    link((root + "/data").c_str(), (root + "/sub/data2").c_str());
    link((root + "/data").c_str(), (root + "/sub/data3").c_str());
    link((root + "/data").c_str(), (root + "/four").c_str());
    link((root + "/pair1").c_str(), (root + "/pair2").c_str());
    const time_t t = 1000000000;
    for (const char *n : {"/data", "/pair1", "/single", "/sub"}) {
        chmod((root + n).c_str(), std::string(n) == "/sub" ? 0750 : 0640);
        set_mtime(root + n, t);
    }
}

TEST(Create, LinkGroupsReadAndWrittenAsTheEngineBeforeDid)
{
    ScratchDir dir;
    std::string root = dir.file("src");
    make_link_tree(root);
    std::vector<std::string> args{"-c", "-QT", "-b", "16k", "-PF"};
    args.insert(args.end(), link_tree_names.begin(), link_tree_names.end());
    std::string fixture = std::string(QEL_TESTDATA_DIR) + "/links-sample.qel";
    if (const char *engine = getenv("QEL_LINKS_FIXTURE_ENGINE")) {
        std::string cmd = "cd '" + root + "' && '" + engine + "'";
        for (const std::string &a : args)
            cmd += " " + a;
        ASSERT_EQ(system((cmd + " > '" + fixture + "' 2>/dev/null").c_str()), 0);
    }

    QelRun r = run_engine(dir, root, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "qel: [I049] \"data\": attention - 1 unresolved link(s)\n");
    std::string want = read_file(fixture);
    ASSERT_EQ(want.size(), 32768u);  // the blocks in two buffers of 16 KB
    EXPECT_TRUE(blank_machine_fields(read_file(dir.file("archive"))) == blank_machine_fields(want))
        << "the create pass no longer writes the bytes of the engine before it";

    std::string into = dir.file("into");
    mkdir(into.c_str(), 0755);
    QelRun x = run_engine(dir, into, {"-xF", "-f", fixture});
    EXPECT_EQ(x.status, 0) << x.err;
    struct Name {
        const char *name;
        const char *group;  // names of one group share the file
        std::string data;
    } names[] = {
        {"data", "d", pattern(3000, 31)},   {"sub/data2", "d", pattern(3000, 31)},
        {"sub/data3", "d", pattern(3000, 31)}, {"pair1", "p", pattern(100, 32)},
        {"pair2", "p", pattern(100, 32)},   {"single", "s", pattern(2100, 33)},
    };
    std::map<std::string, ino_t> groups;
    std::set<ino_t> files;
    for (const Name &n : names) {
        SCOPED_TRACE(n.name);
        struct stat st;
        ASSERT_EQ(lstat((into + "/" + n.name).c_str(), &st), 0);
        EXPECT_EQ(read_file(into + "/" + n.name), n.data);
        EXPECT_EQ(st.st_mtime, 1000000000);
        auto at = groups.emplace(n.group, st.st_ino).first;
        EXPECT_EQ(at->second, st.st_ino);
        files.insert(st.st_ino);
    }
    EXPECT_EQ(files.size(), 3u);  // three groups, none joined to another
    struct stat none;
    EXPECT_NE(lstat((into + "/four").c_str(), &none), 0);
}

}  // namespace
