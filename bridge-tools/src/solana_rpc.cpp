// Typed calls of the cluster's JSON-RPC API.
#include "kelvarin_bridge_tools/solana_rpc.hpp"

#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_bridge_tools/base64.hpp"

namespace kelvarin_bridge_tools::solana_rpc {

namespace {

using Members = Value::Members;
using Array = Value::Array;

Value options(std::initializer_list<std::pair<const char*, Value>> members) {
    Value out = Value::object();
    for (const auto& [k, v] : members) out.insert(k, v);
    return out;
}

std::unexpected<BridgeError> malformed() { return fail(std::string(ERR_MALFORMED)); }

// A JSON number in its non-negative integer form.
std::optional<uint64_t> unsigned_of(const Value* v) {
    if (!v) return std::nullopt;
    if (const auto* u = std::get_if<uint64_t>(&v->variant())) return *u;
    if (const auto* i = std::get_if<int64_t>(&v->variant()); i && *i >= 0) return static_cast<uint64_t>(*i);
    return std::nullopt;
}

// The first element of an array when it is a standard base64 string.
std::optional<Bytes> base64_first(const Value* v) {
    const Array* a = v ? v->as_array() : nullptr;
    if (!a || a->empty() || !a->front().is_string()) return std::nullopt;
    return base64::decode(*a->front().as_string());
}

}  // namespace

Result<SolanaRPC> SolanaRPC::make(std::string endpoint, std::shared_ptr<transport::Transport> transport) {
    if (auto ok = jsonrpc::check_endpoint(endpoint); !ok) return std::unexpected(ok.error());
    return SolanaRPC(std::move(endpoint), std::move(transport));
}

Result<Value> SolanaRPC::call(std::string_view method, Value params) {
    const uint64_t id = ++next_id_;
    auto result = jsonrpc::rpc_call(*transport_, endpoint_, id, method, params, MAX_REPLY_BYTES, LABEL, TIMEOUT_SECS);
    if (!result) return fail(result.error());
    return std::move(*result);
}

Result<uint64_t> SolanaRPC::get_balance(const Key& pubkey) {
    auto r = call("getBalance", Value(Array{Value(base58::b58encode(pubkey)), options({{"commitment", "confirmed"}})}));
    if (!r) return std::unexpected(r.error());
    const auto lamports = unsigned_of(r->get("value"));
    if (!r->is_object() || !lamports) return malformed();
    return *lamports;
}

Result<std::optional<TransactionInfo>> SolanaRPC::get_transaction(std::string_view signature) {
    auto r = call("getTransaction",
                  Value(Array{Value(std::string(signature)),
                              options({{"encoding", "base64"},
                                       {"commitment", "confirmed"},
                                       {"maxSupportedTransactionVersion", Value(uint64_t{0})}})}));
    if (!r) return std::unexpected(r.error());
    if (r->is_null()) return std::optional<TransactionInfo>{};
    if (!r->is_object()) return malformed();
    auto raw = base64_first(r->get("transaction"));
    if (!raw) return malformed();
    auto parsed = solana::parse_transaction(*raw);
    if (!parsed) return std::unexpected(parsed.error());
    TransactionInfo info;
    info.raw = std::move(*raw);
    info.parsed = std::move(*parsed);
    if (const Value* meta = r->get("meta"); meta && meta->is_object())
        if (const Value* err = meta->get("err")) info.err = *err;
    info.slot = unsigned_of(r->get("slot")).value_or(0);
    return std::optional<TransactionInfo>(std::move(info));
}

Result<std::optional<AccountInfo>> SolanaRPC::get_account_info(const Key& pubkey) {
    auto r = call("getAccountInfo", Value(Array{Value(base58::b58encode(pubkey)),
                                                options({{"encoding", "base64"}, {"commitment", "confirmed"}})}));
    if (!r) return std::unexpected(r.error());
    if (!r->is_object()) return malformed();
    const Value* value = r->get("value");
    if (!value || value->is_null()) return std::optional<AccountInfo>{};
    if (!value->is_object()) return malformed();
    auto data = base64_first(value->get("data"));
    if (!data) return malformed();
    const Value* owner = value->get("owner");
    if (!owner || !owner->is_string()) return malformed();
    auto owner_key = base58::b58decode_pubkey(*owner->as_string());
    if (!owner_key) return std::unexpected(owner_key.error());
    AccountInfo info;
    info.data = std::move(*data);
    info.owner = *owner_key;
    info.lamports = unsigned_of(value->get("lamports")).value_or(0);
    if (const Value* ex = value->get("executable"))
        if (const auto* b = std::get_if<bool>(&ex->variant())) info.executable = *b;
    return std::optional<AccountInfo>(std::move(info));
}

Result<std::string> SolanaRPC::send_transaction(ByteView transaction) {
    auto r = call("sendTransaction",
                  Value(Array{Value(base64::encode(transaction)),
                              options({{"encoding", "base64"},
                                       {"skipPreflight", Value(false)},
                                       {"preflightCommitment", "confirmed"}})}));
    if (!r) return std::unexpected(r.error());
    if (!r->is_string()) return malformed();
    return *r->as_string();
}

Result<Key> SolanaRPC::get_latest_blockhash() {
    auto r = call("getLatestBlockhash", Value(Array{options({{"commitment", "finalized"}})}));
    if (!r) return std::unexpected(r.error());
    const Value* value = r->is_object() ? r->get("value") : nullptr;
    const Value* hash = value && value->is_object() ? value->get("blockhash") : nullptr;
    if (!hash || !hash->is_string()) return malformed();
    return base58::b58decode_pubkey(*hash->as_string());
}

Result<std::optional<Value>> SolanaRPC::get_signature_status(std::string_view signature) {
    auto r = call("getSignatureStatuses", Value(Array{Value(Array{Value(std::string(signature))})}));
    if (!r) return std::unexpected(r.error());
    const Value* value = r->is_object() ? r->get("value") : nullptr;
    const Array* list = value ? value->as_array() : nullptr;
    if (!list || list->empty() || list->front().is_null()) return std::optional<Value>{};
    return std::optional<Value>(list->front());
}

Result<uint64_t> SolanaRPC::get_minimum_balance_for_rent_exemption(uint64_t size) {
    auto r = call("getMinimumBalanceForRentExemption", Value(Array{Value(size)}));
    if (!r) return std::unexpected(r.error());
    const auto lamports = unsigned_of(&*r);
    if (!lamports) return malformed();
    return *lamports;
}

}  // namespace kelvarin_bridge_tools::solana_rpc
