// The bridge services' shared library: settings, the emergency switch, dates, the HTTP server
// and client, the chain access and the intent gate.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_span_relay/chain.hpp"
#include "kelvarin_span_relay/conf.hpp"
#include "kelvarin_span_relay/http.hpp"
#include "support/admission.hpp"
#include "support/bridge_fixture.hpp"
#include "support/fake_server.hpp"
#include "support/flood.hpp"

namespace fs = std::filesystem;
namespace ks = kelvarin_span_relay;
using bridge_testing::FakeServer;
using bridge_testing::http_response;
using bridge_testing::Request;
using Json = kelvarin_core::json::GenericJson;

namespace {

// Port 0 in the zeroed address lets the kernel pick an unused loopback port, which getsockname
// then reads back. The probing socket is closed before the return, so the number is handed over
// unbound and the caller binds it itself.
uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Sends raw bytes to the port and reads until the server closes.
std::string raw_exchange(uint16_t port, const std::string& bytes, bool shut_write = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // The server thread may not be listening yet when a test calls in, so a refused connect is
    // tried again up to 100 times, 20 ms apart, about two seconds in all.
    for (int i = 0; i < 100 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // send may take only part of a large request, so the loop goes on from off. A server that
    // closes early makes send fail; MSG_NOSIGNAL turns that into an error instead of a fatal
    // signal, and the loop stops so that a reply can still be read.
    for (size_t off = 0; off < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    // Closing only the sending half shows the server an end of input while this side can still
    // receive, which is how a test plays a client that stops in mid-body.
    if (shut_write) ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    // Both an orderly close (0) and an error (-1) end the loop, so an empty result means that no
    // reply byte arrived. There is no timeout here: the call returns only once the server has
    // closed the connection.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// An echoing service: replies with the parsed request.
struct EchoServer {
    // Initialised before the constructor body runs, so the thread started there can copy the port.
    // The copy matters because the thread is detached and must not depend on this object.
    uint16_t port = free_port();
    EchoServer() {
        std::thread([p = port] {
            ks::serve("127.0.0.1:" + std::to_string(p), [](const ks::Req& req) {
                Json query = Json::object();
                // A key given more than once is inserted again, so what the echoed body shows for
                // it also depends on insert; the test below expects y=1&y=2 to come back as "2".
                for (const auto& [k, v] : req.query) query.insert(k, Json(v));
                Json body = Json::object();
                body.insert("method", Json(req.method));
                body.insert("path", Json(req.path));
                body.insert("query", query);
                body.insert("body", Json(req.body));
                if (req.path == "/teapot") return ks::Resp{418, body};
                // Lets a test see what a client receives when the handler throws: the connection
                // ends without a reply.
                if (req.path == "/throw") throw std::runtime_error("handler failed");
                return ks::Resp::ok(body);
            });
        }).detach();
    }
};

// The server starts on first use and is shared by the tests that call this. Its thread is detached
// and runs until the process ends, so those tests must not rely on being its first client.
EchoServer& echo() {
    static EchoServer server;
    return server;
}

// Returns the text after the first blank line. A response without a blank line and a response with
// an empty body both give "", so tests that must tell them apart compare the whole reply.
std::string body_of(const std::string& response) {
    const size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

// Sets a variable for the current scope, or removes it when value is null. The destructor unsets
// the name and does not put back an earlier value, so a variable set outside the test is gone
// afterwards.
struct EnvGuard {
    std::string name;
    explicit EnvGuard(std::string n, const char* value) : name(std::move(n)) {
        if (value) ::setenv(name.c_str(), value, 1);
        else ::unsetenv(name.c_str());
    }
    ~EnvGuard() { ::unsetenv(name.c_str()); }
};

}  // namespace

TEST(SpanRelayConf, caps_and_texts_from_the_environment) {
    // Text that is not a plain whole number falls back to the default of 100: empty, a leading
    // space, a decimal point. Signs are accepted. The two long values sit on either side of the
    // signed 128-bit maximum: 2^127-1 is kept, and one more no longer fits and gives 100. The
    // expected maximum is built by shifting an all-ones unsigned value right by one bit.
    const std::pair<const char*, ks::i128> cases[] = {
        {"abc", 100}, {"", 100}, {" 5", 100}, {"5.0", 100}, {"+7", 7}, {"-3", -3},
        {"170141183460469231731687303715884105727", (ks::i128)(~(unsigned __int128)0 >> 1)},
        {"170141183460469231731687303715884105728", 100},
    };
    for (const auto& [text, expected] : cases) {
        // Declared inside the loop, so that each case's value is unset before the next one is set.
        EnvGuard g("BRIDGE_PER_TX_CAP", text);
        EXPECT_TRUE(ks::Conf::from_env().per_tx_cap == expected) << text;
    }
    // A variable that is set but empty counts as given and stays empty, while an unset one takes
    // the built-in default. The two guards cover one case each.
    EnvGuard empty("DASHBOARD_URL", "");
    EnvGuard unset("ATTESTER_URL", nullptr);
    const auto conf = ks::Conf::from_env();
    EXPECT_EQ(conf.dashboard_url, "");
    EXPECT_EQ(conf.attester_url, "http://127.0.0.1:18778");
    EXPECT_TRUE(conf.daily_cap == 500);
}

TEST(SpanRelayConf, stop_file_entry_kinds) {
    // The process id keeps runs side by side out of each other's directory, and remove_all clears
    // what an aborted run with the same id may have left.
    const fs::path dir = fs::temp_directory_path() / ("stop-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ks::Conf conf;
    conf.bridge_dir = dir.string();
    EXPECT_FALSE(conf.stopped());
    fs::create_symlink(dir / "nowhere", dir / "STOP");
    EXPECT_FALSE(conf.stopped());  // a dangling link is no switch
    fs::remove(dir / "STOP");
    // The switch goes by the existence of the entry and not by its kind: a directory named STOP
    // stops the services just as a file would.
    fs::create_directory(dir / "STOP");
    EXPECT_TRUE(conf.stopped());
    fs::remove_all(dir);
}

TEST(SpanRelayConf, dates_hex_and_gateway) {
    EXPECT_EQ(ks::civil_date(0), "1970-01-01");
    // The leap-year rules at their edges: 2000 is divisible by 400 and has a 29 February, while
    // 2100 is not, so day 59 after its 1 January is already 1 March. The 2026 value is the last
    // second of that year and must not round up into 2027.
    EXPECT_EQ(ks::civil_date(951782400), "2000-02-29");
    EXPECT_EQ(ks::civil_date(1798761599), "2026-12-31");
    EXPECT_EQ(ks::civil_date(4107542400), "2100-03-01");
    EXPECT_TRUE(ks::is_hex64(std::string(64, 'F')));
    EXPECT_FALSE(ks::is_hex64(std::string(63, 'a')));
    EXPECT_FALSE(ks::is_hex64(std::string(65, 'a')));
    // This and the next value are exactly 64 bytes long, so the length alone would let them
    // through. They fail on their content: the x of the prefix, and the two bytes of a UTF-8
    // letter.
    EXPECT_FALSE(ks::is_hex64("0x" + std::string(62, 'a')));
    EXPECT_FALSE(ks::is_hex64(std::string(62, 'a') + "\xc3\xa9"));
    EXPECT_EQ(ks::gateway_evm_address(), "0x19fdac33dec76a6febf6065f7956400c9fbaa651");
    EXPECT_EQ(ks::gateway_evm_address(), ks::gateway_evm_address());
}

TEST(SpanRelayHttp, url_decode_table) {
    // Malformed escapes stay as they are, such as %zz and the cut-off %4. A sign is taken as part
    // of the number, so %+5 becomes byte 5. Bytes that are not valid UTF-8 are replaced: %FF comes
    // out as the three bytes of U+FFFD, while %C3%A9 is a valid pair and passes unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"ab%2Bcd", "ab+cd"}, {"a+b", "a b"}, {"%zz", "%zz"}, {"%4", "%4"}, {"%+5", "\x05"}, {"%C3%A9", "\xc3\xa9"},
        {"%FF", "\xef\xbf\xbd"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ks::url_decode(in), out) << in;
}

TEST(SpanRelayHttp, server_parses_requests_and_closes_after_one_reply) {
    const uint16_t port = echo().port;
    // Three query rules in one request: %2B decodes to a plus sign, x without an equals sign is
    // left out, and the later of the two y values wins.
    const std::string reply = raw_exchange(port, "GET /status?lock_id=ab%2Bcd&x&y=1&y=2 HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ")) << reply;
    EXPECT_EQ(body_of(reply), R"({"method":"GET","path":"/status","query":{"lock_id":"ab+cd","y":"2"},"body":""})");

    // Two requests in one send. The oddly cased header still sets the length, so exactly "hi"
    // becomes the body. The second request gets no answer, because the connection is closed after
    // the first reply.
    const std::string two = raw_exchange(port, "POST /a HTTP/1.1\r\ncontent-LENGTH: 2\r\n\r\nhiPOST /b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(two), R"({"method":"POST","path":"/a","query":{},"body":"hi"})");

    // A length that is not a number counts as none: the request is still answered, with an empty
    // body, and the four bytes sent after the head are ignored.
    EXPECT_EQ(body_of(raw_exchange(port, "POST /a HTTP/1.1\r\nContent-Length: twelve\r\n\r\nbody")),
              R"({"method":"POST","path":"/a","query":{},"body":""})");
    // A client that stops sending before its announced body is complete is not answered.
    EXPECT_EQ(raw_exchange(port, "POST /a HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789", true), "");
    EXPECT_TRUE(raw_exchange(port, "GET /teapot HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 418 Status\r\n"));
    EXPECT_EQ(raw_exchange(port, "GET /throw HTTP/1.1\r\n\r\n"), "");
    EXPECT_EQ(raw_exchange(port, "GARBAGE\r\n\r\n"), "");
}

TEST(SpanRelayHttp, server_limits) {
    const uint16_t port = echo().port;
    // 262144 bytes is the largest body taken. The next check announces one byte more and sends no
    // body at all, yet is closed without an answer, so the refusal depends on the announced
    // length.
    const std::string at_limit = raw_exchange(port, "POST /a HTTP/1.1\r\nContent-Length: 262144\r\n\r\n" + std::string(262144, 'x'));
    EXPECT_TRUE(at_limit.starts_with("HTTP/1.1 200 OK")) << at_limit.substr(0, 40);
    EXPECT_EQ(raw_exchange(port, "POST /a HTTP/1.1\r\nContent-Length: 262145\r\n\r\n"), "");
    // A head of just over a million bytes is dropped unanswered. The server may close while the
    // client is still sending, which raw_exchange allows for by ending its send loop on an error.
    EXPECT_EQ(raw_exchange(port, "GET /a HTTP/1.1\r\nX: " + std::string(1'000'100, 'a') + "\r\n\r\n"), "");
}

TEST(SpanRelayHttp, json_body_errors) {
    ks::Req req;
    EXPECT_EQ(req.json().error(), "invalid JSON body: EOF while parsing a value at line 1 column 0");
    // The value ends at column 7 and a space follows, so the first character that does not belong
    // is the x in column 9. White space around a document is allowed, as the last case shows.
    req.body = "{\"a\":1} x";
    EXPECT_TRUE(req.json().error().starts_with("invalid JSON body: trailing characters at line 1 column 9"))
        << req.json().error();
    req.body = " {\"a\": 1.5} ";
    EXPECT_TRUE(req.json());
}

TEST(SpanRelayHttp, client_url_rules) {
    EXPECT_EQ(ks::parse_http_url("https://127.0.0.1:8765").error(), "only http:// URLs are supported: https://127.0.0.1:8765");
    auto u = ks::parse_http_url("http://127.0.0.1:8770/api/bridge?limit=100");
    ASSERT_TRUE(u);
    // The query stays part of the path, since it goes into the request line as it stands.
    EXPECT_EQ(u->path, "/api/bridge?limit=100");
    EXPECT_EQ(u->port, 8770);
    EXPECT_EQ(ks::parse_http_url("http://127.0.0.1")->port, 80);
    EXPECT_EQ(ks::parse_http_url("http://127.0.0.1")->path, "/");
    // A colon promises a port, so an empty one is an error and does not fall back to 80. 70000 is
    // refused because ports end at 65535.
    EXPECT_EQ(ks::parse_http_url("http://127.0.0.1:").error(), "bad port");
    EXPECT_EQ(ks::parse_http_url("http://127.0.0.1:70000").error(), "bad port");
    // The host must be a numeric address: localhost is not looked up but reported as a bad socket
    // address.
    EXPECT_EQ(ks::http_request("GET", "http://localhost:8765", std::nullopt, {}, 1).error(), "bad socket address localhost:8765");
}

TEST(SpanRelayHttp, dechunk_table) {
    // Decoding stops at the first chunk it cannot read and returns what came before it. So the
    // size "5;ext=1" ends the third case after "hello", and the chunk that announces 5 bytes but
    // brings 3 adds nothing. The end marker may be incomplete, and the data's closing line break
    // may be missing, as in "+3", whose sign is accepted.
    const std::pair<std::string, std::string> cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n", "hello world"},
        {"5\r\nhello\r\n5;ext=1\r\nworld\r\n0\r\n", "hello"},
        {"5\r\nhel", ""},
        {"+3\r\nabc", "abc"},
        {"zz\r\nabc", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ks::dechunk(in), out) << in;
}

TEST(SpanRelayHttp, client_exchanges) {
    FakeServer server([](const Request& req) -> std::string {
        if (req.head.starts_with("GET /chunked")) return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
        if (req.head.starts_with("GET /nospace")) return "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
        if (req.head.starts_with("GET /nohead")) return "HTTP/1.1 200 OK\r\n";
        if (req.head.starts_with("GET /badstatus")) return "HTTP/1.1 OK\r\n\r\n";
        if (req.head.starts_with("POST /busy")) return "HTTP/1.1 503 Busy\r\n\r\nbusy";
        // Other paths get their own request head back as the body, which lets the test compare
        // byte for byte what the client sent.
        return http_response(200, req.head);
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(ks::http_request("GET", base + "/chunked", std::nullopt, {}, 5)->second, "hello");
    // Same reply as for /chunked apart from the space after the header's colon. Without it the
    // body is returned raw, with its chunk sizes.
    EXPECT_EQ(ks::http_request("GET", base + "/nospace", std::nullopt, {}, 5)->second, "5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(ks::http_request("GET", base + "/nohead", std::nullopt, {}, 5).error(), "malformed HTTP response");
    EXPECT_EQ(ks::http_request("GET", base + "/badstatus", std::nullopt, {}, 5).error(), "malformed HTTP status line");
    // An HTTP error status is a result, not a failure of the call: the status comes back with the
    // body. A body that is not JSON is wrapped as {"error": text}, so callers can look for the
    // message in one place.
    auto busy = ks::post_json(base + "/busy", Json::object());
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->first, 503);
    EXPECT_EQ(busy->second.dump(), R"({"error":"busy"})");
    auto head = ks::http_request("POST", base + "/x?y", std::string("{}"), {{"Origin", "http://o:1"}}, 5);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->second, "POST /x?y HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                "\r\nConnection: close\r\nOrigin: http://o:1\r\nContent-Type: application/json\r\n"
                                "Content-Length: 2");
    // The server echoes the head as plain text, which is not JSON. Unlike post_json above,
    // get_json reports this as an error and names the URL.
    EXPECT_TRUE(ks::get_json(base + "/nothing-json").error().starts_with("bad JSON from " + base + "/nothing-json: "));
}

TEST(SpanRelayChain, locks_from_the_explorer) {
    int status = 200;
    // Fields of the wrong type take a default and do not drop the lock: the numeric id becomes "",
    // the amount 1.5 becomes 0 and the height "7" becomes 0, while -4 is a whole number and is
    // kept.
    std::string body = R"({"recent_locks":[{"id":5},{"id":"L","owner":"o","dest_evm":"d","amount":1.5,"status":"locked","height":9},{"id":"M","amount":-4,"height":"7"}]})";
    // The handler holds status and body by reference, so the assignments further down change what
    // the next fetch receives.
    FakeServer explorer([&](const Request&) { return http_response(status, body); });
    ks::Conf conf;
    conf.explorer_url = "http://127.0.0.1:" + std::to_string(explorer.port());
    auto locks = ks::fetch_locks(conf);
    ASSERT_TRUE(locks) << locks.error();
    ASSERT_EQ(locks->size(), 3u);
    EXPECT_EQ((*locks)[0].id, "");
    EXPECT_TRUE((*locks)[1].amount == 0 && (*locks)[1].height == 9);
    EXPECT_TRUE((*locks)[2].amount == -4 && (*locks)[2].height == 0);
    // The result points into the vector that was passed in, so it is usable only as long as that
    // vector lives and does not move its elements.
    EXPECT_EQ(ks::find_lock(*locks, "M"), &(*locks)[2]);
    // A missing list and a null list both mean that there are no locks, not that the fetch failed.
    body = "{}";
    EXPECT_TRUE(ks::fetch_locks(conf)->empty());
    body = R"({"recent_locks":null})";
    EXPECT_TRUE(ks::fetch_locks(conf)->empty());
    status = 500;
    EXPECT_EQ(ks::fetch_locks(conf).error(), "explorer /api/bridge returned 500");
    // The status is still 500 here, yet the error is about the JSON. The body is parsed before the
    // status is looked at, so the status message appears only when the body was readable.
    body = "<html>";
    EXPECT_TRUE(ks::fetch_locks(conf).error().starts_with("bad JSON from "));
}

TEST(SpanRelayChain, submissions_carry_the_dashboard_origin) {
    int status = 200;
    std::string body = R"({"tx_hash":"abc"})";
    FakeServer dashboard([&](const Request&) { return http_response(status, body); });
    ks::Conf conf;
    conf.dashboard_url = "http://127.0.0.1:" + std::to_string(dashboard.port());
    auto tx = kelvarin_core::json::Json::object();
    tx.as_object_mut()->insert_or_assign("kind", kelvarin_core::json::Json("bridge_mint"));
    auto ok = ks::submit_tx(conf, tx);
    ASSERT_TRUE(ok) << ok.error();
    const auto sent = dashboard.requests().back();
    // The Origin header must be the dashboard's own URL from the settings, here with the port of
    // the fake server. The transaction itself travels inside a "tx" member.
    EXPECT_NE(sent.head.find("Origin: http://127.0.0.1:" + std::to_string(dashboard.port()) + "\r\n"), std::string::npos);
    EXPECT_EQ(sent.body, R"({"tx":{"kind":"bridge_mint"}})");
    status = 400;
    body = R"({"error":"nonce mismatch"})";
    EXPECT_EQ(ks::submit_tx(conf, tx).error(), "submit rejected (400): nonce mismatch");
    // Only a text in "error" is passed on. Another type gives the general "submit failed", still
    // with the status in front.
    body = R"({"error":5})";
    EXPECT_EQ(ks::submit_tx(conf, tx).error(), "submit rejected (400): submit failed");
}

TEST(SpanRelayChain, intent_gate_table) {
    bridge_testing::Holder holder;
    ks::Conf conf;
    conf.genesis = bridge_testing::GENESIS;
    // The holder signs for the chain and the mint named in conf. If either differed, the good
    // intent would already fail here, and the table below would prove nothing.
    holder.genesis = conf.genesis;
    holder.mint = conf.wrapped_mint;
    const Json good = holder.signed_intent();
    auto rec = ks::verify_intent(conf, good);
    ASSERT_TRUE(rec) << rec.error();
    EXPECT_TRUE(rec->amount == 500);
    EXPECT_EQ(rec->owner, holder.wallet.address);
    EXPECT_EQ(rec->intent, good);

    // Changes one member without signing again. The table therefore also pins the order of the
    // checks: a changed field must be reported with its own message before the signature is
    // tested.
    const auto with = [&](std::string_view member, Json value) {
        Json copy = good;
        copy.insert(std::string(member), std::move(value));
        return copy;
    };
    const auto auth_with = [&](std::string_view member, Json value) {
        Json auth = *good.get("auth");
        auth.insert(std::string(member), std::move(value));
        return with("auth", auth);
    };
    std::string upper_genesis = holder.genesis;
    for (char& c : upper_genesis) c = static_cast<char>(std::toupper(c));
    // Each entry spoils one thing in an otherwise good intent. Amounts must be whole JSON numbers
    // from 1 to 100000000, so 1.0 and "5" fail by type. "0OIl" consists of the four characters
    // missing from base58, and "1111" decodes to only four bytes. The last entry meets every field
    // rule with 501, but 500 was signed, so only the signature check can catch it.
    const std::pair<Json, std::string> cases[] = {
        {Json("x"), "malformed bridge intent"},
        {with("dest_chain", Json("solana")), "intent is not for Solana devnet"},
        {with("cluster", Json("mainnet")), "intent is not for Solana devnet"},
        {with("amount", Json(uint64_t{100000001})), "invalid intent amount"},
        {with("amount", Json(uint64_t{0})), "invalid intent amount"},
        {with("amount", Json(1.0)), "invalid intent amount"},
        {with("amount", Json("5")), "invalid intent amount"},
        {with("genesis", Json("ab")), "invalid genesis hash"},
        {with("genesis", Json(std::string(64, 'e'))), "intent genesis is not the resident chain"},
        {with("lock_id", Json(std::string(64, 'g'))), "invalid lock id"},
        {with("owner", Json(5)), "invalid intent owner"},
        {with("dest_address", Json("0OIl")), "invalid dest address"},
        {with("dest_mint", Json("1111")), "invalid dest mint"},
        {with("dest_mint", Json(kelvarin_bridge_tools::base58::b58encode(bridge_testing::key(9)))), "intent mint is not the zEDI mint"},
        {auth_with("note", Json("x")), "malformed intent auth"},
        {auth_with("signature", Json(5)), "malformed intent auth"},
        {auth_with("algorithm", Json("ED25519-DEMO")), "intent algorithm ED25519-DEMO cannot be verified by the bridge services"},
        {auth_with("public_key", Json("zz")), "invalid sender/public key"},
        {with("owner", Json("kelv1" + std::string(40, '0'))), "intent signer is not the stated owner"},
        {with("amount", Json(uint64_t{501})), "invalid intent signature"},
    };
    for (const auto& [intent, error] : cases) {
        auto r = ks::verify_intent(conf, intent);
        ASSERT_FALSE(r) << error;
        EXPECT_EQ(r.error(), error);
    }
    // The capital letters are still valid hex, so this passes the format check and fails the
    // comparison: the genesis is matched with regard to case.
    EXPECT_EQ(ks::verify_intent(conf, with("genesis", Json(upper_genesis))).error(), "intent genesis is not the resident chain");
    // An unknown member outside auth is accepted although nothing was signed again, so the
    // signature does not cover it. The same member inside auth is refused, as the table shows.
    // Writing the amount again with its own value changes nothing.
    Json extra = with("note", Json("kept"));
    extra.insert("amount", Json(uint64_t{500}));
    EXPECT_TRUE(ks::verify_intent(conf, extra));
    // The largest allowed amount, signed afresh, to show that the limit itself is included; the
    // table refuses one more.
    auto at_max = holder.payload(100000000);
    EXPECT_TRUE(ks::verify_intent(conf, holder.document(at_max)));
    // The mint and the genesis are the settings', not only the build's.
    holder.mint = kelvarin_bridge_tools::base58::b58encode(bridge_testing::key(9));
    // The holder now signs for another mint while conf still names the old one, so a properly
    // signed intent is refused. Once conf follows the holder, the same kind of intent passes.
    EXPECT_EQ(ks::verify_intent(conf, holder.signed_intent()).error(), "intent mint is not the zEDI mint");
    conf.wrapped_mint = holder.mint;
    EXPECT_TRUE(ks::verify_intent(conf, holder.signed_intent()));
}

TEST(SpanRelayConf, the_devnet_home_names_the_genesis_and_the_transaction_format) {
    const fs::path home = fs::temp_directory_path() / ("home-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    // 60 letters and 4 digits make the 64 hex characters a genesis needs.
    const std::string genesis = std::string(60, 'c') + "5678";
    EnvGuard unset("BRIDGE_RESIDENT_GENESIS", nullptr);
    ks::Conf conf;
    conf.home = home.string();
    // No network file: the settings stand, and the all-zero placeholder is no genesis.
    ASSERT_TRUE(conf.read_home());
    EXPECT_EQ(conf.tx_format, "");
    EXPECT_TRUE(conf.check_genesis().error().starts_with("no resident genesis: set ZAVELO_HOME to the devnet home"));
    // The second text is either the resulting transaction format or, after "error: ", the message
    // of read_home. A missing tx_format and a null one both mean v1, while an unknown format is
    // refused instead of being treated as v1.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"genesis_hash":")" + genesis + R"(","tx_format":null})", "v1"},
        {R"({"genesis_hash":")" + genesis + R"("})", "v1"},
        {R"({"genesis_hash":")" + genesis + R"(","tx_format":"slim-v2"})", "slim-v2"},
        {R"({"genesis_hash":")" + genesis + R"(","tx_format":"v3"})",
         "error: the devnet home " + home.string() + " uses the transaction format \"v3\", which the bridge cannot sign (it signs v1 and slim-v2)"},
        {R"({"tx_format":null})", "error: " + (home / "network.json").string() + " has no genesis_hash"},
        {"[", "error: " + (home / "network.json").string() + " is not a devnet network file"},
    };
    for (const auto& [text, expected] : cases) {
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before read_home opens it. The fresh Conf below keeps one case's result out
        // of the next.
        std::ofstream(home / "network.json", std::ios::trunc) << text;
        ks::Conf c;
        c.home = home.string();
        auto r = c.read_home();
        EXPECT_EQ(r ? c.tx_format : "error: " + r.error(), expected) << text;
        if (r) {
            EXPECT_EQ(c.genesis, genesis);
            EXPECT_TRUE(c.check_genesis());
        }
    }
    // A genesis set by hand that is not the home's is a different chain: refused.
    std::ofstream(home / "network.json", std::ios::trunc) << R"({"genesis_hash":")" + genesis + R"("})";
    EnvGuard other("BRIDGE_RESIDENT_GENESIS", std::string(64, 'd').c_str());
    // from_env takes the genesis from the variable set just above. The home is then assigned by
    // hand, so read_home finds two values that disagree and must not prefer either of them.
    ks::Conf c = ks::Conf::from_env();
    c.home = home.string();
    EXPECT_EQ(c.read_home().error(), "BRIDGE_RESIDENT_GENESIS " + std::string(64, 'd') + " is not the genesis " + genesis +
                                         " of the devnet home " + home.string());
    fs::remove_all(home);
}

TEST(SpanRelayHttp, random_requests_never_break_the_reader) {
    // Outside input through a socket pair: every request ends in a parsed request or nothing,
    // with the body never longer than what was sent.
    std::mt19937 rng(1217);
    const std::string pieces[] = {"GET ", "POST ", "/status", "?", "&", "=", "%", "2B", "+", " HTTP/1.1", "\r\n",
                                  "Content-Length: ", "12", "+3", ":", "\n"};
    for (int round = 0; round < 1500; ++round) {
        std::string input;
        const int n = static_cast<int>(rng() % 20);
        for (int i = 0; i < n; ++i) {
            // About one step in five adds a random byte and the others a piece of real HTTP, so
            // that inputs often get past the first checks. The generator has a fixed seed, so a
            // failing round comes back on the next run.
            if (rng() % 5 == 0) input.push_back(static_cast<char>(rng()));
            else input += pieces[rng() % std::size(pieces)];
        }
        if (rng() % 2) input += "\r\n\r\n";
        int fds[2];
        // Input stays at a few hundred bytes, which fits the socket's buffer, so one thread can
        // write it all and then read. Shutting down the writing side gives the reader an end of
        // input; without it, an unfinished head would leave the reader waiting.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        (void)::send(fds[1], input.data(), input.size(), MSG_NOSIGNAL);
        ::shutdown(fds[1], SHUT_WR);
        if (auto req = ks::read_request(fds[0])) {
            EXPECT_LE(req->body.size(), input.size());
        }
        ::close(fds[0]);
        ::close(fds[1]);
        (void)ks::url_decode(input);
        // Decoding only removes framing, so the output can never be longer than the input,
        // whatever sizes the input claims.
        EXPECT_LE(ks::dechunk(input).size(), input.size());
        (void)ks::parse_http_url("http://" + input);
    }
}

TEST(SpanRelayAdmission, silent_and_slow_heads_are_closed_at_their_deadline) {
    ks::ServerLimits limits;
    // Both deadlines are short against the 10 seconds checked below, which in turn lie well under
    // the client's own limit of 20 seconds. That gap shows which side gave up, even on a slow
    // machine.
    limits.head_deadline = std::chrono::milliseconds(300);
    limits.body_deadline = std::chrono::milliseconds(600);
    const uint16_t port = bridge_admission::serve_in_background([](const ks::Req&) { return ks::Resp::ok(Json::object()); }, limits);
    // Silent, a head never finished, and a body cut short by the deadline: closed, never handled.
    for (const std::string sent : {"", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                                   "POST /a HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789"}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(bridge_admission::exchange(port, sent, 20'000), "") << sent;
        // Closed by the server, well before the client would have given up.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << sent;
    }
    EXPECT_TRUE(bridge_admission::exchange(port, "GET /health HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
}

TEST(SpanRelayAdmission, the_oldest_waiting_client_gives_way_to_new_ones) {
    ks::ServerLimits limits;
    // With 120 idle connections and room for 50, at least 70 have to be let go while the health
    // requests are still answered.
    limits.max_waiting = 50;
    const uint16_t port = bridge_admission::serve_in_background([](const ks::Req&) { return ks::Resp::ok(Json::object()); }, limits);
    const auto flood = bridge_admission::health_under_idle_connections(port, 120, 5);
    EXPECT_TRUE(flood.all_answered);
    EXPECT_LE(flood.held, 50u);
}

TEST(SpanRelayAdmission, a_full_queue_answers_busy_at_once_and_health_still_answers) {
    ks::ServerLimits limits = ks::service_limits();
    // One handler thread and one queue place fix the outcome for the five slow requests: one is
    // handled, one waits and three are refused.
    limits.workers = 1;
    limits.max_queued = 1;
    // The handler runs on the server's threads and may outlive this test's scope, so it gets its
    // own copies of the shared future and the counter, not references to locals.
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto entered = std::make_shared<std::atomic<int>>(0);
    const uint16_t port = bridge_admission::serve_in_background(
        [released, entered](const ks::Req& req) {
            if (req.path == "/slow") {
                ++*entered;
                // The time limit lets the handler finish by itself if the test returns early. The
                // futures in replies wait in their destructors, and these run before the promise
                // is destroyed.
                released.wait_for(std::chrono::seconds(30));
            }
            return ks::Resp::ok(Json::object());
        },
        limits);
    const auto ask = [port] {
        return std::async(std::launch::async, [port] { return bridge_admission::exchange(port, "GET /slow HTTP/1.1\r\n\r\n", 30'000); });
    };
    std::vector<std::future<std::string>> replies;
    replies.push_back(ask());
    // Wait, for up to about 10 seconds, until the first request is inside the handler. Sent
    // sooner, the others could take the thread or the queue place, and it would be unclear which
    // requests are refused.
    for (int i = 0; i < 1000 && entered->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(entered->load(), 1);
    // The one handler thread is taken: one more request waits in the queue, the rest hear at once.
    for (int i = 0; i < 4; ++i) replies.push_back(ask());
    size_t busy = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (busy < 3 && std::chrono::steady_clock::now() < deadline) {
        // Starts at 1 because the first request is known to be held in the handler. A future is no
        // longer valid after get, so answers already counted are skipped, and the one that stays
        // unready is the queued request.
        for (size_t i = 1; i < replies.size(); ++i) {
            if (!replies[i].valid() || replies[i].wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) continue;
            const std::string r = replies[i].get();
            EXPECT_TRUE(r.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << r;
            EXPECT_EQ(body_of(r), R"({"error":"server busy"})");
            ++busy;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(busy, 3u);
    // Health probes do not wait for a handler thread.
    EXPECT_TRUE(bridge_admission::exchange(port, "GET /health HTTP/1.1\r\n\r\n", 5000).starts_with("HTTP/1.1 200 OK"));
    release->set_value();
    // The three busy answers were taken above, so only the handled and the queued request are
    // left. Both must succeed once released: a full queue refuses newcomers, not those already
    // waiting in it.
    size_t served = 0;
    for (auto& f : replies)
        if (f.valid()) served += f.get().starts_with("HTTP/1.1 200 OK");
    EXPECT_EQ(served, 2u);
}

TEST(SpanRelayAdmission, random_bytes_never_stop_the_server) {
    ks::ServerLimits limits;
    // Shorter than the client's 3 seconds, so that a head left unfinished is ended by the server
    // and does not use up the client's whole wait.
    limits.head_deadline = std::chrono::milliseconds(500);
    const uint16_t port = bridge_admission::serve_in_background([](const ks::Req&) { return ks::Resp::ok(Json::object()); }, limits);
    std::mt19937 rng(7);
    // The numbers sit around the body limit: 262145 is one byte too many, 99999999 far too many
    // and 12 is allowed but often not followed by that many bytes.
    const std::string pieces[] = {"GET ", "POST ", "/health", " HTTP/1.1", "\r\n", "\r\n\r\n", "Content-Length: ", "99999999",
                                  "262145", "12", ":", "\0", "\xff\xfe", std::string(9000, 'a')};
    for (int i = 0; i < 200; ++i) {
        std::string input;
        for (int n = std::uniform_int_distribution<int>(0, 8)(rng); n > 0; --n)
            input += pieces[std::uniform_int_distribution<size_t>(0, std::size(pieces) - 1)(rng)];
        const std::string reply = bridge_admission::exchange(port, input, 3000, true);
        // Bad input gets either no answer or a whole success reply, never an error page or a
        // broken head.
        EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 60);
    }
    EXPECT_TRUE(bridge_admission::exchange(port, "GET /health HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
}

// Idle sockets and slow senders from one address, and sockets that only announce a body, leave
// another client answered within a second, add no thread and reserve no body memory; the idle and
// slow ones are closed at the head deadline.
TEST(SpanRelayAdmission, flood_from_one_address_leaves_others_answered) {
    namespace t = kelvarin_node::testing;
    // Setting KELVARIN_SOAK to any value selects the long run, which lasts past the head deadline.
    // The ordinary run takes about a second.
    const bool soak = std::getenv("KELVARIN_SOAK") != nullptr;
    const size_t idle = soak ? 512 : 96, slow = 20;
    const auto interval = soak ? std::chrono::milliseconds(20'000) : std::chrono::milliseconds(1000);
    // Long enough to see a slow client's second byte in the soak run.
    const auto window = soak ? std::chrono::milliseconds(25'000) : std::chrono::milliseconds(1000);
    const ks::ServerLimits limits = ks::service_limits();
    const uint16_t port = bridge_admission::serve_in_background(
        [](const ks::Req& req) { return ks::Resp::ok(Json(req.path)); }, limits);
    // Taken after the server is started and before the floods open, so that the later differences
    // show what the connections cost and not the server itself.
    const size_t threads_before = t::thread_count();
    const size_t rss_before = t::resident_kb();
    // Over the body limit (closed at once) and at it (held, nothing sent after the head).
    t::Flood over({.port = port, .source = "127.0.0.3", .big_body = 8, .declared = 64'000'000});
    t::Flood at_limit({.port = port, .source = "127.0.0.4", .big_body = 8, .declared = ks::MAX_REQUEST_BODY});
    t::Flood flood({.port = port, .idle = idle, .slow = slow, .interval = interval});
    double slowest = 0;
    size_t asked = 0;
    const auto until = std::chrono::steady_clock::now() + window;
    // The body runs at least once, so both paths are asked even if opening the floods was slow.
    do {
        for (const char* path : {"/status", "/health"}) {
            auto got = t::timed_request(port, std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
            ASSERT_TRUE(got.has_value()) << path;
            EXPECT_TRUE(got->answer.starts_with("HTTP/1.1 200 OK\r\n")) << got->answer;
            EXPECT_LT(got->seconds, 1.0) << path;
            slowest = std::max(slowest, got->seconds);
            ++asked;
        }
        // Checked once, after the first pair of answers: all 116 connections of the short run must
        // still be open, or the quick answers would not have been given under load. Later passes
        // leave it out because the head deadline may close them.
        if (asked == 2) EXPECT_EQ(flood.still_open(), idle + slow);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < until);
    // If the process shrank, the smaller value is subtracted from itself and the growth counts as
    // 0, where a plain unsigned subtraction would wrap to a huge number.
    const size_t rss_kb = t::resident_kb() - std::min(rss_before, t::resident_kb());
    std::printf("bridge flood %zu idle + %zu slow (every %lld ms) + 8 x 64000000 + 8 x %zu declared: %zu answers, "
                "slowest %.4f s, rss +%zu kB, threads %zu -> %zu\n",
                idle, slow, static_cast<long long>(interval.count()), ks::MAX_REQUEST_BODY, asked, slowest, rss_kb,
                threads_before, t::thread_count());
    EXPECT_EQ(over.still_open(), 0u);
    // The limit is 16384 kB. Filling a buffer for just one announced body of 64000000 bytes would
    // take 62500 kB and break it.
    EXPECT_LT(rss_kb, 16u * 1024);
    // The test's own trickle thread, nothing from the server.
    EXPECT_LE(t::thread_count(), threads_before + 1);
    if (soak) {
        // Past the head deadline: nothing of the flood is still held.
        EXPECT_EQ(flood.still_open(), 0u);
    }
}
