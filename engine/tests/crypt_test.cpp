// Encryption of archive buffers: the header bytes that carry the key
// agreement, nonce and MAC; the round trip; the nonce counter; and what a
// damaged buffer turns into.
#include "crypt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "block.h"
#include "blockio.h"
#include "engine_state.h"
#include "test_keys.h"

namespace {

// The private key of every test here: the fixture derives the writer's public key from it, and the
// reader is handed it directly.
const std::string PRIVATE_KEY = "QuiteSecretPrivate+Key-2026";

// A buffer laid out as the create pass leaves it before stamping: the
// archive header, two entries with data and metadata, the end block, and
// zero blocks after it.
std::vector<blk> sample_buffer(int nblocks, bool with_archive_header = true)
{
    // The memset leaves every block past the seven rows all zero, and so do the header bytes the
    // rows do not set; the round trip test finds those padding blocks with allzero.
    std::vector<blk> buf(nblocks);
    memset(buf.data(), 0, sizeof(blk) * buf.size());
    struct Row {
        const char *magic;
        const char *name;
        uint32_t fseq, flba, used;
    } rows[] = {
        {ARMAGIC, "archive", 0, 0, 0},   {FHMAGIC, "dir/a", 1, 0, 0},
        {DATAMAGIC, "dir/a", 1, 1, 1792}, {DATAMAGIC, "dir/a", 1, 2, 100},
        {MDMAGIC, "dir/a", 1, 0, 33},     {FHMAGIC, "dir/b", 2, 0, 12},
        {EOAMAGIC, "archive", 0, 0, 0},
    };
    // at is both the block's index in the buffer and its archive block number in h_alba, and it
    // also seeds the time and the data pattern.
    int at = 0;
    for (Row r : rows) {
        // r is a copy, so rows stays as it is; without the archive header, block 0 becomes a data
        // block of another entry, and the buffer then has no clear block at its start.
        if (!with_archive_header && strcmp(r.magic, ARMAGIC) == 0)
            r = {DATAMAGIC, "dir/z", 7, 9, 5};
        blk &b = buf[at];
        puttext(b.hdr.h_name, r.name);
        memcpy(b.hdr.h_magic, r.magic, 4);
        puthex(b.hdr.h_fseq, r.fseq);
        puthex(b.hdr.h_flba, r.flba);
        puthex(b.hdr.h_used, r.used);
        puthex(b.hdr.h_alba, uint32_t(at));
        puthex(b.hdr.h_time, 0x5f000000u + uint32_t(at));
        // Every block records the whole buffer's size, e.g. 32 blocks give 32 * BLKSIZE.
        puthex(b.hdr.h_bufsize, uint32_t(nblocks * BLKSIZE));
        // The data differs in every block, e.g. byte 1 of block 2 is 1*7 + 2*13 = 33, so an
        // encrypted block can be told from its original and a block mixed up with another can be
        // seen.
        for (int k = 0; k < BLKDATASIZE; k++)
            b.data[k] = char(k * 7 + at * 13);
        at++;
    }
    return buf;
}

// The encryption bytes laid into the header, which the reader leaves.
void clear_key_bytes(std::vector<blk> &buf)
{
    // The original buffer has these fields zero, so clearing them lets a decrypted buffer be
    // compared with it byte for byte.
    for (blk &b : buf) {
        b.hdr.h_R = b.hdr.h_V = b.hdr.h_nonce_mac = 0;
        memset(b.hdr.h_magic_save, 0, 4);
        memset(b.hdr.h_fseq_save, 0, 4);
    }
}

// Compares the whole block, header, padding and data alike.
bool same_blocks(const blk &a, const blk &b) { return memcmp(&a, &b, sizeof a) == 0; }

class Crypt : public ::testing::Test {
protected:
    // Each test starts with no crypt state and an unchecked ck_state, and with the public key
    // derived from the private one.
    void SetUp() override
    {
        reset_crypt();
        ck_state = 0;
        public_key = public_key_of(PRIVATE_KEY);
    }
    void TearDown() override
    {
        reset_crypt();
        ck_state = 0;
        // The damage test sets Fflag, and it must not reach later tests.
        flags.Fflag = 0;
    }
    // The writer's set-up for buffers of n blocks.
    void start_writer(int nblocks)
    {
        // The buffer size must be set before encryption_init, since the writer lays its header
        // bytes out across the buffer.
        bufsize = unsigned(nblocks * BLKSIZE);
        // key_text gets a copy because set_crypto_key wipes the text it is given; the round trip
        // test checks that it is all NULs afterwards.
        key_text = public_key;
        set_crypto_key(key_text.data());
        encryption_init();
    }
    // The reader's side of the same run: only the private key is known.
    void start_reader(const std::string &private_key = PRIVATE_KEY)
    {
        // The writer's state is dropped, so decryption can work only from the private key and from
        // what the buffer carries.
        reset_crypt();
        key_text = private_key;
        set_crypto_key(key_text.data());
    }
    EngineState state;
    std::string public_key, key_text;
};

// The round trip runs at CRYPT_MIN_BLOCKS and at a larger size, so that blocks beyond the key
// agreement area are covered.
TEST_F(Crypt, BufferComesBackAsWritten)
{
    for (int nblocks : {32, 100}) {
        SCOPED_TRACE(nblocks);
        std::vector<blk> original = sample_buffer(nblocks);
        std::vector<blk> buf = original;
        start_writer(nblocks);
        EXPECT_EQ(key_text, std::string(key_text.size(), '\0')) << "key text wiped after use";
        encrypt_block(buf.data());

        for (int i = 0; i < nblocks; i++) {
            const blk &b = buf[i], &o = original[i];
            // The archive header and end blocks stay readable, and only their three key bytes may
            // change, so those bytes are zeroed before the comparison.
            bool clear = is_magic(&o, ARMAGIC) || is_magic(&o, EOAMAGIC);
            if (clear) {
                blk stripped = b;
                stripped.hdr.h_R = stripped.hdr.h_V = stripped.hdr.h_nonce_mac = 0;
                EXPECT_TRUE(same_blocks(stripped, o)) << "clear block " << i;
                continue;
            }
            // Every other block, zero padding included, shows "3141" as its kind and sequence 0,
            // so neither the entry kind nor its sequence can be read off.
            EXPECT_EQ(std::string(b.hdr.h_magic, 4), "3141");
            EXPECT_EQ(std::string(b.hdr.h_fseq, 8), "      0 ");
            EXPECT_NE(memcmp(b.data, o.data, BLKDATASIZE), 0);
            EXPECT_NE(memcmp(b.hdr.h_name, o.hdr.h_name, 128), 0);
            // Fields that stay clear.
            EXPECT_EQ(memcmp(b.hdr.h_alba, o.hdr.h_alba, 8), 0);
            EXPECT_EQ(memcmp(b.hdr.h_time, o.hdr.h_time, 8), 0);
            EXPECT_EQ(memcmp(b.hdr.h_bufsize, o.hdr.h_bufsize, 8), 0);
        }
        // Key agreement bytes in the first 32 blocks only.
        for (int i = CRYPT_MIN_BLOCKS; i < nblocks; i++) {
            EXPECT_EQ(buf[i].hdr.h_R, 0);
            EXPECT_EQ(buf[i].hdr.h_V, 0);
            EXPECT_EQ(buf[i].hdr.h_nonce_mac, 0);
        }

        start_reader();
        decrypt_block(buf.data());
        // ck_state 1 means the buffer verified; the damage test below expects 2 when it does not.
        EXPECT_EQ(ck_state, 1);
        // Block 3 is the second data block of dir/a; its checksum holds again after decryption.
        EXPECT_TRUE(chksum_ok(&buf[3]));
        clear_key_bytes(buf);
        for (int i = 0; i < nblocks; i++) {
            blk expected = original[i];
            // A zero block comes back with its sequence number as text.
            if (allzero(&original[i]))
                puthex(expected.hdr.h_fseq, 0);
            EXPECT_TRUE(same_blocks(buf[i], expected)) << "block " << i;
        }
    }
}

TEST_F(Crypt, EveryBufferHasItsOwnNonceAndEveryArchiveItsOwnKey)
{
    struct Header {
        std::vector<uint8_t> R, V, nonce, mac;
    };
    // The key agreement is spread one byte per block over the first 32 blocks: R and V in each,
    // the nonce in blocks 0-15 and the MAC in blocks 16-31, each through h_nonce_mac.
    auto header_bytes = [](const std::vector<blk> &buf) {
        Header h;
        for (int i = 0; i < 32; i++) {
            h.R.push_back(buf[i].hdr.h_R);
            h.V.push_back(buf[i].hdr.h_V);
            (i < 16 ? h.nonce : h.mac).push_back(buf[i].hdr.h_nonce_mac);
        }
        return h;
    };
    std::vector<Header> first_run, second_run;
    for (auto *run : {&first_run, &second_run}) {
        // Resetting before each run forces a new key agreement, which the checks at the end
        // compare.
        reset_crypt();
        start_writer(32);
        for (int k = 0; k < 3; k++) {
            std::vector<blk> buf = sample_buffer(32);
            encrypt_block(buf.data());
            run->push_back(header_bytes(buf));
        }
    }
    for (const auto *run : {&first_run, &second_run}) {
        const auto &h = *run;
        // The nonce counter steps by 2 (see NonceCounterSteps), so bit 0 of byte 0 keeps the same
        // value in every buffer of a run.
        uint8_t parity = h[0].nonce[0] & 1;
        for (size_t k = 1; k < h.size(); k++) {
            EXPECT_EQ(h[k].R, h[0].R);
            EXPECT_EQ(h[k].V, h[0].V);
            EXPECT_EQ(h[k].nonce[0] & 1, parity) << "the nonce carries the parity of y(R)";
            EXPECT_NE(h[k].nonce, h[k - 1].nonce);
            EXPECT_NE(h[k].mac, h[k - 1].mac);
        }
    }
    EXPECT_NE(first_run[0].R, second_run[0].R);
    EXPECT_NE(first_run[0].V, second_run[0].V);
    EXPECT_NE(first_run[0].nonce, second_run[0].nonce);
}

// init_nonce hands out the current nonce and then adds 2 to byte 0; a wrap carries into bytes 1-3
// and then into the big-endian words of bytes 4-7, 8-11 and 12-15 in turn, e.g. {0xfe,5} is handed
// out and leaves {0x00,6}.
TEST_F(Crypt, NonceCounterSteps)
{
    using N = std::vector<uint8_t>;
    struct Case {
        N before, handed_then;
    } cases[] = {
        {{0x10, 5}, {0x12, 5}},
        {{0xfe, 5}, {0x00, 6}},                  // carry when byte 0 wraps to 0
        {{0xff, 5}, {0x01, 6}},                  // ... or to 1
        {{0xfd, 5}, {0xff, 5}},
        {{0xfe, 0xff, 0xff, 0xff, 0, 0, 0, 7}, {0x00, 0, 0, 0, 0, 0, 0, 8}},  // into bytes 4-7, big-endian
        {{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0},
         {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x12, 0x34, 0x56, 0x78},
         {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x79}},
    };
    for (const auto &c : cases) {
        N before = c.before, after = c.handed_then;
        // Both vectors are padded with zeros to the full 16 nonce bytes.
        before.resize(16);
        after.resize(16);
        memcpy(current_nonce, before.data(), 16);
        uint8_t out[16];
        init_nonce(out);
        EXPECT_EQ(N(out, out + 16), before);
        EXPECT_EQ(N(current_nonce, current_nonce + 16), after);
    }
}

// Each kind of damage must fail the whole buffer, the clear blocks too, and leave no plaintext in
// any encrypted block.
TEST_F(Crypt, DamagedBufferFailsWholeAndGivesNoText)
{
    struct Damage {
        const char *what;
        void (*apply)(std::vector<blk> &);
    } cases[] = {
        {"a data byte", [](std::vector<blk> &b) { b[3].data[500] ^= 1; }},
        {"a name byte", [](std::vector<blk> &b) { b[1].hdr.h_name[2] ^= 0x40; }},
        {"the used count", [](std::vector<blk> &b) { b[2].hdr.h_used[1] ^= 1; }},
        {"the saved kind", [](std::vector<blk> &b) { b[4].hdr.h_magic_save[0] ^= 1; }},
        {"the saved sequence", [](std::vector<blk> &b) { b[4].hdr.h_fseq_save[3] ^= 1; }},
        {"a nonce byte", [](std::vector<blk> &b) { b[7].hdr.h_nonce_mac ^= 1; }},
        {"a MAC byte", [](std::vector<blk> &b) { b[20].hdr.h_nonce_mac ^= 0x80; }},
        {"a block made to look clear", [](std::vector<blk> &b) { memcpy(b[2].hdr.h_magic, DATAMAGIC, 4); }},
        {"a padding block", [](std::vector<blk> &b) { b[40].data[0] ^= 1; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts a fresh writer, so both of its buffers come from one key agreement but
        // carry different nonces.
        reset_crypt();
        start_writer(48);
        std::vector<blk> good = sample_buffer(48), bad = sample_buffer(48);
        encrypt_block(good.data());
        encrypt_block(bad.data());
        c.apply(bad);

        start_reader();
        decrypt_block(bad.data());
        EXPECT_EQ(ck_state, 2);
        for (int i = 0; i < 48; i++) {
            const blk &b = bad[i];
            // Not one block passes its checksum, so no part of a forged buffer is taken as good.
            EXPECT_FALSE(chksum_ok(&b)) << "block " << i;
            if (is_magic(&b, ARMAGIC) || is_magic(&b, EOAMAGIC))
                continue;
            EXPECT_EQ(std::string(b.hdr.h_magic, 4), "3141") << "block " << i;
            EXPECT_EQ(b.hdr.h_name[0], 0);
            bool data_zero = true;
            for (char ch : b.data)
                data_zero = data_zero && ch == 0;
            EXPECT_TRUE(data_zero) << "block " << i;
        }
        // Checksums off do not let a forged buffer through.
        flags.Fflag = 1;
        // Turning checksums off does not make a block of a failed buffer acceptable.
        EXPECT_FALSE(chksum_ok(&bad[2]));
        flags.Fflag = 0;

        // The other buffer, read after it, is whole.
        decrypt_block(good.data());
        // The reader is not stuck after a failure: the next buffer of the same run verifies.
        EXPECT_EQ(ck_state, 1);
        EXPECT_EQ(std::string(good[2].hdr.h_magic, 4), DATAMAGIC);
    }
}

TEST_F(Crypt, BuffersDecryptInAnyOrder)
{
    start_writer(32);
    std::vector<std::vector<blk>> bufs;
    for (int k = 0; k < 3; k++) {
        // Only buffer 0 has an archive header, so buffers 1 and 2 must decrypt from their own
        // header bytes alone.
        bufs.push_back(sample_buffer(32, k == 0));
        encrypt_block(bufs.back().data());
    }
    start_reader();
    for (int k : {2, 0, 1}) {
        decrypt_block(bufs[k].data());
        EXPECT_EQ(ck_state, 1) << "buffer " << k;
        // In every buffer, block 1 is the header of dir/a.
        EXPECT_EQ(std::string(bufs[k][1].hdr.h_magic, 4), FHMAGIC);
    }
}

} // namespace
