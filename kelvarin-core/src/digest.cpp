#include <cstdlib>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_core/keccak.hpp"

namespace kelvarin_core::json {

namespace {

constexpr size_t SHA3_256_RATE = 136;
constexpr uint8_t SHA3_DOMAIN = 0x06;

keccak::Shake& stream(void* ctx) { return *static_cast<keccak::Shake*>(ctx); }

}  // namespace

// The library's own sponge: no context to allocate or fetch, and on processors with BMI2 faster
// than the general-purpose one of the crypto library.
std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> data) { return keccak::sha3_256(data); }

Sha3Stream::Sha3Stream() : ctx_(new keccak::Shake(SHA3_256_RATE, SHA3_DOMAIN)) {}

Sha3Stream::~Sha3Stream() { delete &stream(ctx_); }

void Sha3Stream::update(std::string_view data) {
    stream(ctx_).absorb(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::array<uint8_t, 32> Sha3Stream::finish() {
    std::array<uint8_t, 32> out{};
    stream(ctx_).squeeze(out);
    return out;
}

std::string sha3_256_hex(std::span<const uint8_t> data) { return hex::encode(sha3_256(data)); }

std::string digest(const Json& v) {
    std::string text;
    v.write_canonical(text);
    return sha3_256_hex(text);
}

}  // namespace kelvarin_core::json
