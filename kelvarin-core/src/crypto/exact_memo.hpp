#pragma once
// A bounded memo of a pure function of a few texts, matched on the exact texts. It lets a
// value computed on a worker thread (a digest over kilobytes of hex) be found again by the
// sequential path at the cost of a fast hash and a compare.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin_core::crypto {

template <size_t Fields, class V, size_t Slots = 1024>
class ExactMemo {
public:
    using Texts = std::array<std::string_view, Fields>;
    // Inputs longer than this in total are neither stored nor looked up.
    static constexpr size_t MAX_INPUT_BYTES = 64 * 1024;

    ExactMemo() : slots_(std::make_unique<Slot[]>(Slots)) {}

    std::optional<V> find(const Texts& texts) const {
        if (total(texts) > MAX_INPUT_BYTES) return std::nullopt;
        const size_t h = hash(texts);
        const size_t b = bucket(h);
        std::lock_guard lock(stripe(b));
        for (size_t w = 0; w < WAYS; ++w) {
            const Slot& s = slots_[b * WAYS + w];
            if (!matches(s, h, texts)) continue;
            s.used_at = tick();
            return s.value;
        }
        return std::nullopt;
    }

    // Two entries per bucket, the one used least recently giving way: two inputs that share a
    // bucket (a block's transactions do now and then) both stay, instead of each evicting the
    // other between the pre-verification and the dispatcher. A longer run of colliding inputs
    // costs recomputation, never a longer search.
    void store(const Texts& texts, const V& value) {
        if (total(texts) > MAX_INPUT_BYTES) return;
        const size_t h = hash(texts);
        const size_t b = bucket(h);
        std::lock_guard lock(stripe(b));
        Slot* target = &slots_[b * WAYS];
        for (size_t w = 0; w < WAYS; ++w) {
            Slot& s = slots_[b * WAYS + w];
            if (matches(s, h, texts)) {
                target = &s;
                break;
            }
            if (!s.used || (target->used && s.used_at < target->used_at)) target = &s;
        }
        Slot& s = *target;
        for (size_t i = 0; i < Fields; ++i) s.texts[i].assign(texts[i]);
        s.hash = h;
        s.value = value;
        s.used = true;
        s.used_at = tick();
    }

    void clear() {
        for (size_t b = 0; b < BUCKETS; ++b) {
            std::lock_guard lock(stripe(b));
            for (size_t w = 0; w < WAYS; ++w) slots_[b * WAYS + w] = Slot{};
        }
    }

private:
    static constexpr size_t STRIPES = 64;
    static constexpr size_t WAYS = 2;
    static constexpr size_t BUCKETS = Slots / WAYS;
    static_assert(Slots % WAYS == 0 && BUCKETS > 0, "slots come in whole buckets");

    struct Slot {
        bool used = false;
        size_t hash = 0;
        std::array<std::string, Fields> texts;
        V value{};
        mutable uint64_t used_at = 0;  // written under the bucket's stripe
    };

    static bool matches(const Slot& s, size_t h, const Texts& texts) {
        if (!s.used || s.hash != h) return false;
        for (size_t i = 0; i < Fields; ++i)
            if (s.texts[i] != texts[i]) return false;
        return true;
    }

    static size_t total(const Texts& texts) {
        size_t n = 0;
        for (auto t : texts) n += t.size();
        return n;
    }

    uint64_t tick() const { return clock_.fetch_add(1, std::memory_order_relaxed) + 1; }

    // Long texts (keys and signatures in hex, kilobytes each) are hashed on a sample: their ends
    // and a few windows between. The slot is only a guess that the exact compare then confirms,
    // so texts that share the sample merely take each other's slot; hashing every byte cost more
    // than the compare and as much as a good part of the lookup it saves.
    static constexpr size_t FULL_HASH_BYTES = 512;
    static constexpr size_t SAMPLE_EDGE = 128;
    static constexpr size_t SAMPLE_WINDOW = 32;
    static constexpr size_t SAMPLE_WINDOWS = 8;

    static size_t sampled_hash(std::string_view t) {
        std::hash<std::string_view> hs;
        if (t.size() <= FULL_HASH_BYTES) return hs(t);
        size_t h = hs(t.substr(0, SAMPLE_EDGE)) ^ (hs(t.substr(t.size() - SAMPLE_EDGE)) * 0x9e3779b97f4a7c15ULL);
        const size_t step = (t.size() - 2 * SAMPLE_EDGE - SAMPLE_WINDOW) / (SAMPLE_WINDOWS + 1);
        for (size_t i = 1; i <= SAMPLE_WINDOWS; ++i)
            h = (h ^ hs(t.substr(SAMPLE_EDGE + i * step, SAMPLE_WINDOW))) * 0xff51afd7ed558ccdULL;
        return h;
    }

    static size_t hash(const Texts& texts) {
        size_t h = Fields;
        for (auto t : texts) {
            // Mixing in the length keeps ("ab", "c") apart from ("a", "bc").
            h ^= sampled_hash(t) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
            h ^= t.size() * 0xff51afd7ed558ccdULL;
        }
        return h;
    }

    static size_t bucket(size_t h) { return h % BUCKETS; }
    std::mutex& stripe(size_t b) const { return stripes_[b % STRIPES]; }

    std::unique_ptr<Slot[]> slots_;
    mutable std::array<std::mutex, STRIPES> stripes_;
    mutable std::atomic<uint64_t> clock_{0};
};

}  // namespace kelvarin_core::crypto
