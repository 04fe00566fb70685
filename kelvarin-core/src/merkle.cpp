#include "kelvarin_core/merkle.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>

#include "keccak_x4.hpp"
#include "kelvarin_core/keccak.hpp"
#include "kelvarin_core/hex.hpp"

namespace kelvarin_core::merkle {

using json::Json;

namespace {

std::span<const uint8_t> bytes(std::string_view s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// SHA3-256 of tag || data, streamed without joining the two.
Digest hash_tagged(std::string_view tag, std::string_view data) {
    keccak::Shake h(136, 0x06);
    h.absorb(bytes(tag));
    h.absorb(bytes(data));
    Digest out;
    h.squeeze(out);
    return out;
}

Digest node_hash(const Digest& l, const Digest& r) {
    uint8_t buf[24 + 64];
    std::memcpy(buf, NODE_TAG.data(), 24);
    std::memcpy(buf + 24, l.data(), 32);
    std::memcpy(buf + 56, r.data(), 32);
    return json::sha3_256(std::span<const uint8_t>(buf, sizeof buf));
}

uint64_t partition_from_digest(const Digest& d, size_t n) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | d[size_t(i)];
    return v % n;
}

uint64_t partition_of(std::string_view text, size_t n) { return partition_from_digest(json::sha3_256(text), n); }

bool is_lower_evm_address(std::string_view a) {
    if (a.size() != 42 || a[0] != '0' || a[1] != 'x') return false;
    return std::all_of(a.begin() + 2, a.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Digest leaf_hash_canonical(std::string_view canonical_text) { return hash_tagged(LEAF_TAG, canonical_text); }

void leaf_hashes_canonical(std::span<const std::string_view> texts, std::span<Digest> out) {
    for (size_t first = 0; first < texts.size(); first += 4) {
        const int active = static_cast<int>(std::min<size_t>(4, texts.size() - first));
        keccak::Sha3Parts heads{}, tails{};
        for (int j = 0; j < active; ++j) {
            heads[j] = bytes(LEAF_TAG);
            tails[j] = bytes(texts[first + j]);
        }
        std::array<Digest, 4> d;
        keccak::sha3_256_x4(heads, tails, d, active);
        for (int j = 0; j < active; ++j) out[first + j] = d[j];
    }
}

Digest leaf_hash(const Json& value) {
    std::string buf(LEAF_TAG);
    value.write_canonical(buf);
    return json::sha3_256(buf);
}

const std::string& empty_root() {
    static const std::string root = hex::encode(json::sha3_256(EMPTY_TAG));
    return root;
}

namespace {

// One level up: pairs hashed four at a time through the four-way Keccak (the nodes of a level
// are independent); an odd level's last digest is paired with itself.
std::vector<Digest> next_level(std::vector<Digest>& level) {
    if (level.size() % 2 == 1) level.push_back(level.back());
    const size_t pairs = level.size() / 2;
    std::vector<Digest> next(pairs);
    size_t i = 0;
    for (; i + 4 <= pairs; i += 4) {
        uint8_t buf[4][24 + 64];
        keccak::Sha3Parts heads{}, tails{};
        for (size_t j = 0; j < 4; ++j) {
            std::memcpy(buf[j], NODE_TAG.data(), 24);
            std::memcpy(buf[j] + 24, level[2 * (i + j)].data(), 32);
            std::memcpy(buf[j] + 56, level[2 * (i + j) + 1].data(), 32);
            heads[j] = std::span<const uint8_t>(buf[j], sizeof buf[j]);
        }
        std::array<Digest, 4> d;
        keccak::sha3_256_x4(heads, tails, d);
        for (size_t j = 0; j < 4; ++j) next[i + j] = d[j];
    }
    for (; i < pairs; ++i) next[i] = node_hash(level[2 * i], level[2 * i + 1]);
    return next;
}

// A tree of more than SUBTREE_LEAVES leaves is the tree over the roots of its aligned blocks of
// SUBTREE_LEAVES leaves: below that height every level but the last block's has even length, and
// the last block's levels have the parity of the whole level, so each block reduces on its own
// (a block that reaches one digest early keeps pairing it with itself, as the whole level would).
constexpr size_t SUBTREE_HEIGHT = 8;
constexpr size_t SUBTREE_LEAVES = size_t{1} << SUBTREE_HEIGHT;

Digest subtree_root(std::vector<Digest> level) {
    for (size_t h = 0; h < SUBTREE_HEIGHT; ++h) level = next_level(level);
    return level[0];
}

}  // namespace

std::string merkle_root_from_leaves(std::vector<Digest> level) {
    if (level.empty()) return empty_root();
    while (level.size() > 1) level = next_level(level);
    return hex::encode(level[0]);
}

Result<std::string> merkle_root(const std::vector<Json>& items) {
    if (items.size() > MAX_ITEMS) return err(INVALID_INPUTS);
    std::vector<Digest> leaves;
    leaves.reserve(items.size());
    for (const auto& it : items) leaves.push_back(leaf_hash(it));
    return merkle_root_from_leaves(std::move(leaves));
}

Result<std::string> merkle_root_canonical(const std::vector<std::string_view>& items) {
    if (items.size() > MAX_ITEMS) return err(INVALID_INPUTS);
    std::vector<Digest> leaves;
    leaves.reserve(items.size());
    for (auto it : items) leaves.push_back(leaf_hash_canonical(it));
    return merkle_root_from_leaves(std::move(leaves));
}

namespace {

// collect_keys as views into the value's own keys: every member is a sorted map, so the union is
// a run of merges rather than a set of copied texts.
std::vector<std::string_view> collect_key_views(const Json& value, std::initializer_list<std::string_view> members) {
    std::vector<std::string_view> keys, merged, mine;
    for (auto m : members) {
        const Json* map = value.get(m);
        if (!map || !map->is_object() || map->as_object()->empty()) continue;
        mine.clear();
        mine.reserve(map->as_object()->size());
        for (const auto& [k, _] : *map->as_object()) mine.push_back(k);
        if (keys.empty()) {
            keys.swap(mine);
            continue;
        }
        merged.clear();
        merged.reserve(keys.size() + mine.size());
        std::set_union(keys.begin(), keys.end(), mine.begin(), mine.end(), std::back_inserter(merged));
        keys.swap(merged);
    }
    return keys;
}

}  // namespace

std::vector<std::string> collect_keys(const Json& value, std::initializer_list<std::string_view> members) {
    std::set<std::string, std::less<>> keys;
    for (auto m : members) {
        const Json* map = value.get(m);
        if (!map || !map->is_object()) continue;
        for (const auto& [k, _] : *map->as_object()) keys.insert(k);
    }
    return {keys.begin(), keys.end()};
}

namespace {
const Json* lookup(const Json& value, std::string_view member, std::string_view key) {
    const Json* map = value.get(member);
    return map ? map->get(key) : nullptr;
}
}  // namespace

Json get_int(const Json& value, std::string_view member, std::string_view key) {
    const Json* v = lookup(value, member, key);
    return v ? *v : Json(0);
}

Json get_opt(const Json& value, std::string_view member, std::string_view key) {
    const Json* v = lookup(value, member, key);
    return v ? *v : Json();
}

Json get_or_empty_list(const Json& value, std::string_view member, std::string_view key) {
    const Json* v = lookup(value, member, key);
    return v ? *v : Json::list();
}

namespace {

// Where each member of an account leaf comes from, and what it is when the account has no entry.
enum class Fallback { Zero, Null, EmptyList, EmptyObject };
enum class When { Always, Keys, Stake, Registry };
struct LeafField {
    std::string_view name;
    std::string_view member;  // the state map; empty for the account's own name
    Fallback fallback;
    When when;
};

// In canonical (byte) order of the names, so a leaf's text can be written member by member.
const std::vector<LeafField>& account_leaf_fields() {
    static const std::vector<LeafField> fields = [] {
        std::vector<LeafField> f{
            {"account", "", Fallback::Null, When::Always},
            {"balance", "balances", Fallback::Zero, When::Always},
            {"nonce", "nonces", Fallback::Zero, When::Always},
            {"policy", "policies", Fallback::Null, When::Always},
            {"agents", "agents", Fallback::Null, When::Always},
            {"agent_spent", "agent_spent", Fallback::Zero, When::Always},
            {"last_transfer_height", "last_transfer_height", Fallback::Null, When::Always},
            {"contract", "contracts", Fallback::Null, When::Always},
            {"key", "keys", Fallback::Null, When::Keys},
            {"stake", "stakes", Fallback::Zero, When::Stake},
            {"unbonding", "unbonding", Fallback::EmptyList, When::Stake},
            {"delegations", "delegations", Fallback::EmptyObject, When::Registry},
            {"delegation_unbonding", "delegation_unbonding", Fallback::EmptyList, When::Registry},
            {"claimable_rewards", "staking_rewards", Fallback::Zero, When::Registry},
        };
        std::sort(f.begin(), f.end(), [](const LeafField& a, const LeafField& b) { return a.name < b.name; });
        return f;
    }();
    return fields;
}

}  // namespace

Result<std::vector<std::string>> partition_roots(const Json& state, size_t n) {
    return partition_roots(state, n, [](size_t count, const std::function<void(size_t)>& task) {
        for (size_t i = 0; i < count; ++i) task(i);
    });
}

Result<std::vector<std::string>> partition_roots(const Json& state, size_t n, const ParallelFor& run) {
    if (!state.is_object()) return std::vector<std::string>(n, empty_root());
    std::vector<std::vector<Digest>> parts(n);

    const bool has_keys = state.get("keys") != nullptr;
    const bool has_stake = state.get("stakes") != nullptr || state.get("unbonding") != nullptr;
    const bool has_registry = state.get("registry") != nullptr;

    auto accounts = has_keys ? collect_key_views(state, {"balances", "nonces", "policies", "agents", "agent_spent",
                                                    "last_transfer_height", "contracts", "stakes", "unbonding",
                                                    "delegations", "delegation_unbonding", "staking_rewards", "keys"})
                             : collect_key_views(state, {"balances", "nonces", "policies", "agents", "agent_spent",
                                                    "last_transfer_height", "contracts", "stakes", "unbonding",
                                                    "delegations", "delegation_unbonding", "staking_rewards"});

    // Each account's leaf is the canonical text of the object {account, balance, ...}; it is written
    // straight into reused buffers behind the leaf tag instead of being built as a document.
    struct Source {
        std::string_view name;
        const Json* map;  // nullptr when the state has no such member
        Fallback fallback;
        bool account;
    };
    std::vector<Source> sources;
    for (const auto& f : account_leaf_fields()) {
        const bool on = f.when == When::Always || (f.when == When::Keys && has_keys) ||
                        (f.when == When::Stake && has_stake) || (f.when == When::Registry && has_registry);
        if (on)
            sources.push_back({f.name, f.member.empty() ? nullptr : state.get(f.member), f.fallback, f.member.empty()});
    }
    // Chunks of accounts are independent; each yields (partition, digest) pairs in account order,
    // which are then dealt out in chunk order, so the leaves keep the order of the accounts.
    constexpr size_t CHUNK = 128;
    const size_t chunks = (accounts.size() + CHUNK - 1) / CHUNK;
    std::vector<std::vector<std::pair<size_t, Digest>>> chunk_leaves(chunks);
    auto write_leaf = [&](std::string_view a, std::string& buf) {
        buf.assign(LEAF_TAG);
        buf.push_back('{');
        for (size_t i = 0; i < sources.size(); ++i) {
            const Source& src = sources[i];
            if (i) buf.push_back(',');
            json::write_py_string(src.name, buf);
            buf.push_back(':');
            if (src.account) {
                json::write_py_string(a, buf);
                continue;
            }
            if (const Json* v = src.map ? src.map->get(a) : nullptr) {
                v->write_canonical(buf);
                continue;
            }
            switch (src.fallback) {
                case Fallback::Zero: buf.push_back('0'); break;
                case Fallback::Null: buf.append("null"); break;
                case Fallback::EmptyList: buf.append("[]"); break;
                case Fallback::EmptyObject: buf.append("{}"); break;
            }
        }
        buf.push_back('}');
    };
    run(chunks, [&](size_t c) {
        std::string bufs[4];
        auto& out = chunk_leaves[c];
        const size_t first = c * CHUNK, last = std::min(accounts.size(), first + CHUNK);
        out.reserve(last - first);
        // Four accounts at a time: their leaf texts, then the leaves and the partition digests
        // of their names through the four-way Keccak.
        for (size_t k = first; k < last; k += 4) {
            const int active = static_cast<int>(std::min<size_t>(4, last - k));
            keccak::Sha3Parts leaf_texts{}, names{}, none{};
            for (int q = 0; q < active; ++q) {
                write_leaf(accounts[k + q], bufs[q]);
                leaf_texts[q] = bytes(bufs[q]);
                names[q] = bytes(accounts[k + q]);
            }
            std::array<Digest, 4> leaves, name_digests;
            keccak::sha3_256_x4(leaf_texts, none, leaves, active);
            keccak::sha3_256_x4(names, none, name_digests, active);
            for (int q = 0; q < active; ++q) out.emplace_back(partition_from_digest(name_digests[q], n), leaves[q]);
        }
    });
    for (const auto& chunk : chunk_leaves)
        for (const auto& [part, digest] : chunk) parts[part].push_back(digest);

    const bool has_evm = state.get("evm_mode") != nullptr;
    for (const auto& a : collect_keys(state, {"evm_balances", "evm_nonces"})) {
        if (!is_lower_evm_address(a)) return err("malformed EVM subledger address");
        json::Object leaf;
        leaf.emplace("evm_account", Json(a));
        leaf.emplace("balance", get_int(state, "evm_balances", a));
        leaf.emplace("nonce", get_int(state, "evm_nonces", a));
        if (has_evm) {
            leaf.emplace("code_hash", get_opt(state, "evm_code_hash", a));
            std::vector<Json> slots;
            if (const Json* st = lookup(state, "evm_storage", a); st && st->is_object()) {
                if (st->as_object()->size() > MAX_ITEMS) return err(INVALID_INPUTS);
                for (const auto& [slot, v] : *st->as_object()) slots.push_back(Json(json::List{Json(slot), v}));
            }
            auto root = merkle_root(slots);
            if (!root) return std::unexpected(root.error());
            leaf.emplace("storage_root", Json(*root));
        }
        parts[partition_of("evm:" + a, n)].push_back(leaf_hash(Json(std::move(leaf))));
    }

    for (const auto& p : parts)
        if (p.size() > MAX_ITEMS) return err(INVALID_INPUTS);
    // The blocks of SUBTREE_LEAVES leaves of every large partition are one batch of tasks; the
    // few levels above them, and small partitions, are reduced here.
    struct Block {
        size_t part, first, count;
    };
    std::vector<Block> blocks;
    for (size_t p = 0; p < n; ++p)
        if (parts[p].size() > SUBTREE_LEAVES)
            for (size_t first = 0; first < parts[p].size(); first += SUBTREE_LEAVES)
                blocks.push_back({p, first, std::min(SUBTREE_LEAVES, parts[p].size() - first)});
    std::vector<Digest> block_roots(blocks.size());
    if (!blocks.empty())
        run(blocks.size(), [&](size_t b) {
            const Block& blk = blocks[b];
            const auto begin = parts[blk.part].begin() + static_cast<std::ptrdiff_t>(blk.first);
            block_roots[b] = subtree_root(std::vector<Digest>(begin, begin + static_cast<std::ptrdiff_t>(blk.count)));
        });
    std::vector<std::string> roots;
    roots.reserve(n);
    for (size_t p = 0, b = 0; p < n; ++p) {
        if (parts[p].size() <= SUBTREE_LEAVES) {
            roots.push_back(merkle_root_from_leaves(std::move(parts[p])));
            continue;
        }
        std::vector<Digest> tops;
        for (; b < blocks.size() && blocks[b].part == p; ++b) tops.push_back(block_roots[b]);
        roots.push_back(merkle_root_from_leaves(std::move(tops)));
    }
    return roots;
}

}  // namespace kelvarin_core::merkle
