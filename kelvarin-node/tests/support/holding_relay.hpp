#pragma once
// A loopback TCP relay in front of one validator. It forwards both ways, except that a request
// starting with the held text is kept from the validator (its connection stays open and
// silent), as a coordinator sees a validator that never received that request.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvarin_node::testing {

class HoldingRelay {
public:
    HoldingRelay(const std::string& listen_host, uint16_t port, const std::string& target_host, std::string held);
    ~HoldingRelay();
    HoldingRelay(const HoldingRelay&) = delete;
    HoldingRelay& operator=(const HoldingRelay&) = delete;

    bool listening() const { return listener_ >= 0; }
    // Requests kept from the validator so far.
    int held() const { return held_.load(); }

private:
    void accept_loop();
    void pump(int client);

    int listener_ = -1;
    std::string target_host_;
    uint16_t port_ = 0;
    std::string held_text_;
    std::atomic<bool> stop_{false};
    std::atomic<int> held_{0};
    std::mutex mu_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace kelvarin_node::testing
