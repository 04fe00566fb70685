// Number-theoretic transforms and batch inversion over the Goldilocks field.
#include <bit>
#include <cassert>

#include "kelvarin_stark/field.hpp"

namespace kelvarin_stark::field {

namespace {

// Steps j as a counter that carries from the top bit down: for n = 8 it runs 4, 2, 6, 1 and so on.
// Swapping only when i < j keeps a pair from being swapped back.
void bit_reverse(std::span<Felt> v) {
    const size_t n = v.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(v[i], v[j]);
    }
}

void dft(std::span<Felt> v, Felt root) {
    const size_t n = v.size();
    bit_reverse(v);
    for (size_t len = 2; len <= n; len <<= 1) {
        Felt w_len = pow(root, n / len);
        std::vector<Felt> twiddles(len / 2);
        Felt w = Felt::one();
        for (auto& t : twiddles) t = w, w *= w_len;
        for (size_t i = 0; i < n; i += len) {
            for (size_t j = 0; j < len / 2; ++j) {
                Felt u = v[i + j];
                Felt t = v[i + j + len / 2] * twiddles[j];
                v[i + j] = u + t;
                v[i + j + len / 2] = u - t;
            }
        }
    }
}

uint32_t log2_exact(size_t n) {
    assert(std::has_single_bit(n));
    return uint32_t(std::countr_zero(n));
}

}  // namespace

// Scaling coefficient i by offset^i turns evaluation on the coset into a plain transform, with
// result k at offset * root^k. The length must be a power of two.
void ntt(std::span<Felt> values, Felt offset) {
    if (values.size() <= 1) return;
    if (offset != Felt::one()) {
        Felt s = Felt::one();
        for (auto& c : values) c *= s, s *= offset;
    }
    dft(values, root_of_unity(log2_exact(values.size())));
}

// Reverses ntt for the same offset: the transform runs with the inverse root, then entry i is
// multiplied by offset^-i / n.
void intt(std::span<Felt> values, Felt offset) {
    if (values.size() <= 1) return;
    dft(values, inv(root_of_unity(log2_exact(values.size()))));
    Felt n_inv = inv(Felt(values.size()));
    Felt off_inv = inv(offset);
    Felt s = n_inv;
    for (auto& c : values) c *= s, s *= off_inv;
}

Ext2 horner_ext(std::span<const Ext2> coeffs, Ext2 x) {
    Ext2 acc;
    for (size_t i = coeffs.size(); i-- > 0;) acc = acc * x + coeffs[i];
    return acc;
}

// Uses one inversion for the whole span. For a, b, c the prefixes are 1, a, ab; inv(abc) * ab
// gives 1/c, and multiplying by c leaves inv(ab) for the next step. Every input must be nonzero,
// because one zero turns the shared product into zero.
template <class F>
static void batch_inverse_impl(std::span<F> values) {
    std::vector<F> prefix(values.size());
    F acc = F(Felt::one());
    for (size_t i = 0; i < values.size(); ++i) prefix[i] = acc, acc = acc * values[i];
    F inv_acc = inv(acc);
    for (size_t i = values.size(); i-- > 0;) {
        F orig = values[i];
        values[i] = inv_acc * prefix[i];
        inv_acc = inv_acc * orig;
    }
}

void batch_inverse(std::span<Felt> values) { batch_inverse_impl(values); }
void batch_inverse(std::span<Ext2> values) { batch_inverse_impl(values); }

}  // namespace kelvarin_stark::field
