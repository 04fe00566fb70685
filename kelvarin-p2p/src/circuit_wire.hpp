#pragma once
// The stream side of circuit relay v2 and hole punching: what a libp2p connection does with the
// hop, stop and hole-punch messages on its streams and with the swarm's relay frames. The
// connection lends its streams through `StreamHost`; the decisions (who may reserve, which
// circuit is allowed, whom to dial) stay with the swarm.
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_p2p/circuit.hpp"

namespace kelvarin_p2p::circuit {

class StreamHost {
public:
    virtual ~StreamHost() = default;
    // Opens a stream that sends `first` once the protocol is accepted; `pipe` waits on it for `bind`.
    virtual uint32_t open(std::string_view protocol, Bytes first, uint64_t tag, std::shared_ptr<PipeEnd> pipe) = 0;
    virtual void write(uint32_t id, ByteView data, bool fin) = 0;
    virtual void reset(uint32_t id) = 0;
    // From now on the stream's bytes flow to and from `end` (or the end it was opened with);
    // `answer`, when given, is written first, once the stream's incoming bytes go to the pipe.
    virtual void bind(uint32_t id, std::shared_ptr<PipeEnd> end, Limit limit, ByteView answer = {}) = 0;
    // A frame for the swarm; only from the thread that reads the connection.
    virtual void to_swarm(std::string_view protocol, Bytes body) = 0;
    // Our direct addresses, as our identify message names them.
    virtual std::vector<Multiaddr> own_addrs() = 0;
    // The IP address the connection comes from; empty when it has none (a relayed circuit).
    virtual std::string remote_ip() = 0;
    // Bytes kept with a stream between its messages.
    virtual Bytes take_scratch(uint32_t id) = 0;
    virtual void keep_scratch(uint32_t id, Bytes bytes) = 0;
};

// One whole message arrived on a relay or hole-punch stream.
void on_stream_message(StreamHost& host, std::string_view protocol, uint32_t id, bool outbound, uint64_t tag,
                       ByteView message);
// A frame the swarm sent on that protocol.
void on_swarm_frame(StreamHost& host, std::string_view protocol, ByteView body);

}  // namespace kelvarin_p2p::circuit
