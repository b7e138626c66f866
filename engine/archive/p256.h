// Arithmetic on the NIST P-256 curve (y^2 = x^3 - 3x + b over the prime
// field of p), on the big integers of bignum.h and under their ownership
// rule: every operation consumes its arguments.
#pragma once

#include <cstdint>

#include "bignum.h"

// An affine point; the point at infinity has x = -1.
struct point {
    bigint x;
    bigint y;
};

extern bigint prime, b, g_x, g_y;

// Starts the big-integer module and makes the curve constants permanent;
// terminate_curve releases them and ends the module again.
void init_curve();
void terminate_curve();

// A number from eight 32-bit words, most significant first.
bigint init_bigint(const uint32_t words[8]);

// 32-byte values, least significant byte first. write_bits consumes v,
// which must lie in 0 to 2^256 - 1.
void write_bits(bigint v, uint8_t out[32]);
bigint read_bits(const uint8_t in[32]);

point generator();            // G, as a new point
point infinity();
bool is_infinity(const point &p);
point point_copy(const point &p);
void point_free(point &p);

bigint subtract_mod(bigint a, bigint b);        // (a - b) mod p
bigint modular_division(bigint a, bigint b);    // a * b^-1 mod p
// a^((p+1)/4) mod p when a is a square mod p; nullptr otherwise.
bigint modular_sqrt(bigint a);
// y of the curve point with this x and y's parity; nullptr when none.
bigint decompress_point(bigint x, int parity);
point add_point(point P, point Q);
point product(bigint k, point P);
