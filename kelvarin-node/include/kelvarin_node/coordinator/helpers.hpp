#pragma once
// Free helpers of the coordinator: the thread-per-validator fan-out, accessors over chain
// documents and the signed authorisation object the coordinator attaches to its requests.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin_core/crypto.hpp"
#include "kelvarin_node/coordinator/channel.hpp"
#include "kelvarin_node/coordinator/peers.hpp"

namespace kelvarin_node::coordinator {

using kelvarin_core::json::u128;

// A fan-out reply: the port asked and its JSON answer or the request's rejection.
using FanOutReply = std::pair<uint16_t, Result<Json>>;
using FanOutReceiver = Receiver<FanOutReply>;

// The reply put in place of a port whose request thread could not be started.
inline constexpr std::string_view E_THREAD_START = "request thread could not be started";
// The reply for a validator that still has many earlier requests open (it is not answering).
inline constexpr std::string_view E_TOO_MANY_OPEN = "earlier requests still open";

// POSTs the body's canonical text (written once) to `path` on every port, one detached thread
// each, and returns at once; each thread sends exactly one reply, in completion order.
FanOutReceiver fan_out(const PeerClient& peer, const std::vector<uint16_t>& ports, std::string_view path,
                       const Json& body);
// The same with the body's text already written, shared by the threads.
FanOutReceiver fan_out_text(const PeerClient& peer, const std::vector<uint16_t>& ports, std::string_view path,
                            std::shared_ptr<const std::string> bytes);
// True when the validator itself replied: a JSON answer or an HTTP refusal, not a transport
// failure.
bool is_answer(const Result<Json>& reply);
// The same for a GET of `path`: the requests run in the background, so a reader can stop
// waiting for a validator that does not answer.
FanOutReceiver fan_out_get(const PeerClient& peer, const std::vector<uint16_t>& ports, std::string_view path);

// Number of blocks (the genesis is not counted).
u128 chain_height(const Json& chain);
// A copy of genesis.validator_set, or an empty list.
List validator_set(const Json& chain);
// True when the wallet's address is the chain's `origin`.`initial_address` (two absent
// addresses count as equal): the wallet may propose blocks to the validators.
bool signs_for_origin(const Json& chain, const Json& wallet);
// The document of a shared chain for changing in place: moved out when this was the last
// handle (the documents are created non-const, so moving out is sound), else copied.
Json take_chain(std::shared_ptr<const Json> chain);
// Drops the blocks from index `height` on (when there are that many) and sets `state`.
void truncate_chain(Json& chain, u128 height, Json state);
// Appends a certified block that this coordinator executed itself on the chain's head and puts
// the post-state of that execution in place; the replaced state is moved to `previous_state`
// when given. The votes were checked as they came in, so nothing is executed again.
void append_own_block(Json& chain, Json block, Json post_state, Json* previous_state);
Reject reject(std::string_view message);
std::optional<std::string> get_str(const Json& value, std::string_view key);
// Inserts or replaces an object member; a non-object is left unchanged.
void set_key(Json& object, std::string_view key, Json value);
// The last block's hash, else the genesis hash, else "".
std::string chain_tip(const Json& chain);
// The wallet's signature over the message (absent members passed as "").
Result<std::string> sign_with(const Json& wallet, kelvarin_core::crypto::ByteView message);
// The first `limit` characters (not bytes) of a UTF-8 text.
std::string first_chars(std::string_view text, size_t limit);
// The texts joined with the separator.
std::string join(const std::vector<std::string>& texts, std::string_view separator);
// {algorithm, public_key, signature} of the wallet and the signature.
Json auth_json(const Json& wallet, std::string_view signature);

}  // namespace kelvarin_node::coordinator
