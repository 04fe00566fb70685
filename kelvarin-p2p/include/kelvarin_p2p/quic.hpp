#pragma once
// QUIC v1 as libp2p peers speak it: TLS 1.3 with ALPN "libp2p", where each side presents a
// self-signed certificate whose extension carries its identity key and that key's signature
// over the certificate's own public key. The connection's QUIC streams carry multistream-select
// and the protocols directly; there is no Noise or Yamux above them. Built on ngtcp2 with its
// GnuTLS crypto backend.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelvarin_p2p/identity.hpp"
#include "kelvarin_p2p/multiaddr.hpp"
#include "kelvarin_p2p/secure_channel.hpp"

namespace kelvarin_p2p::quic {

inline constexpr std::string_view ALPN = "libp2p";
// The certificate extension holding the identity key and its signature.
inline constexpr std::string_view CERT_EXTENSION_OID = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view CERT_SIGN_PREFIX = "libp2p-tls-handshake:";

// A UDP socket address taken from /ip4|ip6/<host>/udp/<port>/quic-v1[/p2p/<id>]; none for other shapes.
struct UdpTarget {
    std::string host;
    uint16_t port = 0;
    bool v6 = false;
};
std::optional<UdpTarget> quic_target(const Multiaddr& addr);

// A fresh certificate for `identity` in DER, with its ECDSA P-256 private key in DER.
struct Certificate {
    Bytes cert_der;
    Bytes key_der;
};
Result<Certificate> make_certificate(const Keypair& identity);
// Checks a peer's certificate: self-signed with a valid signature, inside its validity period,
// carrying the identity extension whose signature covers the certificate's public key. Gives
// the peer id of the identity key.
Result<PeerId> verify_certificate(ByteView cert_der);

// Starts a thread of the owner's (who waits for it when it goes away).
using Spawn = std::function<void(std::function<void()>)>;
using OnLink = std::function<void(std::unique_ptr<transport::Link>)>;

// A UDP socket accepting QUIC connections. Each authenticated connection is handed to `on_link`
// from the listener's thread.
class Listener {
public:
    static Result<std::shared_ptr<Listener>> open(const UdpTarget& at, const Keypair& local, OnLink on_link,
                                                  size_t max_pending, std::chrono::milliseconds handshake_timeout,
                                                  const Spawn& spawn);
    ~Listener();
    uint16_t port() const { return port_; }
    // Ends the thread and every connection it serves.
    void close();

private:
    std::function<void()> stop_;
    uint16_t port_ = 0;
};

// Dials a QUIC listener from a socket of its own, bound to `bind_ip` when given (any address of
// the family otherwise); `expected` refuses any other remote identity.
Result<std::unique_ptr<transport::Link>> dial(const UdpTarget& to, const Keypair& local,
                                              const std::optional<PeerId>& expected,
                                              std::chrono::milliseconds timeout, const Spawn& spawn,
                                              const std::optional<std::string>& bind_ip = std::nullopt);

}  // namespace kelvarin_p2p::quic
