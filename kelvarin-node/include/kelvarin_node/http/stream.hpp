#pragma once
// A connected byte stream of the node HTTP transport (plain TCP, or TLS on either side) and the
// buffered line reader shared by the server and the client.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvarin_core/reject.hpp"
#include "kelvarin_node/tls/tls_config.hpp"

namespace kelvarin_node::http {

inline constexpr size_t kReadBufferBytes = 65536;
inline constexpr size_t kMaxLineBytes = 65536;
inline constexpr std::string_view kLineTooLong = "line too long";
inline constexpr std::string_view kShortWrite = "failed to write whole buffer";
inline constexpr std::string_view kIoPrefix = "io: ";
inline constexpr std::string_view kDeadlinePassed = "request deadline passed";
inline constexpr std::string_view kHandshakeTimedOut = "TLS handshake timed out";
inline constexpr std::string_view kNoClientCertificate = "no verified client certificate";

// An I/O failure: the platform's text (or one of the fixed texts above).
struct IoError {
    std::string text;
};
template <class T>
using IoResult = std::expected<T, IoError>;

// "io: " followed by the error's own text.
std::string io_reject(const IoError& e);

class Stream {
public:
    enum class Kind { Plain, TlsServer, TlsClient };

    // Takes ownership of a connected socket.
    static Stream plain(int fd);
    // Server side: the handshake runs inside the first read. On failure the socket is closed.
    static kelvarin_core::Result<Stream> tls_server(int fd, const tls::ServerConfig& config);
    // Client side, verifying the server's certificate for `host` (IP literal or DNS name): the
    // handshake runs inside the first write or read. On failure the socket is closed.
    static kelvarin_core::Result<Stream> tls_client(int fd, const tls::ClientConfig& config, std::string_view host);

    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&&) noexcept = default;
    ~Stream() = default;

    Kind kind() const;
    int fd() const;
    // A plain stream gives up its socket to the caller (-1 for TLS streams, which keep theirs).
    int release_plain_socket();
    // Reads at most `len` bytes; 0 means end of stream.
    IoResult<size_t> read(char* buf, size_t len);
    IoResult<void> write_all(std::string_view bytes);
    IoResult<void> flush();
    // Server side of TLS: completes the handshake before `deadline`, however slowly the client
    // sends, and requires the client's certificate to have been verified. Plain streams succeed.
    IoResult<void> finish_handshake(std::chrono::steady_clock::time_point deadline);
    // Read and write timeouts on the socket (also under TLS) and no-delay on; failures ignored.
    void set_timeouts(std::chrono::duration<double> read_timeout, std::chrono::duration<double> write_timeout);

private:
    friend class TlsAccept;
    struct Conn;  // socket and TLS state, owned together
    struct ConnFree { void operator()(Conn* c) const; };
    explicit Stream(std::unique_ptr<Conn, ConnFree> c) : conn_(std::move(c)) {}
    std::unique_ptr<Conn, ConnFree> conn_;
};

// The server side of one TLS connection while its handshake runs on a poller: every step returns
// at once, so no thread waits on a client that trickles its hello. The socket stays the caller's
// until `into_stream`.
class TlsAccept {
public:
    enum class Step { Done, WantRead, WantWrite, Failed };
    // Null when the TLS state cannot be created.
    static std::unique_ptr<TlsAccept> start(int fd, const tls::ServerConfig& config);
    TlsAccept(const TlsAccept&) = delete;
    TlsAccept& operator=(const TlsAccept&) = delete;
    ~TlsAccept();
    // One handshake step on a non-blocking socket; Done only with a verified client certificate.
    Step step();
    // Whether bytes of the client's first request are already held in the TLS state.
    bool pending() const;
    // One write attempt that never waits; what does not fit is dropped.
    void send_now(std::string_view bytes);
    // The finished connection as a stream that owns the socket and this TLS state.
    Stream into_stream();

private:
    TlsAccept(int fd, struct ssl_st* ssl) : fd_(fd), ssl_(ssl) {}
    int fd_;
    struct ssl_st* ssl_;
};

// What read_line yields when the stream ended before any byte of a line.
struct EndOfStream {};
using LineResult = std::variant<std::string, EndOfStream>;

class BufferedReader {
public:
    explicit BufferedReader(Stream stream);

    Stream& stream() { return stream_; }
    // Bytes received but not consumed yet.
    size_t buffered() const { return end_ - pos_; }
    // Waits (within the stream's read timeout) until at least one byte is buffered; false at the
    // end of the stream.
    IoResult<bool> wait_for_bytes();
    // Every later read must end by `deadline` and waits at most `per_read` (nullopt: only the
    // stream's read timeout applies); a read past the deadline fails with kDeadlinePassed.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline,
                      std::chrono::duration<double> per_read = std::chrono::duration<double>(0)) {
        deadline_ = deadline;
        per_read_ = per_read;
    }

    // One line up to its LF (at most 65,536 bytes with the LF), decoded as lossy UTF-8 with all
    // trailing white space removed.
    IoResult<LineResult> read_line();
    // Appends exactly `n` bytes to `out`, buffered bytes first. The buffer grows with the bytes
    // that arrive, never ahead of them. False when the stream ended first.
    IoResult<bool> read_exact(uint64_t n, std::string& out);

private:
    IoResult<size_t> fill();

    Stream stream_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::chrono::duration<double> per_read_{0};
    std::vector<char> buf_;
    size_t pos_ = 0;
    size_t end_ = 0;
};

// Free-function form used by the server and the client.
inline IoResult<LineResult> read_line(BufferedReader& reader) { return reader.read_line(); }

}  // namespace kelvarin_node::http
