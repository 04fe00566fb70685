// The EVM context of the block being built, derived from the chain document alone.
#include <algorithm>
#include <cstring>

#include "kelvarin_core/evm.hpp"
#include "kelvarin_core/evm_contract.hpp"
#include "kelvarin_core/hex.hpp"

namespace kelvarin_core::evm_contract {

namespace {

constexpr std::string_view PREVRANDAO_TAG = "ZAVELO/EVM/PREVRANDAO/V1";
constexpr std::string_view COINBASE_TAG = "ZAVELO/EVM/COINBASE/V1";
constexpr size_t RECENT_HASHES = 256;

std::span<const uint8_t> bytes_of(std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string hash_text(const json::Json& doc) {
    const json::Json* h = doc.is_object() ? doc.get("hash") : nullptr;
    return h && h->is_str() ? *h->as_str() : std::string();
}

}  // namespace

Result<Hash> hash32(std::string_view text) {
    if (text.size() != 64) return err(E_BLOCK_HASH);
    auto bytes = hex::decode(text);
    if (!bytes || bytes->size() != 32) return err(E_BLOCK_HASH);
    Hash h{};
    std::copy(bytes->begin(), bytes->end(), h.begin());
    return h;
}

Result<EvmBlockCtx> EvmBlockCtx::from_chain(const json::Json& chain) {
    static const json::List none;
    const json::Json* blocks_member = chain.is_object() ? chain.get("blocks") : nullptr;
    const json::List& blocks = blocks_member && blocks_member->is_list() ? *blocks_member->as_list() : none;
    const uint64_t n = blocks.size();
    const json::Json* genesis = chain.is_object() ? chain.get("genesis") : nullptr;
    const std::string genesis_hash = genesis ? hash_text(*genesis) : std::string();

    EvmBlockCtx ctx;
    const uint64_t first = n >= RECENT_HASHES - 1 ? n - (RECENT_HASHES - 1) : 0;
    for (uint64_t h = first; h <= n; ++h) {
        auto hash = hash32(h == 0 ? genesis_hash : hash_text(blocks[h - 1]));
        if (!hash) return std::unexpected(hash.error());
        ctx.block_hashes.emplace(h, *hash);
    }
    ctx.parent_hash = ctx.block_hashes.at(n);
    ctx.number = n + 1;
    return ctx;
}

Hash EvmBlockCtx::prevrandao() const {
    evm::Bytes pre(PREVRANDAO_TAG.begin(), PREVRANDAO_TAG.end());
    pre.insert(pre.end(), parent_hash.begin(), parent_hash.end());
    return evm::keccak256(pre);
}

Address coinbase() {
    const auto h = evm::keccak256(bytes_of(COINBASE_TAG));
    Address a{};
    std::copy(h.begin() + 12, h.end(), a.begin());
    return a;
}

BlockInfo EvmBlockCtx::block_context() const {
    BlockInfo b;
    b.prevrandao = prevrandao();
    b.chain_id = EVM_CHAIN_ID;
    b.number = number;
    b.timestamp = number + EVM_TIME_ORIGIN;
    b.gas_limit = EVM_BLOCK_GAS_LIMIT;
    b.basefee = 1;
    b.coinbase = coinbase();
    return b;
}

}  // namespace kelvarin_core::evm_contract
