// The attester on a real devnet home made by the node program: its ML-DSA-65 validator keys pass
// the self-check, and the attestations it signs pass the chain's own check against the registry
// of that chain's state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kelvarin_core/bridge.hpp"
#include "kelvarin_core/crypto.hpp"
#include "span_attester/attester.hpp"
#include "support/bridge_fixture.hpp"
#include "support/fake_server.hpp"

namespace fs = std::filesystem;
namespace ks = kelvarin_span_relay;
using namespace bridge_testing;
using Json = kelvarin_core::json::GenericJson;

// Each step feeds the next: the node program makes the home, start() loads its keys and genesis,
// the holder signs an intent for that genesis, and the reply's attestations go to the chain's
// check together with a registry rebuilt from node0's chain.json.
TEST(AttesterDevnet, signs_with_real_validator_keys_the_chain_accepts) {
    const fs::path dir = fs::temp_directory_path() / ("attester-devnet-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string node = std::string(KELVARIN_BINARY_DIR) + "/kelvarin-node/kelvarin-node";
    // The shell opens init.log before the node program runs, so dir has to exist by now. The log
    // sits beside home, not in it.
    const std::string init = node + " init --home " + (dir / "home").string() + " --nodes 4 > " + (dir / "init.log").string() + " 2>&1";
    ASSERT_EQ(std::system(init.c_str()), 0) << init;

    Holder holder;
    holder.mint = std::string(ks::WRAPPED_MINT);
    Json lock = Json::object();
    lock.insert("id", Json(holder.lock));
    lock.insert("owner", Json(holder.wallet.address));
    lock.insert("dest_evm", Json(ks::gateway_evm_address()));
    lock.insert("amount", Json(AMOUNT));
    lock.insert("status", Json("locked"));
    lock.insert("height", Json(uint64_t{2}));
    // Each request gets the same single lock row, whatever its path. The handler captures lock by
    // reference, so lock is declared before the server and outlives it.
    FakeServer explorer([&](const Request&) {
        Json body = Json::object();
        body.insert("recent_locks", Json(Json::Array{lock}));
        return http_response(200, body.dump());
    });
    ks::Conf conf;
    conf.home = (dir / "home").string();
    conf.bridge_dir = (dir / "bridge").string();
    conf.explorer_url = "http://127.0.0.1:" + std::to_string(explorer.port());
    // The mint passes only if AMOUNT is within both caps, here 1000 each.
    conf.per_tx_cap = 1000;
    conf.daily_cap = 1000;
    auto state = span_attester::start(conf);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)->keys.front().algorithm, "ML-DSA-65");
    // The resident genesis is the home's own, read from its network.json.
    const std::string genesis = (*state)->conf.genesis;
    EXPECT_NE(genesis, std::string(ks::RESIDENT_GENESIS));
    EXPECT_TRUE((*state)->conf.check_genesis());
    // This has to be set before signed_intent() below: the intent must be for the devnet's
    // genesis, which is known only once start() has read it.
    holder.genesis = genesis;

    Json body = Json::object();
    body.insert("action", Json("mint"));
    body.insert("lock_id", Json(holder.lock));
    body.insert("intent", holder.signed_intent());
    ks::Req req;
    req.method = "POST";
    req.path = "/attest";
    req.body = body.dump();
    auto reply = span_attester::route(**state, req);
    ASSERT_EQ(reply.status, 200) << reply.body.dump();

    // The chain's check, with the devnet's genesis validators as the registry.
    std::ifstream in(dir / "home" / "node0" / "chain.json");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    auto chain = kelvarin_core::json::Json::parse(text);
    ASSERT_TRUE(chain);
    auto registry = kelvarin_core::json::Json::object();
    // Registry entries are keyed by the address computed from algorithm and public key, so genesis
    // data alone decides which signers the check knows.
    for (const auto& member : *chain->get("genesis")->get("validator_set")->as_list()) {
        auto identity = kelvarin_core::json::Json::object();
        identity.as_object_mut()->insert_or_assign("algorithm", *member.get("algorithm"));
        identity.as_object_mut()->insert_or_assign("public_key", *member.get("public_key"));
        registry.as_object_mut()->insert_or_assign(
            *kelvarin_core::crypto::address(*member.get("algorithm")->as_str(), *member.get("public_key")->as_str()), identity);
    }
    auto state_doc = kelvarin_core::json::Json::object();
    state_doc.as_object_mut()->insert_or_assign("registry", registry);
    const auto* chain_state = &state_doc;
    Json attested = Json::object();
    // Only these four fields of the lock row go into the check; status and height stay out.
    for (const char* k : {"id", "owner", "dest_evm", "amount"}) attested.insert(k, *lock.get(k));
    auto accepted = kelvarin_core::bridge::check_attestations(*chain_state, genesis, "mint",
                                                              *kelvarin_core::json::Json::from_generic(attested),
                                                              *kelvarin_core::json::Json::from_generic(*reply.body.get("attestations")));
    EXPECT_TRUE(accepted) << accepted.error().message;
    // Tampered amounts are refused by the chain.
    attested.insert("amount", Json(AMOUNT + 1));
    // The attestations are the same as in the accepted call and only the amount is one higher, so
    // a pass here would mean that the signatures do not cover the amount.
    EXPECT_FALSE(kelvarin_core::bridge::check_attestations(*chain_state, genesis, "mint",
                                                           *kelvarin_core::json::Json::from_generic(attested),
                                                           *kelvarin_core::json::Json::from_generic(*reply.body.get("attestations"))));
    // A failed ASSERT returns before this line, so the home and init.log stay on disk after such a
    // run.
    fs::remove_all(dir);
}
