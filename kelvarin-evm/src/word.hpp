#pragma once
// The interpreter's 256-bit machine word: four 64-bit limbs, least significant first, with the
// wrapping arithmetic of the EVM. Division is by shift and subtract; words are short enough
// that this stays cheap, and it keeps one obviously correct path for DIV, MOD, ADDMOD and MULMOD.
#include <array>
#include <bit>
#include <cstdint>
#include <span>

#include "kelvarin_evm/tx.hpp"

namespace kelvarin_evm::detail {

struct Word {
    std::array<uint64_t, 4> w{};

    constexpr Word() = default;
    constexpr Word(uint64_t x) : w{x, 0, 0, 0} {}

    bool operator==(const Word&) const = default;
    bool is_zero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
    bool fits_u64() const { return (w[1] | w[2] | w[3]) == 0; }
    uint64_t low() const { return w[0]; }
    bool negative() const { return (w[3] >> 63) != 0; }
    unsigned bit_length() const {
        for (int i = 3; i >= 0; --i)
            if (w[i]) return unsigned(i) * 64 + 64 - unsigned(std::countl_zero(w[i]));
        return 0;
    }
    bool bit(unsigned i) const { return (w[i / 64] >> (i % 64)) & 1; }

    static Word from_be(std::span<const uint8_t> b) {
        Word r;
        const size_t n = b.size() > 32 ? 32 : b.size();
        for (size_t i = 0; i < n; ++i) {
            const size_t pos = n - 1 - i;  // byte i from the right
            r.w[i / 8] |= uint64_t(b[pos]) << (8 * (i % 8));
        }
        return r;
    }
    static Word from_u256(const U256& u) { return from_be(u.be); }
    std::array<uint8_t, 32> be() const {
        std::array<uint8_t, 32> out{};
        for (size_t i = 0; i < 32; ++i) out[31 - i] = uint8_t(w[i / 8] >> (8 * (i % 8)));
        return out;
    }
    U256 to_u256() const { return U256{be()}; }
    static Word from_address(const Address& a) { return from_be(a); }
    Address to_address() const {
        auto b = be();
        Address a{};
        for (size_t i = 0; i < 20; ++i) a[i] = b[12 + i];
        return a;
    }
    static Word max() {
        Word r;
        r.w = {~0ull, ~0ull, ~0ull, ~0ull};
        return r;
    }
};

inline int cmp(const Word& a, const Word& b) {
    for (int i = 3; i >= 0; --i)
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    return 0;
}
inline bool operator<(const Word& a, const Word& b) { return cmp(a, b) < 0; }
inline bool operator>(const Word& a, const Word& b) { return cmp(a, b) > 0; }
inline bool operator<=(const Word& a, const Word& b) { return cmp(a, b) <= 0; }
inline bool operator>=(const Word& a, const Word& b) { return cmp(a, b) >= 0; }

inline Word add(const Word& a, const Word& b, bool* carry_out = nullptr) {
    Word r;
    unsigned __int128 c = 0;
    for (int i = 0; i < 4; ++i) {
        c += (unsigned __int128)a.w[i] + b.w[i];
        r.w[i] = uint64_t(c);
        c >>= 64;
    }
    if (carry_out) *carry_out = c != 0;
    return r;
}
inline Word sub(const Word& a, const Word& b) {
    Word r;
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const uint64_t d = a.w[i] - b.w[i];
        const uint64_t b1 = a.w[i] < b.w[i];
        r.w[i] = d - borrow;
        borrow = b1 | (d < borrow);
    }
    return r;
}
inline Word mul(const Word& a, const Word& b) {
    Word r;
    for (int i = 0; i < 4; ++i) {
        unsigned __int128 carry = 0;
        for (int j = 0; i + j < 4; ++j) {
            carry += (unsigned __int128)a.w[i] * b.w[j] + r.w[i + j];
            r.w[i + j] = uint64_t(carry);
            carry >>= 64;
        }
    }
    return r;
}
inline Word bnot(const Word& a) {
    Word r;
    for (int i = 0; i < 4; ++i) r.w[i] = ~a.w[i];
    return r;
}
inline Word neg(const Word& a) { return add(bnot(a), Word(1)); }
inline Word band(const Word& a, const Word& b) {
    Word r;
    for (int i = 0; i < 4; ++i) r.w[i] = a.w[i] & b.w[i];
    return r;
}
inline Word bor(const Word& a, const Word& b) {
    Word r;
    for (int i = 0; i < 4; ++i) r.w[i] = a.w[i] | b.w[i];
    return r;
}
inline Word bxor(const Word& a, const Word& b) {
    Word r;
    for (int i = 0; i < 4; ++i) r.w[i] = a.w[i] ^ b.w[i];
    return r;
}
inline Word shl(const Word& a, unsigned s) {
    if (s >= 256) return Word{};
    Word r;
    const unsigned limbs = s / 64, bits = s % 64;
    for (int i = 3; i >= int(limbs); --i) {
        uint64_t v = a.w[i - limbs] << bits;
        if (bits && i - int(limbs) - 1 >= 0) v |= a.w[i - limbs - 1] >> (64 - bits);
        r.w[i] = v;
    }
    return r;
}
inline Word shr(const Word& a, unsigned s) {
    if (s >= 256) return Word{};
    Word r;
    const unsigned limbs = s / 64, bits = s % 64;
    for (unsigned i = 0; i + limbs < 4; ++i) {
        uint64_t v = a.w[i + limbs] >> bits;
        if (bits && i + limbs + 1 < 4) v |= a.w[i + limbs + 1] << (64 - bits);
        r.w[i] = v;
    }
    return r;
}

// Quotient and remainder of an unsigned division; division by zero gives (0, 0) as the EVM wants.
inline void divmod(const Word& a, const Word& b, Word& q, Word& r) {
    q = Word{};
    r = Word{};
    if (b.is_zero()) return;
    if (a < b) {
        r = a;
        return;
    }
    if (a.fits_u64() && b.fits_u64()) {
        q = Word(a.w[0] / b.w[0]);
        r = Word(a.w[0] % b.w[0]);
        return;
    }
    for (int i = int(a.bit_length()) - 1; i >= 0; --i) {
        r = shl(r, 1);
        r.w[0] |= a.bit(unsigned(i));
        if (r >= b) {
            r = sub(r, b);
            q.w[unsigned(i) / 64] |= 1ull << (unsigned(i) % 64);
        }
    }
}

// (hi:lo) mod m for a 512-bit number, m non-zero.
inline Word mod512(const Word& hi, const Word& lo, const Word& m) {
    Word r;
    auto step = [&](const Word& part) {
        for (int i = 255; i >= 0; --i) {
            const bool top = r.negative();
            r = shl(r, 1);
            r.w[0] |= part.bit(unsigned(i));
            if (top || r >= m) r = sub(r, m);
        }
    };
    step(hi);
    step(lo);
    return r;
}

inline void mul_wide(const Word& a, const Word& b, Word& hi, Word& lo) {
    std::array<uint64_t, 8> t{};
    for (int i = 0; i < 4; ++i) {
        unsigned __int128 carry = 0;
        for (int j = 0; j < 4; ++j) {
            carry += (unsigned __int128)a.w[i] * b.w[j] + t[i + j];
            t[i + j] = uint64_t(carry);
            carry >>= 64;
        }
        t[i + 4] = uint64_t(carry);
    }
    for (int i = 0; i < 4; ++i) {
        lo.w[i] = t[i];
        hi.w[i] = t[i + 4];
    }
}

}  // namespace kelvarin_evm::detail
