#pragma once
// Short Weierstrass curves y^2 = x^3 + b over a field K (the base field for G1, Fp2 for the
// twist carrying G2), and the optimal ate pairing check shared by alt_bn128 and BLS12-381.
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tower.hpp"

namespace kelvarin_evm::curves::detail {

template <class K>
struct Affine {
    K x{}, y{};
    bool inf = true;

    friend bool operator==(const Affine&, const Affine&) = default;
    Affine neg() const { return inf ? *this : Affine{x, -y, false}; }
    bool on_curve(const K& b) const { return inf || y.square() == x.square() * x + b; }
};

// Jacobian coordinates (X/Z^2, Y/Z^3); Z = 0 is the point at infinity.
template <class K>
struct Jacobian {
    K X{}, Y{}, Z{};

    static Jacobian from(const Affine<K>& a) {
        if (a.inf) return {};
        return {a.x, a.y, K::one()};
    }
    bool is_inf() const { return Z.is_zero(); }

    Affine<K> affine() const {
        if (is_inf()) return {};
        const K zi = Z.inverse(), zi2 = zi.square();
        return {X * zi2, Y * zi2 * zi, false};
    }
    Jacobian dbl() const {
        if (is_inf() || Y.is_zero()) return {};
        const K a = X.square(), b = Y.square(), c = b.square();
        K d = (X + b).square() - a - c;
        d = d + d;
        const K e = a + a + a, f = e.square();
        Jacobian r;
        r.X = f - d - d;
        K c8 = c + c;
        c8 = c8 + c8;
        c8 = c8 + c8;
        r.Y = e * (d - r.X) - c8;
        r.Z = (Y * Z).dbl();
        return r;
    }
    Jacobian add(const Jacobian& o) const {
        if (is_inf()) return o;
        if (o.is_inf()) return *this;
        const K z1z1 = Z.square(), z2z2 = o.Z.square();
        const K u1 = X * z2z2, u2 = o.X * z1z1;
        const K s1 = Y * o.Z * z2z2, s2 = o.Y * Z * z1z1;
        const K h = u2 - u1;
        if (h.is_zero()) return s1 == s2 ? dbl() : Jacobian{};
        const K i = h.dbl().square(), j = h * i, r = (s2 - s1).dbl(), v = u1 * i;
        Jacobian out;
        out.X = r.square() - j - v - v;
        out.Y = r * (v - out.X) - (s1 * j).dbl();
        out.Z = ((Z + o.Z).square() - z1z1 - z2z2) * h;
        return out;
    }
    // k * this for k as little-endian limbs, four bits at a time from a table of 0..15 times.
    Jacobian mul(std::span<const std::uint64_t> k) const {
        std::array<Jacobian, 16> table;
        table[1] = *this;
        for (std::size_t i = 2; i < table.size(); ++i) table[i] = table[i - 1].add(*this);
        Jacobian r;
        bool started = false;
        for (std::size_t i = k.size(); i-- > 0;)
            for (int shift = 60; shift >= 0; shift -= 4) {
                if (started) r = r.dbl().dbl().dbl().dbl();
                const auto nibble = static_cast<std::size_t>((k[i] >> shift) & 15);
                if (nibble != 0) {
                    r = started ? r.add(table[nibble]) : table[nibble];
                    started = true;
                }
            }
        return r;
    }
};

// C describes the pairing: F, the tower (through Fp2<C>), M_TWIST (true for BLS12-381, whose
// G2 lives on y^2 = x^3 + b*xi; false for alt_bn128's y^2 = x^3 + b/xi), the Miller loop
// scalar LOOP (its bits from the top), LOOP_NEGATIVE, BN_TAIL (true for a BN curve: the two
// extra Frobenius additions) and the curve parameter x as X_ABS and X_NEGATIVE.
template <class C>
class Pairing {
public:
    using F = typename C::F;
    using E2 = Fp2<C>;
    using E12 = Fp12<C>;
    using G1 = Affine<F>;
    using G2 = Affine<E2>;

    // True when the product of e(P_i, Q_i) is one. Pairs with a point at infinity add nothing.
    static bool check(std::span<const std::pair<G1, G2>> pairs) {
        return final_exponentiation(miller_loop(pairs)).is_one();
    }

    static E12 miller_loop(std::span<const std::pair<G1, G2>> pairs) {
        std::vector<std::pair<G1, G2>> live;
        for (const auto& p : pairs)
            if (!p.first.inf && !p.second.inf) live.push_back(p);
        std::vector<J2> t;
        for (const auto& p : live) t.push_back(J2::from(p.second));
        E12 f = E12::one();
        const auto& loop = C::LOOP;
        bool started = false;
        for (std::size_t i = loop.size(); i-- > 0;)
            for (int b = 63; b >= 0; --b) {
                const bool bit = (loop[i] >> b) & 1;
                if (!started) {  // T starts as Q, so the top bit is consumed without a step
                    started = bit;
                    continue;
                }
                f = f.square();
                for (std::size_t k = 0; k < live.size(); ++k) f *= double_step(t[k], live[k].first);
                if (bit)
                    for (std::size_t k = 0; k < live.size(); ++k) f *= add_step(t[k], live[k].second, live[k].first);
            }
        if constexpr (C::BN_TAIL) {
            for (std::size_t k = 0; k < live.size(); ++k) {
                const G2 q1 = twist_frobenius(live[k].second);
                const G2 q2 = twist_frobenius(q1).neg();
                f *= add_step(t[k], q1, live[k].first);
                f *= add_step(t[k], q2, live[k].first);
            }
        }
        if constexpr (C::LOOP_NEGATIVE) f = f.conj();
        return f;
    }

    static E12 final_exponentiation(const E12& f) {
        // Easy part f^((p^6-1)(p^2+1)); after it f is unitary, so its inverse is its conjugate.
        E12 g = f.conj() * f.inverse();
        g = g.frobenius().frobenius() * g;
        return hard_part(g);
    }

private:
    // g^x for the curve parameter x, g unitary.
    static E12 exp_by_x(const E12& g) {
        const E12 r = g.cyclotomic_pow(C::X_ABS);
        return C::X_NEGATIVE ? r.conj() : r;
    }
    static E12 small_pow(const E12& g, std::uint64_t k) { return g.cyclotomic_pow(std::span<const std::uint64_t>(&k, 1)); }

    // The hard part (p^4-p^2+1)/r written in base p with coefficients polynomial in x, so that
    // it costs a few exponentiations by x instead of one by a number of 761 or 1268 bits.
    static E12 hard_part(const E12& f) {
        if constexpr (C::BN_TAIL) {
            // l0 + l1 p + l2 p^2 + l3 p^3 with l3 = 1, l2 = 6x^2+1, l1 = -36x^3-18x^2-12x+1,
            // l0 = -36x^3-30x^2-18x-2.
            const E12 fx = exp_by_x(f), fx2 = exp_by_x(fx), fx3 = exp_by_x(fx2);
            const E12 fx3_36 = small_pow(fx3, 36);
            const E12 l2 = small_pow(fx2, 6) * f;
            const E12 l1 = (fx3_36 * small_pow(fx2, 18) * small_pow(fx, 12)).conj() * f;
            const E12 l0 = (fx3_36 * small_pow(fx2, 30) * small_pow(fx, 18) * f.cyclotomic_square()).conj();
            return l0 * l1.frobenius() * l2.frobenius().frobenius() * f.frobenius().frobenius().frobenius();
        } else {
            // BLS12: 3(p^4-p^2+1)/r = (x-1)^2 (x+p) (x^2+p^2-1) + 3. The cube changes no check
            // against one, as 3 is prime to r.
            const E12 t = exp_by_x(f) * f.conj();                  // f^(x-1)
            const E12 a = exp_by_x(t) * t.conj();                  // f^((x-1)^2)
            const E12 b = exp_by_x(a) * a.frobenius();             // a^(x+p)
            const E12 c = exp_by_x(exp_by_x(b)) * b.frobenius().frobenius() * b.conj();  // b^(x^2+p^2-1)
            return c * f.cyclotomic_square() * f;
        }
    }

    using J2 = Jacobian<E2>;

    // The line through T with slope lambda, evaluated at P and placed in Fp12, scaled by a
    // factor s of Fp2 (and for the M-twist by w^3) that the final exponentiation removes. The
    // caller gives s, s*lambda and s*(lambda*x - y) for a point (x, y) on the line, so that
    // Jacobian T needs no inversion.
    static E12 line(const E2& s, const E2& s_lambda, const E2& s_c, const G1& p) {
        const E2 yp = s * p.y;
        const E2 lp = -(s_lambda * p.x);
        E12 l{};
        if constexpr (C::M_TWIST) {  // untwist (x/w^2, y/w^3); line scaled by w^3
            l.c0.c0 = s_c;
            l.c0.c1 = lp;
            l.c1.c1 = yp;
        } else {  // untwist (x w^2, y w^3)
            l.c0.c0 = yp;
            l.c1.c0 = lp;
            l.c1.c1 = s_c;
        }
        return l;
    }

    // Tangent at T = (X/Z^2, Y/Z^3): lambda = 3X^2/(2YZ); with s = 2YZ^3, s*lambda = 3X^2 Z^2
    // and s*(lambda*x - y) = 3X^3 - 2Y^2.
    static E12 double_step(J2& t, const G1& p) {
        if (t.is_inf() || t.Y.is_zero()) {
            t = {};
            return E12::one();
        }
        const E2 xx3 = t.X.square().times(3), zz = t.Z.square();
        const E2 s_lambda = xx3 * zz;
        const E2 s_c = xx3 * t.X - t.Y.square().dbl();
        t = t.dbl();  // its Z is 2YZ
        return line(t.Z * zz, s_lambda, s_c, p);
    }

    // Chord through T and affine Q: with H = xq Z^2 - X and R = yq Z^3 - Y, lambda = R/(ZH);
    // s = ZH gives s*lambda = R and s*(lambda*xq - yq) = R xq - ZH yq.
    static E12 add_step(J2& t, const G2& q, const G1& p) {
        if (t.is_inf()) {
            t = J2::from(q);
            return E12::one();
        }
        const E2 zz = t.Z.square();
        const E2 h = q.x * zz - t.X, r = q.y * zz * t.Z - t.Y;
        if (h.is_zero()) {
            if (r.is_zero()) return double_step(t, p);
            t = {};  // vertical line: its value lies in Fp6 and vanishes in the final exponentiation
            return E12::one();
        }
        const E2 s = t.Z * h;
        const E12 l = line(s, r, r * q.x - s * q.y, p);
        t = t.add(J2::from(q));
        return l;
    }

    // The p-power Frobenius of E(Fp12) carried back to the D-type twist.
    static G2 twist_frobenius(const G2& q) {
        const auto& g = E12::gammas();
        return {q.x.conj() * g[2], q.y.conj() * g[3], q.inf};
    }
};

}  // namespace kelvarin_evm::curves::detail
