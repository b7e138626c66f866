// Phelix: the stream cipher with a built-in MAC that protects encrypted
// archives. Keys of 0 to 256 bits, a 128-bit nonce, MACs of up to 128 bits.
#pragma once

#include <cstdint>

struct PhelixContext {
    // Key schedule, fixed by PhelixSetupKey.
    uint32_t keySize;      // key length in bits
    uint32_t macSize;      // MAC length in bits
    uint32_t K[8];         // working key words
    uint32_t X_1_Bump;     // key and MAC length, folded into two key words

    // Per-message state, set by PhelixSetupNonce.
    uint32_t X_1[8];       // second key word of each block, nonce mixed in
    uint32_t Z[5];         // the five state words
    uint32_t oldZ[4];      // Z[4] of the last four blocks
    uint32_t i;            // block number (message of up to 2^31 words)
    uint32_t msgLen;       // low 32 bits of the byte count

    // A block whose word arrived only in part: the first half of the
    // block has run, its key stream word waits for the rest of the word.
    uint32_t pendKey;      // key stream word of the open block
    uint32_t pendWord;     // plain-text bytes gathered so far
    uint32_t pendCount;    // how many of them (0: no block open)
};

// keyBits: a multiple of 8 up to 256; nonceBits: 128; macBits: a multiple
// of 8 up to 128.
void PhelixSetupKey(PhelixContext *ctx, const uint8_t *key, uint32_t keyBits,
                    uint32_t nonceBits, uint32_t macBits);
// Starts a message; the key schedule stays, so one keyed context serves
// any number of messages.
void PhelixSetupNonce(PhelixContext *ctx, const uint8_t *nonce);
// Source and destination may be the same buffer. A message may be fed in
// pieces of any length; the result is the same as in one call.
void PhelixEncryptBytes(PhelixContext *ctx, const uint8_t *src, uint8_t *dst, uint32_t len);
void PhelixDecryptBytes(PhelixContext *ctx, const uint8_t *src, uint8_t *dst, uint32_t len);
// Ends the message and writes macSize/8 bytes of MAC.
void PhelixFinalize(PhelixContext *ctx, uint8_t *mac);
// Overwrites the whole context, key schedule included.
void PhelixWipe(PhelixContext *ctx);
