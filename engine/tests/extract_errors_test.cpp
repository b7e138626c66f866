// Extraction's errors for one entry, as a user without privileges meets
// them (and a node that root could not make): each is named with its
// message, what could not be made or set is left out, the run goes on with
// the next entry and its status tells.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "pipe_run.h"

namespace {

constexpr int kCannotReach = 77;

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

struct Case {
    const char *what;
    const char *source;  // made in the source folder, then given to nobody
    const char *owners;  // then run as root
    const char *names;   // archived
    const char *target;  // made as root in the target before the extraction
    std::vector<std::string> messages;
    int status;
    // What the target holds afterwards: each name with its permission
    // bits, or 0 for a name that must not be there.
    std::vector<std::pair<std::string, mode_t>> after;
};

TEST(ExtractErrors, EachEntryThatCannotBeMadeIsNamed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making entries of other owners needs root";
    const struct passwd *pw = getpwnam("nobody");
    if (pw == nullptr)
        GTEST_SKIP() << "no user nobody";
    const uid_t nobody = pw->pw_uid;
    const gid_t nogroup = pw->pw_gid;
    const std::string to_nobody = " && chown -hR " + std::to_string(nobody) + ":" + std::to_string(nogroup) + " .";

    const Case cases[] = {
        {"set-user-id of another owner", "echo a > suid", "chown root:root suid && chmod 4755 suid", "./suid", "",
         {"[W021] \"./suid\": warning - can't set user id: Not owner",
          "[W042] \"./suid\": warning - error setting owner/group: errno = 1, Operation not permitted"},
         1,
         {{"suid", 0755}}},
        {"set-group-id of another group", "echo b > sgid", "chown nobody:root sgid && chmod 2755 sgid", "./sgid",
         "",
         {"[W022] \"./sgid\": warning - can't set group id: Permission denied",
          "[W042] \"./sgid\": warning - error setting owner/group: errno = 1, Operation not permitted"},
         1,
         {{"sgid", 0755}}},
        {"a folder of another owner", "mkdir -m 700 held", "", "./held", "mkdir -m 777 held",
         {"[W042] \"./held\": warning - error setting owner/group: errno = 1, Operation not permitted",
          "[W041] \"./held\": warning - error setting mode: errno = 1, Operation not permitted"},
         1,
         {{"held", 0777}}},
        {"nodes need root", "mkfifo fifo && mknod cdev c 1 3", "", "./fifo ./cdev", "",
         {"[W250] unable to create node file \"./fifo\" - permission denied.",
          "[W250] unable to create node file \"./cdev\" - permission denied."},
         1,
         {{"fifo", 0}, {"cdev", 0}}},
        {"a hard link whose file could not be made", "mkdir x && echo l > x/a && ln x/a b", "", "./x/a ./b",
         "mkdir x",
         {"[W057] \"./x/a\": can't access for write: errno = 13, Permission denied",
          "[W045] \"./b\": can't link to \"./x/a\": errno = 2, No such file or directory"},
         1,
         {{"b", 0}}},
        // The name in the way is kept while there is nothing to link it to.
        {"a hard link in the place of a file, whose file could not be made",
         "mkdir x && echo l > x/a && ln x/a b", "", "./x/a ./b",
         "mkdir x && echo old > b && chmod 640 b && chown nobody b",
         {"[W057] \"./x/a\": can't access for write: errno = 13, Permission denied",
          "[W045] \"./b\": can't link to \"./x/a\": errno = 2, No such file or directory"},
         1,
         {{"b", 0640}}},
        // The archived file's mode would tell that it took the old one's place.
        {"a file that may not be overwritten", "echo new > ro && chmod 600 ro", "", "./ro", "echo old > ro",
         {"[W056] \"./ro\": can't overwrite: errno = 13, Permission denied"}, 1, {{"ro", 0644}}},
        {"a folder in a folder that may not be written", "mkdir -p locked/sub && echo f > locked/sub/f", "",
         "./locked/sub/f", "mkdir locked",
         {"[E071] \"./locked/sub\": error making directory: errno = 13, Permission denied"},
         2,
         {{"locked/sub", 0}}},
        // Told as information, yet the link is lost: the status says so.
        {"a symbolic link where a file cannot be removed", "ln -s somewhere link", "", "./link",
         "chown root . && chmod 1777 . && echo old > link",
         {"[I074] \"./link\": could not make symbolic link: errno = 17, File exists"},
         1,
         {{"link", 0644}}},
        // Another user's folder, whose mode the user cannot change.
        {"an entry in a folder the user may not search", "mkdir private && echo p > private/f", "chmod 600 private",
         "./private/f", "mkdir -m 700 private",
         {"[W013] \"./private/f\": can't stat: errno = 13, Permission denied"},
         1,
         {}},
        // The user's own folder is the user's to open while its entries
        // are made: it keeps its mode once they are in.
        {"an entry in a folder of the user's own that the user may not search", "mkdir private && echo p > private/f",
         "chmod 600 private", "./private/f", "mkdir -m 600 private && chown nobody private", {}, 0,
         {{"private", 0600}, {"private/f", 0644}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PipeScratch s;
        chmod(s.path().c_str(), 0755);
        std::string src = s.dir("src"), dst = s.dir("dst"), logs = s.dir("logs");
        std::string arch = s.file("arch");
        std::string owners = *c.owners ? std::string(" && ") + c.owners : "";
        ASSERT_EQ(s.sh("cd " + shq(src) + " && " + c.source + to_nobody + owners).status, 0);
        ShellRun made = s.archive(src, c.names, arch);
        ASSERT_EQ(made.status, 0) << made.out;
        ASSERT_EQ(chown(dst.c_str(), nobody, nogroup), 0);
        ASSERT_EQ(chown(logs.c_str(), nobody, nogroup), 0);
        if (*c.target) {
            ASSERT_EQ(s.sh("cd " + shq(dst) + " && " + c.target).status, 0);
        }

        ShellRun r = sh_as(nobody, nogroup,
                           "[ -r " + shq(arch) + " ] && cd " + shq(dst) + " || exit " +
                               std::to_string(kCannotReach) + "; exec " + qel_logging_to(logs) +
                               " -xF -ua -f " + shq(arch));
        if (r.status == kCannotReach)
            GTEST_SKIP() << "the user nobody cannot reach " << s.path();
        EXPECT_EQ(r.status, c.status) << r.out;
        for (const std::string &m : c.messages)
            EXPECT_NE(r.out.find("qel: " + m + "\n"), std::string::npos) << m << "\n" << r.out;
        for (const auto &[name, mode] : c.after) {
            std::string path = dst + "/" + name;
            if (mode == 0) {
                EXPECT_FALSE(exists(path)) << name;
            } else {
                EXPECT_EQ(mode_of(path), mode) << name;
            }
        }
    }
}

// Entries whose folder the user may not write, or whose folder could not
// be made there: each is named with its own message, and none is listed as
// if it were made. A folder that could not be made, whether the archive
// holds it or only names below it, is named once (message 71), and the
// entries below it are refused (message 40, errno 2).
TEST(ExtractErrors, EachEntryNotMadeIsNamedAndNotListed)
{
    std::string why;
    const struct passwd *pw = user_nobody(&why);
    if (pw == nullptr)
        GTEST_SKIP() << why;
    PipeScratch s;
    chmod(s.path().c_str(), 0755);
    const std::string src = s.dir("src"), dst = s.dir("dst"), logs = s.dir("logs"), arch = s.file("arch");
    ASSERT_EQ(s.sh("cd " + shq(src) + " && mkdir -p locked/sub locked/other && echo g > locked/g && "
                   "echo h > locked/sub/h && echo f > locked/other/f && echo f > locked/other/f2 && echo ok > fine "
                   "&& chown -R " + std::to_string(pw->pw_uid) + ":" + std::to_string(pw->pw_gid) + " .")
                  .status,
              0);
    ShellRun made = s.archive(src, "./locked/g ./locked/sub ./locked/other/f ./locked/other/f2 ./fine", arch);
    ASSERT_EQ(made.status, 0) << made.out;
    ASSERT_EQ(mkdir((dst + "/locked").c_str(), 0755), 0);
    for (const std::string &mine : {dst, logs})
        ASSERT_EQ(chown(mine.c_str(), pw->pw_uid, pw->pw_gid), 0);

    ShellRun r = sh_as(pw->pw_uid, pw->pw_gid,
                       "[ -r " + shq(arch) + " ] && cd " + shq(dst) + " || exit " + std::to_string(kCannotReach) +
                           "; exec " + qel_logging_to(logs) + " -xvvvvvvvvvF -ua -f " + shq(arch));
    if (r.status == kCannotReach)
        GTEST_SKIP() << "the user nobody cannot reach " << s.path();
    EXPECT_EQ(r.status, 2) << r.out;
    for (const char *m : {"[W057] \"./locked/g\": can't access for write: errno = 13",
                          "[E071] \"./locked/sub\": error making directory: errno = 13",
                          "[E040] \"./locked/sub/h\": write error: errno = 2",
                          "[E071] \"./locked/other\": error making directory: errno = 13",
                          "[E040] \"./locked/other/f\": write error: errno = 2",
                          "[E040] \"./locked/other/f2\": write error: errno = 2"})
        EXPECT_EQ(count_of(r.out, std::string("qel: ") + m + ","), 1) << m << "\n" << r.out;
    for (const char *name : {"./locked/g", "./locked/sub/", "./locked/sub/h", "./locked/other/f", "./locked/other/f2"})
        EXPECT_EQ(r.out.find("|" + std::string(name) + "\n"), std::string::npos) << name << " listed\n" << r.out;
    EXPECT_NE(r.out.find("|./fine\n"), std::string::npos) << r.out;
    EXPECT_TRUE(exists(dst + "/fine"));
}

// Only root makes nodes: one is kept from being made by a file in its place
// that cannot be removed, an immutable one.
TEST(ExtractErrors, ANodeThatCannotBeMadeIsNamed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root makes nodes";
    PipeScratch s;
    std::string src = s.dir("src"), dst = s.dir("dst"), in_the_way = dst + "/fifo";
    ASSERT_EQ(s.sh("cd " + shq(src) + " && mkfifo fifo").status, 0);
    ASSERT_EQ(s.archive(src, "./fifo", s.file("arch")).status, 0);
    write_file(in_the_way, "old\n");
    struct Mutable {
        const PipeScratch &s;
        std::string path;
        ~Mutable() { s.sh("chattr -i " + shq(path)); }
    } lift{s, in_the_way};
    if (s.sh("chattr +i " + shq(in_the_way)).status != 0)
        GTEST_SKIP() << "no immutable files here (chattr, or the file system)";
    ShellRun r = s.extract(s.file("arch"), dst, "-ua");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("qel: [W044] \"./fifo\": error making node: errno = 17, File exists\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(in_the_way), "old\n");
}

}  // namespace
