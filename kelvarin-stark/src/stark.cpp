// The proof system: commitments, transcript, composition, DEEP and FRI; prover and verifier.
#include "kelvarin_stark/stark.hpp"

#include "stark_detail.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

namespace kelvarin_stark {

using field::inv;
using field::pow;

namespace {

// Ceiling for conjectured_security: a 256-bit BLAKE3 digest resists collisions to about half its
// length.
constexpr uint32_t HASH_COLLISION_BITS = 128;

// Fiat-Shamir coin: a BLAKE3 seed that absorbs every commitment and yields the verifier's draws.
class Coin {
public:
    explicit Coin(std::span<const uint8_t> seed_bytes) : seed_(blake3::hash(seed_bytes)) {}
    void reseed(std::span<const uint8_t> data) {
        // The old seed is hashed in first, so a new seed depends on everything absorbed so far and
        // on its order. The counter restarts, which makes later draws a function of the seed and
        // the number of draws since. Prover and verifier must therefore reseed and draw in the
        // same sequence.
        blake3::Hasher h;
        h.update(seed_);
        h.update(data);
        seed_ = h.finalize();
        counter_ = 0;
    }
    void reseed(const Hash& h) { reseed(std::span<const uint8_t>(h)); }
    uint64_t draw_u64() {
        blake3::Hasher h;
        h.update(seed_);
        uint8_t c[8];
        // Incremented before use, so the first draw after a reseed hashes the seed with 1. Counter
        // and result are both read low byte first.
        ++counter_;
        for (int i = 0; i < 8; ++i) c[i] = uint8_t(counter_ >> (8 * i));
        h.update(c);
        Hash out = h.finalize();
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t(out[i]) << (8 * i);
        return v;
    }
    Felt draw() {
        // Values at or above the modulus are drawn again instead of reduced, which would favour
        // small elements. A rejected value still uses up a counter step, equally on both sides.
        for (;;)
            if (uint64_t v = draw_u64(); v < field::P) return Felt(v);
    }
    Ext2 draw_ext() {
        Felt a = draw();
        Felt b = draw();
        return {a, b};
    }
    // Leading zero bits of H(seed || nonce).
    uint32_t work(uint64_t nonce) const {
        // Leaves the seed and counter alone, so a prover can try many nonces on one coin. The
        // digest's first eight bytes are read high byte first, to count zeros from out[0]: bytes
        // 00 1f give 8 + 3 = 11.
        blake3::Hasher h;
        h.update(seed_);
        uint8_t c[8];
        for (int i = 0; i < 8; ++i) c[i] = uint8_t(nonce >> (8 * i));
        h.update(c);
        Hash out = h.finalize();
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | out[i];
        return uint32_t(std::countl_zero(v));
    }

private:
    Hash seed_;
    uint64_t counter_ = 0;
};

// Fixed width, low byte first. Leaves and transcript data are built from this encoding, so a
// change here alters every root and draw.
void put_felt(std::vector<uint8_t>& out, Felt f) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(f.v >> (8 * i)));
}
void put_ext(std::vector<uint8_t>& out, Ext2 e) { put_felt(out, e.a), put_felt(out, e.b); }

Hash hash_felts(std::span<const Felt> row) {
    std::vector<uint8_t> b;
    b.reserve(row.size() * 8);
    for (Felt f : row) put_felt(b, f);
    return blake3::hash(b);
}
Hash hash_exts(std::span<const Ext2> row) {
    std::vector<uint8_t> b;
    b.reserve(row.size() * 16);
    for (Ext2 e : row) put_ext(b, e);
    return blake3::hash(b);
}

// Heap layout in one array: the root is at 1, the children of i are at 2i and 2i+1, and the leaves
// fill n_ to 2·n_-1. Slot 0 is unused. The leaf count must be a nonzero power of two, since
// verify_path takes the depth from its trailing zeros.
class MerkleTree {
public:
    explicit MerkleTree(std::vector<Hash> leaves) : n_(leaves.size()), nodes_(2 * leaves.size()) {
        std::copy(leaves.begin(), leaves.end(), nodes_.begin() + std::ptrdiff_t(n_));
        // Runs downwards so that both children are filled before their parent is hashed.
        for (size_t i = n_ - 1; i >= 1; --i) nodes_[i] = blake3::merge(nodes_[2 * i], nodes_[2 * i + 1]);
    }
    Hash root() const { return nodes_[1]; }
    std::vector<Hash> path(size_t index) const {
        std::vector<Hash> p;
        // Collects siblings from leaf to root, the order verify_path consumes them in. With 4
        // leaves, index 2 starts at node 6 and yields nodes 7 and 2.
        for (size_t i = index + n_; i > 1; i >>= 1) p.push_back(nodes_[i ^ 1]);
        return p;
    }

private:
    size_t n_;
    std::vector<Hash> nodes_;
};

// The path must have exactly log2(leaves) entries, so an inner node cannot pass for a leaf. The
// low bit of the index tells whether the node is a right child: index 2 of 4 is hashed on the left
// first, then, as index 1, on the right.
bool verify_path(const Hash& root, size_t index, size_t leaves, Hash node, const std::vector<Hash>& path) {
    if (path.size() != size_t(std::countr_zero(leaves)) || index >= leaves) return false;
    for (const auto& sibling : path) {
        node = (index & 1) ? blake3::merge(sibling, node) : blake3::merge(node, sibling);
        index >>= 1;
    }
    return node == root;
}

// Ties the trace shape, options and public elements to the first seed, so changing one of them
// changes the draws that follow. The caller must have set the shape and options in the proof
// before calling this.
std::vector<uint8_t> seed_bytes(const Proof& p, std::span<const Felt> public_elements) {
    std::vector<uint8_t> b;
    for (uint32_t v : {p.trace_width, p.trace_length})
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    const ProofOptions& o = p.options;
    for (uint8_t v : {o.blowup, o.num_queries, o.grinding_bits, o.field_extension, o.fri_folding,
                      o.fri_remainder_max_degree})
        b.push_back(v);
    for (Felt f : public_elements) put_felt(b, f);
    return b;
}

// Serves both sides, which keeps the order of the three groups identical in the two transcripts.
std::vector<uint8_t> ood_bytes(const Proof& p) {
    std::vector<uint8_t> b;
    for (const auto* v : {&p.ood_current, &p.ood_next, &p.ood_composition})
        for (Ext2 e : *v) put_ext(b, e);
    return b;
}

std::vector<uint8_t> remainder_bytes(const Proof& p) {
    std::vector<uint8_t> b;
    for (Ext2 e : p.fri_remainder) put_ext(b, e);
    return b;
}

// Distinct query positions in ascending order.
std::vector<size_t> draw_positions(Coin& coin, size_t count, size_t domain) {
    std::vector<size_t> pos;
    // The mask works as a modulus because the domain is a power of two. Duplicates are removed
    // afterwards, so fewer than `count` positions may come back: draws 5, 2, 5 give 2, 5.
    for (size_t i = 0; i < count; ++i) pos.push_back(size_t(coin.draw_u64() & (domain - 1)));
    std::sort(pos.begin(), pos.end());
    pos.erase(std::unique(pos.begin(), pos.end()), pos.end());
    return pos;
}

// FRI layers that fold a polynomial of degree below `n` down to the remainder's size.
size_t fri_layer_count(size_t n, const ProofOptions& o) {
    // Halves the bound until it fits the remainder's coefficient count. For n = 1024 and a maximum
    // degree of 31 it goes from 1024 to 32 in 5 layers; an n that already fits gives none.
    size_t layers = 0;
    for (size_t d = n; d > size_t(o.fri_remainder_max_degree) + 1; d /= 2) ++layers;
    return layers;
}

// Prover and verifier both run this before using an option. The verifier takes its options from
// the proof, so the shifts, divisions and domain sizes that follow rest on these limits.
std::expected<void, std::string> check_options(const Air& air, const ProofOptions& o) {
    if (o.field_extension != 2) return std::unexpected("unsupported field extension degree");
    if (o.fri_folding != 2) return std::unexpected("unsupported FRI folding factor");
    if (o.blowup < 2 || o.blowup > 128 || !std::has_single_bit(unsigned(o.blowup)))
        return std::unexpected("blowup factor must be a power of two from 2 to 128");
    // A composition of k columns has up to k·n coefficients, and n·blowup points determine it only
    // while k is at most the blowup.
    if (o.blowup < air.composition_columns()) return std::unexpected("blowup factor too small for the constraints");
    if (o.num_queries == 0) return std::unexpected("no queries");
    if (o.grinding_bits > 32) return std::unexpected("grinding factor above 32 bits");
    // Halving a power-of-two bound must land exactly on the remainder's size, so a maximum degree
    // of 31 is accepted and 30 is not.
    if (!std::has_single_bit(unsigned(o.fri_remainder_max_degree) + 1))
        return std::unexpected("FRI remainder size must be a power of two");
    return {};
}

// Evaluations of the periodic columns, one value per row of a domain of `domain` points at
// offset·w^i, for a trace of length n.
std::vector<std::vector<Felt>> periodic_on_domain(const Air& air, size_t n, size_t domain, Felt offset) {
    std::vector<std::vector<Felt>> out;
    for (const auto& column : air.periodic_columns()) {
        size_t c = column.size();
        std::vector<Felt> coeffs(column);
        field::intt(coeffs);
        // The column's polynomial is p(x^(n/c)); on this domain that variable runs over a coset of size c·(domain/n).
        size_t m = c * (domain / n);
        // Zero padding keeps the polynomial and gives it more points. The result repeats every m
        // rows, so callers index it modulo its size: n = 1024, a cycle of 8 and a domain of 8192
        // give m = 64.
        coeffs.resize(m);
        field::ntt(coeffs, pow(offset, n / c));
        out.push_back(std::move(coeffs));
    }
    return out;
}

// Single-point counterpart of periodic_on_domain. Raising z to n/c first lets the short cycle
// polynomial be evaluated directly, without expanding it to n coefficients.
std::vector<Ext2> periodic_at(const Air& air, size_t n, Ext2 z) {
    std::vector<Ext2> out;
    for (const auto& column : air.periodic_columns()) {
        std::vector<Felt> coeffs(column);
        field::intt(coeffs);
        out.push_back(field::horner<Ext2>(coeffs, pow(z, n / column.size())));
    }
    return out;
}

// Splits f(x) = e(x²) + x·o(x²) into its even and odd halves from the values at x and -x, and
// returns e + beta·o at x². For f(X) = 3 + 5X at x = 2 the inputs are 13 and -7, the halves 3 and
// 5, the result 3 + 5·beta. x must be nonzero.
Ext2 fold(Ext2 fx, Ext2 fmx, Felt x, Ext2 beta) {
    const Felt half = inv(Felt(2));
    return (fx + fmx) * half + beta * (fx - fmx) * (half * inv(x));
}

// The composition value at z computed from the constraints and the out-of-domain frame.
Ext2 composition_at(const Air& air, const Proof& p, Ext2 z, std::span<const Ext2> alphas) {
    const size_t n = air.trace_length();
    std::vector<Ext2> periodic = periodic_at(air, n, z);
    std::vector<Ext2> values(air.constraint_degrees().size());
    air.evaluate(p.ood_current, p.ood_next, periodic, values);
    const Felt last = pow(field::root_of_unity(uint32_t(std::countr_zero(n))), n - 1);
    Ext2 sum;
    for (size_t k = 0; k < values.size(); ++k) sum += alphas[k] * values[k];
    // Multiplying by z - last takes the final row out of the divisor. The caller has already ruled
    // out z^n = 1, so this inverse exists, and so do those of z - g^step below.
    Ext2 result = sum * (z - Ext2(last)) * inv(pow(z, n) - Ext2::one());
    const Felt g = field::root_of_unity(uint32_t(std::countr_zero(n)));
    const auto& asserts = air.assertions();
    for (size_t j = 0; j < asserts.size(); ++j) {
        const auto& a = asserts[j];
        result += alphas[values.size() + j] * (p.ood_current[a.column] - Ext2(a.value)) *
                  inv(z - Ext2(pow(g, a.step)));
    }
    return result;
}

}  // namespace

// Counts each trace factor as degree n-1 and each periodic factor as (n/c)·(c-1). With n = 1024,
// base 3 and one cycle of 8 this is 3069 + 896 = 3965.
uint64_t ConstraintDegree::full(uint64_t n) const {
    uint64_t d = uint64_t(base) * (n - 1);
    for (uint32_t c : cycles) d += (n / c) * (c - 1);
    return d;
}

size_t Air::composition_columns() const {
    const uint64_t n = trace_length();
    uint64_t max = 0;
    for (const auto& d : constraint_degrees()) max = std::max(max, d.full(n));
    // Dividing by the transition divisor, of degree n-1, lowers the degree by that much.
    // Continuing with 3965 and n = 1024, 2942 is left, which rounds up to 3 columns. Constraints
    // of degree n-1 or less still get one column.
    uint64_t over = max > n - 1 ? max - (n - 1) : 1;
    return std::max<size_t>(1, size_t((over + n - 1) / n));
}

// The smaller of the field and query bounds, less one bit, capped by the hash. A trace of 1024,
// blowup 8, 40 queries, 16 grinding bits and extension 2 give 128 - 13 = 115 and 3·40 + 16 = 136,
// so the result is 114. Signed arithmetic lets a negative value end as 0.
uint32_t ProofOptions::conjectured_security(uint64_t trace_length) const {
    const uint64_t domain = trace_length * blowup;
    int64_t field_bits = int64_t(64 * field_extension) - int64_t(std::countr_zero(domain));
    int64_t query_bits = int64_t(std::countr_zero(unsigned(blowup))) * num_queries + grinding_bits;
    int64_t bits = std::min(field_bits, query_bits) - 1;
    bits = std::min<int64_t>(bits, HASH_COLLISION_BITS);
    return bits < 0 ? 0 : uint32_t(bits);
}

std::expected<Proof, std::string> prove(const Air& air, const std::vector<std::vector<Felt>>& trace,
                                        std::span<const Felt> public_elements, const ProofOptions& options) {
    return detail::prove_with(air, trace, public_elements, options, false);
}

// Each stage commits, reseeds the coin with what it committed, and then draws the next challenges.
// A challenge drawn before its commitment is absorbed could be known while the data is still open
// to change. verify replays the same sequence, so a stage moved or a draw added here needs the
// same change there.
std::expected<Proof, std::string> detail::prove_with(const Air& air, const std::vector<std::vector<Felt>>& trace,
                                                     std::span<const Felt> public_elements,
                                                     const ProofOptions& options, bool drop_excess_degree) {
    if (auto ok = check_options(air, options); !ok) return std::unexpected(ok.error());
    const size_t n = air.trace_length(), width = air.trace_width();
    if (trace.size() != width) return std::unexpected("trace width does not match the statement");
    for (const auto& c : trace)
        if (c.size() != n) return std::unexpected("trace length does not match the statement");
    const size_t blowup = options.blowup, N = n * blowup;
    // Evaluating on a coset shifted by the generator keeps clear of the trace domain, where x^n -
    // 1 and x - w^step would be zero and could not be inverted.
    const Felt g = Felt(field::GENERATOR);
    const Felt w_n = field::root_of_unity(uint32_t(std::countr_zero(n)));
    const Felt w_N = field::root_of_unity(uint32_t(std::countr_zero(N)));

    Proof proof;
    proof.trace_width = uint32_t(width), proof.trace_length = uint32_t(n), proof.options = options;
    Coin coin(seed_bytes(proof, public_elements));

    // Trace: interpolate, extend onto the coset g·<w_N>, commit row by row.
    std::vector<std::vector<Felt>> coeffs(width), lde(width);
    for (size_t c = 0; c < width; ++c) {
        // Kept apart from the extended values because the out-of-domain frame later evaluates
        // these coefficients at z and z·w.
        coeffs[c] = trace[c];
        field::intt(coeffs[c]);
        lde[c] = coeffs[c];
        lde[c].resize(N);
        field::ntt(lde[c], g);
    }
    std::vector<Hash> leaves(N);
    std::vector<Felt> row(width);
    for (size_t i = 0; i < N; ++i) {
        // A leaf covers a whole row, so one path opens all the columns at a query position.
        for (size_t c = 0; c < width; ++c) row[c] = lde[c][i];
        leaves[i] = hash_felts(row);
    }
    MerkleTree trace_tree(std::move(leaves));
    proof.trace_root = trace_tree.root();
    coin.reseed(proof.trace_root);

    // Composition: random combination of constraint and assertion quotients over the domain.
    const auto& asserts = air.assertions();
    const size_t nc = air.constraint_degrees().size();
    std::vector<Ext2> alphas(nc + asserts.size());
    for (auto& a : alphas) a = coin.draw_ext();
    auto periodic = periodic_on_domain(air, n, N, g);
    std::vector<Felt> xs(N);
    {
        Felt x = g;
        for (auto& v : xs) v = x, x *= w_N;
    }
    // 1/Z(x) = (x - w^(n-1)) / (x^n - 1).
    std::vector<Felt> zinv(N);
    // The last row has no successor, so the transition constraints are not required there; its
    // factor is removed from x^n - 1.
    const Felt last = pow(w_n, n - 1);
    for (size_t i = 0; i < N; ++i) zinv[i] = pow(xs[i], n) - Felt::one();
    field::batch_inverse(zinv);
    for (size_t i = 0; i < N; ++i) zinv[i] *= xs[i] - last;
    // Assertions on the same step share one table of inverses.
    std::map<size_t, std::vector<Felt>> step_inv;
    for (const auto& a : asserts) {
        if (step_inv.count(a.step)) continue;
        std::vector<Felt> d(N);
        const Felt s = pow(w_n, a.step);
        for (size_t i = 0; i < N; ++i) d[i] = xs[i] - s;
        field::batch_inverse(d);
        step_inv[a.step] = std::move(d);
    }
    std::vector<Ext2> h(N);
    {
        std::vector<Felt> cur(width), nxt(width), per(periodic.size()), out(nc);
        for (size_t i = 0; i < N; ++i) {
            // w_N^blowup equals w_n, so the next trace row lies `blowup` places ahead, wrapping at
            // the end. With N = 8192 and blowup 8, i = 8190 pairs with 6.
            size_t j = (i + blowup) % N;
            for (size_t c = 0; c < width; ++c) cur[c] = lde[c][i], nxt[c] = lde[c][j];
            for (size_t k = 0; k < periodic.size(); ++k) per[k] = periodic[k][i % periodic[k].size()];
            air.evaluate(cur, nxt, per, out);
            Ext2 sum;
            for (size_t k = 0; k < nc; ++k) sum += alphas[k] * out[k];
            Ext2 value = sum * zinv[i];
            for (size_t a = 0; a < asserts.size(); ++a)
                value += alphas[nc + a] * ((cur[asserts[a].column] - asserts[a].value) * step_inv[asserts[a].step][i]);
            h[i] = value;
        }
    }
    // Split H into k columns of degree below n: H(x) = sum x^(i·n) h_i(x).
    const size_t k = air.composition_columns();
    // The domain points lie in the base field, so the two halves of each extension value can be
    // interpolated separately.
    std::vector<Felt> ha(N), hb(N);
    for (size_t i = 0; i < N; ++i) ha[i] = h[i].a, hb[i] = h[i].b;
    field::intt(ha, g), field::intt(hb, g);
    // A broken constraint leaves a quotient that is no longer a low-degree polynomial, which shows
    // up as nonzero high coefficients. With n = 1024, k = 3 and N = 8192, coefficients 3072 to
    // 8191 must be zero.
    for (size_t i = k * n; i < N && !drop_excess_degree; ++i)
        if (ha[i] != Felt() || hb[i] != Felt()) return std::unexpected("trace does not satisfy the statement");
    std::vector<std::vector<Felt>> hcoef_a(k), hcoef_b(k);
    std::vector<std::vector<Ext2>> hcols(k, std::vector<Ext2>(N));
    for (size_t c = 0; c < k; ++c) {
        // Column c takes the coefficients from c·n up to (c+1)·n - 1: for n = 1024, coefficient
        // 2500 becomes entry 452 of column 2.
        hcoef_a[c].assign(ha.begin() + std::ptrdiff_t(c * n), ha.begin() + std::ptrdiff_t((c + 1) * n));
        hcoef_b[c].assign(hb.begin() + std::ptrdiff_t(c * n), hb.begin() + std::ptrdiff_t((c + 1) * n));
        std::vector<Felt> ea = hcoef_a[c], eb = hcoef_b[c];
        ea.resize(N), eb.resize(N);
        field::ntt(ea, g), field::ntt(eb, g);
        for (size_t i = 0; i < N; ++i) hcols[c][i] = {ea[i], eb[i]};
    }
    std::vector<Hash> cleaves(N);
    std::vector<Ext2> crow(k);
    for (size_t i = 0; i < N; ++i) {
        for (size_t c = 0; c < k; ++c) crow[c] = hcols[c][i];
        cleaves[i] = hash_exts(crow);
    }
    MerkleTree comp_tree(std::move(cleaves));
    proof.composition_root = comp_tree.root();
    coin.reseed(proof.composition_root);

    // Out-of-domain frame.
    const Ext2 z = coin.draw_ext();
    const Ext2 zw = z * Ext2(w_n);
    for (size_t c = 0; c < width; ++c) {
        proof.ood_current.push_back(field::horner<Ext2>(coeffs[c], z));
        proof.ood_next.push_back(field::horner<Ext2>(coeffs[c], zw));
    }
    for (size_t c = 0; c < k; ++c) {
        std::vector<Ext2> e(n);
        for (size_t i = 0; i < n; ++i) e[i] = {hcoef_a[c][i], hcoef_b[c][i]};
        proof.ood_composition.push_back(field::horner_ext(e, z));
    }
    coin.reseed(ood_bytes(proof));

    // DEEP composition: every committed polynomial opened at z (and the trace at z·w).
    std::vector<Ext2> gammas(2 * width + k);
    // Layout shared with verify: 2c weighs trace column c at z, 2c+1 the same column at z·w, and
    // the last k weigh the composition columns. Width 3 and k = 2 give 8 weights, with the
    // composition at 6 and 7.
    for (auto& gm : gammas) gm = coin.draw_ext();
    std::vector<Ext2> inv_z(N), inv_zw(N);
    for (size_t i = 0; i < N; ++i) inv_z[i] = Ext2(xs[i]) - z, inv_zw[i] = Ext2(xs[i]) - zw;
    field::batch_inverse(inv_z), field::batch_inverse(inv_zw);
    std::vector<Ext2> layer(N);
    for (size_t i = 0; i < N; ++i) {
        Ext2 tz, tzw;
        for (size_t c = 0; c < width; ++c) {
            // Each difference vanishes at its point if the claimed value is true, so the division
            // below leaves a polynomial. A false claim leaves a quotient of high degree, which FRI
            // is there to catch.
            tz += gammas[2 * c] * (Ext2(lde[c][i]) - proof.ood_current[c]);
            tzw += gammas[2 * c + 1] * (Ext2(lde[c][i]) - proof.ood_next[c]);
        }
        for (size_t c = 0; c < k; ++c) tz += gammas[2 * width + c] * (hcols[c][i] - proof.ood_composition[c]);
        layer[i] = tz * inv_z[i] + tzw * inv_zw[i];
    }

    // FRI: commit, fold by two, repeat; then send the remainder's coefficients.
    const size_t layers = fri_layer_count(n, options);
    std::vector<std::vector<Ext2>> fri_layers;
    std::vector<MerkleTree> fri_trees;
    Felt offset = g;
    for (size_t l = 0; l < layers; ++l) {
        const size_t M = layer.size(), half = M / 2;
        std::vector<Hash> fl(half);
        for (size_t j = 0; j < half; ++j) {
            // Entries half a layer apart are the values at x and -x. Hashing them into one leaf
            // lets one path open both inputs of a fold.
            const Ext2 pair[2] = {layer[j], layer[j + half]};
            fl[j] = hash_exts(pair);
        }
        fri_trees.emplace_back(std::move(fl));
        proof.fri_roots.push_back(fri_trees.back().root());
        coin.reseed(proof.fri_roots.back());
        const Ext2 beta = coin.draw_ext();
        const Felt w_M = field::root_of_unity(uint32_t(std::countr_zero(M)));
        std::vector<Ext2> next(half);
        Felt x = offset;
        for (size_t j = 0; j < half; ++j, x *= w_M) next[j] = fold(layer[j], layer[j + half], x, beta);
        fri_layers.push_back(std::move(layer));
        layer = std::move(next);
        // Folding maps x to x², so the coset's offset must be squared along with it; the next
        // layer's points would otherwise be wrong.
        offset *= offset;
    }
    {
        std::vector<Felt> ra(layer.size()), rb(layer.size());
        for (size_t i = 0; i < layer.size(); ++i) ra[i] = layer[i].a, rb[i] = layer[i].b;
        field::intt(ra, offset), field::intt(rb, offset);
        // The last layer still has `blowup` times as many points as coefficients. With 32 kept and
        // blowup 8, coefficients 32 to 255 of its 256 must be zero.
        const size_t keep = size_t(options.fri_remainder_max_degree) + 1;
        for (size_t i = keep; i < ra.size(); ++i)
            if (ra[i] != Felt() || rb[i] != Felt()) return std::unexpected("FRI remainder exceeds its degree");
        for (size_t i = 0; i < keep; ++i) proof.fri_remainder.push_back({ra[i], rb[i]});
    }
    coin.reseed(remainder_bytes(proof));

    // Proof of work, then the query positions.
    uint64_t nonce = 0;
    while (coin.work(nonce) < options.grinding_bits) ++nonce;
    // The search starts at 0 and stops at the first hit, so equal inputs give the same nonce. With
    // 0 grinding bits, nonce 0 passes at once.
    proof.pow_nonce = nonce;
    {
        uint8_t nb[8];
        for (int i = 0; i < 8; ++i) nb[i] = uint8_t(nonce >> (8 * i));
        // Absorbing the nonce makes the positions depend on it, so trying for other positions
        // means doing the work again.
        coin.reseed(nb);
    }
    auto positions = draw_positions(coin, options.num_queries, N);
    proof.num_unique_queries = uint8_t(positions.size());
    // Openings are stored in position order in parallel lists, and verify pairs entry i with the
    // i-th position it draws itself.
    for (size_t p : positions) {
        std::vector<Felt> r(width);
        for (size_t c = 0; c < width; ++c) r[c] = lde[c][p];
        proof.trace_rows.push_back(std::move(r));
        proof.trace_paths.push_back(trace_tree.path(p));
        std::vector<Ext2> cr(k);
        for (size_t c = 0; c < k; ++c) cr[c] = hcols[c][p];
        proof.composition_rows.push_back(std::move(cr));
        proof.composition_paths.push_back(comp_tree.path(p));
    }
    proof.fri_pairs.resize(layers), proof.fri_paths.resize(layers);
    for (size_t l = 0; l < layers; ++l) {
        const size_t half = fri_layers[l].size() / 2;
        for (size_t p : positions) {
            // Sizes are powers of two, so masking the original position equals folding it layer by
            // layer. With N = 8192, p = 5000 lands at 904 in the first three layers and at 392 in
            // the fourth. Positions that meet in one pair each store their own copy.
            size_t j = p & (half - 1);
            proof.fri_pairs[l].push_back({fri_layers[l][j], fri_layers[l][j + half]});
            proof.fri_paths[l].push_back(fri_trees[l].path(j));
        }
    }
    return proof;
}

// List sizes are compared with values derived from the statement and options before the lists are
// indexed. The transcript is then replayed, the constraints are checked at z, and each query is
// followed from its openings down to the remainder.
std::expected<void, std::string> verify(const Air& air, const Proof& proof, std::span<const Felt> public_elements,
                                        uint32_t min_security_bits) {
    const ProofOptions& o = proof.options;
    if (auto ok = check_options(air, o); !ok) return std::unexpected(ok.error());
    const size_t n = air.trace_length(), width = air.trace_width();
    if (proof.trace_width != width || proof.trace_length != n) return std::unexpected("trace shape mismatch");
    // The level is computed from the options the proof itself carries, so this minimum is what
    // stops a proof from choosing too few queries or too little grinding.
    if (o.conjectured_security(n) < min_security_bits)
        return std::unexpected("insufficient proof security level");
    const size_t N = n * o.blowup, k = air.composition_columns(), layers = fri_layer_count(n, o);
    if (proof.ood_composition.size() != k) return std::unexpected("composition width mismatch");
    if (proof.ood_current.size() != width || proof.ood_next.size() != width)
        return std::unexpected("out-of-domain frame width mismatch");
    if (proof.fri_pairs.size() != layers || proof.fri_paths.size() != layers)
        return std::unexpected("FRI layer count mismatch");
    if (proof.fri_roots.size() != layers) return std::unexpected("FRI layer count mismatch");
    if (proof.fri_remainder.size() != size_t(o.fri_remainder_max_degree) + 1)
        return std::unexpected("FRI remainder size mismatch");
    const Felt g = Felt(field::GENERATOR);
    const Felt w_n = field::root_of_unity(uint32_t(std::countr_zero(n)));
    const Felt w_N = field::root_of_unity(uint32_t(std::countr_zero(N)));

    Coin coin(seed_bytes(proof, public_elements));
    coin.reseed(proof.trace_root);
    const auto& asserts = air.assertions();
    const size_t nc = air.constraint_degrees().size();
    std::vector<Ext2> alphas(nc + asserts.size());
    for (auto& a : alphas) a = coin.draw_ext();
    coin.reseed(proof.composition_root);
    const Ext2 z = coin.draw_ext();
    const Ext2 zn = pow(z, n);
    // Must come before composition_at, which divides by z^n - 1 and by z minus points of the trace
    // domain.
    if (zn == Ext2::one()) return std::unexpected("out-of-domain point falls in the trace domain");

    // The constraints at z must match the committed composition columns.
    Ext2 expected = composition_at(air, proof, z, alphas);
    Ext2 claimed, zpow = Ext2::one();
    // Puts H(z) back together from its columns with the weights 1, z^n, z^2n and so on, the
    // reverse of the prover's split.
    for (size_t c = 0; c < k; ++c) claimed += zpow * proof.ood_composition[c], zpow *= zn;
    if (expected != claimed) return std::unexpected("constraint evaluations do not match the composition");
    coin.reseed(ood_bytes(proof));
    std::vector<Ext2> gammas(2 * width + k);
    for (auto& gm : gammas) gm = coin.draw_ext();
    std::vector<Ext2> betas;
    for (size_t l = 0; l < layers; ++l) {
        // Each beta depends on its own layer's root and those before it, so the roots are absorbed
        // one at a time, not as a batch.
        coin.reseed(proof.fri_roots[l]);
        betas.push_back(coin.draw_ext());
    }
    coin.reseed(remainder_bytes(proof));
    // Tested before the nonce is absorbed, because the prover searched against this same seed.
    if (coin.work(proof.pow_nonce) < o.grinding_bits) return std::unexpected("proof of work not satisfied");
    {
        uint8_t nb[8];
        for (int i = 0; i < 8; ++i) nb[i] = uint8_t(proof.pow_nonce >> (8 * i));
        coin.reseed(nb);
    }
    auto positions = draw_positions(coin, o.num_queries, N);
    const size_t q = positions.size();
    // Positions come from the replayed coin, and duplicates may have shortened them, so the lists
    // must match the recomputed count, not num_queries.
    if (proof.num_unique_queries != q || proof.trace_rows.size() != q || proof.composition_rows.size() != q ||
        proof.trace_paths.size() != q || proof.composition_paths.size() != q)
        return std::unexpected("query count mismatch");
    const Ext2 zw = z * Ext2(w_n);
    for (size_t i = 0; i < q; ++i) {
        const size_t p = positions[i];
        if (proof.trace_rows[i].size() != width || proof.composition_rows[i].size() != k)
            return std::unexpected("query width mismatch");
        if (!verify_path(proof.trace_root, p, N, hash_felts(proof.trace_rows[i]), proof.trace_paths[i]))
            return std::unexpected("trace query does not match the commitment");
        if (!verify_path(proof.composition_root, p, N, hash_exts(proof.composition_rows[i]),
                         proof.composition_paths[i]))
            return std::unexpected("constraint query does not match the commitment");
        // DEEP value at this position.
        const Felt x = g * pow(w_N, p);
        Ext2 tz, tzw;
        for (size_t c = 0; c < width; ++c) {
            tz += gammas[2 * c] * (Ext2(proof.trace_rows[i][c]) - proof.ood_current[c]);
            tzw += gammas[2 * c + 1] * (Ext2(proof.trace_rows[i][c]) - proof.ood_next[c]);
        }
        for (size_t c = 0; c < k; ++c) tz += gammas[2 * width + c] * (proof.composition_rows[i][c] - proof.ood_composition[c]);
        Ext2 value = tz * inv(Ext2(x) - z) + tzw * inv(Ext2(x) - zw);
        // FRI: each layer's opened pair must hold the value folded from the layer before.
        size_t pos = p, M = N;
        Felt offset = g;
        for (size_t l = 0; l < layers; ++l) {
            if (proof.fri_pairs[l].size() != q || proof.fri_paths[l].size() != q)
                return std::unexpected("FRI query count mismatch");
            const size_t half = M / 2, j = pos & (half - 1);
            const auto& pair = proof.fri_pairs[l][i];
            if (!verify_path(proof.fri_roots[l], j, half, hash_exts(pair), proof.fri_paths[l][i]))
                return std::unexpected("FRI query does not match the layer commitment");
            // Ties each layer to the one before, and the first layer to the DEEP value. The upper
            // half of a layer holds the -x entries: with M = 8192 and pos 5000, j is 904 and the
            // second entry must match.
            if (pair[pos < half ? 0 : 1] != value) return std::unexpected("FRI layer value mismatch");
            const Felt xj = offset * pow(field::root_of_unity(uint32_t(std::countr_zero(M))), j);
            value = fold(pair[0], pair[1], xj, betas[l]);
            // The folded value belongs at index j of a layer half the size, on the coset with the
            // squared offset.
            pos = j, M = half, offset *= offset;
        }
        const Felt xr = offset * pow(field::root_of_unity(uint32_t(std::countr_zero(M))), pos);
        // The last folded value must lie on the remainder polynomial, whose fixed coefficient
        // count sets the degree bound. With no layers, the DEEP value is compared with it
        // directly.
        if (field::horner_ext(proof.fri_remainder, Ext2(xr)) != value)
            return std::unexpected("FRI remainder does not match the last layer");
    }
    return {};
}

}  // namespace kelvarin_stark
