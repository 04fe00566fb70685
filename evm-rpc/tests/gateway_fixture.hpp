#pragma once
// The gateway program run as a child process against a devnet, and a plain loopback HTTP client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvarin_core/generic_json.hpp"

namespace gw_test {

using kelvarin_core::json::GenericJson;

// Sends raw bytes to the port and reads until the server closes or `timeout` passes.
inline std::string exchange(uint16_t port, const std::string& bytes, int timeout_s = 20) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return {};
    }
    timeval tv{timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

inline std::string post_request(const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The body of a one-request exchange.
inline std::string post(uint16_t port, const std::string& body) {
    const std::string r = gw_test::exchange(port, post_request(body));
    const size_t sep = r.find("\r\n\r\n");
    return sep == std::string::npos ? std::string() : r.substr(sep + 4);
}

// A JSON-RPC call; the whole answer object.
inline GenericJson rpc(uint16_t port, const std::string& method, const std::string& params_json = "[]") {
    auto v = GenericJson::parse(post(port, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" +
                                                params_json + "}"));
    return v ? *v : GenericJson();
}

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// `kelvarin-evm-rpc serve` on a loopback port; killed when the object ends.
class Gateway {
public:
    Gateway(const std::filesystem::path& home, uint16_t port, const std::filesystem::path& log_dir) : port_(port) {
        out_ = log_dir / "gateway.out";
        err_ = log_dir / "gateway.err";
        pid_ = ::fork();
        if (pid_ == 0) {
            const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(e, 2);
            const std::string p = std::to_string(port);
            ::execl(KELVARIN_EVM_RPC_PROGRAM, KELVARIN_EVM_RPC_PROGRAM, "serve", "--home", home.c_str(), "--port",
                    p.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Gateway() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Waits (bounded) for the start line; false when the program ended or never printed it.
    bool ready(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (read_all(out_).find("\"listen\"") != std::string::npos) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string out() const { return read_all(out_); }
    std::string err() const { return read_all(err_); }
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    uint16_t port_;
    pid_t pid_ = -1;
    std::filesystem::path out_, err_;
};

}  // namespace gw_test
