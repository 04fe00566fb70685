/*
 * Keeps a small chain in memory, finalises blocks on it with four validator wallets and mirrors it
 * to node0/chain.json after each successful commit. A chain starts either from a genesis built
 * here or from a home adopted from disk. Transactions are signed against the nonces and keys in
 * the committed state, then passed to commit, which advances that state for the next one. mu_
 * guards the chain during commits and state lookups; it is not recursive, so methods that combine
 * these calls must not hold it while making them.
 */
#include "support/resident_chain.hpp"

#include <fstream>
#include <stdexcept>

#include "kelvarin_core/bridge.hpp"
#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/genesis.hpp"
#include "kelvarin_core/store/atomic_file.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_span_relay/chain.hpp"
#include "kelvarin_span_relay/conf.hpp"

namespace bridge_testing {

namespace {

namespace core = kelvarin_core::core;
using CoreJson = kelvarin_core::json::Json;
using kelvarin_core::json::i128;

// The JSON form of a wallet that the signing functions take; the same document is written as
// validator.json, so adopt can load it back and sign with it.
CoreJson wallet_doc(const kelvarin_bridge_tools::wallet::Wallet& w) {
    CoreJson doc = CoreJson::object();
    doc.set("algorithm", w.algorithm);
    doc.set("public_key", w.public_key);
    doc.set("private_key", w.private_key);
    doc.set("address", w.address);
    return doc;
}

kelvarin_bridge_tools::Key seed(uint8_t tag) {
    kelvarin_bridge_tools::Key k{};
    k.fill(tag);
    return k;
}

}  // namespace

// Writes the validator files, network.json and node 0's chain. funder_ stays unset, since only the
// funder's address goes into the genesis; fund therefore needs an adopted home.
ResidentChain::ResidentChain(std::filesystem::path home, const kelvarin_bridge_tools::wallet::Wallet& funder,
                             std::optional<std::string> tx_format)
    : home_(std::move(home)), tx_format_(std::move(tx_format)) {
    std::vector<CoreJson> identities;
    for (uint8_t i = 0; i < 4; ++i) {
        // Fixed seeds, filled with 0xd0 for node0 up to 0xd3 for node3, give each validator its
        // own key.
        const auto w = kelvarin_bridge_tools::wallet::Wallet::from_demo_seed(seed(static_cast<uint8_t>(0xd0 + i)));
        validators_.push_back(wallet_doc(w));
        // The genesis receives only the public half of each validator; the private key stays in
        // validators_ and validator.json.
        CoreJson id = CoreJson::object();
        id.set("algorithm", w.algorithm);
        id.set("public_key", w.public_key);
        identities.push_back(std::move(id));
        std::filesystem::create_directories(home_ / ("node" + std::to_string(i)));
        std::ofstream(home_ / ("node" + std::to_string(i)) / "validator.json") << wallet_doc(w).canonical();
    }
    core::GenesisSettings settings;
    settings.native_symbol = "ZUQ";  // the bridge needs the validator registry of a ZUQ genesis
    settings.tx_format = tx_format_;
    auto chain = core::make_genesis_with_origin(funder.address, identities, core::RESEARCH_SUPPLY, settings);
    if (!chain) throw std::runtime_error(chain.error().message);
    chain_ = std::move(*chain);
    CoreJson network = CoreJson::object();
    network.set("genesis_hash", genesis());
    // An explicit null records that no format was chosen; adopt reads null or a missing entry back
    // as an empty optional, so slim() is false.
    network.set("tx_format", tx_format_ ? CoreJson(*tx_format_) : CoreJson(nullptr));
    std::ofstream(home_ / kelvarin_span_relay::NETWORK_FILE) << network.canonical();
    kelvarin_core::store::save_json_atomic(home_ / "node0" / "chain.json", chain_, false);
}

ResidentChain ResidentChain::adopt(std::filesystem::path home) {
    ResidentChain c;
    c.home_ = std::move(home);
    // Turns a failed read into an exception that names the path, so an incomplete home stops adopt
    // at the first file it cannot load.
    const auto load = [](const std::filesystem::path& p) {
        auto doc = kelvarin_core::store::read_json_file(p);
        if (!doc) throw std::runtime_error(p.string() + ": " + doc.error().message);
        return *doc;
    };
    for (int i = 0; i < 4; ++i) c.validators_.push_back(load(c.home_ / ("node" + std::to_string(i)) / "validator.json"));
    c.funder_ = load(c.home_ / "wallets" / "faucet.json");
    c.chain_ = load(c.home_ / "node0" / "chain.json");
    const CoreJson network = load(c.home_ / kelvarin_span_relay::NETWORK_FILE);
    if (const CoreJson* f = network.get("tx_format"); f && f->as_str()) c.tx_format_ = *f->as_str();
    return c;
}

std::expected<void, std::string> ResidentChain::fund(const std::string& address, i128 amount) {
    const std::string from = core::text_of(funder_, "address");
    const i128 next = nonce(from) + 1;
    // The last argument is true while the sender's key is not yet in the chain state, and turns
    // false once it is registered there.
    auto tx = slim() ? core::create_signed_tx_v2(funder_, address, amount, next, "transfer", CoreJson::object(), from,
                                                 nullptr, !key_registered(from))
                     : core::create_signed_tx(funder_, address, amount, next, "transfer", CoreJson::object(), from);
    if (!tx) return std::unexpected(tx.error().message);
    return commit({*tx});
}

std::string ResidentChain::genesis() const { return core::text_of(*chain_.get("genesis"), "hash"); }

// Only signs; nothing reaches the chain until commit. The nonce comes from committed state, so two
// calls for one wallet without a commit between them get the same number: from a stored 4, both
// carry 5.
CoreJson ResidentChain::sign(const kelvarin_bridge_tools::wallet::Wallet& w, std::string_view kind, i128 amount,
                             CoreJson policy, std::optional<std::string> recipient) {
    const std::string to = recipient.value_or(w.address);
    const i128 next = nonce(w.address) + 1;
    auto tx = slim() ? core::create_signed_tx_v2(wallet_doc(w), to, amount, next, kind, std::move(policy), w.address,
                                                 nullptr, !key_registered(w.address))
                     : core::create_signed_tx(wallet_doc(w), to, amount, next, kind, std::move(policy), w.address);
    if (!tx) throw std::runtime_error(tx.error().message);
    return *tx;
}

std::expected<void, std::string> ResidentChain::commit(const std::vector<CoreJson>& txs) {
    std::lock_guard lock(mu_);
    // No transactions means success without a block, and chain.json is left as it was.
    if (txs.empty()) return {};
    kelvarin_core::json::List list(txs.begin(), txs.end());
    kelvarin_core::json::List wallets(validators_.begin(), validators_.end());
    auto block = core::local_finalize(chain_, list, wallets);
    if (!block) return std::unexpected(block.error().message);
    // Finalising can succeed with fewer transactions than were given: if two go in and the block
    // holds one, 1 != 2 is reported as an error.
    if (block->get("transactions")->as_list()->size() != txs.size()) return std::unexpected(std::string("transaction refused"));
    if (auto saved = kelvarin_core::store::save_json_atomic(home_ / "node0" / "chain.json", chain_, false); !saved)
        return std::unexpected(saved.error().message);
    return {};
}

// The lock must already be in the committed state, because its record is looked up there without a
// check for absence.
CoreJson ResidentChain::attest(std::string_view action, const std::string& lock_id) {
    CoreJson record;
    {
        // The record is copied inside this scope so that mu_ is released before the signing below.
        std::lock_guard lock(mu_);
        record = *chain_.get("state")->get(kelvarin_span_relay::BRIDGE_LOCKS)->get(lock_id);
    }
    CoreJson attested = CoreJson::object();
    // Only these four fields are passed into the signed message, together with the genesis hash
    // and the action.
    for (const char* k : {"id", "owner", "dest_evm", "amount"}) attested.set(k, *record.get(k));
    const auto message = kelvarin_core::bridge::attestation_message(genesis(), action, attested);
    CoreJson list = CoreJson::list();
    for (size_t i = 0; i < 3; ++i) {
        const CoreJson& w = validators_[i];
        auto sig = kelvarin_core::crypto::sign(core::text_of(w, "algorithm"), core::text_of(w, "private_key"),
                                               kelvarin_core::crypto::as_bytes(*message));
        CoreJson entry = CoreJson::object();
        entry.set("algorithm", *w.get("algorithm"));
        entry.set("public_key", *w.get("public_key"));
        entry.set("signature", *sig);
        list.as_list_mut()->push_back(std::move(entry));
    }
    return list;
}

// The order matters: the lock is committed first, because attest reads its record from the state
// and the mint needs the next nonce. If the holder's stored nonce is 4, the lock carries 5 and the
// mint 6.
std::string ResidentChain::lock(const kelvarin_bridge_tools::wallet::Wallet& holder, i128 amount, bool minted) {
    CoreJson policy = CoreJson::object();
    policy.set("dest_evm", kelvarin_span_relay::gateway_evm_address());
    const CoreJson lock_tx = sign(holder, "bridge_lock", amount, std::move(policy));
    // Taken from the signed transaction itself, so the id matches the nonce that the lock is
    // committed with.
    const std::string id = kelvarin_core::bridge::lock_id_for(genesis(), holder.address, *lock_tx.get("nonce")->as_int());
    if (auto ok = commit({lock_tx}); !ok) throw std::runtime_error("bridge_lock: " + ok.error());
    if (minted) {
        CoreJson mint = CoreJson::object();
        mint.set("lock_id", id);
        mint.set("attestations", attest("mint", id));
        if (auto ok = commit({sign(holder, "bridge_mint", amount, std::move(mint))}); !ok)
            throw std::runtime_error("bridge_mint: " + ok.error());
    }
    return id;
}

// The last nonce used by the address, or 0 when the state has none, so a new wallet's first
// transaction carries 1.
i128 ResidentChain::nonce(const std::string& address) {
    std::lock_guard lock(mu_);
    const CoreJson* nonces = chain_.get("state")->get(core::K_NONCES);
    const CoreJson* n = nonces ? nonces->get(address) : nullptr;
    return n && n->as_int() ? *n->as_int() : 0;
}

bool ResidentChain::key_registered(const std::string& address) {
    std::lock_guard lock(mu_);
    const CoreJson* keys = chain_.get("state")->get(core::K_KEYS);
    return keys && keys->get(address);
}

// Lists the lock records without their map keys; a state with no locks yet still gives
// recent_locks as an empty array.
kelvarin_core::json::GenericJson ResidentChain::locks_listing() {
    std::lock_guard lock(mu_);
    kelvarin_core::json::GenericJson list(kelvarin_core::json::GenericJson::Array{});
    if (const CoreJson* locks = chain_.get("state")->get(kelvarin_span_relay::BRIDGE_LOCKS); locks && locks->is_object())
        for (const auto& [id, record] : *locks->as_object()) list.as_array_mut()->push_back(*record.to_generic());
    kelvarin_core::json::GenericJson out = kelvarin_core::json::GenericJson::object();
    out.insert("recent_locks", std::move(list));
    return out;
}

}  // namespace bridge_testing
