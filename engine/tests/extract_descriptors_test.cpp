// Extraction where descriptors are few: a tree 200 folders deep, a file on
// every level, is copied whole under `ulimit -n 64` (soft and hard, so that
// the engine cannot raise it), through the clone's pipe and from an
// archive file with and without -u, on every processor and kept to one;
// so are second names of its deep files elsewhere, and its files alone,
// the folders on their way made by the run. And a folder's times reach
// that folder only: its name swapped for a hard link to a file outside
// before they are set, the file keeps its own.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <vector>

#include "nobirth_fs.h"
#include "pipe_run.h"

namespace {

constexpr int kDepth = 200;
constexpr int kLimit = 64;

void set_times(const std::string &path, time_t t)
{
    struct timeval tv[2] = {{t - 7, 0}, {t, 0}};
    ASSERT_EQ(lutimes(path.c_str(), tv), 0) << path;
}

// The folder of level i (1 to kDepth) below root: root/d1/d2/.../di.
std::string level(const std::string &root, int i)
{
    std::string path = root;
    for (int k = 1; k <= i; k++)
        path += "/d" + std::to_string(k);
    return path;
}

// The deep tree: on each level a file "f" holding the level's number;
// modes and, as root with `owners`, owners vary by level. With `links`, some deep files
// have second names elsewhere: in a folder "links" at the top and a few
// levels further down. Every time is set last, a folder's after its
// children.
void make_tree(const std::string &root, bool links, bool owners = true)
{
    bool root_user = geteuid() == 0 && owners;
    for (int i = 1; i <= kDepth; i++) {
        std::string dir = level(root, i);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        write_file(dir + "/f", std::to_string(i) + "\n");
        ASSERT_EQ(chmod((dir + "/f").c_str(), i % 5 == 0 ? 0600 : 0644), 0);
        if (i % 7 == 0) {
            ASSERT_EQ(chmod(dir.c_str(), 0750), 0);
        }
        if (root_user && i % 3 == 0) {
            ASSERT_EQ(lchown(dir.c_str(), 1, 1), 0);
        }
        if (root_user && i % 4 == 0) {
            ASSERT_EQ(lchown((dir + "/f").c_str(), 2, 3), 0);
        }
    }
    if (links) {
        // Short enough that a link's name and its target's fit one header.
        ASSERT_EQ(mkdir((root + "/links").c_str(), 0755), 0);
        for (int i = 20; i <= 80; i += 20) {
            std::string file = level(root, i) + "/f";
            ASSERT_EQ(link(file.c_str(), (root + "/links/l" + std::to_string(i)).c_str()), 0);
            ASSERT_EQ(link(file.c_str(), (level(root, i + 5) + "/second").c_str()), 0);
        }
        set_times(root + "/links", 1100000000);
    }
    for (int i = kDepth; i >= 1; i--) {
        set_times(level(root, i) + "/f", 1000000000 + i * 100);
        set_times(level(root, i), 1000000000 + i * 100 + 50);
    }
}

// Each entry below root, in order: its name, type, mode, owner and group,
// modification time, data, and the first name of its inode where it has
// several; a folder's own with `folders`, else its name alone.
void list(const std::string &root, const std::string &rel, bool folders,
          std::map<std::pair<dev_t, ino_t>, std::string> &first, std::string &text)
{
    std::string path = rel.empty() ? root : root + "/" + rel;
    DIR *d = opendir(path.c_str());
    if (d == nullptr) {
        text += rel + ": cannot be listed\n";
        return;
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string r = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat((root + "/" + r).c_str(), &st) != 0) {
            text += r + ": gone\n";
            continue;
        }
        char line[128];
        if (S_ISDIR(st.st_mode) && !folders)
            snprintf(line, sizeof line, " folder");
        else
            snprintf(line, sizeof line, " %o %u:%u m%lld", unsigned(st.st_mode), unsigned(st.st_uid),
                     unsigned(st.st_gid), (long long)st.st_mtime);
        text += r + line;
        if (S_ISREG(st.st_mode)) {
            text += " data " + read_file(root + "/" + r);
            if (st.st_nlink > 1) {
                auto [at, fresh] = first.emplace(std::make_pair(st.st_dev, st.st_ino), r);
                if (!fresh)
                    text += "  same as " + at->second + "\n";
            }
        } else {
            text += "\n";
        }
        if (S_ISDIR(st.st_mode))
            list(root, r, folders, first, text);
    }
}

std::string listing(const std::string &root, bool folders)
{
    std::map<std::pair<dev_t, ino_t>, std::string> first;
    std::string text;
    list(root, "", folders, first, text);
    return text;
}

// Where two listings part: the first line that differs in each (cut
// short), or nothing where they are the same.
std::string first_difference(const std::string &want, const std::string &got)
{
    std::vector<std::string> a = split_lines(want), b = split_lines(got);
    for (size_t i = 0; i < std::max(a.size(), b.size()); i++) {
        std::string x = i < a.size() ? a[i] : "(nothing)", y = i < b.size() ? b[i] : "(nothing)";
        if (x != y)
            return "source: ..." + x.substr(x.size() > 120 ? x.size() - 120 : 0) + "\ncopy:   ..." +
                   y.substr(y.size() > 120 ? y.size() - 120 : 0);
    }
    return "";
}

// The folders below root that belong to the user and group.
int folders_of(const std::string &root, uid_t uid, gid_t gid)
{
    int n = 0;
    DIR *d = opendir(root.c_str());
    if (d == nullptr)
        return 0;
    while (struct dirent *e = readdir(d)) {
        std::string path = root + "/" + e->d_name;
        struct stat st;
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || lstat(path.c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode))
            continue;
        n += (st.st_uid == uid && st.st_gid == gid) + folders_of(path, uid, gid);
    }
    closedir(d);
    return n;
}

// The first messages of a run, without its per-file lines, each with the
// end of its long name only.
std::string messages(const std::string &out)
{
    std::string kept;
    int shown = 0;
    for (const std::string &line : split_lines(out)) {
        size_t at = line.find("qel: [");
        if (at == std::string::npos || ++shown > 10)
            continue;
        std::string text = line.substr(at);
        kept += (text.size() > 160 ? text.substr(0, 12) + "..." + text.substr(text.size() - 140) : text) + "\n";
    }
    return kept + std::to_string(shown) + " messages\n";
}

struct Tree {
    const char *what;
    bool links;
    // The folders are left out of the extraction (-QX, a pattern that
    // takes the files alone): every folder on their way is made by the
    // run, as the run's own, at the time it is made.
    bool files_alone;
};

// How the tree is extracted: from the create side of the clone through a
// pipe (`pipe`), or with `args` from an archive file.
struct Command {
    const char *what;
    bool pipe;
    const char *args;
};

TEST(ExtractFewDescriptors, ADeepTreeIsCopiedWholeWhereFewFilesMayBeOpen)
{
    const Tree trees[] = {
        {"a file on every level", false, false},
        {"second names of deep files elsewhere", true, false},
        {"files alone, the folders made on their way", false, true},
    };
    const Command commands[] = {
        {"the clone's extract side, from its create side", true, "-xjvvvvvvvvvF -b 64k -ua"},
        {"-x -ua from an archive file", false, "-x -ua"},
        {"-x from an archive file", false, "-x"},
    };
    const char *const processors[] = {"", "taskset -c 0 "};
    const std::string limit = "ulimit -n " + std::to_string(kLimit) + " && ";

    for (const Tree &tree : trees) {
        SCOPED_TRACE(tree.what);
        PipeScratch s;
        std::string src = s.dir("src");
        make_tree(src, tree.links);
        if (HasFatalFailure())
            return;
        std::string arch = s.file("arch");
        // Archived as the clone archives.
        ShellRun made = s.sh("cd " + shq(src) + " && " + s.qel() + " -ca -f " + shq(arch) + " .");
        ASSERT_EQ(made.status, 0) << made.out;
        std::string files_alone;
        if (tree.files_alone) {
            write_file(s.file("xpat"), "ir /f$\nxr .\n");
            files_alone = "QELXPAT=" + shq(s.file("xpat")) + " ";
        }
        std::string want = listing(src, !tree.files_alone);
        ASSERT_GE(count_of(want, "\n"), 2 * kDepth);

        int round = 0;
        for (const Command &command : commands) {
            for (const char *cpu : processors) {
                SCOPED_TRACE(std::string(command.what) + (*cpu ? ", kept to one processor" : ""));
                std::string dst = s.dir("dst" + std::to_string(round++));
                std::string extract = limit + files_alone + cpu + s.qel() + " " + command.args +
                                      (tree.files_alone ? " -QX" : "");
                ShellRun r = command.pipe ? s.sh("cd " + shq(src) + " && " + s.qel() + " -camF -b 16k . | (cd " +
                                                 shq(dst) + " && " + extract + ")")
                                          : s.sh("cd " + shq(dst) + " && " + extract + " -f " + shq(arch));
                EXPECT_EQ(r.status, 0) << messages(r.out);
                EXPECT_EQ(first_difference(want, listing(dst, !tree.files_alone)), "");
                // The folders made on the way are the run's.
                if (tree.files_alone) {
                    EXPECT_EQ(folders_of(dst, geteuid(), getegid()), kDepth);
                }
            }
        }
    }
}

// The deep tree again, with its second names, through the clone's pipe onto
// a file system that keeps no birth times (where none can be mounted, the
// engine's statx plays one): the folders of other owners' folders are made
// in the run's private folder and moved to their names, and the folders
// let go of are known again by their inode's generation.
TEST(ExtractFewDescriptors, ADeepTreeIsCopiedWholeOntoAFileSystemWithoutBirthTimes)
{
    PipeScratch s;
    NoBirthFs fs(s.file("img"), s.file("fs"), "128M");
    const auto [base, played] = nobirth_place(s, fs);
    std::string src = s.dir("src");
    make_tree(src, true);
    if (HasFatalFailure())
        return;
    std::string want = listing(src, true);
    const std::string limit = "ulimit -n " + std::to_string(kLimit) + " && ";
    int round = 0;
    for (const char *cpu : {"", "taskset -c 0 "}) {
        SCOPED_TRACE(*cpu ? "kept to one processor" : "on every processor");
        std::string dst = base + "/dst" + std::to_string(round++);
        ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
        ShellRun r = s.sh("cd " + shq(src) + " && " + s.qel() + " -camF -b 16k . | (cd " + shq(dst) + " && " + limit +
                          played + cpu + s.qel() + " -xjvvvvvvvvvF -b 64k -ua)");
        EXPECT_EQ(r.status, 0) << messages(r.out);
        EXPECT_EQ(first_difference(want, listing(dst, true)), "");
    }
}

// The files below root whose copy below copy is not there or holds other
// data, by name.
void files_not_copied(const std::string &root, const std::string &copy, const std::string &rel,
                      std::vector<std::string> *missing)
{
    DIR *d = opendir((rel.empty() ? root : root + "/" + rel).c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string r = rel.empty() ? e->d_name : rel + "/" + e->d_name;
        struct stat st;
        if (lstat((root + "/" + r).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            files_not_copied(root, copy, r, missing);
        else if (!exists(copy + "/" + r) || read_file(copy + "/" + r) != read_file(root + "/" + r))
            missing->push_back(r);
    }
    closedir(d);
}

// Where the file system gives neither birth times nor handles (played by
// the engine's statx and name_to_handle_at), an identity cannot tell a
// folder from one made since under its inode number: a folder let go of is
// opened again by its name only where nobody but the run's user may write
// in the folder above. The deep tree of root's own folders is copied whole
// under the limit of 64 open files; in the tree whose every third folder is
// another user's, each file the run could not reach again is named, and
// the status says so.
TEST(ExtractFewDescriptors, WhereNoIdentityTellsAFolderMadeAnewOnlyTheRunsOwnAreOpenedAgain)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "folders of other users need root";
    PipeScratch s;
    const std::string played = played_by(s.file("rules"), "nobirth\nnohandle\n");
    for (bool owners : {false, true}) {
        SCOPED_TRACE(owners ? "every third folder another user's" : "root's own folders");
        std::string src = s.dir(owners ? "src-owners" : "src-root"), dst = s.dir(owners ? "dst-owners" : "dst-root");
        make_tree(src, false, owners);
        if (HasFatalFailure())
            return;
        ShellRun r = s.sh("cd " + shq(src) + " && " + s.qel() + " -camF -b 16k . | (cd " + shq(dst) + " && ulimit -n " +
                          std::to_string(kLimit) + " && " + played + s.qel() + " -xjvvvvvvvvvF -b 64k -ua)");
        std::vector<std::string> missing;
        files_not_copied(src, dst, "", &missing);
        if (!owners) {
            EXPECT_EQ(r.status, 0) << messages(r.out);
            EXPECT_EQ(first_difference(listing(src, true), listing(dst, true)), "");
        } else if (!missing.empty()) {
            EXPECT_NE(r.status, 0) << messages(r.out);
        }
        for (const std::string &name : missing)
            EXPECT_NE(r.out.find(name + "\""), std::string::npos) << name << " is not named\n" << messages(r.out);
    }
}

// A tree 40 folders deep in the user's folder u1, a file on every level,
// extracted as the clone does under a limit of 64 open files (soft and
// hard): the run lets go of the folders farthest from the entry in hand.
// Right after it lets go of u1/d1, the user moves that folder aside and puts
// a folder of the user's own at its name. Whatever the run needs of d1 or
// below by name or path after that (a file of a level let go, a folder's
// times) it does not find in the user's folder: the user's folder gets
// nothing, and every file or folder of the copy (now below d1.moved) that
// did not get its data or times is named.
TEST(ExtractFewDescriptors, AFolderSwappedOnceLetGoIsNotOpenedAgainAsTheRunsOwn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a folder of another user, and its swap, need root";
    const struct passwd *pw = getpwnam("nobody");
    if (pw == nullptr)
        GTEST_SKIP() << "no user nobody";
    constexpr int depth = 40;
    PipeScratch s;
    char real[PATH_MAX];
    ASSERT_NE(realpath(s.path().c_str(), real), nullptr);
    const std::string root = real;
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    const std::string src = root + "/src", out = root + "/out", arch = root + "/arch";
    for (const std::string &d : {src, out, src + "/u1"})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    for (int i = 1; i <= depth; i++) {
        std::string dir = level(src + "/u1", i);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        write_file(dir + "/f", std::to_string(i) + "\n");
    }
    for (int i = depth; i >= 1; i--) {
        set_times(level(src + "/u1", i) + "/f", 1000000000 + i * 100);
        set_times(level(src + "/u1", i), 1000000000 + i * 100 + 50);
    }
    ASSERT_EQ(chown((src + "/u1").c_str(), pw->pw_uid, pw->pw_gid), 0);
    ShellRun made = s.sh("cd " + shq(src) + " && " + s.qel() + " -ca -f " + shq(arch) + " u1");
    ASSERT_EQ(made.status, 0) << made.out;

    for (const char *cpu : {"", "taskset -c 0 "}) {
        SCOPED_TRACE(*cpu ? "kept to one processor" : "on every processor");
        const std::string target = root + (*cpu ? "/one" : "/many"), ownd = out + "/ownd";
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(ownd.c_str(), 0700), 0);
        ASSERT_EQ(chown(ownd.c_str(), pw->pw_uid, pw->pw_gid), 0);
        set_times(ownd, 1100000000);
        int users = open(ownd.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(users, 0);
        struct stat before;
        ASSERT_EQ(fstat(users, &before), 0);
        const std::string rules = root + "/rules" + (*cpu ? "-one" : "-many");
        ShellRun r = s.sh("cd " + shq(target) + " && ulimit -n " + std::to_string(kLimit) + " && " + cpu +
                          played_by(rules, "letgo " + target + "/u1/d1 mv:" + ownd + "\n") + s.qel() +
                          " -xjvvvvvvvvvF -b 64k -ua < " + shq(arch));
        ASSERT_TRUE(exists(rules + ".fired.1")) << "the run never let go of u1/d1\n" << messages(r.out);
        EXPECT_NE(r.status, 0) << messages(r.out);

        // The user's folder, at u1/d1 now, is as the user made it.
        struct stat now;
        ASSERT_EQ(fstat(users, &now), 0);
        EXPECT_EQ(now.st_uid, pw->pw_uid);
        EXPECT_EQ(now.st_mode & 07777, 0700u);
        EXPECT_EQ(now.st_mtime, before.st_mtime) << messages(r.out);
        EXPECT_EQ(now.st_nlink, 2u);
        EXPECT_EQ(listing(target + "/u1/d1", true), "") << messages(r.out);
        close(users);

        // Each difference of the copy from the source is named by the run.
        std::string archived = "u1";
        std::string copied = target + "/u1/d1.moved";
        for (int i = 1; i <= depth; i++) {
            archived += "/d" + std::to_string(i);
            if (i > 1)
                copied += "/d" + std::to_string(i);
            struct stat st;
            bool folder_as_archived = lstat(copied.c_str(), &st) == 0 && st.st_mtime == 1000000000 + i * 100 + 50;
            if (!folder_as_archived) {
                EXPECT_NE(r.out.find("\"" + archived + "\""), std::string::npos) << archived << "\n" << messages(r.out);
            }
            bool file_as_archived = read_file(copied + "/f") == std::to_string(i) + "\n" &&
                                    lstat((copied + "/f").c_str(), &st) == 0 && st.st_mtime == 1000000000 + i * 100;
            if (!file_as_archived) {
                EXPECT_NE(r.out.find("\"" + archived + "/f\""), std::string::npos) << archived << "/f\n"
                                                                                    << messages(r.out);
            }
        }
    }
}

// What the engine asks, read from the file the questions go to, up to the
// end of one question; what came before the run ended where it ends
// without asking (it is left to be waited for).
std::string next_question(int questions, pid_t pid)
{
    std::string text;
    while (text.find("[y/n/g] ") == std::string::npos) {
        struct pollfd p = {questions, POLLIN, 0};
        if (poll(&p, 1, 200) == 1) {
            char c;
            if (read(questions, &c, 1) == 1)
                text += c;
            continue;
        }
        siginfo_t info{};
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            break;
    }
    return text;
}

// The folder x, its file x/f and then y, extracted with a question before
// each entry (-w): while the run asks about x/f (x made and empty, its
// times to be set once y takes the run out of it), x is swapped for a hard
// link to a file outside the target. The run leaves x with the times the
// archive gives it to set: they reach no file, and the one outside keeps
// its own.
TEST(ExtractSafety, AFolderSwappedForAHardLinkToAFileOutsideGivesItNoTimes)
{
    PipeScratch s;
    std::string src = s.dir("src"), target = s.dir("target"), out = s.dir("out");
    ASSERT_EQ(mkdir((src + "/x").c_str(), 0755), 0);
    write_file(src + "/x/f", "inside");
    write_file(src + "/y", "after");
    set_times(src + "/x/f", 1300000000);
    set_times(src + "/x", 1300000000);
    set_times(src + "/y", 1300000000);
    std::string arch = s.file("arch");
    ShellRun made = s.sh("cd " + shq(src) + " && " + s.qel() + " -ca -f " + shq(arch) + " x y");
    ASSERT_EQ(made.status, 0) << made.out;
    std::string secret = out + "/secret";
    write_file(secret, "outside");
    set_times(secret, 1100000000);
    std::string asks = s.file("asks"), answers = s.file("answers");
    ASSERT_EQ(mkfifo(asks.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(answers.c_str(), 0600), 0);
    // Open both ways here, so that neither open of the engine waits.
    int questions = open(asks.c_str(), O_RDWR | O_CLOEXEC);
    int replies = open(answers.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(questions, 0);
    ASSERT_GE(replies, 0);

    std::string log = s.file("run.out");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int to = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (to < 0 || dup2(to, 1) < 0 || dup2(to, 2) < 0 || chdir(target.c_str()) != 0)
            _exit(126);
        std::string cmd = "exec " + s.qel() + " -xw -I q," + shq(asks) + " -I r," + shq(answers) +
                          " -f " + shq(arch);
        execl("/bin/bash", "bash", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    auto answer = [&](const char *reply) { return write(replies, reply, strlen(reply)) == ssize_t(strlen(reply)); };

    std::string q = next_question(questions, pid);
    EXPECT_NE(q.find(" x:"), std::string::npos) << q;
    EXPECT_TRUE(answer("y\n"));
    q = next_question(questions, pid);
    EXPECT_NE(q.find(" x/f:"), std::string::npos) << q;
    EXPECT_EQ(rmdir((target + "/x").c_str()), 0);
    EXPECT_EQ(link(secret.c_str(), (target + "/x").c_str()), 0);
    EXPECT_TRUE(answer("n\n"));
    q = next_question(questions, pid);
    EXPECT_NE(q.find(" y:"), std::string::npos) << q;
    // Yes, and no more questions: a run that had more to ask ends too.
    EXPECT_TRUE(answer("g\n"));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(questions);
    close(replies);
    EXPECT_TRUE(WIFEXITED(status)) << read_file(log);

    struct stat st;
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1100000000) << read_file(log);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(read_file(target + "/y"), "after");
}

} // namespace
