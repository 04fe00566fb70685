#include <gtest/gtest.h>

#include "kelvarin_core/core.hpp"
#include "kelvarin_core/tx.hpp"
#include "ledger_fixture.hpp"

using namespace kelvarin_core;
using json::Json;

namespace {

const std::string TO = "kelv1" + std::string(40, 'b');

std::vector<std::string> auth_keys(const Json& tx) { return *tx.get("auth")->keys(); }

}  // namespace

TEST(SignedTx, V1DocumentShapeAndSignedBody) {
    Json w = ledger_test::ed25519_wallet(9);
    auto tx = core::create_signed_tx(w, TO, 5, 1, "transfer", Json::object());
    ASSERT_TRUE(tx);
    EXPECT_EQ(*tx->keys(), (std::vector<std::string>{"amount", "auth", "chain_id", "fee", "kind", "nonce", "policy",
                                                     "recipient", "sender"}));
    EXPECT_EQ(*tx->get("sender")->as_str(), ledger_test::addr(w));
    EXPECT_EQ(*tx->get("fee")->as_int(), 1);
    EXPECT_EQ(*tx->get("chain_id")->as_str(), "kelvarin-local-devnet-10");
    EXPECT_EQ(auth_keys(*tx), (std::vector<std::string>{"algorithm", "public_key", "signature"}));
    const std::string body = core::unsigned_body_text(*tx);
    EXPECT_EQ(body, "{\"amount\":5,\"chain_id\":\"kelvarin-local-devnet-10\",\"fee\":1,\"kind\":\"transfer\",\"nonce\":1,"
                    "\"policy\":{},\"recipient\":\"" + TO + "\",\"sender\":\"" + ledger_test::addr(w) + "\"}");
    const std::string msg = core::tx_signing_message(body, false);
    EXPECT_EQ(msg.substr(0, 22), std::string("KELVARIN/DEVNET/TX/V1\0", 22));
    EXPECT_TRUE(crypto::verify("ed25519-demo", *w.get("public_key")->as_str(), crypto::as_bytes(msg),
                               *tx->get("auth")->get("signature")->as_str()));
    // The V2 message differs in the one tag byte, so the signature does not carry over.
    const std::string msg2 = core::tx_signing_message(body, true);
    EXPECT_EQ(msg2.size(), msg.size());
    EXPECT_EQ(msg2[20], '2');
    EXPECT_FALSE(crypto::verify("ed25519-demo", *w.get("public_key")->as_str(), crypto::as_bytes(msg2),
                                *tx->get("auth")->get("signature")->as_str()));
    const std::string vmsg = core::vozudida_signing_message(body, false);
    EXPECT_EQ(vmsg.substr(0, 28), std::string("KELVARIN/DEVNET/VOZUDIDA/V1\0", 28));
    EXPECT_EQ(vmsg.substr(28), msg.substr(22));
}

TEST(SignedTx, WalletGapsGoIntoTheDocumentUnchanged) {
    Json w = ledger_test::ed25519_wallet(9);
    Json bare = w;
    bare.as_object_mut()->erase("address");
    bare.as_object_mut()->erase("public_key");
    auto tx = core::create_signed_tx(bare, TO, 5, 1, "transfer", Json());
    ASSERT_TRUE(tx);
    EXPECT_EQ(*tx->get("sender")->as_str(), "");
    EXPECT_TRUE(tx->get("auth")->get("public_key")->is_null());
    EXPECT_TRUE(tx->get("policy")->is_null());
    auto explicit_sender = core::create_signed_tx(bare, TO, 5, 1, "transfer", Json(), std::string_view("someone"));
    EXPECT_EQ(*explicit_sender->get("sender")->as_str(), "someone");
}

TEST(SignedTx, V2KeyFlagAndVozudidaVotes) {
    Json w = ledger_test::ed25519_wallet(9);
    std::vector<Json> none;
    std::vector<Json> two{ledger_test::ed25519_wallet(10), ledger_test::ed25519_wallet(11)};
    auto slim = core::create_signed_tx_v2(w, TO, 5, 1, "transfer", Json::object(), std::nullopt, nullptr, false);
    EXPECT_EQ(auth_keys(*slim), (std::vector<std::string>{"algorithm", "signature"}));
    auto with_key = core::create_signed_tx_v2(w, TO, 5, 1, "transfer", Json::object(), std::nullopt, &none, true);
    EXPECT_EQ(auth_keys(*with_key), (std::vector<std::string>{"algorithm", "public_key", "signature", "vozudida_votes"}));
    EXPECT_EQ(with_key->get("auth")->get("vozudida_votes")->canonical(), "[]");

    auto v2 = core::create_signed_tx_v2(w, TO, 5, 1, "transfer", Json::object(), std::nullopt, &two, false);
    const auto& votes2 = *v2->get("auth")->get("vozudida_votes")->as_list();
    ASSERT_EQ(votes2.size(), 2u);
    EXPECT_EQ(*votes2[1].keys(), (std::vector<std::string>{"address", "signature"}));
    EXPECT_EQ(*votes2[1].get("address")->as_str(), ledger_test::addr(two[1]));
    const std::string vmsg = core::vozudida_signing_message(core::unsigned_body_text(*v2), true);
    EXPECT_TRUE(crypto::verify("ed25519-demo", *two[0].get("public_key")->as_str(), crypto::as_bytes(vmsg),
                               *votes2[0].get("signature")->as_str()));

    auto v1 = core::create_signed_tx(w, TO, 5, 1, "transfer", Json::object(), std::nullopt, &two);
    const auto& votes1 = *v1->get("auth")->get("vozudida_votes")->as_list();
    EXPECT_EQ(*votes1[0].keys(), (std::vector<std::string>{"algorithm", "public_key", "signature"}));
}

TEST(SignedTx, SigningFailuresAreReturnedUnchanged) {
    Json w = ledger_test::ed25519_wallet(9);
    Json no_alg = w;
    no_alg.set("algorithm", 5);
    auto r = core::create_signed_tx(no_alg, TO, 5, 1, "transfer", Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), crypto::sign("", *w.get("private_key")->as_str(), crypto::as_bytes("x")).error());
    std::vector<Json> bad_voz{Json::object()};
    auto v = core::create_signed_tx_v2(w, TO, 5, 1, "transfer", Json::object(), std::nullopt, &bad_voz, false);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), crypto::address("", "").error());
}

TEST(SignedTx, ForStateSignsInTheChainsOwnFormat) {
    Json w = ledger_test::ed25519_wallet(9);
    const std::string addr = ledger_test::addr(w);
    Json keys = Json::object();
    keys.set(addr, Json::object());
    struct Case {
        const char* name;
        Json state;
        bool v2;
        bool carries_key;
    };
    const Case cases[] = {
        {"no format", Json::object(), false, true},
        {"slim, key unknown", Json(json::Object{{"tx_format", Json("slim-v2")}}), true, true},
        {"slim, key registered", Json(json::Object{{"tx_format", Json("slim-v2")}, {"keys", keys}}), true, false},
        {"another format", Json(json::Object{{"tx_format", Json("v3")}}), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tx = core::create_signed_tx_for_state(c.state, w, TO, 5, 1, "transfer", Json::object());
        ASSERT_TRUE(tx);
        EXPECT_EQ(tx->get("auth")->get("public_key") != nullptr, c.carries_key);
        // The signature verifies under the message of the expected format only.
        const std::string msg = core::tx_signing_message(core::unsigned_body_text(*tx), c.v2);
        EXPECT_TRUE(crypto::verify("ed25519-demo", *w.get("public_key")->as_str(), crypto::as_bytes(msg),
                                   *tx->get("auth")->get("signature")->as_str()));
    }
}
