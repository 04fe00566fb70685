#pragma once
// A connection as libp2p peers speak it over TCP: multistream-select 1.0 chooses Noise, Noise XX
// authenticates, multistream-select chooses Yamux, and Yamux carries one stream per protocol
// exchange. Ping and identify answers are given here; gossipsub RPCs, Kademlia requests and
// stem requests are turned into the swarm's tagged frames and back, so the swarm's rules for
// gossip, the peer table and the stem stay the same whichever wire a connection uses.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kelvarin_p2p/identity.hpp"
#include "kelvarin_p2p/secure_channel.hpp"

namespace kelvarin_p2p::libp2p {

inline constexpr std::string_view MULTISTREAM = "/multistream/1.0.0";
inline constexpr std::string_view YAMUX = "/yamux/1.0.0";
inline constexpr std::string_view PING = "/ipfs/ping/1.0.0";
inline constexpr std::string_view IDENTIFY_PUSH = "/ipfs/id/push/1.0.0";
inline constexpr std::string_view GOSSIP_V10 = "/meshsub/1.0.0";
inline constexpr std::string_view AUTONAT = "/libp2p/autonat/1.0.0";
// Yamux's initial per-stream window.
inline constexpr uint32_t YAMUX_WINDOW = 256 * 1024;
// Bounds what one peer can make us hold: open streams and one buffered message.
inline constexpr size_t MAX_STREAMS = 256;
inline constexpr size_t MAX_MESSAGE = 4 * 1024 * 1024;
inline constexpr size_t MAX_HELD_BYTES = 3 * MAX_MESSAGE;  // all streams of one connection

// The byte path under a connection's streams, carrying Yamux frames both ways. Over TCP it is a
// Noise session; over QUIC the session turns the transport's own streams into the same frames,
// so every protocol handler above runs unchanged whichever transport carries it.
class FramePath {
public:
    virtual ~FramePath() = default;
    virtual const PeerId& remote() const = 0;
    // The remote's IP address as text, as the transport sees it.
    virtual std::string remote_ip() const = 0;
    // Whole frames; writes are serialised, any thread may write while one reads.
    virtual Result<void> write(ByteView frames) = 0;
    virtual Result<void> read_exact(uint8_t* out, size_t n) = 0;
    // Wakes a blocked reader and writer; the transport closes with the object.
    virtual void shutdown() = 0;
};

// The libp2p connection over an authenticated path; `initiator` is the side that dialled.
std::unique_ptr<transport::Link> over_path(std::unique_ptr<FramePath> path, bool initiator, const Keypair& local,
                                           bool relay_only = false);

// Upgrades a connected socket: protocol negotiation, Noise, Yamux. On failure the socket is
// closed. `expected` refuses any other remote identity. A `relay_only` connection refuses hole
// punching.
Result<std::unique_ptr<transport::Link>> upgrade(int fd, const Keypair& local, bool initiator,
                                                 const std::optional<PeerId>& expected,
                                                 std::chrono::milliseconds timeout, bool relay_only = false);

// Multistream-select messages: a uvarint length, the text and a newline.
Bytes multistream_message(std::string_view text);

}  // namespace kelvarin_p2p::libp2p
