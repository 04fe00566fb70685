// The method table: fixed answers, block and transaction lookups, state queries and EVM calls,
// raw transaction submission, the gateway's own status methods, receipts and logs.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "kelvarin_core/core.hpp"
#include "kelvarin_core/evm_contract.hpp"
#include "kelvarin_core/utf8.hpp"
#include "kelvarin_evm_rpc/evm_rpc.hpp"

namespace kelvarin_evm_rpc::evm_rpc {

namespace ec = kelvarin_core::evm_contract;

namespace {

using Unexpected = std::unexpected<RpcError>;

// Returning the bare std::unexpected lets one helper serve functions with different result types,
// since it converts to any std::expected whose error is RpcError.
Unexpected fail(int64_t code, std::string message) { return Unexpected(RpcError{code, std::move(message), std::nullopt}); }
Unexpected bad_param(std::string message) { return fail(-32602, std::move(message)); }

using Clock = std::chrono::steady_clock;

// The answer to a heavy request stopped at its deadline.
Unexpected over_budget(std::chrono::milliseconds budget, std::string_view what, std::string_view hint = "") {
    // "%g" drops trailing zeros: 2500 ms reads "2.5" and 5000 ms reads "5".
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", double(budget.count()) / 1000.0);
    return fail(WORK_BUDGET_CODE, std::string(what) + " exceeded the work budget of " + secs + " s" + std::string(hint));
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The bytes are big-endian, so the first 24 hold everything above 64 bits. Any of them being
// nonzero gives the largest value instead of a truncated one, which keeps an absurd height beyond
// the head and lets an absurd gas amount fall to the cap.
uint64_t saturate64(const U256& v) {
    for (size_t i = 0; i < 24; ++i)
        if (v.be[i]) return UINT64_MAX;
    uint64_t x = 0;
    for (size_t i = 24; i < 32; ++i) x = (x << 8) | v.be[i];
    return x;
}

// Positional parameter i, or nullptr when `params` is not an array that long.
const GenericJson* param(const GenericJson& params, size_t i) {
    const auto* a = params.as_array();
    return a && a->size() > i ? &(*a)[i] : nullptr;
}

// The same, with a JSON null counting as absent.
const GenericJson* param_nn(const GenericJson& params, size_t i) {
    const GenericJson* p = param(params, i);
    return p && p->is_null() ? nullptr : p;
}

// The null value is static so that the returned reference stays valid after the call. Otherwise
// the reference borrows from s and holds only while the caller keeps the lock or the snapshot.
const Json& state_of(const Shared& s) {
    static const Json null_state;
    return s.state ? *s.state : null_state;
}

// The EVM context of the block after the head, from the hashes of the newest 256 followed blocks
// (the genesis counting as height 0).
std::expected<ec::EvmBlockCtx, RpcError> block_ctx(const Shared& s) {
    ec::EvmBlockCtx ctx;
    const uint64_t n = s.head();
    // Head 1000 gives heights 745 to 1000, which is 256 hashes; head 10 gives 0 to 10. The test on
    // n keeps the subtraction from wrapping on a short chain, and the size bound ends the loop
    // when fewer blocks are loaded.
    for (uint64_t h = n >= 255 ? n - 255 : 0; h <= n && h < s.blocks.size(); ++h) {
        // Block hashes are stored with a two-character prefix, which hash32 is not given.
        auto hash = ec::hash32(std::string_view(s.blocks[h].hash).substr(2));
        if (!hash) return fail(-32000, hash.error().message);
        ctx.block_hashes.emplace(h, *hash);
    }
    // With no blocks loaded the loop adds nothing, and this check is what makes the at() below
    // certain to succeed.
    if (!ctx.block_hashes.contains(n)) return fail(-32000, "chain not loaded yet");
    ctx.parent_hash = ctx.block_hashes.at(n);
    ctx.number = n + 1;
    return ctx;
}

// A missing, non-integer or negative entry gives nullopt, which the callers turn into zero, as for
// an account that has no record.
std::optional<unsigned __int128> int_at(const Json* v) {
    if (!v || !v->is_int() || *v->as_int() < 0) return std::nullopt;
    return (unsigned __int128)*v->as_int();
}

std::string hash_text(const kelvarin_evm::SignedTx& tx) { return ec::hex_b256(tx.hash); }

// The indexed transaction at (height, index); nullptr should a position not exist, which a
// verified chain (heights 1, 2, 3, ...) never gives, so that a bad record cannot be read past.
std::pair<const BlockInfo*, const EvmTx*> indexed(const Shared& s, std::pair<uint64_t, size_t> at) {
    if (at.first >= s.blocks.size() || at.second >= s.blocks[at.first].evm_txs.size()) return {nullptr, nullptr};
    const BlockInfo& b = s.blocks[at.first];
    return {&b, &b.evm_txs[at.second]};
}

// Only the head's state is held, so any other height is refused, later ones included. The answer
// is a reference wrapper because std::expected cannot hold a plain reference; it borrows from s
// and must not outlive it.
std::expected<std::reference_wrapper<const Json>, RpcError> state_at(const Shared& s, const GenericJson* block) {
    auto h = block_number(s, block);
    if (!h) return std::unexpected(h.error());
    if (*h != s.head())
        return fail(-32000, "historical state not available (block " + std::to_string(*h) +
                                "; this RPC serves the latest state, head " + std::to_string(s.head()) + ")");
    return std::cref(state_of(s));
}

// Optional fields keep "not given" apart from a real value: no `to` differs from the zero address,
// and no gas differs from zero gas. An absent `from` does become the zero address.
struct CallArgs {
    Address from{};
    std::optional<Address> to;
    Bytes data;
    U256 value;
    std::optional<uint64_t> gas;
};

std::expected<CallArgs, RpcError> call_args(const GenericJson* v) {
    if (!v || !v->is_object()) return bad_param("call object required");
    CallArgs a;
    if (const GenericJson* f = v->get("from"); f && !f->is_null()) {
        auto x = parse_addr(f);
        if (!x) return std::unexpected(x.error());
        a.from = *x;
    }
    if (const GenericJson* t = v->get("to"); t && !t->is_null()) {
        auto x = parse_addr(t);
        if (!x) return std::unexpected(x.error());
        a.to = *x;
    }
    // "input" wins when both names are present; "data" is looked at only if "input" is absent or
    // null.
    const GenericJson* d = v->get("input");
    if (!d || d->is_null()) d = v->get("data");
    if (d && d->is_string()) {
        auto bytes = data_hex(*d->as_string());
        if (!bytes) return bad_param("bad hex data");
        a.data = std::move(*bytes);
    }
    // parse_qty answers on two levels: the outer one is an error, the inner one says whether a
    // quantity was given at all. An absent value leaves the field at its default.
    auto value = parse_qty(v->get("value"));
    if (!value) return std::unexpected(value.error());
    if (*value) a.value = **value;
    auto gas = parse_qty(v->get("gas"));
    if (!gas) return std::unexpected(gas.error());
    if (*gas) a.gas = saturate64(**gas);
    return a;
}

// The caller's gas can lower the limit but not raise it above CALL_GAS_CAP.
uint64_t capped_gas(const CallArgs& a) { return a.gas ? std::min(*a.gas, CALL_GAS_CAP) : CALL_GAS_CAP; }

// Reads the standard Error(string) encoding: a 4-byte selector, a 32-byte offset, a 32-byte length
// at bytes 36 to 67, then the text from byte 68. Output that does not fit this shape keeps the
// plain message, and the raw bytes go into the error's data either way.
RpcError revert_error(const Bytes& out) {
    static constexpr uint8_t selector[4] = {0x08, 0xc3, 0x79, 0xa0};
    std::string message = "execution reverted";
    if (out.size() >= 68 && std::memcmp(out.data(), selector, 4) == 0) {
        bool small = true;
        // The upper 24 bytes of the length word must be zero, so that the remaining 8 hold the
        // whole length without loss.
        for (size_t i = 36; i < 60; ++i) small = small && out[i] == 0;
        if (small) {
            uint64_t len = 0;
            for (size_t i = 60; i < 68; ++i) len = (len << 8) | out[i];
            // Comparing with the bytes left avoids adding 68 to a length chosen by the contract, a
            // sum that could wrap. A reason of 3 bytes needs at least 71 bytes of output.
            if (len <= out.size() - 68) {
                std::string_view reason(reinterpret_cast<const char*>(out.data() + 68), size_t(len));
                if (kelvarin_core::utf8::valid(reason)) message = "execution reverted: " + std::string(reason);
            }
        }
    }
    return RpcError{3, std::move(message), GenericJson(hex_bytes(out))};
}

// Adds the sender's queued transactions to the nonce in the state: a stored nonce of 7 with two
// queued gives 9, the next one to use.
uint64_t pending_nonce(const Shared& s, const Address& a) {
    const auto n = int_at(map_get(state_of(s), ec::K_EVM_NONCES, ec::hex_addr(a)));
    uint64_t count = n ? uint64_t(*n) : 0;
    for (const Queued& q : s.queue)
        if (q.signed_tx.from == a) ++count;
    return count;
}

RpcResult fee_history(const Shared& s, const GenericJson& params) {
    auto c = parse_qty(param(params, 0));
    if (!c) return std::unexpected(c.error());
    uint64_t count = *c ? saturate64(**c) : 1;
    if (count == 0) count = 1;
    count = std::min<uint64_t>(count, 1024);
    auto nb = block_number(s, param_nn(params, 1));
    if (!nb) return std::unexpected(nb.error());
    const uint64_t newest = std::min(*nb, s.head());
    // Clamping to newest + 1 keeps the next subtraction from going below zero. With newest 4 and
    // 10 blocks asked for, count becomes 5 and oldest 0; with newest 100 and 3 asked for, oldest
    // is 98.
    count = std::min(count, newest + 1);
    const uint64_t oldest = newest + 1 - count;
    const GenericJson* pct = param(params, 2);
    // Only the number of percentiles matters: each block's reward row repeats one fixed value that
    // many times.
    const size_t percentiles = pct && pct->is_array() ? pct->as_array()->size() : 0;
    GenericJson o = GenericJson::object();
    o.insert("oldestBlock", qty(oldest));
    // One entry more than there are blocks, since the fee list also covers the block after the
    // newest; the ratio lists have exactly count entries.
    o.insert("baseFeePerGas", GenericJson::Array(count + 1, GenericJson("0x1")));
    GenericJson::Array ratios;
    for (uint64_t h = oldest; h <= newest; ++h) ratios.emplace_back(double(s.blocks[h].gas_used) / double(BLOCK_GAS_LIMIT));
    o.insert("gasUsedRatio", std::move(ratios));
    o.insert("baseFeePerBlobGas", GenericJson::Array(count + 1, GenericJson("0x1")));
    o.insert("blobGasUsedRatio", GenericJson::Array(count, GenericJson(0.0)));
    if (percentiles > 0) {
        GenericJson::Array reward;
        for (uint64_t h = oldest; h <= newest; ++h) reward.emplace_back(GenericJson::Array(percentiles, GenericJson("0x1")));
        o.insert("reward", std::move(reward));
    }
    return o;
}

RpcResult block_by_number(const Shared& s, const GenericJson& params) {
    auto h = block_number(s, param_nn(params, 0));
    if (!h) return std::unexpected(h.error());
    const GenericJson* f = param(params, 1);
    // Only a JSON true counts; a number or the text "true" is taken as false.
    const bool full = f && f->variant() == GenericJson::Variant(true);
    // block_number may return a height past the chain, so the bound is checked before indexing. An
    // unknown block is a null result, not an error.
    if (*h >= s.blocks.size()) return GenericJson();
    return block_object(s.blocks[*h], full);
}

RpcResult block_by_hash(const Shared& s, const GenericJson& params) {
    const GenericJson* p = param(params, 0);
    if (!p || !p->is_string()) return bad_param("hash required");
    const GenericJson* f = param(params, 1);
    const bool full = f && f->variant() == GenericJson::Variant(true);
    // The lookup goes by text, so a hash typed in capitals is lowercased first.
    auto h = s.blocks.find_block(lower(*p->as_string()));
    if (!h) return GenericJson();
    return block_object(s.blocks[*h], full);
}

RpcResult tx_by_hash(const Shared& s, const GenericJson& params) {
    const GenericJson* p = param(params, 0);
    if (!p || !p->is_string()) return bad_param("hash required");
    const std::string h = lower(*p->as_string());
    // Blocks are searched before the queue. An included transaction is shown with its block, index
    // and receipt; a queued one has no placement.
    if (auto at = s.blocks.find_tx(h)) {
        auto [b, t] = indexed(s, *at);
        if (!t) return GenericJson();
        return tx_object(t->signed_tx, Placement{b, t->index, &t->receipt});
    }
    for (const Queued& q : s.queue)
        if (hash_text(q.signed_tx) == h) return tx_object(q.signed_tx, std::nullopt);
    return GenericJson();
}

RpcResult receipt(const Shared& s, const GenericJson& params) {
    const GenericJson* p = param(params, 0);
    if (!p || !p->is_string()) return bad_param("hash required");
    auto at = s.blocks.find_tx(lower(*p->as_string()));
    // The queue is not consulted: a transaction still waiting has no receipt and gives null, like
    // an unknown one.
    if (!at) return GenericJson();
    auto [b, t] = indexed(s, *at);
    return t ? receipt_object(*b, *t) : GenericJson();
}

// Lowercased texts of a text or an array (other elements dropped).
std::vector<std::string> text_list(const GenericJson& v) {
    std::vector<std::string> out;
    if (v.is_string()) out.push_back(lower(*v.as_string()));
    else if (const auto* a = v.as_array())
        for (const GenericJson& e : *a)
            if (e.is_string()) out.push_back(lower(*e.as_string()));
    return out;
}

// Settles the block range, turns the filter into lists of accepted texts, then tests the logs
// block by block. It works on a snapshot, so the chain does not move during the search.
RpcResult get_logs(const Shared& s, const GenericJson& params, Clock::time_point deadline,
                   std::chrono::milliseconds budget) {
    static const GenericJson empty = GenericJson::object();
    const GenericJson* p = param(params, 0);
    const GenericJson& filter = p && p->is_object() ? *p : empty;
    uint64_t first = 0, last = 0;
    // A block hash decides the range alone, and fromBlock and toBlock are then not read.
    if (const GenericJson* bh = filter.get("blockHash"); bh && bh->is_string()) {
        auto h = s.blocks.find_block(lower(*bh->as_string()));
        if (!h) return fail(-32001, "block not found");
        first = last = *h;
    } else {
        // An absent bound means the head, so a filter without a range searches the newest block
        // only.
        auto f = block_number(s, filter.get("fromBlock"));
        if (!f) return std::unexpected(f.error());
        auto t = block_number(s, filter.get("toBlock"));
        if (!t) return std::unexpected(t.error());
        first = *f;
        last = *t;
    }
    // Clamped before the range check, so a toBlock far in the future is not counted as a large
    // range. If fromBlock lies past the head, the next test answers with an empty list.
    last = std::min(last, s.head());
    if (last < first) return GenericJson(GenericJson::Array{});
    // Must follow the last < first test, as the unsigned difference would otherwise wrap to a huge
    // number.
    if (last - first > LOG_RANGE_LIMIT) return fail(-32005, "block range too large (max 10000)");
    std::optional<std::vector<std::string>> addresses;
    if (const GenericJson* a = filter.get("address"); a && !a->is_null()) {
        if (!a->is_string() && !a->is_array()) return bad_param("bad address filter");
        addresses = text_list(*a);
    }
    // One entry per topic position; nullopt sets no condition there. For [A, null, [B, C]] the
    // first topic must be A and the third either B or C.
    std::vector<std::optional<std::vector<std::string>>> topics;
    if (const GenericJson* t = filter.get("topics"); t && t->is_array())
        for (const GenericJson& e : *t->as_array()) {
            if (e.is_string() || e.is_array()) topics.emplace_back(text_list(e));
            else topics.emplace_back(std::nullopt);
        }
    // An exact text comparison. The filter was lowercased, so this depends on log_objects writing
    // addresses and topics in lowercase.
    auto one_of = [](const std::vector<std::string>& list, const GenericJson* v) {
        return v && v->is_string() && std::find(list.begin(), list.end(), *v->as_string()) != list.end();
    };
    GenericJson::Array out;
    for (uint64_t h = first; h <= last; ++h) {
        // The clock is read once per block, so an overrun is limited to the work of one block.
        // Logs found so far are dropped, so a partial list cannot pass for a full one.
        if (Clock::now() >= deadline) return over_budget(budget, "eth_getLogs", "; narrow the block range");
        const BlockInfo& b = s.blocks[h];
        for (const EvmTx& tx : b.evm_txs)
            for (GenericJson& log : log_objects(b, tx)) {
                if (addresses && !one_of(*addresses, log.get("address"))) continue;
                const auto* lt = log.get("topics")->as_array();
                bool ok = true;
                // The size test comes first, so a log with fewer topics than the filter requires
                // fails before its list is indexed. The loop stops at the first mismatch.
                for (size_t i = 0; ok && i < topics.size(); ++i)
                    if (topics[i]) ok = lt->size() > i && one_of(*topics[i], &(*lt)[i]);
                if (ok) out.push_back(std::move(log));
            }
    }
    return GenericJson(std::move(out));
}

RpcResult state_query(const Shared& s, const std::string& method, const GenericJson& params) {
    auto addr = parse_addr(param(params, 0));
    if (!addr) return std::unexpected(addr.error());
    const std::string key = ec::hex_addr(*addr);
    if (method == "eth_getTransactionCount") {
        const GenericJson* b = param(params, 1);
        // Has to come before state_at, which resolves "pending" to the head and would leave the
        // queued transactions out of the count.
        if (b && b->is_string() && *b->as_string() == "pending") return GenericJson(qty(pending_nonce(s, *addr)));
        auto st = state_at(s, param_nn(params, 1));
        if (!st) return std::unexpected(st.error());
        const auto n = int_at(map_get(*st, ec::K_EVM_NONCES, key));
        return GenericJson(qty(n.value_or(0)));
    }
    if (method == "eth_getStorageAt") {
        auto slot = parse_qty(param(params, 1));
        if (!slot) return std::unexpected(slot.error());
        // parse_qty treats a missing or null slot as no value, not as an error, so the requirement
        // is enforced here.
        if (!*slot) return bad_param("slot required");
        auto st = state_at(s, param_nn(params, 2));
        if (!st) return std::unexpected(st.error());
        const Json* word = map_get(*st, ec::K_EVM_STORAGE, key);
        // Storage is a map within a map: first the address, then the slot as hex. A slot with no
        // entry reads as a full 32-byte zero word, which is 64 hex digits.
        word = word ? word->get(ec::hex_u256(**slot)) : nullptr;
        return GenericJson(word && word->is_str() ? *word->as_str() : "0x" + std::string(64, '0'));
    }
    auto st = state_at(s, param_nn(params, 1));
    if (!st) return std::unexpected(st.error());
    if (method == "eth_getBalance") {
        const auto b = int_at(map_get(*st, ec::K_EVM_BALANCES, key));
        return GenericJson(qty(b.value_or(0)));
    }
    // eth_getCode
    std::string code = "0x";
    // Code is found in two steps, from address to code hash and from hash to code, so contracts
    // with equal code can share one entry. If either step finds nothing, the answer is "0x".
    if (const Json* h = map_get(*st, ec::K_EVM_CODE_HASH, key); h && h->is_str())
        if (const Json* c = map_get(*st, ec::K_EVM_CODES, *h->as_str()); c && c->is_str()) code = *c->as_str();
    return GenericJson(code.size() >= 2 && code.starts_with("0x") ? code : "0x" + code);
}

// Arguments, state and block context are settled before any execution, so a bad request costs no
// EVM work. The deadline goes into the context, and the clock is read again afterwards to tell a
// timeout from another failure.
RpcResult call_or_estimate(const Shared& s, bool estimate, const GenericJson& params, Clock::time_point deadline,
                           std::chrono::milliseconds budget) {
    auto args = call_args(param_nn(params, 0));
    if (!args) return std::unexpected(args.error());
    auto st = state_at(s, param_nn(params, 1));
    if (!st) return std::unexpected(st.error());
    auto ctx = block_ctx(s);
    if (!ctx) return std::unexpected(ctx.error());
    ctx->deadline = deadline;
    auto timed_out = [&] { return Clock::now() > deadline; };
    const char* what = estimate ? "eth_estimateGas" : "eth_call";
    const uint64_t gas = capped_gas(*args);
    if (!estimate) {
        auto r = ec::call_readonly(*st, *ctx, args->from, args->to, args->data, args->value, gas);
        // The clock matters only when the call failed: a result that came in slightly late is
        // still complete and is returned.
        if (!r && timed_out()) return over_budget(budget, what);
        if (!r) return fail(-32000, r.error().message);
        if (r->success) return GenericJson(hex_bytes(r->output));
        // A revert carries output to decode and return as data. A halt has none to offer, so just
        // its reason is reported.
        if (r->reverted) return std::unexpected(revert_error(r->output));
        return fail(-32000, "execution halted: " + r->halt_reason.value_or(""));
    }
    auto g = ec::estimate_gas(*st, *ctx, args->from, args->to, args->data, args->value, gas);
    // A search cut short may have settled on a wrong amount: past the deadline nothing is answered.
    if (timed_out()) return over_budget(budget, what);
    if (g) return GenericJson(qty(*g));
    // The estimate reports a revert as message text alone, so the call is run once more to get the
    // output bytes for the error's data. That second run is under the same deadline.
    if (g.error().message.starts_with("execution reverted")) {
        auto r = ec::call_readonly(*st, *ctx, args->from, args->to, args->data, args->value, gas);
        if (!r && timed_out()) return over_budget(budget, what);
        if (!r) return fail(-32000, r.error().message);
        return std::unexpected(revert_error(r->output));
    }
    return fail(-32000, g.error().message);
}

// Takes the handle instead of the state because it locks for itself. Decoding happens before the
// lock, so malformed input does not hold up other requests.
RpcResult send_raw(const SharedHandle& handle, const GenericJson& params) {
    const GenericJson* p = param(params, 0);
    if (!p || !p->is_string()) return bad_param("raw tx required");
    auto bytes = data_hex(*p->as_string());
    if (!bytes) return bad_param("bad raw tx hex");
    auto decoded = kelvarin_evm::decode_signed(*bytes, CHAIN_ID);
    if (!decoded) return fail(-32000, "invalid transaction: " + decoded.error());
    const std::string h = hash_text(*decoded);
    // Held from the duplicate search to the push, so two copies of a transaction arriving together
    // cannot both enter the queue, and the state cannot change between the trial run and the
    // insertion.
    std::lock_guard lock(handle->mu);
    Shared& s = handle->state;
    // Sending a known transaction again succeeds with its hash, whether it is in a block or
    // queued. Both checks precede the queue limit, so a retry is answered even when the queue is
    // full.
    if (s.blocks.has_tx(h)) return GenericJson(h);
    for (const Queued& q : s.queue)
        if (q.signed_tx.hash == decoded->hash) return GenericJson(h);
    if (s.queue.size() >= QUEUE_LIMIT) return fail(-32005, "transaction queue full; retry later");
    const Json& state = state_of(s);
    // A plain transfer must be type 2 and have a recipient, no input and no code recorded at the
    // recipient. Sending value to a contract can run its code, so that goes under the contract
    // kind.
    const bool transfer = decoded->tx_type == 2 && decoded->to && decoded->input.empty() &&
                          !map_get(state, ec::K_EVM_CODE_HASH, ec::hex_addr(*decoded->to));
    const std::string raw = hex_bytes(*bytes);
    Json tx(kelvarin_core::json::Object{{"chain_id", Json(TX_CHAIN_ID)},
                                        {"kind", Json(transfer ? ec::KIND_TRANSFER : ec::KIND_CONTRACT)},
                                        {"raw", Json(raw)}});
    // The trial run changes this copy alone; a rejected transaction leaves the shared state as it
    // was.
    Json copy = state;
    auto ctx = block_ctx(s);
    if (!ctx) return std::unexpected(ctx.error());
    const std::string genesis_hash = s.blocks.empty() ? std::string() : s.blocks[0].hash.substr(2);
    const kelvarin_core::json::i128 height = ctx->number;
    // The queue is replayed first, in order, so the new transaction is judged on the state those
    // ahead of it will leave. If one of them no longer applies, the newcomer is refused too.
    for (const Queued& q : s.queue)
        if (auto r = kelvarin_core::core::apply_tx_with_ctx(copy, q.tx, height, genesis_hash, &*ctx); !r)
            return fail(-32000, "queue revalidation failed: " + r.error().message);
    if (auto r = kelvarin_core::core::apply_tx_with_ctx(copy, tx, height, genesis_hash, &*ctx); !r)
        return fail(-32000, r.error().message);
    // An earlier failure under this hash must be forgotten: tx_status looks at failures before the
    // queue and would go on reporting "failed" for a transaction that is waiting again.
    std::erase_if(s.failed, [&](const auto& f) { return f.first == h; });
    // decoded is moved from here, which is why the hash was turned into text at the start.
    s.queue.push_back(Queued{std::move(tx), std::move(*decoded), raw});
    handle->cv.notify_all();
    return GenericJson(h);
}

// The order of the searches decides the answer: inclusion outranks an old failure, and a failure
// outranks the queue. A hash found nowhere gives "unknown", not null or an error.
RpcResult tx_status(const Shared& s, const GenericJson& params) {
    const GenericJson* p = param(params, 0);
    if (!p || !p->is_string()) return bad_param("hash required");
    const std::string h = lower(*p->as_string());
    GenericJson o = GenericJson::object();
    if (s.blocks.has_tx(h)) {
        o.insert("status", "included");
        return o;
    }
    for (const auto& [fh, e] : s.failed)
        if (fh == h) {
            o.insert("status", "failed");
            o.insert("error", e);
            return o;
        }
    for (const Queued& q : s.queue)
        if (hash_text(q.signed_tx) == h) {
            o.insert("status", "queued");
            return o;
        }
    o.insert("status", "unknown");
    return o;
}

RpcResult status(const Shared& s) {
    GenericJson o = GenericJson::object();
    o.insert("head", s.head());
    o.insert("queued", uint64_t(s.queue.size()));
    // Null when there is no error; evm_mode below is an empty text when the state has no such
    // entry.
    o.insert("last_error", s.last_error ? GenericJson(*s.last_error) : GenericJson());
    const Json* mode = state_of(s).get("evm_mode");
    o.insert("evm_mode", mode && mode->is_str() ? *mode->as_str() : std::string());
    return o;
}

}  // namespace

std::expected<Address, RpcError> parse_addr(const GenericJson* v) {
    if (!v || !v->is_string()) return bad_param("address required");
    auto bytes = data_hex(*v->as_string());
    // The length is checked before the copy, since the target holds exactly 20 bytes.
    if (!bytes || bytes->size() != 20) return bad_param("bad address");
    Address a{};
    std::copy(bytes->begin(), bytes->end(), a.begin());
    return a;
}

// Three outcomes: an error for malformed input, an empty optional for absent or null, and a value
// otherwise. Callers choose their own default for the middle case.
std::expected<std::optional<U256>, RpcError> parse_qty(const GenericJson* v) {
    if (!v || v->is_null()) return std::optional<U256>{};
    // A plain JSON number that fits 64 bits is accepted beside the hex text form.
    if (auto u = v->as_u64()) return std::optional<U256>(U256::from_u64(*u));
    if (!v->is_string()) return bad_param("bad quantity");
    std::string_view t = *v->as_string();
    if (t.size() < 2 || !t.starts_with("0x")) return bad_param("quantity must be 0x-hex");
    t.remove_prefix(2);
    U256 out;
    for (char c : t) {
        if (c == '_') continue;
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return bad_param("bad quantity");
        // A nonzero top nibble would be shifted out by the next digit, so the value no longer fits
        // 256 bits. Leading zeros do not trigger this, however many there are.
        if (out.be[0] >> 4) return bad_param("bad quantity");
        // Shifts the whole number left by one hex digit. Going upward, be[i + 1] is still the old
        // byte when its high nibble is taken. For "0x1a3", the last byte is 0x1a before the 3;
        // afterwards the last two are 0x01 and 0xa3.
        for (size_t i = 0; i < 31; ++i) out.be[i] = uint8_t((out.be[i] << 4) | (out.be[i + 1] >> 4));
        out.be[31] = uint8_t((out.be[31] << 4) | d);
    }
    return std::optional<U256>(out);
}

// Turns a block parameter into a height: absent means the head, and tags, hex numbers and objects
// are understood. A hash must be known, but a number is not checked against the chain, so callers
// must bound it before indexing.
std::expected<uint64_t, RpcError> block_number(const Shared& s, const GenericJson* v) {
    if (!v) return s.head();
    if (v->is_object()) {
        if (const GenericJson* bh = v->get("blockHash"); bh && bh->is_string()) {
            auto h = s.blocks.find_block(lower(*bh->as_string()));
            if (!h) return fail(-32001, "block not found");
            return *h;
        }
        // An object without a blockNumber passes nullptr on and so means the head.
        return block_number(s, v->get("blockNumber"));
    }
    if (v->is_string()) {
        const std::string& t = *v->as_string();
        if (t == "latest" || t == "pending" || t == "safe" || t == "finalized") return s.head();
        if (t == "earliest") return uint64_t(0);
        auto q = parse_qty(v);
        if (!q) return std::unexpected(q.error());
        return saturate64(q->value_or(U256{}));
    }
    return bad_param("bad block tag");
}

// A missing table and a missing key both give nullptr. The pointer borrows from the state.
const Json* map_get(const Json& state, std::string_view table, std::string_view key) {
    const Json* t = state.get(table);
    return t ? t->get(key) : nullptr;
}

// Requests take one of three routes: submission, which locks for itself; heavy calls, which run on
// a snapshot under a count and a time budget; and the rest, which run on the live state under the
// lock.
RpcResult dispatch(const SharedHandle& handle, const std::string& method, const GenericJson& params) {
    // Must stay ahead of the lock taken further down, or the same thread would lock mu twice.
    if (method == "eth_sendRawTransaction") return send_raw(handle, params);
    if (method == "eth_call" || method == "eth_estimateGas" || method == "eth_getLogs") {
        // Heavy work runs on the follower's last snapshot, outside the lock.
        std::shared_ptr<const Shared> snap;
        {
            std::lock_guard lock(handle->mu);
            // Copying the shared pointer keeps this snapshot alive for the whole call, even if the
            // handle gets a newer one meanwhile.
            snap = handle->snapshot;
        }
        if (!snap) return fail(-32000, "chain not loaded yet");
        // fetch_add returns the count before this call, so the slot is taken and tested in one
        // step and two callers cannot share the last one. With a limit of 4, a caller that sees 4
        // is refused and gives its slot back by hand, as the guard below does not exist yet.
        if (handle->heavy.fetch_add(1) >= MAX_HEAVY_CALLS) {
            handle->heavy.fetch_sub(1);
            return fail(-32005, "too many calls in progress; retry later");
        }
        // Gives the slot back on every way out, exceptions included; a missed decrement would
        // shrink the capacity for good.
        struct Done {
            std::atomic<size_t>& n;
            ~Done() { n.fetch_sub(1); }
        } done{handle->heavy};
        const std::chrono::milliseconds budget = handle->work_budget;
        // The budget starts once the call is admitted, so each heavy request in a batch has its
        // own.
        const Clock::time_point deadline = Clock::now() + budget;
        if (method == "eth_getLogs") return get_logs(*snap, params, deadline, budget);
        return call_or_estimate(*snap, method == "eth_estimateGas", params, deadline, budget);
    }
    // Held until the answer is built, because the handlers below read the live state by reference.
    // None of them may lock mu again.
    std::lock_guard lock(handle->mu);
    const Shared& s = handle->state;
    if (method == "web3_clientVersion") return GenericJson(std::string(SERVICE));
    if (method == "net_version") return GenericJson(std::to_string(CHAIN_ID));
    if (method == "net_listening") return GenericJson(true);
    if (method == "net_peerCount") return GenericJson("0x0");
    if (method == "eth_chainId") return GenericJson(std::string(CHAIN_ID_HEX));
    if (method == "eth_blockNumber") return GenericJson(qty(s.head()));
    if (method == "eth_syncing" || method == "eth_mining") return GenericJson(false);
    if (method == "eth_hashrate") return GenericJson("0x0");
    if (method == "eth_accounts") return GenericJson(GenericJson::Array{});
    if (method == "eth_coinbase") return GenericJson(ec::hex_addr(ec::coinbase()));
    if (method == "eth_gasPrice") return GenericJson("0x2");
    if (method == "eth_maxPriorityFeePerGas" || method == "eth_blobBaseFee") return GenericJson("0x1");
    if (method == "eth_feeHistory") return fee_history(s, params);
    if (method == "eth_getBlockByNumber") return block_by_number(s, params);
    if (method == "eth_getBlockByHash") return block_by_hash(s, params);
    if (method == "eth_getBlockTransactionCountByNumber") {
        auto h = block_number(s, param_nn(params, 0));
        if (!h) return std::unexpected(h.error());
        if (*h >= s.blocks.size()) return GenericJson();
        return GenericJson(qty(uint64_t(s.blocks[*h].evm_txs.size())));
    }
    if (method == "eth_getTransactionByHash") return tx_by_hash(s, params);
    if (method == "eth_getBalance" || method == "eth_getCode" || method == "eth_getStorageAt" ||
        method == "eth_getTransactionCount")
        return state_query(s, method, params);
    if (method == "zavelo_txStatus") return tx_status(s, params);
    if (method == "zavelo_status") return status(s);
    if (method == "eth_getTransactionReceipt") return receipt(s, params);
    return fail(-32601, "the method " + method + " does not exist/is not available");
}

}  // namespace kelvarin_evm_rpc::evm_rpc
