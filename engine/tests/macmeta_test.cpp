// Mac file metadata on a file system with user extended attributes:
// creation time, backup time, Finder information and the resource fork.
#include "macmeta.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "fdpath.h"
#include "fileinfo.h"
#include "run_qel.h"
#include "syscalls.h"

namespace {

// A metadata writer and reader that keep the items in memory.
struct item {
    uint32_t type;
    std::string bytes;
    std::vector<int> pieces;
    int last = -1;
};
std::vector<item> written;
std::string to_read;
size_t read_at;

void rec_start(uint32_t type) { written.push_back({type, "", {}, -1}); }
void rec_write(const void *bytes, int length)
{
    written.back().bytes.append((const char *)bytes, (size_t)length);
    written.back().pieces.push_back(length);
}
void rec_finish(int last) { written.back().last = last; }
int feed_read(void *buffer, int length)
{
    size_t n = std::min((size_t)length, to_read.size() - read_at);
    memcpy(buffer, to_read.data() + read_at, n);
    read_at += n;
    return (int)n;
}

class MacMeta : public ::testing::Test {
  protected:
    void SetUp() override
    {
        saved_ = md_ops;
        md_ops = {rec_start, rec_write, rec_finish, feed_read};
        written.clear();
        to_read.clear();
        read_at = 0;
        file_ = dir_.file("file");
        write_file(file_, "data fork");
        if (setxattr(file_.c_str(), "user.qel.probe", "1", 1, 0) != 0)
            GTEST_SKIP() << "the scratch folder's file system keeps no user extended attributes ("
                         << strerror(errno) << ")";
        removexattr(file_.c_str(), "user.qel.probe");
    }
    void TearDown() override { md_ops = saved_; }

    // The record of an entry as the walk fills it.
    bstat stat_of(const std::string &path, int32_t mflags = 0x21)
    {
        struct stat st{};
        lstat(path.c_str(), &st);
        bstat b{};
        b.bst_mode = (int32_t)st.st_mode;
        b.bst_ino = (uint32_t)st.st_ino;
        b.bst_mflags = mflags;
        return b;
    }
    // The fork saved as the create pass saves it: read through the
    // descriptor the file's data were read with, where one is given.
    int save_fork(const std::string &path, bstat &b, int held = -1)
    {
        finfo f{};
        std::string name = path;
        f.fname = name.data();
        f.bstatp = &b;
        f.held_fd = held;
        return backup_metadata(&f);
    }
    int restore_fork(const std::string &path, uint32_t type, const std::string &bytes)
    {
        to_read = bytes;
        read_at = 0;
        int file = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        int rc = restore_metadata(file, AT_FDCWD, path.c_str(), type);
        if (file >= 0)
            close(file);
        return rc;
    }

    ScratchDir dir_;
    std::string file_;

  private:
    md_io saved_{};
};

TEST_F(MacMeta, BackupStampIsSetOnlyWhenAsked)
{
    bstat rec = stat_of(file_);
    Getbackuptime(file_.c_str(), &rec);
    EXPECT_EQ(rec.bst_btime, 0); // never archived

    time_t before = time(nullptr);
    ASSERT_EQ(backup_finder_attributes(file_.c_str(), &rec), 0);
    EXPECT_GE(rec.bst_btime, before);
    EXPECT_LE(rec.bst_btime, time(nullptr));
    EXPECT_NE(rec.bst_fctime, 0); // the file system's birth time

    // Reading the attributes leaves the disk alone until the entry is in
    // the archive.
    bstat probe{};
    Getbackuptime(file_.c_str(), &probe);
    EXPECT_EQ(probe.bst_btime, 0);
    ASSERT_EQ(set_backup_time(file_.c_str(), &rec), 0);
    Getbackuptime(file_.c_str(), &probe);
    EXPECT_EQ(probe.bst_btime, rec.bst_btime);
}

TEST_F(MacMeta, StampOfAnotherFileCountsAsNeverArchived)
{
    bstat rec = stat_of(file_);
    rec.bst_btime = 1234567890;
    ASSERT_EQ(set_backup_time(file_.c_str(), &rec), 0);

    // A copy that carries the attributes along has another inode.
    std::string copy = dir_.file("copy");
    write_file(copy, "data fork");
    char value[128];
    ssize_t n = getxattr(file_.c_str(), "user.qel.btime", value, sizeof value);
    ASSERT_GT(n, 0);
    ASSERT_EQ(setxattr(copy.c_str(), "user.qel.btime", value, (size_t)n, 0), 0);
    bstat theirs{};
    Getbackuptime(copy.c_str(), &theirs);
    EXPECT_EQ(theirs.bst_btime, 0);
    bstat ours{};
    Getbackuptime(file_.c_str(), &ours);
    EXPECT_EQ(ours.bst_btime, 1234567890);

    // A missing file has no backup time either.
    bstat none{};
    none.bst_btime = 77;
    EXPECT_NE(Getbackuptime(dir_.file("absent").c_str(), &none), 0);
    EXPECT_EQ(none.bst_btime, 0);
}

TEST_F(MacMeta, CreationTimeAndFinderInfoRoundTrip)
{
    bstat in = stat_of(file_);
    in.bst_fctime = 1000000000;
    in.bst_btime = 1100000000;
    for (int i = 0; i < 32; i++)
        in.bst_finderinfo[i] = (unsigned char)(i * 7 + 1);
    ASSERT_EQ(restore_finder_attributes(file_.c_str(), &in), 0);

    bstat out = stat_of(file_);
    ASSERT_EQ(backup_finder_attributes(file_.c_str(), &out), 0);
    EXPECT_EQ(out.bst_fctime, 1000000000);
    EXPECT_EQ(memcmp(out.bst_finderinfo, in.bst_finderinfo, 32), 0);
    bstat stamp{};
    Getbackuptime(file_.c_str(), &stamp);
    EXPECT_EQ(stamp.bst_btime, 1100000000);

    // All-zero Finder information leaves no attribute behind.
    memset(in.bst_finderinfo, 0, 32);
    ASSERT_EQ(restore_finder_attributes(file_.c_str(), &in), 0);
    EXPECT_LT(getxattr(file_.c_str(), "user.qel.finderinfo", nullptr, 0), 0);
    ASSERT_EQ(backup_finder_attributes(file_.c_str(), &out), 0);
    EXPECT_EQ(memcmp(out.bst_finderinfo, in.bst_finderinfo, 32), 0);
}

TEST_F(MacMeta, ResourceForkThroughTheNamedForkPath)
{
    std::string fork(1665, '\0');
    for (size_t i = 0; i < fork.size(); i++)
        fork[i] = (char)(i * 31 + 5);
    ASSERT_EQ(restore_fork(file_, MD_RSRC, fork), 0);
    EXPECT_EQ(read_at, fork.size());

    // The fork is readable through "NAME/..namedfork/rsrc" ...
    int fd = s_open((file_ + "/..namedfork/rsrc").c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    std::string back(4000, '\0');
    ssize_t n = read(fd, back.data(), back.size());
    s_close(fd);
    ASSERT_EQ(n, (ssize_t)fork.size());
    back.resize((size_t)n);
    EXPECT_EQ(back, fork);
    EXPECT_EQ(read_file(file_), "data fork"); // the data fork is untouched

    // ... and the create side saves it as one item in pieces of 1000, by
    // the file's name, or through the descriptor its data were read with,
    // which needs no /proc.
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "through the data's descriptor, without /proc" : "by its name");
        written.clear();
        pretend_no_proc(held);
        int data = held ? open(file_.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        bstat b = stat_of(file_);
        EXPECT_EQ(save_fork(file_, b, data), 1);
        pretend_no_proc(false);
        if (data >= 0)
            close(data);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].type, MD_RSRC);
        EXPECT_EQ(written[0].bytes, fork);
        EXPECT_EQ(written[0].pieces, (std::vector<int>{1000, 665}));
        EXPECT_EQ(written[0].last, 1);
    }
}

TEST_F(MacMeta, WhichEntriesCarryAFork)
{
    ASSERT_EQ(restore_fork(file_, MD_RSRC, "x"), 0);
    std::string empty = dir_.file("empty");
    write_file(empty, "no fork");
    std::string folder = dir_.file("folder");
    mkdir(folder.c_str(), 0755);
    struct {
        const char *label;
        std::string path;
        int32_t mflags;
        size_t items;
    } cases[] = {
        {"regular file", file_, 0x21, 1},
        {"network file system", file_, 0x07, 0},
        {"network, marked to keep forks", file_, 0x87, 1},
        {"empty fork", empty, 0x21, 0},
        {"folder", folder, 0x21, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        written.clear();
        bstat b = stat_of(c.path, c.mflags);
        save_fork(c.path, b);
        EXPECT_EQ(written.size(), c.items);
    }
    EXPECT_EQ(written.size(), 0u);
}

TEST_F(MacMeta, OtherItemsAreReadAndDropped)
{
    ASSERT_EQ(restore_fork(file_, 2, std::string(5000, 'z')), 0);
    EXPECT_EQ(read_at, 5000u); // consumed to its end
    bstat b = stat_of(file_);
    save_fork(file_, b);
    EXPECT_EQ(written.size(), 0u); // nothing was written as a fork

    // A fork that cannot be opened is consumed all the same, and said to
    // be lost.
    std::string gone = dir_.file("gone");
    EXPECT_EQ(restore_fork(gone, MD_RSRC, std::string(3000, 'q')), -1);
    EXPECT_EQ(read_at, 3000u);
}

} // namespace
