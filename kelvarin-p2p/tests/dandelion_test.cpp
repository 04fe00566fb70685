/*
 * Exercises the parts of transaction relaying that can be tested without a network: the random
 * generator, embargo deadlines, the choice of stem peer, the bounded memory of seen items, and the
 * address rules of a relay-only node. Time is passed in as a value, so deadlines are checked
 * without sleeping. Peer ids are freshly generated, so the expectations compare results with one
 * another instead of with fixed ids.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "kelvarin_p2p/dandelion.hpp"
#include "kelvarin_p2p/node.hpp"
#include "kelvarin_p2p/privacy_light.hpp"

namespace {

using namespace kelvarin_p2p;
using namespace kelvarin_p2p::dandelion;
using namespace std::chrono_literals;

TEST(Dandelion, XoshiroKnownAnswerAndCoinEdges) {
    // xoshiro256** from the state {1, 2, 3, 4}: its published first outputs.
    Rng r(1, 2, 3, 4);
    // The output is rotl(s1 * 5, 7) * 9: with s1 = 2 that is 10, then 1280, then 11520. The step
    // then turns s1 into 2 ^ (3 ^ 1) = 0, which is why the second output is 0.
    EXPECT_EQ(r.next_u64(), 11520u);
    EXPECT_EQ(r.next_u64(), 0u);
    EXPECT_EQ(r.next_u64(), 1509978240u);
    EXPECT_EQ(r.next_u64(), 1215971899390074240u);
    // Two generators with equal state: only the first is asked for coins, so equal outputs
    // afterwards show that probabilities 0 and 1 consume no randomness.
    Rng a(5, 6, 7, 8), b(5, 6, 7, 8);
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(a.coin(0.0));
        EXPECT_TRUE(a.coin(1.0));
    }
    EXPECT_EQ(a.next_u64(), b.next_u64());  // the edges drew nothing
    // An all-zero state would stay zero forever; it is replaced.
    Rng zero(0, 0, 0, 0);
    uint64_t acc = 0;
    // OR-ing four outputs gives zero only if all of them are zero, which is what a stuck state
    // would produce.
    for (int i = 0; i < 4; ++i) acc |= zero.next_u64();
    EXPECT_NE(acc, 0u);
}

TEST(Dandelion, EmbargoDeadlines) {
    Rng rng = Rng::from_entropy();
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        uint64_t min, max;
    } cases[] = {{30000, 30000}, {30000, 60000}, {40000, 30000}};
    // With the minimum above the maximum, as in 40000 and 30000, the bounds below meet at 40000,
    // so the minimum wins and the deadline is exact.
    for (const auto& c : cases) {
        EmbargoTable t;
        Params p{0.15, 600, c.min, c.max};
        for (uint8_t i = 0; i < 50; ++i) {
            Key k{};
            // The first byte makes 50 distinct keys, so no entry replaces another and the count
            // taken at the end must be 50.
            k[0] = i;
            t.arm(k, "x", p, rng, now);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.find(k)->deadline - now).count();
            EXPECT_GE(uint64_t(ms), c.min);
            EXPECT_LE(uint64_t(ms), std::max(c.min, c.max));
        }
        EXPECT_TRUE(t.take_expired(now + std::chrono::milliseconds(c.min) - 1ms).empty());
        // Expiry includes the deadline itself: in the fixed 30000 ms case this call is made at
        // exactly that instant and still takes every entry.
        EXPECT_EQ(t.take_expired(now + std::chrono::milliseconds(std::max(c.min, c.max))).size(), 50u);
    }
    EmbargoTable t;
    Key k{};
    t.arm(k, "a", Params{}, rng, now);
    EXPECT_TRUE(t.cancel(k));
    // The first cancel removed the entry, so a second one reports that nothing was armed.
    EXPECT_FALSE(t.cancel(k));
}

TEST(Dandelion, RankingIsStablePerEpochAndExcludes) {
    const PeerId local = Keypair::generate().peer_id(), other_local = Keypair::generate().peer_id();
    std::vector<PeerId> cands;
    for (int i = 0; i < 8; ++i) cands.push_back(Keypair::generate().peer_id());
    // The reversed list must rank the same, so the result depends on the epoch, the local id and
    // the set of candidates, not on the order in which peers are listed.
    EXPECT_EQ(rank_candidates(7, local, cands), rank_candidates(7, local, {cands.rbegin(), cands.rend()}));
    EXPECT_NE(rank_candidates(7, local, cands), rank_candidates(7, other_local, cands));
    // Excluding the sole candidate leaves no stem peer, so callers have to handle an empty result.
    EXPECT_FALSE(choose_stem_peer(7, local, {cands[0]}, cands[0]));
    auto first = rank_candidates(7, local, cands).front();
    EXPECT_EQ(choose_stem_peer(7, local, cands, std::nullopt), first);
    EXPECT_NE(choose_stem_peer(7, local, cands, first), first);
}

TEST(Dandelion, SeenPayloadsAreBounded) {
    node::DandelionState st{{}, {}, {}, {}, {}, {}, {}, Params{}, Rng(1, 2, 3, 4), 0};
    // The bound is inclusive, so one key more than the capacity is inserted and exactly one
    // eviction is due. Key 0 went in first and must be the one dropped.
    for (uint32_t i = 0; i <= node::SEEN_CAPACITY; ++i) {
        Key k{};
        std::memcpy(k.data(), &i, sizeof i);
        st.note_seen_payload(k);
    }
    Key first{};
    EXPECT_FALSE(st.seen.contains(first));
    EXPECT_EQ(st.seen.size(), node::SEEN_CAPACITY);
    // The set and its order queue have to shrink together; otherwise the queue would grow without
    // limit or name keys already gone.
    EXPECT_EQ(st.seen_order.size(), node::SEEN_CAPACITY);

    const PeerId p = Keypair::generate().peer_id();
    for (uint64_t seq = 0; seq <= node::STEM_ORIGINS_CAPACITY; ++seq) st.note_stem_origin(p, seq);
    // Origins are pairs of peer and sequence number and are evicted oldest first: sequence 0 makes
    // room for the last one.
    EXPECT_FALSE(st.stem_origins.contains({p, 0}));
    EXPECT_TRUE(st.stem_origins.contains({p, node::STEM_ORIGINS_CAPACITY}));
    EXPECT_EQ(st.stem_origins.size(), node::STEM_ORIGINS_CAPACITY);
}

TEST(RelayOnly, DialAndListenRules) {
    const std::string r = Keypair::generate().peer_id().to_string(), x = Keypair::generate().peer_id().to_string(),
                      t = Keypair::generate().peer_id().to_string();
    config::Config c = config::Config::defaults();
    c.bootnodes = {*Multiaddr::parse("/ip4/10.0.0.1/tcp/4001/p2p/" + r)};
    auto policy = privacy_light::RelayOnlyPolicy::from_config(c);
    ASSERT_TRUE(policy);
    using privacy_light::Decision;
    // Dialling is allowed to the relay's own address, with or without its id, and through it to a
    // named target. Listening is allowed only on the relay's address plus /p2p-circuit. The right
    // id at another address, or extra parts after the target, are refused.
    struct Case {
        std::string addr;
        Decision dial, listen;
    } cases[] = {
        {"/ip4/10.0.0.1/tcp/4001/p2p/" + r, Decision::Allowed, Decision::Refused},
        {"/ip4/10.0.0.1/tcp/4001", Decision::Allowed, Decision::Refused},
        {"/ip4/10.0.0.2/tcp/4001/p2p/" + r, Decision::Refused, Decision::Refused},
        {"/ip4/10.0.0.1/tcp/4001/p2p/" + x, Decision::Refused, Decision::Refused},
        {"/ip4/10.0.0.1/tcp/4001/p2p/" + r + "/p2p-circuit/p2p/" + t, Decision::Allowed, Decision::Refused},
        {"/ip4/10.0.0.1/tcp/4001/p2p/" + r + "/p2p-circuit", Decision::Refused, Decision::Allowed},
        {"/ip4/10.0.0.1/tcp/4001/p2p/" + r + "/p2p-circuit/p2p/" + t + "/tcp/1", Decision::Refused, Decision::Refused},
        {"/ip4/10.0.0.1/tcp/4001/p2p-circuit/p2p/" + t, Decision::Refused, Decision::Refused},
        {"/ip4/0.0.0.0/tcp/0", Decision::Refused, Decision::Refused},
        {"/p2p-circuit", Decision::Refused, Decision::Refused},
    };
    for (const auto& cs : cases) {
        auto a = Multiaddr::parse(cs.addr);
        ASSERT_TRUE(a) << cs.addr;
        EXPECT_EQ(policy->classify_dial(*a), cs.dial) << cs.addr;
        EXPECT_EQ(policy->classify_listen(*a), cs.listen) << cs.addr;
    }
    // The reservation address built here has the one form that the table above accepts for
    // listening.
    EXPECT_EQ(privacy_light::RelayOnlyPolicy::reservation_addr(policy->relays[0]).to_string(),
              "/ip4/10.0.0.1/tcp/4001/p2p/" + r + "/p2p-circuit");
    c.bootnodes = {*Multiaddr::parse("/ip4/10.0.0.1/tcp/4001")};
    EXPECT_EQ(privacy_light::RelayOnlyPolicy::from_config(c).error().message,
              "privacy-light: bootnode /ip4/10.0.0.1/tcp/4001 must end with /p2p/<relay-peer-id> (fail-closed)");
    c.bootnodes.clear();
    EXPECT_EQ(privacy_light::RelayOnlyPolicy::from_config(c).error().message,
              "privacy-light: no relay configured; without a relay no connection is possible (fail-closed)");
}

}  // namespace
