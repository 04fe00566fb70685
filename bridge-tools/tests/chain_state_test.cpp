// The chain state view read from a state document, and the gateway address.
#include <gtest/gtest.h>

#include "kelvarin_bridge_tools/chain_state.hpp"

using namespace kelvarin_bridge_tools::chain_state;
using Json = kelvarin_core::json::GenericJson;

namespace {
Json parse(const std::string& text) {
    auto v = Json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Json();
}
}  // namespace

TEST(ChainState, reads_registry_locks_and_genesis_in_document_order) {
    auto view = ChainStateView::from_state_json(parse(R"({
      "genesis_hash": "ab",
      "registry": {"kelv1b": {"algorithm": "ML-DSA-65", "public_key": "pk-b"},
                   "kelv1a": {"algorithm": "ed25519-demo", "public_key": "pk-a", "extra": 1}},
      "bridge_locks": {
        "k2": {"id": "id2", "owner": "o", "dest_evm": "0x1", "amount": -5, "status": "locked", "height": "7"},
        "k1": {"id": 9, "owner": "o", "dest_evm": "0x1", "amount": 9223372036854775807, "status": "minted", "height": 3}
      }})"));
    ASSERT_TRUE(view) << view.error().text();
    EXPECT_EQ(view->genesis_hash, "ab");
    ASSERT_EQ(view->registry.size(), 2u);
    EXPECT_EQ(view->registry[0], (RegistryMember{"kelv1b", "ML-DSA-65", "pk-b"}));
    EXPECT_EQ(view->registry[1].address, "kelv1a");
    ASSERT_EQ(view->locks.size(), 2u);
    EXPECT_EQ(view->locks[0].first, "k2");
    EXPECT_EQ(view->locks[0].second.id, "id2");
    EXPECT_EQ(view->locks[0].second.amount, -5);
    EXPECT_FALSE(view->locks[0].second.height);  // a text height is no height
    EXPECT_EQ(view->locks[1].second.id, "k1");    // a numeric id falls back to the key
    EXPECT_EQ(view->locks[1].second.amount, INT64_MAX);
    EXPECT_EQ(view->locks[1].second.height, 3);
}

TEST(ChainState, missing_or_odd_members_count_as_empty) {
    for (const char* doc : {"{}", R"({"registry": [], "bridge_locks": "x", "genesis_hash": 5})", "[]"}) {
        auto view = ChainStateView::from_state_json(parse(doc));
        ASSERT_TRUE(view) << doc;
        EXPECT_TRUE(view->registry.empty());
        EXPECT_TRUE(view->locks.empty());
        EXPECT_FALSE(view->genesis_hash);
    }
}

TEST(ChainState, bad_members_fail_with_the_first_check) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"registry": {"a": {"public_key": "p"}}})", "registry member missing algorithm"},
        {R"({"registry": {"a": {"algorithm": "x", "public_key": 1}}})", "registry member missing public_key"},
        {R"({"bridge_locks": {"a": {"owner": "o", "dest_evm": "d", "status": "s"}}})", "bridge lock missing amount"},
        {R"({"bridge_locks": {"a": {"amount": 1.0, "owner": "o", "dest_evm": "d", "status": "s"}}})", "bridge lock missing amount"},
        {R"({"bridge_locks": {"a": {"amount": 18446744073709551615, "owner": "o", "dest_evm": "d", "status": "s"}}})",
         "bridge lock missing amount"},
        {R"({"bridge_locks": {"a": {"dest_evm": "d"}}})", "bridge lock missing amount"},
        {R"({"bridge_locks": {"a": {"amount": 1, "dest_evm": "d", "status": "s"}}})", "bridge lock missing owner"},
        {R"({"bridge_locks": {"a": {"amount": 1, "owner": "o", "status": "s"}}})", "bridge lock missing dest_evm"},
        {R"({"bridge_locks": {"a": {"amount": 1, "owner": "o", "dest_evm": "d"}}})", "bridge lock missing status"},
    };
    for (const auto& [doc, error] : cases) {
        auto view = ChainStateView::from_state_json(parse(doc));
        ASSERT_FALSE(view) << doc;
        EXPECT_EQ(view.error().text(), error) << doc;
    }
}

TEST(ChainState, set_lock_replaces_by_id) {
    ChainStateView view;
    view.set_lock({std::nullopt, "L", "o", "d", "locked", 1});
    view.set_lock({std::nullopt, "M", "o", "d", "locked", 2});
    view.set_lock({5, "L", "o", "d", "minted", 1});
    ASSERT_EQ(view.locks.size(), 2u);
    EXPECT_EQ(view.locks[0].first, "L");
    EXPECT_EQ(view.lock("L")->status, "minted");
    EXPECT_EQ(view.lock("L")->height, 5);
    EXPECT_EQ(view.lock("nope"), nullptr);
}

TEST(ChainState, gateway_address_is_the_digest_prefix) {
    // SHA3-256 of {"bridge":"zavelo-solana-gateway-v1"}, computed with Python's hashlib.
    EXPECT_EQ(solana_gateway_evm_address(), "0x19fdac33dec76a6febf6065f7956400c9fbaa651");
    EXPECT_EQ(gateway_evm_address("zavelo-solana-gateway-v1"), solana_gateway_evm_address());
    const std::string other = gateway_evm_address("x\"\xc3\xa9");
    EXPECT_EQ(other.size(), 42u);
    EXPECT_EQ(other.find_first_not_of("0123456789abcdef", 2), std::string::npos);
}
