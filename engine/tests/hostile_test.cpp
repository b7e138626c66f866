// Hostile archives on extraction: archives the engine wrote whose names,
// link texts and modes were then rewritten in their headers. Whatever such
// an archive holds and whatever the target held before (symbolic links
// there too), nothing outside the target changes, as root and as a user,
// through the clone's extract side and plain -x, with and without -u; and
// the writer threads give what a run kept to one processor gives: the
// tree, the lines, the messages and the status.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include "archive_edit.h"
#include "pipe_run.h"

namespace {

constexpr int kCannotReach = 77;

// An entry the target is to hold after the runs with -u: a file with its
// data, a symbolic link, a folder, or nothing.
struct After {
    const char *name;
    enum { File, Link, Folder, Nothing } kind;
    const char *data = "";
};

struct Case {
    std::string what;
    // Made in the source folder ($OUT is the folder outside the target,
    // with its file "secret"), then given to nobody; `names` are archived.
    const char *source;
    const char *names;
    // What is rewritten in the archive; "@T" in a new name stands for the
    // path of the target it is extracted into.
    std::vector<EntryEdit> edits;
    // Run as root in the target (given to nobody) before each extraction.
    std::string target;
    // What the runs with -u say (as root and as the user; as the user also
    // said_by_user), and their status as root and as the user.
    std::vector<std::string> said;
    int status;
    std::vector<std::string> said_by_user;
    int user_status;
    std::vector<After> after;
    // The archive makes a new name of the file outside, through a name the
    // target held: that file's change time (and link count) moves, and
    // nothing else of it may.
    bool names_outside = false;
};

// Who extracts: root, or the user nobody.
struct Runner {
    const char *who;
    uid_t uid;
    gid_t gid;
};

// The extract side of the clone, and plain -x with and without -u.
struct Command {
    const char *args;
    bool from_stdin;
    bool replaces;  // -u: the case's expectations hold
};
const Command kCommands[] = {
    {"-xjvvvvvvvvvF -b 64k -ua", true, true},
    {"-x -ua", false, true},
    {"-x", false, false},
};

// The output of a run without the clock times of its summary and rate line.
std::string timeless(const std::string &out)
{
    std::string kept;
    for (const std::string &line : split_lines(out))
        if (line.rfind("Started:", 0) != 0 && line.rfind("Completed:", 0) != 0 &&
            line.find("[I181]") == std::string::npos)
            kept += line + "\n";
    return kept;
}

// Each entry of a tree below root, in order: its type, mode, owner and
// group, the names it shares its inode with, size, modification time,
// data or link text, and extended attributes; with `changes`, also its
// change time, which any change of it moves.
std::string tree_state(const std::string &root, bool changes)
{
    std::string text;
    std::map<std::pair<dev_t, ino_t>, std::string> first_names;
    std::vector<std::string> todo{""};
    while (!todo.empty()) {
        std::string rel = todo.back();
        todo.pop_back();
        std::string path = rel.empty() ? root : root + "/" + rel;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        char line[256];
        snprintf(line, sizeof line, "%s %o %u:%u s%lld m%lld", rel.empty() ? "." : rel.c_str(),
                 unsigned(st.st_mode), unsigned(st.st_uid), unsigned(st.st_gid), (long long)st.st_size,
                 (long long)st.st_mtim.tv_sec);
        text += line;
        if (changes) {
            snprintf(line, sizeof line, ".%09ld c%lld.%09ld", st.st_mtim.tv_nsec, (long long)st.st_ctim.tv_sec,
                     st.st_ctim.tv_nsec);
            text += line;
        }
        if (!S_ISDIR(st.st_mode)) {
            auto [at, first] = first_names.emplace(std::make_pair(st.st_dev, st.st_ino), rel);
            if (!first)
                text += " same as " + at->second;
        }
        text += "\n";
        if (S_ISREG(st.st_mode)) {
            text += "  data " + read_file(path) + "\n";
        } else if (S_ISLNK(st.st_mode)) {
            char to[4096];
            ssize_t n = readlink(path.c_str(), to, sizeof to);
            text += "  to " + std::string(to, size_t(std::max<ssize_t>(n, 0))) + "\n";
        }
        char list[4096];
        ssize_t n = llistxattr(path.c_str(), list, sizeof list);
        for (ssize_t at = 0; at < n; at += ssize_t(strlen(list + at)) + 1) {
            char value[256];
            ssize_t v = lgetxattr(path.c_str(), list + at, value, sizeof value);
            text += std::string("  xattr ") + (list + at) + "=" +
                    std::string(value, size_t(std::max<ssize_t>(v, 0))) + "\n";
        }
        if (S_ISDIR(st.st_mode)) {
            std::vector<std::string> names;
            if (DIR *d = opendir(path.c_str())) {
                while (struct dirent *de = readdir(d))
                    if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
                        names.push_back(rel.empty() ? de->d_name : rel + "/" + de->d_name);
                closedir(d);
            }
            std::sort(names.rbegin(), names.rend());
            todo.insert(todo.end(), names.begin(), names.end());
        }
    }
    return text;
}

int same_time(const char *path, const struct stat *, int, struct FTW *)
{
    const struct timespec t[2] = {{1104537600, 0}, {1104537600, 0}};  // 2005
    utimensat(AT_FDCWD, path, t, AT_SYMLINK_NOFOLLOW);
    return 0;
}

// The file outside, as every run meets it: the user nobody's own (so that
// either run could change it), with a time and an attribute of its own.
void reset_outside(const std::string &out, uid_t uid, gid_t gid)
{
    std::string secret = out + "/secret";
    write_file(secret, "secret\n");
    ASSERT_EQ(chown(secret.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(secret.c_str(), 0644), 0);
    setxattr(secret.c_str(), "user.kept", "outside", 7, 0);  // where the file system keeps them
    struct timeval tv[2] = {{978307200, 0}, {978307200, 0}};  // 2001
    ASSERT_EQ(utimes(secret.c_str(), tv), 0);
}

void check_cases(const std::vector<Case> &cases)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "extracting as root and as a user needs root";
    const struct passwd *pw = getpwnam("nobody");
    if (pw == nullptr)
        GTEST_SKIP() << "no user nobody";
    const Runner runners[] = {{"root", 0, 0}, {"a user", pw->pw_uid, pw->pw_gid}};
    const uid_t nobody = pw->pw_uid;
    const gid_t nogroup = pw->pw_gid;
    const std::string ids = std::to_string(nobody) + ":" + std::to_string(nogroup);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PipeScratch s;
        ASSERT_EQ(chmod(s.path().c_str(), 0755), 0);
        std::string out = s.dir("out"), src = s.dir("src");
        reset_outside(out, nobody, nogroup);
        ShellRun made = s.sh("cd " + shq(src) + " && OUT=" + shq(out) + " && " + c.source +
                             " && touch -h -m -d 2010-01-01 * && chown -hR " + ids + " .");
        ASSERT_EQ(made.status, 0) << made.out;
        // Archived as the clone does (-a): reading a file leaves its access
        // time, so that all its names are archived with the same attributes.
        std::string arch = s.file("arch");
        made = s.sh("cd " + shq(src) + " && " + s.qel() + " -ca -f " + shq(arch) + " " + c.names);
        ASSERT_EQ(made.status, 0) << made.out;
        const std::string archived = read_file(arch);

        for (const Command &cmd : kCommands) {
            for (const Runner &r : runners) {
                SCOPED_TRACE(std::string(cmd.args) + " as " + r.who);
                std::string tag = std::to_string(&cmd - kCommands) + "-" + std::to_string(r.uid);
                std::string logs = s.dir("logs-" + tag);
                ASSERT_EQ(chown(logs.c_str(), r.uid, r.gid), 0);
                ShellRun runs[2];
                std::string trees[2];
                for (int one = 0; one < 2; one++) {
                    trees[one] = s.dir((one ? "one-" : "many-") + tag);
                    ASSERT_EQ(chown(trees[one].c_str(), nobody, nogroup), 0);
                    if (!c.target.empty()) {
                        ShellRun set = s.sh("cd " + shq(trees[one]) + " && OUT=" + shq(out) + " && " + c.target);
                        ASSERT_EQ(set.status, 0) << set.out;
                    }
                    // What the target holds has one time in every copy.
                    nftw(trees[one].c_str(), same_time, 16, FTW_PHYS);
                    reset_outside(out, nobody, nogroup);
                    // A name may hold the target's own path (@T): each
                    // copy has an archive of its own.
                    std::vector<EntryEdit> edits = c.edits;
                    for (EntryEdit &e : edits)
                        if (size_t at = e.new_name.find("@T"); at != std::string::npos)
                            e.new_name.replace(at, 2, trees[one]);
                    std::string bytes = archived;
                    ASSERT_TRUE(edit_entries(bytes, edits));
                    write_file(arch, bytes);
                    ASSERT_EQ(chmod(arch.c_str(), 0644), 0);
                    std::string before = tree_state(out, !c.names_outside);
                    std::string engine = std::string(one ? "taskset -c 0 " : "") + "env QELEXECLOG=" +
                                         shq(logs + "/execlog") + " QELREMOVELOG=" + shq(logs + "/removelog") +
                                         " QELSMARTREST=" + shq(logs + "/smartrest") + " QELTMPDIR=" + shq(logs) +
                                         " " + shq(QEL_BINARY) + " " + cmd.args +
                                         (cmd.from_stdin ? " < " : " -f ") + shq(arch);
                    runs[one] = sh_as(r.uid, r.gid,
                                      "[ -r " + shq(arch) + " ] && cd " + shq(trees[one]) + " || exit " +
                                          std::to_string(kCannotReach) + "; exec " + engine);
                    if (runs[one].status == kCannotReach)
                        GTEST_SKIP() << "the user nobody cannot reach " << s.path();
                    for (size_t at; (at = runs[one].out.find(trees[one])) != std::string::npos;)
                        runs[one].out.replace(at, trees[one].size(), "@T");
                    EXPECT_EQ(tree_state(out, !c.names_outside), before) << runs[one].out;
                }
                const ShellRun &many = runs[0], &one = runs[1];
                EXPECT_EQ(many.status, one.status) << many.out;
                EXPECT_EQ(timeless(many.out), timeless(one.out));
                EXPECT_EQ(tree_state(trees[0], false), tree_state(trees[1], false));

                if (!cmd.replaces)
                    continue;
                bool user = r.uid != 0;
                EXPECT_EQ(many.status, user ? c.user_status : c.status) << many.out;
                std::vector<std::string> said = c.said;
                if (user)
                    said.insert(said.end(), c.said_by_user.begin(), c.said_by_user.end());
                for (const std::string &m : said)
                    EXPECT_NE(many.out.find(m), std::string::npos) << m << "\n" << many.out;
                for (const After &a : c.after) {
                    std::string path = trees[0] + "/" + a.name;
                    struct stat st;
                    bool there = lstat(path.c_str(), &st) == 0;
                    switch (a.kind) {
                    case After::Nothing:
                        EXPECT_FALSE(there) << a.name;
                        break;
                    case After::Link:
                        EXPECT_TRUE(there && S_ISLNK(st.st_mode)) << a.name;
                        break;
                    case After::Folder:
                        EXPECT_TRUE(there && S_ISDIR(st.st_mode)) << a.name;
                        break;
                    case After::File:
                        EXPECT_TRUE(there && S_ISREG(st.st_mode)) << a.name;
                        EXPECT_EQ(read_file(path), a.data) << a.name;
                        break;
                    }
                }
            }
        }
    }
}

// A hard link is a second name of a file: one whose link text names a
// symbolic link (one the archive made, or one the target held) is refused
// with message 45, and no attribute of its entry (mode 0777 here) reaches
// the file the link leads to.
TEST(HostileArchives, AHardLinkToASymbolicLinkIsRefused)
{
    const char *refused = "[W045] \"h\": can't link to \"t\"";
    check_cases({
        {"a hard link to a symbolic link the archive made",
         "ln -s \"$OUT/secret\" t && echo data > a && chmod 777 a && ln a h", "t a h",
         {relinked("h", "t")}, "", {refused}, 1, {}, 1,
         {{"h", After::Nothing}, {"t", After::Link}, {"a", After::File, "data\n"}}},
        {"a hard link to a symbolic link the target held", "echo data > a && chmod 777 a && ln a h", "a h",
         {relinked("h", "t")}, "ln -s \"$OUT/secret\" t", {refused}, 1, {}, 1,
         {{"h", After::Nothing}, {"t", After::Link}}},
        {"... through another spelling of its name", "echo data > a && chmod 777 a && ln a h", "a h",
         {relinked("h", ".//t")}, "ln -s \"$OUT/secret\" t", {"[W045] \"h\": can't link to \".//t\""}, 1, {}, 1,
         {{"h", After::Nothing}}},
        // In the place of a name found there, which stays.
        {"a hard link over a file, to a symbolic link the target held", "echo data > a && chmod 777 a && ln a h",
         "a h", {relinked("h", "t")}, "ln -s \"$OUT/secret\" t && echo old > h", {refused}, 1, {}, 1,
         {{"h", After::File, "old\n"}}},
    });
}

// A hard link to its own name in another spelling is there already: the
// file the archive gave that name stays.
TEST(HostileArchives, AHardLinkToItsOwnNameKeepsTheFile)
{
    check_cases({
        {"a file, then a hard link at ./t to t", "echo data > t && ln t h", "t h", {EntryEdit{"h", "./t", "t", 0}},
         "", {}, 0, {}, 0, {{"t", After::File, "data\n"}}},
    });
}

// A hard link handed to a writer thread, then an entry at its target's name
// in another spelling (an absolute one too): the entry waits for the link,
// as on one processor, so the link is a second name of the file the archive
// gave it; and a folder in another spelling waits for the files in it.
TEST(HostileArchives, AnEntryAtANamePendingOnAThreadWaitsForItInAnySpelling)
{
    const char *linked = "echo data > t && chmod 600 t && ln t h && ln -s \"$OUT/secret\" s";
    std::vector<Case> cases;
    for (const char *spelling : {"./t", ".//t", "./././t", "@T/t"})
        cases.push_back({std::string("its target replaced by a symbolic link at ") + spelling, linked, "t h s", {renamed("s", spelling)}, "", {}, 0,
                         {}, 0, {{"h", After::File, "data\n"}, {"t", After::Link}}});
    cases.push_back({"its target replaced by a file at ./t", "echo data > t && chmod 600 t && ln t h && echo other > u",
                     "t h u", {renamed("u", "./t")}, "", {}, 0, {}, 0,
                     {{"h", After::File, "data\n"}, {"t", After::File, "other\n"}}});
    // The folder's new mode would keep a user's files in it from being
    // made; on one processor they are all made before it.
    cases.push_back({"a folder spelled ./d/ above files on a thread",
                     "mkdir d && for i in $(seq 40); do echo $i > d/f$i; done && mkdir -m 555 e", "d e",
                     {renamed("e", "./d/")}, "", {}, 0, {}, 0, {{"d/f40", After::File, "40\n"}}});
    check_cases(cases);
}

// A hard link whose own name lies through a symbolic link is refused with
// message 40, as any entry below one is.
TEST(HostileArchives, AHardLinkWhoseNameLiesThroughASymbolicLinkIsRefused)
{
    check_cases({
        {"a hard link below a symbolic link to a folder outside",
         "ln -s \"$OUT\" l && echo data > t && mkdir x && ln t x/h", "l t x/h", {renamed("x/h", "l/h")}, "",
         {"\"l/h\": write error"}, 2, {}, 2, {{"t", After::File, "data\n"}}},
        {"... spelled otherwise", "ln -s \"$OUT\" l && echo data > t && mkdir x && ln t x/h", "l t x/h",
         {renamed("x/h", ".//l/./h")}, "", {"\".//l/./h\": write error"}, 2, {}, 2, {}},
    });
}

// What stands at an entry's name and cannot be removed (a user's link in a
// folder of others that is sticky) is never followed: the folder made in
// its place and a file of the old contiguous type leave the file the link
// leads to alone.
TEST(HostileArchives, ALinkThatCannotBeRemovedIsNeverFollowed)
{
    std::string sticky = "chown root . && chmod 1777 . && ln -s \"$OUT/secret\" ";
    check_cases({
        {"a folder", "mkdir -m 777 d", "d", {}, sticky + "d", {}, 0,
         {"[E071] \"d\": error making directory: errno = 17"}, 2, {}},
        {"a contiguous file", "echo newdata > c && chmod 666 c", "c", {retyped("c", 0110666)}, sticky + "c", {},
         0, {"[W016] \"c\": can't open: errno = 17"}, 1, {}},
    });
}

// A folder entry whose name ends in "." names what stands at the name
// before it: a symbolic link there, one the archive made or one the target
// held, is replaced by a real folder, and the entry's mode, times and
// attributes never reach the folder the link leads to.
TEST(HostileArchives, AFolderSpelledWithADotReplacesASymbolicLinkAtItsName)
{
    std::vector<Case> cases;
    for (const char *spelling : {"s/.", "./s/.", "s//.", "s/./", "s/./."}) {
        cases.push_back({std::string("a folder ") + spelling + " over a symbolic link the archive made",
                         "ln -s \"$OUT\" s && mkdir -m 700 d", "s d", {renamed("d", spelling)}, "", {}, 0, {}, 0,
                         {{"s", After::Folder}}});
        cases.push_back({std::string("a folder ") + spelling + " over a symbolic link the target held",
                         "mkdir -m 700 d", "d", {renamed("d", spelling)}, "ln -s \"$OUT\" s", {}, 0, {}, 0,
                         {{"s", After::Folder}}});
    }
    // Below such a folder, the link on the way is refused as any other.
    cases.push_back({"a file below a folder spelled s/./ that is a symbolic link", "mkdir d && echo data > d/f",
                     "d/f", {renamed("d/f", "s/./f")}, "ln -s \"$OUT\" s", {"\"s/./f\": write error"}, 2, {}, 2,
                     {{"s", After::Link}}});
    check_cases(cases);
}

// A name the target held is replaced by what an entry makes, never written
// through. A hard link to its own name finds a file the run did not make
// there (here a second name of the file outside): it is refused with
// message 45 and the name kept. A hard link to another name the target held
// becomes one more name of that file, which keeps its own attributes.
TEST(HostileArchives, ANameTheTargetHeldIsNeverWrittenThrough)
{
    std::vector<Case> cases;
    for (const char *spelling : {"t", "./t", ".//t"})
        cases.push_back({std::string("a hard link at t to ") + spelling + ", t a second name of the file outside",
                         "echo z > z && chmod 600 z && ln z t", "z t", {relinked("t", spelling)},
                         "ln \"$OUT/secret\" t", {"[W045] \"t\": can't link to \"" + std::string(spelling) + "\""},
                         1, {}, 1, {{"t", After::File, "secret\n"}, {"z", After::File, "z\n"}}});
    Case other{"a hard link h to t, t a second name of the file outside", "echo z > z && chmod 600 z && ln z h",
               "z h", {relinked("h", "t")}, "ln \"$OUT/secret\" t", {}, 0, {}, 0,
               {{"h", After::File, "secret\n"}, {"t", After::File, "secret\n"}}};
    other.names_outside = true;
    cases.push_back(other);
    check_cases(cases);
}

// A name that only looks like a resource fork's ("a/..namedfork/rsrc/x")
// is a name like any other: the link the target holds on its way is
// refused.
TEST(HostileArchives, ANameBeyondAResourceForkIsAnOrdinaryName)
{
    check_cases({
        {"a file below a folder ..namedfork that is a symbolic link", "echo data > f", "f",
         {renamed("f", "a/..namedfork/rsrc/x")}, "mkdir -p a \"$OUT/rsrc\" && ln -s \"$OUT\" a/..namedfork",
         {"\"a/..namedfork/rsrc/x\": write error"}, 2, {}, 2, {}},
    });
}

// An entry named NAME/..namedfork/rsrc writes the resource fork of the file
// at NAME and gives that file the entry's attributes where the archive made
// it; a file the target held gets the fork alone, and only where it could
// be rewritten in place: of one name, with the entry's owner, group and
// mode already. Any other (a file that other names share, outside the
// target perhaps, or one of another group) gets neither: the entry is
// refused.
TEST(HostileArchives, AForkEntryReachesOnlyAFileOfOneName)
{
    check_cases({
        {"a fork entry for a file the archive made", "echo data > x && echo fork > y", "x y",
         {renamed("y", "x/..namedfork/rsrc")}, "", {}, 0, {}, 0, {{"x", After::File, "data\n"}}},
        {"a fork entry for a file the target held", "echo fork > y", "y", {renamed("y", "x/..namedfork/rsrc")},
         "echo held > x && chmod 644 x && chown nobody:$(id -g nobody) x", {}, 0, {}, 0,
         {{"x", After::File, "held\n"}}},
        {"a fork entry for a file the target held of another group", "echo fork > y", "y",
         {renamed("y", "x/..namedfork/rsrc")}, "echo held > x && chmod 644 x && chown nobody:0 x",
         {"[W016] \"x/..namedfork/rsrc\": can't open: errno = 17"}, 1, {}, 1, {{"x", After::File, "held\n"}}},
        {"a fork entry for a second name of the file outside", "echo fork > y", "y",
         {renamed("y", "x/..namedfork/rsrc")}, "ln \"$OUT/secret\" x",
         {"[W016] \"x/..namedfork/rsrc\": can't open: errno = 17"}, 1, {}, 1, {{"x", After::File, "secret\n"}}},
    });
}

} // namespace
