// KZG point evaluation (0x0a): openings built by @noble/curves with a known secret and over the
// mainnet setup, a blob proof from micro-eth-signer, and the inputs the precompile must refuse.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "../../kelvarin-core/tests/support/node_peer.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_evm/curves.hpp"
#include "precompiles/kzg.hpp"

using namespace kelvarin_evm::curves;
using kelvarin_core::json::Json;
namespace hex = kelvarin_core::hex;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes unhex(const std::string& s) { return hex::decode(s).value(); }
std::string str(const Json& o, const char* key) { return *o.get(key)->as_str(); }

const std::string SUCCESS_OUTPUT = "0000000000000000000000000000000000000000000000000000000000001000"
                                   "73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001";
const std::string BLS_MODULUS = "73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001";

std::string peer_error;

// The peer's cases, fetched once for all tests here; an empty object (and `peer_error`) when
// the peer could not run.
const Json& peer_cases() {
    static const Json cases = [] {
        Json input = Json::object();
        input.set("seed", "kzg");
        input.set("count", 8ul);
        const auto out =
            kelvarin_test::run_node_peer("kelvarin-evm/tests/peers/curves_kzg_peer.mjs", input.canonical(), peer_error);
        if (!out) return Json::object();
        auto parsed = Json::parse(*out);
        if (!parsed) peer_error = "peer printed no JSON";
        return parsed ? *parsed : Json::object();
    }();
    return cases;
}

// 0x01 followed by the last 31 bytes of SHA-256(commitment).
std::string versioned_hash(const std::string& commitment_hex) {
    const Bytes c = unhex(commitment_hex);
    Bytes h(32);
    unsigned int len = 0;
    EVP_Digest(c.data(), c.size(), h.data(), &len, EVP_sha256(), nullptr);
    h[0] = 0x01;
    return hex::encode(h);
}

TEST(CurvesKzg, toy_setup_openings_agree_with_noble) {
    const Json* toy = peer_cases().get("toy");
    ASSERT_TRUE(toy && toy->as_list() && !toy->as_list()->empty()) << peer_error;
    int valid = 0, invalid = 0;
    for (std::size_t i = 0; i < toy->as_list()->size(); ++i) {
        const Json& c = (*toy->as_list())[i];
        const std::string err = detail::verify_kzg_proof(unhex(str(c, "commitment")), unhex(str(c, "z")),
                                                         unhex(str(c, "y")), unhex(str(c, "proof")),
                                                         unhex(str(c, "tau_g2")));
        const bool noble = *c.get("valid")->as_bool();
        EXPECT_EQ(err.empty(), noble) << "case " << i << ": " << err;
        if (!noble) {
            EXPECT_EQ(err, "proof verification failed") << "case " << i;
        }
        (noble ? valid : invalid)++;
    }
    EXPECT_GT(valid, 0);
    EXPECT_GT(invalid, 0);
}

TEST(CurvesKzg, mainnet_setup_openings_agree_with_noble) {
    const Json* mainnet = peer_cases().get("mainnet");
    ASSERT_TRUE(mainnet && mainnet->as_list() && !mainnet->as_list()->empty()) << peer_error;
    for (std::size_t i = 0; i < mainnet->as_list()->size(); ++i) {
        const Json& c = (*mainnet->as_list())[i];
        const auto r = kzg_point_evaluation(unhex(str(c, "input")));
        EXPECT_EQ(r.gas, 50000u);
        if (*c.get("valid")->as_bool()) {
            EXPECT_TRUE(r.ok) << "case " << i << ": " << r.error;
            EXPECT_EQ(hex::encode(r.output), SUCCESS_OUTPUT) << "case " << i;
        } else {
            EXPECT_FALSE(r.ok) << "case " << i;
            EXPECT_EQ(r.error, "proof verification failed") << "case " << i;
            EXPECT_TRUE(r.output.empty());
        }
    }
}

TEST(CurvesKzg, blob_proof_from_micro_eth_signer) {
    const Json* blob = peer_cases().get("blob");
    ASSERT_TRUE(blob && blob->get("input")) << peer_error;
    const auto r = kzg_point_evaluation(unhex(str(*blob, "input")));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(hex::encode(r.output), SUCCESS_OUTPUT);
}

TEST(CurvesKzg, refuses_malformed_input) {
    const Json* blob = peer_cases().get("blob");
    ASSERT_TRUE(blob && blob->get("input")) << peer_error;
    const std::string good = str(*blob, "input");
    const std::string hash = good.substr(0, 64), z = good.substr(64, 64), y = good.substr(128, 64),
                      commitment = good.substr(192, 96), proof = good.substr(288, 96);
    auto with_commitment = [&](const std::string& c) { return versioned_hash(c) + z + y + c + proof; };
    const std::string infinity = "c0" + std::string(94, '0');
    const std::string x_is_p = "9a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab";
    struct Case {
        const char* name;
        std::string input, error;
    } cases[] = {
        {"empty", "", "input must be 192 bytes"},
        {"191 bytes", good.substr(2), "input must be 192 bytes"},
        {"193 bytes", good + "00", "input must be 192 bytes"},
        {"version byte 0x00", "00" + hash.substr(2) + good.substr(64), "versioned hash mismatch"},
        {"version byte 0x02", "02" + hash.substr(2) + good.substr(64), "versioned hash mismatch"},
        {"hash of another commitment", versioned_hash(proof) + good.substr(64), "versioned hash mismatch"},
        {"z = BLS modulus", hash + BLS_MODULUS + y + commitment + proof, "scalar not below BLS modulus"},
        {"y = 2^256 - 1", hash + z + std::string(64, 'f') + commitment + proof, "scalar not below BLS modulus"},
        {"commitment without the compression flag",
         with_commitment("00" + std::string(94, '0')), "commitment: G1 point not compressed"},
        {"commitment x = p", with_commitment(x_is_p), "commitment: coordinate not below field modulus"},
        {"commitment x = 1 (no y)", with_commitment("80" + std::string(92, '0') + "01"), "commitment: point not on curve"},
        {"commitment x = 4 (outside G1)", with_commitment("80" + std::string(92, '0') + "04"),
         "commitment: point not in subgroup"},
        {"infinity with the sign flag", with_commitment("e0" + std::string(94, '0')),
         "commitment: invalid point at infinity encoding"},
        {"infinity with x bits", with_commitment("c0" + std::string(92, '0') + "01"),
         "commitment: invalid point at infinity encoding"},
        {"proof outside G1", hash + z + y + commitment + "80" + std::string(92, '0') + "04", "proof: point not in subgroup"},
        {"proof at infinity", hash + z + y + commitment + infinity, "proof verification failed"},
        {"proof of another point", hash + BLS_MODULUS.substr(0, 63) + "0" + y + commitment + proof,
         "proof verification failed"},
    };
    for (const auto& c : cases) {
        const auto r = kzg_point_evaluation(unhex(c.input));
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(r.gas, 50000u) << c.name;
        EXPECT_TRUE(r.output.empty()) << c.name;
    }
}

TEST(CurvesKzg, zero_polynomial_opens_to_zero_everywhere) {
    // The commitment and proof of p = 0 are both the point at infinity.
    const std::string infinity = "c0" + std::string(94, '0');
    const std::string z = "00000000000000000000000000000000000000000000000000000000deadbeef", zero(64, '0');
    const auto ok = kzg_point_evaluation(unhex(versioned_hash(infinity) + z + zero + infinity + infinity));
    EXPECT_TRUE(ok.ok) << ok.error;
    const auto wrong = kzg_point_evaluation(unhex(versioned_hash(infinity) + z + zero.substr(1) + "1" + infinity + infinity));
    EXPECT_EQ(wrong.error, "proof verification failed");
}

}  // namespace
