// Verdicts of the program verifier, reached once per distinct program and shared by the process.
#include <mutex>

#include "kelvarin_core/lru_cache.hpp"
#include "kelvarin_core/tavro/verify_program.hpp"

namespace kelvarin_core::tavro {

namespace {

// Each verdict is a few dozen bytes; hashing a program (at most 32 KB) costs little next to
// verifying it.
constexpr size_t MAX_VERDICTS = 1 << 16;

using Digest = std::array<uint8_t, 32>;

class Verdicts {
public:
    std::optional<Result<void>> get(const Digest& d) {
        std::lock_guard lock(mu_);
        return by_digest_.get(d);
    }
    void put(const Digest& d, const Result<void>& verdict) {
        std::lock_guard lock(mu_);
        by_digest_.insert(d, verdict);
    }

private:
    std::mutex mu_;
    crypto::LruCache<Digest, Result<void>, crypto::ByteKeyHash> by_digest_{MAX_VERDICTS};
};

Verdicts& verdicts() {
    static Verdicts v;
    return v;
}

}  // namespace

Result<void> verify_program_once(const json::Json& program) {
    const Digest d = json::sha3_256(program.canonical());
    if (auto known = verdicts().get(d)) return *known;
    auto verdict = verify_program(program);
    verdicts().put(d, verdict);
    return verdict;
}

}  // namespace kelvarin_core::tavro
