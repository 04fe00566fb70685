#pragma once
// Prime fields in Montgomery form over N 64-bit limbs, for the pairing curves of the EVM
// precompiles. Inputs are public, so nothing here tries to run in constant time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kelvarin_evm::curves::detail {

using u128 = unsigned __int128;

// True when a >= b, both little-endian limb arrays of one length.
template <std::size_t N>
constexpr bool geq(const std::array<std::uint64_t, N>& a, const std::array<std::uint64_t, N>& b) {
    for (std::size_t i = N; i-- > 0;)
        if (a[i] != b[i]) return a[i] > b[i];
    return true;
}

// Big-endian bytes to little-endian limbs; `bytes` holds exactly N*8 bytes.
template <std::size_t N>
constexpr std::array<std::uint64_t, N> limbs_from_be(std::span<const std::uint8_t> bytes) {
    std::array<std::uint64_t, N> out{};
    for (std::size_t i = 0; i < N * 8; ++i) {
        const std::size_t limb = (N * 8 - 1 - i) / 8;
        out[limb] = (out[limb] << 8) | bytes[i];
    }
    return out;
}

// x^e for e as little-endian limbs, by square-and-multiply from the top set bit. T needs
// one(), square() and operator*.
template <class T>
T power(const T& x, std::span<const std::uint64_t> e) {
    T r = T::one();
    bool started = false;
    for (std::size_t i = e.size(); i-- > 0;)
        for (int b = 63; b >= 0; --b) {
            if (started) r = r.square();
            if ((e[i] >> b) & 1) {
                r = started ? r * x : x;
                started = true;
            }
        }
    return r;
}

// Params supplies N, MOD (the prime), INV (-MOD^-1 mod 2^64), R2 (R^2 mod MOD) and ONE (R mod MOD)
// for R = 2^(64N).
template <class Params>
struct Fp {
    static constexpr std::size_t N = Params::N;
    using Limbs = std::array<std::uint64_t, N>;
    Limbs v{};  // Montgomery form, always below MOD

    static constexpr Fp zero() { return Fp{}; }
    static constexpr Fp one() { return Fp{Params::ONE}; }
    static Fp from_u64(std::uint64_t x) {
        Limbs l{};
        l[0] = x;
        return Fp{l} * Fp{Params::R2};
    }
    // The element of canonical big-endian bytes (N*8 of them); nullopt when not below MOD.
    static std::optional<Fp> from_be(std::span<const std::uint8_t> bytes) {
        const Limbs l = limbs_from_be<N>(bytes);
        if (geq(l, Params::MOD)) return std::nullopt;
        return Fp{l} * Fp{Params::R2};
    }
    Limbs canonical() const {
        Limbs one{};
        one[0] = 1;
        return (*this * Fp{one}).v;
    }
    void to_be(std::span<std::uint8_t> out) const {
        const Limbs l = canonical();
        for (std::size_t i = 0; i < N * 8; ++i) out[N * 8 - 1 - i] = static_cast<std::uint8_t>(l[i / 8] >> (8 * (i % 8)));
    }

    bool is_zero() const {
        for (auto x : v)
            if (x != 0) return false;
        return true;
    }
    friend bool operator==(const Fp&, const Fp&) = default;

    // Sum, then the sum less MOD; keep the latter unless it borrowed past the carry.
    Fp operator+(const Fp& o) const {
        Limbs sum, red;
        std::uint64_t carry = 0, borrow = 0;
#pragma GCC unroll 8
        for (std::size_t i = 0; i < N; ++i) {
            const u128 s = static_cast<u128>(v[i]) + o.v[i] + carry;
            sum[i] = static_cast<std::uint64_t>(s);
            carry = static_cast<std::uint64_t>(s >> 64);
        }
#pragma GCC unroll 8
        for (std::size_t i = 0; i < N; ++i) {
            const u128 d = static_cast<u128>(sum[i]) - Params::MOD[i] - borrow;
            red[i] = static_cast<std::uint64_t>(d);
            borrow = static_cast<std::uint64_t>(d >> 64) & 1;
        }
        return Fp{borrow > carry ? sum : red};
    }
    // Difference, plus MOD when it borrowed.
    Fp operator-(const Fp& o) const {
        Limbs d;
        std::uint64_t borrow = 0;
#pragma GCC unroll 8
        for (std::size_t i = 0; i < N; ++i) {
            const u128 t = static_cast<u128>(v[i]) - o.v[i] - borrow;
            d[i] = static_cast<std::uint64_t>(t);
            borrow = static_cast<std::uint64_t>(t >> 64) & 1;
        }
        const std::uint64_t mask = 0 - borrow;
        std::uint64_t carry = 0;
#pragma GCC unroll 8
        for (std::size_t i = 0; i < N; ++i) {
            const u128 t = static_cast<u128>(d[i]) + (Params::MOD[i] & mask) + carry;
            d[i] = static_cast<std::uint64_t>(t);
            carry = static_cast<std::uint64_t>(t >> 64);
        }
        return Fp{d};
    }
    Fp operator-() const { return zero() - *this; }
    Fp dbl() const { return *this + *this; }

    // CIOS Montgomery multiplication: a*b*R^-1 mod MOD.
    Fp operator*(const Fp& o) const {
        std::array<std::uint64_t, N + 2> t{};
#pragma GCC unroll 8
        for (std::size_t i = 0; i < N; ++i) {
            std::uint64_t carry = 0;
#pragma GCC unroll 8
            for (std::size_t j = 0; j < N; ++j) {
                const u128 s = static_cast<u128>(v[j]) * o.v[i] + t[j] + carry;
                t[j] = static_cast<std::uint64_t>(s);
                carry = static_cast<std::uint64_t>(s >> 64);
            }
            u128 s = static_cast<u128>(t[N]) + carry;
            t[N] = static_cast<std::uint64_t>(s);
            t[N + 1] = static_cast<std::uint64_t>(s >> 64);
            const std::uint64_t m = t[0] * Params::INV;
            s = static_cast<u128>(m) * Params::MOD[0] + t[0];
            carry = static_cast<std::uint64_t>(s >> 64);
#pragma GCC unroll 8
            for (std::size_t j = 1; j < N; ++j) {
                s = static_cast<u128>(m) * Params::MOD[j] + t[j] + carry;
                t[j - 1] = static_cast<std::uint64_t>(s);
                carry = static_cast<std::uint64_t>(s >> 64);
            }
            s = static_cast<u128>(t[N]) + carry;
            t[N - 1] = static_cast<std::uint64_t>(s);
            t[N] = t[N + 1] + static_cast<std::uint64_t>(s >> 64);
        }
        Fp r;
        for (std::size_t i = 0; i < N; ++i) r.v[i] = t[i];
        if (t[N] != 0 || geq(r.v, Params::MOD)) r.sub_mod();
        return r;
    }
    Fp& operator+=(const Fp& o) { return *this = *this + o; }
    Fp& operator-=(const Fp& o) { return *this = *this - o; }
    Fp& operator*=(const Fp& o) { return *this = *this * o; }
    Fp square() const { return *this * *this; }

    // x^e for e as little-endian limbs.
    Fp pow(std::span<const std::uint64_t> e) const { return power(*this, e); }
    // Inverse by Fermat; zero maps to zero (callers never invert zero on purpose).
    Fp inverse() const {
        Limbs e = Params::MOD;
        e[0] -= 2;  // MOD is odd and far above 2, so no borrow
        return pow(e);
    }
    // True when the canonical value exceeds (MOD-1)/2: the "larger" of a pair of roots.
    bool is_upper_half() const {
        Limbs c = canonical();
        Limbs half = Params::MOD;  // (MOD-1)/2: shift right by one
        for (std::size_t i = 0; i < N; ++i) half[i] = (half[i] >> 1) | (i + 1 < N ? half[i + 1] << 63 : 0);
        return !geq(half, c);
    }

private:
    void sub_mod() {
        std::uint64_t borrow = 0;
        for (std::size_t i = 0; i < N; ++i) {
            const u128 d = static_cast<u128>(v[i]) - Params::MOD[i] - borrow;
            v[i] = static_cast<std::uint64_t>(d);
            borrow = static_cast<std::uint64_t>(d >> 64) & 1;
        }
    }
};

}  // namespace kelvarin_evm::curves::detail
