#pragma once
// Loopback stand-ins for remote HTTP peers: a raw server that answers each connection with
// bytes the test chooses, optionally over TLS, and a JSON-RPC server on top of it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelvarin_core/generic_json.hpp"

namespace bridge_testing {

struct Request {
    std::string head;  // request line and headers, up to the blank line
    std::string body;
};

// Certificate and key of a throwaway loopback CA-signed server, made with the openssl program.
struct TlsFiles {
    std::string ca_pem;
    std::string cert_path;
    std::string key_path;
    std::string dir;
};
TlsFiles make_tls_files(const std::string& san);  // san such as "IP:127.0.0.1,DNS:localhost"

class FakeServer {
public:
    // Returns the raw bytes to write back; the connection is closed afterwards.
    using Handler = std::function<std::string(const Request&)>;
    explicit FakeServer(Handler handler, const TlsFiles* tls = nullptr);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/") const;
    std::vector<Request> requests() const;

private:
    void serve();
    void handle(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    void* ssl_ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<Request> requests_;
    std::thread thread_;
};

std::string http_response(int status, const std::string& body, const std::string& extra_headers = "");

// A JSON-RPC 2.0 server: each method answers with a result, an error, or raw HTTP bytes.
class FakeRpc {
public:
    using Json = kelvarin_core::json::GenericJson;
    using MethodHandler = std::function<std::string(const Json& request)>;  // full HTTP response
    FakeRpc();
    void on(const std::string& method, MethodHandler handler);
    // Answers with {"jsonrpc":"2.0","id":<request id>,"result":<result>}.
    void on_result(const std::string& method, const Json& result);
    void on_error(const std::string& method, const Json& error);
    std::string url() const { return server_->url(); }
    std::vector<Json> calls() const;
    std::vector<Request> raw_requests() const { return server_->requests(); }
    static std::string reply(const Json& request, const Json& result);

private:
    mutable std::mutex mu_;
    std::map<std::string, MethodHandler> handlers_;
    std::vector<Json> calls_;
    std::unique_ptr<FakeServer> server_;
};

}  // namespace bridge_testing
