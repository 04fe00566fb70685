#pragma once
// A research (ZUQ) genesis chain whose funder signs pool transactions to itself, for the
// shielded pool tests.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "chain_fixture.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/genesis.hpp"
#include "kelvarin_core/rescue.hpp"
#include "kelvarin_core/tx.hpp"

namespace pool_test {

using kelvarin_core::json::i128;
using kelvarin_core::json::Json;

inline Json obj(std::initializer_list<std::pair<const char*, Json>> members) {
    Json o = Json::object();
    for (const auto& [k, v] : members) o.set(k, v);
    return o;
}

// The authentication path of leaf `index` in a pool record's tree, leaf level first.
inline std::vector<kelvarin_core::rescue::Digest> auth_path(const Json& pool, size_t index, size_t depth) {
    namespace rescue = kelvarin_core::rescue;
    auto zeros = rescue::zero_roots(depth);
    std::vector<rescue::Digest> level;
    for (const auto& l : *pool.get("leaves")->as_list()) level.push_back(*rescue::digest_from_hex(*l.as_str()));
    std::vector<rescue::Digest> path;
    for (size_t h = 0; h < depth; ++h, index >>= 1) {
        path.push_back((index ^ 1) < level.size() ? level[index ^ 1] : zeros[h]);
        std::vector<rescue::Digest> up;
        for (size_t i = 0; i < level.size(); i += 2)
            up.push_back(rescue::hash_pair(level[i], i + 1 < level.size() ? level[i + 1] : zeros[h]));
        level = std::move(up);
    }
    return path;
}

class PoolChain : public ::testing::Test {
protected:
    void SetUp() override {
        namespace core = kelvarin_core::core;
        core::GenesisSettings settings;
        settings.native_symbol = "ZUQ";
        t = test_chain::make(kelvarin_core::crypto::ED25519_DEMO, kelvarin_core::crypto::ED25519_DEMO, 4, settings,
                             core::RESEARCH_SUPPLY);
        ASSERT_TRUE(t.chain.is_object());
        me = core::text_of(t.funder, "address");
        genesis = core::text_of(*t.chain.get("genesis"), "hash");
        state = *t.chain.get("state");
    }
    // Signed by the funder to itself with the next nonce; a test that expects a refusal steps
    // `nonce` back, since a refused transaction leaves its nonce unused.
    Json sign(i128 amount, std::string_view kind, Json policy) {
        auto tx = kelvarin_core::core::create_signed_tx(t.funder, me, amount, ++nonce, kind, std::move(policy));
        EXPECT_TRUE(tx) << tx.error().message;
        return *tx;
    }
    kelvarin_core::Result<void> apply(const Json& tx) { return kelvarin_core::core::apply_tx(state, tx, 1, genesis); }

    test_chain::TestChain t;
    std::string me, genesis;
    Json state;
    i128 nonce = 0;
};

}  // namespace pool_test
