// BLS12-381 arithmetic under the KZG precompile: multiples, sums and pairing checks against
// @noble/curves, and the point encodings it must refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../kelvarin-core/tests/support/node_peer.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/json.hpp"
#include "precompiles/bls12_381.hpp"
#include "precompiles/field.hpp"

using namespace kelvarin_evm::curves::detail;
using namespace kelvarin_evm::curves::detail::bls;
using kelvarin_core::json::Json;
namespace hex = kelvarin_core::hex;

namespace {

std::vector<std::uint8_t> unhex(const std::string& s) { return hex::decode(s).value(); }
std::string str(const Json& o, const char* key) { return *o.get(key)->as_str(); }

// An empty text from the decoder means success. The check is an EXPECT because gtest's ASSERT
// macros need a function returning void; after a failure the test goes on with whatever the
// decoder left in the point.
G1 g1(const std::string& h) {
    G1 p;
    const std::string e = decode_g1(unhex(h), p);
    EXPECT_EQ(e, "") << h;
    return p;
}
G2 g2(const std::string& h) {
    G2 q;
    const std::string e = decode_g2(unhex(h), q);
    EXPECT_EQ(e, "") << h;
    return q;
}

TEST(CurvesBls12381, agrees_with_noble_on_random_inputs) {
    Json input = Json::object();
    input.set("seed", "bls12-381");
    input.set("count", 8ul);
    std::string error;
    const auto out =
        kelvarin_test::run_node_peer("kelvarin-evm/tests/peers/curves_bls12_381_peer.mjs", input.canonical(), error);
    ASSERT_TRUE(out.has_value()) << error;
    const auto parsed = Json::parse(*out);
    ASSERT_TRUE(parsed.has_value());
    const Json* cases = parsed->get("cases");
    // Stops on an empty list as well, since the loop below would otherwise pass without comparing
    // anything.
    ASSERT_TRUE(cases && cases->as_list() && !cases->as_list()->empty());
    for (std::size_t i = 0; i < cases->as_list()->size(); ++i) {
        const Json& c = (*cases->as_list())[i];
        const auto a = limbs_from_be<4>(unhex(str(c, "a"))), b = limbs_from_be<4>(unhex(str(c, "b")));
        // Results are compared in affine form, because one point has many Jacobian representations
        // and the raw coordinates could differ for equal points.
        const auto a1 = Jacobian<F>::from(g1_generator()).mul(a), b1 = Jacobian<F>::from(g1_generator()).mul(b);
        EXPECT_EQ(a1.affine(), g1(str(c, "g1_a"))) << "case " << i;
        EXPECT_EQ(b1.affine(), g1(str(c, "g1_b"))) << "case " << i;
        // Adds two computed multiples, so the general addition is checked apart from the scalar
        // multiplication already compared above.
        EXPECT_EQ(a1.add(b1).affine(), g1(str(c, "g1_sum"))) << "case " << i;
        const auto a2 = Jacobian<E2>::from(g2_generator()).mul(a), b2 = Jacobian<E2>::from(g2_generator()).mul(b);
        EXPECT_EQ(a2.affine(), g2(str(c, "g2_a"))) << "case " << i;
        EXPECT_EQ(b2.affine(), g2(str(c, "g2_b"))) << "case " << i;
        EXPECT_EQ(a2.add(b2).affine(), g2(str(c, "g2_sum"))) << "case " << i;
        std::vector<std::pair<G1, G2>> pairs;
        for (const Json& p : *c.get("pairs")->as_list())
            pairs.emplace_back(g1(*(*p.as_list())[0].as_str()), g2(*(*p.as_list())[1].as_str()));
        // The peer supplies the expected answer for each list of pairs, so false accepts and false
        // refusals both show up as a mismatch.
        EXPECT_EQ(Pair::check(pairs), *c.get("one")->as_bool()) << "case " << i;
    }
}

TEST(CurvesBls12381, refuses_bad_g2_encodings) {
    // The generator, uncompressed.
    const std::string g = "13e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e"
                          "024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8"
                          "0606c4a02ea734cc32acd2b02bc28b99cb3e287e85a763af267492ab572e99ab3f370d275cec1da1aaa9075ff05f79be"
                          "0ce5d527727d6e118cc9cdc6da2e351aadfd9baa8cbdd3a76d429a695160d12c923ac9cc3baca289e193548608b82801";
    EXPECT_EQ(g2(g), g2_generator());
    // The field modulus itself, the smallest value that is out of range. A coordinate is 96 hex
    // digits, in the order x.c1, x.c0, y.c1, y.c0, so replacing digits 0 to 95 or 288 to 383 hits
    // the first or the last.
    const std::string p = "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab";
    // The flag cases change the first byte alone: 0x13 becomes 0x93 with bit 0x80, 0x33 with 0x20
    // and 0x53 with 0x40. The subgroup case is a real curve point, so it passes the range and
    // curve checks before being refused. The last case sets y.c1 to zero and keeps the other three
    // coordinates.
    struct Case {
        const char* name;
        std::string bytes, error;
    } cases[] = {
        {"191 bytes", g.substr(2), "G2 point must be 192 bytes"},
        {"compression flag", "93" + g.substr(2), "G2 point not uncompressed"},
        {"sign flag", "33" + g.substr(2), "sign flag set on an uncompressed point"},
        {"infinity with coordinates", "53" + g.substr(2), "invalid point at infinity encoding"},
        {"x.c1 = p", p + g.substr(96), "coordinate not below field modulus"},
        {"y.c0 = p", g.substr(0, 288) + p, "coordinate not below field modulus"},
        {"on the twist (x = 1 + u) but outside G2",
         std::string(95, '0') + "1" + std::string(95, '0') + "1" +
             "00cc12449be6ac4e7f367e7242250427c4fb4c39325d3164ad397c1837a90f0ea1a534757df374dd6569345eb41ed76e"
             "17faa6201231304f270b858dad9462089f2a5b83388e4b10773abc1eef6d193b9fce4e8ea2d9d28e3c3a315aa7de14ca",
         "point not in subgroup"},
        {"y negated in one half only", g.substr(0, 192) + std::string(96, '0') + g.substr(288), "point not on curve"},
    };
    for (const auto& c : cases) {
        G2 q;
        EXPECT_EQ(decode_g2(unhex(c.bytes), q), c.error) << c.name;
    }
    G2 q;
    // The one accepted form of infinity here: flag 0x40 and zeros elsewhere. 2 + 382 digits give
    // the required 192 bytes.
    EXPECT_EQ(decode_g2(unhex("40" + std::string(382, '0')), q), "");
    EXPECT_TRUE(q.inf);
}

}  // namespace
