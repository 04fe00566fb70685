/*
 * Turns a payload into a signed envelope and its encoded form, and on the receiving side decodes
 * bytes into an envelope and judges it. The judgement takes the envelope, the peer it came from,
 * the local height and the current time, and yields a verdict. State kept between calls lives in
 * one gate per peer.
 */
#pragma once
// The signed gossip envelope, the one message format of the plane, and the validator that
// judges received envelopes (height window, per-peer rate buckets, replay, strikes).
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kelvarin_p2p/identity.hpp"

namespace kelvarin_p2p::envelope {

inline constexpr std::string_view SIGNING_DOMAIN = "KELVARIN/P2P-GOSSIP/V1";
// 1 MiB. The envelope carries the payload as text beside its other fields, so raising this also
// means checking max_transmit_bytes in the configuration, by default 2621440, or 2.5 times as
// much.
inline constexpr size_t MAX_PAYLOAD_BYTES = 1048576;
inline constexpr std::string_view TOPIC_PREFIX = "zavelo/";
inline constexpr std::string_view E_SERIALIZATION = "envelope serialization is infallible";

enum class TopicKind : uint8_t { Tx = 0, Block = 1 };
std::string_view kind_word(TopicKind k);
std::optional<TopicKind> kind_of_word(std::string_view word);

struct Envelope {
    uint32_t v = 1;
    std::string genesis;
    uint64_t height = 0;
    uint64_t seq = 0;
    std::string topic;
    std::string payload;
    std::string peer;
    std::string public_key;
    std::string signature;

    // Takes seq before height, while sign takes height before seq. Both are uint64_t, so swapped
    // arguments compile without complaint.
    static Bytes signing_bytes(const std::array<uint8_t, 32>& genesis, TopicKind kind, uint64_t seq, uint64_t height,
                               ByteView public_key, ByteView payload);
    static Result<Envelope> sign(const Keypair& keypair, const std::array<uint8_t, 32>& genesis, TopicKind kind,
                                 uint64_t height, uint64_t seq, ByteView payload);
    Result<PeerId> peer_id() const;
    std::optional<Bytes> payload_bytes() const;

    bool operator==(const Envelope&) const = default;
};

std::string encode(const Envelope& e);
std::optional<Envelope> decode(std::string_view bytes);
std::string topic_name(const std::array<uint8_t, 32>& genesis, TopicKind kind);

// ---- The validator ----

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

enum class RejectReason : uint8_t {
    BadStructure = 0,
    BadTopic = 1,
    WrongGenesis = 2,
    Oversize = 3,
    BadPublicKey = 4,
    PeerMismatch = 5,
    BadSignature = 6,
    Replay = 7,
    StaleHeight = 8,
    FutureHeight = 9,
};
std::string_view reason_word(RejectReason r);

struct Verdict {
    enum class Kind { Accept, RateLimited, Reject } kind = Kind::Accept;
    RejectReason reason = RejectReason::BadStructure;  // meaningful for Reject only
    // Accept and RateLimited carry the same filler reason because the defaulted equality compares
    // it too.
    static Verdict accept() { return {Kind::Accept, RejectReason::BadStructure}; }
    static Verdict rate_limited() { return {Kind::RateLimited, RejectReason::BadStructure}; }
    static Verdict reject(RejectReason r) { return {Kind::Reject, r}; }
    bool operator==(const Verdict&) const = default;
};

struct PeerGate {
    // Empty until a sequence number is stored, which keeps "none yet" distinct from sequence 0.
    std::optional<uint64_t> last_seq;
    double tokens = 0.0;
    std::optional<Instant> last_refill;
    uint32_t strikes = 0;
};

class Validator {
public:
    Validator(const std::array<uint8_t, 32>& genesis, uint64_t height_window, double refill_per_sec, uint32_t burst)
        : genesis_(genesis), height_window_(height_window), refill_per_sec_(refill_per_sec), burst_(burst) {}

    Verdict accept(const Envelope& e, const PeerId& from, uint64_t local_height, Instant now);
    // Public so that strikes earned elsewhere can count here: the driver keeps a second validator
    // for stems but one strike tally.
    void note_strike(const PeerId& peer);
    uint32_t strikes(const PeerId& peer) const;

private:
    Verdict judge(const Envelope& e, const PeerId& from, uint64_t local_height, Instant now);

    // No lock guards this map, so calls on one validator must not overlap.
    std::unordered_map<PeerId, PeerGate, PeerIdHash> gates_;
    std::array<uint8_t, 32> genesis_;
    uint64_t height_window_;
    // With the default configuration, 20 tokens a second against a burst of 100, an empty bucket
    // needs 5 seconds to fill.
    double refill_per_sec_;
    uint32_t burst_;
};

}  // namespace kelvarin_p2p::envelope
