#pragma once
// A strict JSON-RPC 2.0 client over the bridge transport, and the endpoint rules that decide
// which cluster URLs the bridge programs may talk to.
#include <cstdint>
#include <string>
#include <string_view>

#include "kelvarin_bridge_tools/pyjson.hpp"
#include "kelvarin_bridge_tools/transport.hpp"

namespace kelvarin_bridge_tools::jsonrpc {

using Value = pyjson::Value;

inline constexpr std::string_view ERR_LOOPBACK_ONLY = "Solana RPC over HTTP is only allowed for loopback";
inline constexpr std::string_view ERR_ENDPOINT = "invalid Solana RPC endpoint";
inline constexpr std::string_view ERR_CREDENTIALS = "Solana RPC endpoint must not carry credentials/fragment";

// The JSON reader's failure: its own description and where it stopped (1-based).
struct JsonParseError {
    std::string description;
    size_t line = 1;
    size_t column = 1;
};

// Parses a JSON text; failures carry the reader's line and column.
std::expected<Value, JsonParseError> parse_json(std::string_view text);

// One request and the checks on its reply; every failure names the remote side by `label`.
transport::TextResult<Value> rpc_call(transport::Transport& transport, std::string_view url, uint64_t id,
                                      std::string_view method, const Value& params, size_t max_bytes,
                                      std::string_view label, uint64_t timeout_secs);

// How Python's json module words a decode error for this body.
std::string cpython_json_error(ByteView body, const JsonParseError& error);

struct EndpointParts {
    std::string scheme;  // lower-cased; empty without "://"
    std::string host;    // lower-cased, no brackets, no port
    bool user = false;
    bool password = false;
    bool fragment = false;
    bool operator==(const EndpointParts&) const = default;
};

EndpointParts endpoint_parts(std::string_view url);
// Accepts https anywhere and plain http on loopback only; never rewrites the URL.
Result<void> check_endpoint(std::string_view url);

}  // namespace kelvarin_bridge_tools::jsonrpc
