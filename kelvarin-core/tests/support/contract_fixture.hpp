#pragma once
// Demo wallets and a small counter contract for the tests and benchmarks that run contracts on the
// ledger with the real VM.
#include <cstdint>
#include <string>
#include <vector>

#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_core/tavro_effects.hpp"

namespace contract_fixture {

using kelvarin_core::json::Json;

// An ed25519-demo wallet from a fixed seed.
inline Json wallet(uint8_t tag) {
    namespace crypto = kelvarin_core::crypto;
    std::vector<uint8_t> seed(32, tag);
    auto kp = crypto::keypair_from_seed(crypto::ED25519_DEMO, seed);
    Json w = Json::object();
    w.set("algorithm", std::string(crypto::ED25519_DEMO));
    w.set("public_key", kp->public_key);
    w.set("private_key", kp->private_key);
    w.set("address", *crypto::address(crypto::ED25519_DEMO, kp->public_key));
    return w;
}

inline Json identity(const Json& w) {
    Json id = Json::object();
    id.set("algorithm", *w.get("algorithm"));
    id.set("public_key", *w.get("public_key"));
    return id;
}

// A version 2 counter named `name`: `bump` adds 1 to `count` and returns the new value.
inline Json counter(const std::string& name = "Counter") {
    Json code = *Json::parse(
        R"([["LOAD_STATE","count"],["PUSH_UINT",1],["ADD"],["STORE_STATE","count"],["LOAD_STATE","count"],["RETURN"]])");
    Json fn = Json::object();
    fn.set("visibility", "public");
    fn.set("params", Json::object());
    fn.set("code", code);
    fn.set("return_type", "u64");
    fn.set("mode", "write");
    fn.set("effects", kelvarin_core::tavro::analyze_effects(code).to_json());
    Json p = *Json::parse(R"({"version":2,"state":{"count":{"type":"u64","initial":0}},
        "events":{},"invariants":[],"functions":{}})");
    p.set("name", name);
    p.get_mut("functions")->set("bump", fn);
    p.set("code_hash", kelvarin_core::json::digest(p));
    return p;
}

}  // namespace contract_fixture
