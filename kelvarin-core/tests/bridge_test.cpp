#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "chain_fixture.hpp"
#include "kelvarin_core/amm.hpp"
#include "kelvarin_core/bridge.hpp"
#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/modules.hpp"
#include "support/eth_signer.hpp"

using namespace kelvarin_core;
using bridge::apply_bridge;
using json::i128;
using json::Json;
using json::List;

namespace {

const i128 MAX = 9223372036854775807LL;
const std::string GENESIS = std::string(64, 'e');
const std::string OWNER = "kelv1" + std::string(40, 'a');
const std::string RELAYER = "kelv1" + std::string(40, 'b');
const eth_test::Bytes DEST_SK = eth_test::key(0x77);
const std::string DEST = eth_test::address_of(DEST_SK);

// The destination key's agreement to burn lock `id` for `sender`.
std::string burn_signature(const std::string& id, const std::string& sender = OWNER, const eth_test::Bytes& sk = DEST_SK) {
    return eth_test::personal_sign(
        bridge::evm_control_message(std::string(bridge::EVM_PURPOSE_BRIDGE_BURN) + ":" + id, sender, GENESIS), sk);
}

Json obj(std::initializer_list<std::pair<const char*, Json>> members) {
    Json o = Json::object();
    for (const auto& [k, v] : members) o.set(k, v);
    return o;
}

Json tx(const std::string& sender, std::string_view kind, i128 amount, Json policy, i128 nonce = 1) {
    return obj({{"sender", sender}, {"recipient", sender}, {"kind", kind}, {"amount", amount}, {"nonce", nonce},
                {"policy", std::move(policy)}});
}

Json burn_tx(const std::string& sender, i128 amount, const std::string& id, i128 nonce = 1) {
    return tx(sender, "bridge_burn", amount, obj({{"lock_id", id}, {"evm_signature", burn_signature(id, sender)}}), nonce);
}

i128 at(const Json& state, std::string_view map, std::string_view key) {
    const Json* m = state.get(map);
    const Json* v = m ? m->get(key) : nullptr;
    return v && v->is_int() ? *v->as_int() : 0;
}

// A registry of four ed25519 validators and two funded accounts.
struct Bridge {
    List validators = test_wallets::wallets(crypto::ED25519_DEMO, 4, 1);
    Json state;

    Bridge() {
        Json registry = Json::object();
        for (size_t i = 0; i < validators.size(); ++i)
            registry.set("v" + std::to_string(i), test_wallets::identity(validators[i]));
        state = obj({{"registry", registry},
                     {"balances", obj({{OWNER.c_str(), i128(100)}, {RELAYER.c_str(), i128(100)}})},
                     {"nonces", Json::object()},
                     {"fee_pool", i128(0)}});
    }
    const Json& lock_record(const std::string& id) const { return *state.get("bridge_locks")->get(id); }
    Json attest(const Json& lock, std::string_view action, std::vector<size_t> who,
                std::string_view genesis = GENESIS) const {
        Json list = Json::list();
        for (size_t i : who) {
            const Json& w = validators[i];
            auto msg = bridge::attestation_message(genesis, action, lock);
            auto sig = crypto::sign(core::text_of(w, "algorithm"), core::text_of(w, "private_key"),
                                    crypto::as_bytes(*msg));
            list.as_list_mut()->push_back(obj({{"algorithm", *w.get("algorithm")},
                                               {"public_key", *w.get("public_key")},
                                               {"signature", *sig}}));
        }
        return list;
    }
    Result<void> apply(const Json& t) { return apply_bridge(state, t, 7, GENESIS); }
    // Locks `amount` of OWNER's units (nonce 1) and gives the lock id.
    std::string lock(i128 amount, i128 nonce = 1) {
        EXPECT_TRUE(apply(tx(OWNER, "bridge_lock", amount, obj({{"dest_evm", DEST}}), nonce)));
        return bridge::lock_id_for(GENESIS, OWNER, nonce);
    }
    Json mint_tx(const std::string& id, i128 amount, std::vector<size_t> who = {0, 1, 2}) const {
        return tx(RELAYER, "bridge_mint", amount,
                  obj({{"lock_id", id}, {"attestations", attest(lock_record(id), "mint", who)}}));
    }
    Json release_tx(const std::string& id, i128 amount, const std::string& sender = RELAYER) const {
        return tx(sender, "bridge_release", amount,
                  obj({{"lock_id", id}, {"attestations", attest(lock_record(id), "release", {3, 1, 2})}}));
    }
};

TEST(BridgeAttestations, QuorumOfDistinctRegistryValidators) {
    Bridge b;
    const Json lock = obj({{"id", "abc"}, {"owner", OWNER}, {"dest_evm", DEST}, {"amount", i128(5)}});
    auto check = [&](const Json& list, std::string_view action = "mint", std::string_view genesis = GENESIS) {
        return bridge::check_attestations(b.state, genesis, action, lock, list);
    };
    EXPECT_TRUE(check(b.attest(lock, "mint", {0, 1, 2})));
    EXPECT_TRUE(check(b.attest(lock, "mint", {3, 2, 1, 0})));
    EXPECT_EQ(check(b.attest(lock, "mint", {0, 1})).error().message, "bridge attestation threshold not reached");
    EXPECT_EQ(check(Json::list()).error().message, "bad bridge attestation list");
    EXPECT_EQ(check(obj({})).error().message, "bad bridge attestation list");
    Json five = b.attest(lock, "mint", {0, 1, 2, 3});
    five.as_list_mut()->push_back(Json("not even an attestation"));
    EXPECT_EQ(check(five).error().message, "bad bridge attestation list");
    EXPECT_EQ(check(b.attest(lock, "mint", {0, 1, 0})).error().message,
              "duplicate or unauthorized bridge attestation");
    Json outsider = b.attest(lock, "mint", {0, 1});
    Json stranger = test_wallets::wallet(crypto::ED25519_DEMO, 77);
    auto sig = crypto::sign(crypto::ED25519_DEMO, core::text_of(stranger, "private_key"),
                            crypto::as_bytes(*bridge::attestation_message(GENESIS, "mint", lock)));
    outsider.as_list_mut()->push_back(obj({{"algorithm", *stranger.get("algorithm")},
                                           {"public_key", *stranger.get("public_key")}, {"signature", *sig}}));
    EXPECT_EQ(check(outsider).error().message, "duplicate or unauthorized bridge attestation");
    Json extra = b.attest(lock, "mint", {0, 1, 2});
    (*extra.as_list_mut())[1].set("timestamp", i128(1));
    EXPECT_EQ(check(extra).error().message, "malformed bridge attestation");
    // Bound to the action and to the chain.
    EXPECT_EQ(check(b.attest(lock, "mint", {0, 1, 2}), "release").error().message,
              "invalid bridge attestation signature");
    EXPECT_EQ(check(b.attest(lock, "mint", {0, 1, 2}, std::string(64, 'f'))).error().message,
              "invalid bridge attestation signature");
    // One bad entry refuses the list even when the others reach the quorum.
    Json one_bad = b.attest(lock, "mint", {0, 1, 2, 3});
    (*one_bad.as_list_mut())[3].set("signature", core::text_of((*one_bad.as_list())[0], "signature"));
    EXPECT_EQ(check(one_bad).error().message, "invalid bridge attestation signature");
    EXPECT_EQ(check(b.attest(lock, "mint", {0, 1, 2}), "burn").error().message, "unknown bridge attestation action");
    // Without a registry nobody can attest.
    Json bare = obj({});
    EXPECT_EQ(bridge::check_attestations(bare, GENESIS, "mint", lock, b.attest(lock, "mint", {0})).error().message,
              "bad bridge attestation list");
}

TEST(BridgeAttestations, MessageLayout) {
    const Json lock = obj({{"id", "x1"}, {"owner", OWNER}, {"amount", i128(5)}});
    const std::string msg = *bridge::attestation_message(std::nullopt, "release", lock);
    EXPECT_EQ(msg, std::string("KELVARIN/BRIDGE-ATTEST/V1") + '\0' +
                       "{\"action\":\"release\",\"amount\":5,\"dest_evm\":null,\"genesis\":null,\"lock_id\":\"x1\","
                       "\"owner\":\"" + OWNER + "\"}");
    EXPECT_NE(bridge::lock_id_for(GENESIS, OWNER, 1), bridge::lock_id_for(std::string(64, 'f'), OWNER, 1));
    EXPECT_NE(bridge::lock_id_for(GENESIS, OWNER, 1), bridge::lock_id_for(GENESIS, OWNER, 2));
    EXPECT_EQ(bridge::lock_id_for(GENESIS, OWNER, 1).size(), 64u);
}

TEST(BridgeLedger, RoundTripReturnsTheOwnersUnits) {
    Bridge b;
    const std::string id = b.lock(10);
    EXPECT_EQ(at(b.state, "balances", OWNER), 89);
    EXPECT_EQ(*b.state.get("bridge_escrow")->as_int(), 10);
    const Json& rec = b.lock_record(id);
    EXPECT_EQ(core::text_of(rec, "status"), "locked");
    EXPECT_EQ(core::int_member(rec, "height"), 7);
    EXPECT_EQ(core::text_of(rec, "owner"), OWNER);
    ASSERT_TRUE(b.apply(b.mint_tx(id, 10)));
    EXPECT_EQ(at(b.state, "evm_balances", DEST), 10);
    EXPECT_EQ(*b.state.get("bridge_wrapped")->as_int(), 10);
    EXPECT_EQ(core::native_supply(b.state), 200);
    ASSERT_TRUE(b.apply(burn_tx(OWNER, 10, id, 2)));
    EXPECT_EQ(at(b.state, "evm_balances", DEST), 0);
    ASSERT_TRUE(b.apply(b.release_tx(id, 10)));
    EXPECT_EQ(at(b.state, "balances", OWNER), 98);
    EXPECT_EQ(at(b.state, "balances", RELAYER), 98);
    EXPECT_EQ(*b.state.get("bridge_escrow")->as_int(), 0);
    EXPECT_EQ(*b.state.get("bridge_wrapped")->as_int(), 0);
    EXPECT_EQ(*b.state.get("fee_pool")->as_int(), 4);
    EXPECT_EQ(core::text_of(b.lock_record(id), "status"), "released");
    EXPECT_EQ(core::native_supply(b.state), 200);
}

TEST(BridgeLedger, OwnerReleasingPaysTheFeeFromTheReleasedUnits) {
    Bridge b;
    b.state.get_mut("balances")->set(OWNER, i128(11));
    const std::string id = b.lock(10);
    EXPECT_EQ(at(b.state, "balances", OWNER), 0);  // balance - 1 locked, the fee takes the rest
    ASSERT_TRUE(b.apply(b.mint_tx(id, 10)));
    b.state.get_mut("balances")->set(OWNER, i128(1));
    ASSERT_TRUE(b.apply(burn_tx(OWNER, 10, id, 2)));
    b.state.get_mut("balances")->set(OWNER, i128(1));
    ASSERT_TRUE(b.apply(b.release_tx(id, 10, OWNER)));
    EXPECT_EQ(at(b.state, "balances", OWNER), 1 + 10 - 1);
}

TEST(BridgeLedger, MixedCaseDestinationIsStoredLowerCase) {
    Bridge b;
    ASSERT_TRUE(b.apply(tx(OWNER, "bridge_lock", 5, obj({{"dest_evm", "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"}}))));
    EXPECT_EQ(core::text_of(b.lock_record(bridge::lock_id_for(GENESIS, OWNER, 1)), "dest_evm"),
              "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
}

// Every refusal from a small fixture; the state must come back byte-identical.
TEST(BridgeLedger, RefusalsLeaveTheStateUntouched) {
    // Three locks: one locked, one minted, one burned.
    Bridge b;
    const std::string locked = b.lock(10, 1), minted = b.lock(10, 2), burned = b.lock(10, 3);
    ASSERT_TRUE(b.apply(b.mint_tx(minted, 10)));
    ASSERT_TRUE(b.apply(b.mint_tx(burned, 10)));
    ASSERT_TRUE(b.apply(burn_tx(OWNER, 10, burned, 4)));
    const Json mint_locked = b.mint_tx(locked, 10);
    const Json release_burned = b.release_tx(burned, 10);
    auto with_policy = [](Json t, Json p) { t.set("policy", std::move(p)); return t; };
    auto with_amount = [](Json t, i128 a) { t.set("amount", a); return t; };
    Json other_recipient = b.mint_tx(locked, 10);
    other_recipient.set("recipient", OWNER);
    struct Case {
        const char* name;
        Json t;
        std::string message;
        std::function<void(Json&)> setup = nullptr;
    };
    const std::vector<Case> cases = {
        {"no registry", mint_locked, "bridge requires a fresh ZUQ genesis (validator registry)",
         [](Json& s) { s.set("registry", Json::object()); }},
        {"recipient", other_recipient, "bridge transactions require signed self-recipient and policy object"},
        {"policy type", with_policy(mint_locked, Json::list()), "bridge transactions require signed self-recipient and policy object"},
        {"amount", with_amount(mint_locked, MAX + 1), "invalid bridge amount"},
        {"fee", mint_locked, "insufficient bridge fee balance", [](Json& s) { s.get_mut("balances")->set(RELAYER, i128(0)); }},
        {"fee pool", mint_locked, "insufficient bridge fee balance", [](Json& s) { s.set("fee_pool", MAX); }},
        {"kind", tx(OWNER, "bridge_steal", 0, obj({{"foo", i128(1)}})), "unknown bridge operation"},
        {"lock policy", tx(OWNER, "bridge_lock", 5, obj({{"dest_evm", DEST}, {"x", i128(1)}})), "bridge_lock requires exactly a dest_evm policy"},
        {"lock dest", tx(OWNER, "bridge_lock", 5, obj({{"dest_evm", "0X" + std::string(40, '7')}})), "invalid bridge destination EVM address"},
        {"lock zero dest", tx(OWNER, "bridge_lock", 5, obj({{"dest_evm", "0x" + std::string(40, '0')}})), "invalid bridge destination EVM address"},
        {"lock pool account", tx(OWNER, "bridge_lock", 5, obj({{"dest_evm", amm::pool_evm_account(*amm::pool_id_for("ZUQ", "ZEDI"))}})),
         "invalid bridge destination EVM address"},
        {"lock zero", tx(OWNER, "bridge_lock", 0, obj({{"dest_evm", DEST}}), 9), "invalid lock amount or insufficient balance"},
        {"lock everything", tx(OWNER, "bridge_lock", 100, obj({{"dest_evm", DEST}}), 9), "invalid lock amount or insufficient balance",
         [](Json& s) { s.get_mut("balances")->set(OWNER, i128(100)); }},
        {"collision", tx(OWNER, "bridge_lock", 5, obj({{"dest_evm", DEST}}), 2), "bridge lock id collision"},
        {"policy", tx(RELAYER, "bridge_mint", 10, obj({{"foo", i128(1)}})), "invalid bridge policy"},
        {"unknown lock", tx(RELAYER, "bridge_burn", 10, obj({{"lock_id", "feed"}})), "unknown bridge lock"},
        {"mint policy", tx(RELAYER, "bridge_mint", 10, obj({{"lock_id", locked}})), "bridge_mint requires lock_id and attestations"},
        {"mint replay", b.mint_tx(minted, 10), "bridge lock is not in locked status (replay or wrong order)"},
        {"mint amount", with_amount(mint_locked, 9), "bridge mint amount must equal the locked amount"},
        {"mint quorum", b.mint_tx(locked, 10, {0, 1}), "bridge attestation threshold not reached"},
        {"mint overflow", mint_locked, "wrapped balance overflow", [](Json& s) { s.set("evm_balances", obj({{DEST.c_str(), MAX - 5}})); }},
        {"burn policy", tx(OWNER, "bridge_burn", 10, obj({{"lock_id", minted}, {"attestations", Json::list()}}), 5),
         "bridge_burn requires lock_id and evm_signature policy"},
        {"burn by the owner's signature alone", tx(OWNER, "bridge_burn", 10, obj({{"lock_id", minted}}), 5),
         "bridge_burn requires evm_signature by the lock's destination EVM address"},
        {"burn signed by another key",
         tx(OWNER, "bridge_burn", 10, obj({{"lock_id", minted}, {"evm_signature", burn_signature(minted, OWNER, eth_test::key(0x78))}}), 5),
         "evm_signature does not prove control of the EVM address"},
        {"burn signed for another lock",
         tx(OWNER, "bridge_burn", 10, obj({{"lock_id", minted}, {"evm_signature", burn_signature(locked)}}), 5),
         "evm_signature does not prove control of the EVM address"},
        {"burn stranger", burn_tx(RELAYER, 10, minted), "only the lock owner may burn its wrapped balance"},
        {"burn locked", burn_tx(OWNER, 10, locked, 5), "bridge lock is not in minted status (replay or wrong order)"},
        {"burn amount", burn_tx(OWNER, 11, minted, 5), "bridge burn amount must equal the locked amount"},
        {"burn funds", burn_tx(OWNER, 10, minted, 5), "insufficient wrapped balance to burn",
         [](Json& s) { s.get_mut("evm_balances")->set(DEST, i128(9)); }},
        {"release policy", tx(RELAYER, "bridge_release", 10, obj({{"lock_id", burned}})), "bridge_release requires lock_id and attestations"},
        {"release early", with_policy(release_burned, obj({{"lock_id", minted}, {"attestations", *release_burned.get("policy")->get("attestations")}})),
         "bridge lock is not in burned status (replay or wrong order)"},
        {"release amount", with_amount(release_burned, 11), "bridge release amount must equal the locked amount"},
        {"release with mint attestations",
         with_policy(release_burned, obj({{"lock_id", burned}, {"attestations", b.attest(b.lock_record(burned), "mint", {0, 1, 2})}})),
         "invalid bridge attestation signature"},
        {"release overflow", release_burned, "release balance overflow", [](Json& s) { s.get_mut("balances")->set(OWNER, MAX - 9); }},
        {"escrow underflow", release_burned, "bridge escrow underflow", [](Json& s) { s.set("bridge_escrow", i128(9)); }},
    };
    for (const auto& c : cases) {
        Json s = b.state;
        if (c.setup) c.setup(s);
        const Json before = s;
        auto r = apply_bridge(s, c.t, 7, GENESIS);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
        EXPECT_EQ(s, before) << c.name;
    }
}

// Random lock, mint, burn and release transactions: escrow and wrapped totals always match the
// lock records, and the native supply never changes.
TEST(BridgeProperty, TotalsFollowTheLockRecords) {
    std::mt19937_64 rng(99);
    Bridge b;
    b.state.get_mut("balances")->set(OWNER, i128(1'000'000));
    b.state.get_mut("balances")->set(RELAYER, i128(1'000'000));
    const i128 supply = core::native_supply(b.state);
    std::vector<std::string> ids;
    i128 nonce = 0;
    int applied = 0;
    for (int step = 0; step < 300; ++step) {
        Json t;
        const std::string id = ids.empty() ? std::string("none") : ids[rng() % ids.size()];
        const i128 amount = 1 + i128(rng() % 1000);
        switch (ids.empty() ? 0 : rng() % 4) {
            case 0: t = tx(OWNER, "bridge_lock", amount, obj({{"dest_evm", DEST}}), ++nonce); break;
            case 1: t = b.mint_tx(id, core::int_member(b.lock_record(id), "amount") + i128(rng() % 5 == 0)); break;
            case 2: t = burn_tx(rng() % 5 ? OWNER : RELAYER, core::int_member(b.lock_record(id), "amount"), id); break;
            default: t = b.release_tx(id, core::int_member(b.lock_record(id), "amount")); break;
        }
        const Json before = b.state;
        if (!b.apply(t)) {
            ASSERT_EQ(b.state, before);
            continue;
        }
        ++applied;
        if (core::text_of(t, "kind") == "bridge_lock") ids.push_back(bridge::lock_id_for(GENESIS, OWNER, nonce));
        i128 escrow = 0, wrapped = 0;
        for (const auto& [_, rec] : *b.state.get("bridge_locks")->as_object()) {
            const std::string status = core::text_of(rec, "status");
            if (status != "released") escrow += core::int_member(rec, "amount");
            if (status == "minted") wrapped += core::int_member(rec, "amount");
        }
        ASSERT_EQ(core::int_member(b.state, "bridge_escrow"), escrow);
        ASSERT_EQ(core::int_member(b.state, "bridge_wrapped"), wrapped);
        ASSERT_EQ(core::native_supply(b.state), supply);
    }
    EXPECT_GT(applied, 100);
}

}  // namespace
