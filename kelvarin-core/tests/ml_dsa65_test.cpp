#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kelvarin_core/hex.hpp"
#include "keccak_x4.hpp"
#include "kelvarin_core/json.hpp"
#include "pq/ml_dsa65.hpp"
#include "pq/ml_dsa65/packing.hpp"
#include "pq/ml_dsa65/poly.hpp"
#include "pq/ml_dsa65/sample.hpp"
#include "support/node_peer.hpp"

namespace mldsa = kelvarin_core::pq::ml_dsa65;
namespace d = kelvarin_core::pq::ml_dsa65::detail;
namespace hex = kelvarin_core::hex;
using kelvarin_core::json::Json;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes random_bytes(std::mt19937_64& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// M' for ML-DSA.Sign with context ctx: 0x00 || len(ctx) || ctx || msg.
Bytes pure_m_prime(std::span<const uint8_t> msg, std::span<const uint8_t> ctx = {}) {
    Bytes m{0x00, static_cast<uint8_t>(ctx.size())};
    m.insert(m.end(), ctx.begin(), ctx.end());
    m.insert(m.end(), msg.begin(), msg.end());
    return m;
}

const std::array<uint8_t, 32> ZERO_RND{};

Bytes sign_det(const mldsa::KeyPair& kp, std::span<const uint8_t> m_prime) {
    return mldsa::sign_internal(kp.sk, m_prime, ZERO_RND);
}

bool verify(std::span<const uint8_t> pk, std::span<const uint8_t> m_prime, std::span<const uint8_t> sig) {
    auto epk = mldsa::expand_public_key(pk);
    return epk && mldsa::verify_internal(*epk, m_prime, sig);
}

// A flipped bit at a position taken modulo the length; an empty input gains a byte instead.
Bytes flip_bit(Bytes b, size_t bit) {
    if (b.empty()) return Bytes{0};
    b[(bit / 8) % b.size()] ^= static_cast<uint8_t>(1u << (bit % 8));
    return b;
}

// FIPS 204 definitions, written out plainly, for the exhaustive checks of the fast versions.
int32_t mod_pm(int32_t r, int32_t alpha) {  // r mod± alpha, in (-alpha/2, alpha/2]
    int32_t m = ((r % alpha) + alpha) % alpha;
    return m > alpha / 2 ? m - alpha : m;
}

}  // namespace

// ---- arithmetic ----------------------------------------------------------------------------

TEST(MlDsa65Arith, decompose_matches_fips204_for_every_residue) {
    for (int32_t r = 0; r < d::Q; ++r) {
        int32_t r0 = mod_pm(r, 2 * d::GAMMA2), r1;
        if (r - r0 == d::Q - 1) {
            r1 = 0;
            r0 -= 1;
        } else {
            r1 = (r - r0) / (2 * d::GAMMA2);
        }
        int32_t a0;
        const int32_t a1 = d::decompose(a0, r);
        if (a1 != r1 || a0 != r0) FAIL() << "r=" << r << " got (" << a1 << "," << a0 << ") want (" << r1 << "," << r0 << ")";
    }
}

TEST(MlDsa65Arith, power2round_matches_fips204_for_every_residue) {
    for (int32_t r = 0; r < d::Q; ++r) {
        const int32_t r0 = mod_pm(r, 1 << d::D), r1 = (r - r0) >> d::D;
        int32_t a0;
        const int32_t a1 = d::power2round(a0, r);
        if (a1 != r1 || a0 != r0) FAIL() << "r=" << r;
    }
}

TEST(MlDsa65Arith, use_hint_recovers_high_bits) {
    // Lemma: for ||z|| <= gamma2, UseHint(MakeHint(z, r), r) = HighBits(r + z).
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000000; ++i) {
        const int32_t r = static_cast<int32_t>(rng() % d::Q);
        const int32_t z = static_cast<int32_t>(rng() % (2 * d::GAMMA2 + 1)) - d::GAMMA2;
        const int32_t rz = ((r + z) % d::Q + d::Q) % d::Q;
        const int32_t h = d::highbits(r) != d::highbits(rz);
        ASSERT_EQ(d::use_hint(r, h), d::highbits(rz)) << r << " " << z;
    }
}

TEST(MlDsa65Arith, ntt_multiplication_is_negacyclic_convolution) {
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 20; ++trial) {
        d::Poly a, b;
        for (int i = 0; i < d::N; ++i) {
            a.c[i] = static_cast<int32_t>(rng() % (2 * d::Q - 1)) - (d::Q - 1);  // |a| < q
            b.c[i] = static_cast<int32_t>(rng() % 9) - 4;
        }
        // Schoolbook product mod X^256 + 1.
        std::vector<int64_t> want(d::N, 0);
        for (int i = 0; i < d::N; ++i)
            for (int j = 0; j < d::N; ++j) {
                const int64_t p = static_cast<int64_t>(a.c[i]) * b.c[j];
                if (i + j < d::N) {
                    want[i + j] += p;
                } else {
                    want[i + j - d::N] -= p;
                }
            }
        d::Poly ah = a, bh = b, r;
        d::ntt(ah);
        d::ntt(bh);
        d::pointwise_montgomery(r, ah, bh);
        d::invntt_tomont(r);
        for (int i = 0; i < d::N; ++i) {
            ASSERT_LT(std::abs(r.c[i]), d::Q);
            ASSERT_EQ(d::freeze(r.c[i]), ((want[i] % d::Q) + d::Q) % d::Q) << "trial " << trial << " i " << i;
        }
        // NTT then inverse NTT multiplies by the Montgomery factor 2^32.
        d::Poly round = a;
        d::ntt(round);
        d::invntt_tomont(round);
        for (int i = 0; i < d::N; ++i)
            ASSERT_EQ(d::freeze(d::montgomery_reduce(round.c[i])), d::freeze(a.c[i]));
    }
}

TEST(MlDsa65Arith, sample_in_ball_has_tau_signed_ones) {
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 200; ++trial) {
        std::array<uint8_t, d::CTILDE_BYTES> ct;
        for (auto& x : ct) x = static_cast<uint8_t>(rng());
        d::Poly c;
        d::sample_in_ball(c, ct);
        int nonzero = 0;
        for (int i = 0; i < d::N; ++i) {
            ASSERT_TRUE(c.c[i] >= -1 && c.c[i] <= 1);
            nonzero += c.c[i] != 0;
        }
        EXPECT_EQ(nonzero, d::TAU);
    }
}

#if KELVARIN_MLDSA_AVX2
// The AVX2 code must give exactly the bits of the portable reference.
TEST(MlDsa65Arith, avx2_matches_portable_bit_for_bit) {
    if (!d::avx2_available()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937_64 rng(13);
    auto fill = [&](d::Poly& p, int32_t bound, int trial) {
        for (int i = 0; i < d::N; ++i) {
            p.c[i] = static_cast<int32_t>(rng() % (2 * static_cast<uint64_t>(bound) - 1)) - (bound - 1);
            if (trial % 4 == 1) p.c[i] = (i & 1) ? bound - 1 : -(bound - 1);  // extremes
        }
    };
    auto same = [](const d::Poly& x, const d::Poly& y) { return std::equal(x.c, x.c + d::N, y.c); };
    for (int trial = 0; trial < 400; ++trial) {
        d::Poly a, b, c, e, r1, r2;
        fill(a, d::Q, trial);
        fill(b, 9 * d::Q, trial);
        d::Poly x = a, y = a;
        d::portable::ntt(x);
        d::avx2::ntt(y);
        ASSERT_TRUE(same(x, y)) << "ntt, trial " << trial;
        x = a, y = a;
        d::portable::invntt_tomont(x);
        d::avx2::invntt_tomont(y);
        ASSERT_TRUE(same(x, y)) << "invntt, trial " << trial;
        d::portable::pointwise_montgomery(r1, a, b);
        d::avx2::pointwise_montgomery(r2, a, b);
        ASSERT_TRUE(same(r1, r2)) << "pointwise, trial " << trial;
        d::PolyVecL va, vb;
        for (auto& p : va) fill(p, d::Q, trial);
        for (auto& p : vb) fill(p, 9 * d::Q, trial);
        fill(c, 9 * d::Q, trial);
        fill(e, 9 * d::Q, trial);
        d::portable::pointwise_acc_montgomery(r1, va, vb);
        d::avx2::pointwise_acc_montgomery(r2, va, vb);
        ASSERT_TRUE(same(r1, r2)) << "acc, trial " << trial;
        d::portable::pointwise_acc_sub_montgomery(r1, va, vb, c, e);
        d::avx2::pointwise_acc_sub_montgomery(r2, va, vb, c, e);
        ASSERT_TRUE(same(r1, r2)) << "acc_sub, trial " << trial;
    }
}

// The signing loop's coefficient checks and verification's UseHint, on values in the ranges
// the loop gives them and at the bounds where the checks flip.
TEST(MlDsa65Arith, avx2_checks_match_portable) {
    if (!d::avx2_available()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937_64 rng(29);
    auto uniform = [&](d::Poly& p, int32_t lo, int32_t hi) {
        for (int i = 0; i < d::N; ++i) p.c[i] = lo + static_cast<int32_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
    };
    auto same = [](const d::Poly& x, const d::Poly& y) { return std::equal(x.c, x.c + d::N, y.c); };
    for (int trial = 0; trial < 400; ++trial) {
        d::Poly y, w, t, h, a1, a2, b1, b2;
        // Narrow ranges on some trials so that both verdicts of every check occur.
        const int32_t spread = trial % 3 == 0 ? d::Q - 1 : (trial % 3 == 1 ? 300 : 3000);
        uniform(y, -d::GAMMA1 + 1, d::GAMMA1);
        uniform(w, 0, d::Q - 1);
        uniform(t, -spread, spread);
        uniform(h, 0, 1);
        a1 = w, a2 = w;
        d::portable::poly_highbits(b1, a1);
        d::avx2::poly_highbits(b2, a2);
        ASSERT_TRUE(same(a1, a2) && same(b1, b2)) << "highbits, trial " << trial;
        EXPECT_EQ(d::portable::poly_make_z(a1, y, t), d::avx2::poly_make_z(a2, y, t)) << trial;
        ASSERT_TRUE(same(a1, a2)) << "make_z, trial " << trial;
        EXPECT_EQ(d::portable::poly_make_r(a1, b1, w, t), d::avx2::poly_make_r(a2, b2, w, t)) << trial;
        ASSERT_TRUE(same(a1, a2) && same(b1, b2)) << "make_r, trial " << trial;
        const d::Poly r = a1, r1 = b1;
        uint32_t hints1 = 7, hints2 = 7;
        EXPECT_EQ(d::portable::poly_make_hint(a1, hints1, r, r1, t), d::avx2::poly_make_hint(a2, hints2, r, r1, t));
        EXPECT_EQ(hints1, hints2) << trial;
        ASSERT_TRUE(same(a1, a2)) << "make_hint, trial " << trial;
        uniform(w, -d::Q + 1, d::Q - 1);
        d::portable::poly_use_hint(a1, w, h);
        d::avx2::poly_use_hint(a2, w, h);
        ASSERT_TRUE(same(a1, a2)) << "use_hint, trial " << trial;
    }
}

// Whole operations through either path give the same bytes.
TEST(MlDsa65, portable_and_avx2_paths_agree) {
    if (!d::avx2_available()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937_64 rng(17);
    for (int k = 0; k < 5; ++k) {
        const auto xi = random_bytes(rng, 32);
        const auto m = pure_m_prime(random_bytes(rng, 100));
        d::enable_avx2(false);
        kelvarin_core::keccak::enable_keccak_x4_avx2(false);
        const auto kp1 = mldsa::keygen_internal(std::span<const uint8_t, 32>(xi.data(), 32));
        const auto sig1 = sign_det(kp1, m);
        const bool ok1 = verify(kp1.pk, m, sig1);
        d::enable_avx2(true);
        kelvarin_core::keccak::enable_keccak_x4_avx2(true);
        ASSERT_TRUE(d::avx2_enabled());
        const auto kp2 = mldsa::keygen_internal(std::span<const uint8_t, 32>(xi.data(), 32));
        const auto sig2 = sign_det(kp2, m);
        EXPECT_EQ(kp1.pk, kp2.pk);
        EXPECT_EQ(kp1.sk, kp2.sk);
        EXPECT_EQ(sig1, sig2);
        EXPECT_TRUE(ok1);
        EXPECT_TRUE(verify(kp2.pk, m, sig2));
    }
}
#endif

// The batched (four-way SHAKE) samplers against one polynomial at a time, on both Keccak paths.
TEST(MlDsa65Arith, batched_expansion_matches_one_at_a_time) {
    std::mt19937_64 rng(21);
    for (bool avx2 : {false, true}) {
        kelvarin_core::keccak::enable_keccak_x4_avx2(avx2);
        for (int trial = 0; trial < 3; ++trial) {
            std::array<uint8_t, 32> rho;
            std::array<uint8_t, 64> rho_prime;
            for (auto& b : rho) b = static_cast<uint8_t>(rng());
            for (auto& b : rho_prime) b = static_cast<uint8_t>(rng());
            auto a = std::make_unique<d::Matrix>();
            d::expand_a(*a, rho);
            for (int r = 0; r < d::K; ++r)
                for (int s = 0; s < d::L; ++s) {
                    d::Poly one;
                    d::rej_ntt_poly(one, rho, static_cast<uint8_t>(s), static_cast<uint8_t>(r));
                    ASSERT_TRUE(std::equal(one.c, one.c + d::N, (*a)[r][s].c)) << r << "," << s;
                }
            d::PolyVecL s1;
            d::PolyVecK s2;
            d::expand_s(s1, s2, rho_prime);
            for (int i = 0; i < d::L + d::K; ++i) {
                d::Poly one;
                d::rej_bounded_poly(one, rho_prime, static_cast<uint16_t>(i));
                const d::Poly& got = i < d::L ? s1[i] : s2[i - d::L];
                ASSERT_TRUE(std::equal(one.c, one.c + d::N, got.c)) << i;
                for (int32_t v : got.c) ASSERT_TRUE(v >= -d::ETA && v <= d::ETA);
            }
        }
    }
    kelvarin_core::keccak::enable_keccak_x4_avx2(true);
}

// ---- keys and signatures -------------------------------------------------------------------

TEST(MlDsa65, sign_verify_round_trip_and_tampering) {
    std::mt19937_64 rng(42);
    for (int k = 0; k < 10; ++k) {
        const auto xi = random_bytes(rng, 32);
        const auto kp = mldsa::keygen_internal(std::span<const uint8_t, 32>(xi.data(), 32));
        // Keygen is a function of the seed.
        EXPECT_EQ(kp.pk, mldsa::keygen_internal(std::span<const uint8_t, 32>(xi.data(), 32)).pk);
        auto epk = mldsa::expand_public_key(kp.pk);
        ASSERT_TRUE(epk);
        for (size_t len : {0, 1, 33, 500}) {
            const auto m = pure_m_prime(random_bytes(rng, len));
            const auto rnd = random_bytes(rng, 32);
            for (const Bytes& sig : {sign_det(kp, m), mldsa::sign_internal(kp.sk, m, std::span<const uint8_t, 32>(rnd.data(), 32))}) {
                ASSERT_EQ(sig.size(), mldsa::SIGNATURE_BYTES);
                EXPECT_TRUE(mldsa::verify_internal(*epk, m, sig));
                EXPECT_FALSE(mldsa::verify_internal(*epk, flip_bit(m, rng()), sig));
                EXPECT_FALSE(mldsa::verify_internal(*epk, m, flip_bit(sig, rng() % (8 * sig.size()))));
                Bytes pk(kp.pk.begin(), kp.pk.end());
                EXPECT_FALSE(verify(flip_bit(pk, rng() % (8 * pk.size())), m, sig));
                Bytes longer = m;
                longer.push_back(0);
                EXPECT_FALSE(mldsa::verify_internal(*epk, longer, sig));
            }
        }
    }
}

TEST(MlDsa65, malformed_inputs_are_refused) {
    std::mt19937_64 rng(3);
    const auto xi = random_bytes(rng, 32);
    auto kp = mldsa::keygen_internal(std::span<const uint8_t, 32>(xi.data(), 32));
    EXPECT_EQ(mldsa::expand_public_key(std::span(kp.pk).first(mldsa::PUBLIC_KEY_BYTES - 1)), nullptr);
    Bytes longer(kp.pk.begin(), kp.pk.end());
    longer.push_back(0);
    EXPECT_EQ(mldsa::expand_public_key(longer), nullptr);
    // s1 / s2 nibbles above 2 eta do not decode: signing refuses.
    const size_t s1_offset = 2 * 32 + 64;
    for (size_t off : {s1_offset, s1_offset + 5 * 128 - 1, s1_offset + 5 * 128, s1_offset + 11 * 128 - 1}) {
        auto bad = kp.sk;
        bad[off] = 0x09;
        EXPECT_TRUE(sign_det({kp.pk, bad}, pure_m_prime({})).empty()) << off;
        bad[off] = 0x90;
        EXPECT_TRUE(sign_det({kp.pk, bad}, pure_m_prime({})).empty()) << off;
        bad[off] = 0x88;
        EXPECT_FALSE(sign_det({kp.pk, bad}, pure_m_prime({})).empty()) << off;
    }
}

// Hint encodings that HintBitUnpack must refuse, built on a valid signature.
TEST(MlDsa65, malformed_hints_are_refused) {
    std::mt19937_64 rng(9);
    const auto xi = random_bytes(rng, 32);
    const auto kp = mldsa::keygen_internal(std::span<const uint8_t, 32>(xi.data(), 32));
    auto epk = mldsa::expand_public_key(kp.pk);
    const size_t hint = d::CTILDE_BYTES + d::L * d::Z_POLY_BYTES;  // y[0..omega) then k counts
    int checked = 0;
    for (int attempt = 0; attempt < 50 && checked < 10; ++attempt) {
        const auto m = pure_m_prime(random_bytes(rng, 16));
        const auto sig = sign_det(kp, m);
        ASSERT_TRUE(mldsa::verify_internal(*epk, m, sig));
        const uint8_t* y = sig.data() + hint;
        const int total = y[d::OMEGA + d::K - 1];
        // Find a row with at least two hints for the ordering cases.
        int row = -1;
        for (int i = 0, start = 0; i < d::K; start = y[d::OMEGA + i], ++i)
            if (y[d::OMEGA + i] - start >= 2) row = i;
        std::vector<Bytes> bad;
        auto mutate = [&](auto f) {
            Bytes s = sig;
            f(s.data() + hint);
            bad.push_back(std::move(s));
        };
        mutate([&](uint8_t* h) { h[d::OMEGA + d::K - 1] = d::OMEGA + 1; });  // count above omega
        if (total < d::OMEGA) {
            mutate([&](uint8_t* h) { h[d::OMEGA - 1] = 1; });             // nonzero padding
            mutate([&](uint8_t* h) { h[total] = static_cast<uint8_t>(h[total] + 200); });
        }
        if (y[d::OMEGA] > 0) mutate([&](uint8_t* h) { h[d::OMEGA + 1] = static_cast<uint8_t>(h[d::OMEGA] - 1); });  // decreasing counts
        if (row >= 0) {
            const int start = row == 0 ? 0 : y[d::OMEGA + row - 1];
            mutate([&](uint8_t* h) { std::swap(h[start], h[start + 1]); });           // not increasing
            mutate([&](uint8_t* h) { h[start + 1] = h[start]; });                     // repeated index
        }
        for (const auto& s : bad) {
            EXPECT_FALSE(mldsa::verify_internal(*epk, m, s));
            std::array<uint8_t, d::CTILDE_BYTES> ct;
            d::PolyVecL z;
            d::PolyVecK h;
            EXPECT_FALSE(d::unpack_sig(ct, z, h, std::span<const uint8_t, d::SIG_BYTES>(s.data(), d::SIG_BYTES)));
        }
        if (row >= 0) ++checked;
    }
    EXPECT_GT(checked, 0);
}

TEST(MlDsa65, z_at_the_norm_bound_is_refused) {
    std::mt19937_64 rng(10);
    const auto xi = random_bytes(rng, 32);
    const auto kp = mldsa::keygen_internal(std::span<const uint8_t, 32>(xi.data(), 32));
    auto epk = mldsa::expand_public_key(kp.pk);
    const auto m = pure_m_prime({});
    const auto sig = sign_det(kp, m);
    std::array<uint8_t, d::CTILDE_BYTES> ct;
    d::PolyVecL z;
    d::PolyVecK h;
    ASSERT_TRUE(d::unpack_sig(ct, z, h, std::span<const uint8_t, d::SIG_BYTES>(sig.data(), d::SIG_BYTES)));
    for (const auto& p : z)
        for (int32_t v : p.c) ASSERT_LT(std::abs(v), d::GAMMA1 - d::BETA);
    for (int32_t v : {d::GAMMA1 - d::BETA, -(d::GAMMA1 - d::BETA), d::GAMMA1, -(d::GAMMA1 - 1)}) {
        auto z2 = z;
        z2[3].c[17] = v;
        Bytes s(d::SIG_BYTES);
        d::pack_sig(std::span<uint8_t, d::SIG_BYTES>(s.data(), d::SIG_BYTES), ct, z2, h);
        EXPECT_FALSE(mldsa::verify_internal(*epk, m, s)) << v;
    }
    // Packing the decoded parts again gives the signature back.
    Bytes again(d::SIG_BYTES);
    d::pack_sig(std::span<uint8_t, d::SIG_BYTES>(again.data(), d::SIG_BYTES), ct, z, h);
    EXPECT_EQ(again, sig);
}

// verify_internal on random and mutated signatures of every length: it must return (false)
// without crashing; the sanitizer build checks the memory accesses.
TEST(MlDsa65, verify_survives_random_and_mutated_signatures) {
    std::mt19937_64 rng(77);
    const auto xi = random_bytes(rng, 32);
    const auto kp = mldsa::keygen_internal(std::span<const uint8_t, 32>(xi.data(), 32));
    auto epk = mldsa::expand_public_key(kp.pk);
    const auto m = pure_m_prime(random_bytes(rng, 40));
    const auto sig = sign_det(kp, m);
    // Every length up to 4096 bytes; at the right length, random bytes.
    for (size_t len = 0; len <= 4096; ++len)
        EXPECT_FALSE(mldsa::verify_internal(*epk, m, random_bytes(rng, len))) << len;
    for (int trial = 0; trial < 200; ++trial)
        EXPECT_FALSE(mldsa::verify_internal(*epk, m, random_bytes(rng, mldsa::SIGNATURE_BYTES)));
    // Random c~ and z with a well-formed hint section (random increasing indices), so that
    // verification runs to the end.
    const size_t hint_at = d::CTILDE_BYTES + d::L * d::Z_POLY_BYTES;
    for (int trial = 0; trial < 200; ++trial) {
        Bytes s = random_bytes(rng, mldsa::SIGNATURE_BYTES);
        std::fill(s.begin() + hint_at, s.end(), 0);
        int index = 0;
        for (int i = 0; i < d::K; ++i) {
            const int count = static_cast<int>(rng() % 10);
            std::vector<uint8_t> picks;
            for (int c = 0; c < count; ++c) picks.push_back(static_cast<uint8_t>(rng()));
            std::sort(picks.begin(), picks.end());
            picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
            for (uint8_t p : picks) s[hint_at + index++] = p;
            s[hint_at + d::OMEGA + i] = static_cast<uint8_t>(index);
        }
        std::array<uint8_t, d::CTILDE_BYTES> ct;
        d::PolyVecL z;
        d::PolyVecK h;
        ASSERT_TRUE(d::unpack_sig(ct, z, h, std::span<const uint8_t, d::SIG_BYTES>(s.data(), d::SIG_BYTES)));
        EXPECT_FALSE(mldsa::verify_internal(*epk, m, s));
    }
    EXPECT_FALSE(mldsa::verify_internal(*epk, m, std::span(sig).first(mldsa::SIGNATURE_BYTES - 1)));
    Bytes longer = sig;
    longer.push_back(0);
    EXPECT_FALSE(mldsa::verify_internal(*epk, m, longer));
    const size_t hint = d::CTILDE_BYTES + d::L * d::Z_POLY_BYTES;
    int accepted = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        Bytes s = sig;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // Half the edits land in the hint bytes, where the decoding has the most cases.
            const size_t pos = rng() % 2 ? hint + rng() % (d::OMEGA + d::K) : rng() % s.size();
            s[pos] = rng() % 3 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(s[pos] ^ (1u << (rng() % 8)));
        }
        accepted += mldsa::verify_internal(*epk, m, s) ? (s == sig ? 0 : 1) : 0;
    }
    EXPECT_EQ(accepted, 0);
    // Random hint sections over a valid c~ and z.
    for (int trial = 0; trial < 3000; ++trial) {
        Bytes s = sig;
        for (size_t i = hint; i < s.size(); ++i) s[i] = static_cast<uint8_t>(rng() % (trial % 2 ? 256 : 64));
        if (s != sig) {
            EXPECT_FALSE(mldsa::verify_internal(*epk, m, s));
        }
    }
}

// ---- cross-implementation against @noble/post-quantum --------------------------------------

namespace {

Json op(std::initializer_list<std::pair<const char*, Json>> fields) {
    Json o = Json::object();
    for (const auto& [k, v] : fields) o.set(k, v);
    return o;
}

std::string hx(std::span<const uint8_t> b) { return hex::encode(b); }

}  // namespace

TEST(MlDsa65, matches_noble_post_quantum) {
    std::mt19937_64 rng(0x204);
    constexpr int SEEDS = 50;
    struct Signed {
        Bytes msg, ctx, m_prime, rnd, sig;
        bool internal = false;  // sign_internal over an arbitrary M' with rnd
    };
    struct Case {
        Bytes seed;
        mldsa::KeyPair kp;
        std::vector<Signed> sigs;
    };
    std::vector<Case> cases;
    kelvarin_core::json::List ops;
    // Mutations of ours that noble must refuse, remembered as op indices.
    std::vector<size_t> must_fail;

    for (int s = 0; s < SEEDS; ++s) {
        Case c;
        c.seed = random_bytes(rng, 32);
        if (s == 0) c.seed.assign(32, 0);
        if (s == 1) c.seed.assign(32, 0xFF);
        c.kp = mldsa::keygen_internal(std::span<const uint8_t, 32>(c.seed.data(), 32));
        for (size_t len : {size_t{0}, 1 + rng() % 64, 100 + rng() % 2000}) {
            Signed x;
            x.msg = random_bytes(rng, len);
            x.m_prime = pure_m_prime(x.msg);
            x.sig = sign_det(c.kp, x.m_prime);
            c.sigs.push_back(std::move(x));
        }
        {  // a context string
            Signed x;
            x.msg = random_bytes(rng, 1 + rng() % 100);
            x.ctx = random_bytes(rng, 1 + rng() % 255);
            x.m_prime = pure_m_prime(x.msg, x.ctx);
            x.sig = sign_det(c.kp, x.m_prime);
            c.sigs.push_back(std::move(x));
        }
        {  // Sign_internal with an arbitrary M' and a random rnd
            Signed x;
            x.internal = true;
            x.m_prime = random_bytes(rng, rng() % 300);
            x.rnd = random_bytes(rng, 32);
            x.sig = mldsa::sign_internal(c.kp.sk, x.m_prime, std::span<const uint8_t, 32>(x.rnd.data(), 32));
            c.sigs.push_back(std::move(x));
        }
        cases.push_back(std::move(c));
    }

    // Ops: per case keygen, then per signature noble's sign and noble's verify of ours (plus
    // three mutations of ours: a flipped bit in the signature, in the message, in the key).
    for (const auto& c : cases) {
        ops.push_back(op({{"op", "keygen"}, {"seed", hx(c.seed)}}));
        const std::string pk = hx(c.kp.pk), sk = hx(c.kp.sk);
        for (const auto& x : c.sigs) {
            Bytes pk_flipped(c.kp.pk.begin(), c.kp.pk.end());
            pk_flipped = flip_bit(pk_flipped, rng() % (8 * pk_flipped.size()));
            const Bytes sig_flipped = flip_bit(x.sig, rng() % (8 * x.sig.size()));
            if (x.internal) {
                ops.push_back(op({{"op", "sign_internal"}, {"sk", sk}, {"m_prime", hx(x.m_prime)}, {"rnd", hx(x.rnd)}}));
                ops.push_back(op({{"op", "verify_internal"}, {"pk", pk}, {"m_prime", hx(x.m_prime)}, {"sig", hx(x.sig)}}));
                const Bytes mp_flipped = flip_bit(x.m_prime, rng());
                for (auto [p, m, g] : {std::tuple{pk, hx(x.m_prime), hx(sig_flipped)},
                                       std::tuple{pk, hx(mp_flipped), hx(x.sig)},
                                       std::tuple{hx(pk_flipped), hx(x.m_prime), hx(x.sig)}}) {
                    must_fail.push_back(ops.size());
                    ops.push_back(op({{"op", "verify_internal"}, {"pk", p}, {"m_prime", m}, {"sig", g}}));
                }
            } else {
                auto with_ctx = [&](Json o) {
                    if (!x.ctx.empty()) o.set("ctx", hx(x.ctx));
                    return o;
                };
                ops.push_back(with_ctx(op({{"op", "sign"}, {"sk", sk}, {"msg", hx(x.msg)}})));
                ops.push_back(with_ctx(op({{"op", "verify"}, {"pk", pk}, {"msg", hx(x.msg)}, {"sig", hx(x.sig)}})));
                const Bytes msg_flipped = flip_bit(x.msg, rng());
                for (auto [p, m, g] : {std::tuple{pk, hx(x.msg), hx(sig_flipped)},
                                       std::tuple{pk, hx(msg_flipped), hx(x.sig)},
                                       std::tuple{hx(pk_flipped), hx(x.msg), hx(x.sig)}}) {
                    must_fail.push_back(ops.size());
                    ops.push_back(with_ctx(op({{"op", "verify"}, {"pk", p}, {"msg", m}, {"sig", g}})));
                }
            }
        }
    }
    const size_t op_count = ops.size();
    Json input = Json::object();
    input.set("ops", Json(std::move(ops)));
    std::string error;
    auto out = kelvarin_test::run_node_peer("kelvarin-core/tests/peers/mldsa_peer.mjs", input.canonical(), error);
    ASSERT_TRUE(out.has_value()) << error;
    auto parsed = Json::parse(*out);
    ASSERT_TRUE(parsed.has_value());
    const Json* results_json = parsed->get("results");
    ASSERT_TRUE(results_json && results_json->as_list() && results_json->as_list()->size() == op_count);
    const auto& results = *results_json->as_list();
    auto str = [&](size_t i, const char* key) -> std::string {
        const Json* v = results[i].get(key);
        if (!v || !v->as_str()) {
            const Json* e = results[i].get("error");
            ADD_FAILURE() << "op " << i << ": no " << key << (e && e->as_str() ? ": " + *e->as_str() : "");
            return {};
        }
        return *v->as_str();
    };
    auto ok = [&](size_t i) {
        const Json* v = results[i].get("ok");
        return v && v->as_bool() && *v->as_bool();
    };
    for (size_t i : must_fail) EXPECT_FALSE(ok(i)) << "noble accepted mutation op " << i;

    size_t i = 0, compared = 0;
    for (const auto& c : cases) {
        const std::string where = "seed " + hx(c.seed);
        EXPECT_EQ(str(i, "pk"), hx(c.kp.pk)) << where;
        EXPECT_EQ(str(i, "sk"), hx(c.kp.sk)) << where;
        ++i;
        auto epk = mldsa::expand_public_key(c.kp.pk);
        ASSERT_TRUE(epk);
        for (const auto& x : c.sigs) {
            const std::string noble_sig = str(i, "sig");
            EXPECT_EQ(noble_sig, hx(x.sig)) << where << " m' " << hx(x.m_prime);
            EXPECT_TRUE(ok(i + 1)) << "noble refused our signature; " << where;
            // Ours verifies noble's signature, whether or not the bytes agreed.
            auto nsig = hex::decode(noble_sig);
            ASSERT_TRUE(nsig.has_value());
            EXPECT_TRUE(mldsa::verify_internal(*epk, x.m_prime, *nsig)) << where;
            EXPECT_FALSE(mldsa::verify_internal(*epk, flip_bit(x.m_prime, rng()), *nsig)) << where;
            EXPECT_FALSE(mldsa::verify_internal(*epk, x.m_prime, flip_bit(*nsig, rng())));
            ++compared;
            i += 5;
        }
    }
    EXPECT_EQ(i, op_count);
    EXPECT_EQ(compared, size_t{SEEDS} * 5);
}
