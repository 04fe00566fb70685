/*
 * Supplies the fixed-width unsigned integer on which 256-bit EVM arithmetic is done, with
 * conversions to and from big-endian bytes. Addition, subtraction, multiplication and shifts work
 * on 64-bit limbs and drop whatever passes bit 255. Division goes from divmod or mod512 into
 * divmod_limbs, which splits the operands into 32-bit digits, runs divmnu and packs the digits
 * back. mul_wide keeps all 512 bits of a product as the hi and lo halves that mod512 accepts.
 * Nothing here interprets a sign except Word::negative, so signed operations must adjust signs
 * around these functions.
 */
#pragma once
// The interpreter's 256-bit machine word: four 64-bit limbs, least significant first, with the
// wrapping arithmetic of the EVM. Division (DIV, MOD, ADDMOD, MULMOD) is Knuth's algorithm D.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "kelvarin_evm/tx.hpp"

namespace kelvarin_evm::detail {

struct Word {
    std::array<uint64_t, 4> w{};

    constexpr Word() = default;
    // Implicit, and fills only the lowest limb: a -1 passed here becomes 2^64 - 1, not the
    // all-ones word that max() gives.
    constexpr Word(uint64_t x) : w{x, 0, 0, 0} {}

    bool operator==(const Word&) const = default;
    bool is_zero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
    bool fits_u64() const { return (w[1] | w[2] | w[3]) == 0; }
    uint64_t low() const { return w[0]; }
    bool negative() const { return (w[3] >> 63) != 0; }
    // Position of the highest set bit plus one, and 0 for zero. For 256 the lowest limb has 55
    // leading zeros, so the result is 64 - 55 = 9.
    unsigned bit_length() const {
        for (int i = 3; i >= 0; --i)
            if (w[i]) return unsigned(i) * 64 + 64 - unsigned(std::countl_zero(w[i]));
        return 0;
    }
    // i must be below 256, or the index runs past the four limbs.
    bool bit(unsigned i) const { return (w[i / 64] >> (i % 64)) & 1; }

    // Shorter input is read as a smaller number, so {0x01, 0x02} gives 0x0102. Of input longer
    // than 32 bytes only the first 32 count.
    static Word from_be(std::span<const uint8_t> b) {
        if (b.size() == 32) return from_be32(b.data());
        Word r;
        const size_t n = b.size() > 32 ? 32 : b.size();
        for (size_t i = 0; i < n; ++i) {
            const size_t pos = n - 1 - i;  // byte i from the right
            r.w[i / 8] |= uint64_t(b[pos]) << (8 * (i % 8));
        }
        return r;
    }
    // 32 big-endian bytes, read a limb at a time (PUSH32 and every U256 pass through here).
    static Word from_be32(const uint8_t* p) {
        Word r;
        for (int i = 0; i < 4; ++i) {
            uint64_t v;
            // Limb 0 comes from the last eight bytes. memcpy allows an unaligned p, and the byte
            // swap assumes a little-endian host.
            std::memcpy(&v, p + 8 * (3 - i), 8);
            r.w[i] = __builtin_bswap64(v);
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
    // Keeps the low 20 bytes and silently drops the upper 12.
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

// Unsigned comparison from the top limb down, since the highest differing limb decides.
inline int cmp(const Word& a, const Word& b) {
    for (int i = 3; i >= 0; --i)
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    return 0;
}
inline bool operator<(const Word& a, const Word& b) { return cmp(a, b) < 0; }
inline bool operator>(const Word& a, const Word& b) { return cmp(a, b) > 0; }
inline bool operator<=(const Word& a, const Word& b) { return cmp(a, b) <= 0; }
inline bool operator>=(const Word& a, const Word& b) { return cmp(a, b) >= 0; }

// The sum wraps modulo 2^256. carry_out, when given, receives the lost bit 256, which a caller can
// pass to mod512 as the high word.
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
        // The two borrow sources can't occur together: d < borrow needs d to be 0, meaning equal
        // limbs, while b1 needs them to differ.
        borrow = b1 | (d < borrow);
    }
    return r;
}
inline Word mul(const Word& a, const Word& b) {
    Word r;
    for (int i = 0; i < 4; ++i) {
        unsigned __int128 carry = 0;
        // Partial products with i + j of 4 or more weigh at least 2^256 and are skipped. The
        // 128-bit accumulator can't overflow, as (2^64 - 1)^2 + 2(2^64 - 1) is exactly 2^128 - 1.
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
// Two's complement negation. Zero maps to itself because the final carry is dropped, and so does
// 2^255.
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
// Shifts whole limbs first, then the remaining bits. Shifting 1 by 68 gives limbs = 1 and bits =
// 4, so w[1] becomes 16. The count is a plain unsigned, so a caller holding a Word must rule out
// large values before narrowing it.
inline Word shl(const Word& a, unsigned s) {
    if (s >= 256) return Word{};
    Word r;
    const unsigned limbs = s / 64, bits = s % 64;
    for (int i = 3; i >= int(limbs); --i) {
        uint64_t v = a.w[i - limbs] << bits;
        // The test on bits avoids a shift by 64, which is undefined.
        if (bits && i - int(limbs) - 1 >= 0) v |= a.w[i - limbs - 1] >> (64 - bits);
        r.w[i] = v;
    }
    return r;
}
// Logical shift that fills with zeros from the top; a sign-extending shift needs extra work by the
// caller.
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

// Knuth's algorithm D on 32-bit digits (least significant first): u has m digits, v has n digits
// with v[n - 1] != 0 and m >= n; q gets m - n + 1 digits and r gets n.
inline void divmnu(uint32_t* q, uint32_t* r, const uint32_t* u, const uint32_t* v, int m, int n) {
    constexpr uint64_t B = 1ull << 32;
    // The general loop reads v[n - 2], so a single digit gets plain long division. k stays below
    // v[0], which keeps cur within 64 bits and each quotient digit within 32.
    if (n == 1) {
        uint64_t k = 0;
        for (int j = m - 1; j >= 0; --j) {
            const uint64_t cur = k * B + u[j];
            q[j] = uint32_t(cur / v[0]);
            k = cur - uint64_t(q[j]) * v[0];
        }
        r[0] = uint32_t(k);
        return;
    }
    // Shifting both numbers so that the top bit of v is set leaves the quotient unchanged and
    // keeps each estimated digit close to the true one.
    const int s = std::countl_zero(v[n - 1]);
    uint32_t vn[16], un[17];
    // Digits are widened before shifting because s may be 0, and a 32-bit shift by 32 would be
    // undefined.
    for (int i = n - 1; i > 0; --i) vn[i] = uint32_t((uint64_t(v[i]) << s) | (uint64_t(v[i - 1]) >> (32 - s)));
    vn[0] = uint32_t(uint64_t(v[0]) << s);
    un[m] = uint32_t(uint64_t(u[m - 1]) >> (32 - s));
    for (int i = m - 1; i > 0; --i) un[i] = uint32_t((uint64_t(u[i]) << s) | (uint64_t(u[i - 1]) >> (32 - s)));
    un[0] = uint32_t(uint64_t(u[0]) << s);
    for (int j = m - n; j >= 0; --j) {
        const uint64_t top = uint64_t(un[j + n]) * B + un[j + n - 1];
        uint64_t qhat = top / vn[n - 1];
        uint64_t rhat = top - qhat * vn[n - 1];
        // Lowers the estimate using the next digit of v. For 2^64 divided by 2^32 + 1, the guess
        // at j = 0 is B, lowered once to B - 1, and the remainder is 1. Once rhat reaches B the
        // test can no longer hold, and B * rhat would overflow, hence the break.
        while (qhat >= B || qhat * vn[n - 2] > B * rhat + un[j + n - 2]) {
            --qhat;
            rhat += vn[n - 1];
            if (rhat >= B) break;
        }
        int64_t k = 0, t = 0;
        for (int i = 0; i < n; ++i) {
            const uint64_t p = qhat * vn[i];
            t = int64_t(uint64_t(un[i + j]) - uint64_t(k) - (p & 0xffffffffull));
            un[i + j] = uint32_t(t);
            // t >> 32 is zero or negative here, so subtracting it adds the borrow to the high half
            // of the product.
            k = int64_t((p >> 32) - uint64_t(t >> 32));
        }
        t = int64_t(uint64_t(un[j + n]) - uint64_t(k));
        un[j + n] = uint32_t(t);
        q[j] = uint32_t(qhat);
        if (t < 0) {  // subtracted one time too many: add back
            q[j] -= 1;
            uint64_t c = 0;
            for (int i = 0; i < n; ++i) {
                const uint64_t sum = uint64_t(un[i + j]) + vn[i] + c;
                un[i + j] = uint32_t(sum);
                c = sum >> 32;
            }
            // The carry out of this top digit cancels the earlier borrow and is meant to be lost.
            un[j + n] = uint32_t(un[j + n] + c);
        }
    }
    // Undoes the normalising shift, as the remainder was scaled along with u and v.
    for (int i = 0; i < n - 1; ++i) r[i] = uint32_t((uint64_t(un[i]) >> s) | (uint64_t(un[i + 1]) << (32 - s)));
    r[n - 1] = uint32_t(uint64_t(un[n - 1]) >> s);
}

// Digits of a number of `limbs` 64-bit limbs, and their count without leading zeros.
inline int to_digits(const uint64_t* w, int limbs, uint32_t* d) {
    int n = 0;
    for (int i = 0; i < limbs; ++i) {
        d[2 * i] = uint32_t(w[i]);
        d[2 * i + 1] = uint32_t(w[i] >> 32);
    }
    // Trimming leading zeros gives divmnu the non-zero top digit it requires; zero itself returns
    // 0.
    for (int i = 2 * limbs - 1; i >= 0; --i)
        if (d[i]) {
            n = i + 1;
            break;
        }
    return n;
}

inline Word from_digits(const uint32_t* d, int n) {
    Word r;
    // Digits past the eighth are dropped, which matters for quotients of 512-bit numbers.
    for (int i = 0; i < n && i < 8; ++i) r.w[i / 2] |= uint64_t(d[i]) << (32 * (i % 2));
    return r;
}

// Quotient and remainder of an unsigned division of a number of `limbs` limbs by b; a zero
// divisor gives (0, 0) as the EVM wants.
inline void divmod_limbs(const uint64_t* a, int limbs, const Word& b, Word& q, Word& r) {
    // Both outputs are cleared before the inputs are read, so q and r must not overlap a or b. The
    // buffers below limit a to 8 limbs.
    q = Word{};
    r = Word{};
    uint32_t u[16], v[8], qd[16] = {}, rd[8] = {};
    const int n = to_digits(b.w.data(), 4, v);
    if (n == 0) return;
    const int m = to_digits(a, limbs, u);
    // A shorter dividend is already the remainder. This also covers a zero dividend, so divmnu is
    // entered only with m >= n >= 1.
    if (m < n) {
        r = from_digits(u, m);
        return;
    }
    divmnu(qd, rd, u, v, m, n);
    q = from_digits(qd, m - n + 1);
    r = from_digits(rd, n);
}

inline void divmod(const Word& a, const Word& b, Word& q, Word& r) { divmod_limbs(a.w.data(), 4, b, q, r); }

// (hi:lo) mod m for a 512-bit number, m non-zero.
inline Word mod512(const Word& hi, const Word& lo, const Word& m) {
    const uint64_t wide[8] = {lo.w[0], lo.w[1], lo.w[2], lo.w[3], hi.w[0], hi.w[1], hi.w[2], hi.w[3]};
    Word q, r;
    divmod_limbs(wide, 8, m, q, r);  // the quotient may not fit a word; only the remainder is used
    return r;
}

// The product is built in t and copied out at the end, so hi and lo may be the same objects as a
// and b.
inline void mul_wide(const Word& a, const Word& b, Word& hi, Word& lo) {
    std::array<uint64_t, 8> t{};
    for (int i = 0; i < 4; ++i) {
        unsigned __int128 carry = 0;
        for (int j = 0; j < 4; ++j) {
            carry += (unsigned __int128)a.w[i] * b.w[j] + t[i + j];
            t[i + j] = uint64_t(carry);
            carry >>= 64;
        }
        // Earlier rows reached only t[i + 3], so this slot is still zero and can be assigned.
        t[i + 4] = uint64_t(carry);
    }
    for (int i = 0; i < 4; ++i) {
        lo.w[i] = t[i];
        hi.w[i] = t[i + 4];
    }
}

}  // namespace kelvarin_evm::detail
