#pragma once
// For the fuzz targets of servers: the client end of a socket pair, on its own thread, sends the
// input, hangs up its sending side and reads whatever comes back until the server closes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

namespace fuzz_support {

class SocketClient {
public:
    SocketClient(int fd, const uint8_t* data, size_t size)
        : fd_(fd), thread_([fd, data, size] {
              size_t off = 0;
              while (off < size) {
                  const ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
                  if (n <= 0) break;
                  off += size_t(n);
              }
              ::shutdown(fd, SHUT_WR);
              char buf[4096];
              while (::recv(fd, buf, sizeof buf, 0) > 0) {
              }
          }) {}
    // Waits for the server side to have closed its end.
    ~SocketClient() {
        thread_.join();
        ::close(fd_);
    }
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

private:
    int fd_;
    std::thread thread_;
};

}  // namespace fuzz_support
