// Goldilocks and extension arithmetic, checked against plain 128-bit reduction and identities.
#include <gtest/gtest.h>

#include <random>

#include "kelvarin_stark/field.hpp"

namespace {

using namespace kelvarin_stark::field;

TEST(Field, multiplication_and_addition_match_wide_reduction) {
    std::mt19937_64 rng(7);
    std::vector<uint64_t> edge = {0, 1, 2, P - 1, P - 2, EPSILON, EPSILON + 1, uint64_t(1) << 63, P >> 1};
    for (int i = 0; i < 2000; ++i) edge.push_back(rng() % P);
    for (size_t i = 0; i + 1 < edge.size(); ++i) {
        // Element i meets element i from the end, so with 2009 entries the edge values at the
        // front are paired with random ones.
        uint64_t a = edge[i], b = edge[edge.size() - 1 - i];
        // Comparing the raw v also requires the result to be fully reduced below P, not merely
        // congruent.
        EXPECT_EQ((Felt(a) * Felt(b)).v, uint64_t((unsigned __int128)a * b % P));
        EXPECT_EQ((Felt(a) + Felt(b)).v, uint64_t(((unsigned __int128)a + b) % P));
        EXPECT_EQ((Felt(a) - Felt(b) + Felt(b)).v, a);
    }
}

TEST(Field, inverses_and_roots_of_unity) {
    for (uint64_t x : {uint64_t(1), uint64_t(2), uint64_t(7), P - 1, uint64_t(123456789)}) EXPECT_EQ(Felt(x) * inv(Felt(x)), Felt::one());
    // The 32nd power is one and the 16th is not, so the order is exactly 32 = 2^5.
    EXPECT_EQ(pow(root_of_unity(5), 32), Felt::one());
    EXPECT_NE(pow(root_of_unity(5), 16), Felt::one());
    Ext2 e{Felt(3), Felt(5)};
    EXPECT_EQ(e * inv(e), Ext2::one());
    // u^2 = 7.
    EXPECT_EQ(Ext2(Felt(), Felt(1)) * Ext2(Felt(), Felt(1)), Ext2(Felt(7)));
}

TEST(Field, ntt_evaluates_on_the_coset_and_intt_inverts_it) {
    std::vector<Felt> coeffs = {Felt(3), Felt(1), Felt(4), Felt(1), Felt(5), Felt(9), Felt(2), Felt(6)};
    std::vector<Felt> values = coeffs;
    ntt(values, Felt(GENERATOR));
    // Eight coefficients need a root of order 2^3. Output i is the polynomial at GENERATOR * w^i,
    // in natural order.
    Felt w = root_of_unity(3), x = Felt(GENERATOR);
    for (size_t i = 0; i < values.size(); ++i, x *= w) EXPECT_EQ(values[i], horner<Felt>(coeffs, x)) << i;
    intt(values, Felt(GENERATOR));
    EXPECT_EQ(values, coeffs);
}

}  // namespace
