// The pool v2 statement: schedule, assertions and constraints against honest and broken traces.
#include <gtest/gtest.h>

#include "kelvarin_core/rescue.hpp"
#include "kelvarin_stark/air_v2.hpp"
#include "kelvarin_stark/prover_v2.hpp"

namespace {

using namespace kelvarin_stark;
using air_v2::PoolV2Air;
using field::Felt;
using prover_v2::SpendWitness;
namespace rescue = kelvarin_core::rescue;

// Builds a spend that balances unless the caller edits it afterwards. In mode 1 the two outputs
// split amount as first and amount - first, so first must not exceed amount or the unsigned
// subtraction wraps.
SpendWitness witness(size_t depth, uint64_t mode, uint64_t amount = 1000, uint64_t first = 600) {
    SpendWitness w;
    w.mode = mode;
    w.input = {Felt(11), Felt(22), amount};
    // The mask keeps the index below 2^depth. Depth 3 gives 0x5A5A5 & 7 = 5, binary 101, so the
    // path goes right, left, right and both child orders are exercised.
    w.index = 0x5A5A5 & ((uint64_t(1) << depth) - 1);
    for (size_t i = 0; i < depth; ++i) w.siblings.push_back({Felt(100 + i), Felt(200 + i), Felt(300 + i), Felt(400 + i)});
    if (mode == 1) {
        w.out1 = {Felt(31), Felt(32), first};
        w.out2 = {Felt(41), Felt(42), amount - first};
    } else {
        // A withdrawal repeats the whole amount in out1 under zero keys and carries the payout
        // separately in out_amount, so a test can make the two disagree.
        w.out1 = {Felt(), Felt(), amount};
        w.out2 = {Felt(), Felt(), 0};
        w.out_amount = amount;
        w.recipient = Felt(987654321);
    }
    return w;
}

using Columns = std::vector<std::vector<Felt>>;

// Rows r (0..510) whose constraint `k` does not vanish.
std::vector<std::pair<size_t, size_t>> failures(const PoolV2Air& air, const Columns& t) {
    std::vector<std::pair<size_t, size_t>> bad;
    std::vector<Felt> cur(39), nxt(39), per(34), out(37);
    // Each constraint relates a row to its successor, so the last row evaluated is 510; row 511
    // has no next row.
    for (size_t r = 0; r + 1 < 512; ++r) {
        for (size_t c = 0; c < 39; ++c) cur[c] = t[c][r], nxt[c] = t[c][r + 1];
        // A periodic column may be shorter than the trace, so the row is reduced modulo that
        // column's own length.
        for (size_t k = 0; k < 34; ++k) per[k] = air.periodic_columns()[k][r % air.periodic_columns()[k].size()];
        air.evaluate(cur, nxt, per, out);
        for (size_t k = 0; k < 37; ++k)
            if (out[k] != Felt()) bad.push_back({r, k});
    }
    // Pairs are in row order, then constraint order, so the first entry is the earliest failure.
    return bad;
}

bool assertions_hold(const PoolV2Air& air, const Columns& t) {
    for (const auto& a : air.assertions())
        if (t[a.column][a.step] != a.value) return false;
    return true;
}

TEST(PoolV2Air, honest_traces_satisfy_every_constraint_and_assertion) {
    // Depths 4 and 5 lie on either side of a jump in range_start, from 128 to 192; 1 and 20 are
    // the ends of the range.
    for (size_t depth : {1, 4, 5, 13, 20})
        for (uint64_t mode : {1, 2}) {
            auto [trace, pi] = prover_v2::build_trace(witness(depth, mode));
            PoolV2Air air(39, 512, pi);
            auto bad = failures(air, trace);
            EXPECT_TRUE(bad.empty()) << depth << " " << mode << " first row " << (bad.empty() ? 0 : bad[0].first) << " constraint " << (bad.empty() ? 0 : bad[0].second) << " count " << bad.size();
            EXPECT_TRUE(assertions_hold(air, trace)) << depth << " " << mode;
        }
}

TEST(PoolV2Air, trace_digests_are_the_pool_hash) {
    auto w = witness(3, 1);
    auto [trace, pi] = prover_v2::build_trace(w);
    auto leaf = prover_v2::note_commitment(w.input);
    // Recomputes the root with the core library's hash_pair instead of reading it from the trace,
    // so both implementations must agree.
    rescue::Digest cur{leaf[0].v, leaf[1].v, leaf[2].v, leaf[3].v};
    for (size_t i = 0; i < 3; ++i) {
        rescue::Digest sib{w.siblings[i][0].v, w.siblings[i][1].v, w.siblings[i][2].v, w.siblings[i][3].v};
        // Bit i of the index tells whether the running node is the right child at level i; if it
        // is, the sibling goes first.
        cur = ((w.index >> i) & 1) ? rescue::hash_pair(sib, cur) : rescue::hash_pair(cur, sib);
    }
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(pi.root[k].v, cur[k]);
    EXPECT_EQ(pi.nullifier, prover_v2::nullifier(w.input.a, w.index));
    EXPECT_EQ(pi.aux1, prover_v2::note_commitment(w.out1));
    EXPECT_EQ(pi.aux2, prover_v2::note_commitment(w.out2));
}

TEST(PoolV2Air, periodic_schedule_for_depths_one_and_twenty) {
    // Names the rows where a column is non-zero. The comparison is exact, so an extra row fails as
    // well as a missing one.
    struct Case {
        size_t depth, column;
        std::vector<size_t> rows;
    };
    // Both ends are included: every16(15, 319) yields 20 rows, one for each level at depth 20.
    auto every16 = [](size_t from, size_t to) {
        std::vector<size_t> r;
        for (size_t x = from; x <= to; x += 16) r.push_back(x);
        return r;
    };
    // Some rows move with range_start. Column 22 is set 64 rows after it and column 26 is set 68
    // rows after: 128 + 64 = 192 at depth 1, 384 + 64 = 448 at depth 20.
    const Case cases[] = {
        {1, 15, {15}},        {1, 16, {31}},   {1, 17, {47}},  {1, 18, {63}},   {1, 19, every16(79, 495)},
        {1, 22, {192}},       {1, 26, {196}},  {1, 29, {48}},  {1, 30, {64}},   {1, 31, {63}},
        {1, 32, {79}},        {20, 15, every16(15, 319)},      {20, 19, every16(383, 495)},
        {20, 22, {448}},      {20, 26, {452}}, {20, 27, {0}},  {20, 28, {0}},
    };
    for (const auto& c : cases) {
        auto cols = air_v2::build_periodic_columns(c.depth);
        std::vector<size_t> got;
        for (size_t r = 0; r < cols[c.column].size(); ++r)
            if (cols[c.column][r] != Felt()) got.push_back(r);
        EXPECT_EQ(got, c.rows) << "depth " << c.depth << " column " << c.column;
    }
    auto cols = air_v2::build_periodic_columns(20);
    // Row 319 = 16 * 19 + 15 closes the block of level 19, and the value there is the weight of
    // index bit 19.
    EXPECT_EQ(cols[20][319], Felt(uint64_t(1) << 19));
    EXPECT_EQ(cols[33][63].v, uint64_t(1) << 63);
    // These four values equal 16 * (depth + 4) rounded up to a multiple of 64: depth 4 gives
    // exactly 128, while depth 5 gives 144 and so 192.
    EXPECT_EQ(air_v2::range_start(1), 128u);
    EXPECT_EQ(air_v2::range_start(4), 128u);
    EXPECT_EQ(air_v2::range_start(5), 192u);
    EXPECT_EQ(air_v2::range_start(20), 384u);
}

TEST(PoolV2Air, inverse_mds_matrix_is_the_published_circulant) {
    const auto& inv = air_v2::mds_inverse();
    EXPECT_EQ(inv[0][0].v, 14868391535953158196ULL);
    EXPECT_EQ(inv[0][1].v, 13278298489594233127ULL);
    EXPECT_EQ(inv[0][2].v, 389999932707070822ULL);
    EXPECT_EQ(inv[0][3].v, 9782021734907796003ULL);
    // Each row is the one above rotated right by one. Adding 12 before subtracting i avoids
    // unsigned wrap: for i = 1, j = 0 the index is 11, whereas a wrapped 2^64 - 1 would reduce to
    // 3.
    for (size_t i = 0; i < 12; ++i)
        for (size_t j = 0; j < 12; ++j) EXPECT_EQ(inv[i][j], inv[0][(j + 12 - i) % 12]);
}

TEST(PoolV2Air, construction_refuses_other_shapes_and_depths) {
    auto [trace, pi] = prover_v2::build_trace(witness(2, 1));
    EXPECT_THROW(PoolV2Air(40, 512, pi), air_v2::ConstructionError);
    EXPECT_THROW(PoolV2Air(39, 1024, pi), air_v2::ConstructionError);
    for (uint64_t d : {0, 21}) {
        // Only the depth differs from accepted inputs, so nothing else can cause the throw.
        auto bad = pi;
        bad.depth = Felt(d);
        EXPECT_THROW(PoolV2Air(39, 512, bad), air_v2::ConstructionError) << d;
    }
}

TEST(PoolV2Air, assertions_fix_mode_and_public_scalars) {
    auto [t1, pi1] = prover_v2::build_trace(witness(2, 1));
    auto [t2, pi2] = prover_v2::build_trace(witness(2, 2));
    PoolV2Air a1(39, 512, pi1), a2(39, 512, pi2);
    EXPECT_EQ(a1.assertions().size(), 34u);
    // The checks rely on the order of the list: entry 9 is 1 for a transfer and 0 for a
    // withdrawal, entry 10 is the amount paid out and entry 11 the recipient.
    EXPECT_EQ(a1.assertions()[9].column, 28u);
    EXPECT_EQ(a1.assertions()[9].value, Felt(1));
    EXPECT_EQ(a2.assertions()[9].value, Felt(0));
    EXPECT_EQ(a2.assertions()[10].value, Felt(1000));
    EXPECT_EQ(a2.assertions()[11].value, Felt(987654321));
}

// Asks for one exact row and constraint; a broken trace may fail elsewhere too without affecting
// the answer.
bool fails_at(const PoolV2Air& air, const Columns& t, size_t row, size_t constraint) {
    for (auto [r, k] : failures(air, t))
        if (r == row && k == constraint) return true;
    return false;
}

TEST(PoolV2Air, broken_traces_are_caught) {
    const size_t m = 3, B = air_v2::range_start(m);
    {
        // A flipped direction bit swaps the children of the next level's input.
        auto [t, pi] = prover_v2::build_trace(witness(m, 1));
        PoolV2Air air(39, 512, pi);
        // The cell stays 0 or 1, so a check that it is a bit could not notice the change; the link
        // between rows 15 and 16 has to.
        t[16][15] = t[16][15] == Felt() ? Felt(1) : Felt();
        EXPECT_TRUE(fails_at(air, t, 15, 4));
    }
    {
        auto [t, pi] = prover_v2::build_trace(witness(m, 1));
        PoolV2Air air(39, 512, pi);
        t[17][200] = Felt(2);
        EXPECT_TRUE(fails_at(air, t, 200, 13));
    }
    {
        // Outputs summing past 2^64 leave a carry at B + 64.
        auto w = witness(m, 1, 5, 0);
        // The sum is 2^64 + 5, whose low 64 bits equal the input of 5. Only the carry tells the
        // two apart.
        w.out1.amount = ~uint64_t(0);
        w.out2.amount = 6;
        auto [t, pi] = prover_v2::build_trace(w);
        PoolV2Air air(39, 512, pi);
        EXPECT_NE(t[22][B + 64], Felt());
    }
    {
        // A withdrawal paying out more than the note holds.
        auto w = witness(m, 2);
        // The note and out1 still hold 1000, so the payout is the only value out of line.
        w.out_amount = 1001;
        auto [t, pi] = prover_v2::build_trace(w);
        PoolV2Air air(39, 512, pi);
        EXPECT_TRUE(fails_at(air, t, B + 68, 36));
    }
    {
        // Outputs that do not add up to the input.
        auto w = witness(m, 1);
        // The outputs are now 600 + 401 = 1001 against an input of 1000. Constraint 36 reports
        // this one row earlier than it reports an excessive withdrawal.
        w.out2.amount += 1;
        auto [t, pi] = prover_v2::build_trace(w);
        PoolV2Air air(39, 512, pi);
        EXPECT_TRUE(fails_at(air, t, B + 67, 36));
    }
}

}  // namespace
