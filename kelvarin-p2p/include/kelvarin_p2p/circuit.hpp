#pragma once
// Circuit relay v2 and hole punching on libp2p's wire: the hop and stop messages, the signed
// reservation voucher a relay hands out, the hole-punch messages, and the hand-off of the local
// end of a relayed byte pipe from the swarm to the connection that carries it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvarin_p2p/identity.hpp"
#include "kelvarin_p2p/multiaddr.hpp"

namespace kelvarin_p2p::circuit {

inline constexpr std::string_view HOP = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view STOP = "/libp2p/circuit/relay/0.2.0/stop";
inline constexpr std::string_view DCUTR = "/libp2p/dcutr";
// What a reservation voucher is signed under, and its payload type.
inline constexpr std::string_view VOUCHER_DOMAIN = "libp2p-relay-rsvp";
inline constexpr uint8_t VOUCHER_CODEC[] = {0x03, 0x02};

enum Status : uint64_t {
    OK = 100,
    RESERVATION_REFUSED = 200,
    RESOURCE_LIMIT_EXCEEDED = 201,
    PERMISSION_DENIED = 202,
    CONNECTION_FAILED = 203,
    NO_RESERVATION = 204,
    MALFORMED_MESSAGE = 400,
    UNEXPECTED_MESSAGE = 401,
};

// Hop types: RESERVE 0, CONNECT 1, STATUS 2. Stop types: CONNECT 0, STATUS 1.
enum class Kind { Hop, Stop };
inline constexpr uint64_t HOP_RESERVE = 0, HOP_CONNECT = 1, HOP_STATUS = 2;
inline constexpr uint64_t STOP_CONNECT = 0, STOP_STATUS = 1;

struct Limit {
    uint32_t duration = 0;  // seconds; 0 means none given
    uint64_t data = 0;      // bytes each way; 0 means none given
};

struct Reservation {
    uint64_t expire = 0;  // Unix seconds
    std::vector<Multiaddr> addrs;
    Bytes voucher;
};

struct Message {
    uint64_t type = 0;
    std::optional<PeerId> peer;
    std::vector<Multiaddr> peer_addrs;
    std::optional<Reservation> reservation;
    std::optional<Limit> limit;
    std::optional<uint64_t> status;
};

Bytes encode(Kind kind, const Message& m);
// None for a message that is not well formed (bad protobuf, a peer without a valid id).
std::optional<Message> decode(Kind kind, ByteView bytes);

// The relay's signed promise that `peer` may be reached through it until `expire`.
Result<Bytes> make_voucher(const Keypair& relay, const PeerId& peer, uint64_t expire);
struct Voucher {
    PeerId relay, peer;
    uint64_t expire = 0;
};
// Checks the envelope's signature and that its key is the relay's.
Result<Voucher> open_voucher(ByteView envelope);

// Hole-punch messages: CONNECT 100 with the sender's addresses, SYNC 300.
inline constexpr uint64_t PUNCH_CONNECT = 100, PUNCH_SYNC = 300;
Bytes encode_punch(uint64_t type, const std::vector<Multiaddr>& addrs);
std::optional<std::pair<uint64_t, std::vector<Multiaddr>>> decode_punch(ByteView bytes);

// One end of a byte pipe: a socket closed when the last holder lets go.
struct PipeEnd {
    int fd = -1;
    explicit PipeEnd(int f) : fd(f) {}
    ~PipeEnd();
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;
};
// A connected pair of local stream sockets.
Result<std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>>> make_pipe();
// The swarm parks an end under a number the connection's frame names; the connection takes it.
// `holder` is the id of the connection the frame goes to: when that connection ends, whatever it
// did not take is let go with `drop_parked`.
uint64_t park_pipe(std::shared_ptr<PipeEnd> end, uint64_t holder);
std::shared_ptr<PipeEnd> take_pipe(uint64_t id);
void drop_parked(uint64_t holder);

}  // namespace kelvarin_p2p::circuit
