// The result cache and the ML-DSA-65 key cache, each behind its own mutex.
#include "crypto/verify_cache.hpp"

#include "crypto/exact_memo.hpp"

#include <atomic>
#include <mutex>

#include "kelvarin_core/json.hpp"

namespace kelvarin_core::crypto {
namespace {

using VerifyingKey = std::shared_ptr<const pq::ml_dsa65::ExpandedPublicKey>;

struct Empty {};

struct ResultCache {
    std::mutex mu;
    LruCache<ResultKey, Empty, ByteKeyHash> lru{VERIFY_CACHE_CAPACITY};
};

struct KeyCache {
    std::mutex mu;
    LruCache<Bytes, VerifyingKey, ByteKeyHash> lru{VERIFY_CACHE_CAPACITY};
};

struct Counters {
    std::atomic<uint64_t> result_hits{0}, result_misses{0}, checks{0}, key_hits{0}, key_misses{0};
};

// Created on first use and kept for the life of the process.
ResultCache& verify_cache() {
    static ResultCache cache;
    return cache;
}

KeyCache& key_cache() {
    static KeyCache cache;
    return cache;
}

// Keyed by the whole document: two documents that decode to one raw key are two entries.
KeyCache& document_key_cache() {
    static KeyCache cache;
    return cache;
}

Counters& counters() {
    static Counters c;
    return c;
}

// The result keys of recent inputs: a block's pre-verification computes them on the workers and
// the sequential dispatcher then finds them here instead of hashing the texts again.
using KeyMemo = ExactMemo<4, ResultKey, 4096>;
KeyMemo& key_memo() {
    static KeyMemo memo;
    return memo;
}

// Digests of public-key texts: a sender's key (kilobytes of hex for a post-quantum one) recurs
// in every transaction it signs, while each signature and message is new.
using KeyTextMemo = ExactMemo<1, std::array<uint8_t, 32>, 1024>;
KeyTextMemo& key_text_memo() {
    static KeyTextMemo memo;
    return memo;
}

std::array<uint8_t, 32> key_text_digest(std::string_view public_key_hex) {
    if (auto hit = key_text_memo().find({public_key_hex})) return *hit;
    const auto d = json::sha3_256(public_key_hex);
    key_text_memo().store({public_key_hex}, d);
    return d;
}

void bump(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

ResultKey result_key(std::string_view algorithm, std::string_view public_key_hex, std::string_view signature_hex,
                     ByteView message) {
    ResultKey key;
    auto put = [&key](size_t part, const std::array<uint8_t, 32>& digest) {
        std::copy(digest.begin(), digest.end(), key.begin() + 32 * part);
    };
    put(0, json::sha3_256(algorithm));
    put(1, key_text_digest(public_key_hex));
    put(2, json::sha3_256(signature_hex));
    put(3, json::sha3_256(message));
    return key;
}

ResultKey memoized_result_key(std::string_view algorithm, std::string_view public_key_hex,
                              std::string_view signature_hex, ByteView message) {
    const KeyMemo::Texts texts{algorithm, public_key_hex, signature_hex,
                               std::string_view(reinterpret_cast<const char*>(message.data()), message.size())};
    if (auto hit = key_memo().find(texts)) return *hit;
    const ResultKey key = result_key(algorithm, public_key_hex, signature_hex, message);
    key_memo().store(texts, key);
    return key;
}

bool result_cache_contains(const ResultKey& key) {
    bool hit;
    {
        auto& c = verify_cache();
        std::lock_guard lock(c.mu);
        hit = c.lru.get(key).has_value();
    }
    bump(hit ? counters().result_hits : counters().result_misses);
    return hit;
}

void result_cache_insert(const ResultKey& key) {
    auto& c = verify_cache();
    std::lock_guard lock(c.mu);
    c.lru.insert(key, Empty{});
}

void count_check() { bump(counters().checks); }

std::shared_ptr<const pq::ml_dsa65::ExpandedPublicKey> ml_dsa_verifying_key(ByteView raw_public_key) {
    auto& c = key_cache();
    const Bytes raw(raw_public_key.begin(), raw_public_key.end());
    {
        std::lock_guard lock(c.mu);
        if (auto hit = c.lru.get(raw)) {
            bump(counters().key_hits);
            return *hit;
        }
    }
    bump(counters().key_misses);
    VerifyingKey decoded = pq::ml_dsa65::expand_public_key(raw);
    if (!decoded) return nullptr;
    std::lock_guard lock(c.mu);
    // Another thread may have cached the same key meanwhile; keep and refresh its entry.
    if (auto existing = c.lru.get(raw)) return *existing;
    c.lru.insert(raw, decoded);
    return decoded;
}

VerifyCacheStats verify_cache_stats() {
    VerifyCacheStats s;
    auto& n = counters();
    s.result_hits = n.result_hits.load();
    s.result_misses = n.result_misses.load();
    s.checks = n.checks.load();
    s.key_hits = n.key_hits.load();
    s.key_misses = n.key_misses.load();
    {
        auto& c = verify_cache();
        std::lock_guard lock(c.mu);
        s.result_entries = c.lru.size();
    }
    {
        auto& c = key_cache();
        std::lock_guard lock(c.mu);
        s.key_entries = c.lru.size();
    }
    return s;
}

void clear_verify_caches() {
    {
        auto& c = verify_cache();
        std::lock_guard lock(c.mu);
        c.lru.clear();
    }
    {
        auto& c = key_cache();
        std::lock_guard lock(c.mu);
        c.lru.clear();
    }
    {
        auto& c = document_key_cache();
        std::lock_guard lock(c.mu);
        c.lru.clear();
    }
    key_memo().clear();
    key_text_memo().clear();
    auto& n = counters();
    for (auto* counter : {&n.result_hits, &n.result_misses, &n.checks, &n.key_hits, &n.key_misses}) counter->store(0);
}

std::shared_ptr<const pq::ml_dsa65::ExpandedPublicKey> ml_dsa_document_key(ByteView pem_public_key) {
    auto& c = document_key_cache();
    const Bytes document(pem_public_key.begin(), pem_public_key.end());
    std::lock_guard lock(c.mu);
    auto hit = c.lru.get(document);
    if (!hit) return nullptr;
    bump(counters().key_hits);
    return *hit;
}

void remember_ml_dsa_document_key(ByteView pem_public_key,
                                  std::shared_ptr<const pq::ml_dsa65::ExpandedPublicKey> key) {
    if (!key) return;
    auto& c = document_key_cache();
    Bytes document(pem_public_key.begin(), pem_public_key.end());
    std::lock_guard lock(c.mu);
    c.lru.insert(std::move(document), std::move(key));
}

}  // namespace kelvarin_core::crypto
