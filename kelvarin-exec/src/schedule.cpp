// Wave schedule.
#include "kelvarin_exec/schedule.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelvarin_exec::schedule {

namespace {

using analyze::Key;
using analyze::KeyKind;
using analyze::KeySet;

bool keys_match(const Key& a, const Key& b) {
    if (a == b) return true;
    return a.is_contract() && b.is_contract() && a.id == b.id &&
           (a.kind == KeyKind::ContractAll || b.kind == KeyKind::ContractAll);
}

bool conflict_key(const Key& k) { return k.kind != KeyKind::FeePool && k.kind != KeyKind::ContractLastCall; }

// A position's conflict keys, pointing into its access set (which outlives the schedule), in key order.
using KeyRefs = std::vector<const Key*>;

bool intersects(const KeyRefs& a, const KeyRefs& b) {
    auto i = a.begin(), j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (**i < **j) ++i;
        else if (**j < **i) ++j;
        else return true;
    }
    return false;
}

bool overlaps(const KeyRefs& a, const KeyRefs& b) {
    for (const Key* x : a)
        for (const Key* y : b)
            if (keys_match(*x, *y)) return true;
    return false;
}

struct Position {
    KeyRefs reads;
    KeyRefs writes;
    std::vector<uint32_t> read_ids, write_ids;  // dense numbers of the keys, equal keys alike
    bool has_all = false;  // some conflict key is ContractAll
    bool has_contract = false;
    bool barrier = false;
};

bool conflict(const Position& earlier, const Position& later) {
    auto overlap = (earlier.has_all || later.has_all) ? overlaps : intersects;
    return overlap(earlier.writes, later.reads) || overlap(earlier.writes, later.writes) ||
           overlap(earlier.reads, later.writes);
}

// For one key, one past the highest wave of the positions entered as its writers and as its
// readers (0: none). Every such position conflicts with a later one that shares the key in a
// conflicting role, so only the highest wave matters and no test is needed.
struct KeyWaves {
    size_t writers = 0;
    size_t readers = 0;
};

using AddressIndex = std::unordered_map<std::string_view, std::vector<size_t>>;

template <class K>
const std::vector<size_t>* find(const AddressIndex& m, const K& k) {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
}

}  // namespace

bool sets_overlap(const KeySet& a, const KeySet& b) {
    for (const Key& x : a)
        for (const Key& y : b)
            if (keys_match(x, y)) return true;
    return false;
}

std::vector<Wave> build_schedule(const std::vector<analyze::AccessSet>& access_sets) {
    const size_t n = access_sets.size();
    std::vector<Position> pos(n);
    for (size_t i = 0; i < n; ++i) {
        Position& p = pos[i];
        p.barrier = access_sets[i].barrier;
        auto take = [&p](const KeySet& from, KeyRefs& into) {
            into.reserve(from.size());
            for (const Key& k : from) {
                if (!conflict_key(k)) continue;
                into.push_back(&k);
                p.has_all |= k.kind == KeyKind::ContractAll;
                p.has_contract |= k.is_contract();
            }
        };
        take(access_sets[i].reads, p.reads);
        take(access_sets[i].writes, p.writes);
    }

    // Number the distinct keys by sorting references to them, so the per-key record is an array.
    // References sort by a hash of the key first, which settles most comparisons without
    // comparing texts; equal keys have equal hashes and so still end up side by side.
    struct Ref {
        size_t hash;
        const Key* key;
        uint32_t* id;
    };
    auto hash_of = [](const Key& k) {
        size_t h = std::hash<std::string_view>{}(k.id);
        h ^= std::hash<std::string_view>{}(k.field) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h ^ ((size_t(k.kind) << 8 | size_t(k.map)) * 0xff51afd7ed558ccdULL);
    };
    std::vector<Ref> refs;
    for (Position& p : pos) {
        if (p.barrier) continue;
        p.read_ids.resize(p.reads.size());
        p.write_ids.resize(p.writes.size());
        for (size_t k = 0; k < p.reads.size(); ++k) refs.push_back({hash_of(*p.reads[k]), p.reads[k], &p.read_ids[k]});
        for (size_t k = 0; k < p.writes.size(); ++k)
            refs.push_back({hash_of(*p.writes[k]), p.writes[k], &p.write_ids[k]});
    }
    std::sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) {
        return a.hash != b.hash ? a.hash < b.hash : *a.key < *b.key;
    });
    uint32_t ids = 0;
    for (size_t r = 0; r < refs.size(); ++r) {
        if (r > 0 && (refs[r - 1].hash != refs[r].hash || *refs[r - 1].key != *refs[r].key)) ++ids;
        *refs[r].id = ids;
    }
    std::vector<KeyWaves> key_waves(refs.empty() ? 0 : ids + 1);
    // Keys of one contract match without being equal only through ContractAll; a block in which
    // no position names one needs the equal-key records alone.
    const bool any_all = std::any_of(pos.begin(), pos.end(), [](const Position& p) { return p.has_all; });
    // Contract addresses: positions with a key of the address, with ContractAll among reads, among writes.
    AddressIndex touchers, all_readers, all_writers;
    std::vector<size_t> wave(n, 0);
    std::optional<size_t> highest, last_barrier;
    std::vector<size_t> candidates;

    for (size_t i = 0; i < n; ++i) {
        const Position& p = pos[i];
        if (p.barrier) {
            wave[i] = highest ? *highest + 1 : 0;
            highest = wave[i];
            last_barrier = i;
            continue;
        }
        size_t level = last_barrier ? wave[*last_barrier] + 1 : 0;
        for (uint32_t k : p.read_ids) level = std::max(level, key_waves[k].writers);
        for (uint32_t k : p.write_ids) level = std::max({level, key_waves[k].writers, key_waves[k].readers});

        if (p.has_contract && any_all) {
            // Keys of one contract may match without being equal (through ContractAll): those
            // earlier positions are found by address and tested.
            candidates.clear();
            std::vector<std::string_view> named;
            for (const KeyRefs* side : {&p.reads, &p.writes})
                for (const Key* k : *side)
                    if (k->is_contract() && std::find(named.begin(), named.end(), k->id) == named.end())
                        named.push_back(k->id);
            for (std::string_view address : named) {
                bool reads_it = false, writes_it = false, holds_all = false;
                for (const Key* k : p.reads)
                    if (k->id == address && (k->is_contract() || k->kind == KeyKind::Account)) {
                        reads_it = true;
                        holds_all |= k->kind == KeyKind::ContractAll;
                    }
                for (const Key* k : p.writes)
                    if (k->id == address && (k->is_contract() || k->kind == KeyKind::Account)) {
                        writes_it = true;
                        holds_all |= k->kind == KeyKind::ContractAll;
                    }
                auto gather = [&](const std::vector<size_t>* list) {
                    if (list) candidates.insert(candidates.end(), list->begin(), list->end());
                };
                if (holds_all) gather(find(touchers, address));
                if (writes_it) gather(find(all_readers, address));
                if (reads_it) gather(find(all_writers, address));
            }
            std::sort(candidates.begin(), candidates.end());
            candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
            for (size_t j : candidates)
                if (wave[j] + 1 > level && conflict(pos[j], p)) level = wave[j] + 1;
        }
        wave[i] = level;
        highest = std::max(highest.value_or(0), level);

        for (uint32_t k : p.write_ids) key_waves[k].writers = std::max(key_waves[k].writers, level + 1);
        for (uint32_t k : p.read_ids) key_waves[k].readers = std::max(key_waves[k].readers, level + 1);
        if (p.has_contract && any_all) {
            std::vector<std::string_view> touched;
            for (const KeyRefs* side : {&p.reads, &p.writes})
                for (const Key* k : *side)
                    if (k->is_contract() && std::find(touched.begin(), touched.end(), k->id) == touched.end())
                        touched.push_back(k->id);
            for (std::string_view a : touched) touchers[a].push_back(i);
            for (const Key* k : p.reads)
                if (k->kind == KeyKind::ContractAll) all_readers[k->id].push_back(i);
            for (const Key* k : p.writes)
                if (k->kind == KeyKind::ContractAll) all_writers[k->id].push_back(i);
        }
    }

    std::vector<Wave> waves;
    for (size_t i = 0; i < n; ++i) {
        if (wave[i] >= waves.size()) waves.resize(wave[i] + 1);
        waves[wave[i]].push_back(i);
    }
    return waves;
}

}  // namespace kelvarin_exec::schedule
