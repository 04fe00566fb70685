// Pool v2 spends: trace construction, proving and the verification entry.
#include "kelvarin_stark/prover_v2.hpp"

#include "kelvarin_core/rescue.hpp"

namespace kelvarin_stark::prover_v2 {

namespace {

namespace rescue = kelvarin_core::rescue;
using air_v2::TRACE_LENGTH;
using air_v2::TRACE_WIDTH;
using Row = std::array<Felt, TRACE_WIDTH>;
using State = std::array<Felt, 12>;

// The inverse of 7 modulo p - 1: x -> x^INV_ALPHA undoes the S-box.
constexpr uint64_t INV_ALPHA = 10540996611094048183ULL;

Digest from_rescue(const rescue::Digest& d) { return {Felt(d[0]), Felt(d[1]), Felt(d[2]), Felt(d[3])}; }

// Computes the step that eval checks between rows step and step + 1 of a block: even steps use the
// seventh power and ark1, odd steps the seventh root and ark2, with r = step / 2. Step 5, for
// example, uses ark2()[2].
State half_round(const State& s, size_t step) {
    const size_t r = step / 2;
    State x;
    for (size_t i = 0; i < 12; ++i) x[i] = step % 2 == 0 ? field::pow(s[i], 7) : field::pow(s[i], INV_ALPHA);
    const auto& row = rescue::mds_first_row();
    const auto& ark = step % 2 == 0 ? rescue::ark1()[r] : rescue::ark2()[r];
    State out;
    for (size_t i = 0; i < 12; ++i) {
        Felt acc;
        for (size_t j = 0; j < 12; ++j) acc += Felt(row[(j + 12 - i) % 12]) * x[j];
        out[i] = acc + Felt(ark[i]);
    }
    return out;
}

// Fills the 16 rows of block b with one permutation of `input`; returns the block's digest.
Digest run_block(std::vector<Row>& rows, size_t b, const State& input) {
    State s = input;
    for (size_t i = 0; i < 12; ++i) rows[16 * b][i] = s[i];
    for (size_t step = 0; step < 14; ++step) {
        s = half_round(s, step);
        for (size_t i = 0; i < 12; ++i) rows[16 * b + step + 1][i] = s[i];
    }
    // Fourteen steps fill rows 1 to 14, so row 15 repeats row 14, as P_COPY demands. The next
    // block's load rules read the digest from row 15.
    for (size_t i = 0; i < 12; ++i) rows[16 * b + 15][i] = s[i];
    return {s[4], s[5], s[6], s[7]};
}

// Element 0 takes the number of loaded elements, elements 1 to 3 stay zero and the data starts at
// 4, which leaves room for eight values.
State load(uint64_t first, std::initializer_list<Felt> rate) {
    State s{};
    s[0] = Felt(first);
    size_t i = 4;
    for (Felt f : rate) s[i++] = f;
    return s;
}

uint64_t bit(uint64_t v, size_t i) { return (v >> i) & 1; }

}  // namespace

// Uses the same elements in the same order as the note blocks in build_trace; both have to change
// together, or deposit roots and output digests stop matching.
Digest note_commitment(const Note& note) {
    const uint64_t v[4] = {note_v2::NOTE_TAG, note.a.v, note.b.v, note.amount};
    return from_rescue(rescue::hash_elements(v));
}

Digest nullifier(Felt a, uint64_t index) {
    const uint64_t v[3] = {note_v2::NULLIFIER_TAG, a.v, index};
    return from_rescue(rescue::hash_elements(v));
}

// Block 0 hashes the input note, blocks 1 to m climb the tree, m + 1 makes the nullifier, m + 2
// and m + 3 hash the outputs and the rest is filler. The caller must have checked the depth. The
// index must be below 2^m, because the nullifier takes it whole while column 23 sums only its m
// low bits.
std::pair<std::vector<std::vector<Felt>>, PoolV2PublicInputs> build_trace(const SpendWitness& w) {
    const size_t m = w.siblings.size();
    std::vector<Row> rows(TRACE_LENGTH, Row{});
    const Note& in = w.input;
    Digest d = run_block(rows, 0, load(4, {Felt(note_v2::NOTE_TAG), in.a, in.b, Felt(in.amount)}));
    for (size_t i = 0; i < m; ++i) {
        const size_t r = 16 * i + 15;
        const uint64_t b = bit(w.index, i);
        // The bit and the sibling go on the last row of the previous block, where the level
        // constraint reads them. For index 2 and m = 2 the bits are 0 then 1: the digest is the
        // left child first, then the right.
        rows[r][16] = Felt(b);
        for (size_t k = 0; k < 4; ++k) rows[r][12 + k] = w.siblings[i][k];
        const Digest& left = b ? w.siblings[i] : d;
        const Digest& right = b ? d : w.siblings[i];
        d = run_block(rows, i + 1, load(8, {left[0], left[1], left[2], left[3], right[0], right[1], right[2], right[3]}));
    }
    const Digest root = d;
    const Digest nul = run_block(rows, m + 1, load(3, {Felt(note_v2::NULLIFIER_TAG), in.a, Felt(w.index)}));
    const Note* outs[2] = {&w.out1, &w.out2};
    Digest out_digest[2];
    for (size_t o = 0; o < 2; ++o) {
        const size_t r = 16 * m + 31 + 16 * o;
        // Placed on the row before the output's block, since the load constraint compares that
        // block's first row with columns 12 to 14 of this one.
        rows[r][12] = outs[o]->a, rows[r][13] = outs[o]->b, rows[r][14] = Felt(outs[o]->amount);
        out_digest[o] = run_block(rows, m + 2 + o,
                                  load(4, {Felt(note_v2::NOTE_TAG), outs[o]->a, outs[o]->b, Felt(outs[o]->amount)}));
    }
    d = out_digest[1];
    // Hashes the previous digest paired with itself, so the round constraints also hold on the
    // unused blocks.
    for (size_t b = m + 4; b < 32; ++b) d = run_block(rows, b, load(8, {d[0], d[1], d[2], d[3], d[0], d[1], d[2], d[3]}));

    const size_t B = air_v2::range_start(m);
    for (size_t i = 0; i < 64; ++i) {
        rows[B + i][16] = Felt(bit(w.out1.amount, i));
        rows[B + i][17] = Felt(bit(w.out2.amount, i));
        rows[B + i][18] = Felt(bit(in.amount, i));
    }
    const Felt t = Felt(w.mode == 1 ? 1 : 0);
    PoolV2PublicInputs pi;
    pi.mode = Felt(w.mode), pi.root = root, pi.nullifier = nul, pi.out_amount = Felt(w.out_amount);
    pi.recipient = w.recipient, pi.depth = Felt(m);
    // Mode 1 publishes both output digests. Otherwise aux1 is the recipient with three zeros and
    // aux2 is zero, as the captures in eval require for t = 0.
    pi.aux1 = w.mode == 1 ? out_digest[0] : Digest{w.recipient, Felt(), Felt(), Felt()};
    pi.aux2 = w.mode == 1 ? out_digest[1] : Digest{};
    // Accumulators, carry and leaf index move from each row to the next as the constraints say.
    const Felt two_inv = field::inv(Felt(2));
    for (size_t r = 0; r + 1 < TRACE_LENGTH; ++r) {
        Row& c = rows[r];
        Row& n = rows[r + 1];
        const bool in_range = r >= B && r < B + 64;
        const Felt weight = in_range ? Felt(uint64_t(1) << (r - B)) : Felt();
        for (size_t k = 0; k < 3; ++k) n[19 + k] = c[19 + k] + c[16 + k] * weight;
        n[22] = in_range ? (c[16] + c[17] - c[18] + c[22]) * two_inv : c[22];
        const bool level_row = r % 16 == 15 && r / 16 < m;
        n[23] = c[23] + (level_row ? c[16] * Felt(uint64_t(1) << (r / 16)) : Felt());
    }
    // These columns hold one value on every row, so they satisfy both the keep and the capture
    // case of their constraints.
    for (auto& row : rows) {
        row[24] = in.a, row[25] = Felt(in.amount), row[26] = Felt(w.out1.amount), row[27] = Felt(w.out2.amount);
        row[28] = t, row[29] = Felt(w.out_amount), row[30] = w.recipient;
        for (size_t k = 0; k < 4; ++k) row[31 + k] = pi.aux1[k], row[35 + k] = pi.aux2[k];
    }
    std::vector<std::vector<Felt>> columns(TRACE_WIDTH, std::vector<Felt>(TRACE_LENGTH));
    for (size_t r = 0; r < TRACE_LENGTH; ++r)
        for (size_t c = 0; c < TRACE_WIDTH; ++c) columns[c][r] = rows[r][c];
    return {std::move(columns), pi};
}

std::expected<Proof, std::string> prove_spend_v2(const SpendWitness& witness, const ProofOptions& options) {
    // Tested before build_trace, which derives row numbers from the depth, and before the
    // PoolV2Air constructor, which would throw instead of returning an error.
    if (witness.siblings.empty() || witness.siblings.size() > air_v2::MAX_DEPTH)
        return std::unexpected("unsupported tree depth");
    auto [trace, pi] = build_trace(witness);
    air_v2::PoolV2Air air(TRACE_WIDTH, TRACE_LENGTH, pi);
    return prove(air, trace, pi.elements(), options);
}

// Width and length come from the proof, so the constructor may refuse them; its ConstructionError
// is turned into an ordinary error result. The elements must be in the order used when proving.
std::expected<void, std::string> verify_spend_v2(Proof proof, PoolV2PublicInputs public_inputs) {
    try {
        air_v2::PoolV2Air air(proof.trace_width, proof.trace_length, public_inputs);
        auto r = verify(air, proof, public_inputs.elements(), MIN_SECURITY_BITS);
        if (!r) return std::unexpected("verification failed: " + r.error());
        return {};
    } catch (const air_v2::ConstructionError& e) {
        return std::unexpected(std::string("verification failed: ") + e.what());
    }
}

Note deposit_source(uint64_t amount) { return {Felt(DEPOSIT_SOURCE_TAG), Felt(), amount}; }

namespace {

// A deposit is a mode 1 spend of a synthetic note with the same amount, sitting at index 0 of a
// one-level tree. The second output is the default note, whose commitment deposit_inputs expects
// in aux2.
SpendWitness deposit_witness(const Note& note) {
    SpendWitness w;
    w.mode = 1;
    w.input = deposit_source(note.amount);
    w.index = 0;
    const auto zeros = rescue::zero_roots(DEPOSIT_TREE_DEPTH);
    w.siblings = {from_rescue(zeros[0])};
    w.out1 = note;
    w.out2 = Note{};
    return w;
}

}  // namespace

// Rebuilds on the verifier's side what deposit_witness leads to in build_trace. The amount has no
// public input of its own and enters through the leaf, hence the root. One hash_pair matches the
// single sibling in the witness, so DEPOSIT_TREE_DEPTH has to be 1 for the depths to agree.
PoolV2PublicInputs deposit_inputs(const Digest& commitment, uint64_t amount) {
    const Digest leaf = note_commitment(deposit_source(amount));
    const auto zeros = rescue::zero_roots(DEPOSIT_TREE_DEPTH);
    const rescue::Digest root = rescue::hash_pair({leaf[0].v, leaf[1].v, leaf[2].v, leaf[3].v}, zeros[0]);
    PoolV2PublicInputs pi;
    pi.mode = Felt(1);
    pi.root = from_rescue(root);
    // Takes the tag as the note's first element and index 0, the same values as in deposit_source
    // and deposit_witness.
    pi.nullifier = nullifier(Felt(DEPOSIT_SOURCE_TAG), 0);
    pi.aux1 = commitment;
    pi.aux2 = note_commitment(Note{});
    pi.depth = Felt(DEPOSIT_TREE_DEPTH);
    return pi;
}

std::expected<Proof, std::string> prove_deposit(const Note& note, const ProofOptions& options) {
    return prove_spend_v2(deposit_witness(note), options);
}

std::expected<void, std::string> verify_deposit(Proof proof, const Digest& commitment, uint64_t amount) {
    return verify_spend_v2(std::move(proof), deposit_inputs(commitment, amount));
}

}  // namespace kelvarin_stark::prover_v2
