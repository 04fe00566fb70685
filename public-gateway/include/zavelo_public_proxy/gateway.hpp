#pragma once
// Process-wide state, the two sites and the routing object of one connection.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zavelo_public_proxy/server_core.hpp"
#include "zavelo_public_proxy/httpd.hpp"
#include "zavelo_public_proxy/pyjson.hpp"
#include "zavelo_public_proxy/upstream.hpp"

namespace zavelo_public_proxy {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kUserAgent = "zavelo-public-proxy";
// Sent on every forward: the visitor the request is made for, so the services behind the gateway
// can tell visitors apart although every connection comes from the gateway.
inline constexpr std::string_view kPublicClientHeader = "X-Zuq-Public-Client-IP";

// The visitor's address as the header carries it: the client key without a network suffix.
inline std::string public_client_ip(const std::string& client_key) { return client_key.substr(0, client_key.find('/')); }
inline constexpr unsigned kUpstreamPermits = 12;

class Semaphore {
 public:
  explicit Semaphore(unsigned permits, std::chrono::milliseconds wait = std::chrono::seconds(10))
      : count_(permits), wait_(wait) {}
  bool acquire_timeout();
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  unsigned count_;
  std::chrono::milliseconds wait_;
};

struct Bucket {
  double tokens = 0;
  Clock::time_point last;
};

// The rate buckets, bounded: beyond `max_entries` per-client buckets, the one that will be full
// soonest is dropped, one at a time. A full bucket says nothing a new one would not, so the
// buckets of limited clients go last, and a flood of new addresses cannot reset anyone's limit.
// Keys holding "*global*" are never dropped and not counted.
class Buckets {
 public:
  explicit Buckets(std::size_t max_entries = 20000) : max_(max_entries) {}
  // One token-bucket step: refill by `rate` per second up to `capacity` (a new key starts full),
  // then take one token if there is one.
  bool take(const std::string& key, Clock::time_point now, double rate, double capacity);
  std::size_t size() const { return entries_.size(); }
  bool contains(const std::string& key) const { return entries_.contains(key); }

 private:
  struct Entry {
    Bucket bucket;
    Clock::time_point full_at;
  };
  std::size_t max_;
  std::map<std::string, Entry> entries_;
  std::set<std::pair<Clock::time_point, std::string>> by_full_at_;  // droppable keys only
};

// One token-bucket step; the caller holds the buckets' mutex.
inline bool take(Buckets& buckets, const std::string& key, Clock::time_point now, double rate, double capacity) {
  return buckets.take(key, now, rate, capacity);
}

struct CacheEntry {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  Clock::time_point stored_at;
};

struct Flock {
  std::set<std::string> claiming;
  std::set<std::string> submitting;
};

struct Shared {
  std::string faucet_db;
  std::string stats_db;
  std::string evm_host;
  std::uint16_t evm_port = 18745;
  std::string download_dir;
  std::mutex buckets_mutex;
  Buckets buckets;
  std::mutex cache_mutex;
  std::map<std::string, CacheEntry> cache;
  Semaphore upstream{kUpstreamPermits};
  std::mutex inflight_mutex;
  Flock inflight;
};

struct Site {
  std::string_view name;
  std::string target_host;
  std::uint16_t target_port = 0;
  const std::set<std::string_view>* allow = nullptr;
  bool is_explorer = false;
};

const std::set<std::string_view>& dashboard_allowlist();
const std::set<std::string_view>& explorer_allowlist();
Site make_site(bool explorer, std::string host, std::uint16_t port);

std::pair<std::string, std::uint16_t> split_hostport(std::string_view text, std::uint16_t default_port);
std::string hex_lower(const unsigned char* digest32);
std::string sha256_hex(std::string_view bytes);

// Settings read once from the environment, with their defaults.
struct Settings {
  std::string dash_listen, expl_listen;
  std::string dash_target, expl_target;
  std::string faucet_db, stats_db;
  std::string evm_target;
  std::string download_dir;
};
Settings read_settings();

// Limits and locks shared by the request handlers.
bool allow_rate(Shared& shared, const std::string& client);
bool allow_submit(Shared& shared, const std::string& client_key);

enum class FlockSet { Claiming, Submitting };
// Removes its keys from their set when dropped, on every way out of a handler.
class InflightGuard {
 public:
  InflightGuard(Shared& shared, FlockSet set, std::vector<std::string> keys)
      : shared_(shared), set_(set), keys_(std::move(keys)) {}
  ~InflightGuard();
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;

 private:
  Shared& shared_;
  FlockSet set_;
  std::vector<std::string> keys_;
};

// Visitor statistics.
void record_view(Shared& shared, std::string_view site_name, std::string_view client, std::string_view user_agent);
pyjson::Value visitor_stats_value(Shared& shared);
std::string day_key(std::int64_t unix_seconds);
bool is_bot_agent(std::string_view user_agent);

// GET helpers.
struct DownloadRoute {
  std::string_view file;
  std::string_view content_type;
  bool attachment;
};
std::optional<DownloadRoute> download_route(std::string_view path);
bool is_page_path(bool is_explorer, std::string_view path);
std::string insert_before_close_body(std::string body);
// The inserted faucet script's source (without its tags), and a page policy that lets exactly that
// script run: its hash joins script-src (or a script-src built from default-src); a policy that
// already allows inline scripts is left as it is.
std::string faucet_script_source();
std::string csp_allowing_faucet_script(std::string_view csp);
bool seg_ok(std::string_view text);
bool digits_ok(std::string_view text, std::size_t max);
bool api_allowed(bool is_explorer, std::string_view path);
bool is_loopback_peer(std::string_view peer);
bool valid_native_address(std::string_view s);
bool valid_evm_address(std::string_view s);

// The gateway's server on its copy of the connection core: its bounds, and its request handling.
core::Limits gateway_limits();
core::Program gateway_program(std::shared_ptr<const Site> site, std::shared_ptr<Shared> shared);

class Proxy final : public httpd::Routing {
 public:
  Proxy(const Site& site, Shared& shared) : site_(site), shared_(shared) {}
  bool get(httpd::Conn& conn, const httpd::Request& request, bool head) override;
  bool post(httpd::Conn& conn, const httpd::Request& request) override;
  bool refuse(httpd::Conn& conn, const httpd::Request& request, unsigned status, std::string_view message,
              bool head) override {
    return deny(conn, request, status, message, head);
  }

  bool deny(httpd::Conn& conn, const httpd::Request& request, unsigned status, std::string_view message, bool head);
  bool fj(httpd::Conn& conn, const httpd::Request& request, unsigned status, const pyjson::Value& value);
  bool fj_error(httpd::Conn& conn, const httpd::Request& request, unsigned status, std::string_view message,
                std::string_view code);
  bool limit(httpd::Conn& conn, const httpd::Request& request, std::string_view message, std::string_view code,
             long long retry_after);
  bool rpc_error(httpd::Conn& conn, const httpd::Request& request, unsigned status, const pyjson::Value& id,
                 long long code, std::string_view message);
  std::string client_of(const httpd::Conn& conn, const httpd::Headers& headers) const;

  struct Gate {
    bool passed = false;
    bool result = true;  // when stopped: the writer's result, or true when nothing was written
    std::string client_key;
    std::string body;
  };
  Gate post_gate(httpd::Conn& conn, const httpd::Request& request, std::size_t cap);

 private:
  bool faucet_post(httpd::Conn& conn, const httpd::Request& request);
  bool evm_rpc_post(httpd::Conn& conn, const httpd::Request& request);
  bool evm_rpc_forward(httpd::Conn& conn, const httpd::Request& request, const std::string& body,
                       const std::string& client_key);
  bool submit_post(httpd::Conn& conn, const httpd::Request& request);
  bool submit_forward(httpd::Conn& conn, const httpd::Request& request, const std::string& body,
                      const std::string& client_key);
  bool relay_post(httpd::Conn& conn, const httpd::Request& request, std::size_t cap, std::string_view upstream_path,
                  std::chrono::seconds timeout, std::string_view failure);
  bool dashboard_reply(httpd::Conn& conn, const httpd::Request& request,
                       const std::optional<upstream::UpstreamResponse>& reply, std::string_view failure);
  // The headers of a POST to the dashboard, naming the visitor it is made for.
  std::vector<httpd::Header> dashboard_headers(std::size_t body_len, bool origin, const std::string& client_key) const;

  const Site& site_;
  Shared& shared_;
};

// Binds a listener on a listen text (every resolved address in turn); -1 and the error text on failure.
int bind_listener(const std::string& listen, std::string& error);
std::string local_address(int fd);
// The server of one site on a thread of its own, until `stop` is set (never, when absent); the
// listening socket stays the caller's.
void start_listener_thread(int fd, std::shared_ptr<const Site> site, std::shared_ptr<Shared> shared,
                           std::shared_ptr<const std::atomic<bool>> stop = nullptr);
std::shared_ptr<Shared> make_shared_state(const Settings& settings);
// Runs both sites; returns only on a start-up failure (with the exit status).
int run_gateway();

}  // namespace zavelo_public_proxy
