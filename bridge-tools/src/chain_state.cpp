// The chain state view and the gateway address.
#include "kelvarin_bridge_tools/chain_state.hpp"

#include <limits>

namespace kelvarin_bridge_tools::chain_state {

namespace {

using kelvarin_core::json::GenericJson;

std::optional<int64_t> as_i64(const GenericJson* v) {
    if (!v) return std::nullopt;
    if (const auto* i = std::get_if<int64_t>(&v->variant())) return *i;
    if (const auto* u = std::get_if<uint64_t>(&v->variant());
        u && *u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(*u);
    return std::nullopt;
}

const std::string* str(const GenericJson& obj, std::string_view name) {
    const GenericJson* v = obj.get(name);
    return v ? v->as_string() : nullptr;
}

}  // namespace

Result<ChainStateView> ChainStateView::from_state_json(const GenericJson& state) {
    ChainStateView view;
    if (const GenericJson* reg = state.get("registry"); reg && reg->is_object()) {
        for (const auto& [address, member] : *reg->as_object()) {
            const std::string* algorithm = str(member, "algorithm");
            if (!algorithm) return fail(std::string(ERR_REGISTRY_ALGORITHM));
            const std::string* public_key = str(member, "public_key");
            if (!public_key) return fail(std::string(ERR_REGISTRY_PUBLIC_KEY));
            view.registry.push_back({address, *algorithm, *public_key});
        }
    }
    if (const GenericJson* locks = state.get("bridge_locks"); locks && locks->is_object()) {
        for (const auto& [key, entry] : *locks->as_object()) {
            BridgeLock lock;
            const auto amount = as_i64(entry.get("amount"));
            if (!amount) return fail(std::string(ERR_LOCK_AMOUNT));
            lock.amount = *amount;
            const std::string* id = str(entry, "id");
            lock.id = id ? *id : key;
            const std::string* owner = str(entry, "owner");
            if (!owner) return fail(std::string(ERR_LOCK_OWNER));
            lock.owner = *owner;
            const std::string* dest = str(entry, "dest_evm");
            if (!dest) return fail(std::string(ERR_LOCK_DEST));
            lock.dest_evm = *dest;
            const std::string* status = str(entry, "status");
            if (!status) return fail(std::string(ERR_LOCK_STATUS));
            lock.status = *status;
            if (const auto height = as_i64(entry.get("height"))) lock.height = *height;
            view.locks.emplace_back(key, std::move(lock));
        }
    }
    if (const GenericJson* g = state.get("genesis_hash"); g && g->is_string()) view.genesis_hash = *g->as_string();
    return view;
}

void ChainStateView::set_lock(BridgeLock lock) {
    for (auto& [key, existing] : locks)
        if (key == lock.id) {
            existing = std::move(lock);
            return;
        }
    std::string key = lock.id;
    locks.emplace_back(std::move(key), std::move(lock));
}

const BridgeLock* ChainStateView::lock(std::string_view key) const {
    for (const auto& [k, l] : locks)
        if (k == key) return &l;
    return nullptr;
}

std::string gateway_evm_address(std::string_view name) { return kelvarin_core::bridge::gateway_evm_address(name); }

std::string solana_gateway_evm_address() { return gateway_evm_address(SOLANA_GATEWAY_NAME); }

}  // namespace kelvarin_bridge_tools::chain_state
