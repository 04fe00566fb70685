// The LRU cache and the two verification caches behind `verify`.
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <random>
#include <thread>

#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/lru_cache.hpp"

namespace crypto = kelvarin_core::crypto;
namespace hex = kelvarin_core::hex;
using crypto::Bytes;

namespace {

// Holds exactly what `verify` takes. Tests change the message after signing to get a signature
// that no longer fits.
struct Signed {
    std::string algorithm, public_key, signature;
    Bytes message;
};

// The same algorithm and seed byte give the same key pair. The checks are EXPECT because ASSERT
// returns without a value and so cannot be used in a function that returns one.
Signed signed_message(std::string_view algorithm, uint8_t seed_byte, std::string_view text) {
    auto kp = crypto::keypair_from_seed(algorithm, Bytes(32, seed_byte));
    EXPECT_TRUE(kp);
    Bytes message(text.begin(), text.end());
    auto sig = crypto::sign(algorithm, kp->private_key, message);
    EXPECT_TRUE(sig);
    return {std::string(algorithm), kp->public_key, *sig, message};
}

bool verify(const Signed& s) { return crypto::verify(s.algorithm, s.public_key, s.message, s.signature); }

std::string upper(std::string s) {
    // The cast matters: `toupper` is undefined for a negative `char`.
    for (char& ch : s) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

class VerifyCache : public ::testing::Test {
protected:
    // The caches and their counters belong to the process, not to a test, so exact counts need a
    // fresh start each time.
    void SetUp() override { crypto::clear_verify_caches(); }
};

}  // namespace

TEST(LruCache, lookup_refreshes_and_the_oldest_is_evicted) {
    crypto::LruCache<int, std::string> cache(3);
    cache.insert(1, "a");
    cache.insert(2, "b");
    cache.insert(3, "c");
    // The lookup turns the order 1, 2, 3 into 2, 3, 1, so inserting 4 pushes out 2 and not 1.
    EXPECT_EQ(cache.get(1), "a");
    cache.insert(4, "d");
    EXPECT_FALSE(cache.get(2));
    EXPECT_EQ(cache.keys_oldest_first(), (std::vector<int>{3, 1, 4}));
    cache.insert(3, "C");  // an existing key: new value, newest, nothing evicted
    EXPECT_EQ(cache.keys_oldest_first(), (std::vector<int>{1, 4, 3}));
    EXPECT_EQ(cache.get(3), "C");
    EXPECT_EQ(cache.size(), 3u);
    // A miss must leave the order untouched, as the next line checks.
    EXPECT_FALSE(cache.get(99));
    EXPECT_EQ(cache.keys_oldest_first(), (std::vector<int>{1, 4, 3}));
}

TEST(LruCache, matches_a_list_model_over_random_operations_and_reuses_slots) {
    // With 40 possible keys and 16 places, hits, misses and evictions all occur often, and the
    // fixed seed below makes a failing step repeatable.
    constexpr size_t CAPACITY = 16;
    crypto::LruCache<int, int> cache(CAPACITY);
    std::list<std::pair<int, int>> model;  // oldest first
    std::mt19937 rng(7);
    for (int step = 0; step < 20000; ++step) {
        const int key = int(rng() % 40);
        auto it = std::find_if(model.begin(), model.end(), [key](const auto& e) { return e.first == key; });
        if (rng() % 2) {
            const auto got = cache.get(key);
            ASSERT_EQ(got.has_value(), it != model.end()) << step;
            if (got) {
                EXPECT_EQ(*got, it->second);
                // Moves the entry to the newest end, as a lookup in the cache must do; a miss
                // changes nothing in the model either.
                model.splice(model.end(), model, it);
            }
        } else {
            cache.insert(key, step);
            // Removing the old entry first keeps the size unchanged for a known key, so only a new
            // key can push the oldest one out.
            if (it != model.end()) model.erase(it);
            model.emplace_back(key, step);
            if (model.size() > CAPACITY) model.pop_front();
        }
        std::vector<int> expected;
        for (const auto& e : model) expected.push_back(e.first);
        ASSERT_EQ(cache.keys_oldest_first(), expected) << step;
        ASSERT_EQ(cache.size(), model.size());
    }
    // A full cache takes evicted slots back: one spare slot at most.
    EXPECT_LE(cache.slot_count(), CAPACITY + 1);
}

TEST_F(VerifyCache, a_hit_skips_the_check) {
    for (auto algorithm : {crypto::ED25519_DEMO, crypto::ECDSA_SECP256K1}) {
        // `SetUp` runs once per test, not once per algorithm, so the counters are cleared again
        // here.
        crypto::clear_verify_caches();
        const Signed s = signed_message(algorithm, 9, "hello");
        EXPECT_TRUE(verify(s));
        EXPECT_TRUE(verify(s));
        EXPECT_TRUE(verify(s));
        const auto stats = crypto::verify_cache_stats();
        // Three calls make one miss with its check and two hits.
        EXPECT_EQ(stats.checks, 1u) << algorithm;
        EXPECT_EQ(stats.result_hits, 2u);
        EXPECT_EQ(stats.result_misses, 1u);
        EXPECT_EQ(stats.result_entries, 1u);
    }
}

TEST_F(VerifyCache, failures_are_never_cached) {
    Signed s = signed_message(crypto::ED25519_DEMO, 9, "hello");
    s.message.push_back('!');
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(verify(s));
    const auto stats = crypto::verify_cache_stats();
    // Each of the 1000 identical calls does the full check again.
    EXPECT_EQ(stats.checks, 1000u);
    EXPECT_EQ(stats.result_hits, 0u);
    EXPECT_EQ(stats.result_entries, 0u);
}

TEST_F(VerifyCache, the_key_is_the_texts_as_received) {
    const Signed s = signed_message(crypto::ECDSA_SECP256K1, 3, "case");
    // The three calls verify one signature, but each spells it differently in hex, so each is a
    // miss with an entry of its own.
    EXPECT_TRUE(verify(s));
    EXPECT_TRUE(crypto::verify(s.algorithm, s.public_key, s.message, upper(s.signature)));
    EXPECT_TRUE(crypto::verify(s.algorithm, upper(s.public_key), s.message, s.signature));
    const auto stats = crypto::verify_cache_stats();
    EXPECT_EQ(stats.checks, 3u);
    EXPECT_EQ(stats.result_entries, 3u);
}

TEST_F(VerifyCache, evicts_the_least_recently_used_success_beyond_4096) {
    auto kp = crypto::keypair_from_seed(crypto::ED25519_DEMO, Bytes(32, 1));
    ASSERT_TRUE(kp);
    std::vector<Signed> all;
    // The `<=` makes one message more than the cache holds, 4097 for 4096 places.
    for (size_t i = 0; i <= crypto::VERIFY_CACHE_CAPACITY; ++i) {
        const std::string text = "message " + std::to_string(i);
        Bytes message(text.begin(), text.end());
        all.push_back({std::string(crypto::ED25519_DEMO), kp->public_key,
                       *crypto::sign(crypto::ED25519_DEMO, kp->private_key, message), message});
    }
    for (size_t i = 0; i < crypto::VERIFY_CACHE_CAPACITY; ++i) ASSERT_TRUE(verify(all[i]));
    EXPECT_EQ(crypto::verify_cache_stats().result_entries, crypto::VERIFY_CACHE_CAPACITY);
    ASSERT_TRUE(verify(all[0]));                            // a hit: entry 0 becomes the newest
    ASSERT_TRUE(verify(all[crypto::VERIFY_CACHE_CAPACITY]));  // one more: entry 1 goes
    auto checks = crypto::verify_cache_stats().checks;
    // 4096 checks filled the cache, the hit on entry 0 added none, and the last message added one.
    EXPECT_EQ(checks, crypto::VERIFY_CACHE_CAPACITY + 1);
    EXPECT_EQ(crypto::verify_cache_stats().result_entries, crypto::VERIFY_CACHE_CAPACITY);

    EXPECT_TRUE(verify(all[0]));
    EXPECT_TRUE(verify(all[2]));
    EXPECT_EQ(crypto::verify_cache_stats().checks, checks);
    // Comes last because this miss stores entry 1 again and thereby pushes out another one.
    EXPECT_TRUE(verify(all[1]));
    EXPECT_EQ(crypto::verify_cache_stats().checks, checks + 1);
}

TEST_F(VerifyCache, ml_dsa_keys_are_decoded_once_whatever_the_hex_case) {
    // 1952 bytes is the length of an ML-DSA-65 public key and 3309 that of a signature, so random
    // bytes are enough to get the key decoded, even though no signature here is valid.
    Bytes raw(1952);
    std::mt19937 rng(5);
    for (auto& b : raw) b = uint8_t(rng());
    const std::string pem = *crypto::ml_dsa_public_key_pem(raw);
    const std::string pem_hex = hex::encode(pem);
    const std::string sig = std::string(2 * 3309, 'a');
    EXPECT_FALSE(crypto::verify(crypto::ML_DSA_65, pem_hex, crypto::as_bytes("m"), sig));
    EXPECT_FALSE(crypto::verify(crypto::ML_DSA_65, upper(pem_hex), crypto::as_bytes("m"), sig));
    // Hands over the PEM bytes directly, without hex, and still finds the key remembered from the
    // first call: one miss, then two hits.
    EXPECT_FALSE(crypto::verify_ml_dsa(crypto::as_bytes(pem), crypto::as_bytes("other"), Bytes(3309)));
    const auto stats = crypto::verify_cache_stats();
    EXPECT_EQ(stats.key_misses, 1u);
    EXPECT_EQ(stats.key_hits, 2u);
    EXPECT_EQ(stats.key_entries, 1u);
}

TEST_F(VerifyCache, a_remembered_ml_dsa_key_serves_only_its_exact_document) {
    const Signed good = signed_message(crypto::ML_DSA_65, 9, "pay 5");
    const Bytes pem_bytes = *hex::decode(good.public_key);
    const std::string pem(pem_bytes.begin(), pem_bytes.end());
    ASSERT_TRUE(verify(good));
    // Documents close to the remembered one: each is checked on its own bytes.
    const size_t body = pem.find('\n') + 40;
    std::string flipped = pem;
    flipped[body] = flipped[body] == 'A' ? 'B' : 'A';
    std::string other_label = pem;
    // Only the first `PUBLIC` is replaced, the one in the opening line.
    other_label.replace(other_label.find("PUBLIC"), 6, "PRIVATE");
    const struct {
        std::string_view name;
        std::string document;
        bool valid;
    } cases[] = {
        {"the same document", pem, true},
        {"one key character changed", flipped, false},
        {"another label", other_label, false},
        {"cut short", pem.substr(0, pem.size() / 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(crypto::verify_ml_dsa(crypto::as_bytes(c.document), good.message, *hex::decode(good.signature)),
                  c.valid);
    }
}

TEST_F(VerifyCache, sixteen_threads_verifying_at_once_get_every_answer_right) {
    // More distinct successes than the cache holds, so entries are evicted while others look up.
    auto ed = crypto::keypair_from_seed(crypto::ED25519_DEMO, Bytes(32, 2));
    // Both key pairs are made once and shared, so the jobs differ by message and algorithm only.
    auto ec = crypto::keypair_from_seed(crypto::ECDSA_SECP256K1, Bytes(32, 2));
    ASSERT_TRUE(ed && ec);
    struct Job {
        Signed s;
        bool valid;
    };
    std::vector<Job> jobs;
    for (size_t i = 0; i < crypto::VERIFY_CACHE_CAPACITY + 600; ++i) {
        const bool use_ed = i % 3 != 0;
        const auto& kp = use_ed ? *ed : *ec;
        const std::string_view algorithm = use_ed ? crypto::ED25519_DEMO : crypto::ECDSA_SECP256K1;
        const std::string text = "job " + std::to_string(i);
        Bytes message(text.begin(), text.end());
        Signed s{std::string(algorithm), kp.public_key, *crypto::sign(algorithm, kp.private_key, message), message};
        // Every fifth job gets an extra byte after signing and must fail, and every third one uses
        // ECDSA, so the threads mix both algorithms and both outcomes.
        const bool valid = i % 5 != 0;
        if (!valid) s.message.push_back('x');
        jobs.push_back({std::move(s), valid});
    }
    std::atomic<size_t> wrong{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 16; ++t) {
        // `t` is captured by value because the loop changes it while threads start. The jobs are
        // shared by reference and only read.
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int k = 0; k < 1500; ++k) {
                // Half the picks from a small hot set, so that hits and inserts of one entry race.
                const size_t i = k % 2 ? rng() % 64 : rng() % jobs.size();
                // Threads only count wrong answers; the assertion follows after the join.
                if (verify(jobs[i].s) != jobs[i].valid) wrong.fetch_add(1);
            }
        });
    }
    // All threads have to finish before the counter and the statistics are read.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0u);
    const auto stats = crypto::verify_cache_stats();
    EXPECT_LE(stats.result_entries, crypto::VERIFY_CACHE_CAPACITY);
    EXPECT_GT(stats.result_hits, 0u);
}
