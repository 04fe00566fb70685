#pragma once
// The model-settings handlers of the daemon's HTTP API, independent of the HTTP server: the
// request records with their body reader, the error reply, and one function per route.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin_agents/json_text.hpp"
#include "kelvarin_agents/runtime.hpp"

namespace kelvarin_kwp::api {

using error::KwpError;
using kelvarin_core::json::GenericJson;

inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json";
inline constexpr std::string_view TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";
inline constexpr std::string_view E_CONTENT_TYPE = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view E_SYNTAX = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view E_SHAPE = "Failed to deserialize the JSON body into the target type: ";

struct Reply {
    uint16_t status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // beyond the server's own
};

// The status by error kind and {"error": the error's text}.
Reply err(const KwpError& e);
Reply ok(const GenericJson& v);

struct ProviderReq {
    std::string provider;
};
struct ByokReq {
    std::string provider = "openai";
    std::string api_key;
};
struct ByokRemoveReq {
    std::string provider = "openai";
};
struct LlmConfigReq {
    std::string mode;
    std::optional<std::string> provider, model;
};
struct OperatorPolicyReq {
    bool enabled = true;
    uint64_t max_calls_per_day = 0, max_tokens_per_day = 0, max_cost_micros_per_day = 0;
};
jsontext::Read<ProviderReq> provider_req_from(const GenericJson& v);
jsontext::Read<ByokReq> byok_req_from(const GenericJson& v);
jsontext::Read<ByokRemoveReq> byok_remove_req_from(const GenericJson& v);
jsontext::Read<LlmConfigReq> llm_config_req_from(const GenericJson& v);
jsontext::Read<OperatorPolicyReq> operator_policy_req_from(const GenericJson& v);

// The JSON body reader: 415 for another content type, 400 for bad JSON, 422 for the wrong shape.
template <class T>
std::expected<T, Reply> read_body(std::optional<std::string_view> content_type, std::string_view body,
                                  jsontext::Read<T> (*decode)(const GenericJson&));

Reply set_provider(runtime::Runtime& rt, const ProviderReq& req);
Reply register_byok_key(runtime::Runtime& rt, std::string_view owner, const ByokReq& req);
Reply remove_byok_key(runtime::Runtime& rt, std::string_view owner, const ByokRemoveReq& req);
Reply get_llm_config(runtime::Runtime& rt, std::string_view agent_id);
Reply set_llm_config(runtime::Runtime& rt, std::string_view agent_id, const LlmConfigReq& req);
Reply usage_report(runtime::Runtime& rt, std::string_view agent_id);
Reply user_access(runtime::Runtime& rt, std::string_view owner);
Reply get_operator_policy(runtime::Runtime& rt);
Reply set_operator_policy(runtime::Runtime& rt, const OperatorPolicyReq& req);

}  // namespace kelvarin_kwp::api
