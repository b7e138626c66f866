// Big integers: sign and magnitude, the magnitude in components of 31 bits
// held in 64-bit words so that sums and products of two components fit
// before they are normalised. Released records wait on a free list: the
// curve arithmetic makes and drops thousands of values per product.
#include "bignum.h"

#include <algorithm>
#include <initializer_list>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

bigint bi_0, bi_1, bi_2, bi_10, bi_m1, bi_maxint, bi_minint;

namespace {

constexpr comp MASK = bi_radix - 1;
constexpr int KARATSUBA_FROM = 12;   // components of both operands

bigint free_list;
int free_count;
int active_count;

[[noreturn]] void out_of_memory()
{
    fputs("out of memory\n", stderr);
    exit(1);
}

// Misuse is a programming error: say which operation and stop.
[[noreturn]] void misuse(const char *text)
{
    fprintf(stderr, "%s\n", text);
    raise(SIGFPE);
    abort();
}

// Grows the component array to at least n, at least doubling it. The old
// array is wiped before it goes back to the system: it may hold a key.
void grow(bigint a, int n)
{
    if (a->max_comps >= n)
        return;
    int size = std::max(n, 2 * a->max_comps);
    comp *c = static_cast<comp *>(calloc(size_t(size), sizeof(comp)));
    if (!c)
        out_of_memory();
    if (a->comps) {
        memcpy(c, a->comps, sizeof(comp) * size_t(a->max_comps));
        explicit_bzero(a->comps, sizeof(comp) * size_t(a->max_comps));
        free(a->comps);
    }
    a->comps = c;
    a->max_comps = size;
}

// A new value 0 with room for n components.
bigint alloc_bi(int n)
{
    bigint a;
    if (free_list) {
        a = free_list;
        free_list = a->next;
        free_count--;
    } else {
        a = static_cast<bigint>(calloc(1, sizeof *a));
        if (!a)
            out_of_memory();
    }
    grow(a, std::max(n, 1));
    a->refs = 1;
    a->next = nullptr;
    a->num_comps = 1;
    a->sign = 1;
    active_count++;
    return a;
}

// Sets the components in use to n, the new ones zero.
void set_size(bigint a, int n)
{
    grow(a, n);
    for (int k = a->num_comps; k < n; k++)
        a->comps[k] = 0;
    a->num_comps = n;
}

bigint clone(bigint a)
{
    bigint c = alloc_bi(a->num_comps);
    memcpy(c->comps, a->comps, sizeof(comp) * size_t(a->num_comps));
    c->num_comps = a->num_comps;
    c->sign = a->sign;
    return c;
}

// A record the caller may change: a itself when it holds the only
// reference, else a copy (and one reference of a is released).
bigint own(bigint a)
{
    if (a->refs == 1)
        return a;
    bigint c = clone(a);
    bi_free(a);
    return c;
}

// Carries every component's excess into the next (floor division, so a
// negative component borrows), grows at the top, turns a negative
// magnitude round, drops leading zeros and gives zero the sign 1.
void normalize(bigint a)
{
    for (;;) {
        comp carry = 0;
        for (int k = 0; k < a->num_comps; k++) {
            comp v = a->comps[k] + carry;
            carry = v >> bi_comp_bits;
            a->comps[k] = v & MASK;
        }
        while (carry > 0) {
            set_size(a, a->num_comps + 1);
            a->comps[a->num_comps - 1] = carry & MASK;
            carry >>= bi_comp_bits;
        }
        if (carry == 0)
            break;
        // The value is carry * R^n + (components) < 0: negate it all.
        for (int k = 0; k < a->num_comps; k++)
            a->comps[k] = -a->comps[k];
        set_size(a, a->num_comps + 1);
        a->comps[a->num_comps - 1] = -carry;
        a->sign = -a->sign;
    }
    while (a->num_comps > 1 && a->comps[a->num_comps - 1] == 0)
        a->num_comps--;
    if (a->num_comps == 1 && a->comps[0] == 0)
        a->sign = 1;
}

bool mag_is_zero(bigint a) { return a->num_comps == 1 && a->comps[0] == 0; }

int compare_mag(bigint a, bigint b)
{
    if (a->num_comps != b->num_comps)
        return a->num_comps < b->num_comps ? -1 : 1;
    for (int k = a->num_comps - 1; k >= 0; k--)
        if (a->comps[k] != b->comps[k])
            return a->comps[k] < b->comps[k] ? -1 : 1;
    return 0;
}

int bits_of(bigint a)
{
    comp top = a->comps[a->num_comps - 1];
    int n = 0;
    while (top) {
        n++;
        top >>= 1;
    }
    return (a->num_comps - 1) * bi_comp_bits + n;
}

// Signed sum a + s*b, consuming both.
bigint add_signed(bigint a, bigint b, int s)
{
    bigint r = own(a);
    int n = std::max(r->num_comps, b->num_comps);
    int sa = r->sign, sb = s * b->sign;
    set_size(r, n);
    for (int k = 0; k < n; k++) {
        comp bk = k < b->num_comps ? b->comps[k] : 0;
        r->comps[k] = sa * r->comps[k] + sb * bk;
    }
    r->sign = 1;
    normalize(r);
    bi_free(b);
    return r;
}

// Magnitude shifted left by a whole number of components (in place).
void shift_comps(bigint a, int n)
{
    if (mag_is_zero(a) || n == 0)
        return;
    int old = a->num_comps;
    set_size(a, old + n);
    memmove(a->comps + n, a->comps, sizeof(comp) * size_t(old));
    for (int k = 0; k < n; k++)
        a->comps[k] = 0;
}

// Magnitude shifted left by any number of bits (in place).
void shift_left_bits(bigint a, int n)
{
    shift_comps(a, n / bi_comp_bits);
    int bits = n % bi_comp_bits;
    if (bits == 0)
        return;
    set_size(a, a->num_comps + 1);
    for (int k = a->num_comps - 1; k >= 0; k--) {
        comp lower = k > 0 ? a->comps[k - 1] : 0;
        a->comps[k] = ((a->comps[k] << bits) & MASK) | (lower >> (bi_comp_bits - bits));
    }
    normalize(a);
}

void shift_right_one(bigint a)
{
    for (int k = 0; k < a->num_comps; k++) {
        comp upper = k + 1 < a->num_comps ? a->comps[k + 1] : 0;
        a->comps[k] = (a->comps[k] >> 1) | ((upper & 1) << (bi_comp_bits - 1));
    }
    normalize(a);
}

// In place |a| -= |b|, where |a| >= |b|.
void subtract_mag(bigint a, bigint b)
{
    comp borrow = 0;
    for (int k = 0; k < a->num_comps; k++) {
        comp v = a->comps[k] - (k < b->num_comps ? b->comps[k] : 0) - borrow;
        borrow = v < 0;
        a->comps[k] = v + (borrow ? bi_radix : 0);
    }
    int sign = a->sign;
    normalize(a);
    a->sign = mag_is_zero(a) ? 1 : sign;
}

// Quotient and remainder of the magnitudes (new records, both >= 0); the
// arguments are kept. Shift and subtract, one quotient bit per step.
void divide_mag(bigint a, bigint b, bigint *q, bigint *r)
{
    bigint rem = clone(a);
    rem->sign = 1;
    bigint quo = alloc_bi(1);
    if (compare_mag(a, b) < 0) {
        *q = quo;
        *r = rem;
        return;
    }
    if (b->num_comps == 1) {
        comp d = b->comps[0], carry = 0;
        set_size(quo, rem->num_comps);
        for (int k = rem->num_comps - 1; k >= 0; k--) {
            comp v = carry * bi_radix + rem->comps[k];
            quo->comps[k] = v / d;
            carry = v % d;
        }
        normalize(quo);
        set_size(rem, 1);
        rem->num_comps = 1;
        for (int k = 1; k < rem->max_comps; k++)
            rem->comps[k] = 0;
        rem->comps[0] = carry;
        *q = quo;
        *r = rem;
        return;
    }
    int steps = bits_of(a) - bits_of(b);
    bigint d = clone(b);
    d->sign = 1;
    shift_left_bits(d, steps);
    set_size(quo, steps / bi_comp_bits + 1);
    for (int bit = steps; bit >= 0; bit--) {
        if (compare_mag(rem, d) >= 0) {
            subtract_mag(rem, d);
            quo->comps[bit / bi_comp_bits] |= comp(1) << (bit % bi_comp_bits);
        }
        shift_right_one(d);
    }
    bi_free(d);
    normalize(quo);
    *q = quo;
    *r = rem;
}

// Schoolbook product of magnitudes into a new record, normalising after
// every row.
bigint schoolbook(bigint a, bigint b)
{
    bigint r = alloc_bi(a->num_comps + b->num_comps + 1);
    set_size(r, a->num_comps + b->num_comps + 1);
    for (int i = 0; i < a->num_comps; i++) {
        comp ai = a->comps[i];
        if (ai == 0)
            continue;
        for (int j = 0; j < b->num_comps; j++)
            r->comps[i + j] += ai * b->comps[j];
        comp carry = 0;
        for (int k = i; k < r->num_comps; k++) {
            comp v = r->comps[k] + carry;
            carry = v >> bi_comp_bits;
            r->comps[k] = v & MASK;
            if (carry == 0 && k >= i + b->num_comps)
                break;
        }
    }
    normalize(r);
    return r;
}

// The components from..from+count of a's magnitude as a new value.
bigint slice(bigint a, int from, int count)
{
    bigint r = alloc_bi(count);
    int n = std::max(0, std::min(count, a->num_comps - from));
    set_size(r, std::max(n, 1));
    for (int k = 0; k < n; k++)
        r->comps[k] = a->comps[from + k];
    normalize(r);
    return r;
}

bigint multiply_mag(bigint a, bigint b);

// Karatsuba: three half-size products in place of four.
bigint karatsuba(bigint a, bigint b)
{
    int h = (std::max(a->num_comps, b->num_comps) + 1) / 2;
    bigint a_lo = slice(a, 0, h), a_hi = slice(a, h, a->num_comps);
    bigint b_lo = slice(b, 0, h), b_hi = slice(b, h, b->num_comps);
    bigint hh = multiply_mag(a_hi, b_hi);
    bigint ll = multiply_mag(a_lo, b_lo);
    bigint sa = add_signed(a_hi, a_lo, 1);
    bigint sb = add_signed(b_hi, b_lo, 1);
    bigint mid = multiply_mag(sa, sb);
    bi_free(sa);
    bi_free(sb);
    mid = add_signed(mid, bi_copy(hh), -1);
    mid = add_signed(mid, bi_copy(ll), -1);
    shift_comps(hh, 2 * h);
    shift_comps(mid, h);
    return add_signed(add_signed(hh, mid, 1), ll, 1);
}

// Product of magnitudes (arguments kept) as a new non-negative value.
bigint multiply_mag(bigint a, bigint b)
{
    if (a->num_comps >= KARATSUBA_FROM && b->num_comps >= KARATSUBA_FROM)
        return karatsuba(a, b);
    return schoolbook(a, b);
}

} // namespace

void bi_initialize()
{
    free_list = nullptr;
    free_count = 0;
    active_count = 0;
    bigint *constants[] = {&bi_0, &bi_1, &bi_2, &bi_10, &bi_m1, &bi_maxint};
    const int values[] = {0, 1, 2, 10, -1, 0x7fffffff};
    for (int k = 0; k < 6; k++) {
        *constants[k] = int_to_bi(values[k]);
        bi_permanent(*constants[k]);
    }
    bi_minint = int_to_bi(INT32_MIN);
    bi_permanent(bi_minint);
}

void bi_terminate()
{
    for (bigint *c : {&bi_0, &bi_1, &bi_2, &bi_10, &bi_m1, &bi_maxint, &bi_minint}) {
        if (*c) {
            bi_depermanent(*c);
            bi_free(*c);
            *c = nullptr;
        }
    }
    if (active_count != 0)
        fprintf(stderr, "bi_terminate: there were %d un-freed bigints\n", active_count);
    while (free_list) {
        bigint a = free_list;
        free_list = a->next;
        explicit_bzero(a->comps, sizeof(comp) * size_t(a->max_comps));
        free(a->comps);
        free(a);
    }
    free_count = 0;
}

int bi_active_count() { return active_count; }

bigint bi_copy(bigint a)
{
    if (a->refs != bi_permanent_refs)
        a->refs++;
    return a;
}

void bi_permanent(bigint a) { a->refs = bi_permanent_refs; }

void bi_depermanent(bigint a) { a->refs = 1; }

void bi_free(bigint a)
{
    if (!a || a->refs == bi_permanent_refs)
        return;
    if (--a->refs > 0)
        return;
    explicit_bzero(a->comps, sizeof(comp) * size_t(a->max_comps));
    a->num_comps = 1;
    a->sign = 1;
    a->next = free_list;
    free_list = a;
    free_count++;
    active_count--;
}

bigint int_to_bi(int i)
{
    bigint a = alloc_bi(2);
    a->comps[0] = i;
    normalize(a);
    return a;
}

int bi_compare(bigint a, bigint b)
{
    int result;
    if (a->sign != b->sign)
        result = a->sign < b->sign ? -1 : 1;
    else
        result = a->sign * compare_mag(a, b);
    bi_free(a);
    bi_free(b);
    return result;
}

bigint bi_int_add(bigint a, int i)
{
    return bi_add(a, int_to_bi(i));
}

bigint bi_int_multiply(bigint a, int i)
{
    bigint r = own(a);
    comp factor = i < 0 ? -comp(i) : comp(i);
    for (int k = 0; k < r->num_comps; k++)
        r->comps[k] *= factor;
    if (i < 0)
        r->sign = -r->sign;
    int sign = r->sign;
    r->sign = 1;
    normalize(r);
    r->sign = mag_is_zero(r) ? 1 : sign;
    return r;
}

bigint bi_int_divide(bigint a, int i)
{
    if (i == 0)
        misuse("bi_int_divide: divide by zero");
    bigint r = own(a);
    comp d = i < 0 ? -comp(i) : comp(i), carry = 0;
    for (int k = r->num_comps - 1; k >= 0; k--) {
        comp v = carry * bi_radix + r->comps[k];
        r->comps[k] = v / d;
        carry = v % d;
    }
    int sign = i < 0 ? -r->sign : r->sign;
    r->sign = 1;
    normalize(r);
    r->sign = mag_is_zero(r) ? 1 : sign;
    return r;
}

int bi_int_rem(bigint a, int i)
{
    if (i == 0)
        misuse("bi_int_rem: divide by zero");
    comp d = i < 0 ? -comp(i) : comp(i), carry = 0;
    for (int k = a->num_comps - 1; k >= 0; k--)
        carry = (carry * bi_radix + a->comps[k]) % d;
    int result = int(a->sign * carry);
    bi_free(a);
    return result;
}

int bi_int_mod(bigint a, int m)
{
    if (m <= 0)
        misuse("bi_int_mod: zero or negative modulus");
    int r = bi_int_rem(a, m);
    return r < 0 ? r + m : r;
}

bigint bi_add(bigint a, bigint b) { return add_signed(a, b, 1); }

bigint bi_subtract(bigint a, bigint b) { return add_signed(a, b, -1); }

// Gives the product r of the magnitudes of a and b its sign, and consumes
// a and b.
static bigint signed_product(bigint r, bigint a, bigint b)
{
    r->sign = mag_is_zero(r) ? 1 : a->sign * b->sign;
    bi_free(a);
    bi_free(b);
    return r;
}

bigint bi_multiply(bigint a, bigint b)
{
    return signed_product(multiply_mag(a, b), a, b);
}

bigint bi_multiply_schoolbook(bigint a, bigint b)
{
    return signed_product(schoolbook(a, b), a, b);
}

// Truncating division that consumes a and b: the quotient takes the sign of
// a * b, the remainder the sign of a; zero is always positive.
static void divide_signed(bigint a, bigint b, bigint *q, bigint *r)
{
    if (mag_is_zero(b))
        misuse("bi_divide: divide by zero");
    divide_mag(a, b, q, r);
    (*q)->sign = mag_is_zero(*q) ? 1 : a->sign * b->sign;
    (*r)->sign = mag_is_zero(*r) ? 1 : a->sign;
    bi_free(a);
    bi_free(b);
}

bigint bi_divide(bigint a, bigint b)
{
    bigint q, r;
    divide_signed(a, b, &q, &r);
    bi_free(r);
    return q;
}

bigint bi_rem(bigint a, bigint b)
{
    bigint q, r;
    divide_signed(a, b, &q, &r);
    bi_free(q);
    return r;
}

bigint bi_mod(bigint a, bigint m)
{
    if (m->sign < 0 || mag_is_zero(m))
        misuse("bi_mod: zero or negative modulus");
    bigint r = bi_rem(a, bi_copy(m));
    if (r->sign < 0)
        return bi_add(r, m);
    bi_free(m);
    return r;
}

bigint bi_negate(bigint a)
{
    bigint r = own(a);
    if (!mag_is_zero(r))
        r->sign = -r->sign;
    return r;
}

bigint bi_half(bigint a)
{
    bigint r = own(a);
    int sign = r->sign;
    shift_right_one(r);
    r->sign = mag_is_zero(r) ? 1 : sign;
    return r;
}

bigint bi_double(bigint a)
{
    bigint r = own(a);
    int sign = r->sign;
    for (int k = 0; k < r->num_comps; k++)
        r->comps[k] <<= 1;
    r->sign = 1;
    normalize(r);
    r->sign = sign;
    return r;
}

int bi_is_odd(bigint a)
{
    int r = int(a->comps[0] & 1);
    bi_free(a);
    return r;
}

int bi_is_zero(bigint a)
{
    int r = mag_is_zero(a);
    bi_free(a);
    return r;
}

int bi_is_one(bigint a)
{
    int r = a->sign == 1 && a->num_comps == 1 && a->comps[0] == 1;
    bi_free(a);
    return r;
}

int bi_is_negative(bigint a)
{
    int r = a->sign < 0;
    bi_free(a);
    return r;
}

int bi_bits(bigint a)
{
    int r = mag_is_zero(a) ? 0 : bits_of(a);
    bi_free(a);
    return r;
}

bigint bi_power(bigint a, bigint e)
{
    if (e->sign < 0)
        misuse("bi_power: negative exponent");
    bigint result = int_to_bi(1);
    e = own(e);
    while (!mag_is_zero(e)) {
        if (e->comps[0] & 1)
            result = bi_multiply(result, bi_copy(a));
        e = bi_half(e);
        if (!mag_is_zero(e))
            a = bi_multiply(bi_copy(a), a);
    }
    bi_free(e);
    bi_free(a);
    return result;
}

bigint bi_mod_power(bigint a, bigint e, bigint m)
{
    if (e->sign < 0) {
        a = bi_mod_inverse(a, bi_copy(m));
        e = bi_negate(e);
    }
    bigint result = bi_mod(int_to_bi(1), bi_copy(m));
    a = bi_mod(a, bi_copy(m));
    e = own(e);
    while (!mag_is_zero(e)) {
        if (e->comps[0] & 1)
            result = bi_mod(bi_multiply(result, bi_copy(a)), bi_copy(m));
        e = bi_half(e);
        if (!mag_is_zero(e))
            a = bi_mod(bi_multiply(bi_copy(a), a), bi_copy(m));
    }
    bi_free(e);
    bi_free(a);
    bi_free(m);
    return result;
}

bigint bi_mod_inverse(bigint a, bigint m)
{
    bigint x, y;
    bigint g = bi_egcd(bi_copy(m), bi_mod(a, bi_copy(m)), &x, &y);
    bi_free(x);
    if (!bi_is_one(g)) {
        bi_free(y);
        bi_free(m);
        misuse("bi_mod_inverse: not relatively prime");
    }
    return bi_mod(y, m);
}

bigint bi_egcd(bigint a, bigint b, bigint *x, bigint *y)
{
    bigint old_r = a, r = b;
    bigint old_s = int_to_bi(1), s = int_to_bi(0);
    bigint old_t = int_to_bi(0), t = int_to_bi(1);
    while (!mag_is_zero(r)) {
        bigint q = bi_divide(bi_copy(old_r), bi_copy(r));
        bigint next_r = bi_subtract(old_r, bi_multiply(bi_copy(q), bi_copy(r)));
        bigint next_s = bi_subtract(old_s, bi_multiply(bi_copy(q), bi_copy(s)));
        bigint next_t = bi_subtract(old_t, bi_multiply(q, bi_copy(t)));
        old_r = r;
        r = next_r;
        old_s = s;
        s = next_s;
        old_t = t;
        t = next_t;
    }
    bi_free(r);
    bi_free(s);
    bi_free(t);
    if (old_r->sign < 0) {
        old_r = bi_negate(old_r);
        old_s = bi_negate(old_s);
        old_t = bi_negate(old_t);
    }
    *x = old_s;
    *y = old_t;
    return old_r;
}
