/*
 * Turns JSON request bodies about model providers, keys, agent settings and operator limits into
 * typed requests, and runtime results into HTTP replies. read_body checks the content type, parses
 * the text and passes the tree to a decoder, answering 415, 400 or 422 itself when a stage fails.
 * The handlers then take the decoded request, call the runtime or its shared services, and finish
 * through ok or err. Nothing is stored between calls in this code; lasting changes go through the
 * runtime.
 */
#include "kelvarin_agents/api_llm.hpp"
#include "try.hpp"

namespace kelvarin_kwp::api {

using error::KwpErrorKind;
using jsontext::Fields;
using jsontext::Read;

namespace {

// A missing member and an explicit JSON null both give an empty optional. A value of another type
// is an error from read_string, not an empty optional.
Read<std::optional<std::string>> optional_text(const GenericJson* v) {
    if (!v || v->is_null()) return std::optional<std::string>();
    auto s = jsontext::read_string(*v);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

// Parameters are cut off and case is ignored: "Application/JSON ; charset=utf-8" becomes
// "application/json" and passes. "application/problem+json" passes by its suffix, while
// "text/json" does not. Without a semicolon, find gives npos and the whole text is kept.
bool is_json_type(std::string_view ct) {
    std::string_view main = ct.substr(0, ct.find(';'));
    while (!main.empty() && main.back() == ' ') main.remove_suffix(1);
    std::string lower;
    // Lowering only A to Z by hand keeps the comparison independent of the process locale.
    for (char c : main) lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "application/json" || (lower.starts_with("application/") && lower.ends_with("+json"));
}

Reply text(uint16_t status, std::string body) { return {status, std::string(TEXT_CONTENT_TYPE), std::move(body), {}}; }

}  // namespace

Reply ok(const GenericJson& v) { return {200, std::string(JSON_CONTENT_TYPE), v.dump(), {}}; }

// This switch decides the status for failures reported by the runtime, so NotFound gives 404 and a
// kind without its own case gives 500. The error's text goes to the client in the "error" member.
Reply err(const KwpError& e) {
    uint16_t status = 500;
    switch (e.kind()) {
        case KwpErrorKind::Denied:
        case KwpErrorKind::EmergencyStopped: status = 403; break;
        case KwpErrorKind::NotEnabled: status = 501; break;
        case KwpErrorKind::Invalid: status = 400; break;
        case KwpErrorKind::NotFound: status = 404; break;
        default: status = 500; break;
    }
    return {status, std::string(JSON_CONTENT_TYPE), runtime::obj({{"error", e.to_string()}}).dump(), {}};
}

// The index list passed to collect names the required members by their position in names. Position
// 0 is listed, which is why at[0] is dereferenced without a test.
Read<ProviderReq> provider_req_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"provider"};
    Fields f;
    KWP_TRY(f, jsontext::collect(v, names, "struct ProviderReq", {0}));
    ProviderReq r;
    KWP_TRY(r.provider, jsontext::read_string(*f.at[0]));
    return r;
}

// Only position 1, the key, is required. A body without "provider" leaves the default that ByokReq
// gives that field.
Read<ByokReq> byok_req_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"provider", "api_key"};
    Fields f;
    KWP_TRY(f, jsontext::collect(v, names, "struct ByokReq", {1}));
    ByokReq r;
    if (f.at[0]) KWP_TRY(r.provider, jsontext::read_string(*f.at[0]));
    KWP_TRY(r.api_key, jsontext::read_string(*f.at[1]));
    return r;
}

// No member is required, so an empty object decodes and keeps the default provider. The empty span
// states that explicitly.
Read<ByokRemoveReq> byok_remove_req_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"provider"};
    Fields f;
    KWP_TRY(f, jsontext::collect(v, names, "struct ByokRemoveReq", std::span<const size_t>()));
    ByokRemoveReq r;
    if (f.at[0]) KWP_TRY(r.provider, jsontext::read_string(*f.at[0]));
    return r;
}

// Only "mode" must be present; provider and model may be missing or null and then arrive as empty
// optionals.
Read<LlmConfigReq> llm_config_req_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"mode", "provider", "model"};
    Fields f;
    KWP_TRY(f, jsontext::collect(v, names, "struct LlmConfigReq", {0}));
    LlmConfigReq r;
    KWP_TRY(r.mode, jsontext::read_string(*f.at[0]));
    KWP_TRY(r.provider, optional_text(f.at[1]));
    KWP_TRY(r.model, optional_text(f.at[2]));
    return r;
}

// All four members are required because set_operator_policy builds a complete policy from them; a
// partial update is refused at decoding.
Read<OperatorPolicyReq> operator_policy_req_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"enabled", "max_calls_per_day", "max_tokens_per_day",
                                          "max_cost_micros_per_day"};
    Fields f;
    KWP_TRY(f, jsontext::collect(v, names, "struct OperatorPolicyReq", {0, 1, 2, 3}));
    OperatorPolicyReq r;
    KWP_TRY(r.enabled, jsontext::read_bool(*f.at[0]));
    KWP_TRY(r.max_calls_per_day, jsontext::read_u64(*f.at[1]));
    KWP_TRY(r.max_tokens_per_day, jsontext::read_u64(*f.at[2]));
    KWP_TRY(r.max_cost_micros_per_day, jsontext::read_u64(*f.at[3]));
    return r;
}

// The stages run in a fixed order, and the first failure decides the reply: wrong type 415, bad
// syntax 400, wrong shape 422. The error side is a finished Reply that a caller can return as it
// is.
template <class T>
std::expected<T, Reply> read_body(std::optional<std::string_view> content_type, std::string_view body,
                                  Read<T> (*decode)(const GenericJson&)) {
    // This comes before parsing, so a missing content type gives 415 even when the body is valid
    // JSON.
    if (!content_type || !is_json_type(*content_type)) return std::unexpected(text(415, std::string(E_CONTENT_TYPE)));
    auto v = GenericJson::parse_keeping_duplicates(body);
    if (!v) return std::unexpected(text(400, std::string(E_SYNTAX) + v.error()));
    auto r = decode(*v);
    if (!r) return std::unexpected(text(422, std::string(E_SHAPE) + r.error()));
    return std::move(*r);
}

// The template's body lives in this source file, so other translation units can link only against
// the instantiations listed here. A new request type needs its own entry, or its callers fail to
// link.
template std::expected<ProviderReq, Reply> read_body(std::optional<std::string_view>, std::string_view,
                                                     Read<ProviderReq> (*)(const GenericJson&));
template std::expected<ByokReq, Reply> read_body(std::optional<std::string_view>, std::string_view,
                                                 Read<ByokReq> (*)(const GenericJson&));
template std::expected<ByokRemoveReq, Reply> read_body(std::optional<std::string_view>, std::string_view,
                                                       Read<ByokRemoveReq> (*)(const GenericJson&));
template std::expected<LlmConfigReq, Reply> read_body(std::optional<std::string_view>, std::string_view,
                                                      Read<LlmConfigReq> (*)(const GenericJson&));
template std::expected<OperatorPolicyReq, Reply> read_body(std::optional<std::string_view>, std::string_view,
                                                           Read<OperatorPolicyReq> (*)(const GenericJson&));

// The switch comes first, so a provider that switch_to refuses is not written to the
// configuration.
Reply set_provider(runtime::Runtime& rt, const ProviderReq& req) {
    const auto& shared = rt.shared();
    if (auto s = shared->providers->switch_to(req.provider); !s) return err(s.error());
    std::string now;
    // The callback also copies the stored name out, so the reply is built from the configuration's
    // value.
    auto saved = shared->update_config([&](store::RuntimeConfig& c) {
        c.llm_provider = req.provider;
        now = c.llm_provider;
    });
    if (!saved) return err(saved.error());
    return ok(runtime::obj({{"llm_provider", now}}));
}

// The reply carries the fingerprint returned by register_key and leaves the key itself out.
Reply register_byok_key(runtime::Runtime& rt, std::string_view owner, const ByokReq& req) {
    auto fp = rt.shared()->llm_access->register_key(owner, req.provider, req.api_key);
    if (!fp) return err(fp.error());
    return ok(runtime::obj({{"owner", std::string(owner)}, {"provider", req.provider}, {"registered", true}, {"fingerprint", *fp}}));
}

// What remove_key reports goes out under "removed" with status 200, so a client has to read that
// member rather than rely on the status.
Reply remove_byok_key(runtime::Runtime& rt, std::string_view owner, const ByokRemoveReq& req) {
    auto removed = rt.shared()->llm_access->remove_key(owner, req.provider);
    if (!removed) return err(removed.error());
    return ok(runtime::obj({{"owner", std::string(owner)}, {"provider", req.provider}, {"removed", *removed}}));
}

Reply get_llm_config(runtime::Runtime& rt, std::string_view agent_id) {
    auto c = rt.agent_llm_config(agent_id);
    if (!c) return err(c.error());
    return ok(llm_access::to_json(*c));
}

// Empty provider or model values are passed on unchanged, leaving their meaning to the runtime.
// The reply shows the configuration the runtime returns, not the request.
Reply set_llm_config(runtime::Runtime& rt, std::string_view agent_id, const LlmConfigReq& req) {
    auto c = rt.set_agent_llm_config(agent_id, req.mode, req.provider, req.model);
    if (!c) return err(c.error());
    return ok(llm_access::to_json(*c));
}

Reply usage_report(runtime::Runtime& rt, std::string_view agent_id) {
    auto r = rt.usage_report(agent_id);
    if (!r) return err(r.error());
    return ok(*r);
}

Reply user_access(runtime::Runtime& rt, std::string_view owner) {
    auto v = rt.shared()->llm_access->user_access_view(owner);
    if (!v) return err(v.error());
    return ok(*v);
}

Reply get_operator_policy(runtime::Runtime& rt) {
    auto p = rt.shared()->llm_access->operator_policy();
    if (!p) return err(p.error());
    return ok(llm_access::to_json(*p));
}

// The initializer fills the policy by position, so its order must follow the field order of
// OperatorPolicy; swapped limits of the same type would still compile. The reply is made from this
// same object once the setter has accepted it.
Reply set_operator_policy(runtime::Runtime& rt, const OperatorPolicyReq& req) {
    llm_access::OperatorPolicy p{req.enabled, req.max_calls_per_day, req.max_tokens_per_day, req.max_cost_micros_per_day};
    if (auto s = rt.shared()->llm_access->set_operator_policy(p); !s) return err(s.error());
    return ok(llm_access::to_json(p));
}

}  // namespace kelvarin_kwp::api
