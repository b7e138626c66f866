// P-256 point arithmetic in affine coordinates. Speed hardly matters here:
// a run makes two or three scalar products, at key set-up only.
#include "p256.h"

#include <initializer_list>

bigint prime, b, g_x, g_y;

namespace {

// p, b and G's coordinates as eight 32-bit words each, most significant first, the order in which
// init_bigint reads them.
const uint32_t P_WORDS[8] = {0xffffffff, 0x00000001, 0x00000000, 0x00000000,
                             0x00000000, 0xffffffff, 0xffffffff, 0xffffffff};
const uint32_t B_WORDS[8] = {0x5ac635d8, 0xaa3a93e7, 0xb3ebbd55, 0x769886bc,
                             0x651d06b0, 0xcc53b0f6, 0x3bce3c3e, 0x27d2604b};
const uint32_t GX_WORDS[8] = {0x6b17d1f2, 0xe12c4247, 0xf8bce6e5, 0x63a440f2,
                              0x77037d81, 0x2deb33a0, 0xf4a13945, 0xd898c296};
const uint32_t GY_WORDS[8] = {0x4fe342e2, 0xfe1a7f9b, 0x8ee7eb4a, 0x7c0f9e16,
                              0x2bce3357, 0x6b315ece, 0xcbb64068, 0x37bf51f5};

bigint mod_p(bigint a) { return bi_mod(a, prime); }

bigint mul_mod(bigint a, bigint c) { return mod_p(bi_multiply(a, c)); }

} // namespace

void init_curve()
{
    bi_initialize();
    bigint *constants[] = {&prime, &b, &g_x, &g_y};
    const uint32_t *words[] = {P_WORDS, B_WORDS, GX_WORDS, GY_WORDS};
    for (int k = 0; k < 4; k++) {
        *constants[k] = init_bigint(words[k]);
        // Marked permanent because mod_p and the point code pass these constants into consuming
        // operations without copying them first.
        bi_permanent(*constants[k]);
    }
}

void terminate_curve()
{
    for (bigint *c : {&prime, &b, &g_x, &g_y}) {
        // Constants already released are left alone; bi_terminate runs in any case.
        if (*c) {
            bi_depermanent(*c);
            bi_free(*c);
            *c = nullptr;
        }
    }
    bi_terminate();
}

bigint init_bigint(const uint32_t words[8])
{
    bigint v = int_to_bi(0);
    for (int k = 0; k < 8; k++) {
        // Each word enters as two 16-bit halves, so every addend fits an int even when the word's
        // top bit is set.
        v = bi_int_add(bi_int_multiply(v, 65536), int(words[k] >> 16));
        v = bi_int_add(bi_int_multiply(v, 65536), int(words[k] & 0xffff));
    }
    return v;
}

void write_bits(bigint v, uint8_t out[32])
{
    for (int k = 0; k < 32; k++) {
        // The value is copied before its low byte is taken because bi_int_mod consumes its
        // argument; the divide then drops that byte.
        out[k] = uint8_t(bi_int_mod(bi_copy(v), 256));
        v = bi_int_divide(v, 256);
    }
    bi_free(v);
}

bigint read_bits(const uint8_t in[32])
{
    bigint v = int_to_bi(0);
    for (int k = 31; k >= 0; k--)
        v = bi_int_add(bi_int_multiply(v, 256), in[k]);
    return v;
}

point generator() { return {g_x, g_y}; }

// A real point's x is reduced mod p and so is never negative, which is why x = -1 can mark
// infinity and is_infinity tests only the sign.
point infinity() { return {int_to_bi(-1), int_to_bi(0)}; }

bool is_infinity(const point &p) { return p.x->sign < 0; }

point point_copy(const point &p) { return {bi_copy(p.x), bi_copy(p.y)}; }

void point_free(point &p)
{
    bi_free(p.x);
    bi_free(p.y);
    p.x = p.y = nullptr;
}

bigint subtract_mod(bigint a, bigint c) { return mod_p(bi_subtract(a, c)); }

bigint modular_division(bigint a, bigint c)
{
    return mul_mod(a, bi_mod_inverse(c, prime));
}

bigint modular_sqrt(bigint a)
{
    // Euler's criterion: a^((p-1)/2) is 1 exactly for a nonzero square mod p, so both zero and
    // non-squares return nullptr.
    bigint half_order = bi_half(bi_int_add(prime, -1));        // (p-1)/2
    bigint euler = bi_mod_power(bi_copy(a), half_order, prime);
    if (!bi_is_one(euler)) {
        bi_free(a);
        return nullptr;
    }
    // p = 3 mod 4, so a^((p+1)/4) is a root.
    bigint exponent = bi_int_divide(bi_int_add(prime, 1), 4);
    return bi_mod_power(a, exponent, prime);
}

bigint decompress_point(bigint x, int parity)
{
    // x^3 - 3x + b
    bigint x3 = mul_mod(mul_mod(bi_copy(x), bi_copy(x)), bi_copy(x));
    bigint alpha = mod_p(bi_add(bi_subtract(x3, bi_int_multiply(x, 3)), b));
    bigint y = modular_sqrt(alpha);
    if (!y)
        return nullptr;
    // p is odd, so p - y has the other parity: with y = 4 and parity 1 the result is p - 4.
    if (bi_int_mod(bi_copy(y), 2) != parity)
        y = bi_subtract(prime, y);
    return y;
}

point add_point(point P, point Q)
{
    if (is_infinity(P)) {
        point_free(P);
        return Q;
    }
    if (is_infinity(Q)) {
        point_free(Q);
        return P;
    }
    bool same_x = bi_compare(bi_copy(P.x), bi_copy(Q.x)) == 0;
    // Q's negation is (p - Q.y) mod p, and matching it makes the sum infinity. A point with y = 0
    // is its own negation and ends here, so the tangent below never divides by zero.
    if (same_x && bi_compare(bi_copy(P.y), subtract_mod(prime, bi_copy(Q.y))) == 0) {
        point_free(P);
        point_free(Q);
        return infinity();
    }
    bigint lambda;
    if (same_x && bi_compare(bi_copy(P.y), bi_copy(Q.y)) == 0) {
        // Tangent: (3x^2 - 3) / 2y
        bigint num = mod_p(bi_int_add(bi_int_multiply(mul_mod(bi_copy(P.x), bi_copy(P.x)), 3), -3));
        lambda = modular_division(num, mod_p(bi_double(bi_copy(P.y))));
    } else {
        // Chord through two points with different x: slope (P.y - Q.y) / (P.x - Q.x).
        lambda = modular_division(subtract_mod(bi_copy(P.y), bi_copy(Q.y)),
                                  subtract_mod(bi_copy(P.x), bi_copy(Q.x)));
    }
    // x3 = lambda^2 - P.x - Q.x and y3 = lambda * (P.x - x3) - P.y, both reduced mod p.
    bigint x3 = subtract_mod(mul_mod(bi_copy(lambda), bi_copy(lambda)),
                             bi_add(bi_copy(P.x), bi_copy(Q.x)));
    bigint y3 = subtract_mod(mul_mod(lambda, subtract_mod(bi_copy(P.x), bi_copy(x3))),
                             bi_copy(P.y));
    point_free(P);
    point_free(Q);
    return {x3, y3};
}

// Double-and-add from k's low bit: for k = 5 (binary 101), result becomes P, P doubles twice to
// 4P, then result becomes P + 4P = 5P.
point product(bigint k, point P)
{
    point result = infinity();
    while (!bi_is_zero(bi_copy(k))) {
        if (bi_is_odd(bi_copy(k)))
            result = add_point(result, point_copy(P));
        k = bi_half(k);
        // The doubling after k's last bit is skipped, since no later bit would use it.
        if (!bi_is_zero(bi_copy(k)))
            P = add_point(point_copy(P), P);
    }
    bi_free(k);
    point_free(P);
    return result;
}
