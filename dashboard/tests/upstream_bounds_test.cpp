// The dashboard's bounds on what it reads from other programs: the bridge relay's answer size and
// status line, and the python3 probe of the readiness page.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kelvarin_dashboard/bridge.hpp"
#include "kelvarin_dashboard/reports.hpp"

namespace kd = kelvarin_dashboard;

namespace {

// A one-shot relay: accepts one connection, reads the request head, writes `answer`, closes.
class FakeRelay {
public:
    // The socket is bound and listening before the thread starts, so url() holds a usable port
    // once the constructor returns and a client that connects early waits in the backlog.
    explicit FakeRelay(std::string answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero-initialising leaves the port at 0, which makes bind pick a free one; getsockname
        // below reads back which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            std::string got;
            // The head can arrive in several pieces, so the search for the blank line runs over
            // everything received so far.
            while (got.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, size_t(n));
            }
            size_t sent = 0;
            while (sent < answer_.size()) {
                // A client that stops at its size limit may close while the answer is still being
                // written. MSG_NOSIGNAL turns that into an error return that ends the loop, where
                // SIGPIPE would end the test process.
                const ssize_t n = ::send(c, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += size_t(n);
            }
            ::close(c);
        });
    }
    // The shutdown comes first to wake a thread still blocked in accept when no client ever
    // connected; without it the join could wait forever.
    ~FakeRelay() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    std::string answer_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(RelayAnswers, oversized_and_malformed_answers_are_refused) {
    struct Case {
        std::string answer;
        uint16_t status;
        std::string error;
    };
    // The body is 17 * 1024 * 1024 + 2 = 17825794 bytes with its quotes, past the 16777216 named
    // in the expected error.
    const std::string huge = "HTTP/1.1 200 OK\r\n\r\n\"" + std::string(17 * 1024 * 1024, 'a') + "\"";
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"ok\":true}", 200, ""},
        {huge, 503, "bridge relay unavailable: read: answer larger than 16777216 bytes"},
        {"HTTP/1.1 abc\r\n\r\n{}", 502, "relay response malformed"},
        {"garbage\r\n\r\n{}", 502, "relay response malformed"},
        {"HTTP/1.1 0 Zero\r\n\r\n{}", 502, "relay response malformed"},
    };
    for (const auto& c : cases) {
        // A relay serves one connection, so each case gets its own.
        FakeRelay relay(c.answer);
        kd::bridge::SpanRelay client(relay.url());
        const auto [status, body] = client.status("x");
        EXPECT_EQ(status, c.status) << c.answer.substr(0, 40);
        if (!c.error.empty()) {
            ASSERT_TRUE(body.get("error") && body.get("error")->as_string()) << c.answer.substr(0, 40);
            EXPECT_EQ(*body.get("error")->as_string(), c.error);
        }
    }
}

// A python3 that never answers: the readiness probe gives up within its time and reports no
// python. Run in a child process, since the probe's result is kept for the process's life.
TEST(Readiness, a_hung_python_is_reported_absent_in_bounded_time) {
    const auto dir = std::filesystem::temp_directory_path() / ("kd-python-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The temporary stream closes at the end of this statement, so the script is completely
        // written before it is run. With exec, sleep takes over the shell's process and leaves no
        // separate child behind.
        std::ofstream(dir / "python3") << "#!/bin/sh\nexec sleep 600\n";
        std::filesystem::permissions(dir / "python3", std::filesystem::perms::owner_all);
    }
    // The changed PATH stays in the child. The script's directory comes first in it, so this
    // python3 is found before an installed one. The child exits 0 only if no version came back and
    // less than 8 seconds passed; the empty pattern accepts whatever it prints.
    EXPECT_EXIT(
        {
            ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
            const auto start = std::chrono::steady_clock::now();
            const auto version = kd::python_version();
            const bool quick = std::chrono::steady_clock::now() - start < std::chrono::seconds(8);
            std::_Exit(!version && quick ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::filesystem::remove_all(dir);
}
