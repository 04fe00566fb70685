#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "zavelo_public_proxy/gateway.hpp"
#include "zavelo_public_proxy/pyutil.hpp"
#include "zavelo_public_proxy/upstream.hpp"

namespace zavelo_public_proxy {

namespace {

constexpr std::size_t kMaxTarget = 600;
constexpr std::size_t kMaxUpstreamBody = 8000000;
constexpr std::size_t kMaxCacheEntries = 2000;
constexpr auto kCacheFresh = std::chrono::milliseconds(2000);
constexpr auto kGetTimeout = std::chrono::seconds(30);

constexpr std::string_view kRobots =
    "# ZAVELO NETWORK \xE2\x80\x94 research devnet (no real assets)\n"
    "# This file is a crawler declaration only. Access control is enforced\n"
    "# by the public gateway allowlist, not by this file.\n"
    "\n"
    "User-agent: *\n"
    "Allow: /\n";

// Switches the dashboard's faucet view to the public faucet once the page has loaded.
constexpr std::string_view kFaucetScript =
    "<script>(function(){function run(){var v=document.getElementById('view-faucet');if(!v)return;"
    "var f=document.getElementById('zuq-faucet-form');if(f){var a=f.closest('article');if(a)a.classList.add('hidden');}"
    "v.querySelectorAll('.section-intro .tag,[data-i18n=\"idx.faucet.002\"],[data-i18n=\"idx.faucet.010\"]')"
    ".forEach(function(e){e.classList.add('hidden');});"
    "var n=document.getElementById('zuq-public-faucet-note');if(n)n.hidden=false;"
    "var r=document.getElementById('zuq-browser-faucet-result');if(r)r.textContent='';}"
    "if(document.readyState==='loading'){document.addEventListener('DOMContentLoaded',run);}else{run();}})();</script>";

constexpr std::string_view kDownloadPrefix = "/downloads/";

const DownloadRoute kDownloads[] = {
    {"ZAVELO-NETWORK-v1.9.1-20261202.zip", "application/zip", true},
    {"ZAVELO-NETWORK-v1.9.1-20261202.zip.sha256", "text/plain; charset=utf-8", false},
    {"zavelo-fullnode-v0.1.2-linux-x86_64.tar.gz", "application/gzip", true},
    {"zavelo-fullnode-v0.1.2-linux-x86_64.tar.gz.sha256", "text/plain; charset=utf-8", false},
    {"FULLNODE_INSTALL_GUIDE_JA.md", "text/markdown; charset=utf-8", false},
};

const std::set<std::string_view> kDashApiExact = {
    "overview", "amm", "nodes", "status", "health", "blocks", "staking", "interop", "transactions", "amm/quote",
    "agents", "contracts", "shards", "parallel", "search", "compatibility", "readiness", "p2p/status", "auto",
    "services", "wallet/derive", "visitors", "bridge/status", "starkx"};
constexpr std::string_view kDashApiSeg[] = {"tx/", "block/", "account/", "staking/", "contract/", "wallet/history/"};
const std::set<std::string_view> kExplApiExact = {"health", "blocks", "bridge", "txs", "evm",
                                                  "pool", "stats", "validators", "stark-pool", "search"};
constexpr std::string_view kExplApiSeg[] = {"block/", "tx/", "address/"};

pyjson::Value services_value() {
  return obj({{"network", s("ZUQ research-only")},
              {"web_signed_transactions", pyjson::Value::boolean(true)},
              {"faucet_claims", pyjson::Value::boolean(true)},
              {"production_ready", pyjson::Value::boolean(false)},
              {"public_read_only", pyjson::Value::boolean(false)},
              {"public_faucet", obj({{"amount", int_(10)},
                                     {"per_ip_seconds", int_(86400)},
                                     {"per_address_seconds", int_(86400)},
                                     {"global_daily", int_(100)}})}});
}

}  // namespace

const std::set<std::string_view>& dashboard_allowlist() {
  static const std::set<std::string_view> list = [] {
    std::set<std::string_view> l = {"/", "/about", "/dapp", "/assets/dapp.js", "/assets/dapp.css",
                                    "/assets/dashboard.css", "/assets/dashboard.js", "/assets/i18n.js",
                                    "/assets/zavelo.css", "/assets/zavelo.js", "/assets/zuq_wallet_v13.js",
                                    "/assets/zavelo_connect.js", "/assets/zavelo_ai.js", "/assets/wallet_connect.js",
                                    "/assets/wallet_connect_wc.js", "/assets/zavelo-coin.webp",
                                    "/assets/zavelo-wordmark.svg", "/favicon.svg",
                                    "/downloads/ZAVELO-NETWORK-v1.9.1-20261202.zip",
                                    "/downloads/ZAVELO-NETWORK-v1.9.1-20261202.zip.sha256",
                                    "/downloads/zavelo-fullnode-v0.1.2-linux-x86_64.tar.gz",
                                    "/downloads/zavelo-fullnode-v0.1.2-linux-x86_64.tar.gz.sha256",
                                    "/downloads/FULLNODE_INSTALL_GUIDE_JA.md"};
    return l;
  }();
  return list;
}

const std::set<std::string_view>& explorer_allowlist() {
  static const std::set<std::string_view> list = {"/",
                                                  "/about",
                                                  "/index.html",
                                                  "/assets/explorer.css",
                                                  "/assets/explorer.js",
                                                  "/assets/i18n.js",
                                                  "/assets/zavelo.css",
                                                  "/assets/zavelo-coin.webp",
                                                  "/assets/zavelo-wordmark.svg",
                                                  "/favicon.svg"};
  return list;
}

Site make_site(bool explorer, std::string host, std::uint16_t port) {
  Site site;
  site.name = explorer ? "explorer" : "dashboard";
  site.target_host = std::move(host);
  site.target_port = port;
  site.allow = explorer ? &explorer_allowlist() : &dashboard_allowlist();
  site.is_explorer = explorer;
  return site;
}

std::optional<DownloadRoute> download_route(std::string_view path) {
  if (!path.starts_with(kDownloadPrefix)) return std::nullopt;
  std::string_view name = path.substr(kDownloadPrefix.size());
  for (const auto& d : kDownloads)
    if (d.file == name) return d;
  return std::nullopt;
}

bool is_page_path(bool is_explorer, std::string_view path) {
  if (path == "/" || path == "/about") return true;
  return is_explorer ? path == "/index.html" : path == "/dapp";
}

std::string faucet_script_source() {
  constexpr std::string_view open = "<script>", close = "</script>";
  return std::string(kFaucetScript.substr(open.size(), kFaucetScript.size() - open.size() - close.size()));
}

// 'sha256-<base64>' of the inserted script, the way a page policy allows one inline script.
const std::string& faucet_script_hash() {
  static const std::string hash = [] {
    const std::string src = faucet_script_source();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(src.data()), src.size(), digest);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(b64)) + "'";
  }();
  return hash;
}

std::string csp_allowing_faucet_script(std::string_view csp) {
  std::vector<std::string> directives;
  std::optional<std::string> default_sources;
  bool has_script_src = false;
  auto lower = [](std::string t) {
    for (auto& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  std::size_t start = 0;
  while (start <= csp.size()) {
    const std::size_t semi = csp.find(';', start);
    std::string d(csp.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    const auto b = d.find_first_not_of(" \t"), e = d.find_last_not_of(" \t");
    d = b == std::string::npos ? std::string() : d.substr(b, e - b + 1);
    if (!d.empty()) {
      const std::string name = lower(d.substr(0, d.find_first_of(" \t")));
      const bool inline_ok = lower(d).find("'unsafe-inline'") != std::string::npos;
      if (name == "default-src") default_sources = d.substr(name.size());
      if (name == "script-src" || name == "script-src-elem") {
        has_script_src = name == "script-src" || has_script_src;
        // A hash beside 'unsafe-inline' would switch the latter off for the page's own scripts;
        // 'none' admits no other source, so the hash takes its place.
        if (lower(d) == name + " 'none'") d = name + " " + faucet_script_hash();
        else if (!inline_ok) d += " " + faucet_script_hash();
      }
      directives.push_back(std::move(d));
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (!has_script_src && default_sources && lower(*default_sources).find("'unsafe-inline'") == std::string::npos) {
    const bool none = lower(*default_sources) == " 'none'";
    directives.push_back("script-src" + (none ? std::string() : *default_sources) + " " + faucet_script_hash());
  }
  std::string out;
  for (const auto& d : directives) out += (out.empty() ? "" : "; ") + d;
  return out;
}

std::string insert_before_close_body(std::string body) {
  auto at = body.find("</body>");
  if (at != std::string::npos) body.insert(at, kFaucetScript);
  return body;
}

bool seg_ok(std::string_view t) {
  if (t.empty() || t.size() > 140) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool digits_ok(std::string_view t, std::size_t max) {
  if (t.empty() || t.size() > max) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

bool api_allowed(bool is_explorer, std::string_view path) {
  if (!path.starts_with("/api/")) return false;
  std::string_view rest = path.substr(5);
  if (is_explorer) {
    if (kExplApiExact.contains(rest)) return true;
    for (auto p : kExplApiSeg)
      if (rest.starts_with(p) && seg_ok(rest.substr(p.size()))) return true;
    return false;
  }
  if (kDashApiExact.contains(rest)) return true;
  for (auto p : kDashApiSeg)
    if (rest.starts_with(p) && seg_ok(rest.substr(p.size()))) return true;
  if (rest.starts_with("parallel/") && digits_ok(rest.substr(9), 9)) return true;
  if (rest.starts_with("proof/")) {
    std::string_view r = rest.substr(6);
    auto slash = r.find('/');
    if (slash == std::string_view::npos || r.find('/', slash + 1) != std::string_view::npos) return false;
    return digits_ok(r.substr(0, slash), 9) && digits_ok(r.substr(slash + 1), 6);
  }
  return false;
}

bool Proxy::get(httpd::Conn& conn, const httpd::Request& request, bool head) {
  const std::string& target = request.path;
  if (target.empty() || target[0] != '/' || target.size() > kMaxTarget || target.find('\\') != std::string::npos ||
      target.find("..") != std::string::npos)
    return deny(conn, request, 400, "bad path", head);
  std::string path = target.substr(0, target.find('?'));

  if (path == "/robots.txt") {
    if (!allow_rate(shared_, client_of(conn, request.headers))) return deny(conn, request, 429, "rate limited", head);
    return conn.send(request, 200, kRobots, "text/plain; charset=utf-8", {{"Cache-Control", "public, max-age=60"}},
                     head);
  }

  bool is_api = path.starts_with("/api/");
  if (!site_.allow->contains(path) && !(is_api && api_allowed(site_.is_explorer, path)))
    return deny(conn, request, 403, "not allowed on the public site", head);

  std::string client = client_of(conn, request.headers);
  if (!allow_rate(shared_, client)) return deny(conn, request, 429, "rate limited", head);

  if (!site_.is_explorer) {
    if (path == "/api/services")
      return conn.send(request, 200, pyjson::dumps(services_value()), kJsonType, {}, head);
    if (path == "/api/visitors")
      return conn.send(request, 200, pyjson::dumps(visitor_stats_value(shared_)), kJsonType, {}, head);
    if (auto d = download_route(path)) {
      // The file name comes from the fixed table, never from the request.
      std::string file = shared_.download_dir + "/" + std::string(d->file);
      struct stat st{};
      if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return deny(conn, request, 404, "not found", head);
      std::vector<httpd::Header> h = {{"X-Frame-Options", "DENY"},
                                      {"Referrer-Policy", "no-referrer"},
                                      {"Cache-Control", "public, max-age=60"}};
      if (d->attachment) h.emplace_back("Content-Disposition", "attachment; filename=\"" + std::string(d->file) + "\"");
      return conn.send_file(request, 200, file, d->content_type, h, head);
    }
  }

  std::string cache_key = std::string(site_.name) + "\n" + target;
  if (is_api) {
    std::optional<CacheEntry> hit;
    {
      std::lock_guard lock(shared_.cache_mutex);
      auto it = shared_.cache.find(cache_key);
      if (it != shared_.cache.end() && Clock::now() - it->second.stored_at < kCacheFresh) hit = it->second;
    }
    if (hit)
      return conn.send(request, hit->status, hit->body, hit->content_type,
                       {{"Cache-Control", "public, max-age=2"}, {"X-Cache", "HIT"}}, head);
  }

  if (!shared_.upstream.acquire_timeout()) return deny(conn, request, 503, "busy", head);
  std::vector<httpd::Header> up_headers = {
      {"Host", site_.target_host + ":" + std::to_string(site_.target_port)},
      {"Accept", "*/*"},
      {"User-Agent", std::string(kUserAgent)}};
  if (auto visitor = pyutil::norm_ip(client))
    up_headers.emplace_back(std::string(kPublicClientHeader), public_client_ip(*visitor));
  auto reply = upstream::fetch(site_.target_host, site_.target_port, "GET", target, up_headers, std::nullopt,
                               kGetTimeout, kMaxUpstreamBody + 1);
  shared_.upstream.release();
  if (!reply) return deny(conn, request, 502, "upstream unavailable", head);
  if (reply->body.size() > kMaxUpstreamBody) return deny(conn, request, 502, "upstream response too large", head);

  if (!site_.is_explorer && reply->status == 200 && reply->content_type.starts_with("text/html")) {
    const std::size_t before = reply->body.size();
    reply->body = insert_before_close_body(std::move(reply->body));
    // The page's own policy must let the inserted script run, by its hash and nothing wider.
    if (reply->body.size() != before && reply->csp) reply->csp = csp_allowing_faucet_script(*reply->csp);
  }

  std::vector<httpd::Header> h = {{"X-Frame-Options", "DENY"}, {"Referrer-Policy", "no-referrer"}};
  if (reply->csp) h.emplace_back("Content-Security-Policy", *reply->csp);
  if (is_api) h.emplace_back("Cache-Control", "public, max-age=2");
  else if (reply->status == 200) h.emplace_back("Cache-Control", "public, max-age=60");

  if (is_api && reply->status == 200) {
    std::lock_guard lock(shared_.cache_mutex);
    if (shared_.cache.size() > kMaxCacheEntries) shared_.cache.clear();
    shared_.cache[cache_key] = CacheEntry{reply->status, reply->content_type, reply->body, Clock::now()};
  }
  if (!is_api && reply->status == 200 && !head && is_page_path(site_.is_explorer, path))
    record_view(shared_, site_.name, client, request.headers.get("User-Agent").value_or(""));

  return conn.send(request, reply->status, reply->body, reply->content_type, h, head);
}

}  // namespace zavelo_public_proxy
