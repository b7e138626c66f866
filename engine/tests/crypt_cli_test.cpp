// Encrypted archives as a user makes and reads them: created with the
// recipient's public key on the command line, read with the private key
// typed at the terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "block.h"
#include "crypt.h"
#include "options.h"
#include "run_qel.h"
#include "test_keys.h"

namespace {

const std::string PRIVATE_KEY = "Mm9Zc2Vj+cmV0LWtleQ-for-tests";
const std::string WRONG_KEY = "Mm9Zc2Vj+cmV0LWtleQ-for-testz";

std::string pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    unsigned x = seed;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245 + 12345;
        s[i] = char(x >> 16);
    }
    return s;
}

// A small tree whose files span several 64 KB buffers.
void make_tree(const ScratchDir &dir)
{
    std::string root = dir.file("tree");
    mkdir(root.c_str(), 0755);
    mkdir((root + "/sub").c_str(), 0755);
    mkdir((root + "/sub/deeper").c_str(), 0755);
    write_file(root + "/small.txt", "hello\n");
    write_file(root + "/sub/big.bin", pattern(300000, 1));
    write_file(root + "/sub/deeper/mid.bin", pattern(70000, 2));
    write_file(root + "/empty", "");
    if (symlink("small.txt", (root + "/link").c_str()) != 0)
        FAIL() << "symlink";
}

// Reading with the key: the reply side is a file holding the key line,
// the query side a file of its own, so no terminal is needed.
std::vector<std::string> read_args(const ScratchDir &dir, const std::string &key,
                                   std::vector<std::string> args)
{
    write_file(dir.file("reply"), key + "\n");
    write_file(dir.file("queries"), "");
    args.insert(args.end(), {"--key", "-Ir," + dir.file("reply"), "-Iq," + dir.file("queries")});
    return args;
}

std::vector<std::string> sorted_lines(const std::string &text)
{
    auto lines = split_lines(text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

struct TerminalRun {
    std::string seen;    // everything the terminal showed
    int status = -1;
    bool answered = false;
    bool echo_after = false;
};

// Runs the engine at a pseudo-terminal of its own and types `reply` once
// the key prompt shows and echo is off.
TerminalRun run_at_terminal(const ScratchDir &dir, const std::vector<std::string> &args,
                            const std::string &reply)
{
    TerminalRun r;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return r;
    if (pid == 0) {
        if (chdir(dir.path().c_str()) != 0)
            _exit(126);
        // A terminal's shell starts its foreground job with the interrupt
        // and quit signals at their defaults; a test run started in the
        // background has them ignored, and the engine keeps what it finds.
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        std::string log_env = "QELEXECLOG=" + dir.file("execlog");
        putenv(log_env.data());
        std::vector<std::string> a = args;
        std::vector<char *> argv{const_cast<char *>("qel")};
        for (auto &s : a)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(QEL_BINARY, argv.data());
        _exit(127);
    }
    // The prompt shows once echo is off and what was typed ahead is
    // discarded: an answer typed once, right after it, is the answer.
    int quiet_seconds = 0;
    for (;;) {
        struct pollfd pfd = {master, POLLIN, 0};
        int ready = poll(&pfd, 1, 1000);
        if (ready == 0) {
            if (++quiet_seconds >= 20)
                break;
            continue;
        }
        if (ready < 0)
            break;
        quiet_seconds = 0;
        char buf[512];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        r.seen.append(buf, size_t(n));
        if (!r.answered && r.seen.find("Enter decryption key: ") != std::string::npos) {
            for (int tries = 0; tries < 500; tries++) {
                struct termios t;
                if (tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO))
                    break;
                usleep(10000);
            }
            r.answered = write(master, reply.data(), reply.size()) == ssize_t(reply.size());
        }
    }
    // A run still waiting for its answer is a failure, not a hang.
    int ws = 0;
    for (int tries = 0; waitpid(pid, &ws, WNOHANG) == 0; tries++) {
        if (tries == 3000) {
            kill(pid, SIGKILL);
            waitpid(pid, &ws, 0);
            r.seen += "\n[still waiting after its answer; killed]";
            break;
        }
        usleep(10000);
    }
    struct termios t;
    r.echo_after = tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO);
    close(master);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return r;
}

class CryptCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_tree(dir);
        public_key = public_key_of(PRIVATE_KEY);
    }
    QelRun create(const std::string &archive, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"-c", "-QT", "-b", "64k", "-f", archive};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("tree");
        return run_qel(dir, args);
    }
    QelRun list(const std::string &archive, const std::string &key, const std::string &size = "64k")
    {
        return run_qel(dir, read_args(dir, key, {"-t", "-b", size, "-f", archive}));
    }
    ScratchDir dir;
    std::string public_key;
};

TEST_F(CryptCli, EncryptedArchiveListsLikeThePlainOneAndDecryptsToIt)
{
    // Both under one name, which the archive header and end block keep.
    QelRun plain = create("a.qel");
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(rename(dir.file("a.qel").c_str(), dir.file("plain.qel").c_str()), 0);
    QelRun enc = create("a.qel", {"--key=" + public_key});
    ASSERT_EQ(enc.status, 0) << enc.err;
    ASSERT_EQ(rename(dir.file("a.qel").c_str(), dir.file("enc.qel").c_str()), 0);

    std::string p = read_file(dir.file("plain.qel")), e = read_file(dir.file("enc.qel"));
    ASSERT_EQ(p.size(), e.size());
    ASSERT_GE(p.size(), size_t(4 * 65536));
    // Nothing of the files' contents or names shows in the encrypted one.
    EXPECT_EQ(e.find("big.bin"), std::string::npos);
    EXPECT_EQ(e.find("hello"), std::string::npos);
    const blk *eb = reinterpret_cast<const blk *>(e.data());
    for (size_t i = 0; i < e.size() / BLKSIZE; i++) {
        if (!is_magic(&eb[i], ARMAGIC) && !is_magic(&eb[i], EOAMAGIC)) {
            EXPECT_EQ(std::string(eb[i].hdr.h_magic, 4), CRYPTMAGIC) << "block " << i;
        }
    }

    QelRun enc_list = list("enc.qel", PRIVATE_KEY);
    QelRun plain_list = run_qel(dir, {"-t", "-b", "64k", "-f", "plain.qel"});
    ASSERT_EQ(plain_list.status, 0) << plain_list.err;
    ASSERT_EQ(enc_list.status, 0) << enc_list.err;
    EXPECT_EQ(enc.err, "");
    EXPECT_EQ(enc_list.err, "");
    EXPECT_EQ(sorted_lines(enc_list.out), sorted_lines(plain_list.out));
    EXPECT_NE(enc_list.out.find("tree/sub/big.bin"), std::string::npos);

    // Decrypted buffer by buffer, it is the plain archive again, but for
    // the encryption bytes, the checksums taken over the encrypted blocks,
    // the masked command line in the archive header, the backup and status
    // change times, and the sequence field of unused blocks, which comes
    // back as text.
    unsigned saved_bufsize = bufsize;
    bufsize = 65536;
    reset_crypt();
    std::string key = PRIVATE_KEY;
    set_crypto_key(key.data());
    blk *dec = reinterpret_cast<blk *>(e.data());
    for (size_t at = 0; at < e.size() / BLKSIZE; at += 32) {
        decrypt_block(dec + at);
        EXPECT_EQ(ck_state, 1) << "buffer at block " << at;
    }
    ck_state = 0;
    reset_crypt();
    bufsize = saved_bufsize;
    const blk *pb = reinterpret_cast<const blk *>(p.data());
    for (size_t i = 0; i < p.size() / BLKSIZE; i++) {
        blk a = dec[i], b = pb[i];
        for (blk *x : {&a, &b}) {
            memset(x->hdr.h_chk, 0, 8);
            x->hdr.h_R = x->hdr.h_V = x->hdr.h_nonce_mac = 0;
            memset(x->hdr.h_magic_save, 0, 8);
            if (i == 0)
                memset(x->ah.a_cmdline, 0, sizeof x->ah.a_cmdline);
            // The first run stamped the backup times (changing the status
            // change times) that the second read.
            if (is_magic(&b, FHMAGIC)) {
                memset(x->fh.f_fbtime, 0, sizeof x->fh.f_fbtime);
                memset(x->fh.f_ctime, 0, sizeof x->fh.f_ctime);
            }
        }
        if (memcmp(b.hdr.h_magic, "\0\0\0\0", 4) == 0)
            puthex(b.hdr.h_fseq, 0);
        for (size_t k = 0; k < sizeof a; k++)
            if (reinterpret_cast<char *>(&a)[k] != reinterpret_cast<char *>(&b)[k]) {
                ADD_FAILURE() << "block " << i << " byte " << k;
                break;
            }
    }
}

// Runs a shell command line; its exit status and what it printed.
std::pair<int, std::string> shell(const std::string &cmd)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return {-1, ""};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int ws = pclose(p);
    return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -1, out};
}

std::pair<int, std::string> compare_trees(const std::string &a, const std::string &b)
{
    return shell("python3 '" + std::string(QEL_SOURCE_DIR) + "/engine/tests/tools/treecompare.py' '" + a +
                 "' '" + b + "'");
}

TEST_F(CryptCli, EncryptedArchiveExtractsLikeThePlainOne)
{
    ASSERT_EQ(create("plain.qel").status, 0);
    ASSERT_EQ(create("enc.qel", {"--key=" + public_key}).status, 0);
    for (const char *d : {"out_plain", "out_enc", "out_pipe"})
        mkdir(dir.file(d).c_str(), 0755);
    std::string qel = QEL_BINARY, log = "QELEXECLOG='" + dir.file("execlog") + "' ";
    auto plain = shell("cd '" + dir.file("out_plain") + "' && " + log + qel + " -x -b 64k -f ../plain.qel");
    ASSERT_EQ(plain.first, 0) << plain.second;
    write_file(dir.file("reply"), PRIVATE_KEY + "\n");
    write_file(dir.file("queries"), "");
    std::string ask = " --key -Ir,'" + dir.file("reply") + "' -Iq,'" + dir.file("queries") + "'";
    auto enc = shell("cd '" + dir.file("out_enc") + "' && " + log + qel + " -x -b 64k" + ask + " -f ../enc.qel");
    ASSERT_EQ(enc.first, 0) << enc.second;

    auto same = compare_trees(dir.file("out_plain"), dir.file("out_enc"));
    EXPECT_EQ(same.first, 0) << same.second;
    same = compare_trees(dir.file("tree"), dir.file("out_enc/tree"));
    EXPECT_EQ(same.first, 0) << same.second;

    // The clone pipe, encrypted on its way from one engine to the other.
    auto piped = shell("cd '" + dir.path() + "' && " + log + qel + " -c -b 64k --key=" + public_key +
                       " tree | (cd out_pipe && " + log + qel + " -x -b 64k" + ask + ")");
    ASSERT_EQ(piped.first, 0) << piped.second;
    same = compare_trees(dir.file("tree"), dir.file("out_pipe/tree"));
    EXPECT_EQ(same.first, 0) << same.second;
    EXPECT_EQ(piped.second.find(PRIVATE_KEY), std::string::npos);
}

TEST_F(CryptCli, DamagedBufferGivesNoDataWhenExtracting)
{
    ASSERT_EQ(create("plain.qel").status, 0);
    ASSERT_EQ(create("enc.qel", {"--key=" + public_key}).status, 0);
    // A data block of the big file beyond the first buffer.
    std::string p = read_file(dir.file("plain.qel"));
    const blk *pb = reinterpret_cast<const blk *>(p.data());
    size_t target = 0;
    for (size_t i = 32; i < p.size() / BLKSIZE && !target; i++)
        if (is_magic(&pb[i], DATAMAGIC) && std::string(pb[i].hdr.h_name) == "tree/sub/big.bin")
            target = i;
    ASSERT_NE(target, 0u);
    std::string e = read_file(dir.file("enc.qel"));
    e[target * BLKSIZE + 300] ^= 0x01;
    write_file(dir.file("damaged.qel"), e);

    mkdir(dir.file("out").c_str(), 0755);
    write_file(dir.file("reply"), PRIVATE_KEY + "\n");
    write_file(dir.file("queries"), "");
    auto r = shell("cd '" + dir.file("out") + "' && QELEXECLOG='" + dir.file("execlog") + "' " + QEL_BINARY +
                   " -x -b 64k --key -Ir,'" + dir.file("reply") + "' -Iq,'" + dir.file("queries") +
                   "' -f ../damaged.qel");
    EXPECT_TRUE(r.first == 1 || r.first == 2) << r.second;
    EXPECT_NE(r.second.find("checksum error"), std::string::npos) << r.second;
    // Whatever was written of the file is the file's own data: nothing of
    // the failed buffer, decrypted or not, reaches it.
    std::string original = read_file(dir.file("tree/sub/big.bin"));
    std::string got = read_file(dir.file("out/tree/sub/big.bin"));
    ASSERT_LE(got.size(), original.size());
    size_t foreign = 0;
    for (size_t k = 0; k < got.size(); k++)
        if (got[k] != original[k] && got[k] != 0)
            foreign++;
    EXPECT_EQ(foreign, 0u);
    EXPECT_NE(got, original) << "the damaged buffer's data cannot be there";
    // The small file elsewhere in the archive comes out whole.
    EXPECT_EQ(read_file(dir.file("out/tree/small.txt")), "hello\n");
}

TEST_F(CryptCli, PublicKeyMayBeTypedInsteadOfGiven)
{
    std::vector<std::string> args = read_args(dir, public_key, {"-c", "-b", "64k", "-f", "typed.qel"});
    args.push_back("tree");
    QelRun typed = run_qel(dir, args);
    ASSERT_EQ(typed.status, 0) << typed.err;
    EXPECT_NE(read_file(dir.file("queries")).find("Enter encryption key: "), std::string::npos);
    QelRun listed = list("typed.qel", PRIVATE_KEY);
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("tree/sub/deeper/mid.bin"), std::string::npos);
}

TEST_F(CryptCli, BadInputEndsWithItsMessage)
{
    ASSERT_EQ(create("enc.qel", {"--key=" + public_key}).status, 0);
    ASSERT_EQ(create("plain.qel").status, 0);
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string key;
        std::string message;
    } cases[] = {
        {"wrong private key", {"-t", "-b", "64k", "-f", "enc.qel"}, WRONG_KEY,
         "qel: [E273] Incorrect decryption key\n"},
        {"plain archive read with a key", {"-t", "-b", "64k", "-f", "plain.qel"}, PRIVATE_KEY,
         "qel: [E27"},
        {"small buffer when reading", {"-t", "-b", "62k", "-f", "enc.qel"}, PRIVATE_KEY,
         "qel: [E269] Block size must be at least 64k for encrypted archives\n"},
        {"malformed private key", {"-t", "-b", "64k", "-f", "enc.qel"}, "abc/def",
         "qel: [E271] Syntax error parsing cryptographic key\n"},
        {"empty private key", {"-t", "-b", "64k", "-f", "enc.qel"}, "   ",
         "qel: [E271] Syntax error parsing cryptographic key\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QelRun r = run_qel(dir, read_args(dir, c.key, c.args));
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("tree/"), std::string::npos) << "nothing listed";
    }

    struct CreateCase {
        const char *what;
        std::vector<std::string> args;
        std::string message;
    } create_cases[] = {
        {"small buffer when creating", {"-c", "-b", "62k", "--key=" + public_key, "-f", "x.qel", "tree"},
         "qel: [E269] Block size must be at least 64k for encrypted archives\n"},
        {"character outside the digits", {"-c", "-b", "64k", "--key=" + public_key + "*", "-f", "x.qel", "tree"},
         "qel: [E271] Syntax error parsing cryptographic key\n"},
        {"empty public key", {"-c", "-b", "64k", "--key=", "-f", "x.qel", "tree"},
         "qel: [E271] Syntax error parsing cryptographic key\n"},
    };
    for (const auto &c : create_cases) {
        SCOPED_TRACE(c.what);
        QelRun r = run_qel(dir, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }

    // A private key is never taken from the command line.
    QelRun r = run_qel(dir, {"-t", "-b", "64k", "--key=" + PRIVATE_KEY, "-f", "enc.qel"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.find("tree/"), std::string::npos);
}

TEST_F(CryptCli, BufferChangedInTransitLosesOnlyItsOwnEntries)
{
    ASSERT_EQ(create("plain.qel").status, 0);
    ASSERT_EQ(create("enc.qel", {"--key=" + public_key}).status, 0);
    QelRun whole = list("enc.qel", PRIVATE_KEY);
    ASSERT_EQ(whole.status, 0) << whole.err;

    // The two archives have the same layout: find, in the plain one, the
    // file headers of each 64 KB buffer (32 blocks).
    std::string p = read_file(dir.file("plain.qel"));
    const blk *pb = reinterpret_cast<const blk *>(p.data());
    std::vector<std::pair<size_t, std::string>> headers;
    for (size_t i = 0; i < p.size() / BLKSIZE; i++)
        if (is_magic(&pb[i], FHMAGIC))
            headers.emplace_back(i / 32, pb[i].hdr.h_name);
    auto later = std::find_if(headers.begin(), headers.end(), [](auto &h) { return h.first > 0; });
    ASSERT_NE(later, headers.end()) << "the tree must reach past the first buffer";
    size_t damaged_buffer = later->first;

    // One byte of one block of that buffer changes on the way.
    std::string e = read_file(dir.file("enc.qel"));
    e[damaged_buffer * 65536 + 5 * BLKSIZE + 1000] ^= 0x20;
    write_file(dir.file("damaged.qel"), e);
    QelRun damaged = list("damaged.qel", PRIVATE_KEY);
    ASSERT_NE(damaged.status, -1) << "the engine must not crash";

    for (const auto &[buffer, name] : headers) {
        bool listed = damaged.out.find(name + "\n") != std::string::npos;
        EXPECT_EQ(listed, buffer != damaged_buffer) << name << " in buffer " << buffer;
    }
    auto all = sorted_lines(whole.out), left = sorted_lines(damaged.out);
    EXPECT_TRUE(std::includes(all.begin(), all.end(), left.begin(), left.end()));
}

TEST_F(CryptCli, KeysNeverReachTheLogOrTheTerminal)
{
    QelRun enc = create("enc.qel", {"--key=" + public_key});
    ASSERT_EQ(enc.status, 0);
    QelRun listed = list("enc.qel", PRIVATE_KEY);
    ASSERT_EQ(listed.status, 0);
    QelRun wrong = list("enc.qel", WRONG_KEY);
    ASSERT_EQ(wrong.status, 2);

    std::string log = read_file(dir.file("execlog"));
    EXPECT_NE(log.find("--key=[]"), std::string::npos) << log;
    for (const std::string &secret : {public_key, PRIVATE_KEY, WRONG_KEY}) {
        EXPECT_EQ(log.find(secret), std::string::npos);
        for (const QelRun *r : {&enc, &listed, &wrong}) {
            EXPECT_EQ(r->out.find(secret), std::string::npos);
            EXPECT_EQ(r->err.find(secret), std::string::npos);
        }
    }
    // The archive keeps the command line masked too, as the log shows it.
    EXPECT_EQ(read_file(dir.file("enc.qel")).find(public_key), std::string::npos);
    QelRun real = run_qel(dir, {"-c", "-b", "64k", "--key=" + public_key, "-f", "real.qel", "tree"});
    ASSERT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(read_file(dir.file("real.qel")).find(public_key), std::string::npos);
    QelRun header = run_qel(dir, {"-g", "-b", "64k", "-f", "real.qel"});
    EXPECT_NE(header.out.find("command_line:\t") , std::string::npos) << header.out;
    EXPECT_NE(header.out.find(" --key=[] -f real.qel tree\n"), std::string::npos) << header.out;

    // At a real terminal the key is asked for with echo off.
    TerminalRun t = run_at_terminal(dir, {"-t", "-b", "64k", "--key", "-f", "enc.qel"}, PRIVATE_KEY + "\n");
    EXPECT_TRUE(t.answered) << t.seen;
    EXPECT_EQ(t.status, 0) << t.seen;
    EXPECT_NE(t.seen.find("tree/sub/big.bin"), std::string::npos) << t.seen;
    EXPECT_EQ(t.seen.find(PRIVATE_KEY), std::string::npos) << "key echoed: " << t.seen;
    EXPECT_TRUE(t.echo_after);

    // Interrupted at the prompt, the run leaves the terminal's echo on.
    TerminalRun i = run_at_terminal(dir, {"-t", "-b", "64k", "--key", "-f", "enc.qel"}, "\x03");
    EXPECT_TRUE(i.answered) << i.seen;
    EXPECT_NE(i.status, 0);
    EXPECT_TRUE(i.echo_after) << i.status << " " << i.seen;
}

} // namespace
