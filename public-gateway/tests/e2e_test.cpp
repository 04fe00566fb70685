// The gateway in front of small fake upstreams, all on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "support/flood.hpp"
#include "zavelo_public_proxy/gateway.hpp"

using namespace zavelo_public_proxy;
namespace fs = std::filesystem;

namespace {

struct Seen {
  std::string head;
  std::string body;
};

// A one-request-per-connection HTTP server whose reply comes from a handler.
class FakeUpstream {
 public:
  using Handler = std::function<std::string(const Seen&)>;
  explicit FakeUpstream(Handler h) : handler_(std::move(h)) {
    std::string err;
    fd_ = bind_listener("127.0.0.1:0", err);
    port_ = static_cast<std::uint16_t>(std::stoi(local_address(fd_).substr(10)));
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeUpstream() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int calls() const { return calls_; }
  Seen last() {
    std::lock_guard l(m_);
    return last_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string data;
      char buf[65536];
      std::size_t body_at = std::string::npos, want = 0;
      while (true) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, std::size_t(n));
        if (body_at == std::string::npos && (body_at = data.find("\r\n\r\n")) != std::string::npos) {
          body_at += 4;
          auto cl = data.find("Content-Length: ");
          if (cl != std::string::npos && cl < body_at) want = std::stoul(data.substr(cl + 16));
        }
        if (body_at != std::string::npos && data.size() >= body_at + want) break;
      }
      Seen seen{data.substr(0, body_at), data.substr(body_at == std::string::npos ? data.size() : body_at)};
      {
        std::lock_guard l(m_);
        last_ = seen;
      }
      ++calls_;
      std::string reply = handler_(seen);
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  Handler handler_;
  int fd_;
  std::uint16_t port_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> calls_{0};
  std::mutex m_;
  Seen last_;
};

std::string http_reply(int status, std::string_view ctype, std::string_view body, std::string extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(ctype) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + std::string(body);
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  bool has(std::string_view line) const { return head.find(std::string(line) + "\r\n") != std::string::npos; }
};

Reply parse_reply(const std::string& raw) {
  Reply r;
  auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  r.head = raw.substr(0, end + 2);
  r.body = raw.substr(end + 4);
  return r;
}

std::string roundtrip(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, std::size_t(n));
  ::close(fd);
  return out;
}

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("gw-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "downloads");
    dash_ = std::make_unique<FakeUpstream>([this](const Seen& s) { return dash_handler(s); });
    expl_ = std::make_unique<FakeUpstream>([](const Seen&) { return http_reply(200, "application/json", "{\"site\":\"expl\"}"); });
    evm_ = std::make_unique<FakeUpstream>([this](const Seen& s) { return evm_handler(s); });
    Settings st;
    st.faucet_db = (dir_ / "faucet.sqlite3").string();
    st.stats_db = (dir_ / "stats.sqlite3").string();
    st.evm_target = "127.0.0.1:" + std::to_string(evm_->port());
    st.download_dir = (dir_ / "downloads").string();
    shared_ = make_shared_state(st);
    dash_port_ = start(false, dash_->port());
    expl_port_ = start(true, expl_->port());
  }
  void TearDown() override {
    *stop_ = true;  // the sites' servers end and join their workers
    fs::remove_all(dir_);
  }

  std::uint16_t start(bool explorer, std::uint16_t target) {
    std::string err;
    int fd = bind_listener("127.0.0.1:0", err);
    EXPECT_GE(fd, 0) << err;
    auto site = std::make_shared<const Site>(make_site(explorer, "127.0.0.1", target));
    start_listener_thread(fd, site, shared_, stop_);
    return static_cast<std::uint16_t>(std::stoi(local_address(fd).substr(10)));
  }

  Reply get(std::uint16_t port, const std::string& target, const std::string& extra = "") {
    return parse_reply(roundtrip(port, "GET " + target + " HTTP/1.1\r\nConnection: close\r\n" + extra + "\r\n"));
  }
  Reply post(const std::string& target, const std::string& body, const std::string& client = "203.0.113.9",
             const std::string& ctype = "application/json") {
    std::string req = "POST " + target + " HTTP/1.1\r\nConnection: close\r\nContent-Type: " + ctype +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!client.empty()) req += "X-Zuq-Client-IP: " + client + "\r\n";
    return parse_reply(roundtrip(dash_port_, req + "\r\n" + body));
  }

  std::string dash_handler(const Seen& s) {
    if (s.head.starts_with("GET / ")) return http_reply(200, "text/html", page_html, page_csp);
    if (s.head.starts_with("POST /api/faucet/claim")) return faucet_reply;
    if (s.head.starts_with("POST")) return http_reply(dash_post_status, "application/json", dash_post_body);
    if (s.head.starts_with("GET /api/status")) return http_reply(503, "application/json", "{\"ok\":false}");
    return http_reply(200, "application/json", "{\"site\":\"dash\"}", "Content-Security-Policy: default-src 'none'\r\n");
  }
  std::string evm_handler(const Seen&) {
    // A held forward stays in flight until the test lets it go (bounded, so a failed test still ends).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (evm_hold && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return http_reply(200, "application/json", "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"0x1\"}");
  }

  fs::path dir_;
  std::unique_ptr<FakeUpstream> dash_, expl_, evm_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t dash_port_ = 0, expl_port_ = 0;
  std::string page_html = "<html><body>x</body></html>";
  std::string page_csp;  // extra header lines of the page's answer
  int dash_post_status = 200;
  std::string dash_post_body = "{\"accepted\": true}";
  std::string faucet_reply = http_reply(200, "application/json", "{\"tx_hash\":\"ab12\",\"height\":7}");
  std::atomic<bool> evm_hold{false};

  // Waits (bounded) until a raw transaction forward holds its digest.
  bool wait_submitting() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
      {
        std::lock_guard lock(shared_->inflight_mutex);
        if (!shared_->inflight.submitting.empty()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

const std::string kAddr = "kelv1" + std::string(40, 'a');

TEST_F(Gateway, AllowlistedGetsAreForwardedAndOthersRefused) {
  auto r = get(dash_port_, "/api/blocks?limit=5");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"site\":\"dash\"}");
  EXPECT_TRUE(r.has("X-Frame-Options: DENY"));
  EXPECT_TRUE(r.has("Content-Security-Policy: default-src 'none'"));
  EXPECT_TRUE(r.has("Cache-Control: public, max-age=2"));
  EXPECT_NE(dash_->last().head.find("GET /api/blocks?limit=5 HTTP/1.1\r\nAccept-Encoding: identity\r\nHost: 127.0.0.1:"),
            std::string::npos);
  // A second read within two seconds comes from the cache; another query is another key.
  int before = dash_->calls();
  auto hit = get(dash_port_, "/api/blocks?limit=5");
  EXPECT_TRUE(hit.has("X-Cache: HIT"));
  EXPECT_FALSE(hit.has("X-Frame-Options: DENY"));
  EXPECT_EQ(dash_->calls(), before);
  get(dash_port_, "/api/blocks?limit=6");
  EXPECT_EQ(dash_->calls(), before + 1);
  // Non-200 API replies pass through and are never cached.
  EXPECT_EQ(get(dash_port_, "/api/status").status, 503);
  EXPECT_EQ(get(dash_port_, "/api/status").status, 503);
  EXPECT_EQ(dash_->calls(), before + 3);
  // Each site has its own upstream.
  EXPECT_EQ(get(expl_port_, "/api/blocks").body, "{\"site\":\"expl\"}");

  const std::pair<std::string, int> refused[] = {
      {"/admin", 403},        {"/api/blocks/", 403},           {"/api/tx/%41", 403},
      {"/api/validators", 403}, {"/assets/../secret", 400},    {"/api/blocks?x=..", 400},
      {"/a\\b", 400},         {"/" + std::string(600, 'a'), 400}};
  for (const auto& [target, status] : refused) {
    auto d = get(dash_port_, target);
    EXPECT_EQ(d.status, status) << target;
    EXPECT_NE(d.body.find("\"public\": \"live-ops\""), std::string::npos) << target;
  }
  EXPECT_EQ(get(expl_port_, "/api/services").status, 403);
  EXPECT_EQ(get(expl_port_, "/downloads/FULLNODE_INSTALL_GUIDE_JA.md").status, 403);
}

TEST_F(Gateway, PagesGetTheFaucetScriptAndAreCounted) {
  auto r = get(dash_port_, "/", "User-Agent: Mozilla/5.0\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<script>"), std::string::npos);
  EXPECT_LT(r.body.find("<script>"), r.body.find("</body>"));
  get(dash_port_, "/", "User-Agent: Mozilla/5.0\r\n");
  get(dash_port_, "/", "User-Agent: curl/8\r\n");
  get(dash_port_, "/");
  auto stats = get(dash_port_, "/api/visitors");
  EXPECT_EQ(stats.status, 200);
  EXPECT_NE(stats.body.find("\"visitors\": 1, \"pv\": 2}"), std::string::npos) << stats.body;
  EXPECT_EQ(stats.body.find("salt"), std::string::npos);
  EXPECT_EQ(get(expl_port_, "/").body.find("<script>"), std::string::npos);
  auto services = get(dash_port_, "/api/services?x=1");
  EXPECT_TRUE(services.body.starts_with("{\"network\": \"ZUQ research-only\", \"web_signed_transactions\": true"));
}

// Every forward, GET and POST, to the dashboard and to the EVM gateway, names the visitor.
TEST_F(Gateway, EveryForwardNamesTheVisitor) {
  get(dash_port_, "/api/blocks?limit=1", "X-Zuq-Client-IP: 198.51.100.7\r\n");
  EXPECT_NE(dash_->last().head.find("X-Zuq-Public-Client-IP: 198.51.100.7\r\n"), std::string::npos)
      << dash_->last().head;
  const std::vector<std::string> posts = {"/api/bridge/intent", "/api/ai/chat", "/api/transactions/submit"};
  for (size_t i = 0; i < posts.size(); ++i) {
    const std::string visitor = "198.51.100." + std::to_string(10 + i);
    const std::string body = posts[i] == "/api/transactions/submit" ? "{\"tx\":{}}" : "{\"intent\":1}";
    EXPECT_EQ(post(posts[i], body, visitor).status, 200) << posts[i];
    EXPECT_NE(dash_->last().head.find("X-Zuq-Public-Client-IP: " + visitor + "\r\n"), std::string::npos)
        << posts[i] << dash_->last().head;
  }
  EXPECT_EQ(post("/api/evm/rpc", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"eth_chainId\"}", "2001:db8::5").status, 200);
  EXPECT_NE(evm_->last().head.find("X-Zuq-Public-Client-IP: 2001:db8::"), std::string::npos) << evm_->last().head;
}

// In a real browser, the faucet view's inserted script runs under the page's own policy, which
// still allows no inline script but that one.
TEST_F(Gateway, ChromiumRunsTheFaucetViewUnderThePagePolicy) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium not installed";
  page_html =
      "<html><body><section id=\"view-faucet\"><p id=\"zuq-public-faucet-note\" hidden>public faucet</p>"
      "</section><script>document.body.setAttribute('data-own-inline','ran');</script></body></html>";
  page_csp = "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'\r\n";
  const auto profile = dir_ / "chromium-profile";
  const std::string cmd = "timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run "
                          "--user-data-dir=" + profile.string() + " --dump-dom http://127.0.0.1:" +
                          std::to_string(dash_port_) + "/ 2>/dev/null";
  std::string dom;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) dom.append(buf, n);
    ::pclose(p);
  }
  ASSERT_NE(dom.find("public faucet"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<p id=\"zuq-public-faucet-note\">public faucet</p>"), std::string::npos) << dom;
  // The page's policy still refuses every other inline script.
  EXPECT_EQ(dom.find("data-own-inline=\"ran\""), std::string::npos) << dom;
  auto page = get(dash_port_, "/");
  EXPECT_EQ(page.head.find("unsafe-inline"), std::string::npos) << page.head;
  EXPECT_NE(page.head.find("script-src 'self' 'sha256-"), std::string::npos) << page.head;
}

// Idle sockets, slow senders and huge declared bodies from one address leave another visitor
// answered within a second, cost no thread and reserve no memory.
TEST_F(Gateway, FloodFromOneAddressLeavesOtherVisitorsAnswered) {
  const bool soak = std::getenv("KELVARIN_SOAK") != nullptr;
  const std::size_t idle = soak ? 512 : 96, slow = 20;
  ASSERT_EQ(get(dash_port_, "/api/services").status, 200);
  // Every worker started, and the servers of earlier tests have ended.
  std::size_t threads_before = 0;
  for (int i = 0; i < 100; ++i) {
    const std::size_t now = kelvarin_node::testing::thread_count();
    if (now == threads_before) break;
    threads_before = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::size_t rss_before = kelvarin_node::testing::resident_kb();
  kelvarin_node::testing::Flood big({.port = dash_port_, .source = "127.0.0.3", .big_body = 8, .declared = 64'000'000});
  kelvarin_node::testing::Flood flood({.port = dash_port_, .idle = idle, .slow = slow,
                                       .interval = soak ? std::chrono::milliseconds(20'000) : std::chrono::milliseconds(1000)});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double slowest = 0;
  for (int i = 0; i < 5; ++i) {
    auto got = kelvarin_node::testing::timed_request(dash_port_, "GET /api/services HTTP/1.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(got->answer.find("200 OK"), std::string::npos) << got->answer;
    slowest = std::max(slowest, got->seconds);
  }
  EXPECT_LT(slowest, 1.0);
  EXPECT_LT(kelvarin_node::testing::resident_kb(), rss_before + 16 * 1024);
  EXPECT_LE(kelvarin_node::testing::thread_count(), threads_before + 2);  // + the flood's own thread
  std::printf("gateway under %zu idle + %zu slow + 8 declared bodies: slowest answer %.4f s, rss +%zu kB\n", idle, slow,
              slowest, kelvarin_node::testing::resident_kb() - std::min(rss_before, kelvarin_node::testing::resident_kb()));
}

// A request must arrive whole within the read time, however steadily its bytes trickle in.
TEST_F(Gateway, TrickledRequestIsCutAtTheDeadline) {
  std::string err;
  const int fd = bind_listener("127.0.0.1:0", err);
  ASSERT_GE(fd, 0) << err;
  const auto port = static_cast<std::uint16_t>(std::stoi(local_address(fd).substr(10)));
  core::Limits limits = gateway_limits();
  limits.idle_timeout = std::chrono::milliseconds(1000);
  limits.request_deadline = std::chrono::milliseconds(1500);
  std::atomic<bool> stop{false};
  core::CoreStats stats;
  const auto program = gateway_program(std::make_shared<const Site>(make_site(false, "127.0.0.1", dash_->port())), shared_);
  std::thread loop([&] { core::run_core(fd, limits, program, stop, &stats); });
  {
    kelvarin_node::testing::Flood slow({.port = port, .slow = 3, .interval = std::chrono::milliseconds(300)});
    const auto start = std::chrono::steady_clock::now();
    while (stats.timed_out.load() < 3 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stats.timed_out.load(), 3u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(slow.still_open(), 0u);
  }
  stop = true;
  loop.join();
  ::close(fd);
}

TEST_F(Gateway, DownloadsComeOnlyFromTheTable) {
  auto missing = get(dash_port_, "/downloads/FULLNODE_INSTALL_GUIDE_JA.md");
  EXPECT_EQ(missing.status, 404);
  std::ofstream(dir_ / "downloads" / "FULLNODE_INSTALL_GUIDE_JA.md") << "guide";
  auto ok = get(dash_port_, "/downloads/FULLNODE_INSTALL_GUIDE_JA.md");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "guide");
  EXPECT_TRUE(ok.has("Content-Type: text/markdown; charset=utf-8"));
  std::ofstream(dir_ / "other.txt") << "secret";
  EXPECT_EQ(get(dash_port_, "/downloads/../other.txt").status, 400);
  EXPECT_EQ(get(dash_port_, "/downloads/other.txt").status, 403);
}

TEST_F(Gateway, ServerRequestLineRules) {
  // The server reads a header block even after an HTTP/0.9 request line; the blank line ends it
  // at once instead of at the server's read timeout.
  auto r09 = roundtrip(dash_port_, "GET /api/services\r\n\r\n");
  EXPECT_TRUE(r09.starts_with("{\"network\""));
  EXPECT_EQ(roundtrip(dash_port_, "POST /\r\n"), "");
  EXPECT_EQ(roundtrip(dash_port_, "GET / HTTP/2.0\r\n\r\n"), "");
  EXPECT_EQ(roundtrip(dash_port_, "GET / HTTP/1.1.1\r\n\r\n"), "");
  auto brew = parse_reply(roundtrip(dash_port_, "BREW / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(brew.status, 501);
  EXPECT_TRUE(brew.head.starts_with("HTTP/1.1 501 Unsupported method ('BREW')\r\n"));
  auto del = parse_reply(roundtrip(dash_port_, "DELETE / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(del.status, 405);
  EXPECT_TRUE(del.has("Allow: GET, HEAD, POST"));
  std::string many = "GET /api/services HTTP/1.1\r\n";
  for (int i = 0; i < 100; ++i) many += "X-H: 1\r\n";
  EXPECT_EQ(parse_reply(roundtrip(dash_port_, many + "\r\n")).status, 431);
  // Keep-alive: two requests on one HTTP/1.1 connection.
  auto two = roundtrip(dash_port_, "GET /api/services HTTP/1.1\r\n\r\nGET /api/services HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(two.find("HTTP/1.1 200", 10) != std::string::npos, true);
}

TEST_F(Gateway, PostGateAndRouting) {
  EXPECT_EQ(post("/api/evm/rpc?x=1", "{}").status, 405);
  EXPECT_EQ(post("/api/ai/chat/", "{}").status, 405);
  EXPECT_EQ(post("/api/transactions/submit", "{\"tx\":{}}", "").status, 400);
  EXPECT_EQ(post("/api/transactions/submit", "{\"tx\":{}}", "203.0.113.9", "text/json").status, 415);
  EXPECT_EQ(post("/api/transactions/submit", "{\"tx\":{}}", "203.0.113.9", "application/json; charset=utf-8").status, 200);
  EXPECT_EQ(post("/api/faucet/claim", "{\"address\":\"" + kAddr + "\", \"pad\":\"" + std::string(150, 'x') + "\"}").status,
            413);
  auto shape = post("/api/transactions/submit", "{\"tx\":{},\"x\":1}");
  EXPECT_EQ(shape.status, 400);
  EXPECT_NE(shape.body.find("expected a JSON object with a single 'tx' object"), std::string::npos);
  // The dashboard forward carries the fixed headers, not the client's.
  auto head = dash_->last().head;
  EXPECT_NE(head.find("Origin: http://127.0.0.1:"), std::string::npos);
  EXPECT_EQ(head.find("X-Zuq-Client-IP"), std::string::npos);
  dash_post_body = "<html>oops</html>";
  EXPECT_EQ(post("/api/bridge/intent", "{}").status, 502);
  dash_post_status = 500;
  dash_post_body = "{\"error\": \"x\"}";
  EXPECT_EQ(post("/api/ai/chat", "[1]").status, 500);
  // Explorer accepts no POST.
  auto e = parse_reply(roundtrip(expl_port_, "POST /api/faucet/claim HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(e.status, 405);
}

TEST_F(Gateway, EvmAllowlistAndSubmissionLimits) {
  auto ok = post("/api/evm/rpc", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"eth_chainId\"}");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(evm_->last().head.find("Origin"), std::string::npos);
  auto bad = post("/api/evm/rpc", "[{\"id\":1,\"method\":\"eth_chainId\"},{\"id\":7,\"method\":\"zuq_status\"}]");
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.body, "{\"jsonrpc\": \"2.0\", \"id\": 7, \"error\": {\"code\": -32601, \"message\": \"method not allowed "
                      "on the public gateway: zuq_status\"}}");
  EXPECT_EQ(post("/api/evm/rpc", "[]").status, 400);
  std::string batch = "[";
  for (int i = 0; i < 65; ++i) batch += std::string(i ? "," : "") + "{\"method\":\"eth_chainId\"}";
  EXPECT_EQ(post("/api/evm/rpc", batch + "]").status, 400);
  EXPECT_EQ(post("/api/evm/rpc", "{\"method\":\"eth_chainId\",\"x\":1.5}").status, 400);  // strict: no floats

  // Six raw transactions from one network pass, the seventh is limited.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(post("/api/evm/rpc", "{\"method\":\"eth_sendRawTransaction\",\"id\":" + std::to_string(i) + "}",
                   "198.51.100.1").status, 200);
  auto seventh = post("/api/evm/rpc", "{\"method\":\"eth_sendRawTransaction\",\"id\":99}", "198.51.100.1");
  EXPECT_EQ(seventh.status, 429);
  EXPECT_NE(seventh.body.find("-32005"), std::string::npos);

  // The same body while the first is still forwarding is refused.
  evm_hold = true;
  std::string body = "{\"method\":\"eth_sendRawTransaction\",\"id\":\"dup\"}";
  Reply first;
  std::thread t([&] { first = post("/api/evm/rpc", body, "198.51.100.2"); });
  EXPECT_TRUE(wait_submitting());
  auto second = post("/api/evm/rpc", body, "198.51.100.3");
  evm_hold = false;
  t.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 429);
  EXPECT_NE(second.body.find("this transaction is already being submitted"), std::string::npos);
  // The guard released the digest once the forward ended.
  EXPECT_TRUE(shared_->inflight.submitting.empty());
}

TEST_F(Gateway, RequestRateLimitPerClient) {
  // The bucket holds 120 and refills at 15 a second, so a fast burst is refused soon after 120.
  int passed = 0;
  while (passed < 400 && get(dash_port_, "/api/services", "X-Zuq-Client-IP: 192.0.2.5\r\n").status == 200) ++passed;
  EXPECT_GE(passed, 120);
  EXPECT_LT(passed, 400);
  EXPECT_EQ(get(dash_port_, "/api/services", "X-Zuq-Client-IP: 192.0.2.6\r\n").status, 200);
}

TEST_F(Gateway, FaucetClaimsAndLimits) {
  auto ok = post("/api/faucet/claim", "{\"address\":\"" + kAddr + "\"}");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"tx_hash\": \"ab12\", \"height\": 7, \"block_hash\": null, \"amount\": 10}");
  auto seen = dash_->last();
  EXPECT_EQ(seen.body, "{\"address\":\"" + kAddr + "\"}");
  EXPECT_NE(seen.head.find("X-Zuq-Public-Client-IP: 203.0.113.9\r\n"), std::string::npos);

  auto again = post("/api/faucet/claim", "{\"address\":\"kelv1" + std::string(40, 'b') + "\"}");
  EXPECT_EQ(again.status, 429);
  // A day less the seconds since the first claim: a clock tick between the two may take one off.
  const std::string cooldown = "\"code\": \"ip_cooldown\", \"retry_after\": ";
  const size_t at = again.body.find(cooldown);
  ASSERT_NE(at, std::string::npos) << again.body;
  const long retry_after = std::stol(again.body.substr(at + cooldown.size()));
  EXPECT_GE(retry_after, 86390) << again.body;
  EXPECT_LE(retry_after, 86400) << again.body;
  auto addr = post("/api/faucet/claim", "{\"address\":\"" + kAddr + "\"}", "2001:db8:9::1");
  EXPECT_NE(addr.body.find("address_cooldown"), std::string::npos);

  // EVM addresses are stored and forwarded in lowercase.
  auto evm = post("/api/faucet/claim", "{\"evm_address\":\"0xABCDEF0123456789abcdef0123456789ABCDEF01\"}", "192.0.2.77");
  EXPECT_EQ(evm.status, 200);
  EXPECT_EQ(dash_->last().body, "{\"evm_address\":\"0xabcdef0123456789abcdef0123456789abcdef01\"}");

  const std::pair<std::string, std::string> bad[] = {
      {"{\"address\":\"kelv1" + std::string(40, 'A') + "\"}", "address must be kelv1"},
      {"{\"evm_address\":\"0X" + std::string(40, 'a') + "\"}", "evm_address must be 0x"},
      {"{\"evm_address\":5}", "address must be kelv1"},
      {"{\"address\":\"" + kAddr + "\",\"evm_address\":\"x\"}", "address must be kelv1"},
      {"nope", "invalid JSON"}};
  for (const auto& [body, text] : bad) {
    auto r = post("/api/faucet/claim", body, "192.0.2.200");
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_NE(r.body.find(text), std::string::npos) << r.body;
  }

  // A rejection from the dashboard: 500 with "already" gives 503 already_claimed.
  faucet_reply = http_reply(500, "application/json", "{\"error\":\"address already claimed\"}");
  auto rej = post("/api/faucet/claim", "{\"address\":\"kelv1" + std::string(40, 'c') + "\"}", "192.0.2.90");
  EXPECT_EQ(rej.status, 503);
  EXPECT_EQ(rej.body, "{\"error\": \"address already claimed\", \"code\": \"already_claimed\"}");
  faucet_reply = http_reply(200, "application/json", "{\"tx_hash\":0}");
  auto zero = post("/api/faucet/claim", "{\"address\":\"kelv1" + std::string(40, 'd') + "\"}", "192.0.2.91");
  EXPECT_EQ(zero.status, 400);
  EXPECT_NE(zero.body.find("faucet request rejected"), std::string::npos);
  EXPECT_TRUE(shared_->inflight.claiming.empty());
}

TEST_F(Gateway, FaucetAttemptLimitCountsRefusedAttempts) {
  post("/api/faucet/claim", "{\"address\":\"" + kAddr + "\"}", "192.0.2.10");
  for (int i = 0; i < 4; ++i) {
    auto r = post("/api/faucet/claim", "{\"address\":\"" + kAddr + "\"}", "192.0.2.10");
    EXPECT_NE(r.body.find("ip_cooldown"), std::string::npos);
  }
  auto sixth = post("/api/faucet/claim", "{\"address\":\"" + kAddr + "\"}", "192.0.2.10");
  EXPECT_EQ(sixth.body, "{\"error\": \"too many faucet attempts from this network; wait 10 minutes\", \"code\": "
                        "\"burst\", \"retry_after\": 600}");
}

// An unusable ledger is answered (never an empty reply), without naming the server's files, and
// nothing is paid without a record.
TEST_F(Gateway, FaucetDatabaseFailureIsAnsweredWithoutPaying) {
  shared_->faucet_db = (dir_ / "missing" / "faucet.sqlite3").string();
  const int forwards = dash_->calls();
  auto r = post("/api/faucet/claim", "{\"address\":\"" + kAddr + "\"}", "192.0.2.11");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\": \"the faucet is temporarily unavailable; try again later\", \"code\": \"unavailable\"}");
  EXPECT_EQ(r.body.find("missing"), std::string::npos);
  EXPECT_EQ(dash_->calls(), forwards);  // the dashboard was never asked to pay
  EXPECT_TRUE(shared_->inflight.claiming.empty());
}

// The claim is on record before the dashboard pays it: when the dashboard's answer is lost, the
// claim still counts; when the dashboard refuses, it does not.
TEST_F(Gateway, FaucetClaimIsRecordedBeforeItIsForwarded) {
  faucet_reply = "";  // the dashboard closes without answering
  auto lost = post("/api/faucet/claim", "{\"address\":\"" + kAddr + "\"}", "192.0.2.12");
  EXPECT_EQ(lost.status, 502);
  faucet_reply = http_reply(200, "application/json", "{\"tx_hash\":\"cd34\",\"height\":8}");
  auto retry = post("/api/faucet/claim", "{\"address\":\"" + kAddr + "\"}", "192.0.2.13");
  EXPECT_NE(retry.body.find("address_cooldown"), std::string::npos) << retry.body;

  faucet_reply = http_reply(400, "application/json", "{\"error\":\"faucet wallet unavailable; try again later\"}");
  const std::string other = "kelv1" + std::string(40, 'e');
  auto refused = post("/api/faucet/claim", "{\"address\":\"" + other + "\"}", "192.0.2.14");
  EXPECT_EQ(refused.status, 400);
  faucet_reply = http_reply(200, "application/json", "{\"tx_hash\":\"ef56\",\"height\":9}");
  auto paid = post("/api/faucet/claim", "{\"address\":\"" + other + "\"}", "192.0.2.15");
  EXPECT_EQ(paid.status, 200) << paid.body;
}

}  // namespace
