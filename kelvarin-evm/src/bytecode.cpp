/*
 * Finds the valid jump targets of a piece of EVM bytecode, and renders hashes and addresses as
 * 0x-prefixed hex text, addresses in mixed-case checksum form.
 */
#include <cstdio>

#include "kelvarin_core/evm.hpp"
#include "kelvarin_evm/exec.hpp"
#include "kelvarin_evm/state.hpp"

namespace kelvarin_evm {

Bytecode::Bytecode(Bytes c) : code(std::move(c)), jumpdests(code.size(), false) {
    // One forward pass, in which a 0x5b inside PUSH data stays unmarked. In 60 5b 5b only the byte
    // at pc 2 is a target.
    for (size_t pc = 0; pc < code.size(); ++pc) {
        const uint8_t op = code[pc];
        if (op == 0x5b)
            jumpdests[pc] = true;
        else if (op >= 0x60 && op <= 0x7f)
            pc += op - 0x5f;  // skip the immediate bytes of PUSH1..PUSH32
    }
}

std::shared_ptr<const Bytecode> empty_bytecode() {
    static const auto empty = std::make_shared<const Bytecode>(Bytes{});
    return empty;
}

std::string hex_hash(const Hash& h) {
    static const char* digits = "0123456789abcdef";
    std::string out = "0x";
    for (uint8_t b : h) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string checksum_address(const Address& a) {
    static const char* digits = "0123456789abcdef";
    std::string lower;
    for (uint8_t b : a) {
        lower.push_back(digits[b >> 4]);
        lower.push_back(digits[b & 15]);
    }
    // The hash covers the lowercase hex characters without the 0x prefix, not the raw address
    // bytes.
    const auto h = kelvarin_core::evm::keccak256(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(lower.data()), lower.size()));
    std::string out = "0x";
    for (size_t i = 0; i < lower.size(); ++i) {
        // Character i pairs with hash nibble i, high half first.
        const uint8_t nibble = (i % 2 == 0) ? h[i / 2] >> 4 : h[i / 2] & 15;
        char c = lower[i];
        if (c >= 'a' && nibble >= 8) c = char(c - 'a' + 'A');
        out.push_back(c);
    }
    return out;
}

}  // namespace kelvarin_evm
