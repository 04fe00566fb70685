#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "sqlite_util.hpp"
#include "zavelo_public_proxy/gateway.hpp"
#include "zavelo_public_proxy/upstream.hpp"

namespace zavelo_public_proxy {

namespace {

constexpr std::size_t kFaucetCap = 200;
constexpr std::size_t kFaucetReplyLimit = 20000;
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kAttemptWindow = 600;
constexpr std::int64_t kMaxAttempts = 5;
constexpr std::int64_t kGlobalDaily = 100;
constexpr std::size_t kMessageChars = 160;
constexpr const char* kFaucetSchema =
    "CREATE TABLE IF NOT EXISTS claims (ip TEXT, address TEXT, created INTEGER, tx_hash TEXT);\n"
    "         CREATE TABLE IF NOT EXISTS attempts (ip TEXT, created INTEGER);";
constexpr std::string_view kBadNative = "address must be kelv1 followed by 40 hex characters";
constexpr std::string_view kBadEvm = "evm_address must be 0x followed by 40 hex characters";
constexpr std::string_view kFaucetUnavailable = "the faucet is temporarily unavailable; try again later";

// Ledger failures go to the log with SQLite's words; visitors only learn that the faucet is
// unavailable, never a path.
void log_ledger(std::string_view what, const sql::Db* db) {
  std::cerr << "[zavelo-public-proxy] faucet ledger: " << what << " failed: "
            << (db && db->get() ? sqlite3_errmsg(db->get()) : "cannot open the database") << std::endl;
}

std::optional<sql::Db> fdb(const std::string& path) {
  sql::Db db;
  if (!db.open(path, kFaucetSchema)) {
    log_ledger("opening", &db);
    return std::nullopt;
  }
  return db;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Cut a UTF-8 text to its first n characters.
std::string cut_chars(const std::string& t, std::size_t n) {
  std::size_t chars = 0, i = 0;
  while (i < t.size() && chars < n) {
    unsigned char c = t[i];
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    ++chars;
  }
  return t.substr(0, std::min(i, t.size()));
}

struct Check {
  enum class Outcome { Pass, Limited, DbFailure } outcome = Outcome::DbFailure;
  std::string_view code, message;
  std::int64_t retry_after = 0;
};

std::optional<std::int64_t> max_created(sql::Db& db, std::string_view sql_text, const std::string& key,
                                        std::int64_t since, bool& failed) {
  sql::Stmt q(db, sql_text);
  q.bind(1, key).bind(2, since);
  if (q.step() != SQLITE_ROW) { failed = true; return std::nullopt; }
  if (sqlite3_column_type(q.get(), 0) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(q.get(), 0);
}

Check faucet_check(const std::string& path, const std::string& client, const std::string& address, std::int64_t now) {
  Check r;
  auto db = fdb(path);
  if (!db) return r;
  auto failed_at = [&](std::string_view what) {
    log_ledger(what, &*db);
    return r;
  };
  {
    sql::Stmt del(*db, "DELETE FROM attempts WHERE created < ?1");
    del.bind(1, now - kDay);
    if (del.step() != SQLITE_DONE) return failed_at("pruning attempts");
  }
  std::int64_t attempts;
  {
    sql::Stmt c(*db, "SELECT COUNT(*) FROM attempts WHERE ip=?1 AND created>=?2");
    c.bind(1, client).bind(2, now - kAttemptWindow);
    if (c.step() != SQLITE_ROW) return failed_at("counting attempts");
    attempts = sqlite3_column_int64(c.get(), 0);
  }
  {
    sql::Stmt ins(*db, "INSERT INTO attempts VALUES (?1,?2)");
    ins.bind(1, client).bind(2, now);
    if (ins.step() != SQLITE_DONE) return failed_at("recording an attempt");
  }
  auto limited = [&](std::string_view code, std::string_view msg, std::int64_t retry) {
    r.outcome = Check::Outcome::Limited;
    r.code = code;
    r.message = msg;
    r.retry_after = retry < 1 ? 1 : retry;
    return r;
  };
  if (attempts >= kMaxAttempts)
    return limited("burst", "too many faucet attempts from this network; wait 10 minutes", kAttemptWindow);
  bool failed = false;
  auto ip_t = max_created(*db, "SELECT MAX(created) FROM claims WHERE ip=?1 AND created>=?2", client, now - kDay, failed);
  if (failed) return failed_at("reading the network's claims");
  if (ip_t)
    return limited("ip_cooldown", "this network already claimed test ZUQ in the last 24 hours", *ip_t + kDay - now);
  auto addr_t =
      max_created(*db, "SELECT MAX(created) FROM claims WHERE address=?1 AND created>=?2", address, now - kDay, failed);
  if (failed) return failed_at("reading the address's claims");
  if (addr_t)
    return limited("address_cooldown", "this address already claimed test ZUQ in the last 24 hours",
                   *addr_t + kDay - now);
  {
    sql::Stmt g(*db, "SELECT COUNT(*), MIN(created) FROM claims WHERE created>=?1");
    g.bind(1, now - kDay);
    if (g.step() != SQLITE_ROW) return failed_at("counting today's claims");
    if (sqlite3_column_int64(g.get(), 0) >= kGlobalDaily)
      return limited("global_cap", "the public faucet daily limit has been reached",
                     sqlite3_column_int64(g.get(), 1) + kDay - now);
  }
  r.outcome = Check::Outcome::Pass;
  return r;
}

// A claim is written before the dashboard is asked to pay it, with no transaction hash yet, so it
// counts against every limit whatever happens next: the row id, or nullopt when it could not be
// written (logged).
std::optional<std::int64_t> faucet_reserve(const std::string& path, const std::string& client,
                                           const std::string& address, std::int64_t now) {
  auto db = fdb(path);
  if (!db) return std::nullopt;
  sql::Stmt ins(*db, "INSERT INTO claims VALUES (?1,?2,?3,NULL)");
  ins.bind(1, client).bind(2, address).bind(3, now);
  if (ins.step() != SQLITE_DONE) {
    log_ledger("recording a pending claim", &*db);
    return std::nullopt;
  }
  return sqlite3_last_insert_rowid(db->get());
}

// The paid claim gets its transaction hash; a failure is logged (the pending row still counts).
void faucet_confirm(const std::string& path, std::int64_t row, const pyjson::Value& tx_hash) {
  auto db = fdb(path);
  if (!db) return;
  sql::Stmt up(*db, "UPDATE claims SET tx_hash=?2 WHERE rowid=?1");
  up.bind(1, row);
  using K = pyjson::Value::Kind;
  switch (tx_hash.kind) {
    case K::Null: up.bind_null(2); break;
    case K::Bool: up.bind(2, std::int64_t(tx_hash.flag ? 1 : 0)); break;
    case K::Int: {
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(tx_hash.text.c_str(), &end, 10);
      if (errno == 0 && end && *end == '\0') up.bind(2, std::int64_t(v));
      else up.bind(2, tx_hash.text);
      break;
    }
    case K::Float: up.bind_double(2, tx_hash.number); break;
    default: up.bind(2, pyjson::py_str(tx_hash)); break;
  }
  if (up.step() != SQLITE_DONE) log_ledger("confirming a paid claim", &*db);
}

// The dashboard refused the claim, so nothing was paid: the pending row goes.
void faucet_release(const std::string& path, std::int64_t row) {
  auto db = fdb(path);
  if (!db) return;
  sql::Stmt del(*db, "DELETE FROM claims WHERE rowid=?1 AND tx_hash IS NULL");
  del.bind(1, row);
  if (del.step() != SQLITE_DONE) log_ledger("releasing a refused claim", &*db);
}

}  // namespace

bool valid_native_address(std::string_view s) {
  if (s.size() != 45 || !s.starts_with("kelv1")) return false;
  for (char c : s.substr(5))
    if (!is_lower_hex(c)) return false;
  return true;
}

bool valid_evm_address(std::string_view s) {
  if (s.size() != 42 || !s.starts_with("0x")) return false;
  for (char c : s.substr(2))
    if (!is_lower_hex(c) && !(c >= 'A' && c <= 'F')) return false;
  return true;
}

bool Proxy::faucet_post(httpd::Conn& conn, const httpd::Request& request) {
  auto gate = post_gate(conn, request, kFaucetCap);
  if (!gate.passed) return gate.result;
  auto parsed = pyjson::parse(gate.body, false);
  if (!parsed.ok()) {
    if (parsed.failure == pyjson::ParseFailure::TooDeep) return true;
    return fj_error(conn, request, 400, "invalid JSON", "bad_request");
  }
  const pyjson::Value& v = *parsed.value;
  std::string address, member;
  if (v.is_object() && v.members.size() == 1 && v.members[0].second.is_string()) {
    const auto& [name, value] = v.members[0];
    if (name == "evm_address") {
      if (!valid_evm_address(value.text)) return fj_error(conn, request, 400, kBadEvm, "bad_address");
      address = value.text;
      for (char& c : address)
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
      member = name;
    } else if (name == "address" && valid_native_address(value.text)) {
      address = value.text;
      member = name;
    }
  }
  if (address.empty()) return fj_error(conn, request, 400, kBadNative, "bad_address");

  const std::string& client = gate.client_key;
  if (!allow_rate(shared_, client)) return limit(conn, request, "rate limited", "burst", 60);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::int64_t now = secs < 0 ? 0 : secs;

  bool admitted;
  {
    std::lock_guard lock(shared_.inflight_mutex);
    auto& c = shared_.inflight.claiming;
    admitted = !c.contains(client) && !c.contains(address);
    if (admitted) {
      c.insert(client);
      c.insert(address);
    }
  }
  if (!admitted) return limit(conn, request, "a claim from this network is already in progress", "burst", 30);
  InflightGuard guard(shared_, FlockSet::Claiming, {client, address});

  Check check = faucet_check(shared_.faucet_db, client, address, now);
  if (check.outcome == Check::Outcome::DbFailure) return fj_error(conn, request, 503, kFaucetUnavailable, "unavailable");
  if (check.outcome == Check::Outcome::Limited) return limit(conn, request, check.message, check.code, check.retry_after);

  if (!shared_.upstream.acquire_timeout()) return fj_error(conn, request, 503, "busy", "busy");
  const auto pending = faucet_reserve(shared_.faucet_db, client, address, now);
  if (!pending) {
    shared_.upstream.release();
    return fj_error(conn, request, 503, kFaucetUnavailable, "unavailable");
  }
  std::string body = "{\"" + member + "\":\"" + address + "\"}";
  std::string host = site_.target_host + ":" + std::to_string(site_.target_port);
  std::vector<httpd::Header> h = {{"Host", host},
                                  {"Origin", "http://" + host},
                                  {"Content-Type", "application/json"},
                                  {"Content-Length", std::to_string(body.size())},
                                  {std::string(kPublicClientHeader), public_client_ip(client)},
                                  {"User-Agent", std::string(kUserAgent)}};
  auto reply = upstream::fetch(site_.target_host, site_.target_port, "POST", "/api/faucet/claim", h, body,
                               std::chrono::seconds(60), kFaucetReplyLimit);
  shared_.upstream.release();
  // Without an answer the claim may have been paid: the pending row stays and keeps counting.
  if (!reply) {
    std::cerr << "[zavelo-public-proxy] faucet: no answer from the dashboard; claim kept as pending" << std::endl;
    return fj_error(conn, request, 502, "faucet service unavailable", "upstream");
  }

  auto rp = pyjson::parse(reply->body, false);
  if (!rp.ok() && rp.failure == pyjson::ParseFailure::TooDeep) return true;
  pyjson::Value answer = rp.ok() ? std::move(*rp.value) : pyjson::Value::object();
  const pyjson::Value* tx = answer.get("tx_hash");
  if (reply->status == 200 && answer.is_object() && tx && tx->truthy()) {
    faucet_confirm(shared_.faucet_db, *pending, *tx);
    const pyjson::Value* height = answer.get("height");
    const pyjson::Value* block = answer.get("block_hash");
    return fj(conn, request, 200,
              obj({{"tx_hash", *tx},
                   {"height", height ? *height : pyjson::Value::null()},
                   {"block_hash", block ? *block : pyjson::Value::null()},
                   {"amount", int_(10)}}));
  }
  faucet_release(shared_.faucet_db, *pending);
  const pyjson::Value* err = answer.get("error");
  std::string message = err && err->truthy() ? pyjson::py_str(*err) : std::string("faucet request rejected");
  message = cut_chars(message, kMessageChars);
  std::string_view code = message.find("already") != std::string::npos ? "already_claimed" : "rejected";
  return fj_error(conn, request, reply->status < 500 ? 400 : 503, message, code);
}

}  // namespace zavelo_public_proxy
