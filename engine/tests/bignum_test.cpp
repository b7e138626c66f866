// Big integers against 128-bit machine arithmetic, against their own
// identities on large values, and the ownership and misuse rules.
#include "bignum.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <string>

namespace {

using i128 = __int128;

// Builds the value one byte at a time from the most significant end: 16 passes, for shifts 120
// down to 0, each multiply r by 256 and add the next byte. For -300, the magnitude 300 gives bytes
// 0x01 and 0x2c, so r goes 1, then 256 + 44 = 300, and is then negated. Each call hands r over and
// takes back the result.
bigint from_i128(i128 v)
{
    bool negative = v < 0;
    // The magnitude is negated in unsigned 128-bit arithmetic, which is defined even for the most
    // negative __int128.
    unsigned __int128 m = negative ? -(unsigned __int128)v : (unsigned __int128)v;
    bigint r = int_to_bi(0);
    for (int shift = 120; shift >= 0; shift -= 8)
        r = bi_int_add(bi_int_multiply(r, 256), int((m >> shift) & 0xff));
    // The sign is applied only at the end, so the loop works on the magnitude alone.
    return negative ? bi_negate(r) : r;
}

// Reads a value without consuming it; it must fit in 127 bits.
i128 to_i128(bigint a)
{
    // Horner's rule over the components in base bi_radix.
    i128 v = 0;
    // Components are stored least significant first, so the walk starts at the top index.
    for (int k = a->num_comps - 1; k >= 0; k--)
        v = v * bi_radix + a->comps[k];
    // Multiplying by sign works because sign is ±1 and the components hold the magnitude.
    return a->sign * v;
}

// For results the test owns: reads the value, then releases it so TearDown finds nothing left
// over.
i128 take(bigint a)
{
    i128 v = to_i128(a);
    bi_free(a);
    return v;
}

// Every value in normal form: components in range, no leading zero, zero
// positive.
void expect_normal(bigint a)
{
    // Even zero has one component.
    ASSERT_GE(a->num_comps, 1);
    for (int k = 0; k < a->num_comps; k++) {
        EXPECT_GE(a->comps[k], 0);
        EXPECT_LT(a->comps[k], bi_radix);
    }
    // A leading zero is looked for only above the lowest component, so the single component of
    // zero may be 0.
    if (a->num_comps > 1) {
        EXPECT_NE(a->comps[a->num_comps - 1], 0);
    } else if (a->comps[0] == 0) {
        EXPECT_EQ(a->sign, 1);
    }
}

// SetUp and TearDown bracket each test with bi_initialize and bi_terminate. Any value still held
// at the end makes bi_terminate write to stderr, and TearDown catches that.
class Bignum : public ::testing::Test {
protected:
    void SetUp() override { bi_initialize(); }
    void TearDown() override
    {
        // Capture starts before bi_terminate so its report lands in the compared string.
        testing::internal::CaptureStderr();
        bi_terminate();
        // Every test releases what it makes.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
};

// A random value of up to `bits` bits (at least 1) with a random sign.
bigint random_big(std::mt19937_64 &rng, int bits)
{
    // Adds 16 random bits per pass, with one pass for each started 16 of bits; 64 takes 4 passes.
    bigint r = int_to_bi(0);
    for (int k = 0; k < bits; k += 16)
        r = bi_int_add(bi_int_multiply(r, 65536), int(rng() & 0xffff));
    // Adding 1 keeps the value nonzero, so it can serve as a divisor.
    r = bi_int_add(r, 1);
    return (rng() & 1) ? bi_negate(r) : r;
}

// A positive value of exactly n components.
bigint random_comps(std::mt19937_64 &rng, int n)
{
    // The leading value is 1..0x7fffffff, never 0, so the top component is nonzero.
    bigint r = int_to_bi(int(rng() % 0x7fffffff) + 1);
    // Each further pass shifts by 16 and then 15 bits, 31 bits in all. The asserts in
    // FastProductEqualsSchoolbookProduct count one component per pass.
    for (int k = 1; k < n; k++) {
        r = bi_int_add(bi_int_multiply(r, 65536), int(rng() & 0xffff));
        r = bi_int_add(bi_int_multiply(r, 32768), int(rng() & 0x7fff));
    }
    return r;
}

// Every ordered pair of values is checked against __int128 arithmetic. Each operand is rebuilt for
// each call because the operations take their arguments over.
TEST_F(Bignum, ArithmeticMatchesMachineIntegers)
{
    const i128 big = (i128)1 << 100;
    // Covers zero, ±1, the 32-bit limits and their neighbours, and values near 2^62 and 2^100, so
    // operands span one to several components.
    const i128 values[] = {0, 1, -1, 2, 7, -7, 0x7fffffff, -0x7fffffffLL - 1, 0x80000000LL,
                           (i128)1 << 62, -((i128)1 << 62) + 12345, big / 3, -big / 7,
                           (i128)0x123456789abcdefLL * 4099};
    for (i128 a : values) {
        for (i128 c : values) {
            SCOPED_TRACE(std::to_string((long long)a) + " " + std::to_string((long long)c));
            EXPECT_EQ(take(bi_add(from_i128(a), from_i128(c))), a + c);
            EXPECT_EQ(take(bi_subtract(from_i128(a), from_i128(c))), a - c);
            // The expected sign of (a > c) - (a < c) is -1, 0 or 1.
            EXPECT_EQ(bi_compare(from_i128(a), from_i128(c)), (a > c) - (a < c));
            // Products are checked only when both magnitudes are below 2^63, so a * c stays below
            // 2^126 and fits in __int128.
            if ((a < 0 ? -a : a) < ((i128)1 << 63) && (c < 0 ? -c : c) < ((i128)1 << 63)) {
                EXPECT_EQ(take(bi_multiply(from_i128(a), from_i128(c))), a * c);
            }
            if (c != 0) {
                // bi_divide and bi_rem must truncate toward zero as C++ does: -7 / 2 = -3 and -7 %
                // 2 = -1.
                EXPECT_EQ(take(bi_divide(from_i128(a), from_i128(c))), a / c);
                EXPECT_EQ(take(bi_rem(from_i128(a), from_i128(c))), a % c);
            }
            if (c > 0) {
                // bi_mod is the nonnegative residue: for a = -7 and c = 2, % gives -1, and -1 + 2
                // = 1.
                i128 m = a % c;
                EXPECT_EQ(take(bi_mod(from_i128(a), from_i128(c))), m < 0 ? m + c : m);
            }
        }
        EXPECT_EQ(take(bi_negate(from_i128(a))), -a);
        EXPECT_EQ(take(bi_double(from_i128(a))), 2 * a);
        // bi_half also rounds toward zero: -7 gives -3.
        EXPECT_EQ(take(bi_half(from_i128(a))), a / 2);
        EXPECT_EQ(bi_is_odd(from_i128(a)), int(a % 2 != 0));
        EXPECT_EQ(bi_is_negative(from_i128(a)), int(a < 0));
        EXPECT_EQ(bi_is_zero(from_i128(a)), int(a == 0));
        EXPECT_EQ(bi_is_one(from_i128(a)), int(a == 1));
        int bits = 0;
        for (i128 m = a < 0 ? -a : a; m; m >>= 1)
            bits++;
        // bits is the bit length of |a|, 0 for zero and 3 for ±7.
        EXPECT_EQ(bi_bits(from_i128(a)), bits);
    }
}

TEST_F(Bignum, SmallIntegerOperandsMatchMachineIntegers)
{
    const i128 values[] = {0, 5, -5, 0x7fffffff, -((i128)1 << 80) - 3, ((i128)1 << 95) + 77};
    // INT32_MIN and 0x7fffffff test the int operand at both ends of its range.
    const int ints[] = {1, -1, 3, -3, 256, 0x7fffffff, INT32_MIN};
    for (i128 a : values) {
        for (int i : ints) {
            SCOPED_TRACE(std::to_string((long long)a) + " " + std::to_string(i));
            EXPECT_EQ(take(bi_int_add(from_i128(a), i)), a + i);
            EXPECT_EQ(take(bi_int_multiply(from_i128(a), i)), a * i);
            EXPECT_EQ(take(bi_int_divide(from_i128(a), i)), a / i);
            // bi_int_rem returns a plain int, so there is no take.
            EXPECT_EQ(bi_int_rem(from_i128(a), i), (int)(a % i));
            if (i > 0) {
                i128 m = a % i;
                EXPECT_EQ(bi_int_mod(from_i128(a), i), (int)(m < 0 ? m + i : m));
            }
        }
    }
    // A bigint made from INT32_MIN must hold its full magnitude of 2^31.
    EXPECT_EQ(take(int_to_bi(INT32_MIN)), (i128)INT32_MIN);
    // bi_minint and bi_maxint are read but not released.
    EXPECT_EQ(to_i128(bi_minint), -((i128)1 << 31));
    EXPECT_EQ(to_i128(bi_maxint), ((i128)1 << 31) - 1);
}

TEST_F(Bignum, DivisionAndProductsOfLargeValuesKeepTheirIdentities)
{
    // A fixed seed makes each of the 60 rounds repeat from run to run.
    std::mt19937_64 rng(2024);
    for (int round = 0; round < 60; round++) {
        // Dividends of 64..1263 bits and divisors of 40..739 bits give quotients and remainders of
        // many lengths.
        int abits = 64 + int(rng() % 1200), cbits = 40 + int(rng() % 700);
        bigint a = random_big(rng, abits), c = random_big(rng, cbits);
        // a = (a / c) * c + a rem c, with |rem| < |c| and the sign of a.
        bigint q = bi_divide(bi_copy(a), bi_copy(c));
        // Copies are passed so that a and c live on for the later checks.
        bigint r = bi_rem(bi_copy(a), bi_copy(c));
        expect_normal(q);
        expect_normal(r);
        // bi_is_zero takes its argument over, so it gets a copy and r stays usable.
        if (!bi_is_zero(bi_copy(r))) {
            EXPECT_EQ(r->sign, a->sign);
        }
        // The absolute values are made as new references, so they can be consumed independently of
        // r and c.
        bigint abs_r = r->sign < 0 ? bi_negate(bi_copy(r)) : bi_copy(r);
        bigint abs_c = c->sign < 0 ? bi_negate(bi_copy(c)) : bi_copy(c);
        EXPECT_LT(bi_compare(abs_r, bi_copy(abs_c)), 0);
        // This call takes over q, a copy of c, and r. What remains of this round is a, c, abs_c
        // and the values made below.
        EXPECT_EQ(bi_compare(bi_add(bi_multiply(q, bi_copy(c)), r), bi_copy(a)), 0);
        // mod lies in 0..|c|-1 and differs from a by a multiple of c.
        bigint m = bi_mod(bi_copy(a), bi_copy(abs_c));
        // m is tested through copies because the subtraction below consumes it.
        EXPECT_FALSE(bi_is_negative(bi_copy(m)));
        EXPECT_LT(bi_compare(bi_copy(m), bi_copy(abs_c)), 0);
        // The last use of abs_c takes it over.
        EXPECT_TRUE(bi_is_zero(bi_rem(bi_subtract(bi_copy(a), m), abs_c)));
        // (a + c)^2 = a^2 + 2ac + c^2 exercises products of every size.
        bigint lhs = bi_power(bi_add(bi_copy(a), bi_copy(c)), int_to_bi(2));
        // Each side is formed from its own copies, and the compare below consumes both sides.
        bigint rhs = bi_add(bi_add(bi_multiply(bi_copy(a), bi_copy(a)),
                                   bi_double(bi_multiply(bi_copy(a), bi_copy(c)))),
                            bi_multiply(bi_copy(c), bi_copy(c)));
        EXPECT_EQ(bi_compare(lhs, rhs), 0);
        // a and c are the last values held in the round.
        bi_free(a);
        bi_free(c);
    }
}

TEST_F(Bignum, FastProductEqualsSchoolbookProduct)
{
    std::mt19937_64 rng(7);
    // 11 components stay schoolbook; 12 and more take the fast path, also
    // with operands of unequal length.
    const int sizes[][2] = {{11, 11}, {12, 12}, {12, 30}, {40, 13}, {64, 64}, {100, 57}};
    for (auto &size : sizes) {
        // a is positive and c negative, so the sign of the product is checked as well.
        bigint a = random_comps(rng, size[0]);
        bigint c = bi_negate(random_comps(rng, size[1]));
        ASSERT_EQ(a->num_comps, size[0]);
        ASSERT_EQ(c->num_comps, size[1]);
        bigint fast = bi_multiply(bi_copy(a), bi_copy(c));
        // The schoolbook product takes over a and c. The fast product was given copies.
        bigint slow = bi_multiply_schoolbook(a, c);
        expect_normal(fast);
        // Both products are released by the compare.
        EXPECT_EQ(bi_compare(fast, slow), 0) << size[0] << "x" << size[1];
    }
}

TEST_F(Bignum, PowersInversesAndEuclid)
{
    // 3^40 is 12157665459056928801.
    EXPECT_EQ(take(bi_power(int_to_bi(3), int_to_bi(40))), (i128)12157665459056928801ULL);
    EXPECT_EQ(take(bi_power(int_to_bi(-2), int_to_bi(101))), -((i128)1 << 101));
    EXPECT_EQ(take(bi_power(int_to_bi(5), int_to_bi(0))), 1);
    // 4^13 mod 497 is 445.
    EXPECT_EQ(take(bi_mod_power(int_to_bi(4), int_to_bi(13), int_to_bi(497))), 445);
    // A negative exponent inverts: 3 * 4 = 12 = 1 mod 11, so 3^-2 = 4^2 = 5.
    EXPECT_EQ(take(bi_mod_power(int_to_bi(3), int_to_bi(-2), int_to_bi(11))), 5);
    EXPECT_EQ(take(bi_mod_inverse(int_to_bi(3), int_to_bi(11))), 4);
    EXPECT_EQ(take(bi_mod_inverse(int_to_bi(-3), int_to_bi(11))), 7);

    // Fermat on a large prime: 2^127 - 1.
    bigint p = bi_int_add(bi_power(int_to_bi(2), int_to_bi(127)), -1);
    // With p = 2^127 - 1 prime, every nonzero residue has an inverse.
    std::mt19937_64 rng(11);
    for (int round = 0; round < 5; round++) {
        // The random value is reduced into 0..p-1 first.
        bigint a = bi_mod(random_big(rng, 200), bi_copy(p));
        // Zero has no inverse, so that round is skipped.
        if (bi_is_zero(bi_copy(a))) {
            bi_free(a);
            continue;
        }
        bigint inv = bi_mod_inverse(bi_copy(a), bi_copy(p));
        EXPECT_TRUE(bi_is_one(bi_mod(bi_multiply(bi_copy(a), bi_copy(inv)), bi_copy(p))));
        // By Fermat, a^(p-2) mod p equals the inverse of a.
        bigint fermat = bi_mod_power(bi_copy(a), bi_int_add(bi_copy(p), -2), bi_copy(p));
        EXPECT_EQ(bi_compare(fermat, inv), 0);
        bigint x, y;
        // bi_egcd returns gcd(a, p) and fills x and y so that a·x + p·y equals it.
        bigint g = bi_egcd(bi_copy(a), bi_copy(p), &x, &y);
        EXPECT_TRUE(bi_is_one(g));
        // This call takes over a, x and y, and the result is consumed by bi_is_one, so nothing
        // from the round is left.
        bigint combo = bi_add(bi_multiply(a, x), bi_multiply(bi_copy(p), y));
        EXPECT_TRUE(bi_is_one(combo));
    }
    bi_free(p);
    bigint x, y;
    // gcd(240, 46) = 2.
    EXPECT_EQ(take(bi_egcd(int_to_bi(240), int_to_bi(46), &x, &y)), 2);
    // x and y are read without release and then freed by hand.
    EXPECT_EQ(240 * to_i128(x) + 46 * to_i128(y), 2);
    bi_free(x);
    bi_free(y);
}

TEST_F(Bignum, OwnershipAndRecords)
{
    // Comparing a value with itself releases both references.
    bigint a = int_to_bi(99);
    // bi_active_count counts records, not references.
    int before = bi_active_count();
    // After the copy, one record has two references. The compare drops both, so the record goes
    // and the count falls by 1.
    EXPECT_EQ(bi_compare(bi_copy(a), a), 0);
    EXPECT_EQ(bi_active_count(), before - 1);

    // Zero from a subtraction of equal values: sign 1, one component.
    bigint big = bi_power(int_to_bi(7), int_to_bi(90));
    // The double negation yields a second record equal to big, so the subtraction really compares
    // two values.
    bigint zero = bi_subtract(bi_copy(big), bi_negate(bi_negate(bi_copy(big))));
    EXPECT_EQ(zero->sign, 1);
    EXPECT_EQ(zero->num_comps, 1);
    EXPECT_EQ(zero->comps[0], 0);
    bi_free(zero);
    // Adding -big to big is zero too and must come out with sign 1. This call consumes big.
    bigint negzero = bi_add(bi_negate(bi_copy(big)), big);
    EXPECT_EQ(negzero->sign, 1);
    EXPECT_EQ(negzero->num_comps, 1);
    bi_free(negzero);

    // A value shared by two holders is not changed under the other.
    bigint shared = int_to_bi(10);
    // Adding to a value with two holders must make a new record and leave shared at 10.
    bigint other = bi_int_add(bi_copy(shared), 5);
    EXPECT_EQ(to_i128(shared), 10);
    EXPECT_EQ(take(other), 15);
    bi_free(shared);

    // Permanent values survive copying and releasing, and any use.
    bi_free(bi_copy(bi_10));
    // Releasing a permanent value, even more often than it was copied, leaves its refs at
    // bi_permanent_refs.
    bi_free(bi_10);
    EXPECT_EQ(bi_10->refs, bi_permanent_refs);
    // The same permanent value can be passed as both arguments without copying.
    EXPECT_EQ(take(bi_add(bi_10, bi_10)), 20);
    EXPECT_EQ(to_i128(bi_10), 10);
    EXPECT_EQ(bi_10->refs, bi_permanent_refs);

    // Released records are reused, so making and dropping costs no memory.
    bigint t = int_to_bi(1);
    // record keeps only the address, for comparison after the release.
    bigint record = t;
    bi_free(t);
    bigint again = int_to_bi(2);
    // The next allocation takes the record just released.
    EXPECT_EQ(again, record);
    bi_free(again);
}

TEST_F(Bignum, TerminateReportsValuesStillInUse)
{
    bigint leaked = int_to_bi(5);
    // The operands 5 and 6 are consumed, so two values remain held: 5 and the product.
    bigint leaked2 = bi_multiply(int_to_bi(5), int_to_bi(6));
    testing::internal::CaptureStderr();
    bi_terminate();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bi_terminate: there were 2 un-freed bigints\n");
    // The leaked records and their components are freed with free() after the report, so that
    // memory is not lost.
    free(leaked->comps);
    free(leaked);
    free(leaked2->comps);
    free(leaked2);
    // TearDown calls bi_terminate again, so the library must be set up once more.
    bi_initialize();   // for TearDown
}

using BignumDeathTest = Bignum;

TEST_F(BignumDeathTest, MisuseStopsTheProcess)
{
    // The tests after this one keep the style they were given.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The "threadsafe" style re-executes the test binary for each death test. The saved style is
    // put back at the end.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *message;
        void (*run)();
    } cases[] = {
        {"bi_int_divide: divide by zero", [] { bi_free(bi_int_divide(int_to_bi(4), 0)); }},
        {"bi_int_rem: divide by zero", [] { bi_int_rem(int_to_bi(4), 0); }},
        {"bi_divide: divide by zero", [] { bi_free(bi_divide(int_to_bi(4), int_to_bi(0))); }},
        {"bi_mod: zero or negative modulus", [] { bi_free(bi_mod(int_to_bi(4), int_to_bi(-3))); }},
        {"bi_int_mod: zero or negative modulus", [] { bi_int_mod(int_to_bi(4), 0); }},
        {"bi_power: negative exponent", [] { bi_free(bi_power(int_to_bi(4), int_to_bi(-1))); }},
        {"bi_mod_inverse: not relatively prime", [] { bi_free(bi_mod_inverse(int_to_bi(4), int_to_bi(6))); }},
    };
    // Each misuse must end the process with SIGFPE and print its message to stderr.
    for (auto &c : cases)
        EXPECT_EXIT(c.run(), testing::KilledBySignal(SIGFPE), c.message);
    // Restores the death-test style saved at the start of this test.
    GTEST_FLAG_SET(death_test_style, style);
}

} // namespace
