// Phelix as published by its designers: five 32-bit state words, a block
// of two half rounds per 32-bit word of text. The first half mixes in the
// block's first key word and yields the key stream word; the second mixes
// in the plain text and the block's second key word.
#include "phelix.h"

#include <cstring>
#include <strings.h>

namespace {

constexpr uint32_t MAC_MAGIC = 0x912d94f1;
constexpr int INIT_BLOCKS = 8;     // blocks run on the nonce before any text
constexpr int MAC_BLOCKS = 8;      // blocks run after the text before the MAC

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_le(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline void first_half(uint32_t *Z, uint32_t x0)
{
    Z[0] += Z[3];        Z[3] = rotl(Z[3], 15);
    Z[1] += Z[4];        Z[4] = rotl(Z[4], 25);
    Z[2] ^= Z[0];        Z[0] = rotl(Z[0], 9);
    Z[3] ^= Z[1];        Z[1] = rotl(Z[1], 10);
    Z[4] += Z[2];        Z[2] = rotl(Z[2], 17);
    Z[0] ^= Z[3] + x0;   Z[3] = rotl(Z[3], 30);
    Z[1] ^= Z[4];        Z[4] = rotl(Z[4], 13);
    Z[2] += Z[0];        Z[0] = rotl(Z[0], 20);
    Z[3] += Z[1];        Z[1] = rotl(Z[1], 11);
    Z[4] ^= Z[2];        Z[2] = rotl(Z[2], 5);
}

inline void second_half(uint32_t *Z, uint32_t plain, uint32_t x1)
{
    Z[0] += Z[3] ^ plain; Z[3] = rotl(Z[3], 15);
    Z[1] += Z[4];        Z[4] = rotl(Z[4], 25);
    Z[2] ^= Z[0];        Z[0] = rotl(Z[0], 9);
    Z[3] ^= Z[1];        Z[1] = rotl(Z[1], 10);
    Z[4] += Z[2];        Z[2] = rotl(Z[2], 17);
    Z[0] ^= Z[3] + x1;   Z[3] = rotl(Z[3], 30);
    Z[1] ^= Z[4];        Z[4] = rotl(Z[4], 13);
    Z[2] += Z[0];        Z[0] = rotl(Z[0], 20);
    Z[3] += Z[1];        Z[1] = rotl(Z[1], 11);
    Z[4] ^= Z[2];        Z[2] = rotl(Z[2], 5);
}

// Opens block ctx->i: runs its first half and returns its key stream word.
inline uint32_t open_block(PhelixContext *ctx)
{
    first_half(ctx->Z, ctx->K[ctx->i & 7]);
    return ctx->Z[4] + ctx->oldZ[ctx->i & 3];
}

inline void close_block(PhelixContext *ctx, uint32_t plain)
{
    uint32_t j = ctx->i & 7;
    second_half(ctx->Z, plain, ctx->X_1[j] + ctx->i);
    ctx->oldZ[ctx->i & 3] = ctx->Z[4];
    ctx->i++;
}

// One whole block on a known plain-text word; returns the cipher word.
inline uint32_t full_block(PhelixContext *ctx, uint32_t plain)
{
    uint32_t ks = open_block(ctx);
    close_block(ctx, plain);
    return plain ^ ks;
}

// The shared loop of both directions. When decrypting, the plain text that
// enters the state is the output, so the two differ only in which side of
// the exclusive or is fed back.
void crypt_bytes(PhelixContext *ctx, const uint8_t *src, uint8_t *dst, uint32_t len, bool decrypting)
{
    ctx->msgLen += len;

    // Finish a word left open by the previous call, byte by byte.
    while (ctx->pendCount != 0 && len > 0) {
        int shift = 8 * ctx->pendCount;
        uint8_t in = *src++;
        uint8_t out = in ^ uint8_t(ctx->pendKey >> shift);
        *dst++ = out;
        ctx->pendWord |= uint32_t(decrypting ? out : in) << shift;
        len--;
        if (++ctx->pendCount == 4) {
            close_block(ctx, ctx->pendWord);
            ctx->pendCount = 0;
        }
    }

    // Whole words: the path every archive buffer takes.
    while (len >= 4) {
        uint32_t ks = open_block(ctx);
        uint32_t in = load_le(src);
        uint32_t out = in ^ ks;
        store_le(dst, out);
        close_block(ctx, decrypting ? out : in);
        src += 4;
        dst += 4;
        len -= 4;
    }

    // A tail shorter than a word opens a block that the next call (or the
    // final padding) closes.
    if (len > 0) {
        ctx->pendKey = open_block(ctx);
        ctx->pendWord = 0;
        ctx->pendCount = 0;
        for (; len > 0; len--) {
            int shift = 8 * ctx->pendCount;
            uint8_t in = *src++;
            uint8_t out = in ^ uint8_t(ctx->pendKey >> shift);
            *dst++ = out;
            ctx->pendWord |= uint32_t(decrypting ? out : in) << shift;
            ctx->pendCount++;
        }
    }
}

} // namespace

void PhelixSetupKey(PhelixContext *ctx, const uint8_t *key, uint32_t keyBits,
                    uint32_t nonceBits, uint32_t macBits)
{
    (void)nonceBits; // the nonce is always 128 bits
    std::memset(ctx, 0, sizeof *ctx);
    ctx->keySize = keyBits;
    ctx->macSize = macBits;
    uint32_t keyBytes = keyBits / 8;
    ctx->X_1_Bump = 4 * keyBytes + 256 * (macBits % 128);

    uint8_t padded[32] = {0};
    std::memcpy(padded, key, keyBytes);
    uint32_t X[8];
    for (int w = 0; w < 8; w++)
        X[w] = load_le(padded + 4 * w);

    // A Feistel network over the two halves of the padded key: each half
    // in turn goes through one block without key or text and is folded
    // into the other half.
    for (int round = 0; round < 8; round++) {
        int from = 4 * (round & 1);
        int into = from ^ 4;
        uint32_t Z[5] = {X[from], X[from + 1], X[from + 2], X[from + 3], keyBytes + 64};
        first_half(Z, 0);
        second_half(Z, 0, 0);
        for (int w = 0; w < 4; w++)
            X[into + w] ^= Z[w];
    }
    std::memcpy(ctx->K, X, sizeof X);
    explicit_bzero(X, sizeof X);
    explicit_bzero(padded, sizeof padded);
}

void PhelixSetupNonce(PhelixContext *ctx, const uint8_t *nonce)
{
    const uint32_t *K = ctx->K;
    for (uint32_t w = 0; w < 4; w++) {
        uint32_t n = load_le(nonce + 4 * w);
        ctx->X_1[w] = K[w + 4] + n;
        ctx->X_1[w + 4] = K[w] + (w - n);
        ctx->Z[w] = K[w + 3] ^ n;
    }
    ctx->X_1[1] += ctx->X_1_Bump;
    ctx->X_1[5] += ctx->X_1_Bump;
    ctx->Z[4] = K[7];
    ctx->i = 0;
    ctx->msgLen = 0;
    ctx->pendCount = 0;
    ctx->pendWord = 0;
    ctx->pendKey = 0;
    std::memset(ctx->oldZ, 0, sizeof ctx->oldZ);
    for (int b = 0; b < INIT_BLOCKS; b++)
        full_block(ctx, 0);
}

void PhelixEncryptBytes(PhelixContext *ctx, const uint8_t *src, uint8_t *dst, uint32_t len)
{
    crypt_bytes(ctx, src, dst, len, false);
}

void PhelixDecryptBytes(PhelixContext *ctx, const uint8_t *src, uint8_t *dst, uint32_t len)
{
    crypt_bytes(ctx, src, dst, len, true);
}

void PhelixFinalize(PhelixContext *ctx, uint8_t *mac)
{
    // A last partial word enters the state padded with zeros.
    if (ctx->pendCount != 0) {
        close_block(ctx, ctx->pendWord);
        ctx->pendCount = 0;
    }
    uint32_t tail = ctx->msgLen & 3;
    ctx->Z[0] ^= MAC_MAGIC;
    for (int b = 0; b < MAC_BLOCKS; b++)
        full_block(ctx, tail);
    uint8_t words[16];
    for (int w = 0; w < 4; w++)
        store_le(words + 4 * w, full_block(ctx, tail));
    std::memcpy(mac, words, ctx->macSize / 8);
    explicit_bzero(words, sizeof words);
}

void PhelixWipe(PhelixContext *ctx)
{
    explicit_bzero(ctx, sizeof *ctx);
}
