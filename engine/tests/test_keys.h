// Key texts for tests: the program itself never writes one.
#pragma once
#include <string>

#include "keytext.h"

// The base-64 text of a number (v consumed); the curve module must be up.
inline std::string key_text(bigint v)
{
    static const char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    std::string out;
    do {
        out.insert(out.begin(), digits[bi_int_mod(bi_copy(v), 64)]);
        v = bi_int_divide(v, 64);
    } while (!bi_is_zero(bi_copy(v)));
    bi_free(v);
    return out;
}

// The public key text of a point (kept): 2x + (y mod 2).
inline std::string public_text(const point &p)
{
    return key_text(bi_add(bi_double(bi_copy(p.x)), int_to_bi(bi_int_mod(bi_copy(p.y), 2))));
}

// The public key text that belongs to a private key text; starts and ends
// the curve module around it.
inline std::string public_key_of(const std::string &private_text)
{
    init_curve();
    bigint d = parse_bigint(private_text.c_str());
    point p = product(d, generator());
    std::string text = public_text(p);
    point_free(p);
    terminate_curve();
    return text;
}
