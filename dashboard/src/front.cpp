// The request front: method dispatch, guards, static files, the about page, the small GET
// routes, the read API, and the POST routes behind one fixed chain of checks.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <sstream>

#include "kelvarin_core/crypto.hpp"
#include "kelvarin_dashboard/server.hpp"
#include "kelvarin_dashboard/strict_json.hpp"
#include "kelvarin_ui/about.hpp"

namespace kelvarin_dashboard {

namespace {

using kelvarin_ui::httpx::Request;
using kelvarin_ui::httpx::Response;

// route is compared with the whole request path; file is relative to the UI directory.
struct StaticRoute {
    std::string_view route, file, type;
};

constexpr std::string_view kJs = "text/javascript; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kSvg = "image/svg+xml";

// Requests are matched against this list exactly, so text from a request never becomes part of a
// file path. The array size has to follow the number of entries: with too few, the remaining slots
// would hold empty routes.
constexpr std::array<StaticRoute, 22> kStatic = {{
    {"/", "index.html", kHtmlType},
    {"/assets/dashboard.css", "dashboard.css", kCss},
    {"/assets/dashboard.js", "dashboard.js", kJs},
    {"/assets/i18n.js", "i18n.js", kJs},
    {"/assets/zavelo.css", "zavelo.css", kCss},
    {"/assets/zavelo.js", "zavelo.js", kJs},
    {"/assets/zuq_wallet_v13.js", "zuq_wallet_v13.js", kJs},
    {"/assets/zavelo_connect.js", "zavelo_connect.js", kJs},
    {"/assets/zavelo_ai.js", "zavelo_ai.js", kJs},
    {"/assets/wallet_connect.js", "wallet_connect.js", kJs},
    {"/assets/wallet_connect_wc.js", "wallet_connect_wc.js", kJs},
    {"/assets/zavelo-coin.webp", "zavelo-coin.webp", "image/webp"},
    {"/assets/zavelo-wordmark.svg", "zavelo-wordmark.svg", kSvg},
    {"/favicon.svg", "favicon.svg", kSvg},
    {"/dapp", "dapp.html", kHtmlType},
    {"/assets/dapp.js", "dapp.js", kJs},
    {"/assets/dapp.css", "dapp.css", kCss},
    {"/downloads/ZAVELO-NETWORK-v1.9.1-20261202.zip", "downloads/ZAVELO-NETWORK-v1.9.1-20261202.zip", "application/zip"},
    {"/downloads/ZAVELO-NETWORK-v1.9.1-20261202.zip.sha256", "downloads/ZAVELO-NETWORK-v1.9.1-20261202.zip.sha256",
     "text/plain; charset=utf-8"},
    {"/downloads/zavelo-fullnode-v0.1.2-linux-x86_64.tar.gz", "downloads/zavelo-fullnode-v0.1.2-linux-x86_64.tar.gz",
     "application/gzip"},
    {"/downloads/zavelo-fullnode-v0.1.2-linux-x86_64.tar.gz.sha256",
     "downloads/zavelo-fullnode-v0.1.2-linux-x86_64.tar.gz.sha256", "text/plain; charset=utf-8"},
    {"/downloads/FULLNODE_INSTALL_GUIDE_JA.md", "downloads/FULLNODE_INSTALL_GUIDE_JA.md", "text/markdown; charset=utf-8"},
}};

Response json_answer(uint16_t status, const Value& v) { return Response::make(status, std::string(kJsonType), v.dump()); }
Response error_answer(uint16_t status, std::string_view message) {
    return Response::make(status, std::string(kErrorType), py_error_body(message));
}
// Every typed error is a 503 that carries a fixed text and a class name, without the underlying
// detail.
Response typed_answer(std::string_view class_name) {
    return Response::make(503, std::string(kErrorType), py_error_body_typed(class_name));
}
// An ApiError keeps its own status and message; the other alternative becomes a typed 503.
Response derr_answer(const DErr& e) {
    if (const auto* a = std::get_if<ApiError>(&e)) return error_answer(a->status, a->message);
    return typed_answer(std::get<TypedError>(e).class_name);
}

// The first `n` characters of UTF-8 text.
std::string first_chars(std::string_view s, size_t n) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte tells how long the character is. With n = 1, "é!" starts with 0xC3, so i
        // moves to 2 and both bytes of the é are kept instead of half of it.
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++count;
    }
    // A sequence cut off at the end of the text can push i past the size, hence the min.
    return std::string(s.substr(0, std::min(i, s.size())));
}

// Accepts null so that it can be fed straight from a lookup. Unsigned values above INT64_MAX give
// nullopt rather than wrapping to a negative number.
std::optional<int64_t> i64_of(const Value* v) {
    if (!v) return std::nullopt;
    if (const auto* u = std::get_if<uint64_t>(&v->variant()); u && *u <= uint64_t(INT64_MAX)) return int64_t(*u);
    if (const auto* i = std::get_if<int64_t>(&v->variant())) return *i;
    return std::nullopt;
}

std::optional<std::string> str_of(const Value* v) {
    if (v && v->as_string()) return *v->as_string();
    return std::nullopt;
}

// Renders from the cached snapshot. If there is no snapshot, or the overview cannot be built from
// it, the page is rendered without data, and handle_get still answers 200.
std::string about_page(const App& app) {
    using kelvarin_ui::about::AboutData;
    const auto& cache = app.dashboard.cache;
    auto snap = cache->read();
    std::optional<Value> ov;
    if (snap) {
        auto o = app.dashboard.overview(**snap);
        if (o) ov = std::move(*o);
    }
    if (!ov) return kelvarin_ui::about::render_about(kelvarin_ui::about::PageKind::Dashboard, std::nullopt);
    AboutData d;
    // A missing node count leaves active at its default, while the counters below fall back to 0.
    if (auto n = i64_of(ov->get("online_nodes"))) d.active = *n;
    d.height = i64_of(ov->get("height")).value_or(0);
    d.total_transactions = i64_of(ov->get("total_transactions")).value_or(0);
    d.validators = i64_of(ov->get("validators")).value_or(0);
    d.native_symbol = str_of(ov->get("native_symbol")).value_or("ZUQ");
    d.chain_id = str_of(ov->get("chain_id"));
    d.genesis_hash = str_of(ov->get("genesis_hash"));
    if (auto s = i64_of(ov->get("total_supply"))) d.total_supply = kelvarin_ui::about::fmt_i128(*s);
    d.signature_algorithm = str_of(ov->get("signature_algorithm"));
    d.latest_hash = str_of(ov->get("latest_hash"));
    d.state_root = str_of(ov->get("state_root"));
    if (auto f = i64_of(ov->get("fee_pool"))) d.fee_pool = kelvarin_ui::about::fmt_i128(*f) + " ZUQ";
    d.evm_chain_id = kEvmChainId;
    d.refreshed_at = cache->last_confirmed();
    d.stale = false;
    return kelvarin_ui::about::render_about(kelvarin_ui::about::PageKind::Dashboard, d);
}

// Answers one entry of kStatic. A file that is absent, is not regular or cannot be opened gives
// the same typed answer.
Response serve_static(const App& app, const StaticRoute& r) {
    const auto path = app.ui_dir / r.file;
    // Only regular files: a directory of that name is as missing as no file at all.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return typed_answer("FileNotFoundError");
    // Downloads are passed on by path; the other files are read into a string here on each
    // request, so edits to them show up without a restart.
    if (r.route.starts_with("/downloads/")) return Response::from_file(200, std::string(r.type), path);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    if (!in || in.bad()) return typed_answer("FileNotFoundError");
    return Response::make(200, std::string(r.type), ss.str());
}

// True for empty text as well; the caller tests the length separately.
bool hex_any_case(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Content-Length: ASCII digits only (leading zeros allowed), from 1 to the POST limit.
bool announced_size_ok(std::string_view text) {
    if (text.empty()) return false;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // Capping at one above the limit after each digit means that a long run of digits cannot
        // overflow, and a capped value stays capped. If the limit were 100, "999" would go 9, 99,
        // 101 and be refused.
        n = std::min<uint64_t>(n * 10 + uint64_t(c - '0'), kMaxPostBytes + 1);
    }
    // Text such as "000" passes the digit test and is refused here for being 0.
    return n >= 1 && n <= kMaxPostBytes;
}

// A field given twice is treated like a missing one, so no caller has to choose between values.
// The pointer leads into q and is good only as long as q is.
const std::string* single(const Query& q, const std::string& name) {
    auto it = q.find(name);
    return it != q.end() && it->second.size() == 1 ? &it->second[0] : nullptr;
}

}  // namespace

// The message goes through Value::dump, so quotes or control characters in it cannot break the
// JSON around it.
std::string py_error_body(std::string_view message) { return "{\"error\": " + Value(std::string(message)).dump() + "}"; }

std::string py_error_body_typed(std::string_view class_name) {
    return "{\"error\": " + Value(std::string(kTypedErrorText)).dump() + ", \"type\": " + Value(std::string(class_name)).dump() + "}";
}

// Finds out whom the per-client limits should count. The forwarding header is read only when the
// connection comes from kGatewayPeer; for other peers it is ignored, so a client cannot name
// itself. A missing or empty header falls back to the peer, while one that is not an IP address
// gives nullopt, which routes needing a visitor answer with 400.
std::optional<std::string> client_of(const Request& req) {
    if (req.peer != kGatewayPeer) return req.peer;
    auto fwd = req.header(kPublicClientHeader);
    if (!fwd || fwd->empty()) return req.peer;
    return normal_ip(*fwd);
}

Response handle_request(const App& app, const Request& req) {
    if (req.method == "GET") return handle_get(app, req);
    if (req.method == "POST") return handle_post(app, req);
    // Every other method ends here, HEAD included.
    return Response::make(501, std::string(kHtmlType), std::string(kUnsupportedMethod));
}

// Tries the about page, then the static table, then the fixed API routes, and leaves the rest of
// /api/ to the dashboard.
Response handle_get(const App& app, const Request& req) {
    // Counts the direct peer and comes before any other work. Visitors arriving through the local
    // gateway share this one allowance.
    if (auto r = app.guard->check_request(req.peer); !r) return error_answer(429, r.error().message);
    if (req.path == "/about") return Response::make(200, std::string(kHtmlType), about_page(app));
    for (const auto& r : kStatic)
        if (req.path == r.route) return serve_static(app, r);
    if (!req.path.starts_with("/api/")) return error_answer(404, "not found");
    // Parsed after the page and file routes, so a malformed query string does not affect those.
    auto query = kelvarin_ui::httpx::parse_qs(req.query, kMaxQueryFields);
    if (!query) return typed_answer(kValueError);

    if (req.path == "/api/services") {
        Value o = Value::object();
        o.insert("network", "ZUQ research-only");
        // Follows the same pointer that makes handle_post answer 405 for relay routes, so the page
        // can tell in advance whether sending will work.
        o.insert("web_signed_transactions", app.gateway != nullptr);
        o.insert("faucet_claims", app.gateway != nullptr && app.gateway->faucet_enabled());
        o.insert("production_ready", false);
        o.insert("browser_wallet_algorithm", "ML-DSA-65 default with encrypted vault; Ed25519 dev legacy only");
        return json_answer(200, o);
    }
    if (req.path == "/api/bridge/status") {
        const std::string* lock = single(*query, "lock_id");
        if (!lock || lock->size() != 64 || !hex_any_case(*lock)) return error_answer(400, "invalid lock_id");
        std::string lower = *lock;
        // Lowered so that the bridge sees one spelling per lock. The characters are known to be
        // ASCII hex digits by now, which keeps std::tolower within its valid input range.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return char(std::tolower(c)); });
        // The bridge picks the HTTP status itself, and it is passed on unchanged.
        auto [status, value] = app.bridge->status(lower);
        return json_answer(status, value);
    }
    if (req.path == "/api/wallet/derive") {
        const std::string* key = single(*query, "public_key");
        if (!key || !is_hex64(*key)) return error_answer(400, "invalid Ed25519 demo public key");
        auto address = kelvarin_core::crypto::address("ed25519-demo", *key);
        if (!address) return typed_answer(kValueError);
        Value o = Value::object();
        o.insert("address", *address);
        o.insert("algorithm", "ed25519-demo");
        return json_answer(200, o);
    }
    // Paths that matched none of the routes above land here, and derr_answer turns a refusal into
    // its status.
    auto value = app.dashboard.api(req.path, *query);
    if (!value) return derr_answer(value.error());
    return json_answer(200, *value);
}

// The checks run from cheap to costly: rate, route family, headers, announced size, payload, JSON,
// then the keys of the route. Code further down relies on the earlier steps, so they should keep
// this order.
Response handle_post(const App& app, const Request& req) {
    if (auto r = app.guard->check_request(req.peer); !r) return error_answer(429, r.error().message);
    enum class Family { Assistant, Bridge, Gateway };
    const std::string& path = req.path;
    // Any unknown path falls into the Gateway family. It gets 405 when there is no gateway, and
    // otherwise 404 at the end of the chain.
    const Family family = path == "/api/ai/chat" ? Family::Assistant
                          : (path == "/api/bridge/intent" || path == "/api/bridge/burn-tx" || path == "/api/bridge/burn-notify")
                              ? Family::Bridge
                              : Family::Gateway;
    if (family == Family::Gateway && !app.gateway)
        return Response::make(405, std::string(kErrorType), std::string(kReadOnlyBody));

    const std::string host = "127.0.0.1:" + std::to_string(app.port);
    if (req.header("Host") != host || req.header("Origin") != "http://" + host ||
        req.header("Content-Type") != "application/json")
        return error_answer(403, "origin/content-type denied");
    // Content-Length is the one accepted way of stating the body size, because the next check
    // depends on it.
    if (req.header("Transfer-Encoding")) return error_answer(400, "chunked requests denied");
    const auto length = req.header("Content-Length");
    if (!length || !announced_size_ok(*length)) return error_answer(413, "request size rejected");
    if (auto r = app.guard->check_payload(req.body); !r) return error_answer(400, r.error().message);
    auto body = parse_strict_json(req.body);
    if (!body) return error_answer(400, first_chars(body.error(), kMaxMessageChars));
    const auto* members = body->as_object();
    if (!members) return error_answer(400, "expected JSON object");
    // Comparing whole key sets refuses missing and extra members alike. After a match, body->get
    // on one of those names cannot be null, and the branches below dereference it on that ground.
    std::set<std::string> keys;
    for (const auto& [k, v] : *members) keys.insert(k);
    // Every per-client limit below counts the visitor the local gateway names, not the gateway.
    const auto visitor = client_of(req);

    if (family == Family::Assistant) {
        if (keys != std::set<std::string>{"question"}) return error_answer(400, R"(expected {"question": ...})");
        const auto* q = body->get("question")->as_string();
        if (!q) return error_answer(400, "question must be a string");
        if (!visitor) return error_answer(400, kBadForwardedClient);
        auto [status, value] = app.assistant->chat(*visitor, *q);
        return json_answer(status, value);
    }
    if (family == Family::Bridge) {
        // Each bridge path has its own exact key set; the last one belongs to burn-notify.
        const std::set<std::string> want = path == "/api/bridge/intent"    ? std::set<std::string>{"intent"}
                                           : path == "/api/bridge/burn-tx" ? std::set<std::string>{"lock_id", "user_pubkey"}
                                                                            : std::set<std::string>{"lock_id", "signature"};
        if (keys != want) return error_answer(400, "unexpected bridge request keys");
        if (!visitor) return error_answer(400, kBadForwardedClient);
        auto [status, value] = app.bridge->forward_post(*visitor, path, *body);
        return json_answer(status, value);
    }

    std::expected<Value, std::string> result;
    // The one POST route that does not need the visitor, so an unreadable forwarding header does
    // not stop a submission.
    if (path == "/api/transactions/submit") {
        if (keys != std::set<std::string>{"tx"}) return error_answer(404, "unknown service request");
        auto tx = v2j(*body->get("tx"));
        if (!tx) return error_answer(400, "transaction must be an object");
        result = app.gateway->submit(*tx);
    } else if (path == "/api/faucet/claim") {
        // A claim names exactly one kind of recipient; sending both keys, or neither, is an
        // unknown request.
        const bool native = keys == std::set<std::string>{"address"};
        if (!native && keys != std::set<std::string>{"evm_address"}) return error_answer(404, "unknown service request");
        if (!visitor) return error_answer(400, kBadForwardedClient);
        const std::string& client = *visitor;
        const auto* target = body->get(native ? "address" : "evm_address")->as_string();
        if (!target) return error_answer(400, kBadRecipient);
        result = native ? app.gateway->claim(*target, client) : app.gateway->claim_evm(*target, client);
    } else {
        return error_answer(404, "unknown service request");
    }
    // Gateway failures share status 400, with the text cut by characters so that the answer
    // remains valid UTF-8.
    if (!result) return error_answer(400, first_chars(result.error(), kMaxMessageChars));
    return json_answer(200, *result);
}

// The handler owns a share of the App, which therefore lives as long as the handler can be called.
kelvarin_ui::httpx::SharedHandler make_handler(std::shared_ptr<const App> app) {
    return std::make_shared<const kelvarin_ui::httpx::Handler>(
        [app = std::move(app)](const Request& req) { return handle_request(*app, req); });
}

}  // namespace kelvarin_dashboard
