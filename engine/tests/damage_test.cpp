// Damaged archives: whatever a reading pass loses or damages of an entry is
// named in a message and raises the exit status, and listing, comparison,
// inspection and extraction agree on it.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <cstring>

#include "archive_edit.h"
#include "pipe_run.h"

namespace {

enum class Damage { None, Zero, Flip, Delete, BadType, OwnEnd, ForeignEnd };

// A block of the archive: the nth block of the given kind that carries the
// entry's name (-1: the last one).
struct BlockAt {
    const char *name;
    const char *magic;  // "2345" header, "3456" data, "6789" metadata
    int nth;
};

struct DamageCase {
    const char *what;
    const char *create_opts;  // for the create side
    const char *read_opts;    // for each of the four reading passes
    BlockAt at;
    Damage damage;
    const char *message;      // every pass prints it
    int status;               // every pass ends with it
    const char *intact;       // an entry that extraction must still restore
    bool needs_fork;
};

// Deterministic bytes that compression cannot shrink.
std::string noise(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (auto &c : s) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 16);
    }
    return s;
}

long find_block(const std::string &bytes, const BlockAt &at)
{
    std::vector<long> found;
    for (size_t off = 0; off + 2048 <= bytes.size(); off += 2048)
        if (strncmp(bytes.data() + off, at.name, 128) == 0 && bytes.compare(off + 176, 4, at.magic) == 0)
            found.push_back(long(off / 2048));
    if (found.empty())
        return -1;
    return at.nth < 0 ? found.back() : (size_t(at.nth) < found.size() ? found[size_t(at.nth)] : -1);
}

void apply(std::string &bytes, long block, Damage d)
{
    size_t off = size_t(block * 2048);
    switch (d) {
    case Damage::None: break;
    case Damage::Zero: bytes.replace(off, 2048, 2048, '\0'); break;
    case Damage::Flip: bytes[off + 1000] ^= 0x10; break;
    case Damage::Delete: bytes.erase(off, 2048); break;
    case Damage::BadType:
        memcpy(&bytes[off + 256 + 128], "  170777", 8);  // f_mode: no such file type
        restamp(bytes, block);
        break;
    case Damage::OwnEnd:
    case Damage::ForeignEnd: {
        // The archive's end block, or that of an archive written a second
        // earlier by the same process number, with a good checksum.
        size_t end = bytes.size() - 2048;
        while (bytes.compare(end + 176, 4, "7890") != 0)
            end -= 2048;
        bytes.replace(off, 2048, bytes, end, 2048);
        if (d == Damage::ForeignEnd) {
            char *t = &bytes[off + 152];
            t[7] = t[7] == '0' ? '1' : '0';
            restamp(bytes, block);
        }
        break;
    }
    }
}

bool contains(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

TEST(DamagedArchives, EveryPassNamesWhatWasLostAndFails)
{
    // Archive order: ./f (data and a two-block fork), ./l (symbolic link),
    // ./a, ./d, ./d/big (eleven data blocks), ./z (data in its header).
    const DamageCase cases[] = {
        {"undamaged", "", "", {"./a", "2345", 0}, Damage::None, "", 0, "z", false},
        {"zeroed data block", "", "", {"./d/big", "3456", 1}, Damage::Zero,
         "\"./d/big\": warning - block sequence error", 1, "z", false},
        {"data block with a changed bit", "", "", {"./d/big", "3456", 2}, Damage::Flip,
         "\"./d/big\": warning - 1 block checksum errors", 1, "z", false},
        {"deleted data block", "", "", {"./d/big", "3456", 3}, Damage::Delete,
         "\"./d/big\": warning - block sequence error", 1, "z", false},
        {"deleted last data block", "", "", {"./d/big", "3456", -1}, Damage::Delete,
         "\"./d/big\": warning - block sequence error", 1, "z", false},
        {"zeroed block of compressed data", "-Z", "", {"./d/big", "3456", 4}, Damage::Zero,
         "\"./d/big\": warning - block sequence error", 1, "z", false},
        {"old format, compressed", "-QH -Z", "", {"./a", "2345", 0}, Damage::None, "", 0, "z", false},
        {"zeroed block of old-format compressed data", "-QH -Z", "", {"./d/big", "3456", 4}, Damage::Zero,
         "\"./d/big\": warning - block sequence error", 1, "z", false},
        {"deleted last block of old-format compressed data", "-QH -Z", "", {"./d/big", "3456", -1},
         Damage::Delete, "\"./d/big\": warning - block sequence error", 1, "z", false},
        {"zeroed data block, checksums off", "", "-F", {"./d/big", "3456", 1}, Damage::Zero,
         "\"./d/big\": warning - block sequence error", 1, "z", false},
        {"fork block with a changed bit", "", "", {"./f", "6789", 0}, Damage::Flip,
         "\"./f\": warning - 1 block checksum errors", 1, "a", true},
        {"deleted last fork block", "", "", {"./f", "6789", -1}, Damage::Delete,
         "\"./f\": warning - block sequence error", 1, "a", true},
        {"zeroed header behind a fork, checksums off", "", "-F", {"./l", "2345", 0}, Damage::Zero,
         "warning - 1 entries lost before \"./a\"", 1, "a", true},
        {"header behind a fork with a changed bit", "", "", {"./l", "2345", 0}, Damage::Flip,
         "\"./l\": warning - file header damaged or missing, entry not read", 1, "a", true},
        {"zeroed header of a file with data", "", "", {"./d/big", "2345", 0}, Damage::Zero,
         "\"./d/big\": warning - file header damaged or missing, entry not read", 1, "z", false},
        {"deleted header of an entry without data", "", "", {"./a", "2345", 0}, Damage::Delete,
         "warning - 1 entries lost before \"./d\"", 1, "z", false},
        {"header of an impossible file type", "", "", {"./l", "2345", 0}, Damage::BadType,
         "\"./l\": warning - file header damaged or missing, entry not read", 1, "a", false},
        {"deleted header of the last entry", "", "", {"./z", "2345", 0}, Damage::Delete,
         "warning - 1 blocks lost after \"./d/big\"", 1, "a", false},
        {"another archive's end block in place of a data block", "", "", {"./d/big", "3456", 3},
         Damage::ForeignEnd, "\"./d/big\": warning - block sequence error", 1, "z", false},
        {"another archive's end block in place of a header", "", "", {"./a", "2345", 0}, Damage::ForeignEnd,
         "warning - 1 entries lost before \"./d\"", 1, "z", false},
        {"the archive's own end block in place of a data block", "", "", {"./d/big", "3456", 3},
         Damage::OwnEnd, "\"./d/big\": warning - block sequence error", 1, "z", false},
        {"the archive's own end block in place of a header", "", "", {"./a", "2345", 0}, Damage::OwnEnd,
         "warning - 1 entries lost before \"./d\"", 1, "z", false},
    };

    PipeScratch s;
    std::string src = s.dir("src");
    bool fork = user_attributes_work(src);
    write_file(src + "/f", noise(3000, 1));
    if (fork) {
        std::string rsrc = noise(1665, 2);
        ASSERT_EQ(setxattr((src + "/f").c_str(), "user.qel.rsrc", rsrc.data(), rsrc.size(), 0), 0);
    }
    ASSERT_EQ(symlink("a", (src + "/l").c_str()), 0);
    write_file(src + "/a", "small\n");
    s.dir("src/d");
    write_file(src + "/d/big", noise(20000, 3));
    write_file(src + "/z", "last");
    const std::string intact_text[] = {"small\n", "last"};

    int skipped = 0;
    for (const DamageCase &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_fork && !fork) {
            skipped++;
            continue;
        }
        std::string arch = s.file("arch" + std::to_string(&c - cases));
        ShellRun made = s.sh("cd " + shq(src) + " && " + s.qel() + " -c " + c.create_opts + " -f " +
                             shq(arch) + " ./f ./l ./a ./d ./z");
        ASSERT_EQ(made.status, 0) << made.out;
        std::string bytes = read_file(arch);
        long block = find_block(bytes, c.at);
        ASSERT_GT(block, 0) << c.at.name << " " << c.at.magic << " " << c.at.nth;
        apply(bytes, block, c.damage);
        write_file(arch, bytes);

        std::string into = s.file("into");
        s.sh("rm -rf " + shq(into));
        s.dir("into");
        std::string piped = s.file("piped");
        s.sh("rm -rf " + shq(piped));
        s.dir("piped");
        struct Pass {
            const char *mode, *where;
            bool pipe;  // the archive on standard input, as the clone's extract side takes it
        } passes[] = {{"-t", src.c_str(), false}, {"-d", src.c_str(), false}, {"-i", src.c_str(), false},
                      {"-x -ua", into.c_str(), false}, {"-x -ua -b 64k", piped.c_str(), true}};
        for (const Pass &p : passes) {
            std::string input = p.pipe ? " < " + shq(arch) : " -f " + shq(arch);
            ShellRun r = s.sh("cd " + shq(p.where) + " && " + s.qel() + " " + p.mode + " " + c.read_opts + input);
            EXPECT_EQ(r.status, c.status) << p.mode << "\n" << r.out;
            if (c.damage == Damage::None)
                EXPECT_FALSE(contains(r.out, "warning")) << p.mode << "\n" << r.out;
            else
                EXPECT_TRUE(contains(r.out, c.message)) << p.mode << "\n" << r.out;
        }
        bool small = std::string(c.intact) == "a";
        EXPECT_EQ(read_file(into + "/" + c.intact), intact_text[small ? 0 : 1]);
        EXPECT_EQ(read_file(piped + "/" + c.intact), intact_text[small ? 0 : 1]);
    }
    if (skipped > 0)
        GTEST_SKIP() << skipped << " cases with a resource fork need user extended attributes in "
                     << s.path();
}

// A header whose sequence number was damaged (its checksum made good
// again) may claim more entries lost before it than the archive could hold
// there: that is reported once, as an unknown number, never as a count
// that cannot be true. Entries really missing keep their count.
TEST(DamagedArchives, AnImpossibleGapInTheSequenceIsReportedAsUnknown)
{
    PipeScratch s;
    std::string src = s.dir("src");
    for (int i = 0; i < 20; i++)
        write_file(src + "/f" + std::to_string(i), "file " + std::to_string(i) + "\n");
    std::string made = s.file("made");
    ASSERT_EQ(s.sh("cd " + shq(src) + " && " + s.qel() + " -c -f " + shq(made) + " .").status, 0);
    const std::string original = read_file(made);
    std::vector<long> headers;  // in archive order; each small file is its header alone
    for (long b = 0; size_t(b + 1) * 2048 <= original.size(); b++)
        if (original.compare(size_t(b) * 2048 + 176, 4, "2345") == 0)
            headers.push_back(b);
    ASSERT_EQ(headers.size(), 20u);
    auto name_at = [&](long block) { return std::string(original.c_str() + block * 2048); };

    struct Case {
        const char *what;
        std::vector<int> renumbered;  // headers whose sequence becomes `seq`
        const char *seq;
        std::vector<int> removed;     // headers taken out of the archive
        std::string said;
        int before;                   // the header it is said before
    } cases[] = {
        {"every sequence the largest", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
         "ffffffff", {}, "an unknown number of entries lost", 0},
        {"one sequence beyond the archive", {7}, "00010000", {}, "an unknown number of entries lost", 7},
        {"three entries missing", {}, "", {5, 6, 7}, "3 entries lost", 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = original;
        for (int h : c.renumbered) {
            memcpy(&bytes[size_t(headers[size_t(h)]) * 2048 + 196], c.seq, 8);
            restamp(bytes, headers[size_t(h)]);
        }
        for (auto h = c.removed.rbegin(); h != c.removed.rend(); ++h)
            bytes.erase(size_t(headers[size_t(*h)]) * 2048, 2048);
        std::string arch = s.file("arch");
        write_file(arch, bytes);
        std::string said = "warning - " + c.said + " before \"" + name_at(headers[size_t(c.before)]) + "\"";
        std::string into = s.file("into");
        s.sh("rm -rf " + shq(into));
        s.dir("into");
        for (const char *mode : {"-t", "-d", "-i", "-x"}) {
            ShellRun r = s.sh("cd " + shq(into) + " && " + s.qel() + " " + mode + " -f " + shq(arch));
            EXPECT_EQ(r.status, 1) << mode << "\n" << r.out;
            EXPECT_EQ(count_of(r.out, said), 1) << mode << "\n" << r.out;
            EXPECT_EQ(count_of(r.out, "warning"), 1) << mode << "\n" << r.out;
        }
        std::string last = name_at(headers.back());
        EXPECT_EQ(read_file(into + "/" + last.substr(2)), "file " + last.substr(3) + "\n");
    }
}

}  // namespace
