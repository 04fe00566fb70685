#pragma once
// The Dandelion++ stem phase's pure parts: the generator, epochs, the epoch-stable ranking of
// stem candidates, the embargo table and the stem protocol's one-byte reply.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvarin_p2p/identity.hpp"

namespace kelvarin_p2p::dandelion {

inline constexpr std::string_view STEM_PROTOCOL = "/zavelo/stem/0.1.0";

using Key = std::array<uint8_t, 32>;
using Instant = std::chrono::steady_clock::time_point;

struct Params {
    double fluff_probability = 0.15;
    uint64_t epoch_secs = 600;
    uint64_t embargo_min_ms = 30000;
    uint64_t embargo_max_ms = 60000;
};

enum class StemReply : uint8_t { Accepted = 0, Refused = 1, Disabled = 2, AlreadySeen = 3 };

// xoshiro256**.
class Rng {
public:
    Rng(uint64_t s0, uint64_t s1, uint64_t s2, uint64_t s3);
    static Rng from_entropy();
    uint64_t next_u64();
    bool coin(double p);
    // Uniform in [0, n), without modulo bias; n must be positive.
    uint64_t below(uint64_t n);

private:
    std::array<uint64_t, 4> s_;
};

uint64_t splitmix_mix(uint64_t z);
uint64_t current_epoch(const Params& params);
uint64_t rank(uint64_t epoch, const PeerId& local, const PeerId& candidate);
std::vector<PeerId> rank_candidates(uint64_t epoch, const PeerId& local, std::vector<PeerId> candidates);
std::optional<PeerId> choose_stem_peer(uint64_t epoch, const PeerId& local, std::vector<PeerId> candidates,
                                       const std::optional<PeerId>& exclude);
// SHA-256 of the raw payload bytes.
Key payload_key(ByteView payload);

struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
};

struct EmbargoEntry {
    std::string bytes;
    Instant deadline;
};

class EmbargoTable {
public:
    void arm(const Key& key, std::string bytes, const Params& params, Rng& rng, Instant now);
    bool cancel(const Key& key);
    std::vector<std::string> take_expired(Instant now);
    size_t size() const { return entries_.size(); }
    const EmbargoEntry* find(const Key& key) const;

private:
    std::unordered_map<Key, EmbargoEntry, KeyHash> entries_;
};

}  // namespace kelvarin_p2p::dandelion
