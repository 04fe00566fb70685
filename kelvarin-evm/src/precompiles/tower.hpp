#pragma once
// The extension tower of a pairing curve: Fp2 = Fp[u]/(u^2+1), Fp6 = Fp2[v]/(v^3-xi),
// Fp12 = Fp6[w]/(w^2-v), where xi = XI0 + u. Both alt_bn128 (xi = 9+u) and BLS12-381
// (xi = 1+u) build this same tower; C supplies `F` (the base field), XI0 and the limbs of
// (p-1)/6 for the Frobenius constants.
#include <array>
#include <cstdint>
#include <span>

#include "field.hpp"

namespace kelvarin_evm::curves::detail {

template <class C>
struct Fp2 {
    using F = typename C::F;
    F c0, c1;

    static Fp2 zero() { return {}; }
    static Fp2 one() { return {F::one(), F::zero()}; }
    bool is_zero() const { return c0.is_zero() && c1.is_zero(); }
    friend bool operator==(const Fp2&, const Fp2&) = default;

    Fp2 operator+(const Fp2& o) const { return {c0 + o.c0, c1 + o.c1}; }
    Fp2 operator-(const Fp2& o) const { return {c0 - o.c0, c1 - o.c1}; }
    Fp2 operator-() const { return {-c0, -c1}; }
    Fp2 operator*(const Fp2& o) const {
        const F t0 = c0 * o.c0, t1 = c1 * o.c1;
        return {t0 - t1, (c0 + c1) * (o.c0 + o.c1) - t0 - t1};
    }
    Fp2 operator*(const F& k) const { return {c0 * k, c1 * k}; }
    Fp2& operator+=(const Fp2& o) { return *this = *this + o; }
    Fp2& operator-=(const Fp2& o) { return *this = *this - o; }
    Fp2& operator*=(const Fp2& o) { return *this = *this * o; }
    Fp2 square() const {
        const F t = c0 * c1;
        return {(c0 + c1) * (c0 - c1), t + t};
    }
    Fp2 dbl() const { return *this + *this; }
    Fp2 conj() const { return {c0, -c1}; }  // also the p-power Frobenius, as p = 3 mod 4
    Fp2 inverse() const {
        const F t = (c0.square() + c1.square()).inverse();
        return {c0 * t, -(c1 * t)};
    }
    // Multiplication by the small integer k (double-and-add, cheaper than a field product).
    Fp2 times(std::uint64_t k) const {
        Fp2 r = zero(), a = *this;
        while (true) {
            if (k & 1) r += a;
            k >>= 1;
            if (k == 0) return r;
            a = a.dbl();
        }
    }
    // (c0 + c1 u)(XI0 + u) = (XI0 c0 - c1) + (c0 + XI0 c1) u
    Fp2 mul_by_xi() const {
        if constexpr (C::XI0 == 1) return {c0 - c1, c0 + c1};
        const Fp2 k = times(C::XI0);
        return {k.c0 - c1, k.c1 + c0};
    }
    Fp2 pow(std::span<const std::uint64_t> e) const { return power(*this, e); }
};

template <class C>
struct Fp6 {
    using E2 = Fp2<C>;
    E2 c0, c1, c2;

    static Fp6 zero() { return {}; }
    static Fp6 one() { return {E2::one(), E2::zero(), E2::zero()}; }
    friend bool operator==(const Fp6&, const Fp6&) = default;

    Fp6 operator+(const Fp6& o) const { return {c0 + o.c0, c1 + o.c1, c2 + o.c2}; }
    Fp6 operator-(const Fp6& o) const { return {c0 - o.c0, c1 - o.c1, c2 - o.c2}; }
    Fp6 operator-() const { return {-c0, -c1, -c2}; }
    Fp6 operator*(const Fp6& o) const {
        const E2 t0 = c0 * o.c0, t1 = c1 * o.c1, t2 = c2 * o.c2;
        return {t0 + ((c1 + c2) * (o.c1 + o.c2) - t1 - t2).mul_by_xi(),
                (c0 + c1) * (o.c0 + o.c1) - t0 - t1 + t2.mul_by_xi(),
                (c0 + c2) * (o.c0 + o.c2) - t0 - t2 + t1};
    }
    Fp6 square() const { return *this * *this; }
    Fp6 mul_by_v() const { return {c2.mul_by_xi(), c0, c1}; }
    Fp6 inverse() const {
        const E2 a = c0.square() - (c1 * c2).mul_by_xi();
        const E2 b = c2.square().mul_by_xi() - c0 * c1;
        const E2 c = c1.square() - c0 * c2;
        const E2 f = (c0 * a + (c2 * b + c1 * c).mul_by_xi()).inverse();
        return {a * f, b * f, c * f};
    }
};

template <class C>
struct Fp12 {
    using E2 = Fp2<C>;
    using E6 = Fp6<C>;
    E6 c0, c1;

    static Fp12 one() { return {E6::one(), E6::zero()}; }
    friend bool operator==(const Fp12&, const Fp12&) = default;
    bool is_one() const { return *this == one(); }

    Fp12 operator*(const Fp12& o) const {
        const E6 t0 = c0 * o.c0, t1 = c1 * o.c1;
        return {t0 + t1.mul_by_v(), (c0 + c1) * (o.c0 + o.c1) - t0 - t1};
    }
    Fp12& operator*=(const Fp12& o) { return *this = *this * o; }
    Fp12 square() const {
        const E6 t = c0 * c1;
        const E6 s = (c0 + c1) * (c0 + c1.mul_by_v());
        return {s - t - t.mul_by_v(), t + t};
    }
    // The square of an element of the cyclotomic subgroup (any value after the easy part of
    // the final exponentiation), by Granger and Scott's formula over Fp4 = Fp2[s]/(s^2 - xi).
    Fp12 cyclotomic_square() const {
        E2 z0 = c0.c0, z4 = c0.c1, z3 = c0.c2, z2 = c1.c0, z1 = c1.c1, z5 = c1.c2;
        const auto fp4_square = [](const E2& a, const E2& b, E2& r0, E2& r1) {
            const E2 t = a * b;
            r0 = (a + b) * (a + b.mul_by_xi()) - t - t.mul_by_xi();
            r1 = t.dbl();
        };
        E2 t0, t1, t2, t3, t4, t5;
        fp4_square(z0, z1, t0, t1);
        fp4_square(z2, z3, t2, t3);
        fp4_square(z4, z5, t4, t5);
        z0 = (t0 - z0).dbl() + t0;
        z1 = (t1 + z1).dbl() + t1;
        const E2 t5xi = t5.mul_by_xi();
        z2 = (t5xi + z2).dbl() + t5xi;
        z3 = (t4 - z3).dbl() + t4;
        z4 = (t2 - z4).dbl() + t2;
        z5 = (t3 + z5).dbl() + t3;
        return {{z0, z4, z3}, {z2, z1, z5}};
    }
    // x^e for x in the cyclotomic subgroup.
    Fp12 cyclotomic_pow(std::span<const std::uint64_t> e) const {
        Fp12 r = one();
        bool started = false;
        for (std::size_t i = e.size(); i-- > 0;)
            for (int b = 63; b >= 0; --b) {
                if (started) r = r.cyclotomic_square();
                if ((e[i] >> b) & 1) {
                    r = started ? r * *this : *this;
                    started = true;
                }
            }
        return r;
    }
    Fp12 conj() const { return {c0, -c1}; }
    Fp12 inverse() const {
        const E6 t = (c0.square() - c1.square().mul_by_v()).inverse();
        return {c0 * t, -(c1 * t)};
    }
    // The p-power Frobenius. Over Fp2 the element is sum a_k w^k (k = 0..5, with v = w^2), and
    // (a w^k)^p = conj(a) * xi^(k(p-1)/6) * w^k.
    Fp12 frobenius() const {
        const auto& g = gammas();
        return {{c0.c0.conj(), c0.c1.conj() * g[2], c0.c2.conj() * g[4]},
                {c1.c0.conj() * g[1], c1.c1.conj() * g[3], c1.c2.conj() * g[5]}};
    }

    // gammas()[k] = xi^(k(p-1)/6), computed once.
    static const std::array<E2, 6>& gammas() {
        static const std::array<E2, 6> table = [] {
            std::array<E2, 6> t;
            t[0] = E2::one();
            t[1] = E2{C::F::from_u64(C::XI0), C::F::one()}.pow(C::P_MINUS_1_OVER_6);
            for (int k = 2; k < 6; ++k) t[k] = t[k - 1] * t[1];
            return t;
        }();
        return table;
    }
};

}  // namespace kelvarin_evm::curves::detail
