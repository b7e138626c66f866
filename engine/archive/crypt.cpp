// Archive encryption. Each buffer is one unit: a fresh nonce, and one MAC
// over the encrypted pieces of its blocks in block order. The archive
// header and end blocks stay clear so that any reader can find the
// archive's parameters, but they carry the key-agreement bytes too.
#include "crypt.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>
#include <sys/random.h>
#include <termios.h>
#include <unistd.h>

#include "block.h"
#include "blockio.h"
#include "keytext.h"
#include "messages.h"
#include "operator.h"
#include "p256.h"
#include "phelix.h"
#include "run.h"

namespace {

constexpr int KEY_BYTES = 32;
constexpr int NONCE_BYTES = 16;
constexpr int MAC_BYTES = 16;

char *user_key;                    // the key text
PhelixContext master;              // keyed with the archive key
uint8_t Rx[KEY_BYTES];             // x of the ephemeral point R
int Ry_lowbit;                     // parity of y of R
uint8_t verifier[KEY_BYTES];       // the key check value
int have_key;                      // reading: the key is set up

// The encrypted fields of the header, besides the data area, in stream
// order: the name, the block number in the entry, the bytes used, and the
// saved kind with the saved sequence number (adjacent).
struct piece {
    size_t offset, length;
};
const piece PIECES[] = {
    {offsetof(blkhdr, h_name), sizeof(blkhdr::h_name)},
    {offsetof(blkhdr, h_flba), sizeof(blkhdr::h_flba)},
    {offsetof(blkhdr, h_used), sizeof(blkhdr::h_used)},
    {offsetof(blkhdr, h_magic_save), sizeof(blkhdr::h_magic_save) + sizeof(blkhdr::h_fseq_save)},
    {BLKHDRSIZE, BLKDATASIZE},
};
static_assert(offsetof(blkhdr, h_fseq_save) == offsetof(blkhdr, h_magic_save) + 4);
static_assert(offsetof(blkhdr, h_R) == 226 && offsetof(blkhdr, h_V) == 227);
static_assert(offsetof(blkhdr, h_magic_save) == 228 && offsetof(blkhdr, h_nonce_mac) == 236);

// The sequence field of an encrypted block: six blanks, "0", a blank.
const char CLEAR_FSEQ[8] = {' ', ' ', ' ', ' ', ' ', ' ', '0', ' '};

[[noreturn]] void fail(int msgno)
{
    qel_message(msgno);
    done();
}

int buffer_blocks()
{
    int n = blocks_per_buffer();
    if (n < CRYPT_MIN_BLOCKS)
        fail(269);
    return n;
}

bool stays_clear(const blk &b)
{
    return is_magic(&b, ARMAGIC) || is_magic(&b, EOAMAGIC);
}

void crypt_pieces(blk &b, bool decrypting)
{
    uint8_t *bytes = reinterpret_cast<uint8_t *>(&b);
    for (const piece &p : PIECES) {
        if (decrypting)
            PhelixDecryptBytes(&master, bytes + p.offset, bytes + p.offset, uint32_t(p.length));
        else
            PhelixEncryptBytes(&master, bytes + p.offset, bytes + p.offset, uint32_t(p.length));
    }
}

void wipe_pieces(blk &b)
{
    uint8_t *bytes = reinterpret_cast<uint8_t *>(&b);
    for (const piece &p : PIECES)
        memset(bytes + p.offset, 0, p.length);
}

bool same_bytes(const uint8_t *a, const uint8_t *b, size_t n)
{
    uint8_t diff = 0;
    for (size_t k = 0; k < n; k++)
        diff |= a[k] ^ b[k];
    return diff == 0;
}

// Keys `master` with x(S) and computes the key check value x(x(S)*G).
// Consumes S; false when a product reaches the point at infinity.
bool key_from_shared_point(point S, uint8_t check[KEY_BYTES])
{
    if (is_infinity(S)) {
        point_free(S);
        return false;
    }
    uint8_t key[KEY_BYTES];
    write_bits(bi_copy(S.x), key);
    point V = product(bi_copy(S.x), generator());
    point_free(S);
    bool ok = !is_infinity(V);
    if (ok) {
        write_bits(bi_copy(V.x), check);
        PhelixSetupKey(&master, key, 8 * KEY_BYTES, 8 * NONCE_BYTES, 8 * MAC_BYTES);
        // The keyed cipher serves the whole run; it goes when the run ends.
        static bool registered = false;
        if (!registered)
            registered = atexit([] { PhelixWipe(&master); }) == 0;
    }
    point_free(V);
    explicit_bzero(key, sizeof key);
    return ok;
}

// The key text has served its purpose; a private key must not linger.
void forget_key_text()
{
    if (user_key)
        explicit_bzero(user_key, strlen(user_key));
}

} // namespace

uint8_t current_nonce[NONCE_BYTES];

// Hands out the current nonce and moves the counter on: byte 0 by 2, the
// carry going through bytes 1 to 3 and then the big-endian words at 4, 8
// and 12. The lowest bit of byte 0 is left for the parity of y(R).
void init_nonce(uint8_t out[NONCE_BYTES])
{
    memcpy(out, current_nonce, NONCE_BYTES);
    current_nonce[0] = uint8_t(current_nonce[0] + 2);
    if (current_nonce[0] > 1)
        return;
    for (int k = 1; k <= 3; k++)
        if (++current_nonce[k] != 0)
            return;
    for (int at : {4, 8, 12}) {
        uint8_t *w = current_nonce + at;
        uint32_t v = (uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | w[3]) + 1;
        w[0] = uint8_t(v >> 24);
        w[1] = uint8_t(v >> 16);
        w[2] = uint8_t(v >> 8);
        w[3] = uint8_t(v);
        if (v != 0)
            return;
    }
}

void set_crypto_key(char *text) { user_key = text; }

namespace {

struct termios echo_saved;
// Read by the prompt's signal handler.
volatile sig_atomic_t echo_off;

void restore_echo()
{
    if (echo_off) {
        tcsetattr(ttyin, TCSAFLUSH, &echo_saved);
        echo_off = false;
    }
}

const int PROMPT_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// A signal at the prompt ends the run as it would have, echo back on.
void signal_at_prompt(int sig)
{
    if (echo_off)
        tcsetattr(ttyin, TCSANOW, &echo_saved);
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

void read_key_text(int prompt, char *buf, int size)
{
    if (ttyin < 0)
        tty_open();
    // The prompt's own handlers come first, so that an interrupt as soon as
    // echo is off still turns it back on.
    struct sigaction quiet_action = {}, saved[4];
    quiet_action.sa_handler = signal_at_prompt;
    for (int k = 0; k < 4; k++) {
        sigaction(PROMPT_SIGNALS[k], nullptr, &saved[k]);
        if (saved[k].sa_handler == SIG_DFL)
            sigaction(PROMPT_SIGNALS[k], &quiet_action, nullptr);
    }
    if (isatty(ttyin) && tcgetattr(ttyin, &echo_saved) == 0) {
        // A run ended at the prompt (an interrupt, the end of input) must
        // not leave the terminal without echo.
        static bool registered = false;
        if (!registered)
            registered = atexit(restore_echo) == 0;
        struct termios silent = echo_saved;
        silent.c_lflag &= ~tcflag_t(ECHO);
        silent.c_lflag |= ECHONL;
        // Discards what was typed ahead; the prompt shows only now, so
        // whatever is typed after it is kept as the answer.
        echo_off = tcsetattr(ttyin, TCSAFLUSH, &silent) == 0;
    }
    qel_message(prompt);
    tty_read(buf, size, true);
    restore_echo();
    for (int k = 0; k < 4; k++)
        sigaction(PROMPT_SIGNALS[k], &saved[k], nullptr);
}

int random_bytes(void *buffer, size_t length)
{
    uint8_t *out = static_cast<uint8_t *>(buffer);
    while (length > 0) {
        ssize_t n = getrandom(out, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 1;
        out += n;
        length -= size_t(n);
    }
    return 0;
}

void encryption_init()
{
    init_curve();
    buffer_blocks();
    uint8_t random[KEY_BYTES + NONCE_BYTES];
    if (random_bytes(random, sizeof random) != 0)
        fail(270);
    point P;
    if (!parse_point(user_key, &P))
        fail(271);
    bigint k = read_bits(random);
    memcpy(current_nonce, random + KEY_BYTES, NONCE_BYTES);
    explicit_bzero(random, sizeof random);
    if (!key_from_shared_point(product(bi_copy(k), P), verifier)) {
        bi_free(k);
        fail(270);
    }
    point R = product(k, generator());
    Ry_lowbit = bi_int_mod(bi_copy(R.y), 2);
    write_bits(bi_copy(R.x), Rx);
    point_free(R);
    terminate_curve();
    forget_key_text();
}

void encrypt_block(blk *buffer)
{
    int n = buffer_blocks();
    uint8_t nonce[NONCE_BYTES];
    init_nonce(nonce);
    nonce[0] = uint8_t((nonce[0] & ~1) | Ry_lowbit);
    PhelixSetupNonce(&master, nonce);
    for (int i = 0; i < CRYPT_MIN_BLOCKS; i++) {
        buffer[i].hdr.h_R = Rx[i];
        buffer[i].hdr.h_V = verifier[i];
        if (i < NONCE_BYTES)
            buffer[i].hdr.h_nonce_mac = nonce[i];
    }
    for (int i = 0; i < n; i++) {
        blk &b = buffer[i];
        if (stays_clear(b))
            continue;
        memcpy(b.hdr.h_magic_save, b.hdr.h_magic, sizeof b.hdr.h_magic);
        memcpy(b.hdr.h_magic, CRYPTMAGIC, sizeof b.hdr.h_magic);
        uint32_t fseq = gethex(b.hdr.h_fseq);
        for (int k = 0; k < 4; k++)
            b.hdr.h_fseq_save[k] = uint8_t(fseq >> (24 - 8 * k));
        memcpy(b.hdr.h_fseq, CLEAR_FSEQ, sizeof CLEAR_FSEQ);
        crypt_pieces(b, false);
    }
    uint8_t mac[MAC_BYTES];
    PhelixFinalize(&master, mac);
    for (int i = 0; i < MAC_BYTES; i++)
        buffer[NONCE_BYTES + i].hdr.h_nonce_mac = mac[i];
}

void decryption_init(blk *buffer)
{
    buffer_blocks();
    init_curve();
    bigint d = parse_bigint(user_key);
    forget_key_text();
    if (!d)
        fail(271);
    for (int i = 0; i < CRYPT_MIN_BLOCKS; i++) {
        Rx[i] = buffer[i].hdr.h_R;
        verifier[i] = buffer[i].hdr.h_V;
    }
    Ry_lowbit = buffer[0].hdr.h_nonce_mac & 1;

    bigint x = read_bits(Rx);
    bigint y = nullptr;
    if (bi_compare(bi_copy(x), prime) < 0)
        y = decompress_point(bi_copy(x), Ry_lowbit);
    if (!y) {
        bi_free(x);
        bi_free(d);
        fail(272);
    }
    uint8_t check[KEY_BYTES];
    bool ok = key_from_shared_point(product(d, point{x, y}), check);
    if (!ok || !same_bytes(check, verifier, KEY_BYTES))
        fail(273);
    terminate_curve();
}

namespace {

// The encrypted pieces of every encrypted block of a buffer, in place,
// with the buffer's own nonce; the MAC's state is left to the caller.
void decrypt_pieces(blk *buffer, int n)
{
    uint8_t nonce[NONCE_BYTES];
    for (int i = 0; i < NONCE_BYTES; i++)
        nonce[i] = buffer[i].hdr.h_nonce_mac;
    PhelixSetupNonce(&master, nonce);
    for (int i = 0; i < n; i++)
        if (is_magic(&buffer[i], CRYPTMAGIC))
            crypt_pieces(buffer[i], true);
}

// A decrypted block gets back its kind and its sequence number.
void restore_kind(blk &b)
{
    if (!is_magic(&b, CRYPTMAGIC))
        return;
    memcpy(b.hdr.h_magic, b.hdr.h_magic_save, sizeof b.hdr.h_magic);
    const uint8_t *s = b.hdr.h_fseq_save;
    puthex(b.hdr.h_fseq, uint32_t(s[0]) << 24 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 8 | s[3]);
}

} // namespace

void decrypt_block(blk *buffer)
{
    if (!have_key) {
        decryption_init(buffer);
        have_key = 1;
    }
    int n = buffer_blocks();
    uint8_t expected[MAC_BYTES], mac[MAC_BYTES];
    for (int i = 0; i < MAC_BYTES; i++)
        expected[i] = buffer[NONCE_BYTES + i].hdr.h_nonce_mac;
    decrypt_pieces(buffer, n);
    PhelixFinalize(&master, mac);
    bool ok = same_bytes(mac, expected, MAC_BYTES);

    // Only an authentic buffer gets its blocks back. A forged or damaged
    // one gives no text at all: every block that should have been
    // encrypted loses its protected fields and keeps the encrypted kind.
    for (int i = 0; i < n; i++) {
        blk &b = buffer[i];
        if (!ok) {
            if (!stays_clear(b)) {
                wipe_pieces(b);
                memcpy(b.hdr.h_magic, CRYPTMAGIC, sizeof b.hdr.h_magic);
            }
            continue;
        }
        restore_kind(b);
    }
    checksum_report(ok);
}

void reveal_block(blk *buffer)
{
    int n = buffer_blocks();
    decrypt_pieces(buffer, n);
    for (int i = 0; i < n; i++)
        restore_kind(buffer[i]);
}

void reset_crypt()
{
    user_key = nullptr;
    PhelixWipe(&master);
    explicit_bzero(Rx, sizeof Rx);
    explicit_bzero(verifier, sizeof verifier);
    explicit_bzero(current_nonce, sizeof current_nonce);
    Ry_lowbit = 0;
    have_key = 0;
}
