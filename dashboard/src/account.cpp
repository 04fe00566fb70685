// One account's entries in the verified state, and the search of one term.
#include <algorithm>
#include <charconv>

#include "kelvarin_dashboard/dashboard.hpp"
#include "kelvarin_ui/jsutil.hpp"

namespace kelvarin_dashboard {

namespace {

// Answers two read-only questions about a ReadView: what the state holds for one address, and what
// kind of thing a search term names. The account answer draws on several state maps through entry
// and entry_or, which turn an absent map or key into a default, so an unused address still gets a
// full object. The search trims its term and tries the forms in a fixed order, address, block
// height, then hash, and the first that fits decides the answer. Failures of both come back as an
// API error in the DResult.
constexpr std::string_view kOneSearchTerm = "query must contain one search term";
constexpr std::string_view kInvalidTerm = "invalid search term";
constexpr std::string_view kNotFound = "not found";
constexpr size_t kMaxTermChars = 128;

// A missing map and a missing key both give nullptr; otherwise the pointer is borrowed from the
// state and must not outlive it.
const Json* entry(const Json& state, std::string_view map, std::string_view key) {
    const Json* m = state.get(map);
    return m ? m->get(key) : nullptr;
}

Value entry_or(const Json& state, std::string_view map, std::string_view key, Value fallback) {
    const Json* e = entry(state, map, key);
    return e ? j2v(*e) : fallback;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), so "é", stored as C3 A9, counts as
// one. Malformed text is counted, not refused.
size_t utf8_chars(std::string_view s) {
    size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Decodes one UTF-8 code point at s[i]; returns its length (1 for a stray byte).
size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: E3 >> 4 is 14, so three bytes.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is read as a single byte, which keeps s[i + k]
    // below in range.
    if (i + len > s.size()) len = 1;
    // The mask drops the length bits of the lead byte. For E3 80 80 it leaves 3, and two shifts by
    // 6 make U+3000.
    cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

// Unicode White_Space.
bool is_space(char32_t c) {
    // U+001C to U+001F count as space here too, although the Unicode property leaves them out.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000 || (c >= 0x1C && c <= 0x1F);
}

std::string_view trim(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        char32_t cp;
        const size_t len = decode_at(s, start, cp);
        if (!is_space(cp)) break;
        start += len;
    }
    // The end moves only past a non-space character, so inner spaces stay and trailing ones fall
    // away. Text of spaces alone leaves end equal to start and gives an empty view.
    size_t end = start, i = start;
    while (i < s.size()) {
        char32_t cp;
        const size_t len = decode_at(s, i, cp);
        i += len;
        if (!is_space(cp)) end = i;
    }
    return s.substr(start, end - start);
}

Value found(std::string_view type, Value value) {
    Value o = Value::object();
    o.insert("type", std::string(type));
    o.insert("value", std::move(value));
    return o;
}

}  // namespace

DResult<Value> route_account(const ReadView& view, std::string_view address) {
    if (!is_addr(address)) return std::unexpected(api_err(400, kInvalidAddress));
    auto shard = partition(address);
    if (!shard) return std::unexpected(shard.error());
    const Json& st = view.state();
    Value o = Value::object();
    o.insert("address", std::string(address));
    o.insert("balance", entry_or(st, "balances", address, 0));
    o.insert("key_registered", entry(st, "keys", address) != nullptr);
    o.insert("nonce", entry_or(st, "nonces", address, 0));
    o.insert("partition", *shard);
    o.insert("policy", entry_or(st, "policies", address, Value()));
    o.insert("agent", entry_or(st, "agents", address, Value()));
    o.insert("agent_spent", entry_or(st, "agent_spent", address, 0));
    o.insert("locked_stake", entry_or(st, "stakes", address, 0));
    o.insert("unbonding", entry_or(st, "unbonding", address, Value(Value::Array{})));
    // Stays 0 when the address has no agent or its calls_used is not an integer.
    i128 calls = 0;
    if (const Json* agent = entry(st, "agents", address))
        if (const Json* c = agent->get("calls_used"); c && c->as_int()) calls = *c->as_int();
    o.insert("agent_calls_used", kelvarin_ui::jsutil::int_value(calls));
    return o;
}

DResult<Value> route_search(const ReadView& view, const Query& query) {
    const auto it = query.find("q");
    // Exactly one non-empty q is accepted. The limit counts characters before trimming, so
    // surrounding spaces use it up too.
    if (it == query.end() || it->second.size() != 1 || it->second[0].empty() ||
        utf8_chars(it->second[0]) > kMaxTermChars)
        return std::unexpected(api_err(400, kOneSearchTerm));
    const std::string_view term = trim(it->second[0]);
    if (term.empty()) return std::unexpected(api_err(400, kInvalidTerm));
    if (is_addr(term)) {
        const Json* contracts = view.state().get("contracts");
        const bool contract = contracts && contracts->is_object() && contracts->get(term);
        return found(contract ? "contract" : "account", std::string(term));
    }
    // A term of digits that overflows uint64_t or lies outside 1 to the view's height is not
    // refused here: it may still be a hash written in digits alone, so it falls through to the
    // hash test.
    if (std::all_of(term.begin(), term.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        uint64_t n = 0;
        const auto [ptr, ec] = std::from_chars(term.data(), term.data() + term.size(), n);
        if (ec == std::errc() && ptr == term.data() + term.size() && n >= 1 && n <= view.height())
            return found("block", n);
    }
    if (!is_hex64(term)) return std::unexpected(api_err(400, kInvalidTerm));
    const auto block_at = view.index().block_height(term, view.height());
    const auto tx_at = view.index().tx_at(term, view.height());
    // Newest first, a block's own hash before its transactions.
    if (block_at && (!tx_at || *block_at >= tx_at->first)) {
        auto brief = view.index().brief(*block_at);
        return found("block", kelvarin_ui::jsutil::int_value(brief ? brief->height : 0));
    }
    if (tx_at) return found("transaction", std::string(term));
    return std::unexpected(api_err(404, kNotFound));
}

}  // namespace kelvarin_dashboard
