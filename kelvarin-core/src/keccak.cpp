// Keccak-f[1600] and the sponge constructions of FIPS 202.
#include "kelvarin_core/keccak.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "kelvarin_core/counters.hpp"
#include "keccak_rc.hpp"

namespace kelvarin_core::keccak {

namespace {

inline uint64_t rotl(uint64_t v, int n) { return std::rotl(v, n); }

void wipe(void* p, size_t n) {
    std::memset(p, 0, n);
    // Keeps the compiler from dropping the stores to memory that is about to die.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Two rounds per iteration, the state in locals a<x><y> (lane (x, y) = state[x + 5y]) and the
// next round's in e<x><y>. theta: a[x][y] ^= d[x] = c[x-1] ^ rotl(c[x+1], 1) with c[x] the
// column parity; rho and pi: b[y][2x+3y] = rotl(a[x][y], r[x][y]) with the offsets of FIPS 202
// Algorithm 2; chi: e[x][y] = b[x][y] ^ (~b[x+1][y] & b[x+2][y]), one output row at a time;
// iota: e[0][0] ^= RC[round].
[[gnu::always_inline]] inline void permute(std::array<uint64_t, 25>& s) {
    uint64_t a00 = s[0];
    uint64_t a10 = s[1];
    uint64_t a20 = s[2];
    uint64_t a30 = s[3];
    uint64_t a40 = s[4];
    uint64_t a01 = s[5];
    uint64_t a11 = s[6];
    uint64_t a21 = s[7];
    uint64_t a31 = s[8];
    uint64_t a41 = s[9];
    uint64_t a02 = s[10];
    uint64_t a12 = s[11];
    uint64_t a22 = s[12];
    uint64_t a32 = s[13];
    uint64_t a42 = s[14];
    uint64_t a03 = s[15];
    uint64_t a13 = s[16];
    uint64_t a23 = s[17];
    uint64_t a33 = s[18];
    uint64_t a43 = s[19];
    uint64_t a04 = s[20];
    uint64_t a14 = s[21];
    uint64_t a24 = s[22];
    uint64_t a34 = s[23];
    uint64_t a44 = s[24];
    uint64_t e00, e10, e20, e30, e40, e01, e11, e21, e31, e41, e02, e12, e22, e32, e42, e03, e13, e23, e33, e43, e04, e14, e24, e34, e44;
    uint64_t c00, c01, c02, c03, c04, d0, d1, d2, d3, d4, b0, b1, b2, b3, b4;
    for (int round = 0; round < 24; round += 2) {
        // theta
        c00 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
        c01 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
        c02 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
        c03 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
        c04 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
        d0 = c04 ^ rotl(c01, 1);
        d1 = c00 ^ rotl(c02, 1);
        d2 = c01 ^ rotl(c03, 1);
        d3 = c02 ^ rotl(c04, 1);
        d4 = c03 ^ rotl(c00, 1);
        // rho, pi, chi row by row (iota on the first lane)
        b0 = a00 ^ d0;
        b1 = rotl(a11 ^ d1, 44);
        b2 = rotl(a22 ^ d2, 43);
        b3 = rotl(a33 ^ d3, 21);
        b4 = rotl(a44 ^ d4, 14);
        e00 = b0 ^ (~b1 & b2) ^ RC[round];
        e10 = b1 ^ (~b2 & b3);
        e20 = b2 ^ (~b3 & b4);
        e30 = b3 ^ (~b4 & b0);
        e40 = b4 ^ (~b0 & b1);
        b0 = rotl(a30 ^ d3, 28);
        b1 = rotl(a41 ^ d4, 20);
        b2 = rotl(a02 ^ d0, 3);
        b3 = rotl(a13 ^ d1, 45);
        b4 = rotl(a24 ^ d2, 61);
        e01 = b0 ^ (~b1 & b2);
        e11 = b1 ^ (~b2 & b3);
        e21 = b2 ^ (~b3 & b4);
        e31 = b3 ^ (~b4 & b0);
        e41 = b4 ^ (~b0 & b1);
        b0 = rotl(a10 ^ d1, 1);
        b1 = rotl(a21 ^ d2, 6);
        b2 = rotl(a32 ^ d3, 25);
        b3 = rotl(a43 ^ d4, 8);
        b4 = rotl(a04 ^ d0, 18);
        e02 = b0 ^ (~b1 & b2);
        e12 = b1 ^ (~b2 & b3);
        e22 = b2 ^ (~b3 & b4);
        e32 = b3 ^ (~b4 & b0);
        e42 = b4 ^ (~b0 & b1);
        b0 = rotl(a40 ^ d4, 27);
        b1 = rotl(a01 ^ d0, 36);
        b2 = rotl(a12 ^ d1, 10);
        b3 = rotl(a23 ^ d2, 15);
        b4 = rotl(a34 ^ d3, 56);
        e03 = b0 ^ (~b1 & b2);
        e13 = b1 ^ (~b2 & b3);
        e23 = b2 ^ (~b3 & b4);
        e33 = b3 ^ (~b4 & b0);
        e43 = b4 ^ (~b0 & b1);
        b0 = rotl(a20 ^ d2, 62);
        b1 = rotl(a31 ^ d3, 55);
        b2 = rotl(a42 ^ d4, 39);
        b3 = rotl(a03 ^ d0, 41);
        b4 = rotl(a14 ^ d1, 2);
        e04 = b0 ^ (~b1 & b2);
        e14 = b1 ^ (~b2 & b3);
        e24 = b2 ^ (~b3 & b4);
        e34 = b3 ^ (~b4 & b0);
        e44 = b4 ^ (~b0 & b1);
        // the next round, from e back to a
        // theta
        c00 = e00 ^ e01 ^ e02 ^ e03 ^ e04;
        c01 = e10 ^ e11 ^ e12 ^ e13 ^ e14;
        c02 = e20 ^ e21 ^ e22 ^ e23 ^ e24;
        c03 = e30 ^ e31 ^ e32 ^ e33 ^ e34;
        c04 = e40 ^ e41 ^ e42 ^ e43 ^ e44;
        d0 = c04 ^ rotl(c01, 1);
        d1 = c00 ^ rotl(c02, 1);
        d2 = c01 ^ rotl(c03, 1);
        d3 = c02 ^ rotl(c04, 1);
        d4 = c03 ^ rotl(c00, 1);
        // rho, pi, chi row by row (iota on the first lane)
        b0 = e00 ^ d0;
        b1 = rotl(e11 ^ d1, 44);
        b2 = rotl(e22 ^ d2, 43);
        b3 = rotl(e33 ^ d3, 21);
        b4 = rotl(e44 ^ d4, 14);
        a00 = b0 ^ (~b1 & b2) ^ RC[round + 1];
        a10 = b1 ^ (~b2 & b3);
        a20 = b2 ^ (~b3 & b4);
        a30 = b3 ^ (~b4 & b0);
        a40 = b4 ^ (~b0 & b1);
        b0 = rotl(e30 ^ d3, 28);
        b1 = rotl(e41 ^ d4, 20);
        b2 = rotl(e02 ^ d0, 3);
        b3 = rotl(e13 ^ d1, 45);
        b4 = rotl(e24 ^ d2, 61);
        a01 = b0 ^ (~b1 & b2);
        a11 = b1 ^ (~b2 & b3);
        a21 = b2 ^ (~b3 & b4);
        a31 = b3 ^ (~b4 & b0);
        a41 = b4 ^ (~b0 & b1);
        b0 = rotl(e10 ^ d1, 1);
        b1 = rotl(e21 ^ d2, 6);
        b2 = rotl(e32 ^ d3, 25);
        b3 = rotl(e43 ^ d4, 8);
        b4 = rotl(e04 ^ d0, 18);
        a02 = b0 ^ (~b1 & b2);
        a12 = b1 ^ (~b2 & b3);
        a22 = b2 ^ (~b3 & b4);
        a32 = b3 ^ (~b4 & b0);
        a42 = b4 ^ (~b0 & b1);
        b0 = rotl(e40 ^ d4, 27);
        b1 = rotl(e01 ^ d0, 36);
        b2 = rotl(e12 ^ d1, 10);
        b3 = rotl(e23 ^ d2, 15);
        b4 = rotl(e34 ^ d3, 56);
        a03 = b0 ^ (~b1 & b2);
        a13 = b1 ^ (~b2 & b3);
        a23 = b2 ^ (~b3 & b4);
        a33 = b3 ^ (~b4 & b0);
        a43 = b4 ^ (~b0 & b1);
        b0 = rotl(e20 ^ d2, 62);
        b1 = rotl(e31 ^ d3, 55);
        b2 = rotl(e42 ^ d4, 39);
        b3 = rotl(e03 ^ d0, 41);
        b4 = rotl(e14 ^ d1, 2);
        a04 = b0 ^ (~b1 & b2);
        a14 = b1 ^ (~b2 & b3);
        a24 = b2 ^ (~b3 & b4);
        a34 = b3 ^ (~b4 & b0);
        a44 = b4 ^ (~b0 & b1);
    }
    s[0] = a00;
    s[1] = a10;
    s[2] = a20;
    s[3] = a30;
    s[4] = a40;
    s[5] = a01;
    s[6] = a11;
    s[7] = a21;
    s[8] = a31;
    s[9] = a41;
    s[10] = a02;
    s[11] = a12;
    s[12] = a22;
    s[13] = a32;
    s[14] = a42;
    s[15] = a03;
    s[16] = a13;
    s[17] = a23;
    s[18] = a33;
    s[19] = a43;
    s[20] = a04;
    s[21] = a14;
    s[22] = a24;
    s[23] = a34;
    s[24] = a44;
}

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
// The same rounds compiled with BMI1/BMI2: chi's ~b & c is one ANDN and the rotations RORX, a
// fifth fewer instructions; picked at run time where the processor has them.
[[gnu::target("bmi,bmi2")]] void permute_bmi(std::array<uint64_t, 25>& s) { permute(s); }
void permute_default(std::array<uint64_t, 25>& s) { permute(s); }
bool cpu_has_bmi() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
}
const bool g_bmi = cpu_has_bmi();
#endif

}  // namespace

void keccak_f1600(std::array<uint64_t, 25>& s) {
#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
    if (g_bmi) {
        permute_bmi(s);
        return;
    }
    permute_default(s);
#else
    permute(s);
#endif
}

Shake::Shake(size_t rate_bytes, uint8_t domain) : rate_(rate_bytes), domain_(domain) {
    if (rate_bytes == 0 || rate_bytes >= 200 || rate_bytes % 8 != 0) std::abort();
}

Shake::~Shake() { wipe(state_.data(), sizeof(state_)); }

void Shake::reset() {
    wipe(state_.data(), sizeof(state_));
    pos_ = 0;
    squeezing_ = false;
}

void Shake::absorb(std::span<const uint8_t> data) {
    if (squeezing_) std::abort();
    if (domain_ == 0x06 && rate_ == 136) counters::add_sha3_bytes(data.size());
    const uint8_t* p = data.data();
    size_t n = data.size();
    while (n > 0) {
        if (pos_ % 8 == 0 && n >= 8) {
            // Whole lanes while the input lasts and the block has room.
            size_t lanes = std::min((rate_ - pos_) / 8, n / 8);
            uint64_t* st = state_.data() + pos_ / 8;
            for (size_t i = 0; i < lanes; ++i) st[i] ^= load64_le(p + 8 * i);
            p += 8 * lanes;
            n -= 8 * lanes;
            pos_ += 8 * lanes;
        } else {
            state_[pos_ / 8] ^= uint64_t{*p} << (8 * (pos_ % 8));
            ++p;
            --n;
            ++pos_;
        }
        if (pos_ == rate_) {
            keccak_f1600(state_);
            pos_ = 0;
        }
    }
}

// pad10*1 with the domain bits in front: the domain byte at the current position, 0x80 in the
// last byte of the block (both land in the same byte when one byte of the block is left).
void Shake::finish() {
    state_[pos_ / 8] ^= uint64_t{domain_} << (8 * (pos_ % 8));
    state_[(rate_ - 1) / 8] ^= uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
    keccak_f1600(state_);
    pos_ = 0;
    squeezing_ = true;
}

void Shake::squeeze(std::span<uint8_t> out) {
    if (!squeezing_) finish();
    uint8_t* p = out.data();
    size_t n = out.size();
    while (n > 0) {
        if (pos_ == rate_) {
            keccak_f1600(state_);
            pos_ = 0;
        }
        if (pos_ % 8 == 0 && n >= 8) {
            size_t lanes = std::min((rate_ - pos_) / 8, n / 8);
            const uint64_t* st = state_.data() + pos_ / 8;
            for (size_t i = 0; i < lanes; ++i) store64_le(p + 8 * i, st[i]);
            p += 8 * lanes;
            n -= 8 * lanes;
            pos_ += 8 * lanes;
        } else {
            *p = static_cast<uint8_t>(state_[pos_ / 8] >> (8 * (pos_ % 8)));
            ++p;
            --n;
            ++pos_;
        }
    }
}

void shake128(std::span<const uint8_t> data, std::span<uint8_t> out) {
    Shake h(168);
    h.absorb(data);
    h.squeeze(out);
}

void shake256(std::span<const uint8_t> data, std::span<uint8_t> out) {
    Shake h(136);
    h.absorb(data);
    h.squeeze(out);
}

std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> data) {
    Shake h(136, 0x06);
    h.absorb(data);
    std::array<uint8_t, 32> out;
    h.squeeze(out);
    return out;
}

std::array<uint8_t, 32> keccak256(std::span<const uint8_t> data) {
    Shake h(136, 0x01);
    h.absorb(data);
    std::array<uint8_t, 32> out;
    h.squeeze(out);
    return out;
}

}  // namespace kelvarin_core::keccak
