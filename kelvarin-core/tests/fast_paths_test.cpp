// The fast paths of the block pipeline against their straightforward counterparts.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "crypto/exact_memo.hpp"
#include "crypto/key_documents.hpp"
#include "crypto/verify_cache.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_core/merkle.hpp"
#include "kelvarin_core/preverify.hpp"
#include "kelvarin_core/proposal.hpp"
#include "kelvarin_core/tx.hpp"

namespace core = kelvarin_core::core;
namespace crypto = kelvarin_core::crypto;
namespace hex = kelvarin_core::hex;
namespace json = kelvarin_core::json;
namespace merkle = kelvarin_core::merkle;

namespace {

// The digit-at-a-time reader the fast one replaced.
std::optional<std::vector<uint8_t>> reference_hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return out;
}

// The byte-at-a-time writer for texts of single-byte characters: escapes as Python's json does.
std::string reference_py_string(std::string_view text) {
    std::string out = "\"";
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20 || c > 0x7E) {
                    // Only ASCII is drawn below, so every code point is the byte itself.
                    out += "\\u00";
                    out += DIGITS[c >> 4];
                    out += DIGITS[c & 0xF];
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

std::string random_text(std::mt19937& rng, std::string_view alphabet, size_t max_len) {
    std::string s(rng() % (max_len + 1), '\0');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
}

}  // namespace

TEST(FastHex, decode_matches_the_digit_at_a_time_reader) {
    std::mt19937 rng(7);
    const std::string digits = "0123456789abcdefABCDEF";
    std::string noisy = digits + "gG/:@`\x7f\x80 xz";
    for (int round = 0; round < 3000; ++round) {
        std::string text = random_text(rng, digits, 700);
        // Most rounds stay valid; some get one bad character at a random place (early, in a
        // later block of the reader, or last).
        if (round % 3 == 1 && !text.empty()) text[rng() % text.size()] = noisy[digits.size() + rng() % 11];
        if (round % 7 == 2) text = random_text(rng, noisy, 40);
        ASSERT_EQ(hex::decode(text), reference_hex_decode(text)) << text;
    }
}

TEST(FastCanonical, string_writer_matches_the_byte_at_a_time_writer) {
    std::mt19937 rng(11);
    std::string plain;
    for (int c = 0x20; c <= 0x7E; ++c) plain.push_back(char(c));
    std::string mixed = plain + std::string("\"\\\n\t\r\b\f\x01\x1f\x7f", 11);
    for (int round = 0; round < 3000; ++round) {
        const std::string text = random_text(rng, round % 2 ? mixed : plain, 90);
        std::string out;
        json::write_py_string(text, out);
        ASSERT_EQ(out, reference_py_string(text)) << text;
    }
    // A special character in every position of a long run.
    for (size_t pos = 0; pos < 40; ++pos)
        for (char special : std::string("\"\\\x7f\x10", 4)) {
            std::string text(40, 'a');
            text[pos] = special;
            std::string out;
            json::write_py_string(text, out);
            ASSERT_EQ(out, reference_py_string(text)) << pos;
        }
}

TEST(ExactMemo, answers_only_for_the_exact_texts) {
    crypto::ExactMemo<2, int, 64> memo;
    memo.store({"ab", "c"}, 1);
    EXPECT_EQ(memo.find({"ab", "c"}), 1);
    EXPECT_FALSE(memo.find({"a", "bc"}));
    EXPECT_FALSE(memo.find({"ab", "C"}));
    memo.clear();
    EXPECT_FALSE(memo.find({"ab", "c"}));
}

TEST(ExactMemo, the_last_two_inputs_are_always_found) {
    // Many pairs share a bucket in a memo this small; both entries of a pair must stay.
    crypto::ExactMemo<1, int, 128> memo;
    std::mt19937 rng(11);
    for (int pair = 0; pair < 2000; ++pair) {
        const std::string a = random_text(rng, "abcdef", 8), b = random_text(rng, "abcdef", 8);
        if (a == b) continue;
        memo.store({a}, 1);
        memo.store({b}, 2);
        ASSERT_EQ(memo.find({a}), 1) << a << " " << b;
        ASSERT_EQ(memo.find({b}), 2) << a << " " << b;
    }
}

TEST(ExactMemo, long_texts_differing_in_one_byte_anywhere_stay_apart) {
    // Long texts are hashed on a sample, so most of these share a slot: only the exact compare
    // keeps them apart.
    crypto::ExactMemo<2, size_t, 64> memo;
    const std::string base(4000, 'a');
    memo.store({"k", base}, 0);
    for (size_t pos = 0; pos < base.size(); pos += 37) {
        std::string other = base;
        other[pos] = 'b';
        ASSERT_FALSE(memo.find({"k", other})) << pos;
        memo.store({"k", other}, pos + 1);
        ASSERT_EQ(memo.find({"k", other}), pos + 1) << pos;
        const auto again = memo.find({"k", base});
        if (again) {
            ASSERT_EQ(*again, 0u) << pos;
        }
    }
}

TEST(ExactMemo, a_memoised_value_equals_the_computed_one_through_evictions) {
    // More distinct inputs than slots, revisited in random order: every answer is either absent
    // or the value of exactly those texts.
    crypto::ExactMemo<3, std::string, 64> memo;
    std::mt19937 rng(3);
    std::vector<std::array<std::string, 3>> inputs;
    for (int i = 0; i < 500; ++i)
        inputs.push_back({random_text(rng, "ab", 6), random_text(rng, "ab", 6), random_text(rng, "ab", 6)});
    auto value_of = [](const std::array<std::string, 3>& t) { return t[0] + "|" + t[1] + "|" + t[2]; };
    size_t hits = 0;
    for (int step = 0; step < 5000; ++step) {
        const auto& t = inputs[rng() % inputs.size()];
        if (auto v = memo.find({t[0], t[1], t[2]})) {
            ++hits;
            ASSERT_EQ(*v, value_of(t));
        } else {
            memo.store({t[0], t[1], t[2]}, value_of(t));
        }
    }
    EXPECT_GT(hits, 0u);
}

TEST(ExactMemo, result_keys_and_addresses_equal_the_recomputed_ones) {
    crypto::clear_verify_caches();
    std::mt19937 rng(5);
    const std::string hexdigits = "0123456789abcdef";
    for (int i = 0; i < 3000; ++i) {
        // Few distinct fields, so texts repeat and the memo answers often.
        const std::string alg = i % 3 ? std::string(crypto::ML_DSA_65) : std::string(crypto::ED25519_DEMO);
        const std::string key = random_text(rng, hexdigits.substr(0, 2), 4);
        const std::string sig = random_text(rng, hexdigits.substr(0, 2), 4);
        const std::string msg = random_text(rng, "xy", 3);
        const auto bytes = crypto::as_bytes(msg);
        const auto got = crypto::memoized_result_key(alg, key, sig, bytes);
        ASSERT_EQ(got, crypto::result_key(alg, key, sig, bytes));
        // The key's digest comes from its own memo: the key is still the four plain digests.
        std::string want;
        for (std::string_view part : {std::string_view(alg), std::string_view(key), std::string_view(sig),
                                      std::string_view(msg)}) {
            const auto d = kelvarin_core::json::sha3_256(part);
            want.append(reinterpret_cast<const char*>(d.data()), d.size());
        }
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), want) << i;
    }
    for (uint8_t seed = 1; seed <= 3; ++seed)
        for (auto alg : {crypto::ML_DSA_65, crypto::ED25519_DEMO}) {
            auto kp = crypto::keypair_from_seed(alg, crypto::Bytes(32, seed));
            ASSERT_TRUE(kp);
            for (int twice = 0; twice < 2; ++twice)
                ASSERT_EQ(crypto::address(alg, kp->public_key), crypto::address_uncached(alg, kp->public_key));
            // Refusals are not remembered and stay refusals.
            const std::string bad = kp->public_key.substr(0, kp->public_key.size() - 2) + "zz";
            for (int twice = 0; twice < 2; ++twice) {
                auto a = crypto::address(alg, bad), b = crypto::address_uncached(alg, bad);
                ASSERT_FALSE(a);
                ASSERT_EQ(a.error().message, b.error().message);
            }
        }
}

TEST(RunTasks, every_index_runs_exactly_once) {
    for (size_t workers : {1u, 2u, 3u, 16u})
        for (size_t count : {0u, 1u, 7u, 8u, 9u, 100u, 257u}) {
            std::vector<std::atomic<int>> runs(count);
            core::run_tasks(count, workers, [&](size_t i) { runs[i].fetch_add(1); });
            for (size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << workers << " " << count << " " << i;
        }
}

TEST(RunTasks, the_leaves_hashed_on_workers_give_the_canonical_root) {
    // The proposal hashes transaction leaves alongside pre-verification; the root must be the
    // one merkle_root_canonical gives over the same texts.
    std::mt19937 rng(9);
    for (size_t n : {0u, 1u, 2u, 3u, 9u, 100u}) {
        std::vector<std::string> texts;
        for (size_t i = 0; i < n; ++i) texts.push_back(random_text(rng, "{}\":,abc0123", 300));
        std::vector<std::string_view> views(texts.begin(), texts.end());
        std::vector<merkle::Digest> leaves(n);
        core::run_tasks(n, 4, [&](size_t i) { leaves[i] = merkle::leaf_hash_canonical(texts[i]); });
        ASSERT_EQ(merkle::merkle_root_from_leaves(std::move(leaves)), *merkle::merkle_root_canonical(views));
    }
}

namespace {

using json::Json;

// The partition roots as first written: every leaf built as a document, then hashed.
std::vector<std::string> reference_partition_roots(const Json& state, size_t n) {
    std::vector<std::vector<Json>> parts(n);
    if (!state.is_object()) return std::vector<std::string>(n, merkle::empty_root());
    const bool has_keys = state.get("keys") != nullptr;
    const bool has_stake = state.get("stakes") != nullptr || state.get("unbonding") != nullptr;
    const bool has_registry = state.get("registry") != nullptr;
    auto accounts = merkle::collect_keys(state, {"balances", "nonces", "policies", "agents", "agent_spent",
                                                 "last_transfer_height", "contracts", "stakes", "unbonding",
                                                 "delegations", "delegation_unbonding", "staking_rewards", "keys"});
    if (!has_keys)
        accounts = merkle::collect_keys(state, {"balances", "nonces", "policies", "agents", "agent_spent",
                                                "last_transfer_height", "contracts", "stakes", "unbonding",
                                                "delegations", "delegation_unbonding", "staking_rewards"});
    for (const auto& a : accounts) {
        json::Object leaf;
        leaf.emplace("account", Json(a));
        leaf.emplace("balance", merkle::get_int(state, "balances", a));
        leaf.emplace("nonce", merkle::get_int(state, "nonces", a));
        leaf.emplace("policy", merkle::get_opt(state, "policies", a));
        leaf.emplace("agents", merkle::get_opt(state, "agents", a));
        leaf.emplace("agent_spent", merkle::get_int(state, "agent_spent", a));
        leaf.emplace("last_transfer_height", merkle::get_opt(state, "last_transfer_height", a));
        leaf.emplace("contract", merkle::get_opt(state, "contracts", a));
        if (has_keys) leaf.emplace("key", merkle::get_opt(state, "keys", a));
        if (has_stake) {
            leaf.emplace("stake", merkle::get_int(state, "stakes", a));
            leaf.emplace("unbonding", merkle::get_or_empty_list(state, "unbonding", a));
        }
        if (has_registry) {
            const Json* m = state.get("delegations");
            const Json* d = m ? m->get(a) : nullptr;
            leaf.emplace("delegations", d ? *d : Json::object());
            leaf.emplace("delegation_unbonding", merkle::get_or_empty_list(state, "delegation_unbonding", a));
            leaf.emplace("claimable_rewards", merkle::get_int(state, "staking_rewards", a));
        }
        auto d = json::sha3_256(std::string(a));
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | d[size_t(i)];
        parts[v % n].emplace_back(std::move(leaf));
    }
    for (const auto& a : merkle::collect_keys(state, {"evm_balances", "evm_nonces"})) {
        json::Object leaf;
        leaf.emplace("evm_account", Json(a));
        leaf.emplace("balance", merkle::get_int(state, "evm_balances", a));
        leaf.emplace("nonce", merkle::get_int(state, "evm_nonces", a));
        auto d = json::sha3_256("evm:" + a);
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | d[size_t(i)];
        parts[v % n].emplace_back(std::move(leaf));
    }
    std::vector<std::string> roots;
    for (auto& p : parts) roots.push_back(*merkle::merkle_root(p));
    return roots;
}

}  // namespace

TEST(FastPartitionRoots, equal_the_roots_of_leaves_built_as_documents) {
    std::mt19937 rng(13);
    const std::vector<std::string> maps = {"balances", "nonces", "policies", "agents", "agent_spent",
                                           "last_transfer_height", "contracts", "stakes", "unbonding",
                                           "delegations", "delegation_unbonding", "staking_rewards", "keys",
                                           "evm_balances", "evm_nonces"};
    auto value = [&]() -> Json {
        switch (rng() % 5) {
            case 0: return Json(int(rng() % 1000) - 10);
            case 1: return Json("t\"x\\" + std::to_string(rng() % 9));
            case 2: return Json(json::List{Json(1), Json("a"), Json()});
            case 3: {
                Json o = Json::object();
                o.set("z" + std::to_string(rng() % 3), Json(true));
                o.set("a", Json());
                return o;
            }
            default: return Json();
        }
    };
    for (int round = 0; round < 300; ++round) {
        Json state = Json::object();
        for (const auto& m : maps) {
            if (rng() % 3 == 0) continue;
            Json map = Json::object();
            const bool evm = m.starts_with("evm_");
            for (int k = int(rng() % 6); k > 0; --k) {
                std::string name = evm ? "0x" + std::string(38, '0') + char('a' + rng() % 6) + "1"
                                       : "kelv1" + std::to_string(rng() % 12) + (rng() % 4 ? "" : "\xc3\xa9");
                map.set(name, value());
            }
            // Now and then a member that is not a map at all.
            state.set(m, rng() % 15 == 0 ? Json(7) : map);
        }
        if (rng() % 2) state.set("registry", Json::object());
        if (rng() % 4 == 0) state.set("fee_pool", Json(3));
        for (size_t n : {1u, 4u}) {
            auto fast = merkle::partition_roots(state, n);
            auto parallel = merkle::partition_roots(state, n, [](size_t count, const std::function<void(size_t)>& t) {
                core::run_tasks(count, 4, t);
            });
            ASSERT_EQ(fast, parallel);
            ASSERT_TRUE(fast) << fast.error().message << " " << state.canonical();
            ASSERT_EQ(*fast, reference_partition_roots(state, n)) << state.canonical();
        }
    }
    EXPECT_EQ(*merkle::partition_roots(Json(5), 4), reference_partition_roots(Json(5), 4));
}

TEST(FastPartitionRoots, chunks_on_workers_keep_the_leaf_order_of_a_large_state) {
    // Enough accounts for many chunks, hashed on several workers in whatever order they finish.
    Json balances = Json::object(), nonces = Json::object();
    for (int i = 0; i < 3000; ++i) {
        balances.set("kelv1" + std::to_string(i * 7919 % 100000), Json(i));
        if (i % 3 == 0) nonces.set("kelv1" + std::to_string(i), Json(i / 3));
    }
    Json state = Json::object();
    state.set("balances", balances);
    state.set("nonces", nonces);
    const auto expected = reference_partition_roots(state, 4);
    for (size_t workers : {1u, 3u, 16u}) {
        auto roots = merkle::partition_roots(state, 4, [&](size_t count, const std::function<void(size_t)>& t) {
            core::run_tasks(count, workers, t);
        });
        ASSERT_TRUE(roots);
        ASSERT_EQ(*roots, expected) << workers;
    }
}

TEST(FastPartitionRoots, large_partitions_reduced_in_blocks_give_the_plain_tree) {
    // Partitions of more than 256 leaves reduce in aligned blocks of 256 on workers; every size
    // around the block boundaries must give the tree reduced a whole level at a time.
    for (int accounts : {256, 257, 511, 512, 513, 700, 1025, 1800}) {
        Json balances = Json::object();
        for (int i = 0; i < accounts; ++i) balances.set("kelv1" + std::to_string(i), Json(i));
        Json state = Json::object();
        state.set("balances", balances);
        const auto expected = reference_partition_roots(state, 1);
        auto roots = merkle::partition_roots(state, 1, [&](size_t count, const std::function<void(size_t)>& t) {
            for (size_t i = count; i-- > 0;) t(i);  // in any order
        });
        ASSERT_TRUE(roots);
        EXPECT_EQ(*roots, expected) << accounts;
    }
}

TEST(FastHeaderDigest, streamed_digest_equals_the_digest_of_the_written_text) {
    std::mt19937 rng(17);
    for (int round = 0; round < 400; ++round) {
        std::vector<Json> values;
        std::vector<std::string> raws;
        const size_t count = rng() % 7;
        for (size_t i = 0; i < count; ++i) {
            values.push_back(rng() % 2 ? Json(int(rng() % 100)) : Json(random_text(rng, "ab\"\\", 5)));
            std::string raw = "[";
            raw.append(random_text(rng, "0123456789,", rng() % 3 ? 50 : 20000));
            raw.push_back(']');
            raws.push_back(std::move(raw));
        }
        auto make = [&] {
            std::vector<std::pair<std::string, json::CanonPart>> parts;
            for (size_t i = 0; i < count; ++i) {
                // Keys from a small set, so duplicates (refused by both) come up too.
                std::string key = random_text(rng, "kx", 2);
                parts.emplace_back(key, rng() % 2 ? json::CanonPart::raw(raws[i]) : json::CanonPart::value(values[i]));
            }
            return parts;
        };
        const auto parts = make();
        const auto text = json::canonical_object_parts(parts);
        const auto digest = json::sha3_256_canonical_object_parts(parts);
        ASSERT_EQ(text.has_value(), digest.has_value());
        if (text) {
            ASSERT_EQ(*digest, json::sha3_256(*text));
        }
    }
}

TEST(FastBodyText, unsigned_body_equals_the_copy_without_auth) {
    std::mt19937 rng(19);
    const std::vector<std::string> names = {"amount", "auth", "chain_id", "fee", "kind", "a\"b", "zz", "\xc3\xa9"};
    for (int round = 0; round < 500; ++round) {
        Json tx = Json::object();
        for (const auto& n : names)
            if (rng() % 3) tx.set(n, rng() % 2 ? Json(int(rng() % 50)) : Json(random_text(rng, "x\"\n", 6)));
        json::Object copy;
        for (const auto& [k, v] : *tx.as_object())
            if (k != "auth") copy.emplace(k, v);
        const std::string expected = tx.get("auth") ? Json(std::move(copy)).canonical() : tx.canonical();
        ASSERT_EQ(core::unsigned_body_text(tx), expected);
    }
    EXPECT_EQ(core::unsigned_body_text(Json(3)), Json(3).canonical());
}
