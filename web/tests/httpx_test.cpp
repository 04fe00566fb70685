#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "kelvarin_ui/httpx.hpp"

namespace h = kelvarin_ui::httpx;

TEST(Url, unquote_decodes_valid_escapes_only) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"%41", "A"}, {"%4", "%4"}, {"%zz", "%zz"}, {"a%", "a%"}, {"%C3%A9", "\xC3\xA9"},
        {"%FF", "\xEF\xBF\xBD"}, {"a+b", "a+b"}, {"%2541", "%41"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(h::unquote(in), out) << in;
}

TEST(Url, split_target_and_parse_qs) {
    auto [path, query] = h::split_target("/api/x%20y?q=a+b&q=c%2B");
    EXPECT_EQ(path, "/api/x y");
    EXPECT_EQ(query, "q=a+b&q=c%2B");
    auto qs = h::parse_qs(query, 8);
    ASSERT_TRUE(qs.has_value());
    EXPECT_EQ(qs->at("q"), (std::vector<std::string>{"a b", "c+"}));

    EXPECT_EQ(h::parse_qs("a", 8)->at("a"), std::vector<std::string>{""});
    EXPECT_EQ(h::parse_qs("a=1=2", 8)->at("a"), std::vector<std::string>{"1=2"});
    EXPECT_EQ(h::parse_qs("&", 8)->at(""), (std::vector<std::string>{"", ""}));
    EXPECT_TRUE(h::parse_qs("", 8)->empty());
    EXPECT_TRUE(h::parse_qs("1&2&3&4&5&6&7&8", 8).has_value());
    EXPECT_EQ(h::parse_qs("1&2&3&4&5&6&7&8&9", 8).error(), "Max number of fields exceeded");
    EXPECT_EQ(h::split_target("/a%3Fb").first, "/a?b");
}

TEST(Head, date_form_and_reason_phrases) {
    EXPECT_EQ(h::http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(h::http_date(-5), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(h::http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    EXPECT_EQ(h::http_date(1781611688), "Tue, 16 Jun 2026 12:08:08 GMT");
    EXPECT_EQ(h::reason_phrase(429), "Too Many Requests");
    EXPECT_EQ(h::reason_phrase(201), "Unknown");
    EXPECT_EQ(h::reason_phrase(302), "Unknown");
}

namespace {

// A server whose handler echoes what it parsed.
class Echo : public ::testing::Test {
protected:
    std::atomic<bool> stop{false};
    std::thread loop;
    uint16_t port = 0;
    std::atomic<int> calls{0};

    void SetUp() override {
        auto s = h::Server::bind("127.0.0.1", 0);
        ASSERT_TRUE(s.has_value());
        port = s->local_port();
        auto handler = std::make_shared<const h::Handler>([this](const h::Request& r) {
            ++calls;
            if (r.path == "/throw") throw std::runtime_error("x");
            if (r.path == "/created") return h::Response::make(201, "text/plain", "made");
            if (r.path == "/extra") {
                auto resp = h::Response::make(405, "text/plain", "no");
                resp.headers = {{"Allow", "GET,POST"}, {"X-Bad", "a\r\nInjected: 1"}};
                resp.head_only = r.method == "HEAD";
                return resp;
            }
            std::string out = r.method + "|" + r.target + "|" + r.path + "|" + r.query + "|" + r.body + "|" +
                              r.header("CONTENT-LENGTH").value_or("-") + "|" + r.peer;
            return h::Response::make(200, "text/plain", out);
        });
        loop = std::thread([this, srv = std::make_shared<h::Server>(std::move(*s)), handler] {
            srv->serve_until(stop, handler, "policy");
        });
    }
    void TearDown() override {
        stop = true;
        loop.join();
    }
    std::string send(const std::string& bytes, bool half_close = true) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (half_close) ::shutdown(fd, SHUT_WR);
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, size_t(n));
        ::close(fd);
        return all;
    }
    static std::string body(const std::string& all) {
        const size_t p = all.find("\r\n\r\n");
        return p == std::string::npos ? "" : all.substr(p + 4);
    }
};

}  // namespace

TEST_F(Echo, parses_the_request_line_headers_and_body) {
    EXPECT_EQ(body(send("GET /api/x%20y?q=a+b&q=c%2B HTTP/1.1\r\n\r\n")),
              "GET|/api/x%20y?q=a+b&q=c%2B|/api/x y|q=a+b&q=c%2B||-|127.0.0.1");
    EXPECT_EQ(body(send("GET /\r\n\r\n")), "GET|/|/|||-|127.0.0.1");
    EXPECT_EQ(body(send("GET  /x HTTP/1.1\r\n\r\n")), "GET|||||-|127.0.0.1");
    EXPECT_EQ(body(send("POST /p HTTP/1.0\r\nContent-Length : 5\r\n\r\nhello")), "POST|/p|/p||hello|5|127.0.0.1");
    EXPECT_EQ(body(send("POST /p HTTP/1.0\r\nContent-Length: abc\r\n\r\nhello")), "POST|/p|/p|||abc|127.0.0.1");
    EXPECT_EQ(body(send("POST /p HTTP/1.0\r\ncontent-length: +3\r\n\r\nhello")), "POST|/p|/p||hel|+3|127.0.0.1");
    EXPECT_EQ(body(send("GET /g HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello")), "GET|/g|/g|||5|127.0.0.1");
    const std::string head = send("GET /created HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.0 201 Unknown\r\nServer: BaseHTTP/0.6 ", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: 4\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Security-Policy: policy\r\n\r\nmade"), std::string::npos);
}

TEST_F(Echo, extra_headers_and_head_only_answers) {
    const std::string get = send("GET /extra HTTP/1.0\r\n\r\n");
    EXPECT_NE(get.find("Content-Security-Policy: policy\r\nAllow: GET,POST\r\n\r\nno"), std::string::npos) << get;
    EXPECT_EQ(get.find("Injected"), std::string::npos) << get;  // a header line with CR or LF is dropped
    const std::string head = send("HEAD /extra HTTP/1.0\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("Allow: GET,POST\r\n\r\n")) << head;
}

TEST_F(Echo, malformed_requests_get_no_answer) {
    const int before = calls;
    for (const std::string bad : {"GET\r\n\r\n", "\r\n", "GET /\xff HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\nA: b\r\n",
                                  "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\nshort", "GET /throw HTTP/1.0\r\n\r\n"})
        EXPECT_EQ(send(bad), "") << bad;
    EXPECT_EQ(calls - before, 1);  // only the throwing handler was reached
    EXPECT_NE(send("GET /ok HTTP/1.0\r\n\r\n"), "");
}

TEST(Server, binding_a_taken_port_fails) {
    auto first = h::Server::bind("127.0.0.1", 0);
    ASSERT_TRUE(first.has_value());
    auto second = h::Server::bind("127.0.0.1", first->local_port());
    EXPECT_FALSE(second.has_value());
}
