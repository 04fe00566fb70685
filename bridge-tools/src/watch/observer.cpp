// Two-provider confirmation of one external lock event.
#include <algorithm>

#include "kelvarin_bridge_tools/jsonrpc.hpp"
#include "kelvarin_bridge_tools/pyjson.hpp"
#include "kelvarin_bridge_tools/text.hpp"
#include "kelvarin_bridge_tools/watch.hpp"

namespace kelvarin_bridge_tools::watch {

namespace {

bool hex_run(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::string str_or_empty(const Value& obj, std::string_view name) {
    const Value* v = obj.get(name);
    return v && v->is_string() ? *v->as_string() : std::string();
}

const std::string* str_member(const Value& obj, std::string_view name) {
    const Value* v = obj.get(name);
    return v ? v->as_string() : nullptr;
}

// Block and head numbers travel as 128-bit quantities but are recorded as 64-bit numbers.
Result<uint64_t> eth_u64(const Value* value) {
    auto v = eth_uint(value);
    if (!v) return std::unexpected(v.error());
    if (*v > UINT64_MAX) return fail(std::string(ERR_TOO_LARGE));
    return static_cast<uint64_t>(*v);
}

std::string hex_quantity(uint64_t v) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), DIGITS[v & 15]);
        v >>= 4;
    } while (v);
    return "0x" + out;
}

}  // namespace

Result<std::string> endpoint_hostname(std::string_view url) {
    const auto refuse = [] { return fail(std::string(ERR_HTTPS_ONLY)); };
    if (url.size() <= 7 || text::ascii_lower(url.substr(0, 8)) != "https://") return refuse();
    const std::string_view rest = url.substr(8);
    const std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
    if (authority.find('@') != std::string_view::npos) return refuse();
    if (url.find_first_of("?#") != std::string_view::npos) return refuse();
    std::string_view host;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        host = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) return refuse();
    return text::ascii_lower(host);
}

bool is_addr(std::string_view text) { return text.size() == 42 && text.starts_with("0x") && hex_run(text.substr(2)); }

bool is_hex32(std::string_view text) { return text.size() == 66 && text.starts_with("0x") && hex_run(text.substr(2)); }

Result<u128> eth_uint(const Value* value) {
    const std::string* s = value ? value->as_string() : nullptr;
    if (!s || s->size() < 3 || !s->starts_with("0x") || !hex_run(std::string_view(*s).substr(2)))
        return fail(std::string(ERR_NUMERIC));
    u128 v = 0;
    for (char c : std::string_view(*s).substr(2)) {
        const unsigned d = c <= '9' ? unsigned(c - '0') : c <= 'F' ? unsigned(c - 'A' + 10) : unsigned(c - 'a' + 10);
        if (v >> 124) return fail(std::string(ERR_NUMERIC));
        v = (v << 4) | d;
    }
    return v;
}

Result<EthereumObserver> EthereumObserver::make(std::string endpoint_a, std::string endpoint_b, int64_t expected_chain_id,
                                                std::string_view contract, std::string_view topic0,
                                                std::shared_ptr<transport::Transport> transport) {
    auto host_a = endpoint_hostname(endpoint_a);
    if (!host_a) return std::unexpected(host_a.error());
    auto host_b = endpoint_hostname(endpoint_b);
    if (!host_b) return std::unexpected(host_b.error());
    if (*host_a == *host_b) return fail(std::string(ERR_SAME_HOST));
    if (expected_chain_id <= 0) return fail(std::string(ERR_CHAIN_ID));
    if (!is_addr(contract) || !is_hex32(topic0)) return fail(std::string(ERR_ALLOWLIST));
    EthereumObserver o;
    o.endpoint_a_ = std::move(endpoint_a);
    o.endpoint_b_ = std::move(endpoint_b);
    o.contract_ = text::ascii_lower(contract);
    o.topic0_ = text::ascii_lower(topic0);
    o.expected_chain_id_ = expected_chain_id;
    o.transport_ = std::move(transport);
    return o;
}

Result<Value> EthereumObserver::rpc(const std::string& url, std::string_view method, Value params) {
    if (method != "eth_chainId" && method != "eth_getBlockByNumber" && method != "eth_getTransactionReceipt")
        return fail(std::string(ERR_METHOD));
    Value request = Value::object();
    request.insert("jsonrpc", Value("2.0"));
    request.insert("id", Value(uint64_t{1}));
    request.insert("method", Value(std::string(method)));
    request.insert("params", std::move(params));
    std::string body;
    pyjson::write_compact(body, request);
    auto response = transport_->post(url, as_bytes(body), RPC_TIMEOUT_SECS);
    if (!response) return fail(response.error());
    if (response->status >= 300 && response->status <= 399) return fail(std::string(ERR_REDIRECT));
    if (response->status != 200) return fail(std::string(ERR_UNAVAILABLE));
    if (response->body.size() > MAX_RPC_REPLY) return fail(std::string(ERR_OVERSIZED));
    auto reply = jsonrpc::parse_json(std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
    if (!reply) return fail(jsonrpc::cpython_json_error(response->body, reply.error()));
    const Value* id = reply->is_object() ? reply->get("id") : nullptr;
    bool id_ok = false;
    if (id) {
        if (const auto* u = std::get_if<uint64_t>(&id->variant())) id_ok = *u == 1;
        else if (const auto* d = std::get_if<double>(&id->variant())) id_ok = *d == 1.0;
    }
    const Value* result = reply->is_object() ? reply->get("result") : nullptr;
    if (!id_ok || reply->get("error") || !result) return fail(std::string(ERR_MALFORMED));
    return *result;
}

Result<Value> EthereumObserver::observe_endpoint(const std::string& url, std::string_view tx_hash, uint64_t log_index) {
    auto chain = rpc(url, "eth_chainId", Value(Value::Array{}));
    if (!chain) return std::unexpected(chain.error());
    auto chain_id = eth_uint(&*chain);
    if (!chain_id) return std::unexpected(chain_id.error());
    if (*chain_id != static_cast<u128>(expected_chain_id_)) return fail(std::string(ERR_CHAIN_MISMATCH));
    auto head = rpc(url, "eth_getBlockByNumber", Value(Value::Array{Value("finalized"), Value(false)}));
    if (!head) return std::unexpected(head.error());
    auto receipt = rpc(url, "eth_getTransactionReceipt", Value(Value::Array{Value(std::string(tx_hash))}));
    if (!receipt) return std::unexpected(receipt.error());
    if (!head->is_object() || !receipt->is_object()) return fail(std::string(ERR_NO_HEAD));
    const std::string* head_hash = str_member(*head, "hash");
    if (!head_hash || !is_hex32(*head_hash)) return fail(std::string(ERR_HEAD_HASH));
    const Value* logs = receipt->get("logs");
    if (!logs || !logs->is_array() || logs->as_array()->size() > MAX_LOGS) return fail(std::string(ERR_EVENTS));
    auto number = eth_u64(receipt->get("blockNumber"));
    if (!number) return std::unexpected(number.error());
    auto block = rpc(url, "eth_getBlockByNumber", Value(Value::Array{Value(hex_quantity(*number)), Value(false)}));
    if (!block) return std::unexpected(block.error());
    const std::string* block_hash = block->is_object() ? str_member(*block, "hash") : nullptr;
    if (!block_hash || !is_hex32(*block_hash)) return fail(std::string(ERR_BLOCK));
    auto head_number = eth_u64(head->get("number"));
    if (!head_number) return std::unexpected(head_number.error());
    if (*head_number < *number) return fail(std::string(ERR_NOT_FINAL));
    auto block_number = eth_u64(block->get("number"));
    if (!block_number) return std::unexpected(block_number.error());
    if (*block_number != *number) return fail(std::string(ERR_NOT_FINAL));
    const std::string wanted = text::ascii_lower(tx_hash);
    if (str_or_empty(*receipt, "status") != "0x1" || text::ascii_lower(str_or_empty(*receipt, "blockHash")) != text::ascii_lower(*block_hash) ||
        text::ascii_lower(str_or_empty(*receipt, "transactionHash")) != wanted)
        return fail(std::string(ERR_FAILED_TX));

    const Value* matched = nullptr;
    size_t matches = 0;
    for (const auto& log : *logs->as_array()) {
        if (!log.is_object()) continue;
        auto index = eth_uint(log.get("logIndex"));
        if (!index) return std::unexpected(index.error());  // a malformed index anywhere ends the observation
        if (*index != log_index) continue;
        const Value* topics = log.get("topics");
        const auto* list = topics ? topics->as_array() : nullptr;
        if (!list || list->empty() || !list->front().is_string() || text::ascii_lower(*list->front().as_string()) != topic0_) continue;
        const std::string* address = str_member(log, "address");
        if (!address || text::ascii_lower(*address) != contract_) continue;
        const Value* removed = log.get("removed");
        if (!removed || *removed != Value(false)) continue;
        const std::string* hash = str_member(log, "transactionHash");
        if (!hash || text::ascii_lower(*hash) != wanted) continue;
        matched = &log;
        ++matches;
    }
    if (matches != 1) return fail(std::string(ERR_EVENT));

    Value topics_out(Value::Array{});
    if (const auto* list = matched->get("topics")->as_array())
        for (const auto& t : *list) topics_out.as_array_mut()->push_back(t.is_string() ? Value(text::ascii_lower(*t.as_string())) : Value(pyjson::py_repr(t)));
    const Value* data = matched->get("data");
    Value record = Value::object();
    record.insert("chain_id", Value(static_cast<uint64_t>(*chain_id)));
    record.insert("tx_hash", Value(wanted));
    record.insert("log_index", Value(log_index));
    record.insert("height", Value(*number));
    record.insert("block_hash", Value(text::ascii_lower(*block_hash)));
    record.insert("finalized_head_height", Value(*head_number));
    record.insert("finalized_head_hash", Value(text::ascii_lower(*head_hash)));
    record.insert("contract", Value(contract_));
    record.insert("topic0", Value(topic0_));
    record.insert("data", data ? *data : Value());
    record.insert("topics", std::move(topics_out));
    return record;
}

Result<Value> EthereumObserver::observe(std::string_view tx_hash, uint64_t log_index) {
    if (log_index > MAX_LOG_INDEX || !is_hex32(tx_hash)) return fail(std::string(ERR_TX_OR_INDEX));
    auto a = observe_endpoint(endpoint_a_, tx_hash, log_index);
    if (!a) return std::unexpected(a.error());
    auto b = observe_endpoint(endpoint_b_, tx_hash, log_index);
    if (!b) return std::unexpected(b.error());
    if (!(*a == *b)) return fail(std::string(ERR_DISAGREE));
    a->insert("status", Value(std::string(STATUS_TEXT)));
    a->insert("mint_authorized", Value(false));
    a->insert("release_authorized", Value(false));
    return std::move(*a);
}

}  // namespace kelvarin_bridge_tools::watch
