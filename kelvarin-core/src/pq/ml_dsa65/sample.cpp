// Pseudorandom sampling for ML-DSA-65 (FIPS 204 section 7.3).
#include "pq/ml_dsa65/sample.hpp"

#include <algorithm>
#include <bit>

#include "pq/ml_dsa65/poly.hpp"

#include "keccak_x4.hpp"
#if KELVARIN_MLDSA_AVX2
#include <immintrin.h>
#endif
#include "kelvarin_core/keccak.hpp"

namespace kelvarin_core::pq::ml_dsa65::detail {

using keccak::Shake;
using keccak::ShakeX4;

namespace {

constexpr size_t SHAKE128_RATE = 168;
constexpr size_t SHAKE256_RATE = 136;

// RejNTTPoly: five SHAKE128 blocks give 256 coefficients with probability ~1 - 2^-75.
constexpr size_t UNIFORM_BLOCKS = 5;
// RejBoundedPoly: two SHAKE256 blocks (544 nibbles, 9/16 of them kept) mostly suffice.
constexpr size_t ETA_BLOCKS = 2;
// ExpandMask: 640 bytes, within five SHAKE256 blocks.
constexpr size_t MASK_BLOCKS = (Z_POLY_BYTES + SHAKE256_RATE - 1) / SHAKE256_RATE;

// 0, 1, ..., 255 as bytes: comparing against it lets the scans in sample_in_ball run on
// 16 byte lanes at a time.
constexpr std::array<uint8_t, N> BYTE_INDEX = [] {
    std::array<uint8_t, N> a{};
    for (int i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(i);
    return a;
}();

// CoeffFromThreeBytes (Algorithm 14) over a stretch of the XOF stream: 23 bits, kept when
// below q. Returns the new count of coefficients. RejNTTPoly reads the stream 3 bytes at a
// time and a block (168 bytes) holds whole triples, so it can be parsed a block at a time.
int parse_uniform_scalar(Poly& a, int ctr, const uint8_t* buf, size_t len) {
    for (size_t pos = 0; ctr < N && pos + 3 <= len; pos += 3) {
        const int32_t t = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7F) << 16);
        if (t < Q) a.c[ctr++] = t;
    }
    return ctr;
}

#if KELVARIN_MLDSA_AVX2
// For each 8-bit mask of kept lanes, the kept lanes' indices in order (the rest 0): one
// permutation packs the kept values to the front. The stream parsed here (A-hat) is public.
constexpr std::array<uint64_t, 256> PACK_INDEX = [] {
    std::array<uint64_t, 256> t{};
    for (int m = 0; m < 256; ++m) {
        int k = 0;
        for (int i = 0; i < 8; ++i)
            if (m >> i & 1) t[m] |= static_cast<uint64_t>(i) << (8 * k++);
    }
    return t;
}();

// Eight triples (24 bytes) a step, read through 32-byte loads; the tail and the last few
// coefficients go through the scalar loop.
__attribute__((target("avx2"))) int parse_uniform_avx2(Poly& a, int ctr, const uint8_t* buf, size_t len) {
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                            4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    const __m256i mask23 = _mm256_set1_epi32(0x7FFFFF), q = _mm256_set1_epi32(Q);
    size_t pos = 0;
    for (; ctr <= N - 8 && pos + 32 <= len; pos += 24) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + pos));
        v = _mm256_permute4x64_epi64(v, 0x94);  // 64-bit quarters 0, 1, 1, 2
        v = _mm256_and_si256(_mm256_shuffle_epi8(v, spread), mask23);
        const __m256i good = _mm256_cmpgt_epi32(q, v);
        const unsigned m = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(good)));
        const __m256i idx = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(PACK_INDEX[m])));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(a.c + ctr), _mm256_permutevar8x32_epi32(v, idx));
        ctr += std::popcount(m);
    }
    return parse_uniform_scalar(a, ctr, buf + pos, len - pos);
}
#endif

int parse_uniform(Poly& a, int ctr, const uint8_t* buf, size_t len) {
#if KELVARIN_MLDSA_AVX2
    if (avx2_enabled()) return parse_uniform_avx2(a, ctr, buf, len);
#endif
    return parse_uniform_scalar(a, ctr, buf, len);
}

// CoeffFromHalfByte (Algorithm 15) for eta = 4 over a stretch of the stream, low nibble first:
// a nibble b < 9 gives 4 - b. The value is written unconditionally and the count advanced by
// the comparison, so the loop does not branch on the (secret) stream except to stop; the
// rejections only tell which nibbles were >= 9. tmp has room for one write past N.
uint32_t parse_eta(int32_t (&tmp)[N + 1], uint32_t ctr, const uint8_t* buf, size_t len) {
    for (size_t pos = 0; ctr < N && pos < len; ++pos) {
        const uint32_t z0 = buf[pos] & 15, z1 = buf[pos] >> 4;
        tmp[ctr] = 4 - static_cast<int32_t>(z0);
        ctr += static_cast<uint32_t>(z0 < 9);
        tmp[ctr] = 4 - static_cast<int32_t>(z1);
        ctr += static_cast<uint32_t>(z1 < 9) & static_cast<uint32_t>(ctr < N);
    }
    return ctr;
}

// BitUnpack(v, gamma1 - 1, gamma1) of 640 bytes: 20-bit fields b, y = gamma1 - b.
void unpack_mask(Poly& y, const uint8_t* buf) {
    for (int i = 0; i < N / 2; ++i) {
        const uint8_t* p = buf + 5 * i;
        const int32_t b0 = p[0] | (p[1] << 8) | ((p[2] & 0x0F) << 16);
        const int32_t b1 = (p[2] >> 4) | (p[3] << 4) | (p[4] << 12);
        y.c[2 * i] = GAMMA1 - b0;
        y.c[2 * i + 1] = GAMMA1 - b1;
    }
}

}  // namespace

void rej_ntt_poly(Poly& a, std::span<const uint8_t, SEED_BYTES> rho, uint8_t s, uint8_t r) {
    uint8_t seed[SEED_BYTES + 2];
    std::memcpy(seed, rho.data(), SEED_BYTES);
    seed[SEED_BYTES] = s;
    seed[SEED_BYTES + 1] = r;
    Shake g(SHAKE128_RATE);
    g.absorb(seed);
    uint8_t buf[UNIFORM_BLOCKS * SHAKE128_RATE];
    g.squeeze(buf);
    int ctr = parse_uniform(a, 0, buf, sizeof(buf));
    while (ctr < N) {
        g.squeeze(std::span(buf, SHAKE128_RATE));
        ctr = parse_uniform(a, ctr, buf, SHAKE128_RATE);
    }
}

// The 30 polynomials go through four-way SHAKE128 in batches of four (the last one of two).
void expand_a(Matrix& a, std::span<const uint8_t, SEED_BYTES> rho) {
    constexpr int TOTAL = K * L;
    for (int first = 0; first < TOTAL; first += 4) {
        const int active = std::min(4, TOTAL - first);
        uint8_t seeds[4][SEED_BYTES + 2];
        Poly* polys[4];
        std::array<const uint8_t*, 4> in{};
        for (int j = 0; j < 4; ++j) {
            const int idx = first + std::min(j, active - 1);
            const int r = idx / L, s = idx % L;
            std::memcpy(seeds[j], rho.data(), SEED_BYTES);
            seeds[j][SEED_BYTES] = static_cast<uint8_t>(s);
            seeds[j][SEED_BYTES + 1] = static_cast<uint8_t>(r);
            polys[j] = &a[r][s];
            in[j] = seeds[j];
        }
        ShakeX4 g(SHAKE128_RATE, in, sizeof(seeds[0]), active);
        alignas(32) uint8_t buf[4][UNIFORM_BLOCKS * SHAKE128_RATE];
        g.squeeze_blocks({buf[0], buf[1], buf[2], buf[3]}, UNIFORM_BLOCKS);
        int ctr[4] = {N, N, N, N};
        bool more = false;
        for (int j = 0; j < active; ++j) {
            ctr[j] = parse_uniform(*polys[j], 0, buf[j], sizeof(buf[j]));
            more |= ctr[j] < N;
        }
        while (more) {
            g.squeeze_blocks({buf[0], buf[1], buf[2], buf[3]}, 1);
            more = false;
            for (int j = 0; j < active; ++j) {
                if (ctr[j] < N) ctr[j] = parse_uniform(*polys[j], ctr[j], buf[j], SHAKE128_RATE);
                more |= ctr[j] < N;
            }
        }
    }
}

void rej_bounded_poly(Poly& a, std::span<const uint8_t, CRH_BYTES> rho_prime, uint16_t nonce) {
    uint8_t seed[CRH_BYTES + 2];
    std::memcpy(seed, rho_prime.data(), CRH_BYTES);
    seed[CRH_BYTES] = static_cast<uint8_t>(nonce);
    seed[CRH_BYTES + 1] = static_cast<uint8_t>(nonce >> 8);
    Shake h(SHAKE256_RATE);
    h.absorb(seed);
    uint8_t buf[ETA_BLOCKS * SHAKE256_RATE];
    h.squeeze(buf);
    int32_t tmp[N + 1];
    uint32_t ctr = parse_eta(tmp, 0, buf, sizeof(buf));
    while (ctr < N) {
        h.squeeze(std::span(buf, SHAKE256_RATE));
        ctr = parse_eta(tmp, ctr, buf, SHAKE256_RATE);
    }
    std::memcpy(a.c, tmp, sizeof(a.c));
    wipe(tmp);
    wipe(buf);
    wipe(seed);
}

// s1 (nonces 0..l-1) and s2 (l..l+k-1) through four-way SHAKE256, batches of four.
void expand_s(PolyVecL& s1, PolyVecK& s2, std::span<const uint8_t, CRH_BYTES> rho_prime) {
    constexpr int TOTAL = L + K;
    uint8_t seeds[4][CRH_BYTES + 2];
    alignas(32) uint8_t buf[4][ETA_BLOCKS * SHAKE256_RATE];
    int32_t tmp[4][N + 1];
    for (int first = 0; first < TOTAL; first += 4) {
        const int active = std::min(4, TOTAL - first);
        std::array<const uint8_t*, 4> in{};
        for (int j = 0; j < 4; ++j) {
            const int nonce = first + std::min(j, active - 1);
            std::memcpy(seeds[j], rho_prime.data(), CRH_BYTES);
            seeds[j][CRH_BYTES] = static_cast<uint8_t>(nonce);
            seeds[j][CRH_BYTES + 1] = static_cast<uint8_t>(nonce >> 8);
            in[j] = seeds[j];
        }
        ShakeX4 h(SHAKE256_RATE, in, sizeof(seeds[0]), active);
        h.squeeze_blocks({buf[0], buf[1], buf[2], buf[3]}, ETA_BLOCKS);
        uint32_t ctr[4] = {N, N, N, N};
        bool more = false;
        for (int j = 0; j < active; ++j) {
            ctr[j] = parse_eta(tmp[j], 0, buf[j], sizeof(buf[j]));
            more |= ctr[j] < N;
        }
        while (more) {
            h.squeeze_blocks({buf[0], buf[1], buf[2], buf[3]}, 1);
            more = false;
            for (int j = 0; j < active; ++j) {
                if (ctr[j] < N) ctr[j] = parse_eta(tmp[j], ctr[j], buf[j], SHAKE256_RATE);
                more |= ctr[j] < N;
            }
        }
        for (int j = 0; j < active; ++j) {
            const int nonce = first + j;
            Poly& p = nonce < L ? s1[nonce] : s2[nonce - L];
            std::memcpy(p.c, tmp[j], sizeof(p.c));
        }
    }
    wipe(tmp);
    wipe(buf);
    wipe(seeds);
}

// y[0..3] through four-way SHAKE256, y[4] through one SHAKE256.
void expand_mask(PolyVecL& y, std::span<const uint8_t, CRH_BYTES> rho_pp, uint16_t kappa) {
    static_assert(L == 5);
    uint8_t seeds[4][CRH_BYTES + 2];
    std::array<const uint8_t*, 4> in{};
    for (int r = 0; r < 4; ++r) {
        const uint16_t n = static_cast<uint16_t>(kappa + r);
        std::memcpy(seeds[r], rho_pp.data(), CRH_BYTES);
        seeds[r][CRH_BYTES] = static_cast<uint8_t>(n);
        seeds[r][CRH_BYTES + 1] = static_cast<uint8_t>(n >> 8);
        in[r] = seeds[r];
    }
    alignas(32) uint8_t buf[4][MASK_BLOCKS * SHAKE256_RATE];
    {
        ShakeX4 h(SHAKE256_RATE, in, sizeof(seeds[0]));
        h.squeeze_blocks({buf[0], buf[1], buf[2], buf[3]}, MASK_BLOCKS);
    }
    for (int r = 0; r < 4; ++r) unpack_mask(y[r], buf[r]);
    {
        const uint16_t n = static_cast<uint16_t>(kappa + 4);
        seeds[0][CRH_BYTES] = static_cast<uint8_t>(n);
        seeds[0][CRH_BYTES + 1] = static_cast<uint8_t>(n >> 8);
        Shake h(SHAKE256_RATE);
        h.absorb(seeds[0]);
        h.squeeze(std::span(buf[0], Z_POLY_BYTES));
    }
    unpack_mask(y[4], buf[0]);
    wipe(buf);
    wipe(seeds);
}

// The positions come from a byte stream by rejection (j <= i); that loop only depends on c~.
// The swap c_i <- c_j, c_j <- +-1 itself is done by scanning with masks rather than by
// indexing with j, so the memory access pattern does not give the positions away.
void sample_in_ball(Poly& c, std::span<const uint8_t, CTILDE_BYTES> ctilde) {
    Shake h(SHAKE256_RATE);
    h.absorb(ctilde);
    uint8_t buf[SHAKE256_RATE];
    h.squeeze(buf);
    uint64_t signs = 0;
    for (int i = 0; i < 8; ++i) signs |= static_cast<uint64_t>(buf[i]) << (8 * i);
    size_t pos = 8;
    alignas(32) uint8_t cc[N] = {};
    for (int i = N - TAU; i < N; ++i) {
        int j;
        do {
            if (pos == sizeof(buf)) {
                h.squeeze(buf);
                pos = 0;
            }
            j = buf[pos++];
        } while (j > i);
        const int8_t sign = static_cast<int8_t>(1 - 2 * static_cast<int>(signs & 1));
        signs >>= 1;
        // Full-length scans (positions above i hold zeros and never match j) so that the
        // loops have a fixed trip count and vectorize.
        const uint8_t jb = static_cast<uint8_t>(j);
        uint8_t cj = 0;
        for (int k = 0; k < N; ++k) cj |= static_cast<uint8_t>(cc[k] & -static_cast<uint8_t>(BYTE_INDEX[k] == jb));
        cc[i] = cj;
        const uint8_t s = static_cast<uint8_t>(sign);
        for (int k = 0; k < N; ++k) {
            const uint8_t m = static_cast<uint8_t>(-static_cast<uint8_t>(BYTE_INDEX[k] == jb));
            cc[k] = static_cast<uint8_t>((cc[k] & ~m) | (s & m));
        }
    }
    for (int i = 0; i < N; ++i) c.c[i] = static_cast<int8_t>(cc[i]);
    wipe(cc);
    wipe(buf);
}

}  // namespace kelvarin_core::pq::ml_dsa65::detail
