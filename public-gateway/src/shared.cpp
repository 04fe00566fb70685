#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "zavelo_public_proxy/gateway.hpp"
#include "zavelo_public_proxy/pyutil.hpp"
#include "zavelo_public_proxy/server_core.hpp"

namespace zavelo_public_proxy {

namespace {
constexpr double kClientRate = 15.0, kClientCapacity = 120.0;
constexpr double kGlobalRate = 100.0, kGlobalCapacity = 300.0;
constexpr double kSubmitRate = 0.2, kSubmitCapacity = 6.0;
constexpr double kSubmitGlobalRate = 1.0, kSubmitGlobalCapacity = 20.0;
constexpr std::string_view kGlobalKey = "*global*";
constexpr std::string_view kSubmitGlobalKey = "submit:*global*";
constexpr std::string_view kPublicTag = "live-ops";

// The server's bounds: idle and slow clients cost bytes, not threads (see server_core.hpp). A
// request must arrive whole within the read time; the workers run the routes, which may wait on
// an upstream for minutes, so there are enough of them for the upstream permits and the quick pages.
constexpr int kClientReadTimeoutSeconds = 30;
constexpr int kClientWriteTimeoutSeconds = 60;
constexpr std::size_t kWorkers = 64;
constexpr std::size_t kQueue = 512;
// The TLS front reaches the gateway from one loopback address for all its visitors.
constexpr std::size_t kMaxConnPerAddress = 256;
constexpr std::size_t kMaxHeadBytes = 256 * 1024;
// The largest POST body of any route (the EVM gateway's).
constexpr std::size_t kMaxPostBody = 131072;
}  // namespace

bool Semaphore::acquire_timeout() {
  auto deadline = Clock::now() + wait_;
  std::unique_lock lock(mutex_);
  while (count_ == 0) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    cv_.wait_for(lock, deadline - now);
  }
  --count_;
  return true;
}

void Semaphore::release() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  cv_.notify_one();
}

bool Buckets::take(const std::string& key, Clock::time_point now, double rate, double capacity) {
  const bool pinned = key.find("*global*") != std::string::npos;
  double level = capacity;
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    const Bucket& old = it->second.bucket;
    double elapsed = old.last < now ? std::chrono::duration<double>(now - old.last).count() : 0.0;
    level = std::min(capacity, old.tokens + rate * elapsed);
    if (!pinned) by_full_at_.erase({it->second.full_at, key});
  } else {
    it = entries_.emplace(key, Entry{}).first;
  }
  Bucket& b = it->second.bucket;
  b.last = now;
  const bool allowed = level >= 1.0;
  b.tokens = allowed ? level - 1.0 : level;
  if (!pinned) {
    // When the bucket will be full again, and so worth no more than a new one.
    const double wait = rate > 0 ? (capacity - b.tokens) / rate : 1e9;
    it->second.full_at = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(wait, 1e9)));
    by_full_at_.emplace(it->second.full_at, key);
    while (by_full_at_.size() > max_) {
      auto victim = by_full_at_.begin();
      entries_.erase(victim->second);
      by_full_at_.erase(victim);
    }
  }
  return allowed;
}

std::pair<std::string, std::uint16_t> split_hostport(std::string_view text, std::uint16_t default_port) {
  auto colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view p = text.substr(colon + 1);
    if (!p.empty() && p[0] == '+') p.remove_prefix(1);
    bool ok = !p.empty();
    unsigned long v = 0;
    for (char c : p) {
      if (c < '0' || c > '9' || v > 65535) { ok = false; break; }
      v = v * 10 + unsigned(c - '0');
    }
    if (ok && v <= 65535) return {std::string(text.substr(0, colon)), static_cast<std::uint16_t>(v)};
  }
  return {std::string(text), default_port};
}

std::string hex_lower(const unsigned char* d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return hex_lower(d);
}

namespace {
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

std::string program_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, std::size_t(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}
}  // namespace

Settings read_settings() {
  Settings s;
  std::string dir = program_dir();
  s.dash_listen = env_or("ZUQ_PROXY_DASH_LISTEN", "127.0.0.1:8781");
  s.expl_listen = env_or("ZUQ_PROXY_EXPL_LISTEN", "127.0.0.1:8782");
  s.dash_target = env_or("ZUQ_PROXY_DASH_TARGET", "127.0.0.1:8765");
  s.expl_target = env_or("ZUQ_PROXY_EXPL_TARGET", "127.0.0.1:8770");
  s.faucet_db = env_or("ZUQ_PROXY_FAUCET_DB", join(dir, "faucet_public.sqlite3"));
  s.stats_db = env_or("ZUQ_PROXY_STATS_DB", join(dir_of(s.faucet_db), "visitor_stats.sqlite3"));
  s.evm_target = env_or("ZUQ_PROXY_EVM_TARGET", "127.0.0.1:18745");
  s.download_dir = env_or("ZUQ_PROXY_DOWNLOAD_DIR", join(dir, "downloads"));
  return s;
}

std::shared_ptr<Shared> make_shared_state(const Settings& settings) {
  auto shared = std::make_shared<Shared>();
  shared->faucet_db = settings.faucet_db;
  shared->stats_db = settings.stats_db;
  auto [h, p] = split_hostport(settings.evm_target, 18745);
  shared->evm_host = h;
  shared->evm_port = p;
  shared->download_dir = settings.download_dir;
  return shared;
}

bool allow_rate(Shared& shared, const std::string& client) {
  std::string key = client;
  if (client.find(':') != std::string::npos) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (fields.size() < 4) {
      auto colon = client.find(':', start);
      fields.push_back(client.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) joined += (i ? ":" : "") + fields[i];
    key = joined + "::/64";
  }
  auto now = Clock::now();
  std::lock_guard lock(shared.buckets_mutex);
  if (!take(shared.buckets, key, now, kClientRate, kClientCapacity)) return false;
  return take(shared.buckets, std::string(kGlobalKey), now, kGlobalRate, kGlobalCapacity);
}

bool allow_submit(Shared& shared, const std::string& client_key) {
  auto now = Clock::now();
  std::lock_guard lock(shared.buckets_mutex);
  if (!take(shared.buckets, "submit:" + client_key, now, kSubmitRate, kSubmitCapacity)) return false;
  return take(shared.buckets, std::string(kSubmitGlobalKey), now, kSubmitGlobalRate, kSubmitGlobalCapacity);
}

InflightGuard::~InflightGuard() {
  std::lock_guard lock(shared_.inflight_mutex);
  auto& set = set_ == FlockSet::Claiming ? shared_.inflight.claiming : shared_.inflight.submitting;
  for (const auto& k : keys_) set.erase(k);
}

bool is_loopback_peer(std::string_view peer) {
  if (peer.starts_with("127.")) {
    in_addr a{};
    return inet_pton(AF_INET, std::string(peer).c_str(), &a) == 1;
  }
  auto a = pyutil::parse_ipv6(peer);
  if (!a) return false;
  bool zero10 = true;
  for (int i = 0; i < 10; ++i) zero10 = zero10 && (*a)[i] == 0;
  if (zero10 && (*a)[10] == 0 && (*a)[11] == 0 && (*a)[12] == 0 && (*a)[13] == 0 && (*a)[14] == 0 && (*a)[15] == 1)
    return true;
  return zero10 && (*a)[10] == 0xff && (*a)[11] == 0xff && (*a)[12] == 127;
}

bool Proxy::deny(httpd::Conn& conn, const httpd::Request& request, unsigned status, std::string_view message,
                 bool head) {
  std::string body = pyjson::dumps(obj({{"error", s(std::string(message))}, {"public", s(std::string(kPublicTag))}}));
  std::vector<httpd::Header> headers;
  if (status == 405) headers.emplace_back("Allow", "GET, HEAD, POST");
  return conn.send(request, status, body, "application/json", headers, head);
}

bool Proxy::fj(httpd::Conn& conn, const httpd::Request& request, unsigned status, const pyjson::Value& value) {
  return conn.send(request, status, pyjson::dumps(value), kJsonType, {}, false);
}

bool Proxy::fj_error(httpd::Conn& conn, const httpd::Request& request, unsigned status, std::string_view message,
                     std::string_view code) {
  return fj(conn, request, status, obj({{"error", s(std::string(message))}, {"code", s(std::string(code))}}));
}

bool Proxy::limit(httpd::Conn& conn, const httpd::Request& request, std::string_view message, std::string_view code,
                  long long retry_after) {
  return fj(conn, request, 429,
            obj({{"error", s(std::string(message))}, {"code", s(std::string(code))}, {"retry_after", int_(retry_after)}}));
}

bool Proxy::rpc_error(httpd::Conn& conn, const httpd::Request& request, unsigned status, const pyjson::Value& id,
                      long long code, std::string_view message) {
  auto v = obj({{"jsonrpc", s("2.0")},
                {"id", id},
                {"error", obj({{"code", int_(code)}, {"message", s(std::string(message))}})}});
  return fj(conn, request, status, v);
}

std::string Proxy::client_of(const httpd::Conn& conn, const httpd::Headers& headers) const {
  std::string client = conn.peer();
  if (is_loopback_peer(conn.peer())) {
    if (auto h = headers.get("X-Zuq-Client-IP")) client = *h;
  }
  if (client.size() > 64) client.resize(64);
  return client;
}

Proxy::Gate Proxy::post_gate(httpd::Conn& conn, const httpd::Request& request, std::size_t cap) {
  Gate g;
  std::string address;
  if (is_loopback_peer(conn.peer())) address = request.headers.get("X-Zuq-Client-IP").value_or("");
  auto key = pyutil::norm_ip(address);
  if (!key) {
    g.result = fj_error(conn, request, 400, "client address unavailable", "bad_request");
    return g;
  }
  std::string ctype = request.headers.get("Content-Type").value_or("");
  ctype = ctype.substr(0, ctype.find(';'));
  auto ws = [](char c) { return c == '\t' || c == '\n' || c == 0x0B || c == 0x0C || c == '\r' || c == ' '; };
  while (!ctype.empty() && ws(ctype.back())) ctype.pop_back();
  std::size_t a = 0;
  while (a < ctype.size() && ws(ctype[a])) ++a;
  ctype.erase(0, a);
  if (ctype != "application/json" || request.headers.get("Transfer-Encoding")) {
    g.result = fj_error(conn, request, 415, "JSON body required", "bad_request");
    return g;
  }
  std::string len = request.headers.get("Content-Length").value_or("");
  auto too_large = [&] {
    g.result = fj_error(conn, request, 413, "request body too large", "bad_request");
    return g;
  };
  if (len.empty()) return too_large();
  bool ascii = true;
  for (char c : len) ascii = ascii && c >= '0' && c <= '9';
  if (!ascii) {
    // Latin-1 digits that a lenient number reader would take: end without a reply.
    bool numeric = true;
    for (unsigned char c : len)
      numeric = numeric && ((c >= '0' && c <= '9') || c == 0xB2 || c == 0xB3 || c == 0xB9 || c == 0xBC ||
                            c == 0xBD || c == 0xBE);
    if (numeric) {
      g.result = true;
      return g;
    }
    return too_large();
  }
  unsigned long long n = 0;
  for (char c : len) {
    unsigned d = unsigned(c - '0');
    n = (n > (~0ull - d) / 10) ? ~0ull : n * 10 + d;
  }
  if (n == 0 || n > cap) return too_large();
  auto body = conn.read_body(static_cast<std::size_t>(n));
  if (!body) {
    g.result = true;
    return g;
  }
  g.passed = true;
  g.result = false;
  g.client_key = *key;
  g.body = std::move(*body);
  return g;
}

int bind_listener(const std::string& listen, std::string& error) {
  std::string host = listen, port = "0";
  if (auto colon = listen.rfind(':'); colon != std::string::npos) {
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    error = gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) { error = std::strerror(errno); continue; }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) break;
    error = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

namespace {
std::string peer_text(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    char buf[INET_ADDRSTRLEN];
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    pyutil::Ipv6 bytes;
    std::memcpy(bytes.data(), &a->sin6_addr, 16);
    return pyutil::format_ipv6(bytes);
  }
  return "";
}
}  // namespace

std::string local_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  unsigned port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                          : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  std::string host = peer_text(ss);
  if (ss.ss_family == AF_INET6) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

core::Limits gateway_limits() {
  core::Limits l;
  l.workers = kWorkers;
  l.queue = kQueue;
  l.max_conn_per_ip = kMaxConnPerAddress;
  l.max_head_bytes = kMaxHeadBytes;
  l.max_body = kMaxPostBody;
  l.idle_timeout = std::chrono::seconds(kClientReadTimeoutSeconds);
  l.request_deadline = std::chrono::seconds(kClientReadTimeoutSeconds);
  l.write_deadline = std::chrono::seconds(kClientWriteTimeoutSeconds);
  return l;
}

core::Program gateway_program(std::shared_ptr<const Site> site, std::shared_ptr<Shared> shared) {
  struct Framed {
    httpd::Request request;
    std::string peer;
  };
  core::Program p;
  p.frame = [site](std::string_view head, const std::string& peer) {
    Framed f;
    f.peer = peer;
    const httpd::HeadResult r = httpd::parse_head(head, f.request, site->name);
    if (r.kind == httpd::HeadResult::Kind::End) return core::Frame::close();
    if (r.kind == httpd::HeadResult::Kind::Error) return core::Frame::refuse(r.answer);
    // A POST body is read ahead when its length is plain digits within the largest route's cap;
    // any other one is judged by the route's gate unread, and the connection ends after it.
    std::uint64_t body = 0;
    if (f.request.method == "POST") {
      const std::string len = f.request.headers.get("Content-Length").value_or("");
      bool digits = !len.empty() && len.size() <= 12;
      for (char c : len) digits = digits && c >= '0' && c <= '9';
      if (digits && std::stoull(len) <= kMaxPostBody) body = std::stoull(len);
      else f.request.close = true;
    }
    std::string interim;
    if (auto e = f.request.headers.get("Expect"); e && body > 0) {
      std::string v = *e;
      for (char& c : v) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (v == "100-continue" && f.request.version >= std::string("HTTP/1.1")) interim = "HTTP/1.1 100 Continue\r\n\r\n";
    }
    return core::Frame::body(body, std::move(f), std::move(interim));
  };
  p.accept_first_line = [](std::string_view line) {
    // A request line the server cannot serve ends the connection without waiting for headers.
    httpd::Request probe;
    return httpd::parse_head(std::string(line) + "\r\n", probe, "").kind != httpd::HeadResult::Kind::End;
  };
  p.respond = [site, shared](int fd, std::any& parsed, std::string body) {
    auto& f = std::any_cast<Framed&>(parsed);
    Proxy proxy(*site, *shared);
    httpd::Conn conn(fd, f.peer, site->name, std::move(body));
    core::Reply reply;
    reply.keep_open = conn.serve_one(proxy, f.request);
    return reply;
  };
  p.refusal = [](core::Refusal why) {
    const unsigned status = why == core::Refusal::BodyTooLarge ? 413 : 503;
    const std::string text = why == core::Refusal::TooManyFromAddress ? "too many connections from this address"
                             : why == core::Refusal::Busy            ? "busy"
                                                                     : "request body too large";
    const std::string body = pyjson::dumps(obj({{"error", s(text)}, {"public", s(std::string(kPublicTag))}}));
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(pyutil::reason_phrase(status).value_or("Error")) +
           "\r\nServer: " + std::string(httpd::kServerHeader) + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  return p;
}

void start_listener_thread(int fd, std::shared_ptr<const Site> site, std::shared_ptr<Shared> shared,
                           std::shared_ptr<const std::atomic<bool>> stop) {
  if (!stop) stop = std::make_shared<const std::atomic<bool>>(false);
  std::thread([fd, site, shared, stop] {
    const core::Program program = gateway_program(site, shared);
    core::run_core(fd, gateway_limits(), program, *stop);
  }).detach();
}

int run_gateway() {
  Settings settings = read_settings();
  auto shared = make_shared_state(settings);
  auto [dh, dp] = split_hostport(settings.dash_target, 8765);
  auto [eh, ep] = split_hostport(settings.expl_target, 8770);
  std::vector<std::pair<std::string, std::shared_ptr<const Site>>> sites = {
      {settings.dash_listen, std::make_shared<const Site>(make_site(false, dh, dp))},
      {settings.expl_listen, std::make_shared<const Site>(make_site(true, eh, ep))}};
  for (auto& [listen, site] : sites) {
    std::string error;
    int fd = bind_listener(listen, error);
    if (fd < 0) {
      std::cerr << "bind " << listen << " failed: " << error << std::endl;
      return 1;
    }
    std::cout << "[zavelo-public-proxy] " << site->name << " on " << local_address(fd) << "\n" << std::flush;
    start_listener_thread(fd, site, shared);
  }
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace zavelo_public_proxy
