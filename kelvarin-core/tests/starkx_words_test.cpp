// Statement words, EVM addresses and record accessors of the starkx pool.
#include <gtest/gtest.h>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/starkx.hpp"

using namespace kelvarin_core;
using json::Json;

namespace {

TEST(StarkxWords, ParsingAcceptsBothPrefixFormsAndRefusesTheRest) {
    const std::string digits = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
    for (const std::string& ok : {"0x" + digits, digits}) {
        auto w = starkx::parse_word(Json(ok));
        ASSERT_TRUE(w) << ok;
        EXPECT_EQ(starkx::word_hex(*w), "0x00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    }
    struct Case {
        Json value;
        std::string message;
    };
    const Case cases[] = {
        {Json("0X" + digits), "starkx word is not valid hex"},
        {Json(digits.substr(2)), "starkx word must be 32 bytes"},
        {Json(digits + "00"), "starkx word must be 32 bytes"},
        {Json(digits.substr(1)), "starkx word is not valid hex"},
        {Json(json::i128(5)), "starkx word must be a hex string"},
    };
    for (const auto& c : cases) EXPECT_EQ(starkx::parse_word(c.value).error().message, c.message);
    EXPECT_TRUE(starkx::parse_evm_address(Json("0x" + std::string(40, 'a'))));
    EXPECT_EQ(starkx::parse_evm_address(Json(std::string(38, 'a'))).error().message, "starkx address must be 20 bytes");
    EXPECT_EQ(starkx::parse_evm_address(Json("0xzz")).error().message, "starkx address is not valid hex");
    EXPECT_EQ(starkx::parse_evm_address(Json()).error().message, "starkx address must be a hex string");
}

TEST(StarkxWords, SmallWordsAndThePrime) {
    starkx::Word w{};
    w[31] = 0x2a;
    w[24] = 0x01;
    EXPECT_EQ(starkx::word_to_u64(w), 0x010000000000002aULL);
    w[23] = 1;
    EXPECT_FALSE(starkx::word_to_u64(w));
    EXPECT_EQ(starkx::word_hex(starkx::cairo_prime()),
              "0x0800000000000011000000000000000000000000000000000000000000000001");
}

TEST(StarkxWords, RecordAccessorsAndListLookup) {
    Json state = Json::object();
    EXPECT_EQ(starkx::pool(state).error().message, "starkx pool not initialized");
    state.set("starkx_pool", "odd");
    EXPECT_TRUE(starkx::pool(state));
    EXPECT_EQ(starkx::pool_mut(state).error().message, "starkx pool not initialized");
    starkx::init_pool_x(state = Json::object(), "kelv1" + std::string(40, '1'));
    ASSERT_TRUE(starkx::pool_mut(state));
    const auto roots = starkx::pool_list(**starkx::pool_mut(state), "accepted_roots");
    EXPECT_TRUE(starkx::list_contains(roots, *starkx::parse_word(Json(starkx::empty_tree_root()))));
    EXPECT_TRUE(starkx::pool_list(**starkx::pool_mut(state), "admin").empty());
    // Stored texts are compared as written: an uppercase root never matches.
    json::List upper{Json("0x" + std::string(64, 'A'))};
    EXPECT_FALSE(starkx::list_contains(upper, *starkx::parse_word(Json(std::string(64, 'a')))));
}

}  // namespace
