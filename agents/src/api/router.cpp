// Route matching, request extraction and the error answer of the agent API.
#include <algorithm>
#include <cctype>

#include "kelvarin_agents/api.hpp"
#include "kelvarin_agents/json_text.hpp"
#include "kelvarin_core/number_text.hpp"
#include "kelvarin_core/utf8.hpp"
#include "kelvarin_ui/httpx.hpp"

namespace kelvarin_kwp::api {

namespace {

// Cuts at each slash and keeps empty pieces, so the result has at least one element. "/agents/7"
// gives "", "agents", "7", while "/agents/" gives "", "agents", "". Patterns and request paths
// both go through here, so their leading empty segments line up.
std::vector<std::string> split_segments(std::string_view path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters because std::tolower is undefined for a negative value, which a plain char
    // can hold for bytes above 127.
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Percent-decoding of one form value ('+' a blank); malformed escapes are kept as written.
std::string form_decode(std::string_view s) { return kelvarin_ui::httpx::unquote_form_bytes(s); }

// The size test has to come first: front() and back() on an empty view are undefined, and the
// leading segment of a path such as "/agents" is empty. A bare "{}" counts as an unnamed
// parameter.
bool is_param(std::string_view segment) { return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}'; }

}  // namespace

Reply plain(uint16_t status, std::string text) { return Reply{status, std::string(TEXT_TYPE), std::move(text), {}}; }

// Compares without regard to case and ignores anything after the first semicolon.
// "Application/JSON; charset=utf-8" and "application/problem+json" are accepted, "text/json" is
// not.
bool is_json_media_type(std::string_view content_type) {
    std::string t = lower(content_type.substr(0, content_type.find(';')));
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(t.begin());
    if (!t.starts_with("application/")) return false;
    // 12 is the length of "application/", which the test above has just confirmed.
    const std::string sub = t.substr(12);
    return sub == "json" || sub.ends_with("+json");
}

std::string position_of(std::string_view body) {
    const size_t end = body.find_last_not_of(" \t\r\n");
    size_t line = 1, col = 0;
    for (size_t i = 0; end != std::string_view::npos && i <= end; ++i) {
        if (body[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(col);
}

// The checks run in a fixed order, so a request with several faults gets the first answer: 415 for
// a missing or non-JSON content type, then 413 for size, then 400 for text that does not parse. A
// body of exactly BODY_LIMIT bytes still passes.
Decoded<GenericJson> body_json(const HttpRequest& req) {
    if (!req.content_type || !is_json_media_type(*req.content_type))
        return std::unexpected(plain(415, std::string(E_CONTENT_TYPE)));
    if (req.body.size() > BODY_LIMIT)
        return std::unexpected(plain(413, std::string(E_BUFFER) + ": length limit exceeded"));
    auto v = GenericJson::parse_keeping_duplicates(req.body);
    if (!v) return std::unexpected(plain(400, std::string(E_PARSE) + ": " + v.error()));
    return std::move(*v);
}

// Keeps pairs in the order sent, repeats included, which lets the query readers below refuse a
// duplicate key. "a=1&&b" gives ("a", "1") and ("b", ""): empty pieces are dropped, and a key
// without "=" gets an empty value.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    // start may equal the size, after a trailing "&" or for an empty query. That last round sees
    // an empty piece, adds nothing, and moves start past the end, which stops the loop before
    // substr could throw.
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view piece = query.substr(start, amp - start);
        if (!piece.empty()) {
            // Only the first "=" separates, so "k=a=b" has the value "a=b". Splitting comes before
            // decoding, so an encoded "%26" or "%3D" stays part of its key or value.
            const size_t eq = piece.find('=');
            out.emplace_back(form_decode(piece.substr(0, eq)),
                             eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
        }
        start = amp + 1;
    }
    return out;
}

// Routes are tried in the order they are added, so where two patterns fit the same path and
// method, the earlier one answers.
void Router::add(std::string method, std::string pattern, Handler h) {
    Route route{std::move(method), split_segments(pattern), {}, std::move(h)};
    for (auto& seg : route.segments) {
        if (!is_param(seg)) continue;
        std::string name = seg.substr(1, seg.size() - 2);
        // An unnamed parameter is the route's id, or the id under it when it is not the first.
        if (name.empty()) name = route.names.empty() ? "id" : "param" + std::to_string(route.names.size() + 1);
        route.names.push_back(std::move(name));
        // Every parameter segment is reduced to the same "{}" mark that dispatch and raw_param
        // test for; its name lives on only in route.names, at the same position as its value in
        // params.
        seg = "{}";
    }
    routes_.push_back(std::move(route));
}

// Rebuilds each pattern from its stored segments, so "/agents/{name}" is listed as "/agents/{}".
// The empty first segment is what brings back the leading slash.
std::vector<std::pair<std::string, std::string>> Router::routes() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : routes_) {
        std::string pattern;
        for (size_t i = 0; i < r.segments.size(); ++i) pattern += (i ? "/" : "") + r.segments[i];
        out.emplace_back(r.method, std::move(pattern));
    }
    return out;
}

namespace {

// The raw (still percent-encoded) text of the k-th parameter segment.
std::string raw_param(const std::vector<std::string>& raw, const std::vector<std::string>& segments, size_t k) {
    // k is decremented only at a parameter segment, because the && stops early on a literal one.
    // For "/a/{}/b/{}" and k = 1 the result is raw[4]. raw must be as long as segments, which
    // dispatch checks before it matches a route.
    for (size_t i = 0; i < segments.size(); ++i)
        if (segments[i] == "{}" && k-- == 0) return raw[i];
    return {};
}

}  // namespace

namespace {

// The name and the port text of a Host value ("[::1]:8910" gives "[::1]" and "8910").
std::pair<std::string, std::optional<std::string>> split_host(std::string_view host) {
    size_t colon = std::string_view::npos;
    if (host.starts_with('[')) {
        const size_t close = host.find(']');
        // A bracketed value with no closing bracket, or with something other than a colon after
        // it, comes back whole as the name. Such a name equals none of the loopback names, so both
        // callers refuse it.
        if (close == std::string_view::npos) return {std::string(host), std::nullopt};
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return {std::string(host), std::nullopt};
            colon = close + 1;
        }
    } else {
        colon = host.rfind(':');
    }
    if (colon == std::string_view::npos) return {lower(host), std::nullopt};
    // "localhost:" yields an empty port text rather than no port. The host check therefore
    // compares it with the real port and refuses it, while a plain "localhost" passes.
    return {lower(host.substr(0, colon)), std::string(host.substr(colon + 1))};
}

// An exact comparison against lower-case text, so names have to come through split_host first.
// Other addresses of the 127 range do not match.
bool loopback_name(std::string_view name) { return name == "127.0.0.1" || name == "localhost" || name == "[::1]"; }

}  // namespace

bool loopback_host_ok(std::string_view host, uint16_t port) {
    auto [name, port_text] = split_host(host);
    if (!loopback_name(name)) return false;
    // A bare loopback name (no port) cannot come from a page served elsewhere.
    return !port_text || *port_text == std::to_string(port);
}

bool loopback_origin_ok(std::string_view origin, uint16_t port) {
    constexpr std::string_view scheme = "http://";
    if (lower(origin.substr(0, scheme.size())) != scheme) return false;
    auto [name, port_text] = split_host(origin.substr(scheme.size()));
    return loopback_name(name) && port_text && *port_text == std::to_string(port);
}

// Runs the loopback checks first, so a refused caller does not learn whether a path exists. It
// then walks the routes in order and calls the first handler whose path and method both fit. A
// path that fits only under other methods ends in 405, and one that fits nowhere in 404. The
// loopback checks apply only when loopback_port_ is set.
Reply Router::dispatch(const HttpRequest& req) const {
    if (loopback_port_) {
        if (req.host && !loopback_host_ok(*req.host, *loopback_port_))
            return err(KwpError::denied(std::string(E_BAD_HOST) + *req.host));
        // The origin is checked only for methods other than these three. A request without an
        // Origin header passes too, as clients other than browsers commonly send none.
        const bool reads = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
        if (!reads && req.origin && !loopback_origin_ok(*req.origin, *loopback_port_))
            return err(KwpError::denied(std::string(E_CROSS_ORIGIN) + *req.origin));
    }
    const size_t q = req.target.find('?');
    const std::string_view raw_path = std::string_view(req.target).substr(0, q);
    const std::string query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    // The path is split while still percent-encoded, so "%2F" inside a parameter does not start a
    // new segment. Literal segments are compared undecoded and with case: "/%61gents" does not
    // match "/agents".
    const auto raw = split_segments(raw_path);
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    bool path_matched = false;
    std::string allow;
    for (const auto& route : routes_) {
        if (route.segments.size() != raw.size()) continue;
        std::vector<std::string> params;
        bool match = true;
        for (size_t i = 0; i < raw.size() && match; ++i) {
            if (route.segments[i] == "{}") {
                // An empty segment cannot fill a parameter, so "/agents/" does not reach
                // "/agents/{}" with an empty id.
                if (raw[i].empty()) match = false;
                else params.push_back(kelvarin_ui::httpx::unquote_bytes(raw[i]));
            } else {
                match = route.segments[i] == raw[i];
            }
        }
        if (!match) continue;
        path_matched = true;
        if (route.method != method) {
            // The search goes on after a wrong method, both to find a later route with the right
            // one and to gather the Allow list. A PUT on a path with GET and POST routes ends with
            // "GET,POST".
            allow += (allow.empty() ? "" : ",") + route.method;
            continue;
        }
        // Parameters are handed on as text: one that does not decode to UTF-8 is refused here.
        for (size_t k = 0; k < params.size(); ++k)
            if (!kelvarin_core::utf8::valid(params[k]))
                return plain(400, "Invalid URL: Cannot parse `" + route.names[k] +
                                      "` with value `" + raw_param(raw, route.segments, k) +
                                      "`: percent-decoded value is not valid UTF-8");
        // A HEAD request runs the GET handler; the server sends its head without the body.
        return route.handler(Call{*state_, std::move(params), req, query});
    }
    if (path_matched) {
        Reply r = plain(405, "");
        r.headers.emplace_back("Allow", allow);
        return r;
    }
    return plain(404, "");
}

// ---- request records ----

namespace {

using jsontext::Read;

// Prefixes a field's message with its name, the way the body refusal shows the path.
template <class T>
Read<T> at_field(std::string_view name, Read<T> r) {
    if (!r) return std::unexpected(std::string(name) + ": " + r.error());
    return r;
}

// Only an absent field takes the default. An explicit null is handed to read_string like any other
// value.
Read<std::string> text_field(const GenericJson* v, std::string_view name, std::string dflt) {
    if (!v) return dflt;
    return at_field(name, jsontext::read_string(*v));
}

// Unlike text_field, this treats null and an absent field alike: both give an empty optional.
Read<std::optional<std::string>> opt_text_field(const GenericJson* v, std::string_view name) {
    if (!v || v->is_null()) return std::optional<std::string>{};
    auto s = at_field(name, jsontext::read_string(*v));
    // The message already carries the field name from at_field, so it is passed on without a
    // second prefix.
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

// On failure this returns from the function that uses it, so it fits only where the return type
// can be built from std::unexpected of the error. The do/while form makes it one statement, which
// daily_cap_req_from needs when it puts it after an if without braces.
#define KWP_FIELD(out, expr)                                        \
    do {                                                            \
        auto r_ = (expr);                                           \
        if (!r_) return std::unexpected(std::move(r_.error()));     \
        out = std::move(*r_);                                       \
    } while (0)

// The order of names in these tables is the order of the at[] slots the readers below use: in
// CREATE_FIELDS, "algorithm" is at[3]. Reordering a table means changing the indexes in its reader
// as well.
constexpr std::string_view MODE_FIELDS[] = {"mode"};
constexpr std::string_view EMERGENCY_FIELDS[] = {"on"};
constexpr std::string_view CREATE_FIELDS[] = {"owner", "kind", "label", "algorithm"};
constexpr std::string_view CAP_FIELDS[] = {"daily_spend_cap"};
constexpr std::string_view REVOKE_FIELDS[] = {"revoked"};
constexpr std::string_view SUBMIT_FIELDS[] = {"instruction", "idempotency_key"};
constexpr std::string_view MESSAGE_FIELDS[] = {"to", "kind", "payload"};
constexpr std::string_view CHAT_FIELDS[] = {"message", "idempotency_key"};
constexpr std::string_view GRANT_FIELDS[] = {"max_transfer", "expires_height", "max_total", "allow_recipients"};
constexpr std::string_view FUND_FIELDS[] = {"amount"};

Read<std::optional<int64_t>> opt_i64_field(const GenericJson* v, std::string_view name) {
    if (!v || v->is_null()) return std::optional<int64_t>{};
    auto n = at_field(name, jsontext::read_i64(*v));
    if (!n) return std::unexpected(n.error());
    return std::optional<int64_t>(*n);
}

}  // namespace

Read<ModeReq> mode_req_from(const GenericJson& v) {
    auto f = jsontext::collect(v, MODE_FIELDS, "struct ModeReq", {0});
    if (!f) return std::unexpected(f.error());
    ModeReq r;
    KWP_FIELD(r.mode, text_field(f->at[0], "mode", {}));
    return r;
}

Read<EmergencyReq> emergency_req_from(const GenericJson& v) {
    auto f = jsontext::collect(v, EMERGENCY_FIELDS, "struct EmergencyReq", {0});
    if (!f) return std::unexpected(f.error());
    EmergencyReq r;
    // at[0] is dereferenced without a null test, relying on the {0} given to collect to mark that
    // field as required. The same holds for revoked, max_transfer and amount.
    KWP_FIELD(r.on, at_field("on", jsontext::read_bool(*f->at[0])));
    return r;
}

// A body with only an owner gives kind "generic", an empty label and algorithm "ML-DSA-65". The
// texts are not compared with any list of known values here.
Read<CreateAgentReq> create_agent_req_from(const GenericJson& v) {
    auto f = jsontext::collect(v, CREATE_FIELDS, "struct CreateAgentReq", {0});
    if (!f) return std::unexpected(f.error());
    CreateAgentReq r;
    KWP_FIELD(r.owner, text_field(f->at[0], "owner", {}));
    KWP_FIELD(r.kind, text_field(f->at[1], "kind", "generic"));
    KWP_FIELD(r.label, text_field(f->at[2], "label", ""));
    KWP_FIELD(r.algorithm, text_field(f->at[3], "algorithm", "ML-DSA-65"));
    return r;
}

Read<DailyCapReq> daily_cap_req_from(const GenericJson& v) {
    // The positional form must carry its one value, null included.
    const bool array = v.as_array() != nullptr;
    auto f = array ? jsontext::collect(v, CAP_FIELDS, "struct DailyCapReq", {0})
                   : jsontext::collect(v, CAP_FIELDS, "struct DailyCapReq", {});
    if (!f) return std::unexpected(f.error());
    DailyCapReq r;
    // An absent field and a null both leave the cap as DailyCapReq initialises it, so later code
    // cannot tell the two apart.
    if (f->at[0] && !f->at[0]->is_null()) KWP_FIELD(r.daily_spend_cap, at_field("daily_spend_cap", jsontext::read_i64(*f->at[0])));
    return r;
}

Read<RevokeReq> revoke_req_from(const GenericJson& v) {
    auto f = jsontext::collect(v, REVOKE_FIELDS, "struct RevokeReq", {0});
    if (!f) return std::unexpected(f.error());
    RevokeReq r;
    KWP_FIELD(r.revoked, at_field("revoked", jsontext::read_bool(*f->at[0])));
    return r;
}

Read<SubmitTaskReq> submit_task_req_from(const GenericJson& v) {
    auto f = jsontext::collect(v, SUBMIT_FIELDS, "struct SubmitTaskReq", {0});
    if (!f) return std::unexpected(f.error());
    SubmitTaskReq r;
    KWP_FIELD(r.instruction, text_field(f->at[0], "instruction", {}));
    KWP_FIELD(r.idempotency_key, opt_text_field(f->at[1], "idempotency_key"));
    return r;
}

Read<MessageReq> message_req_from(const GenericJson& v) {
    auto f = jsontext::collect(v, MESSAGE_FIELDS, "struct MessageReq", {0});
    if (!f) return std::unexpected(f.error());
    MessageReq r;
    KWP_FIELD(r.to, text_field(f->at[0], "to", {}));
    KWP_FIELD(r.kind, text_field(f->at[1], "kind", "info"));
    // The payload may be any JSON value, as no type is tested here. A null is passed to collapse
    // as well; only an absent field leaves the payload as MessageReq initialises it.
    if (f->at[2]) r.payload = jsontext::collapse(*f->at[2]);
    return r;
}

Read<ChatReq> chat_req_from(const GenericJson& v) {
    auto f = jsontext::collect(v, CHAT_FIELDS, "struct ChatReq", {0});
    if (!f) return std::unexpected(f.error());
    ChatReq r;
    KWP_FIELD(r.message, text_field(f->at[0], "message", {}));
    KWP_FIELD(r.idempotency_key, opt_text_field(f->at[1], "idempotency_key"));
    return r;
}

Read<GrantReq> grant_req_from(const GenericJson& v) {
    auto f = jsontext::collect(v, GRANT_FIELDS, "struct GrantReq", {0});
    if (!f) return std::unexpected(f.error());
    GrantReq r;
    KWP_FIELD(r.max_transfer, at_field("max_transfer", jsontext::read_i64(*f->at[0])));
    KWP_FIELD(r.expires_height, opt_i64_field(f->at[1], "expires_height"));
    KWP_FIELD(r.max_total, opt_i64_field(f->at[2], "max_total"));
    // Absent, null and an empty array all add no recipient and look the same afterwards. Any other
    // value that is not an array is refused.
    if (const GenericJson* list = f->at[3]; list && !list->is_null()) {
        if (!list->as_array()) return std::unexpected("allow_recipients: " + jsontext::invalid_type(*list, "a sequence"));
        for (const auto& e : *list->as_array()) {
            std::string s;
            // One entry that is not a string refuses the whole request, and the message names the
            // list without the position of the entry. Accepted entries keep their order and
            // repeats.
            KWP_FIELD(s, at_field("allow_recipients", jsontext::read_string(e)));
            r.allow_recipients.push_back(std::move(s));
        }
    }
    return r;
}

Read<FundReq> fund_req_from(const GenericJson& v) {
    auto f = jsontext::collect(v, FUND_FIELDS, "struct FundReq", {0});
    if (!f) return std::unexpected(f.error());
    FundReq r;
    KWP_FIELD(r.amount, at_field("amount", jsontext::read_i64(*f->at[0])));
    return r;
}

namespace {

// Digits only: a sign or a value past 64 bits is an invalid digit, as the query reader words it.
Read<uint64_t> query_u64(std::string_view key, std::string_view text) {
    auto v = kelvarin_core::number_text::parse_unsigned(text, UINT64_MAX,
                                                         {.plus_sign = false, .overflow_is_bad_digit = true});
    if (!v) return std::unexpected(std::string(key) + ": " + std::string(v.error()));
    return *v;
}

}  // namespace

// Keys other than limit are ignored, and without a limit the value AuditQuery starts with stays. A
// repeat is refused even if it agrees, as in "limit=5&limit=5". Keys are compared after decoding.
Read<AuditQuery> audit_query_from(std::string_view query) {
    AuditQuery q;
    bool seen = false;
    for (const auto& [k, v] : parse_form(query)) {
        if (k != "limit") continue;
        if (seen) return std::unexpected(std::string("duplicate field `limit`"));
        seen = true;
        KWP_FIELD(q.limit, query_u64("limit", v));
    }
    return q;
}

Read<WalletQuery> wallet_query_from(std::string_view query) {
    WalletQuery q;
    bool seen_limit = false;
    for (const auto& [k, v] : parse_form(query)) {
        if (k == "address") {
            // The optional itself records that an address was seen, whereas limit uses a separate
            // flag. "address=" stores an empty string, which is still a set optional, so a second
            // address after it is refused.
            if (q.address) return std::unexpected(std::string("duplicate field `address`"));
            q.address = v;
        } else if (k == "limit") {
            if (seen_limit) return std::unexpected(std::string("duplicate field `limit`"));
            seen_limit = true;
            KWP_FIELD(q.limit, query_u64("limit", v));
        }
    }
    return q;
}

}  // namespace kelvarin_kwp::api
