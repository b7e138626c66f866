// The curve arithmetic and the key texts, checked against OpenSSL: the
// public point of a private number, and the shared point of two keys.
#include "keytext.h"
#include "p256.h"
#include "test_keys.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// The group order n of the curve. PointsAtInfinity needs n*G to be the point at infinity, and the
// n - 1 and n + 5 entries in private_numbers differ from it only in the last digit.
const char ORDER_HEX[] = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

// Our number as an OpenSSL number (v kept).
BIGNUM *to_bn(bigint v)
{
    // write_bits fills 32 bytes lowest byte first, while BN_bin2bn reads highest byte first, so
    // the buffer is reversed before OpenSSL sees it.
    uint8_t le[32], be[32];
    write_bits(bi_copy(v), le);
    std::reverse_copy(le, le + 32, be);
    return BN_bin2bn(be, 32, nullptr);
}

bigint from_bn(const BIGNUM *n)
{
    uint8_t be[32], le[32];
    // BN_bn2binpad pads with leading zero bytes to exactly 32. So 1 arrives as be[31] = 1 and,
    // after the reversal, as le[0] = 1, the order read_bits takes.
    BN_bn2binpad(n, be, 32);
    std::reverse_copy(be, be + 32, le);
    return read_bits(le);
}

bigint from_hex(const char *hex)
{
    // With n null, BN_hex2bn allocates the number itself, so it must be freed once it has been
    // converted.
    BIGNUM *n = nullptr;
    BN_hex2bn(&n, hex);
    bigint v = from_bn(n);
    BN_free(n);
    return v;
}

std::string hex_of(bigint v)
{
    // BN_bn2hex prints whole bytes in upper case and drops leading zero bytes. For example,
    // 0x65ACF4F7E comes out as "065ACF4F7E", which is the form the expected strings in KeyTexts
    // use.
    BIGNUM *n = to_bn(v);
    char *text = BN_bn2hex(n);
    std::string out = text;
    OPENSSL_free(text);
    BN_free(n);
    return out;
}

// Reference arithmetic on the same curve. One group and one scratch context serve every call of a
// test, and they are freed when the fixture ends.
struct Ossl {
    EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    BN_CTX *ctx = BN_CTX_new();
    ~Ossl()
    {
        BN_CTX_free(ctx);
        EC_GROUP_free(group);
    }
    // (x, y) of k*Q, Q = G when q is null; hex, upper case.
    std::pair<std::string, std::string> mul(bigint k, const point *q)
    {
        // mul takes ownership of k and frees it at the end, so callers hand it bi_copy of a number
        // they still need. EXPECT rather than ASSERT records a failed OpenSSL call and still lets
        // the resources be freed.
        BIGNUM *bk = to_bn(k);
        EC_POINT *r = EC_POINT_new(group);
        if (q) {
            EC_POINT *qp = EC_POINT_new(group);
            BIGNUM *x = to_bn(q->x), *y = to_bn(q->y);
            EXPECT_EQ(EC_POINT_set_affine_coordinates(group, qp, x, y, ctx), 1);
            EXPECT_EQ(EC_POINT_mul(group, r, nullptr, qp, bk, ctx), 1);
            BN_free(x);
            BN_free(y);
            EC_POINT_free(qp);
        } else {
            EXPECT_EQ(EC_POINT_mul(group, r, bk, nullptr, nullptr, ctx), 1);
        }
        BIGNUM *x = BN_new(), *y = BN_new();
        EXPECT_EQ(EC_POINT_get_affine_coordinates(group, r, x, y, ctx), 1);
        // The coordinates go through the same 32-byte form as hex_of, so both sides print alike.
        uint8_t bx[32], by[32];
        BN_bn2binpad(x, bx, 32);
        BN_bn2binpad(y, by, 32);
        BIGNUM *nx = BN_bin2bn(bx, 32, nullptr), *ny = BN_bin2bn(by, 32, nullptr);
        char *hx = BN_bn2hex(nx), *hy = BN_bn2hex(ny);
        std::pair<std::string, std::string> out{hx, hy};
        OPENSSL_free(hx);
        OPENSSL_free(hy);
        BN_free(nx);
        BN_free(ny);
        BN_free(x);
        BN_free(y);
        BN_free(bk);
        bi_free(k);
        EC_POINT_free(r);
        return out;
    }
};

// init_curve runs before each test and terminate_curve after it. Any text terminate_curve writes
// to stderr fails the test.
class Curve : public ::testing::Test {
protected:
    void SetUp() override { init_curve(); }
    void TearDown() override
    {
        testing::internal::CaptureStderr();
        terminate_curve();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    Ossl ossl;
};

// Private numbers: small ones, the edges of the group order, one beyond
// it, and random ones from a fixed seed.
std::vector<std::string> private_numbers()
{
    // Besides n - 1 and n + 5, 2^255 sets only the top bit. The list has 7 fixed values plus 6
    // random ones, 13 in all.
    std::vector<std::string> out = {
        "1", "2", "3", "FF",
        "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550", // n - 1
        "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632556", // n + 5
        "8000000000000000000000000000000000000000000000000000000000000000",
    };
    // A fixed seed gives the same random numbers on every run, so a failure can be repeated.
    std::mt19937_64 rng(256);
    for (int k = 0; k < 6; k++) {
        char buf[65];
        // Four 64-bit words of 16 hex digits each make 64 digits; the 65th byte holds the
        // terminator.
        snprintf(buf, sizeof buf, "%016llX%016llX%016llX%016llX", (unsigned long long)rng(),
                 (unsigned long long)rng(), (unsigned long long)rng(), (unsigned long long)rng());
        out.push_back(buf);
    }
    return out;
}

TEST_F(Curve, PublicPointOfPrivateNumberMatchesOpenSSL)
{
    for (const auto &hex : private_numbers()) {
        SCOPED_TRACE(hex);
        bigint d = from_hex(hex.c_str());
        // product consumes d on the next line, so OpenSSL gets a copy first.
        auto expected = ossl.mul(bi_copy(d), nullptr);
        point pub = product(d, generator());
        // None of these numbers is a multiple of n; n + 5 acts as 5, so none gives the point at
        // infinity.
        ASSERT_FALSE(is_infinity(pub));
        EXPECT_EQ(hex_of(pub.x), expected.first);
        EXPECT_EQ(hex_of(pub.y), expected.second);

        // Its public key text names the same point again.
        point parsed;
        ASSERT_TRUE(parse_point(public_text(pub).c_str(), &parsed));
        EXPECT_EQ(bi_compare(bi_copy(parsed.x), bi_copy(pub.x)), 0);
        EXPECT_EQ(bi_compare(bi_copy(parsed.y), bi_copy(pub.y)), 0);
        point_free(parsed);
        point_free(pub);
    }
}

TEST_F(Curve, SharedPointOfTwoKeysMatchesOpenSSL)
{
    auto numbers = private_numbers();
    // Pairs are (0,1), (2,3) … (10,11). With 13 numbers, k + 1 < 13 leaves the last one unpaired.
    for (size_t k = 0; k + 1 < numbers.size(); k += 2) {
        bigint d1 = from_hex(numbers[k].c_str()), d2 = from_hex(numbers[k + 1].c_str());
        point q1 = product(bi_copy(d1), generator());
        point q2 = product(bi_copy(d2), generator());
        // Both d1*Q2 and d2*Q1 equal d1*d2*G, so the single OpenSSL result checks both.
        auto expected = ossl.mul(bi_copy(d1), &q2);
        point s12 = product(d1, q2);
        point s21 = product(d2, q1);
        EXPECT_EQ(hex_of(s12.x), expected.first);
        EXPECT_EQ(hex_of(s12.y), expected.second);
        EXPECT_EQ(hex_of(s21.x), expected.first);
        point_free(s12);
        point_free(s21);
    }
}

TEST_F(Curve, PointsAtInfinity)
{
    // n*G and 0*G are the point at infinity; P + (-P) too; infinity adds
    // as zero.
    point none = product(from_hex(ORDER_HEX), generator());
    EXPECT_TRUE(is_infinity(none));
    point zero = product(int_to_bi(0), generator());
    EXPECT_TRUE(is_infinity(zero));
    point p = product(int_to_bi(12345), generator());
    // The negation of (x, y) is (x, p - y), which is why p + (-p) below must vanish.
    point minus = {bi_copy(p.x), bi_subtract(prime, bi_copy(p.y))};
    point sum = add_point(point_copy(p), minus);
    EXPECT_TRUE(is_infinity(sum));
    // Infinity is tried on the left here and on the right with zero below, so it adds as zero from
    // either side.
    point same = add_point(none, point_copy(p));
    EXPECT_EQ(bi_compare(bi_copy(same.x), bi_copy(p.x)), 0);
    point same2 = add_point(point_copy(p), zero);
    EXPECT_EQ(bi_compare(bi_copy(same2.y), bi_copy(p.y)), 0);
    point_free(sum);
    point_free(same);
    point_free(same2);
    point_free(p);
}

TEST_F(Curve, KeyTexts)
{
    // Digits in order of value, blanks skipped.
    bigint v = parse_bigint(" B A\t-");
    // Each character is one digit worth 6 bits. In "Zaz09+" the digits are 25, 26, 51, 52, 61 and
    // 62, which folds to 27293339518 = 0x65ACF4F7E.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(hex_of(v), "103F");   // (1*64 + 0)*64 + 63
    bi_free(v);
    bigint all = parse_bigint("Zaz09+");
    EXPECT_EQ(hex_of(all), "065ACF4F7E");
    bi_free(all);

    // Not a number: a character outside the digits, or no digit at all.
    for (const char *bad : {"", "   ", "abc/def", "AB=", "ab\ncd", "Ä"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parse_bigint(bad), nullptr);
        point p;
        EXPECT_FALSE(parse_point(bad, &p));
    }

    // A number whose x has no point, and one whose x is not below p.
    point p;
    // The search stops at the first x for which x^3 - 3x + b has no square root mod p, meaning no
    // point on the curve has that x. modular_sqrt returns null in that case.
    int x = 1;
    for (;; x++) {
        bigint root = modular_sqrt(bi_mod(bi_add(int_to_bi(x * x * x - 3 * x), b), prime));
        if (!root)
            break;
        bi_free(root);
    }
    EXPECT_EQ(decompress_point(int_to_bi(x), 0), nullptr);
    // A key text holds 2x plus a parity bit, as the flipped value below shows. So 2x and 2x + 1
    // try both parities of the pointless x, and 2p gives x = p, which is not below p.
    EXPECT_FALSE(parse_point(key_text(int_to_bi(2 * x)).c_str(), &p));
    EXPECT_FALSE(parse_point(key_text(int_to_bi(2 * x + 1)).c_str(), &p));
    EXPECT_FALSE(parse_point(key_text(bi_double(bi_copy(prime))).c_str(), &p));

    // The lowest bit picks y's parity.
    point g = generator();
    std::string text = public_text(g);
    ASSERT_TRUE(parse_point(text.c_str(), &p));
    EXPECT_EQ(bi_compare(bi_copy(p.y), g_y), 0);
    point_free(p);
    // The added bit is the opposite of g_y's parity, so the parsed point must take the other root,
    // p - g_y.
    bigint flipped = bi_add(bi_double(bi_copy(g_x)), int_to_bi(1 - bi_int_mod(bi_copy(g_y), 2)));
    ASSERT_TRUE(parse_point(key_text(flipped).c_str(), &p));
    EXPECT_EQ(bi_compare(bi_copy(p.y), bi_subtract(prime, g_y)), 0);
    point_free(p);
}

} // namespace
