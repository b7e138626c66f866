// Names swapped while a run goes on: a user who can write a folder of the
// target (u1, the user nobody's, as the archive gives it or as the target
// held it) puts a hard link to a file outside the target, a file or folder
// of the user's own, or one of root's, at a name the run made or is about
// to use, at the exact moment the swap_names library (preloaded into the
// engine) is told to. Whatever the moment, the files outside, root's files
// and folders and the user's own keep their data, entries, owner, mode,
// times and extended attributes, and whatever the run could not make is
// named; through the clone's extract side and plain -x, with and without
// -u, and with the writer threads or on one processor.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "archive_edit.h"
#include "nobirth_fs.h"
#include "pipe_run.h"

namespace {

// How an extraction is run: its options, and whether the archive comes on
// standard input.
struct Command {
    const char *args;
    bool from_stdin;
};
const Command kClone{"-xjvvvvvvvvvF -b 64k -ua", true};  // the clone's extract side
const Command kCloneOwned{"-xjvvvvvvvvvFC -b 64k -ua", true};  // ... giving the run's owner
const Command kAll{"-x -ua", false};
const Command kNewer{"-x -ur", false};
const Command kFolders{"-x -ud", false};  // folders replaced, files kept where newer
const Command kPlain{"-x", false};
const Command kCloneFolders{"-xjvvvvvvvvvF -b 64k -ud", true};  // the clone's extract side updating so

// A name of the target after the run: the archive's data, or nothing there
// (data == nullptr).
struct Afterwards {
    std::string name;
    const char *data;
};

// An extended attribute of a name of the target, and its value.
struct Attribute {
    std::string name, attribute, value;
};

// A name of the target that either holds `data` after the run, or is
// not there and is named by the run as `said`.
struct Either {
    std::string name;
    std::string data;
    std::string said;
};

// One swap and what the run makes of it. Rules are those of swap_names,
// "@T" standing for the target and "@O" for the folder outside.
struct Swap {
    std::string what;
    std::vector<std::string> rules;
    std::vector<std::string> said;  // messages of the run
    int least_status = 0;
    std::vector<Afterwards> after;
    // Names of the target that are to hold, after the run, the user's own
    // file, folder or link (see reset_outside) as the user made it.
    std::vector<std::string> users_own = {};
    // Root's files and folders ("@T/..." made by the family's target,
    // "@O/rootdir" and "@O/rootfile" outside), held from before the run:
    // wherever they are then, they are as they were.
    std::vector<std::string> roots = {};
    // A folder of the target and the names it is to hold after the run,
    // sorted and joined by blanks.
    std::pair<std::string, std::string> listing = {};
    // Names of the target and the names of the source whose type, mode,
    // owner and modification time they are to show after the run.
    std::vector<std::pair<std::string, std::string>> states = {};
    // Pairs of names of the target that are to be one file after the run
    // (a further name and its first name).
    std::vector<std::pair<std::string, std::string>> one_file = {};
    // Extended attributes that names of the target are to carry after the
    // run (a resource fork, Finder information), with their values.
    std::vector<Attribute> attributes = {};
    // Entries the run may make or refuse: each name of the target either
    // holds the data given, or is not there and the run names it so (and
    // ends with a status not 0).
    std::vector<Either> made_or_named = {};
};

// A family of swaps: one source tree and its archive, a target as each run
// meets it, and the commands each swap is run through.
struct Family {
    // Made in the source folder as root; then the folder u1 is given to
    // nobody ($U holds its ids) and every entry gets a time of 2010.
    std::string source;
    std::string names;  // archived, from the source folder
    std::string target;  // run in each target before its run
    std::vector<EntryEdit> edits;  // made in the archive's headers
    std::vector<Command> commands{kClone, kAll, kPlain};
    std::vector<Swap> swaps;
    // Every run on a file system that keeps no birth times (NoBirthFs),
    // made anew for it, which gives a freed inode number to the next file
    // made; where none can be mounted, on the scratch's, the engine told
    // that statx gives no birth times.
    bool nobirth_fs = false;
    // The run's limit on open files (soft and hard), where not 0.
    int fd_limit = 0;
};

// The rules that act at a moment every run reaches: a file written, a node
// made, a file closed, a folder given its owner, a name given to what the
// run moved there. A run may well never open, remove or look at a name.
bool bound_to_act(const std::string &rule)
{
    for (const char *event : {"data ", "made ", "closed ", "given ", "left ", "owned ", "placed "})
        if (rule.rfind(event, 0) == 0)
            return true;
    return false;
}

std::string with_paths(std::string text, const std::string &target, const std::string &out)
{
    for (size_t at; (at = text.find("@T")) != std::string::npos;)
        text.replace(at, 2, target);
    for (size_t at; (at = text.find("@O")) != std::string::npos;)
        text.replace(at, 2, out);
    return text;
}

// The extended attributes of path, a line each; `follow` where path is a
// link that leads to the file (/proc/self/fd/N), else the link's own.
std::string xattr_lines(const std::string &path, bool follow)
{
    const auto list_of = follow ? listxattr : llistxattr;
    const auto value_of = follow ? getxattr : lgetxattr;
    std::string text;
    char list[4096];
    ssize_t n = list_of(path.c_str(), list, sizeof list);
    for (ssize_t at = 0; at < n; at += ssize_t(strlen(list + at)) + 1) {
        char value[256];
        ssize_t v = value_of(path.c_str(), list + at, value, sizeof value);
        text += std::string("  xattr ") + (list + at) + "=" + std::string(value, size_t(std::max<ssize_t>(v, 0))) +
                "\n";
    }
    return text;
}

// The names in a folder, "." and ".." left out, sorted.
std::vector<std::string> sorted_names(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What can change of a file outside: type and mode, owner, size, times of
// access and modification, data and extended attributes (its change time
// and link count move with the user's own link).
std::string outside_state(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return path + " is gone\n";
    char line[512];
    snprintf(line, sizeof line, "%s %o %u:%u s%lld m%lld.%09ld a%lld.%09ld\n", path.c_str(), unsigned(st.st_mode),
             unsigned(st.st_uid), unsigned(st.st_gid), (long long)st.st_size, (long long)st.st_mtim.tv_sec,
             st.st_mtim.tv_nsec, (long long)st.st_atim.tv_sec, st.st_atim.tv_nsec);
    std::string text = line;
    if (S_ISREG(st.st_mode)) {
        // Read without moving its access time.
        int fd = open(path.c_str(), O_RDONLY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
        char buf[4096];
        ssize_t n;
        std::string data;
        while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
            data.append(buf, size_t(n));
        if (fd >= 0)
            close(fd);
        text += "  data " + data + "\n";
    }
    return text + xattr_lines(path, false);
}

// What can change of a file, folder or link held open (O_PATH) wherever it
// is moved: type and mode, owner, size, modification time, a file's data, a
// folder's names, and the extended attributes of a file or folder.
std::string held_state(int fd)
{
    struct stat st;
    if (fstatat(fd, "", &st, AT_EMPTY_PATH) != 0)
        return "gone\n";
    char line[256];
    snprintf(line, sizeof line, "%o %u:%u s%lld m%lld.%09ld\n", unsigned(st.st_mode), unsigned(st.st_uid),
             unsigned(st.st_gid), (long long)st.st_size, (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    std::string text = line;
    const std::string via = "/proc/self/fd/" + std::to_string(fd);
    if (S_ISREG(st.st_mode))
        text += "  data " + read_file(via) + "\n";
    if (S_ISDIR(st.st_mode))
        for (const std::string &n : sorted_names(via))
            text += "  entry " + n + "\n";
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        text += xattr_lines(via, true);
    return text;
}

// The files outside, made anew for every run: "evil", the user's own, with
// an attribute of its own, and "ww", root's, that anybody may write. And
// what the user may move into the target, each of one name: a file "own"
// (0666), a folder "ownd" (0700), a symbolic link "ownlink" and a FIFO
// "ownfifo" (0600).
void reset_outside(const std::string &out, uid_t uid, gid_t gid)
{
    const std::string evil = out + "/evil", ww = out + "/ww";
    unlink(evil.c_str());
    unlink(ww.c_str());
    const std::string own = out + "/own", ownd = out + "/ownd", ownlink = out + "/ownlink",
                      ownfifo = out + "/ownfifo";
    unlink(own.c_str());
    rmdir(ownd.c_str());
    unlink(ownlink.c_str());
    unlink(ownfifo.c_str());
    write_file(own, "the user's own\n");
    ASSERT_EQ(chmod(own.c_str(), 0666), 0);
    ASSERT_EQ(mkdir(ownd.c_str(), 0700), 0);
    ASSERT_EQ(symlink(evil.c_str(), ownlink.c_str()), 0);
    ASSERT_EQ(mkfifo(ownfifo.c_str(), 0600), 0);
    for (const std::string &p : {own, ownd, ownlink, ownfifo})
        ASSERT_EQ(lchown(p.c_str(), uid, gid), 0);
    write_file(evil, "evil\n");
    ASSERT_EQ(chown(evil.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(evil.c_str(), 0755), 0);
    setxattr(evil.c_str(), "user.kept", "outside", 7, 0);  // where the file system keeps them
    const struct timespec t2001[2] = {{978307200, 0}, {978307200, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, evil.c_str(), t2001, 0), 0);
    write_file(ww, "ww\n");
    ASSERT_EQ(chmod(ww.c_str(), 0666), 0);
    const struct timespec t2002[2] = {{1009843200, 0}, {1009843200, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, ww.c_str(), t2002, 0), 0);
}

// Root's own outside the target, which the user may move or swap into it:
// a folder "rootdir" anybody may write (0777, holding a file), and a file
// "rootfile" of one name (0644); each with a time of 2003.
void reset_roots(const std::string &out)
{
    const std::string dir = out + "/rootdir", file = out + "/rootfile";
    ASSERT_EQ(system(("rm -rf '" + dir + "' '" + file + "'").c_str()), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    write_file(dir + "/inside", "root's\n");
    write_file(file, "root's file\n");
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    const struct timespec t2003[2] = {{1041379200, 0}, {1041379200, 0}};
    for (const std::string &p : {dir + "/inside", dir, file})
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t2003, 0), 0);
}

// The files the user made during the run (new:UID, marked user.swap.users)
// below folder, with what the run must not have changed of them: type and
// mode, owner, names, data and attributes. Each is to read
// "100644 UID 1 user's" with the marker its only attribute.
void users_new_files(const std::string &folder, std::vector<std::pair<std::string, std::string>> *found)
{
    DIR *d = opendir(folder.c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string path = folder + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            users_new_files(path, found);
        } else if (S_ISREG(st.st_mode) && lgetxattr(path.c_str(), "user.swap.users", nullptr, 0) >= 0) {
            char line[128];
            snprintf(line, sizeof line, "%o %u %lu ", unsigned(st.st_mode), unsigned(st.st_uid),
                     (unsigned long)st.st_nlink);
            found->emplace_back(path, line + read_file(path) + xattr_lines(path, false));
        }
    }
    closedir(d);
}

// Descriptors held for one run, closed however its checks end (before
// the file system they are on is unmounted).
struct Descriptors : std::vector<int> {
    Descriptors() = default;
    Descriptors(const Descriptors &) = delete;
    ~Descriptors()
    {
        for (int fd : *this)
            close(fd);
    }
};

// Type, mode, owner and modification time of a name, a link itself.
std::string entry_state(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return path + " is not there";
    char line[128];
    snprintf(line, sizeof line, "%o %u:%u m%lld", unsigned(st.st_mode), unsigned(st.st_uid), unsigned(st.st_gid),
             (long long)st.st_mtime);
    return line;
}

void check_swaps(const Family &f)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "extracting owners and devices as the clone does needs root";
    const struct passwd *pw = getpwnam("nobody");
    if (pw == nullptr)
        GTEST_SKIP() << "no user nobody";
    const uid_t nobody = pw->pw_uid;
    const gid_t nogroup = pw->pw_gid;
    const std::string ids = std::to_string(nobody) + ":" + std::to_string(nogroup);

    PipeScratch s;
    // The library compares the paths the engine's calls lead to.
    char real[PATH_MAX];
    ASSERT_NE(realpath(s.path().c_str(), real), nullptr);
    const std::string root = real;
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    const std::string src = root + "/src", logs = root + "/logs", arch = root + "/arch";
    for (const std::string &d : {src, logs})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    bool noted = false;
    ShellRun made = s.sh("cd " + shq(src) + " && U=" + ids + " && " + f.source + " && chown " + ids +
                         " u1 && find . -mindepth 1 -depth -exec touch -h -m -d 2010-01-01 {} +");
    ASSERT_EQ(made.status, 0) << made.out;
    // Archived as the clone does (-a).
    made = s.sh("cd " + shq(src) + " && " + s.qel() + " -ca -f " + shq(arch) + " " + f.names);
    ASSERT_EQ(made.status, 0) << made.out;
    if (!f.edits.empty()) {
        std::string bytes = read_file(arch);
        ASSERT_TRUE(edit_entries(bytes, f.edits));
        write_file(arch, bytes);
    }

    for (size_t i = 0; i < f.swaps.size(); i++) {
        const Swap &w = f.swaps[i];
        SCOPED_TRACE(w.what);
        for (const Command &cmd : f.commands) {
            for (int one = 0; one < 2; one++) {
                SCOPED_TRACE(std::string(cmd.args) + (one ? " on one processor" : " with the writer threads"));
                std::string tag = std::to_string(i) + "-" + std::to_string(&cmd - f.commands.data()) + "-" +
                                  std::to_string(one);
                // The engine is told of the user's files that get a name in
                // root's folders, even for a moment.
                std::vector<std::string> settings = {"stray " + std::to_string(nobody)};
                std::string base = root;
                std::unique_ptr<NoBirthFs> fs;
                if (f.nobirth_fs) {
                    fs = std::make_unique<NoBirthFs>(root + "/img-" + tag, root + "/fs-" + tag);
                    if (fs->mounted()) {
                        base = fs->path();
                    } else {
                        settings.push_back("nobirth");
                        if (!noted)
                            std::cout << "[ note     ] " << fs->why()
                                      << ": a file system without birth times is played by the engine's statx\n";
                        noted = true;
                    }
                }
                const std::string out = base + "/out";
                mkdir(out.c_str(), 0755);
                std::string target = base + "/t-" + tag;
                ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
                if (!f.target.empty()) {
                    ShellRun set = s.sh("cd " + shq(target) + " && U=" + ids + " && " + f.target);
                    ASSERT_EQ(set.status, 0) << set.out;
                }
                ASSERT_NO_FATAL_FAILURE(reset_outside(out, nobody, nogroup));
                ASSERT_NO_FATAL_FAILURE(reset_roots(out));
                std::string rules = root + "/rules-" + tag, text;
                for (const std::string &r : w.rules)
                    text += with_paths(r, target, out) + "\n";
                for (const std::string &line : settings)
                    text += line + "\n";
                write_file(rules, text);
                const std::string before = outside_state(out + "/evil") + outside_state(out + "/ww");
                // The user's own things, held open as the user would hold
                // them (a file mapped, say) wherever they are moved.
                Descriptors users;
                std::vector<std::string> users_before;
                for (const char *own : {"own", "ownd", "ownlink", "ownfifo"}) {
                    int fd = open((out + "/" + own).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
                    ASSERT_GE(fd, 0) << own;
                    users.push_back(fd);
                    users_before.push_back(held_state(fd));
                }
                Descriptors roots;
                std::vector<std::string> roots_before;
                for (const std::string &r : w.roots) {
                    int fd = open(with_paths(r, target, out).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
                    ASSERT_GE(fd, 0) << r;
                    roots.push_back(fd);
                    roots_before.push_back(held_state(fd));
                }

                std::string engine = (f.fd_limit ? "ulimit -n " + std::to_string(f.fd_limit) + " && " : std::string()) +
                                     std::string(one ? "taskset -c 0 " : "") + "env QELEXECLOG=" +
                                     shq(logs + "/execlog") + " QELREMOVELOG=" + shq(logs + "/removelog") +
                                     " QELSMARTREST=" + shq(logs + "/smartrest") + " QELTMPDIR=" + shq(logs) +
                                     " QEL_SWAP_RULES=" + shq(rules) + " LD_PRELOAD=" + shq(QEL_SWAP_NAMES) + " " +
                                     shq(QEL_BINARY) + " " + cmd.args + (cmd.from_stdin ? " < " : " -f ") +
                                     shq(arch);
                ShellRun run = s.sh("cd " + shq(target) + " && " + engine);

                EXPECT_EQ(outside_state(out + "/evil") + outside_state(out + "/ww"), before) << run.out;
                for (size_t r = 0; r < w.rules.size(); r++) {
                    if (bound_to_act(w.rules[r])) {
                        EXPECT_TRUE(exists(rules + ".fired." + std::to_string(r + 1)))
                            << "the moment never came: " << w.rules[r];
                    }
                }
                EXPECT_GE(run.status, w.least_status) << run.out;
                for (const std::string &m : w.said)
                    EXPECT_NE(run.out.find(m), std::string::npos) << m << "\n" << run.out;
                // None of the user's files had a name in a folder of root's,
                // even for a moment; those the user made during the run are
                // as the user made them, of one name.
                EXPECT_FALSE(exists(rules + ".stray")) << read_file(rules + ".stray") << run.out;
                std::vector<std::pair<std::string, std::string>> made_by_user;
                users_new_files(target, &made_by_user);
                const std::string users_file = "100644 " + std::to_string(nobody) +
                                               " 1 user's\n  xattr user.swap.users=1\n";
                for (const auto &[path, state] : made_by_user)
                    EXPECT_EQ(state, users_file) << path << "\n" << run.out;
                for (const auto &[name, source] : w.states)
                    EXPECT_EQ(entry_state(with_paths(name, target, out)), entry_state(src + "/" + source))
                        << name << "\n" << run.out;
                // Wherever they are now, root's things and the user's own are
                // as they were; the user's own are the user's, with their
                // modes and data.
                for (size_t r = 0; r < roots.size(); r++) {
                    EXPECT_EQ(held_state(roots[r]), roots_before[r]) << w.roots[r] << "\n" << run.out;
                }
                for (size_t u = 0; u < users.size(); u++)
                    EXPECT_EQ(held_state(users[u]), users_before[u]) << "the user's own\n" << run.out;
                std::vector<std::pair<dev_t, ino_t>> owns;
                for (int fd : users) {
                    struct stat st;
                    ASSERT_EQ(fstatat(fd, "", &st, AT_EMPTY_PATH), 0);
                    owns.emplace_back(st.st_dev, st.st_ino);
                    mode_t mode = S_ISREG(st.st_mode) ? 0666 : S_ISDIR(st.st_mode) ? 0700 : S_ISFIFO(st.st_mode) ? 0600 : 0777;
                    EXPECT_EQ(st.st_uid, nobody) << "the user's own " << std::oct << st.st_mode;
                    EXPECT_EQ(st.st_mode & 07777, mode) << "the user's own " << std::oct << st.st_mode;
                    if (S_ISREG(st.st_mode)) {
                        EXPECT_EQ(read_file("/proc/self/fd/" + std::to_string(fd)), "the user's own\n");
                    }
                }
                for (const std::string &name : w.users_own) {
                    struct stat st;
                    ASSERT_EQ(lstat((target + "/" + name).c_str(), &st), 0) << name;
                    EXPECT_EQ(std::count(owns.begin(), owns.end(), std::make_pair(st.st_dev, st.st_ino)), 1)
                        << name << " is no longer the user's own";
                }
                if (!w.listing.first.empty()) {
                    std::string joined;
                    for (const std::string &n : sorted_names(target + "/" + w.listing.first))
                        joined += (joined.empty() ? "" : " ") + n;
                    EXPECT_EQ(joined, w.listing.second) << w.listing.first;
                }
                for (const Afterwards &a : w.after) {
                    std::string path = target + "/" + a.name;
                    if (a.data == nullptr) {
                        EXPECT_FALSE(exists(path)) << a.name;
                    } else {
                        struct stat st;
                        EXPECT_TRUE(lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << a.name;
                        EXPECT_EQ(read_file(path), a.data) << a.name;
                    }
                }
                for (const auto &[further, first] : w.one_file) {
                    struct stat a, b;
                    EXPECT_TRUE(lstat((target + "/" + further).c_str(), &a) == 0 &&
                                lstat((target + "/" + first).c_str(), &b) == 0 && a.st_ino == b.st_ino)
                        << further << " is not a name of " << first << "\n" << run.out;
                }
                for (const Either &e : w.made_or_named) {
                    struct stat st;
                    const std::string path = target + "/" + e.name;
                    if (lstat(path.c_str(), &st) == 0) {
                        EXPECT_TRUE(S_ISREG(st.st_mode)) << e.name;
                        EXPECT_EQ(read_file(path), e.data) << e.name << "\n" << run.out;
                    } else {
                        EXPECT_NE(run.out.find(e.said), std::string::npos) << e.said << "\n" << run.out;
                        EXPECT_GE(run.status, 1) << run.out;
                    }
                }
                for (const Attribute &a : w.attributes) {
                    char value[4096];
                    ssize_t n = lgetxattr((target + "/" + a.name).c_str(), a.attribute.c_str(), value, sizeof value);
                    EXPECT_EQ(n < 0 ? std::string("none") : std::string(value, size_t(n)), a.value)
                        << a.name << " " << a.attribute << "\n" << run.out;
                }
            }
        }
    }
}

// A file the run made, swapped once its data are written and before it has
// its owner, mode, times and attributes: those go to the run's own file or
// nowhere. A large file is written by the reading loop (and the thread
// that writes behind it), a small one by a writer thread, or by the loop on
// one processor.
TEST(SwappedNames, AFileSwappedBetweenItsDataAndItsAttributesKeepsThem)
{
    Family f;
    f.source = "mkdir u1 && head -c 2097152 /dev/zero | tr '\\0' x > u1/big && echo small > u1/f && "
               "chmod 4755 u1/big u1/f";
    f.names = "u1";
    // Nothing is asked of the run but that the files outside stay as they were.
    f.swaps = {
        {"a large file, swapped when its data are all written", {"data @T/u1/big 2097152 @O/evil"}, {}, 0, {}},
        {"a large file, swapped once it is closed", {"closed @T/u1/big @O/ww"}, {}, 0, {}},
        {"a small file, swapped when its data are written", {"data @T/u1/f 6 @O/evil"}, {}, 0, {}},
        {"a small file, swapped once it is closed", {"closed @T/u1/f @O/ww"}, {}, 0, {}},
    };
    check_swaps(f);
}

// A file swapped once it is written and closed, before its resource fork
// (a metadata item that follows its entry) is restored: the fork goes into
// the file the run made or nowhere, and the run names the fork it could
// not restore.
TEST(SwappedNames, AFileSwappedBeforeItsResourceForkGetsNoForkOutside)
{
    Family f;
    f.source = "mkdir u1 && head -c 2097152 /dev/zero | tr '\\0' x > u1/big && echo small > u1/f && "
               "setfattr -n user.qel.rsrc -v bigfork u1/big && setfattr -n user.qel.rsrc -v smallfork u1/f";
    f.names = "u1";
    f.swaps = {
        {"a large file", {"closed @T/u1/big @O/evil"},
         {"[W016] \"u1/big/..namedfork/rsrc\": can't open: errno = 17"}, 1, {}},
        {"a small file", {"closed @T/u1/f @O/ww"}, {"[W016] \"u1/f/..namedfork/rsrc\": can't open: errno = 17"}, 1,
         {}},
        // A new file of the user's, which may get the inode number just freed.
        {"a large file removed and made anew", {"closed @T/u1/big new:65534"},
         {"[W016] \"u1/big/..namedfork/rsrc\": can't open: errno = 17"}, 1, {}},
        {"a small file removed and made anew", {"closed @T/u1/f new:65534"},
         {"[W016] \"u1/f/..namedfork/rsrc\": can't open: errno = 17"}, 1, {}},
    };
    check_swaps(f);
}

// A folder, a FIFO or a symbolic link swapped right after it is made for
// the user's own of one name: nothing the entry gives reaches it, and the
// entry is refused. The folder's file is not made in the user's folder
// either: it is named.
TEST(SwappedNames, ANodeOrFolderSwappedForTheUsersOwnGetsNothing)
{
    Family f;
    f.source = "mkdir -p u1/d && chmod 2775 u1/d && echo g > u1/d/g && mkfifo -m 640 u1/p && ln -s elsewhere u1/s";
    f.names = "u1";
    f.swaps = {
        {"a folder", {"made @T/u1/d mv:@O/ownd"},
         {"[E071] \"u1/d\": error making directory: errno = 17", "[E040] \"u1/d/g\": write error: errno = 2"}, 2, {},
         {"u1/d"}},
        {"a FIFO", {"made @T/u1/p mv:@O/ownfifo"}, {"[W044] \"u1/p\": error making node: errno = 17"}, 1, {}, {"u1/p"}},
        {"a symbolic link", {"made @T/u1/s mv:@O/ownlink"},
         {"[I074] \"u1/s\": could not make symbolic link: errno = 17"}, 1, {}, {"u1/s"}},
    };
    check_swaps(f);
}

// A fork entry (an entry named NAME/..namedfork/rsrc) after its file, which
// the user swaps once it is closed for a file of the user's own, or moves
// one of root's there: the file the run made is not at the name, and the
// fork entry is refused; neither file gets the fork, the entry's owner or
// mode.
TEST(SwappedNames, AForkEntryGivesNothingToAFileTheRunDidNotMake)
{
    Family f;
    f.source = "mkdir u1 && echo data > u1/x && echo fork > u1/y && chmod 4755 u1/y && echo fork > u1/z && "
               "chown $U u1/z && echo data > u1/w";
    f.names = "u1";
    // y (4755) and z (the user's) become the fork entries of x and w.
    f.edits = {renamed("u1/y", "u1/x/..namedfork/rsrc"), renamed("u1/z", "u1/w/..namedfork/rsrc")};
    f.swaps = {
        {"the user's own file moved over", {"closed @T/u1/x mv:@O/own"},
         {"[W016] \"u1/x/..namedfork/rsrc\": can't open: errno = 17"}, 1, {}, {"u1/x"}},
        {"root's file of one name moved over", {"closed @T/u1/w mv:@O/rootfile"},
         {"[W016] \"u1/w/..namedfork/rsrc\": can't open: errno = 17"}, 1, {}, {}, {"@O/rootfile"}},
    };
    check_swaps(f);
}

// A FIFO, a device or a symbolic link swapped right after it is made: what
// stands at its name is not what the run made, and the entry is refused as
// one whose name was taken. Archived as the clone does, from ".".
TEST(SwappedNames, ANodeOrSymbolicLinkSwappedAsItIsMadeIsRefused)
{
    Family f;
    f.source = "mkdir u1 && mkfifo -m 640 u1/p && mknod -m 640 u1/c c 1 3 && ln -s elsewhere u1/s";
    f.names = ".";
    f.swaps = {
        {"a FIFO", {"made @T/u1/p @O/evil"}, {"[W044] \"./u1/p\": error making node: errno = 17"}, 1, {}},
        {"a character device", {"made @T/u1/c @O/ww"}, {"[W044] \"./u1/c\": error making node: errno = 17"}, 1, {}},
        {"a symbolic link", {"made @T/u1/s @O/evil"},
         {"[I074] \"./u1/s\": could not make symbolic link: errno = 17"}, 1, {}},
    };
    check_swaps(f);
}

// A hard link in root's folder v to a file of the user's folder, which the
// user swaps once the file is written and closed, before the link is made:
// the link is refused as one whose target is not there, and the file
// outside gets no second name in the target and none of the entry's
// attributes. The small file is a writer thread's, the large one the
// loop's.
TEST(SwappedNames, AHardLinkToAFileSwappedBeforeTheLinkIsMadeIsRefused)
{
    Family f;
    f.source = "mkdir u1 v && echo small > u1/f && head -c 2097152 /dev/zero | tr '\\0' y > u1/big && "
               "chmod 4755 u1/f u1/big && ln u1/f v/h1 && ln u1/big v/h2";
    f.names = "u1 v";
    f.swaps = {
        {"a link to a small file", {"closed @T/u1/f @O/ww"}, {"[W045] \"v/h1\": can't link to \"u1/f\": errno = 2"},
         1, {{"v/h1", nullptr}}},
        {"a link to a large file", {"closed @T/u1/big @O/evil"},
         {"[W045] \"v/h2\": can't link to \"u1/big\": errno = 2"}, 1, {{"v/h2", nullptr}}},
        {"a link to a small file removed and made anew", {"closed @T/u1/f new:65534"},
         {"[W045] \"v/h1\": can't link to \"u1/f\": errno = 2"}, 1, {{"v/h1", nullptr}}},
        {"a link to a large file removed and made anew", {"closed @T/u1/big new:65534"},
         {"[W045] \"v/h2\": can't link to \"u1/big\": errno = 2"}, 1, {{"v/h2", nullptr}}},
    };
    check_swaps(f);
}

// An update onto a target that holds the user's older files: each is
// swapped as the run opens or removes it. The run puts a file of its own at
// the name and writes nothing into the file outside.
TEST(SwappedNames, AnOldFileSwappedAsTheRunOpensOrRemovesItIsReplaced)
{
    Family f;
    f.source = "mkdir u1 && for i in 0 1 2 3 4; do echo new$i > u1/f$i; done && chmod 640 u1/f*";
    f.names = "u1";
    // f0 and f1 are plain files of the user's; f2 is a symbolic link and f3
    // a file with a second name; f4 is a file with the owner and mode the
    // entry gives, which the run would rewrite in place.
    f.target = "mkdir u1 && for i in 0 1 2 3; do echo old$i > u1/f$i; done && rm u1/f2 && ln -s old2 u1/f2 && "
               "ln u1/f3 u1/f3.too && chown -hR $U u1 && echo old4 > u1/f4 && chmod 640 u1/f4 && "
               "touch -h -d 2005-01-01 u1/* u1";
    f.commands = {kClone, kAll, kNewer, kPlain};
    f.swaps = {
        {"a file opened to be rewritten", {"opened @T/u1/f0 @O/ww"}, {}, 0, {{"u1/f0", "new0\n"}}},
        {"... a file the user owns outside", {"opened @T/u1/f1 @O/evil"}, {}, 0, {{"u1/f1", "new1\n"}}},
        {"a symbolic link removed", {"removed @T/u1/f2 @O/ww"}, {}, 0, {{"u1/f2", "new2\n"}}},
        {"a file with a second name removed", {"removed @T/u1/f3 @O/evil"}, {}, 0, {{"u1/f3", "new3\n"}}},
        // The user's own file of one name, moved there just before the run
        // opens what it found to rewrite it: it is replaced, never written.
        {"a file rewritten in place", {"opened @T/u1/f4 mv:@O/own"}, {}, 0, {{"u1/f4", "new4\n"}}},
    };
    check_swaps(f);
}

// A name the run found or made free, taken by a link before the file is
// made: in a folder the run makes (once it is the user's) and in an empty
// folder the target held (once the run found the name free). The file is
// made anew in its place; the file outside is never written.
TEST(SwappedNames, ALinkPutAtAFreeNameIsReplaced)
{
    Family f;
    f.source = "mkdir -p u1/n u1/e && echo new n > u1/n/g && echo new e > u1/e/g && chmod 640 u1/*/g && "
               "chown $U u1/n u1/e";
    f.names = "u1";
    f.target = "mkdir -p u1/e && chown -h $U u1 u1/e";
    f.swaps = {
        {"in a folder the run makes", {"given @T/u1/n g @O/ww"}, {}, 0, {{"u1/n/g", "new n\n"}}},
        {"in an empty folder the target held", {"looked @T/u1/e/g @O/evil"}, {}, 0, {{"u1/e/g", "new e\n"}}},
    };
    check_swaps(f);
    // A file of the old contiguous type is created the same way.
    Family old;
    old.source = "mkdir -p u1/n && echo new c > u1/n/c && chown $U u1/n";
    old.names = "u1";
    old.edits = {retyped("u1/n/c", 0110644)};
    old.swaps = {
        {"a contiguous file in a folder the run makes", {"given @T/u1/n c @O/ww"}, {}, 0, {{"u1/n/c", "new c\n"}}},
    };
    check_swaps(old);
}

// A folder the run made in the user's folder, moved away once its last
// file is written and a link put at its name: the folder's times go to the
// folder, never to the file outside.
TEST(SwappedNames, AFolderSwappedBeforeItsTimesLeavesTheFileOutsideAlone)
{
    Family f;
    f.source = "mkdir -p u1/d && echo last > u1/d/g";
    f.names = "u1";
    f.swaps = {
        {"a folder moved away after its last file", {"left @T/u1/d @T/u1/d/g @O/evil"}, {}, 0, {}},
    };
    check_swaps(f);
}

// A folder the run has just made, exchanged at once for one of root's that
// looks the same (the run's owner, no folder in it): one the target held in
// the user's folder, or one anybody may write from outside. Root's folder
// keeps its owner, mode, times, attributes and entries; the entry's folder
// is refused, and so is each entry below it, by name. With -C the run's
// own owner is given, in a target whose top folder is the user's.
TEST(SwappedNames, AFolderExchangedAsItIsMadeIsRefusedWithItsEntries)
{
    Family f;
    f.source = "mkdir u1 && for i in 0 1 2; do mkdir u1/D$i && echo f$i > u1/D$i/f; done && "
               "mkdir u1/D1/sub && echo g > u1/D1/sub/g && chown -R $U u1/D0 u1/D1 u1/D2";
    f.names = "u1";
    f.target = "mkdir -p u1/R && echo keep > u1/R/keep && setfattr -n user.kept -v root u1/R 2>/dev/null; "
               "touch -d 2004-01-01 u1/R/keep u1/R && chown $U u1";
    const std::vector<std::string> refused = {"[E071] \"u1/D1\": error making directory: errno = 17",
                                              "[E040] \"u1/D1/f\": write error: errno = 2",
                                              "[E040] \"u1/D1/sub\": write error: errno = 2",
                                              "[E040] \"u1/D1/sub/g\": write error: errno = 2"};
    f.swaps = {
        {"root's folder the target held", {"made @T/u1/D1 xchg:@T/u1/R"}, refused, 2,
         {{"u1/D0/f", "f0\n"}, {"u1/D2/f", "f2\n"}}, {}, {"@T/u1/R"}},
        {"root's folder from outside that anybody may write", {"made @T/u1/D1 xchg:@O/rootdir"}, refused, 2,
         {{"u1/D0/f", "f0\n"}, {"u1/D2/f", "f2\n"}}, {}, {"@O/rootdir"}},
    };
    check_swaps(f);

    Family owned;
    owned.source = "for i in 0 1 2; do mkdir D$i && echo f$i > D$i/f; done && mkdir u1";
    owned.names = "D0 D1 D2";
    owned.target = "mkdir R && echo keep > R/keep && touch -d 2004-01-01 R/keep R && chown $U .";
    owned.commands = {kCloneOwned};
    owned.swaps = {
        {"root's folder the target held, with -C", {"made @T/D1 xchg:@T/R"},
         {"[E071] \"D1\": error making directory: errno = 17", "[E040] \"D1/f\": write error: errno = 2"}, 2,
         {{"D0/f", "f0\n"}, {"D2/f", "f2\n"}}, {}, {"@T/R"}},
    };
    check_swaps(owned);
}

// On a file system that keeps no birth times a folder cannot be told from
// one of the same owner made before it: where another user may write in the
// folder above, the run makes its folder in a private folder of its own and
// moves it to its name. A folder exchanged once it is there is refused with
// its entries; without a swap the copy is whole and no private folder is
// left.
TEST(SwappedNames, WithoutBirthTimesAFolderIsMadeAsideAndMovedToItsName)
{
    Family f;
    f.source = "mkdir u1 && for i in 0 1 2; do mkdir u1/D$i && echo f$i > u1/D$i/f; done && chown -R $U u1/D1";
    f.names = "u1";
    f.target = "mkdir -p u1/R && echo keep > u1/R/keep && touch -d 2004-01-01 u1/R/keep u1/R && chown $U u1";
    f.swaps = {
        {"no swap", {"nobirth"}, {}, 0, {{"u1/D0/f", "f0\n"}, {"u1/D1/f", "f1\n"}, {"u1/D2/f", "f2\n"}}, {},
         {"@T/u1/R"}, {"u1", "D0 D1 D2 R"}},
        {"root's folder exchanged once the folder is at its name", {"nobirth", "placed @T/u1/D1 xchg:@T/u1/R"},
         {"[E071] \"u1/D1\": error making directory: errno = 17", "[E040] \"u1/D1/f\": write error: errno = 2"},
         2, {{"u1/D0/f", "f0\n"}, {"u1/D2/f", "f2\n"}}, {}, {"@T/u1/R"}},
    };
    check_swaps(f);
}

// A hard link v/cfg in root's folder to a file of the user's folder whose
// name the user keeps taking (a link to a file outside, planted before
// every try to create it): the run gives the file up, and its link names
// nothing, neither the file outside nor anything else at that name.
TEST(SwappedNames, AHardLinkToAFirstNameTheRunGaveUpIsRefused)
{
    Family f;
    f.source = "mkdir u1 v && echo h > u1/h0 && ln u1/h0 v/cfg";
    f.names = "u1 v";
    f.swaps = {
        {"a first name taken before every try", {"opened* @T/u1/h0 @O/evil"},
         {"[W016] \"u1/h0\": can't open: errno = 17", "[W045] \"v/cfg\": can't link to \"u1/h0\": errno = 2"}, 1,
         {{"v/cfg", nullptr}}},
    };
    check_swaps(f);
}

// A folder, made by the run in the user's folder and given its owner, that
// the user swaps for a folder of the user's own before a metadata item of
// the folder (an archive made so) is restored: the item reaches the run's
// folder, wherever the user moved it, or nothing; the user's folder keeps
// its times.
TEST(SwappedNames, AFolderSwappedBeforeItsMetadataItemLeavesTheUsersFolderAlone)
{
    Family f;
    f.source = "mkdir u1 && touch u1/d && setfattr -n user.qel.rsrc -v fork u1/d && chown $U u1/d";
    f.names = "u1";
    f.edits = {retyped("u1/d", 040755)};
    f.swaps = {
        {"the folder swapped once it has its owner", {"owned @T/u1/d mv:@O/ownd"}, {}, 0, {}, {"u1/d"}},
    };
    check_swaps(f);
}

// A library the target held, restored through a temporary file beside it
// (the smart-restore patterns): the user puts a file of the user's own at
// the temporary name while it is written, or at the library's name once
// the file is moved there. Neither becomes the library unnamed: the run
// names it, and in the first case leaves the old library as it was.
TEST(SwappedNames, ARestoreThroughATemporaryFileChecksWhatItMoves)
{
    Family f;
    f.source = "mkdir u1 && echo 'new lib' > u1/lib.so";
    f.names = "u1";
    f.target = "mkdir u1 && echo 'old lib' > u1/lib.so && touch -d 2005-01-01 u1/lib.so && chown $U u1";
    f.swaps = {
        {"the temporary file swapped as it is written", {"data @T/u1/DELETE.* 4 mv:@O/own"},
         {"[W056] \"u1/lib.so\": can't overwrite: errno = 17"}, 1, {{"u1/lib.so", "old lib\n"}}},
        {"the library's name taken once the file is moved there", {"placed @T/u1/lib.so mv:@O/own"},
         {"[W056] \"u1/lib.so\": can't overwrite: errno = 17"}, 1, {}, {"u1/lib.so"}},
    };
    check_swaps(f);
}

// Hard links in root's folder v3 to root's set-user-id files in the user's
// folder u1/a, each of which the user removes and makes anew, a file of the
// user's own, the moment the run closes it. On a file system that keeps no
// birth times the new file mostly gets the inode number just freed, which
// only the inode's generation tells apart: each link is refused, and the
// user's files get no name in root's folder and none of the entries' owner,
// mode or attributes. The small files are the writer threads', the large
// one the reading loop's; and again where only 64 files may be open.
TEST(SwappedNames, WithoutBirthTimesAFirstNameMadeAnewGetsNoLink)
{
    Family f;
    f.source = "mkdir -p u1/a v3 && for k in 0 1 2 3 4; do echo f$k > u1/a/f$k; done && "
               "head -c 2097152 /dev/zero | tr '\\0' z > u1/a/fbig && chmod 4755 u1/a/f* && "
               "for k in 0 1 2 3 4 big; do ln u1/a/f$k v3/h$k; done && chown $U u1/a";
    f.names = "u1 v3";
    f.nobirth_fs = true;
    Swap each{"each first name made anew as it is closed", {"closed* @T/u1/a/f* new:65534"}, {}, 1, {}};
    for (const char *k : {"0", "1", "2", "3", "4", "big"}) {
        each.said.push_back("[W045] \"v3/h" + std::string(k) + "\": can't link to \"u1/a/f" + k + "\": errno = 2");
        each.after.push_back({"v3/h" + std::string(k), nullptr});
    }
    f.swaps = {each};
    check_swaps(f);
    f.fd_limit = 64;
    check_swaps(f);
}

// An update with -ud (folders replaced, newer files kept) onto a target
// whose newer set-user-id files of root's, in the user's folder, are kept
// as the first names of hard links in root's folder v3; the user makes each
// anew once the run has looked at it. The links are refused: none names the
// user's file.
TEST(SwappedNames, WithoutBirthTimesAKeptFirstNameMadeAnewGetsNoLink)
{
    Family f;
    f.source = "mkdir -p u1/a v3 && for k in 0 1 2 3 4 5; do echo new$k > u1/a/f$k && ln u1/a/f$k v3/h$k; done && "
               "chown $U u1/a";
    f.names = "u1 v3";
    f.target = "mkdir -p u1/a && for k in 0 1 2 3 4 5; do echo kept$k > u1/a/f$k; done && chmod 4755 u1/a/f* && "
               "touch -d 2020-01-01 u1/a/f* && chown $U u1 u1/a";
    f.commands = {kFolders};
    f.nobirth_fs = true;
    Swap each{"each kept first name made anew once root's folder is made",
              {"made @T/v3 new:65534 @T/u1/a/f*"}, {}, 1, {}};
    for (int k = 0; k < 6; k++) {
        std::string n = std::to_string(k);
        each.said.push_back("[W045] \"v3/h" + n + "\": can't link to \"u1/a/f" + n + "\": errno = 2");
        each.after.push_back({"v3/h" + n, nullptr});
    }
    f.swaps = {each};
    check_swaps(f);
}

// Libraries the target held, restored through a temporary file beside each
// (the smart-restore patterns), on a file system that keeps no birth
// times: the user removes the temporary file and makes one of the user's
// own at its name as the old library goes (which programs still hold
// open). The run holds its file open until it is in place, so its inode
// number is not given to the user's: the library that is not the run's is
// named, and the old ones are as they were.
TEST(SwappedNames, WithoutBirthTimesARestoreThroughATemporaryFileChecksWhatItMoves)
{
    Family f;
    f.source = "mkdir u1 && for k in 0 1 2; do echo 'new lib' > u1/lib$k.so; done";
    f.names = "u1";
    f.target = "mkdir u1 && for k in 0 1 2; do echo 'old lib' > u1/lib$k.so; done && "
               "touch -d 2005-01-01 u1/lib*.so && chown $U u1";
    f.nobirth_fs = true;
    Swap each{"the temporary file made anew as the old library goes",
              {"removed* @T/u1/lib*.so new:65534 @T/u1/DELETE.*"}, {}, 1, {}};
    for (int k = 0; k < 3; k++) {
        each.said.push_back("[W056] \"u1/lib" + std::to_string(k) + ".so\": can't overwrite: errno = 17");
        each.roots.push_back("@T/u1/lib" + std::to_string(k) + ".so");
    }
    f.swaps = {each};
    check_swaps(f);
}

// Small files with resource forks (a metadata item after each), on a file
// system that keeps no birth times: the user makes each anew as the run
// closes it. No fork, time or attribute reaches the user's file: each fork
// is named.
TEST(SwappedNames, WithoutBirthTimesAFileMadeAnewGetsNoFork)
{
    Family f;
    f.source = "mkdir u1 && for k in 0 1 2 3 4 5; do echo f$k > u1/f$k && setfattr -n user.qel.rsrc -v fork$k u1/f$k; done";
    f.names = "u1";
    f.nobirth_fs = true;
    Swap each{"each file made anew as it is closed", {"closed* @T/u1/f* new:65534"}, {}, 1, {}};
    for (int k = 0; k < 6; k++)
        each.said.push_back("[W016] \"u1/f" + std::to_string(k) + "/..namedfork/rsrc\": can't open: errno = 17");
    f.swaps = {each};
    check_swaps(f);
}

// Where the file system gives neither birth times nor handles (and so no
// generation), an identity cannot tell a file made anew under the same
// inode number: what the run reaches again by a name in a folder another
// user may write (a link to a first name, a fork of a file in the user's
// folder) goes to the file the run holds open since it made it. With
// nobody at work, everything is made, in the user's folder as in root's.
TEST(SwappedNames, WhereNoIdentityTellsAFileMadeAnewTheUsersFolderGetsItByTheFileHeld)
{
    Family f;
    f.source = "mkdir -p u1 v3 r && echo f > u1/f && ln u1/f v3/h && setfattr -n user.qel.rsrc -v fork u1/f && "
               "echo g > r/g && ln r/g v3/hr && setfattr -n user.qel.rsrc -v fork r/g";
    f.names = "u1 r v3";
    Swap plain{"nobody at work", {"nobirth", "nohandle"}, {}, 0,
               {{"u1/f", "f\n"}, {"r/g", "g\n"}, {"v3/hr", "g\n"}, {"v3/h", "f\n"}}};
    plain.one_file = {{"v3/h", "u1/f"}, {"v3/hr", "r/g"}};
    plain.attributes = {{"u1/f", "user.qel.rsrc", "fork"}, {"r/g", "user.qel.rsrc", "fork"}};
    f.swaps = {plain};
    check_swaps(f);
}

// Where no identity tells a file made anew under the same inode number
// (no birth times, no handles), the user's folders hold files with
// resource forks, Finder information and further names in the user's
// other folders; the user makes one first name anew, a file of the user's
// own, as the run closes it. That file gets neither fork nor Finder
// information nor a further name: the fork and each further name are
// named. The files the user left alone get their forks, Finder
// information and further names, as with nobody at work.
TEST(SwappedNames, WhereNoIdentityTellsAFileMadeAnewOnlyThatFileLosesItsForkAndFurtherNames)
{
    const std::string finder = std::string("TEXTqelC") + std::string(24, '\0');
    Family f;
    f.source = "mkdir -p u1/d0 u1/d1 u1/d2 && for k in 0 1 2; do echo f$k > u1/d0/f$k && "
               "setfattr -n user.qel.rsrc -v fork$k u1/d0/f$k && "
               "setfattr -n user.qel.finderinfo -v 0sVEVYVHFlbEMAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= u1/d0/f$k && "
               "ln u1/d0/f$k u1/d1/f$k.ln && ln u1/d0/f$k u1/d2/f$k.ln; done && chown -R $U u1";
    // d0 first, so that its files are the first names.
    f.names = "u1/d0 u1/d1 u1/d2";
    f.target = "mkdir u1 && chown $U u1";
    f.nobirth_fs = true;
    Swap one{"the first name f1 made anew as it is closed",
             {"nobirth", "nohandle", "closed @T/u1/d0/f1 new:65534"},
             {"[W016] \"u1/d0/f1/..namedfork/rsrc\": can't open",
              "[W045] \"u1/d1/f1.ln\": can't link to \"u1/d0/f1\"",
              "[W045] \"u1/d2/f1.ln\": can't link to \"u1/d0/f1\""},
             1,
             {{"u1/d1/f1.ln", nullptr}, {"u1/d2/f1.ln", nullptr}}};
    for (const std::string k : {"0", "2"}) {
        const std::string first = "u1/d0/f" + k;
        one.after.push_back({first, k == "0" ? "f0\n" : "f2\n"});
        one.one_file.push_back({"u1/d1/f" + k + ".ln", first});
        one.one_file.push_back({"u1/d2/f" + k + ".ln", first});
        one.attributes.push_back({first, "user.qel.rsrc", "fork" + k});
        one.attributes.push_back({first, "user.qel.finderinfo", finder});
    }
    f.swaps = {one};
    check_swaps(f);
}

// An update with -ud onto a target whose sticky folder (1777) holds newer
// files of the user's, which the run keeps as the first names of further
// names in the same folder, where no identity tells a file made anew: the
// user makes one of them anew once the run has kept it (when the run makes
// the folder v, which comes between in the archive). The user's new file
// gets no second name: the further name is refused and named, or given to
// the very file the run kept (which is no longer at the first name). The
// other kept file gets its further name, as with nobody at work.
TEST(SwappedNames, WhereNoIdentityTellsAFileMadeAnewAKeptFirstNameInAStickyFolderIsLinkedOnlyAsKept)
{
    Family f;
    f.source = "mkdir -p u1 tmp v && chmod 1777 tmp && echo new-t > tmp/t && ln tmp/t tmp/t2 && "
               "echo new-s > tmp/s && ln tmp/s tmp/s2 && chown $U tmp/t tmp/s";
    f.names = "tmp/t tmp/s v tmp/t2 tmp/s2";
    f.target = "mkdir tmp && chmod 1777 tmp && echo kept-t > tmp/t && echo kept-s > tmp/s && "
               "chown $U tmp/t tmp/s && touch -d 2020-01-01 tmp/t tmp/s";
    f.commands = {kFolders, kCloneFolders};
    f.nobirth_fs = true;
    Swap one{"the kept tmp/t made anew once root's folder is made",
             {"nobirth", "nohandle", "made @T/v new:65534 @T/tmp/t"},
             {},
             0,
             {{"tmp/s", "kept-s\n"}, {"tmp/s2", "kept-s\n"}}};
    one.one_file = {{"tmp/s2", "tmp/s"}};
    one.made_or_named = {{"tmp/t2", "kept-t\n", "[W045] \"tmp/t2\": can't link to \"tmp/t\""}};
    f.swaps = {one};
    check_swaps(f);
}

// Folders the run makes in the user's folder, each exchanged at once for an
// empty folder of root's (0700) that the run made just before it, within
// the same tick of the clock: that folder shows the run's owner, no entries
// and a birth since the mkdir, yet it is one the run made. It keeps its
// owner, mode and times; the new folder is refused.
TEST(SwappedNames, AFolderExchangedForOneTheRunMadeInTheSameTickIsRefused)
{
    Family f;
    f.source = "mkdir u1 && for k in 0 1 2 3 4 5 6 7; do mkdir u1/A$k u1/B$k && chmod 700 u1/A$k && "
               "chown $U u1/B$k; done";
    for (int k = 0; k < 8; k++)
        f.names += " u1/A" + std::to_string(k) + " u1/B" + std::to_string(k);
    f.target = "mkdir u1 && chown $U u1";
    Swap each{"each new folder exchanged for the one made before it", {}, {}, 2, {}};
    for (int k = 0; k < 8; k++) {
        std::string n = std::to_string(k);
        each.rules.push_back("made @T/u1/B" + n + " xchg:@T/u1/A" + n);
        each.said.push_back("[E071] \"u1/B" + n + "\": error making directory: errno = 17");
        each.states.push_back({"@T/u1/B" + n, "u1/A" + n});
    }
    f.swaps = {each};
    check_swaps(f);
}

// Where no folder that only the run's user may write is at hand on a file
// system that keeps no birth times (the target's top folder is the user's),
// the run's private folder is made in the user's folder itself: it must
// pass as a folder just made. Exchanged for an empty folder of root's as it
// is made, it is not taken for the run's (that folder's time is older than
// the mkdir): the folders that needed it are refused, with their entries,
// and root's folder stays as it was. Exchanged for another of root's before
// it is removed, that one is not removed in its place.
TEST(SwappedNames, WithoutBirthTimesThePrivateFolderIsTheRunsOwnOrNone)
{
    Family f;
    f.source = "mkdir -p u1/D && echo f > u1/D/f";
    f.names = "u1";
    f.target = "mkdir -p u1/R u1/R2 && chmod 700 u1/R u1/R2 && touch -d 2004-01-01 u1/R u1/R2 && chown $U . u1";
    f.nobirth_fs = true;
    f.swaps = {
        {"exchanged as it is made", {"made @T/u1/DELETE.* xchg:@T/u1/R"},
         {"[E071] \"u1/D\": error making directory: errno = 17", "[E040] \"u1/D/f\": write error: errno = 2"}, 2, {},
         {}, {"@T/u1/R"}},
        {"exchanged before it is removed", {"placed @T/u1/D xchg:@T/u1/R2 @T/u1/DELETE.*"}, {}, 0,
         {{"u1/D/f", "f\n"}}, {}, {"@T/u1/R2"}},
    };
    check_swaps(f);
}

// A hard link in root's folder v3 to a first name where the target holds a
// newer file of the user's own, which the run keeps: a second name of it in
// root's folder would hand the user a file there whose data the user may
// change at will. The link is refused.
TEST(SwappedNames, AFileOfTheUsersTheRunKeepsGetsNoNameInRootsFolder)
{
    Family f;
    f.source = "mkdir -p u1/a v3 && echo new > u1/a/f && ln u1/a/f v3/h";
    f.names = "u1/a v3";
    f.target = "mkdir -p u1/a && echo users > u1/a/f && touch -d 2020-01-01 u1/a/f && chown -R $U u1";
    f.commands = {kPlain, kFolders};
    f.swaps = {
        {"nobody at work", {}, {"[W045] \"v3/h\": can't link to \"u1/a/f\": errno = 1"}, 1,
         {{"v3/h", nullptr}, {"u1/a/f", "users\n"}}},
    };
    check_swaps(f);
}

} // namespace
