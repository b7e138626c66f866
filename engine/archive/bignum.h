// Arbitrary-precision signed integers for the curve arithmetic of archive
// encryption.
//
// Ownership: every operation consumes the references it is given and
// returns a new one, so expressions nest without temporaries. A caller
// that still needs a value passes bi_copy() of it. Permanent values are
// never consumed. The module lives between bi_initialize and bi_terminate.
#pragma once

#include <cstdint>

typedef int64_t comp;

struct _real_bigint {
    int refs;               // references; bi_permanent_refs marks a permanent value
    _real_bigint *next;     // link of the free list
    int num_comps;          // components in use, at least 1
    int max_comps;          // components allocated
    int sign;               // 1 or -1; zero has sign 1
    comp *comps;            // magnitude in base 2^31, least significant first
};
typedef _real_bigint *bigint;

constexpr int bi_permanent_refs = 123456789;
constexpr comp bi_radix = comp(1) << 31;
constexpr comp bi_radix_o2 = comp(1) << 30;
constexpr int bi_comp_bits = 31;

extern bigint bi_0, bi_1, bi_2, bi_10, bi_m1, bi_maxint, bi_minint;

void bi_initialize();
void bi_terminate();
int bi_active_count();      // records in use (for leak checks)

bigint bi_copy(bigint a);
void bi_permanent(bigint a);
void bi_depermanent(bigint a);
void bi_free(bigint a);

bigint int_to_bi(int i);
int bi_compare(bigint a, bigint b);

bigint bi_int_add(bigint a, int i);
bigint bi_int_multiply(bigint a, int i);
bigint bi_int_divide(bigint a, int i);
int bi_int_rem(bigint a, int i);
int bi_int_mod(bigint a, int m);

bigint bi_add(bigint a, bigint b);
bigint bi_subtract(bigint a, bigint b);
bigint bi_multiply(bigint a, bigint b);
bigint bi_divide(bigint a, bigint b);
bigint bi_rem(bigint a, bigint b);
bigint bi_mod(bigint a, bigint m);
bigint bi_negate(bigint a);
bigint bi_half(bigint a);
bigint bi_double(bigint a);

int bi_is_odd(bigint a);
int bi_is_zero(bigint a);
int bi_is_one(bigint a);
int bi_is_negative(bigint a);
int bi_bits(bigint a);

bigint bi_power(bigint a, bigint e);
bigint bi_mod_power(bigint a, bigint e, bigint m);
bigint bi_mod_inverse(bigint a, bigint m);
bigint bi_egcd(bigint a, bigint b, bigint *x, bigint *y);

// The schoolbook product, whatever the sizes; the fast product must agree.
bigint bi_multiply_schoolbook(bigint a, bigint b);
