// Precompiled contracts 0x01-0x05 and 0x09; the curve ones (0x06-0x08, 0x0a) come from curves.hpp.
#include "precompiles/precompiles.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "kelvarin_core/evm.hpp"
#include "kelvarin_evm/curves.hpp"

namespace kelvarin_evm::precompiles {

namespace {

using u128 = unsigned __int128;

// Rounds up to whole 32-byte words, so 0 bytes give 0, 32 give 1 and 33 give 2. Testing the
// remainder instead of adding 31 first keeps a length near 2^64 from wrapping.
uint64_t words(uint64_t len) { return len / 32 + (len % 32 != 0); }

// Final step for precompiles that know their price: a cost equal to the limit still passes, and an
// unpayable one drops `out` and reports zero gas used.
Result charge(uint64_t cost, uint64_t gas_limit, Bytes out) {
    if (cost > gas_limit) return Result{Result::OutOfGas, 0, {}};
    return Result{Result::Ok, cost, std::move(out)};
}

// The input read as if padded with zeros to any length.
uint8_t at(std::span<const uint8_t> in, u128 i) { return i < in.size() ? in[size_t(i)] : 0; }

// Copies just the `len` bytes the digest reports, so the same helper serves the 32-byte SHA-256
// and the 20-byte RIPEMD-160.
Bytes digest(const EVP_MD* md, std::span<const uint8_t> in) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(in.data(), in.size(), out, &len, md, nullptr);
    return Bytes(out, out + len);
}

// Price comes before outcome: a curve call that is both unpayable and invalid reports OutOfGas,
// not Failed.
Result from_curves(const curves::PrecompileResult& r, uint64_t gas_limit) {
    if (r.gas > gas_limit) return Result{Result::OutOfGas, 0, {}};
    if (!r.ok) return Result{Result::Failed, 0, {}};
    return Result{Result::Ok, r.gas, r.output};
}

}  // namespace

// Maps an address to the index `run` switches on. The first 19 bytes must be zero and the last 1
// to 10; 0 means the address is no precompile.
unsigned index_of(const Address& a) {
    for (size_t i = 0; i < 19; ++i)
        if (a[i] != 0) return 0;
    return a[19] >= 1 && a[19] <= 10 ? a[19] : 0;
}

// Input is hash, v, r and s, 32 bytes each. A signature that cannot be recovered is still an Ok
// result: it costs the full 3000 and returns empty output, which is how a caller tells it from a
// recovered address.
Result ecrecover(std::span<const uint8_t> in, uint64_t gas_limit) {
    if (gas_limit < 3000) return Result{Result::OutOfGas, 0, {}};
    std::array<uint8_t, 128> buf{};
    // Short input leaves the zeros of `buf` in place, and bytes past 128 are ignored.
    std::copy_n(in.begin(), std::min<size_t>(in.size(), 128), buf.begin());
    // v is a full word that must be 27 or 28; r and s any value in 1..n-1 (no low-s rule here).
    bool v_ok = std::all_of(buf.begin() + 32, buf.begin() + 63, [](uint8_t b) { return b == 0; }) &&
                (buf[63] == 27 || buf[63] == 28);
    // Both numbers are big-endian and of equal length, so memcmp's byte order is also their
    // numeric order.
    auto in_range = [](const uint8_t* x) {
        const bool zero = std::all_of(x, x + 32, [](uint8_t b) { return b == 0; });
        return !zero && std::memcmp(x, kelvarin_core::evm::SECP256K1_N.data(), 32) < 0;
    };
    if (!v_ok || !in_range(buf.data() + 64) || !in_range(buf.data() + 96)) return charge(3000, gas_limit, {});
    auto addr = kelvarin_core::evm::recover_address(std::span<const uint8_t, 32>(buf.data(), 32), buf[63] == 28,
                                                    std::span<const uint8_t, 32>(buf.data() + 64, 32),
                                                    std::span<const uint8_t, 32>(buf.data() + 96, 32));
    if (!addr) return charge(3000, gas_limit, {});
    // Twelve zero bytes left-pad the 20-byte address to one 32-byte word.
    Bytes out(12, 0);
    out.insert(out.end(), addr->begin(), addr->end());
    return charge(3000, gas_limit, std::move(out));
}

Result sha256(std::span<const uint8_t> in, uint64_t gas_limit) {
    const uint64_t cost = 60 + 12 * words(in.size());
    // Checked here as well as in `charge`, because the digest argument would be computed before
    // `charge` could refuse; 33 bytes cost 60 + 12 * 2 = 84.
    if (cost > gas_limit) return Result{Result::OutOfGas, 0, {}};
    return charge(cost, gas_limit, digest(EVP_sha256(), in));
}

Result ripemd160(std::span<const uint8_t> in, uint64_t gas_limit) {
    const uint64_t cost = 600 + 120 * words(in.size());
    if (cost > gas_limit) return Result{Result::OutOfGas, 0, {}};
    const EVP_MD* md = EVP_ripemd160();
    if (!md) return Result{Result::Failed, 0, {}};
    // The 20-byte digest is left-padded to a 32-byte word, as an address is.
    Bytes out(12, 0);
    Bytes d = digest(md, in);
    out.insert(out.end(), d.begin(), d.end());
    return charge(cost, gas_limit, std::move(out));
}

Result identity(std::span<const uint8_t> in, uint64_t gas_limit) {
    return charge(15 + 3 * words(in.size()), gas_limit, Bytes(in.begin(), in.end()));
}

// EIP-198 with the EIP-2565 prices.
Result modexp(std::span<const uint8_t> in, uint64_t gas_limit) {
    // Reads a 32-byte big-endian length. The result is either below 2^64 or the saturated maximum,
    // with nothing in between; the bounds of 2^100 below rely on that gap.
    auto len_at = [&](size_t off) {
        // A length beyond 2^64 can never be paid for; saturate and let the price refuse it.
        u128 v = 0;
        for (size_t i = 0; i < 32; ++i) {
            const uint8_t b = at(in, off + i);
            if (i < 24 && b != 0) return ~u128(0);
            if (i >= 24) v = (v << 8) | b;
        }
        return v;
    };
    const u128 blen = len_at(0), elen = len_at(32), mlen = len_at(64);
    // Capping the base length keeps the offset sums from wrapping; at such offsets `at` yields
    // zeros anyway.
    const u128 base_start = 96, exp_start = base_start + (blen > (u128(1) << 100) ? (u128(1) << 100) : blen);

    // The exponent's first 32 bytes decide the iteration count.
    const u128 head_len = std::min<u128>(elen, 32);
    unsigned head_bits = 0;
    for (u128 i = 0; i < head_len && elen < (u128(1) << 100); ++i) {
        const uint8_t b = at(in, exp_start + i);
        // Only the first nonzero byte sets this, since its bit length is at least 1. For a
        // two-byte exponent 01 00 it gives 8 + 1 = 9 bits.
        if (b != 0 && head_bits == 0) head_bits = unsigned((head_len - i - 1) * 8 + (8 - std::countl_zero(b)));
    }
    // Lengths may be anything up to the saturated 2^128 - 1, so every product saturates; a
    // saturated price is never payable, while a zero complexity (empty base and modulus) costs
    // the 200 minimum whatever the exponent's length.
    constexpr u128 SAT = ~u128(0);
    auto mul_sat = [](u128 a, u128 b) { return a != 0 && b > SAT / a ? SAT : a * b; };
    const u128 max_len = std::max(blen, mlen);
    // Complexity is the square of the longer of base and modulus in 8-byte words, rounded up: 32
    // bytes give 4 words and 16.
    const u128 w = max_len / 8 + (max_len % 8 != 0);
    const u128 complexity = mul_sat(w, w);
    u128 iterations = 0;
    if (elen <= 32) {
        iterations = head_bits == 0 ? 0 : head_bits - 1;
    } else {
        const u128 tail = mul_sat(8, elen - 32);
        // At most 255 is added to `tail`, so the bound of SAT - 256 rules out a wrap. A 33-byte
        // exponent whose top bit is set gives 8 + 255 = 263.
        iterations = tail > SAT - 256 ? SAT : tail + (head_bits > 0 ? head_bits - 1 : 0);
    }
    iterations = std::max<u128>(iterations, 1);
    u128 cost = mul_sat(complexity, iterations);
    cost = cost == SAT ? SAT : cost / 3;
    // With 32-byte operands and a full 256-bit exponent the price is 16 * 255 / 3 = 1360; an
    // exponent of 3 gives 16 / 3 = 5, raised to 200.
    cost = std::max<u128>(cost, 200);
    if (cost > gas_limit) return Result{Result::OutOfGas, 0, {}};

    const size_t bl = size_t(blen), el = size_t(elen), ml = size_t(mlen);
    // Must come before the slices: with base and modulus both empty, the 200 minimum admits an
    // exponent of any length, whose `el` may be huge or truncated.
    if (ml == 0) return charge(uint64_t(cost), gas_limit, {});
    // Missing input reads as zeros on the right, so a two-byte modulus of which only 05 is present
    // becomes 0x0500.
    auto slice = [&](u128 start, size_t len) {
        Bytes b(len);
        for (size_t i = 0; i < len; ++i) b[i] = at(in, start + i);
        return b;
    };
    const Bytes base = slice(base_start, bl), exp = slice(base_start + bl, el), mod = slice(base_start + bl + el, ml);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    auto bn = [](const Bytes& b) { return BN_bin2bn(b.data(), int(b.size()), nullptr); };
    BIGNUM *B = bn(base), *E = bn(exp), *M = bn(mod), *R = BN_new();
    Bytes out(ml, 0);
    // A zero modulus has no residue, so `out` stays at `ml` zero bytes. Modulus one gives zero
    // directly. Otherwise the result is below the modulus and fits in `ml` bytes, padded on the
    // left.
    if (!BN_is_zero(M)) {
        if (BN_is_one(M))
            BN_zero(R);
        else
            BN_mod_exp(R, B, E, M, ctx.get());
        BN_bn2binpad(R, out.data(), int(ml));
    }
    BN_free(B);
    BN_free(E);
    BN_free(M);
    BN_free(R);
    return charge(uint64_t(cost), gas_limit, std::move(out));
}

namespace {

constexpr std::array<uint64_t, 8> BLAKE2B_IV = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                                0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                                0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
constexpr uint8_t SIGMA[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// `n` must lie in 1..63, as a shift by 64 is undefined; `mix` passes 32, 24, 16 and 63.
inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Additions wrap modulo 2^64 by design. Each line uses what the one before it wrote, so their
// order is part of the function.
inline void mix(uint64_t* v, int a, int b, int c, int d, uint64_t x, uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr64(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr64(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr64(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr64(v[b] ^ v[c], 63);
}

// One round with its message schedule fixed at compile time, so that the state stays in
// registers and the message words are read at fixed offsets: a caller may ask for 2^32 - 1 rounds.
template <int R>
inline void blake_round(uint64_t* v, const uint64_t* m) {
    constexpr const uint8_t* s = SIGMA[R];
    // The first four calls mix the columns of the 4x4 state and the next four its diagonals.
    // Within each group the calls touch separate words, but the diagonals need the finished
    // columns.
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// Little-endian: starting from the highest byte leaves p[0] in the low bits.
uint64_t load64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// The BLAKE2b compression function F with a caller-chosen number of rounds (EIP-152).
Result blake2f(std::span<const uint8_t> in, uint64_t gas_limit) {
    if (in.size() != 213) return Result{Result::Failed, 0, {}};
    // The round count is big-endian, unlike the words after it. The 213 bytes are 4 of rounds, 64
    // of h, 128 of m, 16 of t and the final flag.
    const uint32_t rounds = (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
    // One gas per round, tested before the flag, so an unpayable call with a bad flag reports
    // OutOfGas.
    if (rounds > gas_limit) return Result{Result::OutOfGas, 0, {}};
    const uint8_t f = in[212];
    if (f > 1) return Result{Result::Failed, 0, {}};
    uint64_t h[8], m[16], t[2];
    for (int i = 0; i < 8; ++i) h[i] = load64(in.data() + 4 + 8 * i);
    for (int i = 0; i < 16; ++i) m[i] = load64(in.data() + 68 + 8 * i);
    t[0] = load64(in.data() + 196);
    t[1] = load64(in.data() + 204);
    uint64_t v[16];
    for (int i = 0; i < 8; ++i) {
        v[i] = h[i];
        v[i + 8] = BLAKE2B_IV[i];
    }
    v[12] ^= t[0];
    v[13] ^= t[1];
    if (f) v[14] = ~v[14];
    uint32_t r = 0;
    // Subtracting from `rounds` cannot wrap since `r` never passes it, whereas r + 10 could near
    // 2^32. Twelve rounds make one pass here and leave rows 0 and 1.
    for (; rounds - r >= 10; r += 10) {
        blake_round<0>(v, m);
        blake_round<1>(v, m);
        blake_round<2>(v, m);
        blake_round<3>(v, m);
        blake_round<4>(v, m);
        blake_round<5>(v, m);
        blake_round<6>(v, m);
        blake_round<7>(v, m);
        blake_round<8>(v, m);
        blake_round<9>(v, m);
    }
    // The rounds past the last full schedule continue it from its start.
    const uint32_t rest = rounds - r;
    // `rest` is at most 9, so row 9 is never needed here.
    if (rest > 0) blake_round<0>(v, m);
    if (rest > 1) blake_round<1>(v, m);
    if (rest > 2) blake_round<2>(v, m);
    if (rest > 3) blake_round<3>(v, m);
    if (rest > 4) blake_round<4>(v, m);
    if (rest > 5) blake_round<5>(v, m);
    if (rest > 6) blake_round<6>(v, m);
    if (rest > 7) blake_round<7>(v, m);
    if (rest > 8) blake_round<8>(v, m);
    Bytes out(64);
    for (int i = 0; i < 8; ++i) {
        // With zero rounds h[i] ^ v[i] cancels, and the output is the upper half of the initial
        // state.
        const uint64_t x = h[i] ^ v[i] ^ v[i + 8];
        for (int j = 0; j < 8; ++j) out[8 * i + j] = uint8_t(x >> (8 * j));
    }
    return Result{Result::Ok, rounds, std::move(out)};
}

// Takes the index from `index_of`; its 0 for other addresses falls to the default and fails.
Result run(unsigned index, std::span<const uint8_t> in, uint64_t gas_limit) {
    switch (index) {
        case 1: return ecrecover(in, gas_limit);
        case 2: return sha256(in, gas_limit);
        case 3: return ripemd160(in, gas_limit);
        case 4: return identity(in, gas_limit);
        case 5: return modexp(in, gas_limit);
        case 6: return from_curves(curves::bn254_add(in), gas_limit);
        case 7: return from_curves(curves::bn254_mul(in), gas_limit);
        case 8: return from_curves(curves::bn254_pairing(in), gas_limit);
        case 9: return blake2f(in, gas_limit);
        case 10: return from_curves(curves::kzg_point_evaluation(in), gas_limit);
        default: return Result{Result::Failed, 0, {}};
    }
}

}  // namespace kelvarin_evm::precompiles
