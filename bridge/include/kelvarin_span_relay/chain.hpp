#pragma once
// How the bridge services see the chain: its bridge locks (explorer), accounts and submissions
// (dashboard), and the gate every bridge intent passes before either service acts on it.
#include <string>
#include <vector>

#include "kelvarin_core/json.hpp"
#include "kelvarin_span_relay/conf.hpp"
#include "kelvarin_span_relay/http.hpp"

namespace kelvarin_span_relay {

inline constexpr i128 MAX_INTENT_AMOUNT = 100'000'000;
inline constexpr std::string_view ERR_INTENT_MALFORMED = "malformed bridge intent";
inline constexpr std::string_view ERR_INTENT_DEST = "intent is not for Solana devnet";
inline constexpr std::string_view ERR_INTENT_AMOUNT = "invalid intent amount";
inline constexpr std::string_view ERR_INTENT_GENESIS = "invalid genesis hash";
inline constexpr std::string_view ERR_INTENT_FOREIGN = "intent genesis is not the resident chain";
inline constexpr std::string_view ERR_INTENT_LOCK = "invalid lock id";
inline constexpr std::string_view ERR_INTENT_OWNER_TYPE = "invalid intent owner";
inline constexpr std::string_view ERR_INTENT_DEST_ADDRESS = "invalid dest address";
inline constexpr std::string_view ERR_INTENT_DEST_MINT = "invalid dest mint";
inline constexpr std::string_view ERR_INTENT_MINT = "intent mint is not the zEDI mint";
inline constexpr std::string_view ERR_INTENT_AUTH = "malformed intent auth";
inline constexpr std::string_view ERR_INTENT_KEY = "invalid sender/public key";
inline constexpr std::string_view ERR_INTENT_SIGNER = "intent signer is not the stated owner";
inline constexpr std::string_view ERR_INTENT_SIGNATURE = "invalid intent signature";
inline constexpr std::string_view ERR_NOT_ON_CHAIN = "lock is not on the resident chain";
// The chain state's map of bridge locks.
inline constexpr std::string_view BRIDGE_LOCKS = "bridge_locks";

struct Lock {
    std::string id;
    std::string owner;
    std::string dest_evm;
    i128 amount = 0;
    std::string status;
    i128 height = 0;
};

Lock lock_from_value(const Json& value);
const Lock* find_lock(const std::vector<Lock>& locks, std::string_view id);

Text<std::vector<Lock>> fetch_locks(const Conf& conf);
Text<Json> fetch_account(const Conf& conf, std::string_view address);
Text<Json> submit_tx(const Conf& conf, const kelvarin_core::json::Json& tx);
// The lock as node 0's chain (<home>/node0) holds it, once the whole chain has been replayed and
// its certificates checked and its genesis is the resident one: the services' own reading of the
// chain, where the explorer's list is only a hint.
Text<Lock> verified_chain_lock(const Conf& conf, std::string_view lock_id);
// Checks the intent against the resident chain and the wrapped-token mint of the settings.
Text<IntentRec> verify_intent(const Conf& conf, const Json& intent);

}  // namespace kelvarin_span_relay
