// Base58 against its fixed cases and against an independent encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "../../kelvarin-core/tests/support/node_peer.hpp"
#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_core/generic_json.hpp"

namespace kb = kelvarin_bridge_tools;
using namespace kelvarin_bridge_tools::base58;

TEST(BridgeBase58, EncodesFixedCases) {
    EXPECT_EQ(b58encode(kb::Bytes{0, 0, 1}), "112");
    EXPECT_EQ(b58encode(kb::Bytes{58}), "21");
    EXPECT_EQ(b58encode(kb::Bytes(32, 0)), std::string(32, '1'));
    EXPECT_EQ(b58encode(kb::Bytes{}), "");
}

TEST(BridgeBase58, DecodesFixedCases) {
    EXPECT_EQ(*b58decode("1"), kb::Bytes{0});
    EXPECT_EQ(*b58decode("21"), kb::Bytes{58});
    EXPECT_EQ(*b58decode("z"), kb::Bytes{57});
    EXPECT_EQ(*b58decode("2"), kb::Bytes{1});
    EXPECT_EQ(*b58decode_pubkey("11111111111111111111111111111111"), kb::Key{});
}

TEST(BridgeBase58, RefusesBadText) {
    const struct {
        std::string text;
        std::string_view error;
    } cases[] = {
        {"", ERR_STRING},
        {std::string(129, '2'), ERR_STRING},
        {std::string(129, '0'), ERR_STRING},
        // 128 two-byte characters are 128 characters: the character check, not the length, refuses them.
        {[] { std::string s; for (int i = 0; i < 128; ++i) s += "\xc3\xa9"; return s; }(), ERR_CHARACTER},
        {"0", ERR_CHARACTER}, {"O", ERR_CHARACTER}, {"I", ERR_CHARACTER}, {"l", ERR_CHARACTER},
        {"2 2", ERR_CHARACTER}, {"2\xc3\xa9", ERR_CHARACTER},
    };
    for (const auto& c : cases) {
        auto r = b58decode(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
    EXPECT_TRUE(b58decode(std::string(128, '2')));
    for (size_t n : {31, 33})
        EXPECT_EQ(b58decode_pubkey(b58encode(kb::Bytes(n, 7))).error().message, ERR_PUBKEY_LENGTH);
}

TEST(BridgeBase58, AgreesWithAnIndependentEncoderAndRoundTrips) {
    std::mt19937 rng(58);
    std::vector<kb::Bytes> inputs = {{}, {0}, {0, 0, 0, 255}, kb::Bytes(32, 255), kb::Bytes(64, 0)};
    for (int i = 0; i < 60; ++i) {
        kb::Bytes b(rng() % 70);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        // Up to three leading zero bytes, never more than the input holds.
        const size_t zeros = std::min<size_t>(rng() % 4, b.size());
        for (size_t z = 0; z < zeros; ++z) b[z] = 0;
        inputs.push_back(b);
    }
    std::string request = "{\"base58\":[";
    for (size_t i = 0; i < inputs.size(); ++i) request += (i ? ",\"" : "\"") + kb::hex_encode(inputs[i]) + "\"";
    request += "]}";
    std::string error;
    auto out = kelvarin_test::run_node_peer("bridge-tools/tests/peers/solana_peer.mjs", request, error);
    ASSERT_TRUE(out) << error;
    auto doc = kelvarin_core::json::GenericJson::parse(*out);
    ASSERT_TRUE(doc);
    const auto& expected = *doc->get("base58")->as_array();
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string text = b58encode(inputs[i]);
        EXPECT_EQ(text, *expected[i].as_string());
        if (!inputs[i].empty()) {
            EXPECT_EQ(*b58decode(text), inputs[i]);
        }
    }
}
