#include "support/fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bridge_testing {

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

}  // namespace

TlsFiles make_tls_files(const std::string& san) {
    char tmpl[] = "/tmp/bridge-tls-XXXXXX";
    TlsFiles f;
    f.dir = mkdtemp(tmpl);
    const std::string d = f.dir;
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test-ca -keyout " + d +
        "/ca.key -out " + d + "/ca.pem");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=server -keyout " + d +
        "/server.key -out " + d + "/server.csr");
    {
        std::ofstream ext(d + "/ext.cnf");
        ext << "subjectAltName=" << san << "\n";
    }
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 2 -out " +
        d + "/server.pem -extfile " + d + "/ext.cnf");
    f.ca_pem = slurp(d + "/ca.pem");
    f.cert_path = d + "/server.pem";
    f.key_path = d + "/server.key";
    return f;
}

FakeServer::FakeServer(Handler handler, const TlsFiles* tls) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;  // in-process server: the kernel picks a free port
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("fake server cannot listen");
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx, tls->cert_path.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, tls->key_path.c_str(), SSL_FILETYPE_PEM);
        ssl_ctx_ = ctx;
    }
    thread_ = std::thread([this] { serve(); });
}

FakeServer::~FakeServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string FakeServer::url(const std::string& path) const {
    return std::string(ssl_ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<Request> FakeServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void FakeServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        handle(fd);
        ::close(fd);
    }
}

void FakeServer::handle(int fd) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = nullptr;
    if (ssl_ctx_) {
        ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            return;
        }
    }
    auto rd = [&](char* buf, size_t n) -> long {
        if (ssl) {
            size_t got = 0;
            return SSL_read_ex(ssl, buf, n, &got) == 1 ? static_cast<long>(got) : 0;
        }
        return ::recv(fd, buf, n, 0);
    };
    std::string data;
    char buf[8192];
    size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const long n = rd(buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    Request req;
    if (head_end != std::string::npos) {
        req.head = data.substr(0, head_end);
        size_t length = 0;
        const auto pos = req.head.find("Content-Length: ");
        if (pos != std::string::npos) length = std::stoul(req.head.substr(pos + 16));
        req.body = data.substr(head_end + 4);
        while (req.body.size() < length) {
            const long n = rd(buf, sizeof buf);
            if (n <= 0) break;
            req.body.append(buf, static_cast<size_t>(n));
        }
    }
    {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
    }
    const std::string out = handler_(req);
    if (ssl) {
        size_t w = 0;
        SSL_write_ex(ssl, out.data(), out.size(), &w);
        SSL_shutdown(ssl);
        SSL_free(ssl);
    } else {
        size_t off = 0;
        while (off < out.size()) {
            const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
    }
}

std::string http_response(int status, const std::string& body, const std::string& extra_headers) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra_headers + "Connection: close\r\n\r\n" + body;
}

FakeRpc::FakeRpc() {
    server_ = std::make_unique<FakeServer>([this](const Request& req) {
        auto parsed = Json::parse(req.body);
        if (!parsed) return http_response(400, "bad json");
        MethodHandler handler;
        {
            std::lock_guard lock(mu_);
            calls_.push_back(*parsed);
            const Json* method = parsed->get("method");
            auto it = method && method->is_string() ? handlers_.find(*method->as_string()) : handlers_.end();
            if (it == handlers_.end()) {
                Json err = Json::object();
                err.insert("code", Json(-32601));
                err.insert("message", Json("Method not found"));
                Json out = Json::object();
                out.insert("jsonrpc", Json("2.0"));
                out.insert("id", parsed->get("id") ? *parsed->get("id") : Json());
                out.insert("error", err);
                return http_response(200, out.dump());
            }
            handler = it->second;
        }
        return handler(*parsed);
    });
}

void FakeRpc::on(const std::string& method, MethodHandler handler) {
    std::lock_guard lock(mu_);
    handlers_[method] = std::move(handler);
}

std::string FakeRpc::reply(const Json& request, const Json& result) {
    Json out = Json::object();
    out.insert("jsonrpc", Json("2.0"));
    out.insert("id", request.get("id") ? *request.get("id") : Json());
    out.insert("result", result);
    return http_response(200, out.dump());
}

void FakeRpc::on_result(const std::string& method, const Json& result) {
    on(method, [result](const Json& req) { return reply(req, result); });
}

void FakeRpc::on_error(const std::string& method, const Json& error) {
    on(method, [error](const Json& req) {
        Json out = Json::object();
        out.insert("jsonrpc", Json("2.0"));
        out.insert("id", req.get("id") ? *req.get("id") : Json());
        out.insert("error", error);
        return http_response(200, out.dump());
    });
}

std::vector<FakeRpc::Json> FakeRpc::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

}  // namespace bridge_testing
