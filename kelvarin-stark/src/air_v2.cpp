// The pool v2 statement: periodic schedule, assertions and transition constraints.
#include "kelvarin_stark/air_v2.hpp"


#include "kelvarin_core/rescue.hpp"

namespace kelvarin_stark::air_v2 {

namespace {

namespace rescue = kelvarin_core::rescue;
using note_v2::NOTE_TAG;
using note_v2::NULLIFIER_TAG;

// Periodic column indices.
enum : size_t {
    // Columns 0 to 14 repeat every 16 rows and drive one permutation. On row 15 of a block they
    // are all zero, so the load selectors alone decide how the next block starts.
    P_FIRST_HALF = 0,
    P_SECOND_HALF = 1,
    P_COPY = 2,
    P_ROUND_CONST = 3,  // 3 to 14
    P_LEVEL = 15,
    P_NULLIFIER_LOAD = 16,
    P_OUT1_LOAD = 17,
    P_OUT2_LOAD = 18,
    P_PADDING = 19,
    P_INDEX_WEIGHT = 20,
    P_RANGE = 21,
    // The five check columns must stay consecutive and in this order, because
    // build_periodic_columns reaches them as P_CHECK_OUT1 + k.
    P_CHECK_OUT1 = 22,
    P_CHECK_OUT2 = 23,
    P_CHECK_INPUT = 24,
    P_CHECK_BALANCE = 25,
    P_CHECK_PAYOUT = 26,
    P_CAPTURE_FIELD = 27,
    P_CAPTURE_INPUT = 28,
    P_CAPTURE_OUT1 = 29,
    P_CAPTURE_OUT2 = 30,
    P_CAPTURE_AUX1 = 31,
    P_CAPTURE_AUX2 = 32,
    P_BIT_WEIGHT = 33,
};

// Row i is the first row rotated right by i places, so entry [1][0] is first-row element 11.
// half_round in the prover uses the same index formula, and the two must agree.
const std::array<std::array<Felt, 12>, 12>& mds_matrix() {
    static const auto m = [] {
        std::array<std::array<Felt, 12>, 12> r{};
        const auto& row = rescue::mds_first_row();
        for (size_t i = 0; i < 12; ++i)
            for (size_t j = 0; j < 12; ++j) r[i][j] = Felt(row[(j + 12 - i) % 12]);
        return r;
    }();
    return m;
}

template <class F>
F pow7(F x) {
    F x2 = x * x;
    F x4 = x2 * x2;
    return x4 * x2 * x;
}

// The output-note load term for state element j.
template <class F>
F load_out_note(size_t j, std::span<const F> c, std::span<const F> n) {
    switch (j) {
        case 0: return n[0] - F(Felt(4));
        case 4: return n[4] - F(Felt(NOTE_TAG));
        case 5: return n[5] - c[12];
        case 6: return n[6] - c[13];
        case 7: return n[7] - c[14];
        default: return n[j];
    }
}

// A valid trace gives zero in each slot of out for the row pair (c, n). The code may branch on
// column indices but not on cell values, since it also runs on Ext2 points that are not trace
// rows.
template <class F>
void eval(std::span<const F> c, std::span<const F> n, std::span<const F> p, std::span<F> out) {
    if (p.size() != NUM_PERIODIC || out.size() != NUM_CONSTRAINTS || c.size() != TRACE_WIDTH ||
        n.size() != TRACE_WIDTH)
        throw ConstructionError("constraint evaluation with wrong frame sizes");
    const auto& M = mds_matrix();
    const auto& INV = mds_inverse();
    const F one = F(Felt::one());
    const F f = c[16];
    const F t = c[28];
    F c7[12], inv_in[12];
    for (size_t k = 0; k < 12; ++k) c7[k] = pow7(c[k]), inv_in[k] = n[k] - p[P_ROUND_CONST + k];
    for (size_t j = 0; j < 12; ++j) {
        F forward{}, backward{};
        for (size_t k = 0; k < 12; ++k) forward += c7[k] * M[j][k], backward += inv_in[k] * INV[j][k];
        // Even steps are checked forwards: n must equal the matrix applied to the seventh powers
        // of c, plus the round constants.
        F e = p[P_FIRST_HALF] * (n[j] - (forward + p[P_ROUND_CONST + j]));
        // Odd steps take seventh roots, which have a huge degree when written directly. Undoing
        // the constants and the matrix on n and raising the result to the seventh power must give
        // c back, which keeps the degree at 7.
        e += p[P_SECOND_HALF] * (pow7(backward) - c[j]);
        e += p[P_COPY] * (n[j] - c[j]);
        F level, nul, pad;
        if (j == 0) {
            level = n[0] - F(Felt(8)), nul = n[0] - F(Felt(3)), pad = n[0] - F(Felt(8));
        } else if (j < 4) {
            level = nul = pad = n[j];
        } else if (j < 8) {
            // With f = 0 the running digest c[4..7] becomes the left child and the sibling
            // c[12..15] the right one; with f = 1 they trade places, so n[4] comes from c[12].
            level = n[j] - ((one - f) * c[j] + f * c[j + 8]);
            pad = n[j] - c[j];
            // The tag is followed by c[24], captured from the input note, and c[23], the leaf
            // index summed from the path bits.
            nul = j == 4 ? n[4] - F(Felt(NULLIFIER_TAG)) : j == 5 ? n[5] - c[24] : j == 6 ? n[6] - c[23] : n[7];
        } else {
            level = n[j] - (f * c[j - 4] + (one - f) * c[j + 4]);
            pad = n[j] - c[j - 4];
            nul = n[j];
        }
        F outload = load_out_note<F>(j, c, n);
        // At most one selector is one on a given row, so the step and load rules can share one sum
        // per state element without interfering.
        e += p[P_LEVEL] * level + p[P_NULLIFIER_LOAD] * nul + p[P_OUT1_LOAD] * outload + p[P_OUT2_LOAD] * outload +
             p[P_PADDING] * pad;
        out[j] = e;
    }
    for (size_t b = 0; b < 3; ++b) out[12 + b] = c[16 + b] * (c[16 + b] - one);
    for (size_t b = 0; b < 3; ++b) out[15 + b] = n[19 + b] - c[19 + b] - c[16 + b] * p[P_RANGE] * p[P_BIT_WEIGHT];
    const F two = F(Felt(2));
    out[18] = (one - p[P_RANGE]) * (n[22] - c[22]) + p[P_RANGE] * (c[16] + c[17] - c[18] + c[22] - two * n[22]);
    out[19] = n[23] - c[23] - c[16] * p[P_INDEX_WEIGHT];
    // Capture pattern for the slots below: with selector 0 the column keeps its value, with
    // selector 1 the next row takes the source cell. Column 24 is therefore tied to c[5] from row
    // 1 on.
    out[20] = n[24] - c[24] - p[P_CAPTURE_FIELD] * (c[5] - c[24]);
    out[21] = n[25] - c[25] - p[P_CAPTURE_INPUT] * (c[7] - c[25]);
    out[22] = n[26] - c[26] - p[P_CAPTURE_OUT1] * (c[7] - c[26]);
    out[23] = n[27] - c[27] - p[P_CAPTURE_OUT2] * (c[7] - c[27]);
    out[24] = n[28] - c[28];
    out[25] = t * (t - one);
    out[26] = n[29] - c[29];
    out[27] = n[30] - c[30];
    for (size_t k = 0; k < 4; ++k) {
        // For t = 1 this captures the first output's digest; for t = 0 it is the recipient
        // followed by three zeros, the same choice build_trace makes for aux1.
        F x = k == 0 ? t * c[4] + (one - t) * c[30] : t * c[4 + k];
        out[28 + k] = n[31 + k] - c[31 + k] - p[P_CAPTURE_AUX1] * (x - c[31 + k]);
    }
    for (size_t k = 0; k < 4; ++k)
        out[32 + k] = n[35 + k] - c[35 + k] - p[P_CAPTURE_AUX2] * (t * c[4 + k] - c[35 + k]);
    // Five checks share one slot because their selectors are one on different rows, B + 64 to B +
    // 68, where columns 19 to 21 no longer change. The balance term ignores t, so a mode 2 witness
    // also needs outputs that add up to the input. The payout term wants out_amount to equal the
    // input amount for t = 0 and zero for t = 1.
    out[36] = p[P_CHECK_OUT1] * (c[19] - c[26]) + p[P_CHECK_OUT2] * (c[20] - c[27]) +
              p[P_CHECK_INPUT] * (c[21] - c[25]) + p[P_CHECK_BALANCE] * (c[25] - c[26] - c[27]) +
              p[P_CHECK_PAYOUT] * (c[29] - (one - t) * c[25]);
}

// One entry per slot of out in eval, in the same order: 12 + 3 + 3 + 1 + 5 + 4 + 9 = 37. A changed
// constraint needs its entry changed here too.
std::vector<ConstraintDegree> make_degrees() {
    std::vector<ConstraintDegree> d;
    for (int i = 0; i < 12; ++i) d.push_back({7, {16, 16, 512}});
    for (int i = 0; i < 3; ++i) d.push_back({2, {}});
    for (int i = 0; i < 3; ++i) d.push_back({2, {512, 64}});
    d.push_back({2, {512}});
    for (int i = 0; i < 5; ++i) d.push_back({1, {512}});
    d.push_back({1, {}});
    d.push_back({2, {}});
    d.push_back({1, {}});
    d.push_back({1, {}});
    for (int i = 0; i < 9; ++i) d.push_back({2, {512}});
    return d;
}

}  // namespace

// Gives the first multiple of 64 after the output blocks, which end at row 16m + 63: m = 4 gives
// 128, right after row 127, and m = 5 gives 192. Being a multiple of 64 lines the bit window up
// with the 64-row cycle of P_BIT_WEIGHT.
size_t range_start(size_t m) { return 64 * ((m + 3) / 4 + 1); }

const std::array<std::array<Felt, 12>, 12>& mds_inverse() {
    static const auto inverse = [] {
        // Gauss-Jordan elimination on [M | I]; the matrix is invertible by construction of an MDS matrix.
        const auto& M = mds_matrix();
        std::array<std::array<Felt, 24>, 12> a{};
        for (size_t i = 0; i < 12; ++i) {
            for (size_t j = 0; j < 12; ++j) a[i][j] = M[i][j];
            a[i][12 + i] = Felt::one();
        }
        for (size_t col = 0; col < 12; ++col) {
            size_t pivot = col;
            while (a[pivot][col] == Felt()) ++pivot;
            std::swap(a[pivot], a[col]);
            Felt s = field::inv(a[col][col]);
            for (auto& x : a[col]) x *= s;
            for (size_t r = 0; r < 12; ++r) {
                if (r == col || a[r][col] == Felt()) continue;
                // Copied out first, because the loop below overwrites a[r][col].
                Felt factor = a[r][col];
                for (size_t j = 0; j < 24; ++j) a[r][j] -= factor * a[col][j];
            }
        }
        std::array<std::array<Felt, 12>, 12> r{};
        for (size_t i = 0; i < 12; ++i)
            for (size_t j = 0; j < 12; ++j) r[i][j] = a[i][12 + j];
        return r;
    }();
    return inverse;
}

std::vector<std::vector<Felt>> build_periodic_columns(size_t m) {
    std::vector<std::vector<Felt>> cols(NUM_PERIODIC);
    for (size_t k = 0; k < 15; ++k) cols[k].assign(16, Felt());
    for (size_t k = 15; k < 33; ++k) cols[k].assign(TRACE_LENGTH, Felt());
    cols[P_BIT_WEIGHT].assign(64, Felt());
    const Felt one = Felt::one();
    for (size_t s = 0; s < 15; ++s) {
        if (s % 2 == 0 && s < 14) cols[P_FIRST_HALF][s] = one;
        if (s % 2 == 1) cols[P_SECOND_HALF][s] = one;
        if (s == 14) cols[P_COPY][s] = one;
    }
    for (size_t r = 0; r < rescue::ROUNDS; ++r)
        for (size_t k = 0; k < 12; ++k) {
            cols[P_ROUND_CONST + k][2 * r] = Felt(rescue::ark1()[r][k]);
            cols[P_ROUND_CONST + k][2 * r + 1] = Felt(rescue::ark2()[r][k]);
        }
    for (size_t i = 0; i < m; ++i) {
        cols[P_LEVEL][16 * i + 15] = one;
        cols[P_INDEX_WEIGHT][16 * i + 15] = Felt(uint64_t(1) << i);
    }
    cols[P_NULLIFIER_LOAD][16 * m + 15] = one;
    cols[P_OUT1_LOAD][16 * m + 31] = one;
    cols[P_OUT2_LOAD][16 * m + 47] = one;
    // Fills blocks m + 4 to 31. Block 31 has no successor, so its last row gets no load selector.
    for (size_t b = m + 3; b <= 30; ++b) cols[P_PADDING][16 * b + 15] = one;
    const size_t B = range_start(m);
    for (size_t r = B; r < B + 64; ++r) cols[P_RANGE][r] = one;
    for (size_t k = 0; k < 5; ++k) cols[P_CHECK_OUT1 + k][B + 64 + k] = one;
    cols[P_CAPTURE_FIELD][0] = one;
    cols[P_CAPTURE_INPUT][0] = one;
    // A note's amount is visible on the first row of its block and its digest on the last, hence
    // row 16m + 32 here but 16m + 47 for the same block's digest.
    cols[P_CAPTURE_OUT1][16 * m + 32] = one;
    cols[P_CAPTURE_OUT2][16 * m + 48] = one;
    cols[P_CAPTURE_AUX1][16 * m + 47] = one;
    cols[P_CAPTURE_AUX2][16 * m + 63] = one;
    for (size_t i = 0; i < 64; ++i) cols[P_BIT_WEIGHT][i] = Felt(uint64_t(1) << i);
    return cols;
}

PoolV2Air::PoolV2Air(size_t width, size_t length, const note_v2::PoolV2PublicInputs& inputs) : inputs_(inputs) {
    if (width != TRACE_WIDTH) throw ConstructionError("unexpected trace width");
    if (length != TRACE_LENGTH) throw ConstructionError("unexpected trace length");
    // Checked before any row index is derived from it. With 32 blocks of 16 rows, the last check
    // row B + 68 fits up to depth 20.
    const uint64_t m = inputs.depth.v;
    if (m < 1 || m > MAX_DEPTH)
        throw ConstructionError("public-input depth must be supported: unsupported tree depth " + std::to_string(m) +
                                " (must be 1..=" + std::to_string(MAX_DEPTH) + ")");
    depth_ = size_t(m);
    periodic_ = build_periodic_columns(depth_);
    const size_t B = range_start(depth_), root_row = 16 * depth_ + 15, null_row = 16 * depth_ + 31;
    const Felt zero;
    auto& a = assertions_;
    a.push_back({0, 0, Felt(4)});
    for (size_t c : {1, 2, 3}) a.push_back({c, 0, zero});
    a.push_back({4, 0, Felt(NOTE_TAG)});
    for (size_t c : {8, 9, 10, 11}) a.push_back({c, 0, zero});
    // Maps mode 1 to t = 1 and mode 2 to t = 0; another mode gives a t that fails t * (t - 1) = 0.
    a.push_back({28, 0, Felt(2) - inputs.mode});
    a.push_back({29, 0, inputs.out_amount});
    a.push_back({30, 0, inputs.recipient});
    a.push_back({23, 0, zero});
    for (size_t c : {19, 20, 21, 22}) a.push_back({c, B, zero});
    a.push_back({22, B + 64, zero});
    for (size_t k = 0; k < 4; ++k) {
        a.push_back({4 + k, root_row, inputs.root[k]});
        a.push_back({4 + k, null_row, inputs.nullifier[k]});
        // Asserted on the last row because the aux columns are not tied to the digests until their
        // captures at rows 16m + 47 and 16m + 63.
        a.push_back({31 + k, TRACE_LENGTH - 1, inputs.aux1[k]});
        a.push_back({35 + k, TRACE_LENGTH - 1, inputs.aux2[k]});
    }
}

const std::vector<ConstraintDegree>& PoolV2Air::constraint_degrees() const {
    static const std::vector<ConstraintDegree> degrees = make_degrees();
    return degrees;
}

void PoolV2Air::evaluate(std::span<const Felt> c, std::span<const Felt> n, std::span<const Felt> p,
                         std::span<Felt> out) const {
    eval<Felt>(c, n, p, out);
}

void PoolV2Air::evaluate(std::span<const Ext2> c, std::span<const Ext2> n, std::span<const Ext2> p,
                         std::span<Ext2> out) const {
    eval<Ext2>(c, n, p, out);
}

}  // namespace kelvarin_stark::air_v2
