#pragma once
// Noise XX (X25519, ChaCha20-Poly1305, SHA-256) with the libp2p handshake payload: each side
// sends its protobuf identity key and an Ed25519 signature over "noise-libp2p-static-key:" and
// its static Noise key. After the handshake the socket carries a byte stream cut into frames of
// a 2-byte big-endian length and at most 65,535 sealed bytes.
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "kelvarin_p2p/identity.hpp"

namespace kelvarin_p2p::noise {

inline constexpr std::string_view PROTOCOL_ID = "/noise";
inline constexpr std::string_view PROTOCOL_NAME = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view STATIC_KEY_TAG = "noise-libp2p-static-key:";
inline constexpr size_t MAX_FRAME = 65535;
inline constexpr size_t TAG_BYTES = 16;

class Session {
public:
    Session(int fd, PeerId remote, std::array<uint8_t, 32> send_key, std::array<uint8_t, 32> recv_key);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const PeerId& remote() const { return remote_; }
    int fd() const { return fd_; }
    // Writes are whole and serialised; any thread may write while one thread reads.
    Result<void> write(ByteView plaintext);
    // Reading is one thread's: exactly n bytes of the decrypted stream.
    Result<void> read_exact(uint8_t* out, size_t n);
    void shutdown();

private:
    Result<void> fill();
    int fd_;
    PeerId remote_;
    std::array<uint8_t, 32> send_key_, recv_key_;
    uint64_t send_nonce_ = 0, recv_nonce_ = 0;
    std::mutex write_mu_;
    Bytes buf_;
    size_t buf_pos_ = 0;
};

// Runs the XX handshake on a socket that already agreed on "/noise". The socket stays the
// caller's on failure. `expected` refuses any other remote identity.
Result<std::unique_ptr<Session>> handshake(int fd, const Keypair& local, bool initiator,
                                           const std::optional<PeerId>& expected);

}  // namespace kelvarin_p2p::noise
