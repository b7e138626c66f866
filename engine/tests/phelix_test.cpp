// The cipher against its designers' known-answer vectors, and the same
// results whatever the pieces the text is fed in.
#include "phelix.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes from_hex(const std::string &text)
{
    Bytes out;
    if (text == "-")
        return out;
    for (size_t at = 0; at + 1 < text.size(); at += 2)
        out.push_back(uint8_t(std::stoul(text.substr(at, 2), nullptr, 16)));
    return out;
}

struct Vector {
    Bytes key, nonce, aad, plain, cipher, mac;
    int line;
};

// One vector a line: key nonce aad plaintext ciphertext mac, in hex, "-"
// for an empty field; lines starting with "#" are comments.
std::vector<Vector> load_vectors()
{
    std::ifstream in(QEL_TESTDATA_DIR "/phelix-kat.txt");
    std::vector<Vector> out;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string f[6];
        for (auto &s : f)
            fields >> s;
        out.push_back({from_hex(f[0]), from_hex(f[1]), from_hex(f[2]), from_hex(f[3]),
                       from_hex(f[4]), from_hex(f[5]), number});
    }
    return out;
}

struct Result {
    Bytes text, mac;
};

// Runs a message through the cipher in pieces of the given sizes (cycled).
Result run(const Vector &v, const Bytes &input, bool decrypt, const std::vector<uint32_t> &pieces)
{
    PhelixContext ctx;
    PhelixSetupKey(&ctx, v.key.data(), uint32_t(v.key.size() * 8), 128, uint32_t(v.mac.size() * 8));
    PhelixSetupNonce(&ctx, v.nonce.data());
    Bytes out(input.size());
    size_t at = 0;
    for (size_t k = 0; at < input.size(); k++) {
        uint32_t n = std::min<uint32_t>(pieces[k % pieces.size()], uint32_t(input.size() - at));
        if (decrypt)
            PhelixDecryptBytes(&ctx, input.data() + at, out.data() + at, n);
        else
            PhelixEncryptBytes(&ctx, input.data() + at, out.data() + at, n);
        at += n;
    }
    Bytes mac(v.mac.size());
    PhelixFinalize(&ctx, mac.data());
    return {out, mac};
}

TEST(Phelix, KnownAnswersWithoutAssociatedData)
{
    auto vectors = load_vectors();
    int archive_shaped = 0;
    for (const auto &v : vectors) {
        if (!v.aad.empty())
            continue;
        SCOPED_TRACE("vector on line " + std::to_string(v.line));
        Result enc = run(v, v.plain, false, {1u << 20});
        EXPECT_EQ(enc.text, v.cipher);
        EXPECT_EQ(enc.mac, v.mac);
        Result dec = run(v, v.cipher, true, {1u << 20});
        EXPECT_EQ(dec.text, v.plain);
        EXPECT_EQ(dec.mac, v.mac);
        if (v.key.size() == 32 && v.mac.size() == 16)
            archive_shaped++;
    }
    // The archive's own shape (256-bit key, 128-bit MAC) must be well covered.
    EXPECT_GE(archive_shaped, 30);
}

TEST(Phelix, PiecesGiveTheSameResultAsOneCall)
{
    auto vectors = load_vectors();
    const std::vector<std::vector<uint32_t>> splits = {
        {1}, {2}, {3}, {5}, {4, 1}, {1, 4}, {7, 2, 4}, {0, 3, 0, 8},
    };
    for (const auto &v : vectors) {
        if (!v.aad.empty() || v.plain.size() < 8)
            continue;
        for (const auto &split : splits) {
            SCOPED_TRACE("vector on line " + std::to_string(v.line));
            Result enc = run(v, v.plain, false, split);
            EXPECT_EQ(enc.text, v.cipher);
            EXPECT_EQ(enc.mac, v.mac);
            Result dec = run(v, v.cipher, true, split);
            EXPECT_EQ(dec.text, v.plain);
            EXPECT_EQ(dec.mac, v.mac);
        }
    }
}

TEST(Phelix, OneKeyedContextServesManyNoncesInPlace)
{
    // The archive keys the cipher once and encrypts every buffer in place
    // under a fresh nonce; a changed byte must change the MAC.
    Bytes key(32), nonce(16);
    for (int k = 0; k < 32; k++)
        key[k] = uint8_t(k * 7 + 1);
    PhelixContext ctx;
    PhelixSetupKey(&ctx, key.data(), 256, 128, 128);

    Bytes original(64 * 1024);
    for (size_t k = 0; k < original.size(); k++)
        original[k] = uint8_t(k * 31 + (k >> 9));
    Bytes macs[2];
    for (int round = 0; round < 2; round++) {
        nonce[0] = uint8_t(round * 2);
        Bytes buf = original;
        PhelixSetupNonce(&ctx, nonce.data());
        PhelixEncryptBytes(&ctx, buf.data(), buf.data(), uint32_t(buf.size()));
        macs[round].resize(16);
        PhelixFinalize(&ctx, macs[round].data());
        EXPECT_NE(buf, original);

        Bytes mac(16);
        PhelixSetupNonce(&ctx, nonce.data());
        PhelixDecryptBytes(&ctx, buf.data(), buf.data(), uint32_t(buf.size()));
        PhelixFinalize(&ctx, mac.data());
        EXPECT_EQ(buf, original);
        EXPECT_EQ(mac, macs[round]);
    }
    EXPECT_NE(macs[0], macs[1]);

    // Decrypting a tampered text gives another MAC.
    Bytes buf = original, mac(16), tampered_mac(16);
    PhelixSetupNonce(&ctx, nonce.data());
    PhelixEncryptBytes(&ctx, buf.data(), buf.data(), uint32_t(buf.size()));
    PhelixFinalize(&ctx, mac.data());
    buf[40000] ^= 0x10;
    PhelixSetupNonce(&ctx, nonce.data());
    PhelixDecryptBytes(&ctx, buf.data(), buf.data(), uint32_t(buf.size()));
    PhelixFinalize(&ctx, tampered_mac.data());
    EXPECT_NE(mac, tampered_mac);
}

} // namespace
