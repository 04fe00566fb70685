#pragma once
// A loopback HTTP server for tests: answers every request with the next canned reply (the last
// one repeats) and keeps what it was sent.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kwp_test {

struct SeenRequest {
    std::string head, body;
};

class FakeHttpServer {
public:
    // `replies` are whole raw HTTP responses; `delay_ms` holds each reply back that long.
    explicit FakeHttpServer(std::vector<std::string> replies, int delay_ms = 0);
    ~FakeHttpServer();
    uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<SeenRequest> seen() const;

    // A JSON reply with the given status.
    static std::string json_reply(int status, std::string_view reason, std::string_view body);

private:
    void run();
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<std::string> replies_;
    int delay_ms_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<SeenRequest> seen_;
    std::thread thread_;
};

}  // namespace kwp_test
