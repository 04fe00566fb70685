// Statement words, EVM addresses and record accessors of the starkx pool.
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/stark.hpp"
#include "kelvarin_core/starkx.hpp"

namespace kelvarin_core::starkx {

namespace {

constexpr std::string_view NOT_INITIALIZED = "starkx pool not initialized";
constexpr std::string_view CAIRO_PRIME_HEX = "0800000000000011000000000000000000000000000000000000000000000001";

struct HexTexts {
    std::string_view not_text, not_hex, wrong_size;
};
constexpr HexTexts WORD_TEXTS{"starkx word must be a hex string", "starkx word is not valid hex",
                              "starkx word must be 32 bytes"};
constexpr HexTexts ADDRESS_TEXTS{"starkx address must be a hex string", "starkx address is not valid hex",
                                 "starkx address must be 20 bytes"};

template <size_t N>
Result<std::array<uint8_t, N>> parse_fixed(const Json& value, const HexTexts& texts) {
    const std::string* s = value.as_str();
    if (!s) return err(texts.not_text);
    std::string_view digits = *s;
    if (digits.size() >= 2 && digits.substr(0, 2) == "0x") digits.remove_prefix(2);
    auto bytes = hex::decode(digits);
    if (!bytes) return err(texts.not_hex);
    if (bytes->size() != N) return err(texts.wrong_size);
    std::array<uint8_t, N> out;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace

Result<Word> parse_word(const Json& value) { return parse_fixed<32>(value, WORD_TEXTS); }

Result<std::array<uint8_t, 20>> parse_evm_address(const Json& value) { return parse_fixed<20>(value, ADDRESS_TEXTS); }

std::string word_hex(const Word& word) { return "0x" + hex::encode(word); }

std::optional<uint64_t> word_to_u64(const Word& word) {
    for (size_t i = 0; i < 24; ++i)
        if (word[i] != 0) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = 24; i < 32; ++i) v = (v << 8) | word[i];
    return v;
}

Word cairo_prime() { return *parse_word(Json(CAIRO_PRIME_HEX)); }

i128 balance_of(const Json& state, std::string_view address) { return stark::balance_of(state, address); }

void set_balance(Json& state, std::string_view address, i128 amount) { stark::set_balance(state, address, amount); }

Result<Json> pool(const Json& state) {
    const Json* p = state.get(K_STARKX_POOL);
    if (!p) return err(NOT_INITIALIZED);
    return *p;
}

Result<Json*> pool_mut(Json& state) {
    Json* p = state.get_mut(K_STARKX_POOL);
    if (!p || !p->is_object()) return err(NOT_INITIALIZED);
    return p;
}

json::List pool_list(const Json& value, std::string_view member) {
    const Json* m = value.get(member);
    const json::List* l = m ? m->as_list() : nullptr;
    return l ? *l : json::List{};
}

bool list_contains(const json::List& list, const Word& word) {
    const std::string text = word_hex(word);
    for (const auto& entry : list)
        if (const std::string* s = entry.as_str(); s && *s == text) return true;
    return false;
}

}  // namespace kelvarin_core::starkx
