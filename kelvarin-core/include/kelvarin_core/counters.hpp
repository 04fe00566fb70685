#pragma once
// Process-wide tallies of the work a block costs, for benchmarks and profiling: the bytes run
// through SHA3-256 and the durable syncs of the files this library writes. Relaxed atomics:
// one add per call, never per byte.
#include <atomic>
#include <cstdint>

namespace kelvarin_core::counters {

namespace detail {
inline std::atomic<uint64_t> sha3_bytes{0};
inline std::atomic<uint64_t> durable_syncs{0};
}  // namespace detail

inline void add_sha3_bytes(uint64_t n) { detail::sha3_bytes.fetch_add(n, std::memory_order_relaxed); }
inline void add_durable_syncs(uint64_t n = 1) { detail::durable_syncs.fetch_add(n, std::memory_order_relaxed); }

// Input bytes hashed by SHA3-256 so far (one-shot, streaming and four-way).
inline uint64_t sha3_bytes() { return detail::sha3_bytes.load(std::memory_order_relaxed); }
// fsync/fdatasync calls made so far by the atomic writers, the journal appends and the store's
// commits (each SQLite commit counts as the one WAL sync it makes in full-sync mode).
inline uint64_t durable_syncs() { return detail::durable_syncs.load(std::memory_order_relaxed); }

}  // namespace kelvarin_core::counters
