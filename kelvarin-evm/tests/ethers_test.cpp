// Agreement with ethers on what the interpreter derives: CREATE and CREATE2 addresses, Keccak-256
// and the EIP-55 form of addresses.
#include <gtest/gtest.h>

#include "../../kelvarin-core/tests/support/node_peer.hpp"
#include "support/evm_fixture.hpp"

using namespace evm_test;
using kelvarin_core::json::Json;

namespace {

// The ethers peer's answers to a list of requests, in the same order.
Json ethers(const Json& requests) {
    std::string error;
    auto out = kelvarin_test::run_node_peer("kelvarin-evm/tests/peers/evm_peer.mjs", requests.canonical(), error);
    EXPECT_TRUE(out) << error;
    auto parsed = out ? Json::parse(*out) : std::unexpected(kelvarin_core::Reject("no answer"));
    return parsed ? *parsed : Json::list();
}

Json request(const char* kind, Json body) {
    Json r = Json::object();
    r.set(kind, std::move(body));
    return r;
}

std::string hex0x(std::span<const uint8_t> b) { return "0x" + to_hex(b); }

TEST(AgainstEthers, CreateAddressesKeccakAndChecksums) {
    // Creations from CALLER at several nonces (the RLP of the nonce changes form at 0, 0x7f, 0x80).
    const std::string init = "60016000f3";
    std::vector<uint64_t> nonces = {0, 1, 0x7f, 0x80, 0x100, 1000000};
    Json reqs = Json::list();
    std::vector<std::string> ours;
    for (uint64_t nonce : nonces) {
        MemSource s;
        s.accounts[CALLER].balance = u(1'000'000);
        s.accounts[CALLER].nonce = nonce;
        TxRequest r = call_to(CONTRACT, hex(init), 100000);
        r.to.reset();
        r.nonce = nonce;
        auto out = transact(s, block(), r);
        ASSERT_TRUE(out && out->created) << nonce;
        ours.push_back(hex0x(*out->created));
        Json body = Json::object();
        body.set("from", hex0x(CALLER));
        body.set("nonce", Json(static_cast<unsigned long long>(nonce)));
        reqs.as_list_mut()->push_back(request("create", body));
    }
    // CREATE2 from CONTRACT with salt 0x42 (the factory of the interpreter tests).
    // PUSH5 init; MSTORE; then salt 0x42, size 5, offset 27, value 0 (CREATE2 pops them in reverse).
    MemSource s = with_code(hex("6460016000f3600052" "6042" "6005" "601b" "6000" "f5" "60005260206000f3"));
    auto c2 = transact(s, block(), call_to(CONTRACT));
    ASSERT_TRUE(c2);
    ours.push_back(hex0x(std::span<const uint8_t>(c2->output).subspan(12)));
    Json body = Json::object();
    body.set("from", hex0x(CONTRACT));
    body.set("salt", "0x" + std::string(62, '0') + "42");
    body.set("init_code", "0x" + init);
    reqs.as_list_mut()->push_back(request("create2", body));
    // Keccak-256 of a few lengths around the 136-byte rate.
    for (size_t len : {0u, 1u, 135u, 136u, 137u, 300u}) {
        Bytes b(len);
        for (size_t i = 0; i < len; ++i) b[i] = uint8_t(i * 31 + 7);
        ours.push_back(hex0x(kelvarin_core::evm::keccak256(b)));
        reqs.as_list_mut()->push_back(request("keccak", Json(hex0x(b))));
    }
    // EIP-55 forms.
    for (const Address& a : {CALLER, CONTRACT, addr(0xab, 0xcd)}) {
        ours.push_back(checksum_address(a));
        reqs.as_list_mut()->push_back(request("checksum", Json(hex0x(a))));
    }

    const Json answers = ethers(reqs);
    ASSERT_EQ(answers.as_list() ? answers.as_list()->size() : 0, ours.size()) << answers.canonical();
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(answers.as_list()->at(i), Json(ours[i])) << i;
}

}  // namespace
