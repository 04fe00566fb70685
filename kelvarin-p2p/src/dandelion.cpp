/*
 * Supplies the parts of Dandelion++ that need no network: a random generator, the choice of a stem
 * peer for an epoch, and a table of payloads under embargo. choose_stem_peer hashes the epoch with
 * the peer ids, so the same candidates give the same answer for a whole epoch without storing it.
 * A payload is armed under its SHA-256 key and leaves the table either through cancel or through
 * take_expired, which hands its bytes back. State lives in the Rng and EmbargoTable objects, and
 * nothing here locks them.
 */
#include "kelvarin_p2p/dandelion.hpp"

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>

namespace kelvarin_p2p::dandelion {
namespace {

constexpr uint64_t ZERO_STATE_REPLACEMENT = 0x2545f4914f6cdd1dULL;
constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ULL;
constexpr uint64_t FNV_PRIME = 0x100000001b3ULL;

// FNV-1a: xor first, then multiply. The running hash is passed in, so chained calls equal one call
// over the joined bytes.
uint64_t fnv(uint64_t h, ByteView bytes) {
    for (uint8_t b : bytes) {
        h ^= b;
        h *= FNV_PRIME;
    }
    return h;
}

}  // namespace

uint64_t splitmix_mix(uint64_t z) {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
}

Rng::Rng(uint64_t s0, uint64_t s1, uint64_t s2, uint64_t s3) : s_{s0, s1, s2, s3} {
    // Four zero words would stay zero through each step of next_u64 and return 0 forever, so one
    // word is replaced.
    if ((s0 | s1 | s2 | s3) == 0) s_[0] = ZERO_STATE_REPLACEMENT;
}

Rng Rng::from_entropy() {
    std::array<uint8_t, 32> raw{};
    if (FILE* f = std::fopen("/dev/urandom", "rb")) {
        const bool ok = std::fread(raw.data(), 1, raw.size(), f) == raw.size();
        std::fclose(f);
        if (ok) {
            std::array<uint64_t, 4> w{};
            // Assembles the words low byte first, whatever the machine's byte order: raw[0] is the
            // lowest byte of w[0].
            for (size_t i = 0; i < 4; ++i)
                for (size_t b = 0; b < 8; ++b) w[i] |= uint64_t(raw[i * 8 + b]) << (8 * b);
            return Rng(w[0], w[1], w[2], w[3]);
        }
    }
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    uint64_t x = since.count() < 0 ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    x ^= 0x9e3779b97f4a7c15ULL;
    x ^= uint64_t(::getpid()) << 32;
    const uint64_t s0 = splitmix_mix(x), s1 = splitmix_mix(s0), s2 = splitmix_mix(s1), s3 = splitmix_mix(s2);
    return Rng(s0, s1, s2, s3);
}

uint64_t Rng::next_u64() {
    // The xoshiro256** step. The result and t both come from the old s_[1], so they must be taken
    // before the xors change it.
    const uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
}

bool Rng::coin(double p) {
    if (p <= 0.0) return false;
    if (p >= 1.0) return true;
    // The top 53 bits, as many as a double holds exactly, scale to a value in [0, 1). The two
    // returns above settle the ends without using up a draw.
    return double(next_u64() >> 11) * 0x1.0p-53 < p;
}

// Gives an even value in [0, n); n must not be zero. Draws at or above the largest usable multiple
// of n are thrown away, since they would favour small remainders. With 8 bits and n = 10 the zone
// would be 250, and 250 to 255 would be drawn again.
uint64_t Rng::below(uint64_t n) {
    const uint64_t zone = UINT64_MAX - (UINT64_MAX % n);
    for (;;) {
        const uint64_t u = next_u64();
        if (u < zone) return u % n;
    }
}

uint64_t current_epoch(const Params& params) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // With 600-second epochs, second 1250 falls in epoch 2. A length of zero counts as one second,
    // and a clock before 1970 gives epoch 0.
    return (secs < 0 ? 0 : uint64_t(secs)) / std::max<uint64_t>(1, params.epoch_secs);
}

uint64_t rank(uint64_t epoch, const PeerId& local, const PeerId& candidate) {
    std::array<uint8_t, 8> e{};
    // The epoch is written high byte first, so the rank does not depend on the machine.
    for (int i = 0; i < 8; ++i) e[size_t(i)] = uint8_t(epoch >> (8 * (7 - i)));
    uint64_t h = fnv(FNV_OFFSET, e);
    h = fnv(h, local.bytes());
    h = fnv(h, candidate.bytes());
    return splitmix_mix(h);
}

std::vector<PeerId> rank_candidates(uint64_t epoch, const PeerId& local, std::vector<PeerId> candidates) {
    std::vector<std::pair<uint64_t, PeerId>> ranked;
    ranked.reserve(candidates.size());
    // std::move is just a cast here: rank reads c before emplace_back moves it.
    for (auto& c : candidates) ranked.emplace_back(rank(epoch, local, c), std::move(c));
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        // Equal ranks fall back to the peer id, so the result does not depend on the input order.
        if (a.first != b.first) return a.first < b.first;
        return a.second < b.second;
    });
    std::vector<PeerId> out;
    out.reserve(ranked.size());
    for (auto& r : ranked) out.push_back(std::move(r.second));
    return out;
}

std::optional<PeerId> choose_stem_peer(uint64_t epoch, const PeerId& local, std::vector<PeerId> candidates,
                                       const std::optional<PeerId>& exclude) {
    // Excluding the top peer gives the second in rank. The result is nullopt when there are no
    // candidates or the excluded peer is the only one.
    for (auto& p : rank_candidates(epoch, local, std::move(candidates)))
        if (!exclude || p != *exclude) return p;
    return std::nullopt;
}

Key payload_key(ByteView payload) {
    Key k{};
    SHA256(payload.data(), payload.size(), k.data());
    return k;
}

size_t KeyHash::operator()(const Key& k) const noexcept {
    size_t h = 0;
    // The key is already a SHA-256 digest, so its leading bytes serve as the hash without more
    // mixing.
    for (size_t i = 0; i < sizeof h; ++i) h = (h << 8) | k[i];
    return h;
}

// Draws the delay from min to max, both included: 1000 and 3000 give 1000 + below(2001). When max
// is not above min the delay is exactly min. Arming a key again replaces its bytes and its
// deadline.
void EmbargoTable::arm(const Key& key, std::string bytes, const Params& params, Rng& rng, Instant now) {
    uint64_t ms = params.embargo_min_ms;
    if (params.embargo_max_ms > params.embargo_min_ms) ms += rng.below(params.embargo_max_ms - params.embargo_min_ms + 1);
    entries_.insert_or_assign(key, EmbargoEntry{std::move(bytes), now + std::chrono::milliseconds(ms)});
}

bool EmbargoTable::cancel(const Key& key) { return entries_.erase(key) > 0; }

// Removes and returns what is due, including a deadline equal to now. The order is the table's,
// not that of the deadlines.
std::vector<std::string> EmbargoTable::take_expired(Instant now) {
    std::vector<std::string> out;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.deadline <= now) {
            out.push_back(std::move(it->second.bytes));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

// The pointer leads into the table and must not be used after the entry is cancelled or taken.
const EmbargoEntry* EmbargoTable::find(const Key& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace kelvarin_p2p::dandelion
