/*
 * Turns HTTP requests into calls on the node and the results into HTTP responses. make_handler
 * builds the entry point, which sends POST to handle_post and GET to handle_get and answers 404 to
 * other methods. A POST goes through route lookup, the request guard, size checks, strict parsing
 * and the outside proof checks before the node mutex is taken, and then its handler from the route
 * table runs under that mutex. A GET takes its view under the same mutex and writes the text after
 * releasing it. ln.node is shared between requests, so it may be touched only while ln.mu is held.
 */
#include <algorithm>
#include <exception>
#include <map>
#include <optional>

#include "kelvarin_core/stark.hpp"
#include "kelvarin_node/admission.hpp"
#include "kelvarin_node/http/utf8.hpp"
#include "kelvarin_node/node/node.hpp"
#include "kelvarin_node/sjson.hpp"

namespace kelvarin_node::node {

namespace {

constexpr std::string_view NOT_FOUND = "not found";
constexpr std::string_view SIZE_INVALID = "request size invalid";
constexpr std::string_view NOT_OBJECT = "expected a JSON object";
constexpr std::string_view INTERNAL_ERROR = "internal error";
constexpr size_t ERROR_CHARS = 200;
constexpr size_t BODY_LIMIT = 4194304;
// Bytes, inclusive. Only /sync gets this larger bound: a body of 5,000,000 bytes passes the size
// check there but is answered with 409 on /commit.
constexpr size_t SYNC_BODY_LIMIT = 8000000;
constexpr std::string_view BLOCKS_PREFIX = "/chain/blocks/";
constexpr std::string_view SUBMIT_PATH = "/submit";

using Handler = Result<Json> (*)(Node&, const Json&);

// With proposal_guard set, handle_post runs admission::guard_proposal under the lock, and a
// refusal there means the handler is not called.
struct PostRoute {
    Handler handler;
    bool proposal_guard;
    size_t body_limit;
};

// The table is built once, on the first call, and is const afterwards, so requests can search it
// without the node mutex.
const std::map<std::string, PostRoute, std::less<>>& post_routes() {
    static const std::map<std::string, PostRoute, std::less<>> routes = {
        {"/vote", {[](Node& n, const Json& b) { return n.vote(b); }, true, BODY_LIMIT}},
        {"/sync", {[](Node& n, const Json& b) { return n.sync(b); }, false, SYNC_BODY_LIMIT}},
        {"/commit", {[](Node& n, const Json& b) { return n.accept_block(b); }, false, BODY_LIMIT}},
        {std::string(SUBMIT_PATH), {[](Node& n, const Json& b) { return n.submit_tx(b); }, false, BODY_LIMIT}},
        {"/bft/propose", {[](Node& n, const Json& b) { return n.bft_propose(b); }, true, BODY_LIMIT}},
        {"/bft/prevote", {[](Node& n, const Json& b) { return n.bft_prevote(b); }, true, BODY_LIMIT}},
        {"/bft/precommit", {[](Node& n, const Json& b) { return n.bft_precommit(b); }, true, BODY_LIMIT}},
        {"/bft/timeout", {[](Node& n, const Json& b) { return n.bft_timeout(b); }, false, BODY_LIMIT}},
    };
    return routes;
}

http::Response cut_error(uint16_t status, std::string_view text) {
    return http::Response::error(status, http::first_chars(text, ERROR_CHARS));
}

http::Response ok(const Json& v) { return http::Response::ok(v.canonical()); }

// The empty check is needed because all_of is true for an empty range.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "/chain/blocks/<1-8 digits>/<1-8>" → (start, count).
std::optional<std::pair<i128, i128>> parse_blocks_path(std::string_view path) {
    if (!path.starts_with(BLOCKS_PREFIX)) return std::nullopt;
    std::string_view rest = path.substr(BLOCKS_PREFIX.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view start = rest.substr(0, slash), count = rest.substr(slash + 1);
    if (start.size() < 1 || start.size() > 8 || !all_digits(start)) return std::nullopt;
    // One character only, so "0", "9", "08" and a count followed by a slash are all refused.
    if (count.size() != 1 || count[0] < '1' || count[0] > '8') return std::nullopt;
    // "/chain/blocks/120/8" leaves "120/8", which splits at index 3 and gives (120, 8). Eight
    // digits can still exceed the range public_blocks accepts, which then answers with its own
    // error.
    return std::pair{*kelvarin_core::json::parse_i128(start), i128(count[0] - '0')};
}

// The first pool's outside proof check may take seconds: it runs for a submitted transaction and
// for the transactions of a proposal or block before the state lock is taken, so the node answers
// other requests meanwhile, and the application under the lock takes the verdict.
void prefetch_outside_checks(std::string_view path, const Json& body) {
    // A submitted body is itself the transaction; the other carriers hold a list of them. Bodies
    // of another shape are passed over here without an error, since the handler judges them later.
    if (path == SUBMIT_PATH) return kelvarin_core::stark::prefetch_runner_verdict(body);
    for (std::string_view member : {"proposal", "block"}) {
        const Json* carrier = body.get(member);
        const Json* txs = carrier && carrier->is_object() ? carrier->get("transactions") : nullptr;
        if (!txs || !txs->is_list()) continue;
        for (const Json& tx : *txs->as_list()) kelvarin_core::stark::prefetch_runner_verdict(tx);
    }
}

http::Response handle_post(LockedNode& ln, guard::RequestGuard& guard, const http::Request& req) {
    const auto& routes = post_routes();
    auto it = routes.find(req.path);
    if (it == routes.end()) return http::Response::error(404, NOT_FOUND);
    // Runs after the route lookup, so a POST to an unknown path gets 404 without reaching the
    // guard. handle_get asks the guard first.
    if (auto g = guard.check_request(req.peer); !g) return http::Response::error(429, g.error().message);
    if (req.body.empty() || req.body.size() > it->second.body_limit) return http::Response::error(409, SIZE_INVALID);
    if (auto p = guard.check_payload(req.body); !p) return cut_error(409, p.error().message);
    auto value = sjson::parse_strict(req.body, sjson::NETWORK_LIMITS);
    if (!value) return cut_error(409, value.error());
    if (!value->is_object()) return http::Response::error(409, NOT_OBJECT);

    // Has to stay above the lock: below it, a slow proof check would hold up every other request
    // that needs the node.
    prefetch_outside_checks(req.path, *value);
    // Held until the function returns, so guard_proposal and the handler see the same chain with
    // no other request in between.
    std::lock_guard lock(ln.mu);
    if (it->second.proposal_guard)
        if (auto g = admission::guard_proposal(ln.node.chain, *value, ln.node.limiter); !g)
            return cut_error(409, g.error().message);
    auto result = it->second.handler(ln.node, *value);
    if (!result) return cut_error(409, result.error().message);
    return ok(*result);
}

http::Response handle_get(LockedNode& ln, guard::RequestGuard& guard, const http::Request& req) {
    if (auto g = guard.check_request(req.peer); !g) return http::Response::error(429, g.error().message);
    // The view is taken under the node mutex; its text (up to the 8 MB bound) is written after
    // the mutex is released, so a client reading large views does not hold up block acceptance.
    std::optional<Result<Json>> view;
    {
        std::lock_guard lock(ln.mu);
        const Node& n = ln.node;
        if (req.path == "/chain") view = n.public_chain();
        else if (req.path == "/status") view = n.status();
        else if (req.path == "/starkx") view = n.starkx_state();
        else if (req.path == "/pending") view = n.pending_txs();
        else if (req.path == "/chain/summary") view = n.public_summary();
        else if (auto range = parse_blocks_path(req.path)) view = n.public_blocks(range->first, range->second);
    }
    // The outer optional is empty when no path matched, which gives 404; an error inside it comes
    // from a known view that refused, which gives 400.
    if (!view) return http::Response::error(404, NOT_FOUND);
    return *view ? ok(**view) : cut_error(400, view->error().message);
}

}  // namespace

// The lambda holds both shared pointers by value, so the node and the guard live at least as long
// as the handler.
http::SharedHandler make_handler(SharedNode node, std::shared_ptr<guard::RequestGuard> guard) {
    return std::make_shared<const http::Handler>([node, guard](const http::Request& req) -> http::Response {
        // A fault inside a handler answers this request only; handlers stage their changes on
        // copies, so the node keeps the state it had before the call.
        try {
            if (req.method == "POST") return handle_post(*node, *guard, req);
            if (req.method == "GET") return handle_get(*node, *guard, req);
            return http::Response::error(404, NOT_FOUND);
        } catch (...) {
            return http::Response::error(409, INTERNAL_ERROR);
        }
    });
}

}  // namespace kelvarin_node::node
