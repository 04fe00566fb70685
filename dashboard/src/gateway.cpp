// The devnet relay: each relayed transaction or faucet claim becomes a block of its own.
#include "kelvarin_dashboard/gateway.hpp"

#include <array>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "kelvarin_core/core.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_node/admission.hpp"
#include "kelvarin_node/coordinator/coordinator.hpp"
#include "kelvarin_node/wallet.hpp"

namespace kelvarin_dashboard {

namespace {

using Fail = std::unexpected<std::string>;
namespace coord = kelvarin_node::coordinator;

// The kinds an outside caller may relay. "evm_fund" is not among them: the faucet creates it
// itself and calls finalize directly.
constexpr std::array<std::string_view, 13> kAllowlist = {
    "transfer",           "stake",       "unstake",     "withdraw_stake", "delegate",
    "undelegate",         "withdraw_delegated", "claim_staking_rewards", "distribute_staking_rewards",
    "bridge_lock",        "bridge_mint", "bridge_burn", "bridge_release"};

std::string str_or_empty(const Json& v, std::string_view key) { return get_str(v, key).value_or(""); }

// Returns a shared null value for a missing key, so lookups can be chained without a test at each
// level. The reference is good as long as v is.
const Json& member(const Json& v, std::string_view key) {
    static const Json none;
    const Json* m = v.get(key);
    return m ? *m : none;
}

bool lower_hex40(std::string_view s) {
    if (s.size() != 40) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

bool relay_allows(std::string_view kind) {
    for (auto k : kAllowlist)
        if (k == kind) return true;
    return false;
}

// Defined here, where the full Coordinator type is included, because the owning pointer needs it
// for deletion.
Gateway::~Gateway() = default;

// Opens the relay on a node's home directory. Each requirement returns its own error, and the
// members are filled in at the end, so a caller never receives a half-built gateway.
std::expected<std::unique_ptr<Gateway>, std::string> Gateway::create(const std::filesystem::path& home,
                                                                     bool faucet_enabled) {
    std::ifstream in(home / "network.json", std::ios::binary);
    if (!in) return Fail(std::error_code(errno, std::generic_category()).message());
    std::stringstream ss;
    ss << in.rdbuf();
    auto network = Json::parse(ss.str());
    if (!network) return Fail(network.error().message);
    // All three values must match; a missing one compares unequal and is refused as well.
    if (get_str(*network, "native_symbol") != "ZUQ" || get_str(*network, "consensus") != "bft-lab" ||
        get_str(*network, "transport") != "mtls")
        return Fail(std::string(kNotDevnet));
    // Only a literal true is refused; an absent field passes.
    if (const Json* enc = network->get("encrypted_keys"); enc && *enc == Json(true)) return Fail(std::string(kEncryptedKeys));
    auto coordinator = coord::Coordinator::open(home);
    if (!coordinator) return Fail(coordinator.error().message);

    std::unique_ptr<Gateway> g(new Gateway());
    if (faucet_enabled) {
        const auto path = home / kFaucetDbFile;
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return Fail(ec.message());
        // This connection just sets up the tables and closes at the end of the block. The ledger
        // later opens its own for each operation and expects the tables to exist.
        auto db = FaucetQuota::connect(path);
        if (!db) return Fail(db.error());
        if (auto r = FaucetQuota::create_schema(db->get()); !r) return Fail(r.error());
        g->faucet_.emplace(path, 3, 60);
    }
    g->network_ = std::move(*network);
    g->coordinator_ = std::make_unique<coord::Coordinator>(std::move(*coordinator));
    g->home_ = home;
    g->faucet_enabled_ = faucet_enabled;
    return g;
}

uint16_t Gateway::base_port() const {
    const Json* b = network_.get("base_port");
    if (!b || !b->as_int()) return 0;
    // Keeps the low 16 bits, so 70000 would come out as 4464. A missing or non-integer value gives
    // 0.
    return uint16_t(uint64_t(*b->as_int()) & 0xFFFF);
}

// Besides the coordinator's own verification, the chain has to carry the genesis hash named in
// network.json, so a valid chain of another network is refused.
std::expected<Json, std::string> Gateway::read_chain() {
    auto chain = coordinator_->verified_chain();
    if (!chain) return Fail(chain.error().message);
    if (str_or_empty(member(*chain, "genesis"), "hash") != str_or_empty(network_, "genesis_hash"))
        return Fail(std::string(kUntrustedChain));
    return std::move(*chain);
}

// Puts the one transaction into a block and reports it. The caller must hold mu_, so that no other
// relay from this object moves the chain on after it was read.
std::expected<Value, std::string> Gateway::finalize(const Json& tx) {
    coord::PhaseTimings timings;
    auto result = coordinator_->finalize_bft(List{tx}, timings, std::nullopt, std::nullopt);
    if (!result) return Fail(result.error().message);
    // A result without a confirmed quorum counts as a failure even though the call itself
    // succeeded. claim_locked handles that case as uncertain, not as unpaid.
    if (const Json* q = result->get("quorum_committed"); !q || *q != Json(true))
        return Fail(std::string(kQuorumNotConfirmed));
    Value answer = Value::object();
    const Json* h = result->get("height");
    answer.insert("height", h && h->as_int() ? j2v(*h) : Value(uint64_t(0)));
    // Takes "hash" first, then "block_hash", and an empty string when neither is there.
    std::string hash = get_str(*result, "hash").value_or(get_str(*result, "block_hash").value_or(""));
    answer.insert("block_hash", std::move(hash));
    answer.insert("tx_hash", kelvarin_core::json::digest(tx));
    answer.insert("quorum_committed", true);
    return answer;
}

// Tries the transaction on a local copy of the state before it reaches the coordinator, so one
// that cannot apply costs no block. Shape and kind are tested first, without the lock or a chain
// read.
std::expected<Value, std::string> Gateway::submit(const Json& tx) {
    const auto kind = get_str(tx, "kind");
    if (!tx.is_object() || !kind || !relay_allows(*kind)) return Fail(std::string(kNotAllowlisted));
    // Held from the chain read to the finished block, so the state that was checked is the one the
    // block builds on, as far as this object's own relays go.
    std::lock_guard lock(mu_);
    auto chain = read_chain();
    if (!chain) return Fail(chain.error());
    Json state = state_of(*chain);
    if (!state.get("registry")) return Fail(std::string(kNeedResearchGenesis));
    // A limiter of its own with an allowance no single call can exhaust: the relay's pace is the lock.
    kelvarin_node::admission::SenderRateLimiter limiter(1e15 / 60.0, 1e15);
    if (auto r = kelvarin_node::admission::precheck_tx_inner(state, tx, limiter, std::nullopt, true, nullptr); !r)
        return Fail(r.error().message);
    const Json* blocks = chain->get("blocks");
    // The height the new block would have: 5 existing blocks give 6, and an empty list gives 1.
    const i128 height = i128(blocks && blocks->as_list() ? blocks->as_list()->size() : 0) + 1;
    // Changes only the local state, which is dropped on return; the lasting change comes from
    // finalize.
    if (auto r = kelvarin_core::core::apply_tx(state, tx, height, str_or_empty(member(*chain, "genesis"), "hash")); !r)
        return Fail(r.error().message);
    return finalize(tx);
}

std::expected<Value, std::string> Gateway::claim(const std::string& address, const std::string& client_ip) {
    if (!faucet_enabled()) return Fail(std::string(kFaucetOff));
    if (address.size() != 45 || !address.starts_with("kelv1") || !lower_hex40(std::string_view(address).substr(5)))
        return Fail(std::string(kBadRecipient));
    std::lock_guard lock(mu_);
    return claim_locked(address, client_ip, std::nullopt);
}

// Letters are lowered first, so a mixed-case address and its lowercase form are one recipient. The
// length is 2 for "0x" plus 40 digits, and the all-zero address is refused.
std::expected<Value, std::string> Gateway::claim_evm(const std::string& evm_address, const std::string& client_ip) {
    if (!faucet_enabled()) return Fail(std::string(kFaucetOff));
    std::string lower = evm_address;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (lower.size() != 42 || !lower.starts_with("0x") || !lower_hex40(std::string_view(lower).substr(2)) ||
        lower == "0x" + std::string(40, '0'))
        return Fail(std::string(kBadEvmRecipient));
    // "0xab…" becomes "kelv1ab…", 45 characters, the form the ledger accepts. A native claim with
    // the same 40 digits shares this key, so the two kinds cannot both be paid within the waiting
    // time.
    const std::string key = "kelv1" + lower.substr(2);
    std::lock_guard lock(mu_);
    return claim_locked(key, client_ip, lower);
}

// The caller holds mu_. The order is reserve, load the wallet, sign, finalize, settle, and each
// failure after the reservation has to go through one of the two helpers below, or the address
// stays held as "reserved".
std::expected<Value, std::string> Gateway::claim_locked(const std::string& key, const std::string& client_ip,
                                                        std::optional<std::string> evm_address) {
    auto chain = read_chain();
    if (!chain) return Fail(chain.error());
    const std::string operator_address = str_or_empty(member(*chain, "origin"), "initial_address");
    // Not applied to EVM claims, where the operator is the recipient on purpose.
    if (!evm_address && key == operator_address) return Fail(std::string(kFaucetToOperator));
    const Json& genesis_doc = member(*chain, "genesis");
    const std::string genesis = str_or_empty(genesis_doc, "hash");
    // Committed before anything is sent. If the process stops midway, the row remains and blocks a
    // second payout.
    if (auto r = faucet_->reserve(genesis, key, client_ip); !r) return Fail(r.error());

    // For failures once the transaction was handed over: it may have gone through all the same, so
    // the claim is kept for review instead of being opened for a retry.
    auto fail_uncertain = [&](std::string text) -> std::expected<Value, std::string> {
        faucet_->uncertain(genesis, key);
        return Fail(std::move(text));
    };
    // Nothing has been sent yet: the reservation is given back, so the address is not held.
    auto fail_unpaid = [&](std::string text) -> std::expected<Value, std::string> {
        faucet_->released(genesis, key);
        return Fail(std::move(text));
    };
    auto wallet = kelvarin_node::wallet::load_wallet(home_ / coord::FAUCET_FILE);
    if (!wallet) {
        // The detail goes to the log, and the caller gets a fixed text.
        std::cerr << "faucet: " << wallet.error() << "\n";
        return fail_unpaid(std::string(kFaucetWalletUnavailable));
    }
    // The wallet must belong to the chain's initial address, since the nonce and key lookups below
    // use that address.
    if (get_str(*wallet, "address") != operator_address) return fail_unpaid(std::string(kBadOperator));

    const Json state = state_of(*chain);
    const Json* nonce = map_of(state, "nonces").contains(operator_address) ? &map_of(state, "nonces").at(operator_address) : nullptr;
    // One above the stored nonce: 7 gives 8, and an operator with no entry starts at 1.
    const i128 next_nonce = nonce && nonce->as_int() ? *nonce->as_int() + 1 : 1;
    const bool v2 = get_str(genesis_doc, "tx_format") == "slim-v2";
    const bool key_known = map_of(state, "keys").contains(operator_address);
    Json policy = Json::object();
    std::string recipient = key;
    std::string kind = "transfer";
    // An EVM claim is addressed to the operator itself, and the real target travels in the policy.
    if (evm_address) {
        policy.as_object_mut()->emplace("evm_address", Json(*evm_address));
        recipient = operator_address;
        kind = "evm_fund";
    }
    auto tx = v2 ? kelvarin_core::core::create_signed_tx_v2(*wallet, recipient, kFaucetAmount, next_nonce, kind,
                                                            std::move(policy), std::nullopt, nullptr, !key_known)
                 : kelvarin_core::core::create_signed_tx(*wallet, recipient, kFaucetAmount, next_nonce, kind,
                                                         std::move(policy));
    // Signing failed before anything was sent, so the reservation can be given back.
    if (!tx) return fail_unpaid(tx.error().message);
    auto answer = finalize(*tx);
    if (!answer) return fail_uncertain(answer.error());
    // A ledger failure here is only logged; the payment is final and the answer stands.
    faucet_->completed(genesis, key, *answer->get("tx_hash")->as_string());
    return answer;
}

}  // namespace kelvarin_dashboard
