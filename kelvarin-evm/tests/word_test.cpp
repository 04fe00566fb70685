// The machine word's division and 512-bit remainders against OpenSSL's big numbers, over random
// operands of every length (the add-back step of algorithm D included).
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <random>

#include "word.hpp"

using kelvarin_evm::detail::Word;
namespace d = kelvarin_evm::detail;

namespace {

Word random_word(std::mt19937_64& rng, unsigned bits) {
    Word w;
    for (auto& limb : w.w) limb = rng();
    if (bits < 256) w = d::shr(w, 256 - bits);
    // Runs of ones and zeros make the quotient estimate overshoot now and then.
    if (rng() % 4 == 0) w = d::bor(w, d::shr(Word::max(), 256 - bits / 2));
    return w;
}

BIGNUM* bn(std::span<const uint8_t> be) { return BN_bin2bn(be.data(), int(be.size()), nullptr); }

std::array<uint8_t, 32> be_of(const BIGNUM* x) {
    std::array<uint8_t, 32> out{};
    BN_bn2binpad(x, out.data(), 32);
    return out;
}

TEST(Word, DivisionAndWideRemainderAgreeWithOpenSsl) {
    std::mt19937_64 rng(7);
    BN_CTX* ctx = BN_CTX_new();
    for (int i = 0; i < 20000; ++i) {
        const Word a = random_word(rng, 1 + unsigned(rng() % 256));
        const Word b = random_word(rng, 1 + unsigned(rng() % 256));
        if (b.is_zero()) continue;
        Word q, r;
        d::divmod(a, b, q, r);
        BIGNUM *A = bn(a.be()), *B = bn(b.be()), *Q = BN_new(), *R = BN_new();
        BN_div(Q, R, A, B, ctx);
        ASSERT_EQ(q.be(), be_of(Q)) << i;
        ASSERT_EQ(r.be(), be_of(R)) << i;

        // MULMOD's path: (a * c) mod b over 512 bits.
        const Word c = random_word(rng, 1 + unsigned(rng() % 256));
        Word hi, lo;
        d::mul_wide(a, c, hi, lo);
        BIGNUM* C = bn(c.be());
        BIGNUM* P = BN_new();
        BN_mul(P, A, C, ctx);
        BN_mod(R, P, B, ctx);
        ASSERT_EQ(d::mod512(hi, lo, b).be(), be_of(R)) << i;
        for (BIGNUM* x : {A, B, Q, R, C, P}) BN_free(x);
    }
    BN_CTX_free(ctx);
    Word q, r;
    d::divmod(Word(5), Word{}, q, r);
    EXPECT_TRUE(q.is_zero() && r.is_zero());
}

}  // namespace
