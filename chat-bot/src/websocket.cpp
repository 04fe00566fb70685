/*
 * Opens a websocket over an HTTP connection and exchanges frames on it. connect performs the
 * upgrade and hands the connection to the Socket; after that both send methods go through
 * send_frame, and receive assembles messages from read_exact calls. buf_ links the reading side:
 * it holds bytes that have arrived but are not yet consumed, from the handshake onwards.
 */
#include "websocket.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "text.hpp"

namespace zavelo_vozudida::ws {
namespace {

// Encoded size is four characters per started group of three bytes: 16 bytes give 24, 20 give 28.
// EVP_EncodeBlock also writes a NUL after the text, which lands on the string's own terminator.
std::string base64(const unsigned char* data, size_t n) {
    std::string out(4 * ((n + 2) / 3), '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

// Set anew for each frame sent and each read_exact call, so it limits one such step, not a whole
// message.
constexpr auto kIoTimeout = std::chrono::seconds(60);

}  // namespace

// Hashes the key in its base64 text form, not the 16 bytes behind it.
std::string accept_key(std::string_view key) {
    std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
    return base64(md, sizeof md);
}

http::Result<Socket> Socket::connect(const std::string& url_text, SSL_CTX* tls_ctx, std::chrono::milliseconds timeout) {
    auto url = http::Url::parse(url_text);
    if (!url) return std::unexpected(url.error());
    auto conn = http::Conn::open(*url, tls_ctx, http::Clock::now() + timeout);
    if (!conn) return std::unexpected(conn.error());
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    std::string key = base64(nonce, sizeof nonce);
    std::string host = url->host;
    // The port is named only when it is not the scheme's default: TLS on 443 sends the bare host,
    // TLS on 8443 sends "host:8443".
    if ((url->tls && url->port != 443) || (!url->tls && url->port != 80)) host += ":" + std::to_string(url->port);
    std::string req = "GET " + url->target + " HTTP/1.1\r\nHost: " + host +
                      "\r\nUser-Agent: " + std::string(http::kUserAgent) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (auto w = (*conn)->write_all(req); !w) return std::unexpected(w.error());
    Socket s;
    // Reads through the socket's own buffer, where read_exact looks first for frame bytes.
    auto head = http::read_head(**conn, s.buf_);
    if (!head) return std::unexpected(head.error());
    if (head->status != 101) return std::unexpected("websocket upgrade refused: HTTP " + std::to_string(head->status));
    // A missing header compares as an empty optional and is refused like a wrong value.
    if (head->header("sec-websocket-accept") != std::optional<std::string>(accept_key(key)))
        return std::unexpected(std::string("websocket upgrade with a wrong accept key"));
    s.conn_ = std::move(*conn);
    return s;
}

// Sends the payload as one final frame. Lengths up to 125 sit in the second byte; 300 becomes the
// marker 126 plus 0x01 0x2C; above 65535 the marker is 127 plus eight bytes, high byte first. The
// 0x80 in the length byte announces the mask, which the protocol requires from clients.
http::Result<void> Socket::send_frame(int opcode, std::string_view payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    size_t n = payload.size();
    if (n < 126) {
        f += static_cast<char>(0x80 | n);
    } else if (n <= 0xFFFF) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(n >> 8), f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int k = 7; k >= 0; --k) f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * k)) & 0xFF);
    }
    unsigned char mask[4];
    RAND_bytes(mask, sizeof mask);
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t k = 0; k < n; ++k) f += static_cast<char>(payload[k] ^ mask[k % 4]);
    conn_->set_deadline(http::Clock::now() + kIoTimeout);
    return conn_->write_all(f);
}

http::Result<void> Socket::send_text(std::string_view text) { return send_frame(0x1, text); }

// The code travels high byte first: 1000 becomes 0x03 0xE8.
http::Result<void> Socket::send_close(int code) {
    std::string p;
    p += static_cast<char>((code >> 8) & 0xFF);
    p += static_cast<char>(code & 0xFF);
    return send_frame(0x8, p);
}

// Buffered bytes no longer make the connection readable, so polling alone could miss a frame that
// has already arrived.
bool Socket::wait(int ms) { return !buf_.empty() || conn_->wait_readable(ms); }

// A read may bring in more than n bytes; the surplus stays in buf_ for the next call.
http::Result<void> Socket::read_exact(size_t n, std::string& out) {
    char chunk[16384];
    conn_->set_deadline(http::Clock::now() + kIoTimeout);
    while (buf_.size() < n) {
        auto r = conn_->read_some(chunk, sizeof chunk);
        if (!r) return std::unexpected(r.error());
        if (*r == 0) return std::unexpected(std::string("connection closed"));
        buf_.append(chunk, *r);
    }
    out = buf_.substr(0, n);
    buf_.erase(0, n);
    return {};
}

http::Result<Event> Socket::receive() {
    std::string message;
    bool in_message = false;
    for (;;) {
        std::string h;
        if (auto r = read_exact(2, h); !r) return std::unexpected(r.error());
        bool fin = (h[0] & 0x80) != 0;
        int opcode = h[0] & 0x0F;
        bool masked = (h[1] & 0x80) != 0;
        uint64_t len = h[1] & 0x7F;
        std::string ext;
        if (len == 126) {
            if (auto r = read_exact(2, ext); !r) return std::unexpected(r.error());
            len = (static_cast<uint64_t>(static_cast<unsigned char>(ext[0])) << 8) | static_cast<unsigned char>(ext[1]);
        } else if (len == 127) {
            if (auto r = read_exact(8, ext); !r) return std::unexpected(r.error());
            len = 0;
            // The cast to unsigned char stops bytes from 0x80 up being sign-extended and
            // overwriting the higher bits.
            for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
        }
        // Runs before the payload is read. The first comparison also keeps the sum in the second
        // from wrapping on a huge 64-bit length.
        if (len > kMaxMessageBytes || message.size() + len > kMaxMessageBytes)
            return std::unexpected(std::string("websocket message too large"));
        std::string mask, payload;
        if (masked)
            if (auto r = read_exact(4, mask); !r) return std::unexpected(r.error());
        if (auto r = read_exact(static_cast<size_t>(len), payload); !r) return std::unexpected(r.error());
        if (masked)
            for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>(payload[k] ^ mask[k % 4]);
        switch (opcode) {
            case 0x9:
                if (auto r = send_frame(0xA, payload); !r) return std::unexpected(r.error());
                // Skips the `fin` check below: a ping between two fragments has its own final bit
                // set and would otherwise return half a message.
                continue;
            case 0xA: continue;
            case 0x8: {
                Closed c;
                // A shorter payload leaves the code at 1005. That value must not be sent on the
                // wire, so the reply then uses 1000.
                if (payload.size() >= 2) {
                    c.code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
                    c.reason = payload.substr(2);
                }
                (void)send_close(c.code == 1005 ? 1000 : c.code);
                return Event{c};
            }
            case 0x1:
            case 0x2:
                if (in_message) return std::unexpected(std::string("websocket protocol error: new message inside a fragmented one"));
                message = std::move(payload);
                in_message = true;
                break;
            case 0x0:
                if (!in_message) return std::unexpected(std::string("websocket protocol error: stray continuation"));
                message += payload;
                break;
            default: return std::unexpected("websocket protocol error: opcode " + std::to_string(opcode));
        }
        if (fin) return Event{std::move(message)};
    }
}

}  // namespace zavelo_vozudida::ws
