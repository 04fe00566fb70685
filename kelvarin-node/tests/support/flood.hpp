#pragma once
// Hostile and ordinary loopback clients for the server flood tests of every program: idle
// sockets, slow senders, oversized bodies, and a timed ordinary request from another address.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvarin_node::testing {

// A TCP connection from `source` (a loopback address such as "127.0.0.2") to 127.0.0.1:port;
// -1 when it cannot connect.
int connect_from(const std::string& source, uint16_t port);

// The whole answer to `request` sent on a fresh connection (read until the server closes, or until
// one complete response with Content-Length arrived), and the seconds it took; nullopt when
// nothing came back within `timeout`.
struct Timed {
    std::string answer;
    double seconds = 0;
};
std::optional<Timed> timed_request(uint16_t port, const std::string& request, const std::string& source = "127.0.0.2",
                                   std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));

// Connections held open from one address while a test runs: `idle` of them send nothing, `slow`
// ones send one byte of a request head every `interval`, and `big_body` declare a body of
// `declared` bytes and then send nothing more. Everything is closed when the object ends.
class Flood {
public:
    struct Plan {
        uint16_t port = 0;
        std::string source = "127.0.0.1";
        size_t idle = 0;
        size_t slow = 0;
        std::chrono::milliseconds interval{1000};
        size_t big_body = 0;
        uint64_t declared = 64'000'000;
        std::string target = "/";
        // What the slow connections send, byte by byte (then filler); empty: a request head.
        std::string trickle = {};
    };
    explicit Flood(Plan plan);
    ~Flood();
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    // Connections that the server accepted and has not closed yet (a poll without waiting).
    size_t still_open();

private:
    Plan plan_;
    std::vector<int> fds_;
    std::vector<int> slow_fds_;
    std::atomic<bool> stop_{false};
    std::thread trickle_;
};

// Resident memory (kB) and thread count of a process ("self" or a pid), read from /proc.
size_t resident_kb(pid_t pid = 0);
size_t thread_count(pid_t pid = 0);

}  // namespace kelvarin_node::testing
