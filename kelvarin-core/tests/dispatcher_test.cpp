#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "kelvarin_core/core.hpp"
#include "kelvarin_core/tx.hpp"
#include "ledger_state.hpp"

using namespace kelvarin_core;
using core::apply_tx;
using json::i128;
using json::Json;
using ledger_test::addr;
using ledger_test::grant_for;
using ledger_test::Ledger;
using ledger_test::MAX;
using ledger_test::SUPPLY;

namespace {

Json policy_with_vozudidas(const Ledger& l, i128 threshold, const std::string& extra = "") {
    return *Json::parse("{\"max_transfer\":1000,\"allow_recipients\":[],\"vozudida_threshold\":" +
                        json::int_to_string(threshold) + ",\"vozudidas\":[" +
                        ledger_test::identity(l.voz1).canonical() + "," + ledger_test::identity(l.voz2).canonical() +
                        "]" + extra + "}");
}

Json with(Json doc, std::string_view key, Json value) {
    doc.set(std::string(key), std::move(value));
    return doc;
}

// Changes a body field and signs the document again, so that the field's own check is reached.
Json resigned(const Ledger& l, const Json& wallet, Json tx, std::string_view key, Json value) {
    tx.set(std::string(key), std::move(value));
    const std::string msg = core::tx_signing_message(core::unsigned_body_text(tx), l.v2);
    auto sig = crypto::sign(*wallet.get("algorithm")->as_str(), *wallet.get("private_key")->as_str(),
                            crypto::as_bytes(msg));
    tx.get_mut("auth")->set("signature", *sig);
    return tx;
}

Json with_auth(Json tx, std::string_view key, Json value) {
    tx.get_mut("auth")->set(std::string(key), std::move(value));
    return tx;
}

Json without_auth(Json tx, std::string_view key) {
    tx.get_mut("auth")->as_object_mut()->erase(std::string(key));
    return tx;
}

i128 total_supply(const Json& state) {
    i128 total = core::int_member(state, "fee_pool");
    for (const char* map : {"balances", "stakes", "evm_balances"})
        if (const Json* m = state.get(map); m && m->is_object())
            for (const auto& [_, v] : *m->as_object()) total += v.is_int() ? *v.as_int() : 0;
    if (const Json* u = state.get("unbonding"); u && u->is_object())
        for (const auto& [_, q] : *u->as_object())
            for (const Json& p : *q.as_list()) total += core::int_member(p, "amount");
    return total;
}

struct RefusalCase {
    std::string expected;
    std::function<Json(Ledger&)> make;  // may prepare the state, then builds the transaction
    bool v2 = false;
    i128 height = 10;
};

std::vector<RefusalCase> refusal_cases() {
    const std::string contract = "kelv1" + std::string(40, 'c');
    return {
        // Routing and chain settings.
        {"unknown evm mode",
         [](Ledger& l) {
             l.state.set("evm_mode", "evm-other");
             return *Json::parse("{\"kind\":\"evm_raw_transfer\"}");
         }},
        {"evm_raw_contract requires an EVM block context",
         [](Ledger& l) {
             l.state.set("evm_mode", "evm-cancun-v1");
             return *Json::parse("{\"kind\":\"evm_raw_contract\"}");
         }},
        {"unknown tx format", [](Ledger& l) { l.state.set("tx_format", nullptr); return l.transfer(l.alice, l.bob, 5); }},
        {"unknown tavro resources mode",
         [](Ledger& l) { l.state.set("tavro_resources", "x"); return l.transfer(l.alice, l.bob, 5); }},
        {"unknown ecdsa mode", [](Ledger& l) { l.state.set("ecdsa_mode", 1); return l.transfer(l.alice, l.bob, 5); }},
        // Shape, chain and kind.
        {"unknown or missing tx fields", [](Ledger& l) { return with(l.transfer(l.alice, l.bob, 5), "memo", 1); }},
        {"unknown or missing tx fields",
         [](Ledger& l) {
             Json tx = l.transfer(l.alice, l.bob, 5);
             tx.as_object_mut()->erase("auth");
             return tx;
         }},
        {"unknown or missing tx fields", [](Ledger&) { return Json::list(); }},
        {"invalid chain or tx kind",
         [](Ledger& l) { return with(l.transfer(l.alice, l.bob, 5), "chain_id", "kelvarin-local-devnet-11"); }},
        {"invalid chain or tx kind", [](Ledger& l) { return l.sign(l.alice, addr(l.alice), 5, 1, "evm_fund "); }},
        {"invalid chain or tx kind", [](Ledger& l) { return with(l.transfer(l.alice, l.bob, 5), "kind", 7); }},
        // V1 authorisation.
        {"invalid auth structure", [](Ledger& l) { return without_auth(l.transfer(l.alice, l.bob, 5), "public_key"); }},
        {"invalid auth structure", [](Ledger& l) { return with(l.transfer(l.alice, l.bob, 5), "auth", "sig"); }},
        {"invalid sender/public key",
         [](Ledger& l) { return with_auth(l.transfer(l.alice, l.bob, 5), "public_key", "00"); }},
        {"invalid sender/public key",
         [](Ledger& l) { return with_auth(l.transfer(l.alice, l.bob, 5), "algorithm", "ECDSA-secp256k1"); }},
        {"public key does not own sender address",
         [](Ledger& l) { return l.sign(l.bob, addr(l.carol), 5, 1, "transfer", Json::object(), nullptr, true, addr(l.alice)); }},
        {"invalid signature", [](Ledger& l) { return with(l.transfer(l.alice, l.bob, 5), "amount", 6); }},
        {"invalid signature",
         [](Ledger& l) { return with_auth(l.transfer(l.alice, l.bob, 5), "signature", std::string(128, '0')); }},
        // V2 authorisation.
        {"invalid auth structure",
         [](Ledger& l) { return l.sign(l.agent, addr(l.bob), 5, 1, "agent_transfer", Json::object(), nullptr, true, addr(l.alice)); },
         true},
        {"AI agent key not authorized",
         [](Ledger& l) { return l.sign(l.agent, addr(l.bob), 5, 1, "agent_transfer", Json::object(), nullptr, false, addr(l.alice)); },
         true},
        {"invalid sender/public key",
         [](Ledger& l) {
             Json g = grant_for(l.agent, 10, 100);
             g.set("algorithm", "ML-DSA-65");
             core::set_in_map(l.state, "agents", addr(l.alice), g);
             return l.sign(l.agent, addr(l.bob), 5, 1, "agent_transfer", Json::object(), nullptr, false, addr(l.alice));
         },
         true},
        {"public key does not match registered key",
         [](Ledger& l) {
             core::set_in_map(l.state, "keys", addr(l.alice), ledger_test::identity(l.bob));
             return l.transfer(l.alice, l.bob, 5);
         },
         true},
        {"sender key not registered",
         [](Ledger& l) { return l.sign(l.alice, addr(l.bob), 5, 1, "transfer", Json::object(), nullptr, false); }, true},
        {"algorithm does not match registered key",
         [](Ledger& l) {
             Json k = ledger_test::identity(l.alice);
             k.set("algorithm", "ML-DSA-65");
             core::set_in_map(l.state, "keys", addr(l.alice), k);
             return l.sign(l.alice, addr(l.bob), 5, 1, "transfer", Json::object(), nullptr, false);
         },
         true},
        {"invalid signature",
         [](Ledger& l) {
             Json k = ledger_test::identity(l.alice);
             k.set("algorithm", "ECDSA-secp256k1");
             core::set_in_map(l.state, "keys", addr(l.alice), k);
             return with_auth(l.sign(l.alice, addr(l.bob), 5, 1, "transfer", Json::object(), nullptr, false),
                              "algorithm", "ECDSA-secp256k1");
         },
         true},
        {"invalid signature",
         [](Ledger& l) { return with(l.sign(l.alice, addr(l.bob), 5, 1, "transfer"), "nonce", 2); }, true},
        // Vozudida approvals.
        {"unexpected vozudida approvals",
         [](Ledger& l) {
             std::vector<Json> voz{l.voz1};
             return l.sign(l.alice, addr(l.bob), 5, 1, "transfer", Json::object(), &voz);
         }},
        {"bad vozudida approval list",
         [](Ledger& l) {
             core::set_in_map(l.state, "policies", addr(l.alice), policy_with_vozudidas(l, 2));
             std::vector<Json> voz{l.voz1, l.voz2, l.voz1};
             return l.sign(l.alice, addr(l.bob), 5, 1, "transfer", Json::object(), &voz);
         }},
        {"bad vozudida approval list",
         [](Ledger& l) {
             core::set_in_map(l.state, "policies", addr(l.alice), policy_with_vozudidas(l, 1));
             return with_auth(l.transfer(l.alice, l.bob, 5), "vozudida_votes", Json::object());
         }},
        {"malformed vozudida approval",
         [](Ledger& l) {
             core::set_in_map(l.state, "policies", addr(l.alice), policy_with_vozudidas(l, 1));
             return with_auth(l.transfer(l.alice, l.bob, 5), "vozudida_votes", Json(json::List{Json(1)}));
         }},
        {"unauthorized or duplicate vozudida",
         [](Ledger& l) {
             core::set_in_map(l.state, "policies", addr(l.alice), policy_with_vozudidas(l, 2));
             std::vector<Json> voz{l.voz1, l.voz1};
             return l.sign(l.alice, addr(l.bob), 5, 1, "transfer", Json::object(), &voz);
         }},
        {"unauthorized or duplicate vozudida",
         [](Ledger& l) {
             core::set_in_map(l.state, "policies", addr(l.alice), policy_with_vozudidas(l, 1));
             std::vector<Json> voz{l.carol};
             return l.sign(l.alice, addr(l.bob), 5, 1, "transfer", Json::object(), &voz);
         },
         true},
        {"invalid vozudida signature",
         [](Ledger& l) {
             core::set_in_map(l.state, "policies", addr(l.alice), policy_with_vozudidas(l, 1));
             std::vector<Json> voz{l.voz1};
             Json tx = l.sign(l.alice, addr(l.bob), 5, 1, "transfer", Json::object(), &voz);
             // A vozudida signature over the sender's message is not a vozudida approval.
             Json vote = tx.get("auth")->get("vozudida_votes")->as_list()->at(0);
             vote.set("signature", *tx.get("auth")->get("signature"));
             return with_auth(tx, "vozudida_votes", Json(json::List{vote}));
         }},
        {"vozudida approval threshold not reached",
         [](Ledger& l) {
             core::set_in_map(l.state, "policies", addr(l.alice), policy_with_vozudidas(l, 2));
             std::vector<Json> voz{l.voz2};
             return l.sign(l.alice, addr(l.bob), 5, 1, "transfer", Json::object(), &voz);
         }},
        // Common fields.
        {"invalid recipient", [](Ledger& l) { return l.sign(l.alice, "kelv1" + std::string(40, 'G'), 5, 1, "transfer"); }},
        {"invalid recipient", [](Ledger& l) { return resigned(l, l.alice, l.transfer(l.alice, l.bob, 5), "recipient", 5); }},
        {"invalid nonce", [](Ledger& l) { return l.transfer(l.alice, l.bob, 5, 0); }},
        {"invalid fee", [](Ledger& l) { return resigned(l, l.alice, l.transfer(l.alice, l.bob, 5), "fee", -1); }},
        {"fee must equal 1 for this prototype", [](Ledger& l) { return resigned(l, l.alice, l.transfer(l.alice, l.bob, 5), "fee", 2); }},
        {"invalid amount", [](Ledger& l) { return l.transfer(l.alice, l.bob, -5); }},
        {"invalid amount", [](Ledger& l) { return l.transfer(l.alice, l.bob, MAX + 1); }},
        {"nonce mismatch / replay", [](Ledger& l) { return l.transfer(l.alice, l.bob, 5, 2); }},
        {"invalid policy", [](Ledger& l) { return l.sign(l.alice, addr(l.bob), 5, 1, "transfer", Json()); }},
        // Transfers.
        {"invalid transfer payload", [](Ledger& l) { return l.transfer(l.alice, l.bob, 0); }},
        {"invalid transfer payload",
         [](Ledger& l) { return l.sign(l.alice, addr(l.bob), 5, 1, "transfer", *Json::parse("{\"memo\":1}")); }},
        {"AI agent key not authorized",
         [](Ledger& l) { return l.sign(l.agent, addr(l.bob), 5, 1, "agent_transfer", Json::object(), nullptr, true, addr(l.alice)); }},
        {"AI agent key not authorized",
         [](Ledger& l) {
             core::set_in_map(l.state, "agents", addr(l.alice), grant_for(l.carol, 10, 100));
             return l.sign(l.agent, addr(l.bob), 5, 1, "agent_transfer", Json::object(), nullptr, true, addr(l.alice));
         }},
        {"AI agent delegation expired",
         [](Ledger& l) {
             core::set_in_map(l.state, "agents", addr(l.alice), grant_for(l.agent, 10, 9));
             return l.sign(l.agent, addr(l.bob), 5, 1, "agent_transfer", Json::object(), nullptr, true, addr(l.alice));
         }},
        {"AI agent transfer limit exceeded",
         [](Ledger& l) {
             core::set_in_map(l.state, "agents", addr(l.alice), grant_for(l.agent, 4, 100));
             return l.sign(l.agent, addr(l.bob), 5, 1, "agent_transfer", Json::object(), nullptr, true, addr(l.alice));
         }},
        {"AI agent recipient not allowed",
         [](Ledger& l) {
             core::set_in_map(l.state, "agents", addr(l.alice),
                              grant_for(l.agent, 10, 100, ",\"allow_recipients\":[\"" + addr(l.carol) + "\"]"));
             return l.sign(l.agent, addr(l.bob), 5, 1, "agent_transfer", Json::object(), nullptr, true, addr(l.alice));
         }},
        {"AI agent cumulative limit exceeded",
         [](Ledger& l) {
             core::set_in_map(l.state, "agents", addr(l.alice), grant_for(l.agent, 10, 100, ",\"max_total\":12"));
             core::set_in_map(l.state, "agent_spent", addr(l.alice), 8);
             return l.sign(l.agent, addr(l.bob), 5, 1, "agent_transfer", Json::object(), nullptr, true, addr(l.alice));
         }},
        {"TAVRO policy: transfer exceeds limit",
         [](Ledger& l) {
             core::set_in_map(l.state, "policies", addr(l.alice), *Json::parse("{\"max_transfer\":4,\"allow_recipients\":[]}"));
             return l.transfer(l.alice, l.bob, 5);
         }},
        {"TAVRO policy: recipient not allowed",
         [](Ledger& l) {
             core::set_in_map(l.state, "policies", addr(l.alice),
                              *Json::parse("{\"max_transfer\":40,\"allow_recipients\":[\"" + addr(l.carol) + "\"]}"));
             return l.transfer(l.alice, l.bob, 5);
         }},
        {"TAVRO policy: cooldown not elapsed",
         [](Ledger& l) {
             core::set_in_map(l.state, "policies", addr(l.alice),
                              *Json::parse("{\"max_transfer\":40,\"allow_recipients\":[],\"cooldown_blocks\":5}"));
             core::set_in_map(l.state, "last_transfer_height", addr(l.alice), 5);
             return l.transfer(l.alice, l.bob, 5);
         }},
        {"TAVRO policy: TAVRO require failed",
         [](Ledger& l) {
             core::set_in_map(l.state, "policies", addr(l.alice),
                              *Json::parse("{\"max_transfer\":40,\"allow_recipients\":[],\"require_version\":1,"
                                           "\"require_code\":[[\"LOAD\",\"block_height\"],[\"PUSH_UINT\",50],[\"GT\"],"
                                           "[\"REQUIRE\",\"TAVRO require failed\"]]}"));
             return l.transfer(l.alice, l.bob, 5);
         }},
        {"insufficient funds", [](Ledger& l) { return l.transfer(l.alice, l.bob, SUPPLY); }},
        {"native transfer to contract without withdraw entrypoint is disabled",
         [contract](Ledger& l) {
             core::set_in_map(l.state, "contracts", contract, Json::object());
             return l.sign(l.alice, contract, 5, 1, "transfer");
         }},
        {"recipient balance overflow",
         [](Ledger& l) {
             core::set_in_map(l.state, "balances", addr(l.bob), MAX - 4);
             return l.transfer(l.alice, l.bob, 5);
         }},
        {"evm_fund requires owner-signed self-address and valid EVM destination",
         [](Ledger& l) { return l.sign(l.alice, addr(l.bob), 5, 1, "evm_fund", *Json::parse("{\"evm_address\":\"0x" + std::string(40, 'a') + "\"}")); }},
        {"evm_fund requires owner-signed self-address and valid EVM destination",
         [](Ledger& l) { return l.sign(l.alice, addr(l.alice), 5, 1, "evm_fund", *Json::parse("{\"evm_address\":\"0x" + std::string(40, '0') + "\"}")); }},
        {"evm_fund requires owner-signed self-address and valid EVM destination",
         [](Ledger& l) { return l.sign(l.alice, addr(l.alice), 5, 1, "evm_fund", *Json::parse("{\"evm_address\":\"0x" + std::string(40, 'a') + "\",\"x\":1}")); }},
        {"evm_fund requires owner-signed self-address and valid EVM destination",
         [](Ledger& l) { return l.sign(l.alice, addr(l.alice), 0, 1, "evm_fund", *Json::parse("{\"evm_address\":\"0x" + std::string(40, 'a') + "\"}")); }},
        {"insufficient native funds for EVM deposit",
         [](Ledger& l) { return l.sign(l.alice, addr(l.alice), SUPPLY, 1, "evm_fund", *Json::parse("{\"evm_address\":\"0x" + std::string(40, 'a') + "\"}")); }},
        {"EVM deposit overflow",
         [](Ledger& l) {
             core::set_in_map(l.state, "evm_balances", "0x" + std::string(40, 'a'), MAX);
             return l.sign(l.alice, addr(l.alice), 5, 1, "evm_fund", *Json::parse("{\"evm_address\":\"0x" + std::string(40, 'A') + "\"}"));
         }},
        {"fee pool overflow",
         [](Ledger& l) { l.state.set("fee_pool", MAX); return l.transfer(l.alice, l.bob, 5); }},
        // Own stake.
        {"staking must be self-addressed with no policy", [](Ledger& l) { return l.sign(l.alice, addr(l.bob), 5, 1, "stake"); }},
        {"staking must be self-addressed with no policy",
         [](Ledger& l) { return l.sign(l.alice, addr(l.alice), 5, 1, "stake", *Json::parse("{\"a\":1}")); }},
        {"fee pool overflow", [](Ledger& l) { l.state.set("fee_pool", MAX); return l.sign(l.alice, addr(l.alice), 5, 1, "stake"); }},
        {"invalid stake amount or insufficient balance", [](Ledger& l) { return l.sign(l.alice, addr(l.alice), 0, 1, "stake"); }},
        {"invalid stake amount or insufficient balance", [](Ledger& l) { return l.sign(l.alice, addr(l.alice), SUPPLY, 1, "stake"); }},
        {"stake overflow",
         [](Ledger& l) { core::set_in_map(l.state, "stakes", addr(l.alice), MAX - 4); return l.sign(l.alice, addr(l.alice), 5, 1, "stake"); }},
        {"invalid unstake amount or insufficient fee balance",
         [](Ledger& l) { core::set_in_map(l.state, "stakes", addr(l.alice), 4); return l.sign(l.alice, addr(l.alice), 5, 1, "unstake"); }},
        {"invalid unstake amount or insufficient fee balance",
         [](Ledger& l) {
             core::set_in_map(l.state, "stakes", addr(l.alice), 4);
             core::set_in_map(l.state, "balances", addr(l.alice), 0);
             return l.sign(l.alice, addr(l.alice), 1, 1, "unstake");
         }},
        {"too many queued unbonding positions",
         [](Ledger& l) {
             core::set_in_map(l.state, "stakes", addr(l.alice), 40);
             core::set_in_map(l.state, "unbonding", addr(l.alice),
                              Json(json::List(32, *Json::parse("{\"amount\":1,\"unlock_height\":500}"))));
             return l.sign(l.alice, addr(l.alice), 1, 1, "unstake");
         }},
        {"withdraw_stake needs amount=0 and a fee balance", [](Ledger& l) { return l.sign(l.alice, addr(l.alice), 1, 1, "withdraw_stake"); }},
        {"no mature unbonding funds", [](Ledger& l) { return l.sign(l.alice, addr(l.alice), 0, 1, "withdraw_stake"); }},
        {"staking withdrawal overflow",
         [](Ledger& l) {
             core::set_in_map(l.state, "unbonding", addr(l.alice), *Json::parse("[{\"amount\":9223372036854775807,\"unlock_height\":1}]"));
             return l.sign(l.alice, addr(l.alice), 0, 1, "withdraw_stake");
         }},
        // Account policies through set_policy.
        {"contract/admin transactions require amount=0 and correct recipient",
         [](Ledger& l) { return l.sign(l.alice, addr(l.alice), 1, 1, "set_policy", *Json::parse("{}")); }},
        {"contract/admin transactions require amount=0 and correct recipient",
         [](Ledger& l) { return l.sign(l.alice, addr(l.bob), 0, 1, "set_policy", *Json::parse("{}")); }},
        {"insufficient admin fee",
         [](Ledger& l) { return l.sign(l.carol, addr(l.carol), 0, 1, "set_policy", *Json::parse("{\"max_transfer\":1,\"allow_recipients\":[]}")); }},
        {"unrecognized TAVRO policy fields", [](Ledger& l) { return l.sign(l.alice, addr(l.alice), 0, 1, "set_policy", *Json::parse("{}")); }},
        {"cooldown too large",
         [](Ledger& l) { return l.sign(l.alice, addr(l.alice), 0, 1, "set_policy", *Json::parse("{\"max_transfer\":1,\"allow_recipients\":[],\"cooldown_blocks\":1000001}")); }},
        {"owner cannot also be its own vozudida",
         [](Ledger& l) {
             Json p = *Json::parse("{\"max_transfer\":1,\"allow_recipients\":[],\"vozudida_threshold\":1,\"vozudidas\":[" +
                                   ledger_test::identity(l.alice).canonical() + "]}");
             return l.sign(l.alice, addr(l.alice), 0, 1, "set_policy", p);
         }},
    };
}

}  // namespace

TEST(Dispatcher, EveryRefusalLeavesTheStateByteIdentical) {
    for (const auto& c : refusal_cases()) {
        Ledger l(c.v2);
        l.state.set("balances", *l.state.get("balances"));
        core::set_in_map(l.state, "balances", addr(l.bob), 100);
        Json tx = c.make(l);
        const std::string before = l.state.canonical();
        auto r = l.apply(tx, c.height);
        ASSERT_FALSE(r) << "expected: " << c.expected;
        EXPECT_EQ(r.error().message, c.expected);
        EXPECT_EQ(l.state.canonical(), before) << c.expected;
    }
}

TEST(Dispatcher, TransferBooksFeeNonceAndHeight) {
    Ledger l;
    ASSERT_TRUE(l.apply(l.transfer(l.alice, l.bob, 250), 7));
    EXPECT_EQ(l.balance(l.alice), SUPPLY - 251);
    EXPECT_EQ(l.balance(l.bob), 250);
    EXPECT_EQ(core::int_member(l.state, "fee_pool"), 1);
    EXPECT_EQ(core::nonce_of(l.state, addr(l.alice)), 1);
    EXPECT_EQ(*l.state.get("last_transfer_height")->get(addr(l.alice))->as_int(), 7);
    EXPECT_EQ(l.apply(l.transfer(l.alice, l.bob, 250)).error().message, "nonce mismatch / replay");

    // A self-transfer costs the fee only; a balance of exactly amount plus fee suffices.
    ASSERT_TRUE(l.apply(l.transfer(l.bob, l.bob, 249), 8));
    EXPECT_EQ(l.balance(l.bob), 249);
    ASSERT_TRUE(l.apply(l.transfer(l.bob, l.carol, 248, 2)));
    EXPECT_EQ(l.balance(l.bob), 0);
    EXPECT_EQ(total_supply(l.state), SUPPLY);
}

TEST(Dispatcher, RefusedHandlerLeavesNonceFree) {
    Ledger l;
    EXPECT_FALSE(l.apply(l.transfer(l.alice, l.bob, SUPPLY)));
    ASSERT_TRUE(l.apply(l.transfer(l.alice, l.bob, 5)));
}

TEST(Dispatcher, SlimV2RegistersTheKeyOnFirstUse) {
    Ledger l(true);
    ASSERT_TRUE(l.apply(l.transfer(l.alice, l.bob, 500)));
    EXPECT_EQ(*l.state.get("keys")->get(addr(l.alice)), ledger_test::identity(l.alice));
    ASSERT_TRUE(l.apply(l.sign(l.alice, addr(l.bob), 5, 2, "transfer", Json::object(), nullptr, false)));
    // A V1 signature does not verify under the V2 tag.
    Ledger v1;
    Json tx = v1.sign(l.bob, addr(l.carol), 5, 1, "transfer");
    EXPECT_EQ(l.apply(tx).error().message, "invalid signature");
    ASSERT_TRUE(l.apply(l.transfer(l.bob, l.carol, 5)));
}

TEST(Dispatcher, VozudidaApprovalsGateGuardedAccounts) {
    for (bool v2 : {false, true}) {
        Ledger l(v2);
        ASSERT_TRUE(l.apply(l.sign(l.alice, addr(l.alice), 0, 1, "set_policy", policy_with_vozudidas(l, 2))));
        EXPECT_EQ(core::balance_of(l.state, addr(l.alice)), SUPPLY - 1);
        std::vector<Json> both{l.voz2, l.voz1};
        ASSERT_TRUE(l.apply(l.sign(l.alice, addr(l.bob), 5, 2, "transfer", Json::object(), &both))) << v2;
        EXPECT_EQ(l.balance(l.bob), 5);
        EXPECT_EQ(core::nonce_of(l.state, addr(l.alice)), 2);
    }
}

TEST(Dispatcher, AgentTransfersSpendUnderTheGrant) {
    for (bool v2 : {false, true}) {
        Ledger l(v2);
        core::set_in_map(l.state, "agents", addr(l.alice), grant_for(l.agent, 10, 12, ",\"max_total\":15"));
        core::set_in_map(l.state, "agent_spent", addr(l.alice), 0);
        auto agent_tx = [&](i128 amount, i128 nonce) {
            return l.sign(l.agent, addr(l.bob), amount, nonce, "agent_transfer", Json::object(), nullptr, !v2,
                          addr(l.alice));
        };
        ASSERT_TRUE(l.apply(agent_tx(10, 1), 12));
        EXPECT_EQ(*l.state.get("agent_spent")->get(addr(l.alice))->as_int(), 10);
        EXPECT_EQ(l.apply(agent_tx(6, 2), 12).error().message, "AI agent cumulative limit exceeded");
        EXPECT_EQ(l.apply(agent_tx(5, 2), 13).error().message, "AI agent delegation expired");
        ASSERT_TRUE(l.apply(agent_tx(5, 2), 12));
        EXPECT_EQ(l.balance(l.bob), 15);
        EXPECT_EQ(l.balance(l.alice), SUPPLY - 17);
        EXPECT_FALSE(l.state.get("keys") && l.state.get("keys")->get(addr(l.agent)));
    }
}

TEST(Dispatcher, EvmFundCreditsTheLowercaseAddress) {
    Ledger l;
    Json p = *Json::parse("{\"evm_address\":\"0x" + std::string(40, 'B') + "\"}");
    ASSERT_TRUE(l.apply(l.sign(l.alice, addr(l.alice), 30, 1, "evm_fund", p), 4));
    EXPECT_EQ(*l.state.get("evm_balances")->get("0x" + std::string(40, 'b'))->as_int(), 30);
    EXPECT_EQ(l.balance(l.alice), SUPPLY - 31);
    EXPECT_EQ(total_supply(l.state), SUPPLY);
}

TEST(Dispatcher, PoliciesGateOutgoingTransfers) {
    Ledger l;
    Json p = *Json::parse("{\"max_transfer\":100,\"allow_recipients\":[\"" + addr(l.bob) + "\"],\"cooldown_blocks\":3}");
    ASSERT_TRUE(l.apply(l.sign(l.alice, addr(l.alice), 0, 1, "set_policy", p), 1));
    EXPECT_EQ(*l.state.get("policies")->get(addr(l.alice)), p);
    EXPECT_EQ(l.apply(l.transfer(l.alice, l.carol, 5, 2), 10).error().message, "TAVRO policy: recipient not allowed");
    ASSERT_TRUE(l.apply(l.transfer(l.alice, l.bob, 100, 2), 10));
    EXPECT_EQ(l.apply(l.transfer(l.alice, l.bob, 5, 3), 13).error().message, "TAVRO policy: cooldown not elapsed");
    ASSERT_TRUE(l.apply(l.transfer(l.alice, l.bob, 5, 3), 14));
    EXPECT_EQ(l.apply(l.transfer(l.alice, l.bob, 101, 4), 30).error().message, "TAVRO policy: transfer exceeds limit");
}

TEST(OwnStake, StakeUnstakeThroughTheQueueAndWithdraw) {
    Ledger l;
    auto self = [&](std::string_view kind, i128 amount, i128 nonce) {
        return l.sign(l.alice, addr(l.alice), amount, nonce, kind);
    };
    ASSERT_TRUE(l.apply(self("stake", 1000, 1), 90));
    EXPECT_EQ(*l.state.get("stakes")->get(addr(l.alice))->as_int(), 1000);
    ASSERT_TRUE(l.apply(self("unstake", 300, 2), 100));
    ASSERT_TRUE(l.apply(self("unstake", 200, 3), 108));
    EXPECT_EQ(l.state.get("unbonding")->get(addr(l.alice))->canonical(),
              "[{\"amount\":300,\"unlock_height\":112},{\"amount\":200,\"unlock_height\":120}]");
    EXPECT_EQ(l.apply(self("withdraw_stake", 0, 4), 111).error().message, "no mature unbonding funds");
    const i128 before = l.balance(l.alice);
    ASSERT_TRUE(l.apply(self("withdraw_stake", 0, 4), 115));
    EXPECT_EQ(l.balance(l.alice), before + 300 - 1);
    EXPECT_EQ(l.state.get("unbonding")->get(addr(l.alice))->canonical(), "[{\"amount\":200,\"unlock_height\":120}]");
    ASSERT_TRUE(l.apply(self("unstake", 500, 5), 116));
    EXPECT_EQ(*l.state.get("stakes")->get(addr(l.alice))->as_int(), 0);
    ASSERT_TRUE(l.apply(self("withdraw_stake", 0, 6), 200));
    EXPECT_EQ(l.state.get("unbonding")->get(addr(l.alice))->canonical(), "[]");
    EXPECT_EQ(core::int_member(l.state, "fee_pool"), 6);
    EXPECT_EQ(core::nonce_of(l.state, addr(l.alice)), 6);
    EXPECT_EQ(l.balance(l.alice), SUPPLY - 6);
}

TEST(OwnStake, QueueHoldsThirtyTwoPositions) {
    Ledger l;
    ASSERT_TRUE(l.apply(l.sign(l.alice, addr(l.alice), 100, 1, "stake")));
    for (i128 n = 2; n <= 33; ++n) ASSERT_TRUE(l.apply(l.sign(l.alice, addr(l.alice), 1, n, "unstake")));
    EXPECT_EQ(l.apply(l.sign(l.alice, addr(l.alice), 1, 34, "unstake")).error().message,
              "too many queued unbonding positions");
}

TEST(OwnStake, ExactBalanceStakeLeavesNoFeeForUnstake) {
    Ledger l;
    ASSERT_TRUE(l.apply(l.transfer(l.alice, l.bob, 11)));
    ASSERT_TRUE(l.apply(l.sign(l.bob, addr(l.bob), 10, 1, "stake")));
    EXPECT_EQ(l.balance(l.bob), 0);
    EXPECT_EQ(l.apply(l.sign(l.bob, addr(l.bob), 5, 2, "unstake")).error().message,
              "invalid unstake amount or insufficient fee balance");
}

TEST(UnavailableKinds, RefuseWithTheirKindNamed) {
    Ledger l;
    // The starkx kinds reach their pool, which does not exist before height 100.
    for (auto [kind, expected] : {std::pair<const char*, std::string>{"starkx_deposit", "starkx pool not initialized"},
                                  {"starkx_sync", "starkx pool not initialized"},
                                  {"call_contract", "transaction kind not available in this build: call_contract"}}) {
        const std::string before = l.state.canonical();
        auto r = l.apply(l.sign(l.alice, addr(l.alice), 0, 1, kind));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, expected);
        EXPECT_EQ(l.state.canonical(), before);
    }
}

TEST(SupplyProperty, RandomTransfersConserveTheSupply) {
    Ledger l;
    std::vector<Json> wallets{l.alice, l.bob, l.carol, l.agent};
    std::vector<i128> nonces(wallets.size(), 0);
    std::mt19937_64 rng(12345);
    int accepted = 0;
    for (int i = 0; i < 400; ++i) {
        size_t from = rng() % wallets.size(), to = rng() % wallets.size();
        const i128 bal = l.balance(wallets[from]);
        // Mostly affordable amounts, sometimes too much or zero.
        i128 amount = (rng() % 10 == 0) ? bal + i128(rng() % 3) : (bal > 1 ? i128(rng() % uint64_t(bal)) : 0);
        std::string_view kind = (rng() % 8 == 0) ? "stake" : "transfer";
        Json tx = kind == "stake" ? l.sign(wallets[from], addr(wallets[from]), amount, nonces[from] + 1, kind)
                                  : l.transfer(wallets[from], wallets[to], amount, nonces[from] + 1);
        const std::string before = l.state.canonical();
        if (l.apply(tx, 10 + i)) {
            ++nonces[from];
            ++accepted;
        } else {
            ASSERT_EQ(l.state.canonical(), before);
        }
        ASSERT_EQ(total_supply(l.state), SUPPLY) << "after step " << i;
    }
    EXPECT_GT(accepted, 200);
}

TEST(BadInput, RandomMutationsAreRefusedCleanly) {
    Ledger base;
    core::set_in_map(base.state, "policies", addr(base.alice), policy_with_vozudidas(base, 1));
    std::vector<Json> voz{base.voz1};
    const Json valid = base.sign(base.alice, addr(base.bob), 5, 1, "transfer", Json::object(), &voz);
    std::mt19937_64 rng(777);
    const std::vector<Json> odd_values = {
        Json(), Json(true), Json(0), Json(-1), Json(MAX), Json(MAX + 1), Json(i128(-1) - MAX),
        Json(i128(~json::u128(0) >> 1)), Json(""), Json(std::string(100000, 'x')),
        Json("kelv1" + std::string(40, 'a')), Json::list(), Json::object(), Json(json::List(1000, Json(1))),
    };
    auto nested = [](int depth) {
        Json v = Json::list();
        for (int i = 0; i < depth; ++i) v = Json(json::List{v});
        return v;
    };
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        Json tx = valid;
        int edits = 1 + int(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            Json* target = (rng() % 3 == 0 && tx.get("auth") && tx.get("auth")->is_object()) ? tx.get_mut("auth") : &tx;
            auto keys = target->keys();
            if (!keys || keys->empty()) break;
            const std::string key = (*keys)[rng() % keys->size()];
            switch (rng() % 4) {
                case 0: target->as_object_mut()->erase(key); break;
                case 1: target->set(key, odd_values[rng() % odd_values.size()]); break;
                case 2: target->set("extra" + std::to_string(rng() % 3), odd_values[rng() % odd_values.size()]); break;
                default: target->set(key, nested(int(rng() % 120))); break;
            }
        }
        if (rng() % 50 == 0) tx = odd_values[rng() % odd_values.size()];
        Ledger& l = base;
        const std::string before = l.state.canonical();
        auto r = apply_tx(l.state, tx, 10, l.genesis_hash);
        if (!r) {
            ++refused;
            ASSERT_FALSE(r.error().message.empty());
            ASSERT_EQ(l.state.canonical(), before) << r.error().message;
        } else {
            // A mutation that still verifies can only have touched unsigned parts; undo it for the next round.
            l.state = *Json::parse(before);
        }
    }
    EXPECT_GT(refused, 2900);
}
