// The clone pipe end to end, as the clone tool runs it, on a real tree that
// nobody here wrote: a full clone must reproduce every entry, and an
// incremental run must carry exactly what changed since the marker.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "clone_checks.h"
#include "pipe_run.h"

namespace {

const char *const kTree = "/usr/share/doc";

void set_mtime(const std::string &path, time_t t)
{
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    lutimes(path.c_str(), tv);
}

// The names on the extract side's per-file lines, without "./" and
// without the "/" of a directory.
std::set<std::string> names_went_through(const std::string &out)
{
    std::set<std::string> names;
    size_t pos = 0;
    while ((pos = out.find("VL:x|", pos)) != std::string::npos) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end - pos);
        pos = end;
        size_t nul = line.find('\0');
        if (nul != std::string::npos)
            line.resize(nul);
        size_t bar = 0;
        for (int field = 0; field < 5 && bar != std::string::npos; field++)
            bar = line.find('|', bar + 1);
        if (bar == std::string::npos)
            continue;
        std::string name = line.substr(bar + 1);
        if (name.rfind("./", 0) == 0)
            name.erase(0, 2);
        while (name.size() > 1 && name.back() == '/')
            name.pop_back();
        names.insert(name);
    }
    return names;
}

// Entries of the start folder that cannot keep a backup stamp (the kernel
// keeps user attributes on files and folders only): an incremental run
// takes them whatever their date, since the start folder, never archived
// itself, has no stamp to judge them by either. Below it, such entries are
// judged by their folder's stamp.
std::set<std::string> unstampable_at_the_start(const std::string &root)
{
    std::set<std::string> out;
    DIR *d = opendir(root.c_str());
    if (!d)
        return out;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        struct stat st;
        if (name == "." || name == ".." || lstat((root + "/" + name).c_str(), &st) != 0)
            continue;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            out.insert(name);
    }
    closedir(d);
    return out;
}

class Clone : public ::testing::Test {
  protected:
    void SetUp() override
    {
        struct stat st;
        if (stat(kTree, &st) != 0)
            GTEST_SKIP() << kTree << " is not on this machine";
        if (geteuid() != 0)
            GTEST_SKIP() << "cloning a tree with its owners needs root";
        src = s.file("src");
        dst = s.dir("dst");
        ShellRun r = s.sh(std::string("cp -a ") + kTree + " " + shq(src));
        ASSERT_EQ(r.status, 0) << r.out;
        vary(src);
    }

    // Owners, modes and kinds of entry that a plain documentation tree
    // lacks, so that the clone has to carry them.
    void vary(const std::string &root)
    {
        ShellRun r = s.sh("cd " + shq(root) +
                          " && n=0; for d in */; do n=$((n+1)); case $((n % 4)) in"
                          " 1) chown -R 1:1 \"$d\";; 2) chown -R 2:3 \"$d\";;"
                          " 3) chown -h 65534:65534 \"$d\";; esac; done"
                          " && mkdir -p extra/sub && chmod 1777 extra && chmod 0700 extra/sub"
                          " && printf 'script' >extra/tool && chmod 4755 extra/tool"
                          " && printf 'linked' >extra/one && ln extra/one extra/two && ln extra/one extra/sub/three"
                          " && mkfifo extra/pipe && mknod extra/null c 1 3"
                          " && truncate -s 5M extra/sparse && printf x | dd of=extra/sparse bs=1 seek=3000000 conv=notrunc status=none"
                          " && ln -s ../nowhere extra/dangling && chown -h 7:8 extra/dangling"
                          " && touch -d '1999-12-31 23:59' extra/sub extra/one");
        ASSERT_EQ(r.status, 0) << r.out;
        std::string with_meta = root + "/extra/tool";
        ASSERT_EQ(setxattr(with_meta.c_str(), "user.qel.finderinfo", "APPLqelC"
                           "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32, 0), 0);
        std::string fork(3000, 'r');
        ASSERT_EQ(setxattr(with_meta.c_str(), "user.qel.rsrc", fork.data(), fork.size(), 0), 0);
    }

    ShellRun clone(const std::string &create_opts = "")
    {
        return s.sh("(cd " + shq(src) + " && " + s.qel() + " -camF -b 16k " + create_opts +
                    " .) | (cd " + shq(dst) + " && " + s.qel() + " -xjvvvvvvvvvF -b 64k -ua)");
    }

    ShellRun compare() { return compare_trees(s, src, dst); }

    PipeScratch s;
    std::string src, dst;
};

// The comparison tool itself takes names of any bytes, as file systems do.
TEST(CloneCompareTool, NamesThatAreNotUtf8)
{
    PipeScratch s;
    const std::string odd = "bad\xff\xfename";
    for (const char *side : {"a", "b"}) {
        std::string root = s.dir(side);
        s.dir(std::string(side) + "/" + odd);
        write_file(root + "/" + odd + "/f", "same");
        ASSERT_EQ(symlink(odd.c_str(), (root + "/link").c_str()), 0);
        set_mtime(root + "/" + odd + "/f", 1000000000);
        set_mtime(root + "/" + odd, 1000000000);
    }
    ShellRun same = compare_trees(s, s.file("a"), s.file("b"));
    EXPECT_EQ(same.status, 0) << same.out;
    EXPECT_NE(same.out.find("trees equal: 3 entries compared"), std::string::npos) << same.out;
    write_file(s.file("b") + "/" + odd + "/f", "other");
    set_mtime(s.file("b") + "/" + odd + "/f", 1000000000);
    ShellRun differ = compare_trees(s, s.file("a"), s.file("b"));
    EXPECT_EQ(differ.status, 1) << differ.out;
    EXPECT_NE(differ.out.find("bad\\xff\\xfename/f: sha256 "), std::string::npos) << differ.out;
}

// A hard-link farm as snapshot backups leave one: every file under three
// names in three folders, one of them with Finder information and a
// resource fork. Each further name goes in as a link that states what the
// first name carried, and a change made to a file under any of its names
// (its contents, its mode, a new name) reaches the copy in the next
// incremental run, while the names of a file left alone stay out of it.
TEST(CloneLinkFarm, FurtherNamesCarryTheFileAndItsChangesUnderAnyName)
{
    PipeScratch s;
    const std::string src = s.dir("src"), dst = s.dir("dst");
    if (!user_attributes_work(src))
        GTEST_SKIP() << "no user attributes under /tmp";
    for (int d = 0; d < 4; d++) {
        std::string folder = s.dir("src/a") + "/d" + std::to_string(d);
        mkdir(folder.c_str(), 0755);
        for (int f = 0; f < 5; f++)
            write_file(folder + "/f" + std::to_string(f), std::string(100 * (d * 5 + f), char('a' + f)));
    }
    const std::string marked = src + "/a/d0/f1";
    ASSERT_EQ(setxattr(marked.c_str(), "user.qel.finderinfo", "TEXTqelC"
                       "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32, 0), 0);
    const std::string fork(2500, 'r');
    ASSERT_EQ(setxattr(marked.c_str(), "user.qel.rsrc", fork.data(), fork.size(), 0), 0);
    ShellRun copies = s.sh("cd " + shq(src) + " && cp -al a b && cp -al a c");
    ASSERT_EQ(copies.status, 0) << copies.out;

    auto clone = [&](const std::string &create_opts) {
        return s.sh("(cd " + shq(src) + " && " + s.qel() + " -camF -b 16k " + create_opts + " .) | tee " +
                    shq(s.file("archive")) + " | (cd " + shq(dst) + " && " + s.qel() +
                    " -xjvvvvvvvvvF -b 64k -ua)");
    };
    auto compare = [&] { return compare_trees(s, src, dst); };
    ShellRun full = clone("");
    ASSERT_EQ(full.status, 0) << full.out.substr(full.out.size() > 4000 ? full.out.size() - 4000 : 0);
    ShellRun same = compare();
    EXPECT_EQ(same.status, 0) << same.out.substr(0, 4000);

    // Every name of the marked file states its Finder information and
    // carries its fork, the first as a file and the others as links to it.
    write_file(s.file("names.py"),
               "import json, sys\n"
               "for e in json.load(sys.stdin)['entries']:\n"
               "    if e['name'].endswith('/d0/f1'):\n"
               "        print(e['name'], e['link'] or '-', e['finder'][:16], len(e['meta']))\n");
    ShellRun names = s.sh("python3 " + shq(std::string(QEL_SOURCE_DIR) + "/engine/tests/tools/qeldecode.py") +
                          " --json " + shq(s.file("archive")) + " | python3 " + shq(s.file("names.py")));
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = names.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(names.out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 3u) << names.out;
    std::string first = lines[0].substr(0, lines[0].find(' '));
    for (const std::string &line : lines) {
        SCOPED_TRACE(line);
        std::string name = line.substr(0, line.find(' '));
        EXPECT_NE(line.find(" 5445585471656c43 1"), std::string::npos);  // "TEXTqelC", one metadata item
        EXPECT_NE(line.find(name == first ? " - " : " " + first + " "), std::string::npos);
    }

    // The changes come after the marker, each under a name other than the
    // one the file was first archived under.
    time_t now = time(nullptr);
    std::string marker = s.file("marker");
    write_file(marker, "");
    set_mtime(marker, now + 1000);
    write_file(src + "/b/d1/f1", "changed under its second name");
    set_mtime(src + "/b/d1/f1", now + 2000);
    ASSERT_EQ(chmod((src + "/c/d2/f2").c_str(), 0600), 0);
    ASSERT_EQ(link((src + "/c/d3/f3").c_str(), (src + "/b/d0/new").c_str()), 0);
    ShellRun inc = clone("-n " + shq(marker));
    ASSERT_EQ(inc.status, 0) << inc.out.substr(inc.out.size() > 4000 ? inc.out.size() - 4000 : 0);
    std::set<std::string> went = names_went_through(inc.out);
    for (const char *name : {"a/d1/f1", "b/d1/f1", "c/d1/f1", "a/d2/f2", "b/d2/f2", "c/d2/f2", "a/d3/f3",
                             "b/d3/f3", "c/d3/f3", "b/d0/new"})
        EXPECT_EQ(went.count(name), 1u) << name;
    for (const char *name : {"a/d1/f0", "b/d1/f0", "c/d1/f0", "a/d0/f1", "b/d0/f1", "c/d0/f1"})
        EXPECT_EQ(went.count(name), 0u) << name;
    ShellRun after = compare();
    EXPECT_EQ(after.status, 0) << after.out.substr(0, 4000);
}

TEST_F(Clone, FullCloneReproducesEveryEntry)
{
    ShellRun r = clone();
    ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
    EXPECT_NE(r.out.find("archive ID = "), std::string::npos);
    EXPECT_NE(r.out.find("\nP:"), std::string::npos);  // big files report progress
    ShellRun c = compare();
    EXPECT_EQ(c.status, 0) << c.out.substr(0, 4000);
    EXPECT_NE(c.out.find("trees equal"), std::string::npos) << c.out.substr(0, 4000);
    // The 5 MB file with one byte of data stays a file of holes.
    struct stat sparse;
    ASSERT_EQ(stat((dst + "/extra/sparse").c_str(), &sparse), 0);
    EXPECT_EQ(sparse.st_size, 5 << 20);
    EXPECT_LT(sparse.st_blocks * 512, 256 * 1024);
}

TEST_F(Clone, IncrementalRunCarriesOnlyWhatChanged)
{
    ASSERT_EQ(clone().status, 0);
    ASSERT_EQ(compare().status, 0);

    // The marker and the changes are dated explicitly: the changes after it,
    // everything the full clone saw before it.
    time_t now = time(nullptr);
    std::string marker = s.file("marker");
    write_file(marker, "");
    set_mtime(marker, now + 1000);
    std::string changed = "extra/one", added = "extra/sub/new", changed_dir = "extra/sub";
    write_file(src + "/" + changed, "changed after the clone");
    write_file(src + "/" + added, "added after the clone");
    for (const std::string &p : {changed, added, changed_dir})
        set_mtime(src + "/" + p, now + 2000);

    ShellRun r = clone("-n " + shq(marker));
    ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
    std::set<std::string> expected = unstampable_at_the_start(src);
    // The other names of the changed file share its data.
    expected.insert({changed, added, changed_dir, "extra/two", "extra/sub/three"});
    std::set<std::string> went = names_went_through(r.out);
    EXPECT_EQ(went, expected);

    ShellRun c = compare();
    EXPECT_EQ(c.status, 0) << c.out.substr(0, 4000);
}

}  // namespace
