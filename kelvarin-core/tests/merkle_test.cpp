#include <gtest/gtest.h>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/merkle.hpp"

using kelvarin_core::json::Json;
namespace merkle = kelvarin_core::merkle;

namespace {

merkle::Digest node(const merkle::Digest& a, const merkle::Digest& b) {
    std::string buf(merkle::NODE_TAG);
    buf.append(reinterpret_cast<const char*>(a.data()), 32);
    buf.append(reinterpret_cast<const char*>(b.data()), 32);
    return kelvarin_core::json::sha3_256(buf);
}

std::string hex(const merkle::Digest& d) { return kelvarin_core::hex::encode(d); }

std::vector<Json> items(int n) {
    std::vector<Json> v;
    for (int i = 0; i < n; ++i) v.push_back(Json(kelvarin_core::json::Object{{"i", Json(i)}}));
    return v;
}

}  // namespace

TEST(Merkle, tags_end_with_one_zero_byte) {
    EXPECT_EQ(merkle::LEAF_TAG.size(), 24u);
    EXPECT_EQ(merkle::NODE_TAG.size(), 24u);
    EXPECT_EQ(merkle::EMPTY_TAG.size(), 25u);
    EXPECT_EQ(merkle::EMPTY_TAG.back(), '\0');
}

TEST(Merkle, empty_root_is_hash_of_empty_tag) {
    EXPECT_EQ(*merkle::merkle_root({}), kelvarin_core::json::sha3_256_hex(merkle::EMPTY_TAG));
}

TEST(Merkle, odd_levels_duplicate_their_last_digest) {
    auto v = items(5);
    std::vector<merkle::Digest> L;
    for (auto& x : v) L.push_back(merkle::leaf_hash(x));
    EXPECT_EQ(*merkle::merkle_root(items(1)), hex(L[0]));
    EXPECT_EQ(*merkle::merkle_root(items(3)), hex(node(node(L[0], L[1]), node(L[2], L[2]))));
    auto l2 = node(node(L[0], L[1]), node(L[2], L[3]));
    auto r2 = node(node(L[4], L[4]), node(L[4], L[4]));
    EXPECT_EQ(*merkle::merkle_root(v), hex(node(l2, r2)));
}

// Levels of four pairs and more are hashed four nodes at a time; leaves in batches of four. Both
// must give the tree built one hash at a time, at every size around the batch boundaries.
TEST(Merkle, batched_nodes_and_leaves_match_one_at_a_time) {
    for (int n : {1, 2, 7, 8, 9, 15, 16, 17, 33, 100}) {
        std::vector<std::string> texts;
        for (int i = 0; i < n; ++i) texts.push_back(std::string(static_cast<size_t>(i * 37 % 300), 'a' + i % 26));
        std::vector<std::string_view> views(texts.begin(), texts.end());
        std::vector<merkle::Digest> batched(texts.size()), level;
        merkle::leaf_hashes_canonical(views, batched);
        for (const auto& t : texts) level.push_back(merkle::leaf_hash_canonical(t));
        ASSERT_EQ(batched, level) << n;
        while (level.size() > 1) {
            if (level.size() % 2 == 1) level.push_back(level.back());
            std::vector<merkle::Digest> next;
            for (size_t i = 0; i < level.size(); i += 2) next.push_back(node(level[i], level[i + 1]));
            level = next;
        }
        EXPECT_EQ(merkle::merkle_root_from_leaves(batched), hex(level[0])) << n;
    }
}

TEST(Merkle, leaf_is_tag_then_canonical_text) {
    auto v = *Json::parse(R"({"b":1,"a":"x"})");
    std::string buf(merkle::LEAF_TAG);
    buf += R"({"a":"x","b":1})";
    EXPECT_EQ(merkle::leaf_hash(v), kelvarin_core::json::sha3_256(buf));
}

TEST(Merkle, canonical_spans_give_the_same_root_as_values) {
    auto v = items(7);
    std::vector<std::string> texts;
    for (auto& x : v) texts.push_back(x.canonical());
    std::vector<std::string_view> spans(texts.begin(), texts.end());
    EXPECT_EQ(*merkle::merkle_root_canonical(spans), *merkle::merkle_root(v));
}

TEST(Merkle, at_most_100000_items) {
    std::vector<Json> many(100000, Json(1));
    EXPECT_TRUE(merkle::merkle_root(many).has_value());
    many.push_back(Json(1));
    auto r = merkle::merkle_root(many);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid Merkle inputs");
    std::vector<std::string_view> spans(100001, "1");
    EXPECT_EQ(merkle::merkle_root_canonical(spans).error().message, "invalid Merkle inputs");
}

TEST(PartitionRoots, single_balance_account_lands_in_one_partition) {
    const std::string addr = "kelv1" + std::string(40, 'a');
    Json state = *Json::parse(R"({"balances":{")" + addr + R"(":5}})");
    auto roots = *merkle::partition_roots(state, 4);
    auto leaf = *Json::parse(R"({"account":")" + addr +
                             R"(","agent_spent":0,"agents":null,"balance":5,"contract":null,"last_transfer_height":null,"nonce":0,"policy":null})");
    auto d = kelvarin_core::json::sha3_256(addr);
    uint64_t idx = 0;
    for (int i = 0; i < 8; ++i) idx = (idx << 8) | d[size_t(i)];
    idx %= 4;
    for (size_t i = 0; i < 4; ++i) {
        if (i == idx)
            EXPECT_EQ(roots[i], hex(merkle::leaf_hash(leaf)));
        else
            EXPECT_EQ(roots[i], merkle::empty_root());
    }
}

TEST(PartitionRoots, presence_flags_change_leaves) {
    const std::string addr = "kelv1" + std::string(40, 'b');
    Json base = *Json::parse(R"({"nonces":{")" + addr + R"(":3}})");
    auto r0 = *merkle::partition_roots(base, 1);
    Json with_registry = base;
    with_registry.set("registry", Json::object());
    auto r1 = *merkle::partition_roots(with_registry, 1);
    EXPECT_NE(r0, r1);
    auto leaf = *Json::parse(R"({"account":")" + addr +
                             R"(","agent_spent":0,"agents":null,"balance":0,"claimable_rewards":0,"contract":null,"delegation_unbonding":[],"delegations":{},"last_transfer_height":null,"nonce":3,"policy":null})");
    EXPECT_EQ(r1[0], hex(merkle::leaf_hash(leaf)));
    // A map named claimable_rewards is not read; staking_rewards is.
    Json wrong = with_registry;
    wrong.set("claimable_rewards", *Json::parse(R"({")" + addr + R"(":9})"));
    EXPECT_EQ(*merkle::partition_roots(wrong, 1), r1);
}

TEST(PartitionRoots, evm_addresses_must_be_lower_case_hex) {
    struct Case { std::string addr; bool ok; } cases[] = {
        {"0x" + std::string(40, 'a'), true},
        {"0x" + std::string(40, 'A'), false},
        {"0x" + std::string(39, 'a'), false},
        {"0x" + std::string(41, 'a'), false},
        {"0X" + std::string(40, 'a'), false},
    };
    for (const auto& c : cases) {
        Json state = Json::object();
        state.set("evm_balances", Json(kelvarin_core::json::Object{{c.addr, Json(1)}}));
        auto r = merkle::partition_roots(state, 4);
        EXPECT_EQ(r.has_value(), c.ok) << c.addr;
        if (!r) {
            EXPECT_EQ(r.error().message, "malformed EVM subledger address");
        }
    }
}

TEST(PartitionRoots, evm_leaf_gains_code_and_storage_with_evm_mode) {
    const std::string a = "0x" + std::string(40, 'c');
    Json state = *Json::parse(R"({"evm_balances":{")" + a + R"(":7},"evm_storage":{")" + a +
                              R"(":{"0x01":"0x02"}},"evm_code_hash":{")" + a + R"(":"ab"}})");
    auto plain = *merkle::partition_roots(state, 1);
    EXPECT_EQ(plain[0], hex(merkle::leaf_hash(*Json::parse(R"({"balance":7,"evm_account":")" + a + R"(","nonce":0})"))));
    state.set("evm_mode", Json("evm-cancun-v1"));
    auto storage_root = *merkle::merkle_root({*Json::parse(R"(["0x01","0x02"])")});
    auto with = *merkle::partition_roots(state, 1);
    EXPECT_EQ(with[0], hex(merkle::leaf_hash(*Json::parse(R"({"balance":7,"code_hash":"ab","evm_account":")" + a +
                                                          R"(","nonce":0,"storage_root":")" + storage_root + R"("})"))));
}

TEST(PartitionRoots, non_object_state_gives_empty_roots) {
    auto r = *merkle::partition_roots(Json(3), 4);
    for (auto& x : r) EXPECT_EQ(x, merkle::empty_root());
}
