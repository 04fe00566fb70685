#pragma once
// Multiaddrs in their text form ("/ip4/127.0.0.1/tcp/4001/p2p/<id>"), held as components whose
// values are normalised, so two addresses are equal exactly when their encoded bytes would be.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_p2p/identity.hpp"

namespace kelvarin_p2p {

struct Protocol {
    std::string name;   // "ip4", "tcp", "p2p", "p2p-circuit", ...
    std::string value;  // normalised text; empty for protocols without a value
    bool operator==(const Protocol&) const = default;
};

class Multiaddr {
public:
    Multiaddr() = default;
    explicit Multiaddr(std::vector<Protocol> parts) : parts_(std::move(parts)) {}
    static Result<Multiaddr> parse(std::string_view text);

    const std::vector<Protocol>& parts() const { return parts_; }
    bool empty() const { return parts_.empty(); }
    std::string to_string() const;
    bool has(std::string_view name) const;
    Multiaddr with(Protocol p) const;
    // The trailing /p2p/<id> peer id, when there is one.
    std::optional<PeerId> trailing_peer() const;
    // The binary form peers exchange (protocol code varints and values); a protocol without a
    // binary code gives none.
    std::optional<Bytes> to_bytes() const;
    static Result<Multiaddr> from_bytes(ByteView bytes);

    bool operator==(const Multiaddr&) const = default;

private:
    std::vector<Protocol> parts_;
};

inline Protocol p2p_part(const PeerId& id) { return Protocol{"p2p", id.to_string()}; }

// A TCP socket address taken from /ip4|ip6/<host>/tcp/<port>[/p2p/<id>]; none for other shapes.
struct TcpTarget {
    std::string host;
    uint16_t port = 0;
    bool v6 = false;
};
std::optional<TcpTarget> tcp_target(const Multiaddr& addr);

}  // namespace kelvarin_p2p
