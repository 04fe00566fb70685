// ML-DSA-65 key generation, signing and verification (FIPS 204 Algorithms 6, 7, 8).
#include "pq/ml_dsa65.hpp"

#include <cstring>
#include <initializer_list>
#include <memory>

#include "kelvarin_core/keccak.hpp"
#include "pq/ml_dsa65/packing.hpp"
#include "pq/ml_dsa65/poly.hpp"
#include "pq/ml_dsa65/sample.hpp"

namespace kelvarin_core::pq::ml_dsa65 {

using namespace detail;

struct ExpandedPublicKey {
    std::array<uint8_t, SEED_BYTES> rho;
    PolyVecK t1;                        // coefficients in [0, 2^10)
    PolyVecK t1_hat;                    // NTT(t1 * 2^d)
    std::array<uint8_t, CRH_BYTES> tr;  // H(pk, 64)
    Matrix a_hat;                       // ExpandA(rho)
};

namespace {

// H = SHAKE256 over the concatenation of the parts.
void shake256_parts(std::span<uint8_t> out, std::initializer_list<std::span<const uint8_t>> parts) {
    keccak::Shake h(136);
    for (auto part : parts) h.absorb(part);
    h.squeeze(out);
}

}  // namespace

namespace {

// Secret intermediates of key generation (on the heap: 40 KB), wiped in one place.
struct KeygenState {
    uint8_t seed[SEED_BYTES + 2];
    uint8_t expanded[SEED_BYTES + CRH_BYTES + SEED_BYTES];  // rho || rho' || K
    PolyVecL s1, s1_hat;
    PolyVecK s2, t, t1, t0;
    Matrix a_hat;
};

}  // namespace

KeyPair keygen_internal(std::span<const uint8_t, 32> xi) {
    KeyPair kp{};
    auto st_owner = std::make_unique_for_overwrite<KeygenState>();
    KeygenState& st = *st_owner;
    struct Wiper {
        KeygenState& s;
        ~Wiper() { wipe(s); }
    } wiper{st};

    // (rho, rho', K) <- H(xi || IntegerToBytes(k, 1) || IntegerToBytes(l, 1), 128)
    std::memcpy(st.seed, xi.data(), SEED_BYTES);
    st.seed[SEED_BYTES] = K;
    st.seed[SEED_BYTES + 1] = L;
    shake256_parts(st.expanded, {st.seed});
    const std::span<const uint8_t, SEED_BYTES> rho(st.expanded, SEED_BYTES);
    const std::span<const uint8_t, CRH_BYTES> rho_prime(st.expanded + SEED_BYTES, CRH_BYTES);
    const std::span<const uint8_t, SEED_BYTES> key(st.expanded + SEED_BYTES + CRH_BYTES, SEED_BYTES);

    // A-hat <- ExpandA(rho); (s1, s2) <- ExpandS(rho')
    expand_a(st.a_hat, rho);
    expand_s(st.s1, st.s2, rho_prime);
    st.s1_hat = st.s1;
    for (auto& p : st.s1_hat) ntt(p);
    // t <- NTT^-1(A-hat o NTT(s1)) + s2, then (t1, t0) <- Power2Round(t)
    for (int i = 0; i < K; ++i) {
        pointwise_acc_montgomery(st.t[i], st.a_hat[i], st.s1_hat);
        invntt_tomont(st.t[i]);
        poly_add(st.t[i], st.t[i], st.s2[i]);
        poly_freeze(st.t[i]);
        for (int j = 0; j < N; ++j) st.t1[i].c[j] = power2round(st.t0[i].c[j], st.t[i].c[j]);
    }
    // pk <- pkEncode(rho, t1); tr <- H(pk, 64); sk <- skEncode(rho, K, tr, s1, s2, t0)
    pack_pk(kp.pk, rho, st.t1);
    uint8_t tr[CRH_BYTES];
    shake256_parts(tr, {kp.pk});
    pack_sk(kp.sk, rho, key, tr, st.s1, st.s2, st.t0);
    return kp;
}

namespace {

// The secret state of one signing operation, kept together so that it is wiped in one place.
struct SignState {
    std::array<uint8_t, SEED_BYTES> rho;
    std::array<uint8_t, SEED_BYTES> key;
    std::array<uint8_t, CRH_BYTES> tr;
    std::array<uint8_t, CRH_BYTES> mu;
    std::array<uint8_t, CRH_BYTES> rho_pp;
    PolyVecL s1_hat;
    PolyVecK s2_hat;
    PolyVecK t0_hat;
    Matrix a_hat;
    // Per iteration.
    PolyVecL y, y_hat, z;
    PolyVecK w, w1, h;
    Poly c_hat, tmp;
    std::array<uint8_t, CRH_BYTES + K * W1_POLY_BYTES> ctilde_input;  // mu || w1Encode(w1)
    std::array<uint8_t, CTILDE_BYTES> ctilde;
};

// The loop bound that keeps kappa + r within the two bytes of ExpandMask's counter. A key from
// keygen_internal is rejected ~4/5 of the time per iteration, so the bound (13107 iterations)
// is only reached by a malformed secret key.
constexpr uint32_t KAPPA_LIMIT = 0x10000 - L;

}  // namespace

std::vector<uint8_t> sign_internal(std::span<const uint8_t, SECRET_KEY_BYTES> sk, std::span<const uint8_t> m_prime,
                                   std::span<const uint8_t, 32> rnd) {
    auto st_owner = std::make_unique_for_overwrite<SignState>();
    SignState& st = *st_owner;
    struct Wiper {
        SignState& s;
        ~Wiper() { wipe(s); }
    } wiper{st};

    if (!unpack_sk(st.rho, st.key, st.tr, st.s1_hat, st.s2_hat, st.t0_hat, sk)) return {};
    for (auto& p : st.s1_hat) ntt(p);
    for (auto& p : st.s2_hat) ntt(p);
    for (auto& p : st.t0_hat) ntt(p);
    expand_a(st.a_hat, st.rho);
    // mu <- H(tr || M', 64); rho'' <- H(K || rnd || mu, 64)
    shake256_parts(st.mu, {st.tr, m_prime});
    shake256_parts(st.rho_pp, {st.key, rnd, st.mu});
    std::memcpy(st.ctilde_input.data(), st.mu.data(), CRH_BYTES);
    const std::span<uint8_t, K * W1_POLY_BYTES> w1_encoded(st.ctilde_input.data() + CRH_BYTES, K * W1_POLY_BYTES);

    for (uint32_t kappa = 0; kappa <= KAPPA_LIMIT; kappa += L) {
        // y <- ExpandMask(rho'', kappa); w <- NTT^-1(A-hat o NTT(y)); w1 <- HighBits(w)
        expand_mask(st.y, st.rho_pp, static_cast<uint16_t>(kappa));
        st.y_hat = st.y;
        for (auto& p : st.y_hat) ntt(p);
        for (int i = 0; i < K; ++i) {
            pointwise_acc_montgomery(st.w[i], st.a_hat[i], st.y_hat);
            invntt_tomont(st.w[i]);
            poly_highbits(st.w1[i], st.w[i]);
        }
        // c~ <- H(mu || w1Encode(w1), lambda / 4); c <- SampleInBall(c~)
        pack_w1(w1_encoded, st.w1);
        shake256_parts(st.ctilde, {st.ctilde_input});
        sample_in_ball(st.c_hat, st.ctilde);
        ntt(st.c_hat);

        // The checks run over every coefficient and fold into `reject` without branching.
        // Like FIPS 204's loop (lines 23-29), the c t0 stage only runs when z and r0 pass, so
        // a rejected iteration shows which of the two stages rejected it and nothing more.
        uint32_t reject = 0;
        // z <- y + <<c s1>>; r0 <- LowBits(w - <<c s2>>); rejected when ||z|| >= gamma1 - beta
        // or ||r0|| >= gamma2 - beta.
        for (int i = 0; i < L; ++i) {
            pointwise_montgomery(st.tmp, st.c_hat, st.s1_hat[i]);
            invntt_tomont(st.tmp);
            reject |= poly_make_z(st.z[i], st.y[i], st.tmp);
        }
        for (int i = 0; i < K; ++i) {
            // st.w[i] becomes r = w - <<c s2>>, st.w1[i] becomes r1 = HighBits(r).
            pointwise_montgomery(st.tmp, st.c_hat, st.s2_hat[i]);
            invntt_tomont(st.tmp);
            reject |= poly_make_r(st.w[i], st.w1[i], st.w[i], st.tmp);
        }
        if (reject != 0) continue;
        // <<c t0>>, rejected when ||c t0|| >= gamma2; h <- MakeHint(-<<c t0>>, r + <<c t0>>),
        // which is 1 exactly when HighBits(r + <<c t0>>) != HighBits(r) = r1; rejected when
        // h has more than omega ones.
        uint32_t hints = 0;
        for (int i = 0; i < K; ++i) {
            pointwise_montgomery(st.tmp, st.c_hat, st.t0_hat[i]);
            invntt_tomont(st.tmp);
            reject |= poly_make_hint(st.h[i], hints, st.w[i], st.w1[i], st.tmp);
        }
        reject |= static_cast<uint32_t>(OMEGA - static_cast<int32_t>(hints)) >> 31;
        if (reject == 0) {
            std::vector<uint8_t> sig(SIGNATURE_BYTES);
            pack_sig(std::span<uint8_t, SIG_BYTES>(sig.data(), SIG_BYTES), st.ctilde, st.z, st.h);
            return sig;
        }
    }
    return {};
}

std::shared_ptr<const ExpandedPublicKey> expand_public_key(std::span<const uint8_t> pk) {
    if (pk.size() != PUBLIC_KEY_BYTES) return nullptr;
    const std::span<const uint8_t, PK_BYTES> pk_fixed(pk.data(), PK_BYTES);
    auto epk = std::shared_ptr<ExpandedPublicKey>(new ExpandedPublicKey);
    unpack_pk(epk->rho, epk->t1, pk_fixed);
    shake256_parts(epk->tr, {pk});
    expand_a(epk->a_hat, epk->rho);
    for (int i = 0; i < K; ++i) {
        for (int j = 0; j < N; ++j) epk->t1_hat[i].c[j] = epk->t1[i].c[j] << D;
        ntt(epk->t1_hat[i]);
    }
    return epk;
}

bool verify_internal(const ExpandedPublicKey& pk, std::span<const uint8_t> m_prime, std::span<const uint8_t> sig) {
    if (sig.size() != SIGNATURE_BYTES) return false;
    std::array<uint8_t, CTILDE_BYTES> ctilde;
    PolyVecL z;
    PolyVecK h;
    if (!unpack_sig(ctilde, z, h, std::span<const uint8_t, SIG_BYTES>(sig.data(), SIG_BYTES))) return false;
    for (const auto& p : z)
        for (int j = 0; j < N; ++j)
            if (exceeds(p.c[j], GAMMA1 - BETA)) return false;

    // mu <- H(tr || M', 64); c <- SampleInBall(c~)
    std::array<uint8_t, CRH_BYTES + K * W1_POLY_BYTES> ctilde_input;
    shake256_parts(std::span(ctilde_input.data(), CRH_BYTES), {pk.tr, m_prime});
    Poly c_hat;
    sample_in_ball(c_hat, ctilde);
    ntt(c_hat);
    // w'_approx <- NTT^-1(A-hat o NTT(z) - NTT(c) o NTT(t1 2^d)); w1' <- UseHint(h, w'_approx)
    for (auto& p : z) ntt(p);
    PolyVecK w1;
    for (int i = 0; i < K; ++i) {
        Poly w;
        pointwise_acc_sub_montgomery(w, pk.a_hat[i], z, c_hat, pk.t1_hat[i]);
        invntt_tomont(w);
        poly_use_hint(w1[i], w, h[i]);
    }
    pack_w1(std::span<uint8_t, K * W1_POLY_BYTES>(ctilde_input.data() + CRH_BYTES, K * W1_POLY_BYTES), w1);
    std::array<uint8_t, CTILDE_BYTES> ctilde2;
    shake256_parts(ctilde2, {ctilde_input});
    return ctilde == ctilde2;
}

}  // namespace kelvarin_core::pq::ml_dsa65
