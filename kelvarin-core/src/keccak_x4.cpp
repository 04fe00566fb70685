// Four Keccak-f[1600] states at once (AVX2) and four SHAKE instances over them.
#include "keccak_x4.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "kelvarin_core/counters.hpp"
#include "kelvarin_core/keccak.hpp"
#include "keccak_rc.hpp"

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
// The vector path needs the GNU target attribute and __builtin_cpu_supports as well as an x86-64
// target. Elsewhere the macro is 0 and keccak_f1600_x4 has only the scalar route.
#define KELVARIN_KECCAK_X4_AVX2 1
#include <immintrin.h>
#else
#define KELVARIN_KECCAK_X4_AVX2 0
#endif

namespace kelvarin_core::keccak {

namespace {

void wipe(void* p, size_t n) {
    std::memset(p, 0, n);
    // The empty asm takes p and claims to touch memory, so the compiler has to keep the memset
    // even when the object is never read again.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Fallback that runs the one-state permutation on each active state in turn. The state is
// interleaved, s[i][j] being lane i of state j, so every state is copied out into a contiguous
// array and back. States from active upwards stay unchanged, whereas permute_avx2 permutes all
// four; callers may therefore rely only on the active ones.
void permute_scalar(StateX4& st, int active) {
    for (int j = 0; j < active; ++j) {
        std::array<uint64_t, 25> one;
        for (int i = 0; i < 25; ++i) one[i] = st.s[i][j];
        keccak_f1600(one);
        for (int i = 0; i < 25; ++i) st.s[i][j] = one[i];
    }
}

#if KELVARIN_KECCAK_X4_AVX2

// Enables AVX2 per function, so the rest of the file still runs on processors without it. Code
// marked with this may be reached only after the run-time check.
#define KELVARIN_AVX2 __attribute__((target("avx2")))

// Loads one lane of all four states. This is the aligned form, so each row st.s[i] must start on a
// 32-byte boundary or the access may fault; the same holds for store.
KELVARIN_AVX2 inline __m256i load(const uint64_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
KELVARIN_AVX2 inline void store(uint64_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }

// AVX2 has no 64-bit rotate, so a rotation is two shifts and an OR. N is a template parameter
// because the shift counts are to be compile-time constants.
template <int N>
KELVARIN_AVX2 inline __m256i rol(__m256i v) {
    return _mm256_or_si256(_mm256_slli_epi64(v, N), _mm256_srli_epi64(v, 64 - N));
}
// Rotations by whole bytes are one byte shuffle.
KELVARIN_AVX2 inline __m256i rol8(__m256i v) {
    // Each index names the source byte: byte 0 of a lane comes from byte 7 and the others move up
    // by one, so 0x0102030405060708 becomes 0x0203040506070801. The shuffle works within each
    // 128-bit half, hence the pattern written twice.
    const __m256i m = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1, 2, 3, 4, 5, 6,
                                       15, 8, 9, 10, 11, 12, 13, 14);
    return _mm256_shuffle_epi8(v, m);
}
// Rotating left by 56 is rotating right by 8: byte 0 comes from byte 1 and byte 7 from byte 0, so
// 0x0102030405060708 becomes 0x0801020304050607.
KELVARIN_AVX2 inline __m256i rol56(__m256i v) {
    const __m256i m = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4, 5, 6, 7, 0,
                                       9, 10, 11, 12, 13, 14, 15, 8);
    return _mm256_shuffle_epi8(v, m);
}
// Column parity for theta, over the five lanes that share an x.
KELVARIN_AVX2 inline __m256i XOR5(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e) {
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)), e);
}

// The same rounds as keccak_f1600 (two per iteration, chi row by row), on four states.
KELVARIN_AVX2 void permute_avx2(StateX4& st) {
    // Names follow a<x><y> for lane x + 5y, so st.s[5] is a01 and not a10. The stores at the end
    // must use the same mapping.
    __m256i a00 = load(st.s[0]);
    __m256i a10 = load(st.s[1]);
    __m256i a20 = load(st.s[2]);
    __m256i a30 = load(st.s[3]);
    __m256i a40 = load(st.s[4]);
    __m256i a01 = load(st.s[5]);
    __m256i a11 = load(st.s[6]);
    __m256i a21 = load(st.s[7]);
    __m256i a31 = load(st.s[8]);
    __m256i a41 = load(st.s[9]);
    __m256i a02 = load(st.s[10]);
    __m256i a12 = load(st.s[11]);
    __m256i a22 = load(st.s[12]);
    __m256i a32 = load(st.s[13]);
    __m256i a42 = load(st.s[14]);
    __m256i a03 = load(st.s[15]);
    __m256i a13 = load(st.s[16]);
    __m256i a23 = load(st.s[17]);
    __m256i a33 = load(st.s[18]);
    __m256i a43 = load(st.s[19]);
    __m256i a04 = load(st.s[20]);
    __m256i a14 = load(st.s[21]);
    __m256i a24 = load(st.s[22]);
    __m256i a34 = load(st.s[23]);
    __m256i a44 = load(st.s[24]);
    __m256i e00, e10, e20, e30, e40, e01, e11, e21, e31, e41, e02, e12, e22, e32, e42, e03, e13, e23, e33, e43, e04, e14, e24, e34, e44;
    __m256i c0, c1, c2, c3, c4, d0, d1, d2, d3, d4, b0, b1, b2, b3, b4;
    for (int round = 0; round < 24; round += 2) {
        // theta: all five parities are taken before any lane changes, and the d values are folded
        // in below as each lane is read.
        c0 = XOR5(a00, a01, a02, a03, a04);
        c1 = XOR5(a10, a11, a12, a13, a14);
        c2 = XOR5(a20, a21, a22, a23, a24);
        c3 = XOR5(a30, a31, a32, a33, a34);
        c4 = XOR5(a40, a41, a42, a43, a44);
        d0 = _mm256_xor_si256(c4, rol<1>(c1));
        d1 = _mm256_xor_si256(c0, rol<1>(c2));
        d2 = _mm256_xor_si256(c1, rol<1>(c3));
        d3 = _mm256_xor_si256(c2, rol<1>(c4));
        d4 = _mm256_xor_si256(c3, rol<1>(c0));
        // rho, pi and chi for output row 0. The five b values are the rotated source lanes of one
        // row and are reused for the next row, so each row's e values must be complete before b0
        // is reloaded.
        b0 = _mm256_xor_si256(a00, d0);
        b1 = rol<44>(_mm256_xor_si256(a11, d1));
        b2 = rol<43>(_mm256_xor_si256(a22, d2));
        b3 = rol<21>(_mm256_xor_si256(a33, d3));
        b4 = rol<14>(_mm256_xor_si256(a44, d4));
        // _mm256_andnot_si256(x, y) is ~x & y, so the operand order matters for chi. Iota
        // broadcasts one round constant to all four states, which keeps them in the same round.
        e00 = _mm256_xor_si256(_mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2)), _mm256_set1_epi64x(static_cast<long long>(RC[round])));
        e10 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        e20 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        e30 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        e40 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
        b0 = rol<28>(_mm256_xor_si256(a30, d3));
        b1 = rol<20>(_mm256_xor_si256(a41, d4));
        b2 = rol<3>(_mm256_xor_si256(a02, d0));
        b3 = rol<45>(_mm256_xor_si256(a13, d1));
        b4 = rol<61>(_mm256_xor_si256(a24, d2));
        e01 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        e11 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        e21 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        e31 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        e41 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
        b0 = rol<1>(_mm256_xor_si256(a10, d1));
        b1 = rol<6>(_mm256_xor_si256(a21, d2));
        b2 = rol<25>(_mm256_xor_si256(a32, d3));
        // The offsets 8 and 56 are the only whole-byte rotations in the round, so they use the
        // shuffles.
        b3 = rol8(_mm256_xor_si256(a43, d4));
        b4 = rol<18>(_mm256_xor_si256(a04, d0));
        e02 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        e12 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        e22 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        e32 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        e42 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
        b0 = rol<27>(_mm256_xor_si256(a40, d4));
        b1 = rol<36>(_mm256_xor_si256(a01, d0));
        b2 = rol<10>(_mm256_xor_si256(a12, d1));
        b3 = rol<15>(_mm256_xor_si256(a23, d2));
        b4 = rol56(_mm256_xor_si256(a34, d3));
        e03 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        e13 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        e23 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        e33 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        e43 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
        b0 = rol<62>(_mm256_xor_si256(a20, d2));
        b1 = rol<55>(_mm256_xor_si256(a31, d3));
        b2 = rol<39>(_mm256_xor_si256(a42, d4));
        b3 = rol<41>(_mm256_xor_si256(a03, d0));
        b4 = rol<2>(_mm256_xor_si256(a14, d1));
        e04 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        e14 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        e24 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        e34 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        e44 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
        // the next round, from e back to a
        c0 = XOR5(e00, e01, e02, e03, e04);
        c1 = XOR5(e10, e11, e12, e13, e14);
        c2 = XOR5(e20, e21, e22, e23, e24);
        c3 = XOR5(e30, e31, e32, e33, e34);
        c4 = XOR5(e40, e41, e42, e43, e44);
        d0 = _mm256_xor_si256(c4, rol<1>(c1));
        d1 = _mm256_xor_si256(c0, rol<1>(c2));
        d2 = _mm256_xor_si256(c1, rol<1>(c3));
        d3 = _mm256_xor_si256(c2, rol<1>(c4));
        d4 = _mm256_xor_si256(c3, rol<1>(c0));
        b0 = _mm256_xor_si256(e00, d0);
        b1 = rol<44>(_mm256_xor_si256(e11, d1));
        b2 = rol<43>(_mm256_xor_si256(e22, d2));
        b3 = rol<21>(_mm256_xor_si256(e33, d3));
        b4 = rol<14>(_mm256_xor_si256(e44, d4));
        // The second round of the pair takes the odd-indexed constant and writes back to the a
        // variables, so no copying is needed between iterations.
        a00 = _mm256_xor_si256(_mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2)), _mm256_set1_epi64x(static_cast<long long>(RC[round + 1])));
        a10 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        a20 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        a30 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        a40 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
        b0 = rol<28>(_mm256_xor_si256(e30, d3));
        b1 = rol<20>(_mm256_xor_si256(e41, d4));
        b2 = rol<3>(_mm256_xor_si256(e02, d0));
        b3 = rol<45>(_mm256_xor_si256(e13, d1));
        b4 = rol<61>(_mm256_xor_si256(e24, d2));
        a01 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        a11 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        a21 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        a31 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        a41 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
        b0 = rol<1>(_mm256_xor_si256(e10, d1));
        b1 = rol<6>(_mm256_xor_si256(e21, d2));
        b2 = rol<25>(_mm256_xor_si256(e32, d3));
        b3 = rol8(_mm256_xor_si256(e43, d4));
        b4 = rol<18>(_mm256_xor_si256(e04, d0));
        a02 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        a12 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        a22 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        a32 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        a42 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
        b0 = rol<27>(_mm256_xor_si256(e40, d4));
        b1 = rol<36>(_mm256_xor_si256(e01, d0));
        b2 = rol<10>(_mm256_xor_si256(e12, d1));
        b3 = rol<15>(_mm256_xor_si256(e23, d2));
        b4 = rol56(_mm256_xor_si256(e34, d3));
        a03 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        a13 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        a23 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        a33 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        a43 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
        b0 = rol<62>(_mm256_xor_si256(e20, d2));
        b1 = rol<55>(_mm256_xor_si256(e31, d3));
        b2 = rol<39>(_mm256_xor_si256(e42, d4));
        b3 = rol<41>(_mm256_xor_si256(e03, d0));
        b4 = rol<2>(_mm256_xor_si256(e14, d1));
        a04 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        a14 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        a24 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        a34 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        a44 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
    }
    store(st.s[0], a00);
    store(st.s[1], a10);
    store(st.s[2], a20);
    store(st.s[3], a30);
    store(st.s[4], a40);
    store(st.s[5], a01);
    store(st.s[6], a11);
    store(st.s[7], a21);
    store(st.s[8], a31);
    store(st.s[9], a41);
    store(st.s[10], a02);
    store(st.s[11], a12);
    store(st.s[12], a22);
    store(st.s[13], a32);
    store(st.s[14], a42);
    store(st.s[15], a03);
    store(st.s[16], a13);
    store(st.s[17], a23);
    store(st.s[18], a33);
    store(st.s[19], a43);
    store(st.s[20], a04);
    store(st.s[21], a14);
    store(st.s[22], a24);
    store(st.s[23], a34);
    store(st.s[24], a44);
}

bool cpu_has_avx2() {
    // Has to precede __builtin_cpu_supports here, since this function also runs during static
    // initialisation, for g_avx2.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#else

bool cpu_has_avx2() { return false; }

#endif

// Run-time switch between the two paths. Both give the same result for the active states, so
// relaxed ordering is enough: a thread that sees an older value merely takes the other path.
std::atomic<bool> g_avx2{cpu_has_avx2()};

}  // namespace

bool keccak_x4_avx2_available() { return cpu_has_avx2(); }
bool keccak_x4_avx2_enabled() { return g_avx2.load(std::memory_order_relaxed); }
// A request to enable is ignored on a processor without AVX2, so the flag can never lead to
// unsupported instructions.
void enable_keccak_x4_avx2(bool on) { g_avx2.store(on && cpu_has_avx2(), std::memory_order_relaxed); }

// Permutes at least the first active states. The vector path ignores active and costs the same for
// one state as for four; the scalar path costs one permutation per active state.
void keccak_f1600_x4(StateX4& st, int active) {
#if KELVARIN_KECCAK_X4_AVX2
    if (keccak_x4_avx2_enabled()) {
        permute_avx2(st);
        return;
    }
#endif
    permute_scalar(st, active);
}

namespace {

// Copies n bytes from offset `at` of head || tail.
void gather(uint8_t* dst, std::span<const uint8_t> head, std::span<const uint8_t> tail, size_t at, size_t n) {
    // The range starts in head and may run over into tail, which is then read from its beginning,
    // hence at = 0.
    if (at < head.size()) {
        const size_t k = std::min(n, head.size() - at);
        std::memcpy(dst, head.data() + at, k);
        dst += k;
        n -= k;
        at = 0;
    } else {
        at -= head.size();
    }
    // The test skips memcpy for an empty range, where tail.data() may be null.
    if (n > 0) std::memcpy(dst, tail.data() + at, n);
}

}  // namespace

// SHA3-256 of heads[j] || tails[j] for each j below active, in lockstep; other entries are neither
// read nor written. Lengths may differ. With a head of 100 bytes and a tail of 200, the message
// takes 300 / 136 + 1 = 3 blocks: the first is gathered from 100 head and 36 tail bytes, the
// second is read directly at tail offset 36, and the third holds the last 28 bytes and the
// padding.
void sha3_256_x4(const Sha3Parts& heads, const Sha3Parts& tails, std::array<std::array<uint8_t, 32>, 4>& out,
                 int active) {
    constexpr size_t RATE = 136;
    if (active < 1 || active > 4) std::abort();
    StateX4 st{};
    size_t len[4] = {}, blocks[4] = {}, most = 0;
    for (int j = 0; j < active; ++j) {
        len[j] = heads[j].size() + tails[j].size();
        counters::add_sha3_bytes(len[j]);
        blocks[j] = len[j] / RATE + 1;  // the last block holds the padding, possibly alone
        most = std::max(most, blocks[j]);
    }
    for (size_t b = 0; b < most; ++b) {
        for (int j = 0; j < active; ++j) {
            // A shorter message absorbs nothing more; its state may still be permuted, but its
            // digest has been taken by then.
            if (b >= blocks[j]) continue;
            const size_t at = b * RATE;
            // Zero in the last block when the length is a multiple of 136, which leaves a block of
            // padding alone.
            const size_t take = std::min(RATE, len[j] - at);
            const uint8_t* src;
            alignas(8) uint8_t block[RATE];
            // A full block lying wholly in one part is absorbed in place; only blocks across the
            // join and the final one are copied.
            if (take == RATE && at + RATE <= heads[j].size()) {
                src = heads[j].data() + at;
            } else if (take == RATE && at >= heads[j].size()) {
                src = tails[j].data() + (at - heads[j].size());
            } else {
                gather(block, heads[j], tails[j], at, take);
                if (take < RATE) {
                    std::memset(block + take, 0, RATE - take);
                    // SHA-3 domain bits and the closing pad bit. With take = 135 both fall on the
                    // last byte and give 0x86, which is why they are XORed in.
                    block[take] ^= 0x06;
                    block[RATE - 1] ^= 0x80;
                }
                src = block;
            }
            for (size_t i = 0; i < RATE / 8; ++i) st.s[i][j] ^= load64_le(src + 8 * i);
        }
        keccak_f1600_x4(st, active);
        // The digest must be read right after the permutation of a message's own last block,
        // because further rounds of the loop would overwrite that state.
        for (int j = 0; j < active; ++j)
            if (b + 1 == blocks[j])
                for (size_t i = 0; i < 4; ++i) store64_le(out[j].data() + 8 * i, st.s[i][j]);
    }
}

// Absorbs one equally long input per active state. The padded block is placed in the state but not
// permuted; squeeze_blocks does that before its first output.
ShakeX4::ShakeX4(size_t rate, const std::array<const uint8_t*, 4>& in, size_t len, int active, uint8_t domain)
    : rate_(rate), active_(active) {
    // len must be below rate so that the domain byte fits into the single block; an input of rate
    // bytes or more is refused, not split.
    if (rate == 0 || rate >= 200 || rate % 8 != 0 || len >= rate || active < 1 || active > 4) std::abort();
    for (int j = 0; j < 4; ++j) {
        if (j >= active) continue;
        uint8_t block[200];
        std::memset(block, 0, rate);
        std::memcpy(block, in[j], len);
        // With len = rate - 1 the domain byte and 0x80 share the last byte, and XOR keeps both.
        block[len] ^= domain;
        block[rate - 1] ^= 0x80;
        for (size_t i = 0; i < rate / 8; ++i) st_.s[i][j] = load64_le(block + 8 * i);
        // The block holds a copy of the input, so it is cleared before its stack space is reused.
        wipe(block, sizeof(block));
    }
}

ShakeX4::~ShakeX4() { wipe(&st_, sizeof(st_)); }

// Writes blocks * rate_ bytes to each active output. Permuting before each block both finishes the
// absorption on the first call and lets later calls continue the stream where the last one
// stopped. Output comes in whole blocks, with no position kept inside one.
void ShakeX4::squeeze_blocks(const std::array<uint8_t*, 4>& out, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b) {
        keccak_f1600_x4(st_, active_);
        for (int j = 0; j < active_; ++j) {
            // A null pointer discards that state's output for this call; the state still advances
            // along with the others.
            if (out[j] == nullptr) continue;
            uint8_t* o = out[j] + b * rate_;
            for (size_t i = 0; i < rate_ / 8; ++i) store64_le(o + 8 * i, st_.s[i][j]);
        }
    }
}

}  // namespace kelvarin_core::keccak
