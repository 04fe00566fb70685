#pragma once
// The plane's authenticated, encrypted channel over one TCP socket. Both sides send an ephemeral
// X25519 key, derive two ChaCha20-Poly1305 keys from the shared secret with HKDF-SHA256, then
// prove their Ed25519 identity by signing both ephemeral keys inside the encrypted channel.
// Frames are a 4-byte big-endian length and the sealed bytes; nonces count frames per direction.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/socket.h>
#include <string>

#include "kelvarin_p2p/identity.hpp"

namespace kelvarin_p2p::transport {

inline constexpr std::string_view HANDSHAKE_MAGIC = "/zavelo/secure/1";
inline constexpr std::string_view HANDSHAKE_TAG = "KELVARIN/P2P-HANDSHAKE/V1";
// Bounds every frame a peer can make us buffer.
inline constexpr size_t MAX_FRAME_BYTES = 4 * 1024 * 1024;

// One authenticated connection as the swarm sees it: tagged frames (a length byte, the protocol
// name, the body) in and out, whatever the wire below carries.
class Link {
public:
    virtual ~Link() = default;
    virtual const PeerId& remote() const = 0;
    // One writer and one reader may work at once.
    virtual Result<void> send_frame(ByteView plaintext) = 0;
    virtual Result<Bytes> recv_frame() = 0;
    // Wakes a blocked reader and writer; the socket closes with the object.
    virtual void shutdown() = 0;
    // The remote's IP address as text, empty where the wire does not tell.
    virtual std::string remote_ip() const { return {}; }
};

class SecureConn : public Link {
public:
    SecureConn(int fd, PeerId remote, std::array<uint8_t, 32> send_key, std::array<uint8_t, 32> recv_key);
    ~SecureConn();
    SecureConn(const SecureConn&) = delete;
    SecureConn& operator=(const SecureConn&) = delete;

    const PeerId& remote() const override { return remote_; }
    void set_remote(PeerId id) { remote_ = std::move(id); }
    int fd() const { return fd_; }
    Result<void> send_frame(ByteView plaintext) override;
    Result<Bytes> recv_frame() override;
    void shutdown() override;

private:
    int fd_;
    PeerId remote_;
    std::array<uint8_t, 32> send_key_, recv_key_;
    uint64_t send_nonce_ = 0, recv_nonce_ = 0;
};

// Runs the handshake on a connected socket (which it owns from then on, closing it on failure).
// `expected` refuses any other remote identity.
Result<std::unique_ptr<SecureConn>> handshake(int fd, const Keypair& local, bool initiator,
                                              const std::optional<PeerId>& expected,
                                              std::chrono::milliseconds timeout);

// ChaCha20-Poly1305 with a 96-bit nonce of four zero bytes and `nonce` little-endian, the form
// both the plane's own channel and Noise use; `ad` is the associated data.
Result<Bytes> seal(const std::array<uint8_t, 32>& key, uint64_t nonce, ByteView plaintext, ByteView ad = {});
Result<Bytes> open(const std::array<uint8_t, 32>& key, uint64_t nonce, ByteView sealed, ByteView ad = {});

// Socket helpers shared by the handshakes.
Result<void> write_all(int fd, ByteView bytes);
Result<void> read_exact(int fd, uint8_t* out, size_t len);
void set_timeouts(int fd, std::chrono::milliseconds t);
// The socket address of an IPv4 or IPv6 host text and port; false when the text is no address.
bool socket_address(const std::string& host, uint16_t port, bool v6, sockaddr_storage& out, socklen_t& len);

}  // namespace kelvarin_p2p::transport
