// Archive encryption: P-256 key agreement for one recipient and the Phelix
// cipher with its MAC, one nonce and one MAC per buffer. The writer holds
// the recipient's public key only; everything else the reader needs
// besides its private key travels in spare bytes of the block headers.
#pragma once

#include <cstddef>
#include <cstdint>

struct blk;

// Encryption needs a buffer of at least this many blocks (64 KB).
constexpr int CRYPT_MIN_BLOCKS = 32;

// Keeps the pointer to the key text (public when creating, private when
// reading). The text is wiped once the key set-up has used it.
void set_crypto_key(char *text);
// Shows the prompt (a message number) and reads a key text from the
// operator terminal with echo off.
void read_key_text(int prompt, char *buf, int size);

// The writer's set-up, once per run before the archive is opened; ends
// the run on failure.
void encryption_init();
// Encrypts the whole outgoing buffer in place and lays in the header bytes.
void encrypt_block(blk *buffer);
// The reader's set-up from the first buffer read; ends the run on failure.
void decryption_init(blk *buffer);
// Decrypts a buffer just read, in place, and reports the MAC verdict for
// all its blocks. The first call sets up the key from this buffer.
void decrypt_block(blk *buffer);
// The writer's way back to the clear text of a buffer it encrypted, in
// place, so that what a lost buffer held can be named. No MAC is checked.
void reveal_block(blk *buffer);

// The writer's nonce counter; init_nonce hands out its value and moves it
// on by one step (2 in byte 0, the carry running up through the bytes).
extern uint8_t current_nonce[16];
void init_nonce(uint8_t out[16]);

// Fills buffer with random bytes from the kernel: 0 on success, 1 on failure.
int random_bytes(void *buffer, size_t length);

// Back to the state of a new run (tests).
void reset_crypt();
