/*
 * Turns key text into numbers: parse_bigint folds base-64 digits into a big integer, and
 * parse_point splits such a number into an x coordinate and a parity bit and asks the curve code
 * for the matching y.
 */
#include "keytext.h"

namespace {

int digit_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '-')
        return 63;
    return -1;
}

} // namespace

bigint parse_bigint(const char *text)
{
    if (!text)
        return nullptr;
    bigint v = int_to_bi(0);
    bool any = false;
    for (const char *s = text; *s; s++) {
        if (*s == ' ' || *s == '\t')
            continue;
        int d = digit_value(*s);
        if (d < 0) {
            bi_free(v);
            return nullptr;
        }
        // Each digit shifts the value one base-64 place and is added: "BA" gives 1*64 + 0 = 64.
        v = bi_int_add(bi_int_multiply(v, 64), d);
        any = true;
    }
    if (!any) {
        bi_free(v);
        return nullptr;
    }
    return v;
}

bool parse_point(const char *text, point *out)
{
    bigint v = parse_bigint(text);
    if (!v)
        return false;
    // The low bit is y's parity and the rest of the number is x: 7 gives parity 1 and x = 3.
    int parity = bi_is_odd(bi_copy(v));
    bigint x = bi_half(v);
    // A coordinate lies below p; a larger number names no point.
    if (bi_compare(bi_copy(x), prime) >= 0) {
        bi_free(x);
        return false;
    }
    bigint y = decompress_point(bi_copy(x), parity);
    if (!y) {
        bi_free(x);
        return false;
    }
    *out = {x, y};
    return true;
}
