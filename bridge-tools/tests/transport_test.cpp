// The HTTP client: URL rules, response framing, chunked bodies, and real loopback exchanges over
// plain TCP and TLS with certificate verification.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <iterator>
#include <random>
#include <thread>

#include "kelvarin_bridge_tools/transport.hpp"
#include "support/fake_server.hpp"

using namespace kelvarin_bridge_tools;
using namespace kelvarin_bridge_tools::transport;
using bridge_testing::http_response;

namespace {

std::string str(const Bytes& b) { return {b.begin(), b.end()}; }

// Hands out scripted reads, then end of stream (or an error).
class ScriptStream final : public ByteStream {
public:
    explicit ScriptStream(std::deque<std::string> parts, std::string error = {})
        : parts_(std::move(parts)), error_(std::move(error)) {}
    TextResult<size_t> read(uint8_t* buffer, size_t capacity) override {
        ++reads;
        if (parts_.empty()) {
            if (!error_.empty()) return std::unexpected(error_);
            return size_t{0};
        }
        std::string& p = parts_.front();
        const size_t n = std::min(capacity, p.size());
        std::copy(p.begin(), p.begin() + static_cast<ptrdiff_t>(n), buffer);
        p.erase(0, n);
        if (p.empty()) parts_.pop_front();
        return n;
    }
    int reads = 0;

private:
    std::deque<std::string> parts_;
    std::string error_;
};

}  // namespace

TEST(Transport, parse_url_table) {
    struct Case {
        const char* url;
        const char* host;
        const char* host_header;
        const char* path;
        uint16_t port;
        bool tls;
    };
    const Case cases[] = {
        {"http://host", "host", "host", "/", 80, false},
        {"http://host?x=1", "host", "host", "/?x=1", 80, false},
        {"http://host/a?b", "host", "host", "/a?b", 80, false},
        {"http://host#frag", "host", "host", "#frag", 80, false},
        {"https://user:secret@api.example.com/rpc", "api.example.com", "api.example.com", "/rpc", 443, true},
        {"http://a@b@host:8899/", "host", "host", "/", 8899, false},
        {"http://[::1]:8899/", "::1", "[::1]", "/", 8899, false},
        {"https://[::1]/x", "::1", "[::1]", "/x", 443, true},
        {"http://host:8899/", "host", "host", "/", 8899, false},
        {"http://host:abc/", "host:abc", "host:abc", "/", 80, false},
        {"http://host:/", "host:", "host:", "/", 80, false},
    };
    for (const auto& c : cases) {
        auto u = parse_url(c.url);
        ASSERT_TRUE(u) << c.url << ": " << u.error();
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->host_header, c.host_header) << c.url;
        EXPECT_EQ(u->path, c.path) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->tls, c.tls) << c.url;
    }
}

TEST(Transport, parse_url_errors) {
    const std::pair<const char*, const char*> cases[] = {
        {"HTTPS://host/", "unsupported URL scheme in \"HTTPS://host/\""},
        {"ftp://x", "unsupported URL scheme in \"ftp://x\""},
        {"http:/", "unsupported URL scheme in \"http:/\""},
        {"htp://a\"b\n", "unsupported URL scheme in \"htp://a\\\"b\\n\""},
        {"http://[::1x/", "malformed IPv6 host"},
        {"http://[::1]x/", "malformed authority"},
        {"http://[::1]:/", "invalid port"},
        {"http://[::1]:ab/", "invalid port"},
        {"http://[::1]:65536/", "invalid port"},
        {"http://host:99999/", "invalid port"},
        {"http://host:99999999999999999999999/", "invalid port"},
        {"http:///path", "missing host"},
        {"http://user@/", "missing host"},
        {"http://[]:80/", "missing host"},
        {"http://:80/", "missing host"},
    };
    for (const auto& [url, error] : cases) {
        auto u = parse_url(url);
        ASSERT_FALSE(u) << url;
        EXPECT_EQ(u.error(), error) << url;
    }
}

TEST(Transport, quoted_escapes_quotes_backslashes_and_controls) {
    EXPECT_EQ(quoted("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
}

TEST(Transport, request_bytes_are_exact_and_carry_no_port_or_credentials) {
    auto u = parse_url("http://alice:pw@host:8899/rpc?x");
    ASSERT_TRUE(u);
    EXPECT_EQ(str(request_bytes(*u, as_bytes("{}"))),
              "POST /rpc?x HTTP/1.1\r\nHost: host\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\n{}");
}

TEST(Transport, decode_chunked_table) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"5;ext=1\r\nhello\r\n0\r\n", "hello"},
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
        {"A\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", "0123456789"},
        {" +a \r\n0123456789\r\n0\r\n", "0123456789"},
        {"0\r\n", ""},
        {"5\r\nhello\r\n", std::nullopt},           // no zero-size chunk yet
        {"5\r\nhel", std::nullopt},                  // data cut short
        {"x\r\nhello\r\n0\r\n", std::nullopt},       // not hex
        {"-5\r\nhello\r\n0\r\n", std::nullopt},
        {"+\r\n", std::nullopt},
        {"\r\n", std::nullopt},
        {"0", std::nullopt},
        {"ffffffffffffffffff\r\n", std::nullopt},   // overflow
        {"ffffffffffffffff\r\nab\r\n", std::nullopt},  // size beyond the input
    };
    for (const auto& [input, expected] : cases) {
        auto got = decode_chunked(as_bytes(input));
        if (!expected) {
            EXPECT_FALSE(got) << input;
        } else {
            ASSERT_TRUE(got) << input;
            EXPECT_EQ(str(*got), *expected) << input;
        }
    }
}

TEST(Transport, read_response_framing_table) {
    struct Case {
        std::deque<std::string> parts;
        uint16_t status;
        std::string body;
    };
    const Case cases[] = {
        {{"HTTP/1.1 200\r\n\r\nuntil close"}, 200, "until close"},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef"}, 200, "abc"},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, 200, "abc"},
        {{"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nall of it"}, 200, "all of it"},
        {{"HTTP/1.1 200 OK\r\ncontent-length: 9\r\nCONTENT-LENGTH: 2\r\n\r\nabc"}, 200, "ab"},
        {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, 200, "abc"},
        {{"HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 5\r\n\r\nmoved"}, 302, "moved"},
        {{"HTTP/1.1 500 Oops\r\n", "Content-Length: 2\r\n\r", "\nhi"}, 500, "hi"},
        {{"HTTP/1.1 200 OK\r\nno colon line\r\n\r\nx"}, 200, "x"},
    };
    for (const auto& c : cases) {
        ScriptStream s(c.parts);
        auto r = read_response(s);
        ASSERT_TRUE(r) << c.parts.front() << ": " << r.error();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(str(r->body), c.body) << c.parts.front();
    }
}

TEST(Transport, chunked_reading_stops_once_the_body_decodes) {
    // The stream would fail if read again: the client must not ask for more.
    ScriptStream s({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n", "0\r\n\r\n"}, "must not read");
    auto r = read_response(s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(str(r->body), "ok");
}

TEST(Transport, read_response_errors) {
    const std::pair<std::deque<std::string>, std::string> cases[] = {
        {{}, "connection closed before response headers"},
        {{"HTTP/1.1 200 OK\r\n"}, "connection closed before response headers"},
        {{"HTTP/1.1 OK\r\n\r\n"}, "malformed status line \"HTTP/1.1 OK\""},
        {{"HTTP/1.1 70000 X\r\n\r\n"}, "malformed status line \"HTTP/1.1 70000 X\""},
        {{"\r\n\r\n"}, "malformed status line \"\""},
        {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"}, "malformed chunked body"},
    };
    for (const auto& [parts, error] : cases) {
        ScriptStream s(parts);
        auto r = read_response(s);
        ASSERT_FALSE(r) << error;
        EXPECT_EQ(r.error(), error);
    }
    ScriptStream failing({"HTTP/1.1 200 OK\r\n\r\npartial"}, "Connection reset by peer");
    auto r = read_response(failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "read failure: Connection reset by peer");
}

TEST(Transport, oversized_headers_are_refused) {
    std::deque<std::string> parts{"HTTP/1.1 200 OK\r\n"};
    for (int i = 0; i < 130; ++i) parts.push_back(std::string(8192, 'a'));
    ScriptStream s(parts);
    auto r = read_response(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "response headers oversized");
}

TEST(Transport, plain_exchange_sends_exact_request_and_returns_any_status) {
    bridge_testing::FakeServer server([](const bridge_testing::Request&) {
        return std::string("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\n\r\nredirect body");
    });
    auto t = HttpTransport::make();
    auto r = t.post("http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/rpc", as_bytes("{\"a\":1}"), 5);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(str(r->body), "redirect body");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);  // the redirect was not followed
    EXPECT_EQ(reqs[0].head,
              "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
              "Connection: close");
    EXPECT_EQ(reqs[0].body, "{\"a\":1}");
    EXPECT_EQ(reqs[0].head.find("pw"), std::string::npos);
    EXPECT_EQ(reqs[0].head.find("user"), std::string::npos);
}

TEST(Transport, connect_and_resolution_failures) {
    auto t = HttpTransport::make();
    // A port that was just free: nothing listens there.
    uint16_t port;
    { bridge_testing::FakeServer s([](const bridge_testing::Request&) { return std::string(); }); port = s.port(); }
    auto r = t.post("http://127.0.0.1:" + std::to_string(port) + "/", {}, 2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("connect failure: ")) << r.error();
    auto n = t.post("http://no-such-host.invalid/", {}, 2);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().starts_with("name resolution failure: ")) << n.error();
}

TEST(Transport, zero_timeout_counts_as_one_second) {
    bridge_testing::FakeServer server([](const bridge_testing::Request&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return http_response(200, "late");
    });
    auto t = HttpTransport::make();
    auto r = t.post(server.url(), as_bytes("{}"), 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("read failure: ")) << r.error();
}

TEST(Transport, tls_verifies_the_server_against_trusted_roots) {
    const auto files = bridge_testing::make_tls_files("IP:127.0.0.1,DNS:localhost");
    bridge_testing::FakeServer server([](const bridge_testing::Request& req) { return http_response(200, "tls:" + req.body); },
                                      &files);
    const std::string port = std::to_string(server.port());

    // The built-in public roots do not know the test CA: the handshake must fail.
    auto plain_roots = HttpTransport::make();
    auto refused = plain_roots.post("https://127.0.0.1:" + port + "/", as_bytes("x"), 5);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("write failure: ")) << refused.error();

    auto trusting = HttpTransport::make(files.ca_pem);
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        auto ok = trusting.post("https://" + host + ":" + port + "/", as_bytes("x"), 5);
        ASSERT_TRUE(ok) << host << ": " << ok.error();
        EXPECT_EQ(str(ok->body), "tls:x");
    }
}

TEST(Transport, tls_refuses_a_certificate_for_another_name) {
    const auto files = bridge_testing::make_tls_files("DNS:other.example");
    bridge_testing::FakeServer server([](const bridge_testing::Request&) { return http_response(200, "x"); }, &files);
    auto t = HttpTransport::make(files.ca_pem);
    auto r = t.post("https://127.0.0.1:" + std::to_string(server.port()) + "/", {}, 5);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("write failure: ")) << r.error();
}

TEST(Transport, builtin_roots_are_present) { EXPECT_GT(builtin_root_count(), 50u); }

TEST(Transport, random_responses_never_break_the_reader) {
    // Outside input: random mixtures of protocol fragments and bytes must end in a result or an
    // error, with decoded bodies never larger than what arrived.
    std::mt19937 rng(20261217);
    const std::string pieces[] = {"HTTP/1.1 200 OK\r\n", "\r\n", "Content-Length: ", "Transfer-Encoding: chunked\r\n",
                                  "5", "0", "ff", ";x", "hello", ":", " ", std::string("\x00\xff", 2), "HTTP/1.1 ", "65536"};
    for (int round = 0; round < 3000; ++round) {
        std::string input;
        const int n = static_cast<int>(rng() % 24);
        for (int i = 0; i < n; ++i) {
            if (rng() % 4 == 0) input.push_back(static_cast<char>(rng()));
            else input += pieces[rng() % std::size(pieces)];
        }
        std::deque<std::string> parts;
        for (size_t at = 0; at < input.size();) {
            const size_t len = 1 + rng() % 16;
            parts.push_back(input.substr(at, len));
            at += len;
        }
        ScriptStream s(parts);
        auto r = read_response(s);
        if (r) {
            EXPECT_LE(r->body.size(), input.size());
        }
        if (auto d = decode_chunked(as_bytes(input))) {
            EXPECT_LE(d->size(), input.size());
        }
        (void)parse_url("http://" + input);
    }
}
