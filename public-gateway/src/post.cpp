/*
 * Handles the public POST routes and passes accepted bodies on to the EVM RPC host or the site's
 * target host. The handlers here share one sequence: post_gate, JSON parsing, rate limits, an
 * upstream slot, the fetch, release of the slot, and a check of the reply before it goes to the
 * client. Submissions also enter a shared set of body digests, so that the same body is not
 * forwarded twice at once. As with Conn::send, a true result means the connection must stop.
 */
#include "zavelo_public_proxy/gateway.hpp"
#include "zavelo_public_proxy/upstream.hpp"

namespace zavelo_public_proxy {

namespace {

constexpr std::string_view kEvmPath = "/api/evm/rpc";
constexpr std::string_view kChatPath = "/api/ai/chat";
constexpr std::string_view kSubmitPath = "/api/transactions/submit";
constexpr std::string_view kFaucetPath = "/api/faucet/claim";
constexpr std::size_t kEvmCap = 131072, kChatCap = 120000, kSubmitCap = 120000, kIntentCap = 32768, kBurnCap = 1024;
// One above the largest accepted reply of 65536 bytes, so a reply that reaches this limit is
// refused as too large and not passed on cut short.
constexpr std::size_t kDashboardReplyLimit = 65537;
constexpr std::size_t kEvmReplyMax = 2000000;
constexpr std::size_t kMaxBatch = 64;
constexpr std::string_view kRawTx = "eth_sendRawTransaction";

// Matching is exact and case-sensitive, and one name outside the set refuses a whole batch. A
// method added here gets the general rate limit; the submission limit and duplicate check apply to
// kRawTx alone.
const std::set<std::string_view> kEvmAllow = {
    "web3_clientVersion", "net_version", "net_listening", "net_peerCount", "eth_chainId", "eth_blockNumber",
    "eth_syncing", "eth_mining", "eth_hashrate", "eth_accounts", "eth_coinbase", "eth_gasPrice",
    "eth_maxPriorityFeePerGas", "eth_blobBaseFee", "eth_getBalance", "eth_getTransactionCount", "eth_getCode",
    "eth_getStorageAt", "eth_call", "eth_estimateGas", "eth_getBlockByNumber", "eth_getBlockByHash",
    "eth_getBlockTransactionCountByNumber", "eth_getTransactionByHash", "eth_getTransactionReceipt",
    "eth_feeHistory", "eth_getLogs", "eth_sendRawTransaction"};

}  // namespace

// The client's own headers are not copied; what identifies it travels in kPublicClientHeader.
// Origin is built from the Host value, so the two agree at the target. body_len must be the size
// of the body given to fetch.
std::vector<httpd::Header> Proxy::dashboard_headers(std::size_t body_len, bool origin,
                                                     const std::string& client_key) const {
  std::string host = site_.target_host + ":" + std::to_string(site_.target_port);
  std::vector<httpd::Header> h = {{"Host", host}};
  if (origin) h.emplace_back("Origin", "http://" + host);
  h.emplace_back("Content-Type", "application/json");
  h.emplace_back("Content-Length", std::to_string(body_len));
  h.emplace_back(std::string(kPublicClientHeader), public_client_ip(client_key));
  h.emplace_back("User-Agent", std::string(kUserAgent));
  return h;
}

bool Proxy::post(httpd::Conn& conn, const httpd::Request& request) {
  const std::string& t = request.path;
  // Paths are compared whole, query included, so /api/ai/chat?x=1 is unknown and gets 405.
  bool known = t == kEvmPath || t == kChatPath || t == kSubmitPath || t == "/api/bridge/intent" ||
               t == "/api/bridge/burn-tx" || t == "/api/bridge/burn-notify" || t == kFaucetPath;
  if (site_.is_explorer || !known) return deny(conn, request, 405, "method not allowed on the public site", false);
  if (t == kFaucetPath) return faucet_post(conn, request);
  if (t == kEvmPath) return evm_rpc_post(conn, request);
  if (t == kSubmitPath) return submit_post(conn, request);
  if (t == kChatPath) return relay_post(conn, request, kChatCap, kChatPath, std::chrono::seconds(200), "ai relay unavailable");
  std::size_t cap = t == "/api/bridge/intent" ? kIntentCap : kBurnCap;
  return relay_post(conn, request, cap, t, std::chrono::seconds(120), "bridge relay unavailable");
}

bool Proxy::evm_rpc_post(httpd::Conn& conn, const httpd::Request& request) {
  auto gate = post_gate(conn, request, kEvmCap);
  if (!gate.passed) return gate.result;
  auto parsed = pyjson::parse(gate.body, true);
  if (!parsed.ok()) {
    // Input nested too deep ends the connection without an answer, while other parse failures get
    // a 400 with a null id.
    if (parsed.failure == pyjson::ParseFailure::TooDeep) return true;
    return rpc_error(conn, request, 400, pyjson::Value::null(), -32700, "parse error");
  }
  const pyjson::Value& v = *parsed.value;
  std::vector<std::pair<pyjson::Value, std::string>> calls;
  // Records the id and method of one call, with null for a missing id. A call that is not an
  // object, or whose method is not a string, fails the whole request.
  auto add = [&](const pyjson::Value& call) {
    const pyjson::Value* m = call.get("method");
    if (!call.is_object() || !m || !m->is_string()) return false;
    const pyjson::Value* id = call.get("id");
    calls.emplace_back(id ? *id : pyjson::Value::null(), m->text);
    return true;
  };
  bool ok = false;
  if (v.is_object()) ok = add(v);
  else if (v.kind == pyjson::Value::Kind::Array && !v.items.empty() && v.items.size() <= kMaxBatch) {
    // A batch must hold 1 to 64 calls, and the first bad one stops the collecting.
    ok = true;
    for (const auto& item : v.items) ok = ok && add(item);
  }
  if (!ok) return rpc_error(conn, request, 400, pyjson::Value::null(), -32600, "invalid request");
  for (const auto& [id, method] : calls)
    if (!kEvmAllow.contains(method))
      return rpc_error(conn, request, 403, id, -32601, "method not allowed on the public gateway: " + method);
  // Asked once per request, however many calls the batch holds, and after the method check, so a
  // refused method does not reach the limiter.
  if (!allow_rate(shared_, gate.client_key))
    return rpc_error(conn, request, 429, pyjson::Value::null(), -32005, "rate limited");
  bool raw = false;
  // One raw transaction anywhere in the batch puts the entire body under the submission rules.
  for (const auto& c : calls) raw = raw || c.second == kRawTx;
  if (!raw) return evm_rpc_forward(conn, request, gate.body, gate.client_key);
  if (!allow_submit(shared_, gate.client_key))
    return rpc_error(conn, request, 429, pyjson::Value::null(), -32005,
                     "too many submissions from this network; wait a few seconds");
  // The digest covers the exact bytes, so the same call with other spacing or another id counts as
  // a different submission.
  std::string digest = sha256_hex(gate.body);
  bool inserted;
  {
    // The lock covers the insert alone and is released before the network call. The insert itself
    // tells whether the digest was already there, so no second request can slip in between.
    std::lock_guard lock(shared_.inflight_mutex);
    inserted = shared_.inflight.submitting.insert(digest).second;
  }
  if (!inserted)
    return rpc_error(conn, request, 429, pyjson::Value::null(), -32005, "this transaction is already being submitted");
  // Made only after a successful insert, so a refused duplicate holds no guard over another
  // request's digest. Keep it a named local, so that it lives until the forward returns.
  InflightGuard guard(shared_, FlockSet::Submitting, {digest});
  return evm_rpc_forward(conn, request, gate.body, gate.client_key);
}

bool Proxy::evm_rpc_forward(httpd::Conn& conn, const httpd::Request& request, const std::string& body,
                            const std::string& client_key) {
  if (!shared_.upstream.acquire_timeout()) return rpc_error(conn, request, 503, pyjson::Value::null(), -32000, "busy");
  std::vector<httpd::Header> h = {{"Host", shared_.evm_host + ":" + std::to_string(shared_.evm_port)},
                                  {"Content-Type", "application/json"},
                                  {"Content-Length", std::to_string(body.size())},
                                  {std::string(kPublicClientHeader), public_client_ip(client_key)},
                                  {"User-Agent", std::string(kUserAgent)}};
  auto reply = upstream::fetch(shared_.evm_host, shared_.evm_port, "POST", "/", h, body, std::chrono::seconds(30),
                               kEvmReplyMax + 1);
  // The slot is given back before the reply is examined. A return added between acquire and
  // release would keep it taken.
  shared_.upstream.release();
  if (!reply) return rpc_error(conn, request, 502, pyjson::Value::null(), -32000, "evm rpc unavailable");
  // The fetch limit is one higher, so 2000000 bytes pass and 2000001 are refused.
  if (reply->body.size() > kEvmReplyMax)
    return rpc_error(conn, request, 502, pyjson::Value::null(), -32000, "upstream response too large");
  // Parsing only proves that the reply is JSON; the client gets the original bytes with the
  // upstream status.
  auto parsed = pyjson::parse(reply->body, false);
  if (!parsed.ok()) {
    if (parsed.failure == pyjson::ParseFailure::TooDeep) return true;
    return rpc_error(conn, request, 502, pyjson::Value::null(), -32000, "upstream error");
  }
  return conn.send(request, reply->status, reply->body, kJsonType, {}, false);
}

bool Proxy::submit_post(httpd::Conn& conn, const httpd::Request& request) {
  auto gate = post_gate(conn, request, kSubmitCap);
  if (!gate.passed) return gate.result;
  auto parsed = pyjson::parse(gate.body, true);
  if (!parsed.ok()) {
    if (parsed.failure == pyjson::ParseFailure::TooDeep) return true;
    return fj_error(conn, request, 400, "invalid JSON", "bad_request");
  }
  const pyjson::Value& v = *parsed.value;
  // {"tx":{}} passes, while {"tx":[]} and {"tx":{},"a":1} are refused. What tx contains is not
  // checked here.
  if (!v.is_object() || v.members.size() != 1 || v.members[0].first != "tx" || !v.members[0].second.is_object())
    return fj_error(conn, request, 400, "expected a JSON object with a single 'tx' object", "bad_request");
  if (!allow_rate(shared_, gate.client_key)) return limit(conn, request, "rate limited", "burst", 60);
  if (!allow_submit(shared_, gate.client_key))
    return limit(conn, request, "too many submissions from this network; wait a few seconds", "burst", 10);
  std::string digest = sha256_hex(gate.body);
  bool inserted;
  {
    std::lock_guard lock(shared_.inflight_mutex);
    // The same set serves raw transactions in evm_rpc_post.
    inserted = shared_.inflight.submitting.insert(digest).second;
  }
  if (!inserted) return limit(conn, request, "this transaction is already being submitted", "in_progress", 5);
  InflightGuard guard(shared_, FlockSet::Submitting, {digest});
  return submit_forward(conn, request, gate.body, gate.client_key);
}

// Last step for submit_forward and relay_post, run after the slot is released. An absent reply
// gives 502 with the caller's failure text; a JSON reply within the limit keeps its own status,
// error statuses included.
bool Proxy::dashboard_reply(httpd::Conn& conn, const httpd::Request& request,
                            const std::optional<upstream::UpstreamResponse>& reply, std::string_view failure) {
  if (!reply) return fj_error(conn, request, 502, failure, "upstream");
  if (reply->body.size() >= kDashboardReplyLimit)
    return fj_error(conn, request, 502, "upstream response too large", "upstream");
  auto parsed = pyjson::parse(reply->body, false);
  if (!parsed.ok()) {
    if (parsed.failure == pyjson::ParseFailure::TooDeep) return true;
    return fj_error(conn, request, 502, "upstream error", "upstream");
  }
  return conn.send(request, reply->status, reply->body, kJsonType, {}, false);
}

// Runs while submit_post's guard is alive, so the duplicate check spans the wait for a slot as
// well as the fetch.
bool Proxy::submit_forward(httpd::Conn& conn, const httpd::Request& request, const std::string& body,
                           const std::string& client_key) {
  if (!shared_.upstream.acquire_timeout()) return fj_error(conn, request, 503, "busy", "busy");
  auto reply = upstream::fetch(site_.target_host, site_.target_port, "POST", kSubmitPath,
                               dashboard_headers(body.size(), true, client_key), body, std::chrono::seconds(60),
                               kDashboardReplyLimit);
  shared_.upstream.release();
  return dashboard_reply(conn, request, reply, "submission service unavailable");
}

// Unlike submit_post, this applies no submission limit or duplicate check, so two identical bodies
// can be in flight together. Any valid JSON is accepted, whatever its shape, and forwarded
// unchanged.
bool Proxy::relay_post(httpd::Conn& conn, const httpd::Request& request, std::size_t cap,
                       std::string_view upstream_path, std::chrono::seconds timeout, std::string_view failure) {
  auto gate = post_gate(conn, request, cap);
  if (!gate.passed) return gate.result;
  auto parsed = pyjson::parse(gate.body, true);
  if (!parsed.ok()) {
    if (parsed.failure == pyjson::ParseFailure::TooDeep) return true;
    return fj_error(conn, request, 400, "invalid JSON", "bad_request");
  }
  if (!allow_rate(shared_, gate.client_key)) return limit(conn, request, "rate limited", "burst", 60);
  if (!shared_.upstream.acquire_timeout()) return fj_error(conn, request, 503, "busy", "busy");
  auto reply = upstream::fetch(site_.target_host, site_.target_port, "POST", upstream_path,
                               dashboard_headers(gate.body.size(), true, gate.client_key), gate.body, timeout,
                               kDashboardReplyLimit);
  // The slot stays taken for the whole fetch, and the caller's timeout differs: 200 seconds for
  // chat, 120 for the bridge paths.
  shared_.upstream.release();
  return dashboard_reply(conn, request, reply, failure);
}

}  // namespace zavelo_public_proxy
