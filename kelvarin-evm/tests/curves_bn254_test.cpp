// alt_bn128 precompiles (ECADD, ECMUL, ECPAIRING): known answers, agreement with @noble/curves
// on random inputs, gas, and the inputs they must refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../kelvarin-core/tests/support/node_peer.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_evm/curves.hpp"

using namespace kelvarin_evm::curves;
using kelvarin_core::json::Json;
namespace hex = kelvarin_core::hex;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes unhex(const std::string& s) { return hex::decode(s).value(); }
std::string word(unsigned v) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", v);
    return buf;
}

const std::string P = "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47";  // the field prime
const std::string G1 = word(1) + word(2);
const std::string NEG_G1 = word(1) + "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd45";
const std::string TWO_G1 = "030644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd3"
                           "15ed738c0e0a7c92e7845f96b2ae9c0a68a6a449e3538fc7ff3ebf7a5a18a2c4";
// The G2 generator as the precompile reads it: x_im, x_re, y_im, y_re.
const std::string G2 = "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
                       "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"
                       "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
                       "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa";
// On the twist (x = 2 + u) but outside the order-r subgroup.
const std::string G2_OUTSIDE = word(1) + word(2) +
                               "2b76c179599bb92a963dac85546a005a777f7c13f6a7b75d5918b6b5808f5fde"
                               "101f7278419308b95099eca02dcee0c5381f4d26d1d62313f057167f064101ce";
const std::string ZERO64 = word(0) + word(0);

std::string run(PrecompileResult (*f)(std::span<const std::uint8_t>), const std::string& input_hex) {
    const auto r = f(unhex(input_hex));
    return r.ok ? hex::encode(r.output) : "error: " + r.error;
}

TEST(CurvesBn254, known_answers) {
    struct Case {
        const char* name;
        PrecompileResult (*f)(std::span<const std::uint8_t>);
        std::string input, output;
    } cases[] = {
        {"G + G", bn254_add, G1 + G1, TWO_G1},
        {"G + -G", bn254_add, G1 + NEG_G1, ZERO64},
        {"O + G", bn254_add, ZERO64 + G1, G1},
        {"empty add input reads as O + O", bn254_add, "", ZERO64},
        {"short add input is zero-padded", bn254_add, G1 + word(1), "error: point not on curve"},
        {"long add input ignores the excess", bn254_add, G1 + G1 + "ffff", TWO_G1},
        {"2G", bn254_mul, G1 + word(2), TWO_G1},
        {"0G", bn254_mul, G1 + word(0), ZERO64},
        {"rG", bn254_mul, G1 + "30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000001", ZERO64},
        {"(r+2)G", bn254_mul, G1 + "30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000003", TWO_G1},
        {"k * O", bn254_mul, ZERO64 + word(7), ZERO64},
        {"mul input missing the scalar", bn254_mul, G1, ZERO64},
        {"no pairs", bn254_pairing, "", word(1)},
        {"e(G1, G2) alone", bn254_pairing, G1 + G2, word(0)},
        {"e(G1, G2) e(-G1, G2)", bn254_pairing, G1 + G2 + NEG_G1 + G2, word(1)},
        {"e(G1, G2) e(G1, G2)", bn254_pairing, G1 + G2 + G1 + G2, word(0)},
        {"e(2G1, G2) e(-G1, G2) e(-G1, G2)", bn254_pairing, TWO_G1 + G2 + NEG_G1 + G2 + NEG_G1 + G2, word(1)},
        {"e(O, G2)", bn254_pairing, ZERO64 + G2, word(1)},
        {"e(G1, O)", bn254_pairing, G1 + ZERO64 + ZERO64, word(1)},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.f, c.input), c.output) << c.name;
}

TEST(CurvesBn254, refuses_malformed_input) {
    const std::string not_on_curve = word(1) + word(3);
    const std::string x_is_p = P + word(2);
    struct Case {
        const char* name;
        PrecompileResult (*f)(std::span<const std::uint8_t>);
        std::string input, error;
    } cases[] = {
        {"add: first point off the curve", bn254_add, not_on_curve + G1, "point not on curve"},
        {"add: second point off the curve", bn254_add, G1 + not_on_curve, "point not on curve"},
        {"add: x = p", bn254_add, x_is_p + G1, "coordinate not below field modulus"},
        {"add: y = p + 2 (2 mod p)", bn254_add, word(1) + "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd49",
         "coordinate not below field modulus"},
        {"mul: point off the curve", bn254_mul, not_on_curve + word(1), "point not on curve"},
        {"mul: (0, 1) is no encoding of O", bn254_mul, word(0) + word(1) + word(1), "point not on curve"},
        {"mul: x = p", bn254_mul, x_is_p + word(1), "coordinate not below field modulus"},
        {"pairing: 191 bytes", bn254_pairing, (G1 + G2).substr(2), "input length not a multiple of 192"},
        {"pairing: 193 bytes", bn254_pairing, G1 + G2 + "00", "input length not a multiple of 192"},
        {"pairing: G1 off the curve", bn254_pairing, not_on_curve + G2, "point not on curve"},
        {"pairing: G1 x = p", bn254_pairing, x_is_p + G2, "coordinate not below field modulus"},
        {"pairing: G2 off the twist", bn254_pairing, G1 + G2.substr(0, 128) + word(0) + word(1), "point not on curve"},
        {"pairing: G2 outside the subgroup", bn254_pairing, G1 + G2_OUTSIDE, "point not in subgroup"},
        {"pairing: G2 x_im = p", bn254_pairing, G1 + P + G2.substr(64), "coordinate not below field modulus"},
        {"pairing: G2 y_re = p", bn254_pairing, G1 + G2.substr(0, 192) + P, "coordinate not below field modulus"},
        {"pairing: bad second pair", bn254_pairing, G1 + G2 + G1 + G2_OUTSIDE, "point not in subgroup"},
    };
    for (const auto& c : cases) {
        const auto r = c.f(unhex(c.input));
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_TRUE(r.output.empty()) << c.name;
    }
}

TEST(CurvesBn254, gas_is_known_before_the_work) {
    EXPECT_EQ(bn254_add(unhex(G1 + G1)).gas, 150u);
    EXPECT_EQ(bn254_add(unhex(word(1) + word(3))).gas, 150u);
    EXPECT_EQ(bn254_mul(unhex(G1 + word(5))).gas, 6000u);
    EXPECT_EQ(bn254_pairing({}).gas, 45000u);
    EXPECT_EQ(bn254_pairing(unhex(G1 + G2 + NEG_G1 + G2)).gas, 45000u + 2 * 34000u);
    EXPECT_EQ(bn254_pairing(unhex(G1 + G2 + "00")).gas, 45000u + 34000u);
}

TEST(CurvesBn254, agrees_with_noble_on_random_inputs) {
    Json input = Json::object();
    input.set("seed", "bn254");
    input.set("count", 12ul);
    std::string error;
    const auto out = kelvarin_test::run_node_peer("kelvarin-evm/tests/peers/curves_bn254_peer.mjs", input.canonical(), error);
    ASSERT_TRUE(out.has_value()) << error;
    const auto parsed = Json::parse(*out);
    ASSERT_TRUE(parsed.has_value());
    struct Op {
        const char* key;
        PrecompileResult (*f)(std::span<const std::uint8_t>);
    } ops[] = {{"add", bn254_add}, {"mul", bn254_mul}, {"pairing", bn254_pairing}};
    for (const auto& op : ops) {
        const Json* list = parsed->get(op.key);
        ASSERT_TRUE(list && list->as_list() && !list->as_list()->empty()) << op.key;
        for (std::size_t i = 0; i < list->as_list()->size(); ++i) {
            const Json& c = (*list->as_list())[i];
            EXPECT_EQ(run(op.f, *c.get("input")->as_str()), *c.get("output")->as_str()) << op.key << " case " << i;
        }
    }
}

}  // namespace
