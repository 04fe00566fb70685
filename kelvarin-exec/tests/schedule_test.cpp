// Wave schedule: conflicts, barriers and contract-key matching.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "exec_fixture.hpp"
#include "kelvarin_exec/analyze.hpp"
#include "kelvarin_exec/schedule.hpp"

namespace {

using namespace kelvarin_exec::analyze;
using kelvarin_exec::schedule::build_schedule;
using kelvarin_exec::schedule::Wave;
using exec_test::Json;
using exec_test::plain_address;

AccessSet transfer(int from, int to) {
    Json t = Json::object();
    t.set("kind", "transfer");
    t.set("sender", plain_address(uint64_t(from)));
    t.set("recipient", plain_address(uint64_t(to)));
    return *analyze_tx(t, Json::object());
}

AccessSet barrier() { return AccessSet::make_barrier("test"); }

// A plain set over contract keys of one address X, from a sender of its own.
AccessSet contract_access(int sender, std::vector<Key> reads, std::vector<Key> writes) {
    KeySet r, w;
    r.insert(account(MapName::Nonces, plain_address(uint64_t(sender))));
    w.insert(account(MapName::Nonces, plain_address(uint64_t(sender))));
    w.insert(Key::fee_pool());
    for (auto& k : reads) r.insert(k);
    for (auto& k : writes) w.insert(k);
    return AccessSet::plain(r, w);
}

const std::string X = plain_address(0xabc);

TEST(Schedule, Cases) {
    struct Case {
        const char* name;
        std::vector<AccessSet> sets;
        std::vector<Wave> waves;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"five independent", {transfer(1, 2), transfer(3, 4), transfer(5, 6), transfer(7, 8), transfer(9, 10)},
         {{0, 1, 2, 3, 4}}},
        {"chain", {transfer(1, 2), transfer(2, 3)}, {{0}, {1}}},
        {"chain and independent", {transfer(1, 2), transfer(2, 3), transfer(4, 5)}, {{0, 2}, {1}}},
        {"barrier in the middle",
         {transfer(1, 2), transfer(3, 4), barrier(), transfer(5, 6), transfer(7, 8)},
         {{0, 1}, {2}, {3, 4}}},
        {"barrier first", {barrier(), transfer(1, 2), transfer(3, 4)}, {{0}, {1, 2}}},
        {"readers of one field share a wave",
         {contract_access(1, {Key::contract_storage(X, "f")}, {}),
          contract_access(2, {Key::contract_storage(X, "f")}, {})},
         {{0, 1}}},
        {"writer then reader",
         {contract_access(1, {Key::contract_meta(X)}, {Key::contract_storage(X, "f")}),
          contract_access(2, {Key::contract_storage(X, "f")}, {})},
         {{0}, {1}}},
        {"whole record then field",
         {contract_access(1, {Key::contract_meta(X)}, {Key::contract_all(X)}),
          contract_access(2, {Key::contract_storage(X, "f")}, {})},
         {{0}, {1}}},
        {"field write and meta read do not match",
         {contract_access(1, {Key::contract_meta(X)}, {Key::contract_storage(X, "f")}),
          contract_access(2, {Key::contract_meta(X)}, {})},
         {{0, 1}}},
        {"only last-call in common",
         {contract_access(1, {}, {Key::contract_last_call(X)}), contract_access(2, {}, {Key::contract_last_call(X)})},
         {{0, 1}}},
        {"late independent lands in wave 0",
         {transfer(1, 2), transfer(2, 3), transfer(3, 4), transfer(8, 9)},
         {{0, 3}, {1}, {2}}},
    };
    for (const auto& c : cases) EXPECT_EQ(build_schedule(c.sets), c.waves) << c.name;
}

// Every pair in one wave is conflict-free, and conflicting pairs keep their order, for random
// transfers over few accounts with barriers.
TEST(Schedule, RandomRunsKeepConflictsOrdered) {
    std::srand(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<AccessSet> sets;
        const int n = 1 + std::rand() % 30;
        for (int i = 0; i < n; ++i)
            sets.push_back(std::rand() % 15 == 0 ? barrier() : transfer(std::rand() % 6, std::rand() % 6));
        const auto waves = build_schedule(sets);
        std::vector<size_t> wave_of(sets.size());
        size_t seen = 0;
        for (size_t w = 0; w < waves.size(); ++w) {
            ASSERT_FALSE(waves[w].empty());
            for (size_t p : waves[w]) wave_of[p] = w, ++seen;
        }
        ASSERT_EQ(seen, sets.size());
        for (size_t j = 0; j < sets.size(); ++j)
            for (size_t i = j + 1; i < sets.size(); ++i) {
                auto [rj, wj] = sets[j].conflict_keys();
                auto [ri, wi] = sets[i].conflict_keys();
                using kelvarin_exec::schedule::sets_overlap;
                const bool conflict = sets[i].barrier || sets[j].barrier || sets_overlap(wj, ri) ||
                                      sets_overlap(wj, wi) || sets_overlap(rj, wi);
                if (conflict) {
                    EXPECT_LT(wave_of[j], wave_of[i]) << j << " " << i;
                }
            }
    }
}

// The schedule by its definition: each position tested against every earlier one.
std::vector<Wave> reference_schedule(const std::vector<AccessSet>& sets) {
    using kelvarin_exec::schedule::sets_overlap;
    std::vector<size_t> wave(sets.size(), 0);
    std::optional<size_t> highest, last_barrier;
    for (size_t i = 0; i < sets.size(); ++i) {
        if (sets[i].barrier) {
            wave[i] = highest ? *highest + 1 : 0;
            highest = wave[i];
            last_barrier = i;
            continue;
        }
        size_t level = last_barrier ? wave[*last_barrier] + 1 : 0;
        auto [ri, wi] = sets[i].conflict_keys();
        for (size_t j = 0; j < i; ++j) {
            if (sets[j].barrier) continue;
            auto [rj, wj] = sets[j].conflict_keys();
            if (sets_overlap(wj, ri) || sets_overlap(wj, wi) || sets_overlap(rj, wi)) level = std::max(level, wave[j] + 1);
        }
        wave[i] = level;
        highest = std::max(highest.value_or(0), level);
    }
    std::vector<Wave> waves;
    for (size_t i = 0; i < sets.size(); ++i) {
        if (wave[i] >= waves.size()) waves.resize(wave[i] + 1);
        waves[wave[i]].push_back(i);
    }
    return waves;
}

// The indexed schedule equals the definition on random runs over few accounts and contracts,
// with whole-record keys, last-call keys and barriers mixed in; every other round has no
// whole-record key at all, the shape of a block of plain transfers.
TEST(Schedule, IndexedScheduleEqualsDefinition) {
    std::mt19937 rng(11);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    const std::vector<std::string> contracts = {plain_address(0xc1), plain_address(0xc2), plain_address(0xc3)};
    const MapName maps[] = {MapName::Balances, MapName::Nonces, MapName::Policies};
    bool with_all = true;
    auto random_key = [&]() -> Key {
        switch (pick(7)) {
            case 0: return Key::fee_pool();
            case 1: return Key::contract_meta(contracts[pick(3)]);
            case 2: return with_all ? Key::contract_all(contracts[pick(3)]) : Key::contract_meta(contracts[pick(3)]);
            case 3: return Key::contract_last_call(contracts[pick(3)]);
            case 4: return Key::contract_storage(contracts[pick(3)], pick(2) ? "f" : "g");
            case 5: return account(maps[pick(3)], contracts[pick(3)]);
            default: return account(maps[pick(3)], plain_address(uint64_t(pick(8))));
        }
    };
    for (int round = 0; round < 2000; ++round) {
        with_all = round % 2 == 0;
        std::vector<AccessSet> sets;
        const size_t n = pick(40);
        for (size_t i = 0; i < n; ++i) {
            if (pick(20) == 0) {
                sets.push_back(barrier());
                continue;
            }
            KeySet r, w;
            for (size_t k = pick(5); k > 0; --k) r.insert(random_key());
            for (size_t k = pick(4); k > 0; --k) w.insert(random_key());
            // As every analysed set does, a set that writes a key of a contract reads one too.
            for (const Key& k : w)
                if (k.is_contract() && !r.contains(Key::contract_all(k.id))) r.insert(Key::contract_meta(k.id));
            sets.push_back(AccessSet::plain(r, w));
        }
        ASSERT_EQ(build_schedule(sets), reference_schedule(sets)) << "round " << round;
    }
}

}  // namespace
