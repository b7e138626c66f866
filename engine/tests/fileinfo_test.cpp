// The engine's stat record with its file-system flags, the file record, the
// access tests and the small helpers of the system-call layer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <vector>

#include "fileinfo.h"
#include "services_state.h"
#include "syscalls.h"

namespace {

// Fixture for the file-record tests: the base ServicesTest setup runs first, then reset_fileinfo,
// so each test starts from that reset rather than from whatever an earlier test left in the
// module's globals.
class FileInfo : public ServicesTest {
  protected:
    void SetUp() override
    {
        ServicesTest::SetUp();
        reset_fileinfo();
    }
};

// A file stretched by ftruncate holds 100000 bytes it never wrote, and fipstat must flag it
// MF_SPARSE (with MF_ANY); a file of 5000 written bytes must not be flagged. The birth and fctime
// fields stay 0 here.
TEST_F(FileInfo, SparseFilesAndTheRootFileSystemAreFlagged)
{
    std::string sparse = state.dir.file("sparse");
    int fd = open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    // Extending with ftruncate allocates no data blocks, which is what makes the size outrun the
    // blocks.
    ASSERT_EQ(ftruncate(fd, 100000), 0);
    close(fd);
    std::string dense = state.dir.file("dense");
    write_file(dense, std::string(5000, 'x'));

    struct bstat st;
    finfo f;
    // finfo_init binds the record to the name and to st, so each fipstat call below rewrites st in
    // place.
    finfo_init(&f, (char *)sparse.c_str(), &st);
    // fipstat returns 1 on success; the failing stat further down returns 0.
    ASSERT_EQ(fipstat(&f, 1), 1);
    EXPECT_EQ(st.bst_size, 100000u);
    EXPECT_EQ(st.bst_mflags & (MF_SPARSE | MF_ANY), MF_SPARSE | MF_ANY);
    EXPECT_EQ(st.bst_btime, 0);
    EXPECT_EQ(st.bst_fctime, 0);

    // The same record and the same st are reused: only fname changes, and the second fipstat
    // overwrites every flag of the first.
    f.fname = (char *)dense.c_str();
    ASSERT_EQ(fipstat(&f, 1), 1);
    EXPECT_EQ(st.bst_mflags & MF_SPARSE, 0);

    // Whether the scratch folder is on "/" decides the root bit.
    struct stat root, here;
    stat("/", &root);
    stat(dense.c_str(), &here);
    // The expectation is computed from the devices of "/" and the file, so the check holds whether
    // or not the scratch folder lies on the root file system.
    EXPECT_EQ((st.bst_mflags & MF_ROOTFS) != 0, root.st_dev == here.st_dev);
    f.fname = (char *)"/";
    ASSERT_EQ(fipstat(&f, 1), 1);
    // "/" itself must always carry MF_ROOTFS.
    EXPECT_EQ(st.bst_mflags & (MF_ROOTFS | MF_ANY), MF_ROOTFS | MF_ANY);
}

TEST_F(FileInfo, FileSystemTypesGiveTheirFlags)
{
    // Each row gives a path and the exact value fsflags must hold after set_fsflags on it.
    struct Case {
        const char *path;
        int32_t flags;
    } cases[] = {
        {"/proc/self", MF_PSEUDO | MF_ANY},   // no blocks, not in the table
        {"/dev", MF_NETWORK | MF_VIRTUAL | MF_ANY},
    };
    for (const auto &c : cases) {
        char type[64];
        // The type name is used only to skip /dev when it is neither devtmpfs nor tmpfs, and to
        // label a failure.
        fs_type_name(c.path, type, sizeof type);
        if (strcmp(c.path, "/dev") == 0 && strcmp(type, "devtmpfs") != 0 &&
            strcmp(type, "tmpfs") != 0)
            continue; // a machine whose /dev is something else
        set_fsflags(c.path);
        EXPECT_EQ(fsflags, c.flags) << c.path << " " << type;
    }
    // When statfs fails, fsflags is left at 0 and warning W251 names the path.
    set_fsflags("/nonexistent/path");
    EXPECT_EQ(fsflags, 0);
    EXPECT_NE(errors().find("[W251] \"/nonexistent/path\": statfs failed"), std::string::npos);
}

// The walk's stat also asks for the birth time; what it keeps of every kind
// of entry is what lstat says.
TEST_F(FileInfo, StatOfAnEntryIsLstatsWithItsBirthTime)
{
    std::string file = state.dir.file("file"), link = state.dir.file("link"),
                fifo = state.dir.file("fifo");
    int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "12345", 5), 5);
    close(fd);
    ASSERT_EQ(symlink("file", link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // One path of each kind: a regular file, a symbolic link (which must not be followed), a FIFO,
    // a folder and a character device.
    for (const std::string &path : {file, link, fifo, state.dir.path(), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        struct stat want;
        ASSERT_EQ(lstat(path.c_str(), &want), 0);
        struct bstat rec;
        // bstat_path fills the global sbuf as well as rec; its result is non-null on success and
        // nullptr for a missing path, even when rec is null.
        ASSERT_NE(bstat_path(path.c_str(), &rec, 0), nullptr);
        EXPECT_EQ(sbuf.st_dev, want.st_dev);
        EXPECT_EQ(sbuf.st_ino, want.st_ino);
        EXPECT_EQ(sbuf.st_mode, want.st_mode);
        EXPECT_EQ(sbuf.st_nlink, want.st_nlink);
        EXPECT_EQ(sbuf.st_uid, want.st_uid);
        EXPECT_EQ(sbuf.st_gid, want.st_gid);
        EXPECT_EQ(sbuf.st_rdev, want.st_rdev);
        EXPECT_EQ(sbuf.st_size, want.st_size);
        EXPECT_EQ(sbuf.st_blocks, want.st_blocks);
        EXPECT_EQ(sbuf.st_mtim.tv_sec, want.st_mtim.tv_sec);
        EXPECT_EQ(sbuf.st_mtim.tv_nsec, want.st_mtim.tv_nsec);
        EXPECT_EQ(sbuf.st_ctim.tv_sec, want.st_ctim.tv_sec);
        EXPECT_EQ(sbuf.st_ctim.tv_nsec, want.st_ctim.tv_nsec);
        // Only the seconds of the access time are compared.
        EXPECT_EQ(sbuf.st_atim.tv_sec, want.st_atim.tv_sec);
        struct statx sx;
        // statx with AT_SYMLINK_NOFOLLOW is the reference: the birth time counts as known only
        // when the kernel sets STATX_BTIME in stx_mask, which depends on the file system.
        ASSERT_EQ(statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx), 0);
        EXPECT_EQ(sbuf_birth_known, (sx.stx_mask & STATX_BTIME) != 0);
        if (sbuf_birth_known) {
            EXPECT_EQ(sbuf_birth, (int64_t)sx.stx_btime.tv_sec);
        }
    }
    EXPECT_EQ(bstat_path(state.dir.file("missing").c_str(), nullptr, 0), nullptr);
}

TEST_F(FileInfo, SymbolicLinksAndStatFailures)
{
    std::string link = state.dir.file("link");
    ASSERT_EQ(symlink("target/that/is/missing", link.c_str()), 0);
    struct bstat st;
    finfo f;
    finfo_init(&f, (char *)link.c_str(), &st);
    // fipstat succeeds on a dangling link, because the link is not followed, and stores the link
    // text in f.lname.
    ASSERT_EQ(fipstat(&f, 1), 1);
    EXPECT_TRUE(S_ISLNK(st.bst_mode));
    EXPECT_STREQ(f.lname, "target/that/is/missing");

    char buf[64];
    // 22 is the length of "target/that/is/missing", with no terminator counted.
    EXPECT_EQ(s_readlink(link.c_str(), buf, sizeof buf), 22);
    // errno is cleared first so that the ENXIO seen afterwards must come from s_readlink. For a
    // non-link that is ENXIO, not the EINVAL that readlink itself reports.
    errno = 0;
    EXPECT_EQ(s_readlink(state.dir.path().c_str(), buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENXIO);

    f.fname = (char *)"/nonexistent/entry";
    EXPECT_EQ(fipstat(&f, 1), 0);
    EXPECT_NE(errors().find("[W013] \"/nonexistent/entry\": can't stat"), std::string::npos);
    // A "host:" name is refused with nullptr and errno ENOTSUP.
    EXPECT_EQ(bstat0("host:/dev/tape", nullptr, 0, 1), nullptr);
    EXPECT_EQ(errno, ENOTSUP);
    struct bstat *followed = bstat_fl("/dev/null", nullptr, 0);
    ASSERT_NE(followed, nullptr);
    EXPECT_TRUE(S_ISCHR(followed->bst_mode));
}

TEST_F(FileInfo, AccessTests)
{
    std::string dangling = state.dir.file("dangling");
    ASSERT_EQ(symlink("nowhere", dangling.c_str()), 0);
    // Modes follow access(2): 4 read, 2 write, 1 execute. file_access passes the read test on a
    // link that leads nowhere, while file_access_fl, which follows the link, fails it with W058.
    EXPECT_EQ(file_access(dangling.c_str(), 4, 1), 1);
    EXPECT_EQ(file_access(dangling.c_str(), 2, 1), 0);
    EXPECT_NE(errors().find("[W057] \"" + dangling + "\": can't access for write"),
              std::string::npos);
    EXPECT_EQ(file_access_fl(dangling.c_str(), 4, 1), 0);
    EXPECT_NE(errors().find("[W058] \"" + dangling + "\": can't access for read"),
              std::string::npos);
    EXPECT_EQ(file_access("/nonexistent", 1, 1), 0);
    EXPECT_NE(errors().find("[W259] \"/nonexistent\": can't execute"), std::string::npos);

    // dir_access judges the folder part of a name: "x" has none and passes, and for
    // "/nonexistent/sub/x" the I012 note names "/nonexistent/sub".
    EXPECT_EQ(dir_access("/etc", 0, 1), 1);
    EXPECT_EQ(dir_access("x", 0, 1), 1);
    EXPECT_EQ(dir_access("/nonexistent/sub/x", 0, 1), 0);
    EXPECT_NE(log().find("[I012] \"/nonexistent/sub\": no file"), std::string::npos);
    // A null name is reported as an internal bug (W034) and gives 0.
    EXPECT_EQ(dir_access(nullptr, 0, 1), 0);
    EXPECT_NE(errors().find("[W034] internal bug in routine \"dir_access\""), std::string::npos);
    EXPECT_EQ(ad_dir_access("/etc/passwd", 4, 0), 1);
}

TEST_F(FileInfo, FileRecordStartsClean)
{
    struct bstat st;
    finfo f;
    // Filling the record with 0x5a makes any field that finfo_init leaves unset show up as
    // garbage.
    memset(&f, 0x5a, sizeof f);
    flags.Zflag = 2;
    finfo_init(&f, (char *)"a", &st);
    EXPECT_EQ(f.fildes, -1);
    // FI_COMPRESS comes only from a nonzero Zflag; with Zflag 0 the flags are cleared to 0.
    EXPECT_EQ(f.fi_flags, (uint32_t)FI_COMPRESS);
    EXPECT_EQ(f.skip_reason, nullptr);
    EXPECT_EQ(f.stream, nullptr);
    EXPECT_EQ(f.bstatp, &st);
    flags.Zflag = 0;
    finfo_init(&f, (char *)"a", &st);
    EXPECT_EQ(f.fi_flags, 0u);
}

TEST_F(FileInfo, SkipReportsAtVerbosityFourAndFiveOnce)
{
    struct bstat st;
    finfo f;
    // Eight calls over verbosities 3 to 6, with the record re-initialised for each verbosity, must
    // yield exactly two I245 lines and an fskipped of 2.
    for (int v : {3, 4, 5, 6}) {
        finfo_init(&f, (char *)"skipped/one", &st);
        f.skip_reason = "excluded";
        flags.vflag = v;
        print_skip_msg(&f);
        print_skip_msg(&f);
    }
    EXPECT_EQ(einfo.fskipped, 2);
    std::string line = "qel: [I245] \"skipped/one\": skipped file, excluded\n";
    EXPECT_EQ(log(), line + line);
}

TEST_F(FileInfo, CacheBypassOncePerTenMillionBytes)
{
    // 10000001 is over the threshold, so s_open takes the bypass and resets the counter to 0; at
    // exactly 10000000 the s_opent call below leaves it untouched.
    nocachebytes = 10000001;
    int fd = s_open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(nocachebytes, 0u);
    s_close(fd);
    nocachebytes = 10000000;
    fd = s_opent("/dev/null", O_RDONLY, 0, 5);
    EXPECT_EQ(nocachebytes, 10000000u);
    s_close(fd);
}

// How many of the file's pages are in the system's file cache.
static size_t cached_pages(const std::string &path, size_t size)
{
    int fd = open(path.c_str(), O_RDONLY);
    void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return 0;
    size_t pages = (size + 4095) / 4096;
    std::vector<unsigned char> in(pages);
    size_t n = 0;
    if (mincore(map, size, in.data()) == 0)
        for (unsigned char c : in)
            n += c & 1;
    munmap(map, size);
    return n;
}

TEST_F(FileInfo, BypassedReadFindsTheCacheAndEmptiesItAtClose)
{
    std::string path = state.dir.file("bulk");
    const size_t size = 1 << 20;
    write_file(path, std::string(size, 'b'));
    struct statfs sf;
    ASSERT_EQ(statfs(path.c_str(), &sf), 0);
    if (sf.f_type == 0x01021994 /* tmpfs */)
        GTEST_SKIP() << "tmpfs keeps its pages whatever is asked";
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(fdatasync(fd), 0);  // clean pages can be dropped
    std::string all(size, '\0');
    // A plain read brings the pages into the cache, so there is a baseline to fall from.
    ASSERT_EQ(read(fd, all.data(), size), (ssize_t)size);
    close(fd);
    size_t before = cached_pages(path, size);
    ASSERT_GT(before, 0u);

    nocachebytes = 10000001;
    fd = s_open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(nocachebytes, 0u);
    // The bypassing open must not drop the cached pages; only the close, after the data has been
    // read, may drop them.
    EXPECT_EQ(cached_pages(path, size), before) << "the open dropped what the read needs";
    ASSERT_EQ(read(fd, all.data(), size), (ssize_t)size);
    s_close(fd);
    EXPECT_LT(cached_pages(path, size), before) << "the close left the read data cached";

    // A descriptor opened without the bypass leaves the cache alone.
    fd = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(read(fd, all.data(), size), (ssize_t)size);
    close(fd);
    // nocachebytes is 0 after the bypass above, so this s_open takes no bypass and its close must
    // leave the cache as it was.
    before = cached_pages(path, size);
    fd = s_open(path.c_str(), O_RDONLY);
    s_close(fd);
    EXPECT_EQ(cached_pages(path, size), before);
}

TEST_F(FileInfo, PrereadLooksAtTheStartAndGoesBack)
{
    std::string path = state.dir.file("data");
    write_file(path, "0123456789");
    struct bstat st;
    finfo f;
    finfo_init(&f, (char *)path.c_str(), &st);
    f.fildes = open(path.c_str(), O_RDONLY);
    char buf[8] = {};
    // fip_preread reads from the start and seeks back to offset 0, so the next read starts again
    // at "0".
    EXPECT_EQ(fip_preread(&f, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(read(f.fildes, buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "012345");
    close(f.fildes);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "ab", 2), 2);
    f.fildes = fds[0];
    // A pipe cannot seek, so the seek back fails: the result is -1 and E038 names the record's
    // fname.
    EXPECT_EQ(fip_preread(&f, buf, 2), -1);
    EXPECT_NE(errors().find("[E038] \"" + path + "\": seek error"), std::string::npos);
    close(fds[0]);
    close(fds[1]);
}

TEST(SystemHelpers, TextsAndBlocks)
{
    // The unit word is appended only when the second argument is 1.
    EXPECT_STREQ(MB_str(1234, 1), "2.46 Megabytes");
    EXPECT_STREQ(MB_str(1234, 0), "2.46");
    EXPECT_STREQ(GB_str(1250000, 1), "2.50 Gigabytes");
    struct {
        const char *path, *base;
    } bases[] = {{"/usr/bin/x", "x"}, {"/x", "x"}, {"dir/", ""}, {"plain", "plain"}};
    for (const auto &b : bases)
        EXPECT_STREQ(s_basename(b.path), b.base) << b.path;

    // An empty haystack gives nullptr, while an empty needle matches at the very start of the
    // haystack.
    EXPECT_EQ(s_strstr("", "a"), nullptr);
    const char *hay = "haystack";
    EXPECT_EQ(s_strstr(hay, ""), hay);
    EXPECT_EQ(s_strstr(hay, "st"), hay + 3);
    EXPECT_EQ(s_strpbrk("", "a"), nullptr);
    // s_strpbrk returns the first character of the haystack that is in the set: 'c' at index 6
    // comes before 'k' at index 7.
    EXPECT_EQ(s_strpbrk(hay, "kc"), hay + 6);
    EXPECT_EQ(s_isdigitstr(""), 0);
    EXPECT_EQ(s_isdigitstr("0123"), 1);
    EXPECT_EQ(s_isdigitstr("12a"), 0);
    EXPECT_EQ(s_isdigit(0x660), 0); // a digit elsewhere is no digit here
    EXPECT_EQ(s_atoi(nullptr), 0);
    EXPECT_EQ(s_strtol(nullptr, nullptr, 10), 0);

    char small[8];
    // copy returns 1 when the text and its terminator fit (7 + 1 = 8). Eight characters do not
    // fit, so the result is 0 and the buffer holds the first 7; a null source gives "" and 1.
    EXPECT_EQ(copy(small, "1234567", sizeof small), 1);
    EXPECT_EQ(copy(small, "12345678", sizeof small), 0);
    EXPECT_STREQ(small, "1234567");
    EXPECT_EQ(copy(small, nullptr, sizeof small), 1);
    EXPECT_STREQ(small, "");

    unsigned char block[2048];
    // A length of 0 counts as all zeros.
    EXPECT_EQ(allnulls(block, 0), 1);
    memset(block, 0, sizeof block);
    EXPECT_EQ(allnulls(block, sizeof block), 1);
    // One byte that is not zero, wherever it stands, is found.
    for (size_t len : {1ul, 15ul, 16ul, 17ul, 33ul, 512ul, 2048ul}) {
        for (size_t at = 0; at < len; at++) {
            memset(block, 0, sizeof block);
            block[at] = 0x80;
            ASSERT_EQ(allnulls(block, len), 0) << len << " " << at;
            EXPECT_EQ(allnulls(block, at), 1) << len << " " << at;
        }
    }
    // Byte i holds i mod 256, so any swap shows up as a change of value.
    for (int i = 0; i < 2048; i++)
        block[i] = (unsigned char)i;
    EXPECT_EQ(allnulls(block, sizeof block), 0);
    // swapbytes exchanges the bytes of each pair: bytes 0,1 go from 0,1 to 1,0. Calling it twice
    // restores the block.
    swapbytes(block);
    EXPECT_EQ(block[0], 1);
    EXPECT_EQ(block[1], 0);
    swapbytes(block);
    // swapshorts exchanges the two 16-bit halves of each 4-byte group: 0,1,2,3 becomes 2,3,0,1. In
    // the last group 252..255 becomes 254,255,252,253, so byte 2047 is 253 and the whole 2048
    // bytes are covered.
    swapshorts(block);
    EXPECT_EQ(block[0], 2);
    EXPECT_EQ(block[2], 0);
    EXPECT_EQ(block[2047], 253);

    time_t t = 0;
    // The result is ctime's 24 characters with no newline, and a null time pointer is accepted.
    EXPECT_EQ(strlen(s_ctime2(&t)), 24u);
    EXPECT_EQ(strchr(s_ctime2(nullptr), '\n'), nullptr);
}

class LongNames : public ServicesTest {};

TEST_F(LongNames, CopynameKeeps1023Characters)
{
    std::string name(1500, 'n');
    char buf[1024];
    // 1500 characters into 1024 bytes keep 1023 plus the terminator, return 0 and log the "too
    // big" error; a short name returns 1.
    EXPECT_EQ(copyname(buf, name.c_str()), 0);
    EXPECT_EQ(strlen(buf), 1023u);
    EXPECT_NE(errors().find("too big (1023 max)"), std::string::npos);
    EXPECT_EQ(copyname(buf, "short"), 1);
}

} // namespace
