// The device table: where it comes from, how entries are found and read,
// the global parameters and their precedence, and the help output.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

#include "services_state.h"
#include "fileinfo.h"
#include "params.h"
#include "run_qel.h"

namespace {

class DeviceTable : public ServicesTest {};

TEST_F(DeviceTable, WithoutATableNoDeviceIsFoundAndDefaultsApply)
{
    // With QELTAB unset, the table name falls back to /dev/null, no lookup finds an entry, and the
    // defaults are left in newdev and info.
    ScopedEnv table("QELTAB", nullptr);
    EXPECT_EQ(get_ardp("-"), nullptr);
    EXPECT_EQ(get_ardp(nullptr), nullptr);
    EXPECT_EQ(newdev.dv_bsize, 20480u);
    EXPECT_EQ(newdev.dv_opentimeout, 3600u);
    EXPECT_EQ(newdev.dv_flags, 0);
    EXPECT_EQ(info.max_warnings, 1000);
    EXPECT_STREQ(info.qel_xpat, "./qelxpat");
    EXPECT_STREQ(info.qel_qeltab, "/dev/null");
}

TEST_F(DeviceTable, TableTextEntryGivesSizesAndFormatCommand)
{
    // The variable holds table text rather than a path. Afterwards qel_qeltab names it as "QELTAB
    // environment string", whereas a path stays as given, as the table file test shows.
    ScopedEnv table("QELTAB", "- | stdout size=100M bufsize=64k");
    info.qel_qeltab = (char *)"- | stdout size=100M bufsize=64k";
    ar_device *dev = get_ardp("-");
    ASSERT_NE(dev, nullptr);
    // 100M is 104857600 bytes, which gives 51200 blocks of 2048 bytes.
    EXPECT_EQ(dev->dv_msize_blks, 51200u);
    EXPECT_EQ(dev->dv_bsize, 65536u);
    // Without fmtcmd in the entry, "format -f <device>" is built and DV_FORMAT stays clear. The
    // bit is set only when the entry gives fmtcmd, as the format command cases show.
    EXPECT_STREQ(dev->dv_fmtcmd, "format -f -");
    EXPECT_EQ(dev->dv_flags & DV_FORMAT, 0);
    EXPECT_STREQ(dev->dv_dev, "-");
    EXPECT_STREQ(info.qel_qeltab, "QELTAB environment string");
    ASSERT_NE(get_ardp("stdout"), nullptr);
    // A lookup without a name returns the table's first entry.
    EXPECT_STREQ(get_ardp(nullptr)->dv_dev, "-");
}

TEST_F(DeviceTable, InternalTableDescribesTheTapesAndStandardStreams)
{
    ScopedEnv table("QELTAB", deftab);
    struct Case {
        const char *name;
        int32_t flags;
    } cases[] = {
        {"/dev/st0", DV_REOPEN | DV_RAWTAPE | DV_TAPE},
        {"/dev/nst0", DV_REOPEN | DV_RAWTAPE | DV_TAPE | DV_NOREWIND | DV_NOAUTOSCAN},
        {"-", 0},
    };
    for (const auto &c : cases) {
        ar_device *dev = get_ardp(c.name);
        ASSERT_NE(dev, nullptr) << c.name;
        EXPECT_EQ(dev->dv_flags, c.flags) << c.name;
        EXPECT_EQ(dev->dv_bsize, 32768u) << c.name;
        EXPECT_EQ(dev->dv_msize_blks, 0u) << c.name;
    }
    EXPECT_STREQ(get_ardp(nullptr)->dv_dev, "/dev/st0");
}

TEST_F(DeviceTable, NamesMatchWholeNamesOnly)
{
    // '#' lines and blank lines are skipped, and the names before '|' are alternatives. Only a
    // whole name matches, never a prefix or a suffix.
    ScopedEnv table("QELTAB", "# tapes\n\n/dev/rmt0 | tape0 tape norewind\n");
    struct Case {
        const char *name;
        bool found;
    } cases[] = {
        {"/dev/rmt0", true}, {"tape0", true}, {"/dev/rmt", false},
        {"tape", false},     {"rmt0", false}, {"tape00", false},
    };
    for (const auto &c : cases) {
        ar_device *dev = get_ardp(c.name);
        EXPECT_EQ(dev != nullptr, c.found) << c.name;
        if (dev) {
            EXPECT_EQ(dev->dv_flags, DV_TAPE | DV_NOREWIND) << c.name;
        }
    }
    // Blanks around each '|'-separated name are ignored, and "a" does not match inside "ab".
    EXPECT_EQ(NameMatch("b", "  a | b|c"), 1);
    EXPECT_EQ(NameMatch("c", "a | b|c"), 1);
    EXPECT_EQ(NameMatch("a", "ab | b"), 0);
}

TEST_F(DeviceTable, ItemValues)
{
    // Error lists are ORed errno names, and EBOGUS adds nothing to pwerr. Quoted values keep their
    // blanks, a backslash before the newline continues the entry, and a number may be given in
    // hex.
    ScopedEnv table("QELTAB",
                    "dev prerr=EIO|ENXIO pwerr=ENOSPC|EBOGUS minbufsize=100 "
                    "devname=\"my tape drive\" iotimeout=30 \\\n"
                    "    resetcmd=\"mt -f /dev/x reset\" openretries=0x3\n"
                    "big minbufsize=1m bufsize=64k\n"
                    "mid minbufsize=4k bufsize=64k\n");
    ar_device *dev = get_ardp("dev");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->dv_prerr, EIO | ENXIO);
    EXPECT_EQ(dev->dv_pwerr, ENOSPC);
    // minbufsize is rounded up to a multiple of 2048, so 100 becomes 2048 and 4k stays 4096. It is
    // also held to bufsize, so big's 1m becomes 65536.
    EXPECT_EQ(dev->dv_minbsize, 2048u);
    EXPECT_STREQ(dev->dv_devname, "my tape drive");
    EXPECT_STREQ(dev->dv_resetcmd, "mt -f /dev/x reset");
    EXPECT_EQ(dev->dv_iotimeout, 30u);
    EXPECT_EQ(dev->dv_openretries, 3);
    EXPECT_EQ(get_ardp("big")->dv_minbsize, 65536u);
    EXPECT_EQ(get_ardp("mid")->dv_minbsize, 4096u);
    // A later look-up starts again from the defaults.
    EXPECT_EQ(get_ardp("mid")->dv_resetcmd, nullptr);
}

TEST_F(DeviceTable, FormatCommandTakesTheDeviceAsOneShellWord)
{
    // %s in fmtcmd becomes the device name, single-quoted when it holds shell characters. Other %
    // sequences are copied as text, and a quote inside the name is written as '\''.
    ScopedEnv table("QELTAB",
                    "/dev/fd0 fmtcmd=\"fdformat %s\"\n"
                    "/tmp/a;rm fmtcmd=\"mkfs %s\"\n"
                    "/tmp/%n%n fmtcmd=\"mkfs %s -q\"\n"
                    "/dev/it's\n");
    struct Case {
        const char *name;
        const char *cmd;
        int format_bit;
    } cases[] = {
        {"/dev/fd0", "fdformat /dev/fd0", DV_FORMAT},
        {"/tmp/a;rm", "mkfs '/tmp/a;rm'", DV_FORMAT},
        {"/tmp/%n%n", "mkfs /tmp/%n%n -q", DV_FORMAT},
        {"/dev/it's", "format -f '/dev/it'\\''s'", 0},
    };
    for (const auto &c : cases) {
        ar_device *dev = get_ardp(c.name);
        ASSERT_NE(dev, nullptr) << c.name;
        EXPECT_STREQ(dev->dv_fmtcmd, c.cmd) << c.name;
        EXPECT_EQ(dev->dv_flags & DV_FORMAT, c.format_bit) << c.name;
    }
    // An entry whose name is 100 characters long is still found, but no format command is built
    // for it.
    std::string long_name(100, 'x');
    ScopedEnv table2("QELTAB", (long_name + " size=1").c_str());
    ASSERT_NE(get_ardp(long_name.c_str()), nullptr);
    EXPECT_EQ(newdev.dv_fmtcmd, nullptr);
}

TEST_F(DeviceTable, GlobalLinesApplyBeforeTheEntryFoundUnlessTheEnvironmentSetsThem)
{
    // "#+" lines set global parameters as the scan meets them, and the scan stops at the entry
    // found. So "first" sees only QELMAXWARNINGS=10 and keeps match level 2 and ./qelxpat.
    // "second" and the missing "nosuch" see all three lines, and a value set in the environment,
    // such as 20, beats the table's.
    const char *text = "#+ QELMAXWARNINGS=10\n"
                       "first size=1\n"
                       "#+MATCHLEVEL=1\n"
                       "#+ QELXPAT=\"/var/my pats\"\n"
                       "second size=2\n";
    ScopedEnv table("QELTAB", text);
    struct Case {
        const char *lookup;
        const char *env_warnings;
        int warnings;
        int match_level;
        const char *xpat;
    } cases[] = {
        {"first", nullptr, 10, 2, "./qelxpat"},
        {"second", nullptr, 10, 1, "/var/my pats"},
        {"second", "20", 20, 1, "/var/my pats"},
        {"nosuch", nullptr, 10, 1, "/var/my pats"},
        {nullptr, nullptr, 10, 2, "./qelxpat"},
    };
    for (const auto &c : cases) {
        ScopedEnv warnings("QELMAXWARNINGS", c.env_warnings);
        get_ardp(c.lookup);
        const char *name = c.lookup ? c.lookup : "(first)";
        EXPECT_EQ(info.max_warnings, c.warnings) << name;
        EXPECT_EQ(info.match_level, c.match_level) << name;
        EXPECT_STREQ(info.qel_xpat, c.xpat) << name;
    }
}

TEST_F(DeviceTable, TextsSetElsewhereAreReplacedNotReleased)
{
    // A repeated lookup with an unchanged QELXPAT keeps the same storage. A text pointed at from
    // outside, here a local array, is replaced on the next change but is neither freed nor
    // written.
    ScopedEnv xpat("QELXPAT", "/etc/first");
    get_ardp(nullptr);
    char *first = info.qel_xpat;
    get_ardp(nullptr);
    EXPECT_EQ(info.qel_xpat, first); // unchanged: the same storage
    char literal[] = "/not/ours";
    info.qel_xpat = literal;
    ScopedEnv other("QELXPAT", "/etc/second");
    get_ardp(nullptr);
    EXPECT_STREQ(info.qel_xpat, "/etc/second");
    EXPECT_STREQ(literal, "/not/ours");
}

TEST_F(DeviceTable, TableFileIsReadAndNamedInTheSettings)
{
    ScratchDir dir;
    std::string path = dir.file("qeltab");
    // The path is read as a file, and its entry continues over two backslash-ended lines.
    write_file(path, "# my devices\n/dev/nst0 | tape \\\n  bufsize=32k \\\n  tape norewind\n");
    ScopedEnv table("QELTAB", path.c_str());
    info.qel_qeltab = (char *)path.c_str();
    ar_device *dev = get_ardp("tape");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->dv_bsize, 32768u);
    EXPECT_EQ(dev->dv_flags, DV_TAPE | DV_NOREWIND);
    EXPECT_STREQ(info.qel_qeltab, path.c_str());
}

TEST_F(DeviceTable, LogicalLinesJoinAtABackslash)
{
    // sgetlr joins a backslash-ended line to the next one, dropping the backslash but keeping the
    // newline, and moves the text pointer on. If a line is longer than size - 1 characters, the
    // rest is dropped: with size 5, "abcdefghij" gives "abcd" and the next call gives "k".
    const char *text = "a \\\nb\nc\n";
    char line[64];
    EXPECT_STREQ(sgetlr(line, sizeof line, &text), "a \nb");
    EXPECT_STREQ(sgetlr(line, sizeof line, &text), "c");
    EXPECT_EQ(sgetlr(line, sizeof line, &text), nullptr);
    const char *longer = "abcdefghij\nk";
    EXPECT_STREQ(sgetlr(line, 5, &longer), "abcd");
    EXPECT_STREQ(sgetlr(line, 5, &longer), "k");
}

TEST_F(DeviceTable, RawDevicesAreReadOnceAndAddedWhenTheyAreDevices)
{
    ScratchDir dir;
    std::string raw = dir.file("qelraw");
    std::string plain = dir.file("plain");
    write_file(plain, "x");
    // Each line gives the name, size, block size and offset. Here 10b is 5120 and 2b is 1024
    // (512-byte units), 1m is 1048576, and 0x100 is 256.
    write_file(raw, "# raw partitions\n"
                    "  /dev/null 10b 512 2b\n"
                    "\t/dev/zero 1m 4k 0\n"
                    "/dev/full 0x100 1 0\n"
                    "/dev/urandom 1 1 0\n" +
                        plain + " 1 1 0\n");
    info.qel_qelraw = (char *)raw.c_str();
    info.match_level = 2;
    sRawDev *null_dev = GetRawDev("/dev/null");
    ASSERT_NE(null_dev, nullptr);
    EXPECT_EQ(null_dev->Size, 5120);
    EXPECT_EQ(null_dev->BlkSize, 512);
    EXPECT_EQ(null_dev->Offset, 1024);
    EXPECT_EQ(GetRawDev("/dev/zero")->Size, 1048576);
    EXPECT_EQ(GetRawDev("/dev/full")->Size, 256);
    EXPECT_EQ(GetRawDev("/dev/nothing"), nullptr);

    // /dev/null is given twice but is added once, and the plain file is refused with W230, which
    // leaves four entries.
    for (const char *name : {"/dev/null", "/dev/zero", "/dev/full", "/dev/urandom", "/dev/null"})
        AddRawDevice(GetRawDev(name));
    AddRawDevice(GetRawDev(plain.c_str()));
    EXPECT_NE(errors().find("[W230] warning - invalid raw-device specified (& ignored): \"" +
                            plain + "\""),
              std::string::npos);
    int count = 0;
    for (sSpecifiedRawDev *s = specified_raw_devices; s; s = s->Next)
        count++;
    EXPECT_EQ(count, 4);

    struct bstat rec = {};
    finfo f;
    finfo_init(&f, (char *)"/dev/urandom", &rec);
    // With 0, the match is by path name. After fipstat, 1 matches by the stat data even though the
    // name has changed to "elsewhere", while 0 no longer finds the entry.
    sSpecifiedRawDev *by_path = GetSpecifiedRawDevice(&f, 0);
    ASSERT_NE(by_path, nullptr);
    EXPECT_STREQ(by_path->pRawDev->Name, "/dev/urandom");
    ASSERT_TRUE(fipstat(&f, 0));
    f.fname = (char *)"elsewhere";
    EXPECT_EQ(GetSpecifiedRawDevice(&f, 1), by_path);
    EXPECT_EQ(GetSpecifiedRawDevice(&f, 0), nullptr);
    // Freeing the raw table also empties the list of specified devices.
    FreeQelRawTable();
    EXPECT_EQ(specified_raw_devices, nullptr);
}

TEST_F(DeviceTable, MissingRawDeviceFileIsReported)
{
    info.qel_qelraw = (char *)"/nonexistent/qelraw";
    EXPECT_EQ(GetRawDev("/dev/null"), nullptr);
    EXPECT_NE(errors().find("[E228] error - unable to read raw-partition file: "
                            "\"/nonexistent/qelraw\""),
              std::string::npos);
    FreeQelRawTable();
}

TEST(DeviceTableHelp, TwoHelpLettersShowTheLookedUpEntry)
{
    ScratchDir dir;
    // With the -hh option, the entry's size is printed in K (100M is 102400K) and bufsize in
    // bytes, next to the fmtcmd that was built for it.
    QelRun with = run_qel(dir, {"-hh"}, {"QELTAB=- | stdout size=100M bufsize=64k"});
    EXPECT_EQ(with.status, 0);
    auto lines = split_lines(with.out);
    auto has = [&](const std::string &line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("size=102400K"));
    EXPECT_TRUE(has("bufsize=65536"));
    EXPECT_TRUE(has("**** qeltab parameters for device: - ****"));
    EXPECT_TRUE(has("fmtcmd=\"format -f -\""));

    // Without a table, the output starts with the global section and shows the defaults.
    // QELMAXERRORS is echoed from the environment, and an unset QELZEXTERN prints as "(null)".
    QelRun without = run_qel(dir, {"-hh"}, {"QELMAXERRORS=7"});
    lines = split_lines(without.out);
    EXPECT_EQ(lines[0], "**** environment variables / global qeltab parameters ****");
    EXPECT_TRUE(has("bufsize=20480"));
    EXPECT_TRUE(has("opentimeout=3600"));
    EXPECT_TRUE(has("tape: OFF"));
    EXPECT_TRUE(has("QELMAXERRORS=7"));
    EXPECT_TRUE(has("QELZEXTERN=\"(null)\""));
    EXPECT_TRUE(has("QELAUTOMOUNT=YES"));
}

TEST(DeviceTableHelp, ThreeHelpLettersShowTheHostErrorNumbers)
{
    ScratchDir dir;
    // The line at index 2 is the header and index 4 is the first name, so at least 65 names follow
    // four leading lines. Both EAGAIN and EWOULDBLOCK are listed, and EIDRM comes last.
    QelRun r = run_qel(dir, {"-hhh"});
    EXPECT_EQ(r.status, 0);
    auto lines = split_lines(r.out);
    ASSERT_GE(lines.size(), 4u + 65u);
    EXPECT_EQ(lines[2], "**** error code definitions ****");
    EXPECT_EQ(lines[4], "EPERM=1");
    auto has = [&](const std::string &line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("EAGAIN=" + std::to_string(EAGAIN)));
    EXPECT_TRUE(has("EWOULDBLOCK=" + std::to_string(EWOULDBLOCK)));
    EXPECT_TRUE(has("ETIMEDOUT=" + std::to_string(ETIMEDOUT)));
    EXPECT_EQ(lines.back(), "EIDRM=" + std::to_string(EIDRM));
}

TEST(GlobalParmCheck, UnusableMountCommandEndsTheRun)
{
    ScratchDir dir;
    // An unusable MOUNTCMD ends the run with status 2 and E225. The UNMOUNTCMD of /bin/true draws
    // no message.
    QelRun bad = run_qel(dir, {"-t"}, {"MOUNTCMD=/nonexistent/mount", "UNMOUNTCMD=/bin/true"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("qel: [E225] error - unable to execute MOUNTCMD=\"/nonexistent/mount\""),
              std::string::npos);
    EXPECT_EQ(bad.err.find("UNMOUNTCMD"), std::string::npos);
}

} // namespace
