// JSON-RPC requests and replies of the bridge programs, and the cluster endpoint rules.
#include "kelvarin_bridge_tools/jsonrpc.hpp"

#include <algorithm>
#include <cstdio>
#include <variant>

#include "kelvarin_bridge_tools/text.hpp"
#include "kelvarin_core/utf8.hpp"

namespace kelvarin_bridge_tools::jsonrpc {

namespace {

// The reply's id against the request's: integers exactly, other numbers as doubles.
bool id_matches(const Value* id, uint64_t expected) {
    if (!id) return false;
    const auto& v = id->variant();
    if (const auto* u = std::get_if<uint64_t>(&v)) return *u == expected;
    if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i) == static_cast<double>(expected);
    if (const auto* d = std::get_if<double>(&v)) return *d == static_cast<double>(expected);
    return false;
}

// Unicode white space as Python's str.lstrip sees it, for the start of a body.
size_t skip_unicode_space(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) {
            ++i;
            continue;
        }
        // Multi-byte spaces: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
        // U+205F, U+3000.
        auto rest = s.substr(i);
        static constexpr std::string_view SPACES[] = {
            "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
            "\xE2\x81\x9F", "\xE3\x80\x80"};
        bool matched = false;
        for (auto sp : SPACES)
            if (rest.starts_with(sp)) {
                i += sp.size();
                matched = true;
                break;
            }
        if (!matched && rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' &&
            static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8A) {
            i += 3;
            matched = true;
        }
        if (!matched) break;
    }
    return i;
}

}  // namespace

std::expected<Value, JsonParseError> parse_json(std::string_view text) {
    auto parsed = Value::parse(text);
    if (parsed) return std::move(*parsed);
    JsonParseError error{parsed.error(), 1, 1};
    // The reader ends its texts with " at line L column C".
    const std::string& t = parsed.error();
    const size_t at = t.rfind(" at line ");
    if (at != std::string::npos) {
        unsigned long line = 0, column = 0;
        if (std::sscanf(t.c_str() + at, " at line %lu column %lu", &line, &column) == 2) {
            error.line = line;
            error.column = column;
        }
    }
    return std::unexpected(std::move(error));
}

std::string cpython_json_error(ByteView body, const JsonParseError& error) {
    const std::string text =
        kelvarin_core::utf8::lossy(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    const std::string_view rest = std::string_view(text).substr(skip_unicode_space(text));
    const bool looks_like_json =
        !rest.empty() && (rest[0] == '"' || rest[0] == '[' || rest[0] == '{' || rest[0] == '-' ||
                          (rest[0] >= '0' && rest[0] <= '9') || rest.starts_with("true") ||
                          rest.starts_with("false") || rest.starts_with("null"));
    if (looks_like_json) return "JSON decode error: " + error.description;
    const size_t line = std::max<size_t>(error.line, 1);
    const size_t column = std::max<size_t>(error.column, 1);
    const size_t pos = error.column == 0 ? 0 : error.column - 1;
    return "Expecting value: line " + std::to_string(line) + " column " + std::to_string(column) + " (char " +
           std::to_string(pos) + ")";
}

transport::TextResult<Value> rpc_call(transport::Transport& transport, std::string_view url, uint64_t id,
                                      std::string_view method, const Value& params, size_t max_bytes,
                                      std::string_view label, uint64_t timeout_secs) {
    const std::string lbl(label);
    Value request = Value::object();
    request.insert("jsonrpc", Value("2.0"));
    request.insert("id", Value(id));
    request.insert("method", Value(std::string(method)));
    request.insert("params", params);
    std::string body;
    pyjson::write_compact(body, request);

    auto response = transport.post(url, as_bytes(body), timeout_secs);
    if (!response) return std::unexpected(lbl + " RPC transport failure: " + response.error());
    if (response->status >= 300 && response->status <= 399) return std::unexpected(lbl + " RPC redirect denied");
    if (response->status != 200)
        return std::unexpected(lbl + " RPC transport failure: HTTP status " + std::to_string(response->status));
    if (response->body.size() > max_bytes) return std::unexpected(lbl + " RPC response oversized");

    const std::string_view text(reinterpret_cast<const char*>(response->body.data()), response->body.size());
    auto reply = parse_json(text);
    if (!reply) return std::unexpected(cpython_json_error(response->body, reply.error()));
    if (!reply->is_object() || !id_matches(reply->get("id"), id)) return std::unexpected(lbl + " RPC response malformed");
    if (const Value* error = reply->get("error")) return std::unexpected(lbl + " RPC error: " + pyjson::py_repr(*error));
    if (const Value* result = reply->get("result")) return *result;
    return Value(nullptr);
}

EndpointParts endpoint_parts(std::string_view url) {
    EndpointParts out;
    std::string_view rest = url;
    if (const size_t sep = url.find("://"); sep != std::string_view::npos) {
        out.scheme = text::ascii_lower(url.substr(0, sep));
        rest = url.substr(sep + 3);
    }
    const size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    const std::string_view after = rest.substr(end);
    if (const size_t hash = after.find('#'); hash != std::string_view::npos) out.fragment = hash + 1 < after.size();

    std::string_view host_part = authority;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        host_part = authority.substr(at + 1);
        const size_t colon = userinfo.find(':');
        out.user = colon == std::string_view::npos ? !userinfo.empty() : colon > 0;
        out.password = colon != std::string_view::npos && colon + 1 < userinfo.size();
    }
    std::string_view host;
    if (!host_part.empty() && host_part.front() == '[') {
        const size_t close = host_part.find(']');
        host = host_part.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else {
        const size_t colon = host_part.rfind(':');
        host = colon == std::string_view::npos ? host_part : host_part.substr(0, colon);
    }
    out.host = text::ascii_lower(host);
    return out;
}

Result<void> check_endpoint(std::string_view url) {
    const EndpointParts parts = endpoint_parts(url);
    if (parts.scheme == "http") {
        if (parts.host != "127.0.0.1" && parts.host != "localhost" && parts.host != "::1")
            return fail(std::string(ERR_LOOPBACK_ONLY));
    } else if (parts.scheme != "https") {
        return fail(std::string(ERR_ENDPOINT));
    }
    if (parts.host.empty()) return fail(std::string(ERR_ENDPOINT));
    if (parts.user || parts.password || parts.fragment) return fail(std::string(ERR_CREDENTIALS));
    return {};
}

}  // namespace kelvarin_bridge_tools::jsonrpc
