// The coordinator's helpers, fan-out, vote accumulator and history cache, in process, against
// loopback servers that answer like validators.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>

#include "kelvarin_core/bft.hpp"
#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/genesis.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_node/coordinator/coordinator.hpp"
#include "kelvarin_node/node/node.hpp"
#include "kelvarin_node/wallet.hpp"
#include "support/http_fixture.hpp"

using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
using kelvarin_core::json::List;
using kelvarin_core::json::Object;
namespace coord = kelvarin_node::coordinator;
namespace http = kelvarin_node::http;

namespace {

constexpr const char* ALG = "ed25519-demo";

Json obj(Object o) { return Json(std::move(o)); }

coord::PeerClient loopback_peer() {
    return coord::PeerClient{std::make_shared<http::Client>(), std::make_shared<const coord::HostMap>()};
}

// A port on which nothing listens.
uint16_t closed_port() {
    auto l = http::TcpListener::bind("127.0.0.1", 0);
    return l ? l->local_port() : 1;  // the listener closes here
}

// A certified chain of `height` one-transfer blocks, with the state after every height.
struct BuiltChain {
    Json full;
    std::vector<Json> states;  // states[h]: the state after h blocks
};

BuiltChain build_chain(int height) {
    std::vector<Json> validators;
    List identities;
    for (int i = 0; i < 4; ++i) {
        validators.push_back(*kelvarin_node::wallet::new_wallet(ALG));
        identities.push_back(obj({{"algorithm", Json(ALG)}, {"public_key", *validators.back().get("public_key")}}));
    }
    Json faucet = *kelvarin_node::wallet::new_wallet(ALG);
    const std::string address = *coord::get_str(faucet, "address");
    auto chain = kelvarin_core::core::make_genesis_with_origin(address, identities, 1000000, {});
    EXPECT_TRUE(chain) << chain.error().message;
    BuiltChain out{*chain, {*chain->get("state")}};
    for (int h = 1; h <= height; ++h) {
        auto tx = kelvarin_core::core::create_signed_tx(faucet, "kelv1" + std::string(40, 'e'), h, h, "transfer",
                                                        Json::object());
        EXPECT_TRUE(tx);
        auto block = kelvarin_core::core::local_finalize(out.full, List{*tx}, List(validators.begin(), validators.end()));
        EXPECT_TRUE(block) << block.error().message;
        out.states.push_back(*out.full.get("state"));
    }
    return out;
}

// Answers /chain/summary and /chain/blocks/ like a validator at a chosen height, with knobs for
// the faults a history catch-up must notice.
class FakeValidator {
public:
    explicit FakeValidator(const BuiltChain& chain)
        : chain_(chain), server_(handler(), kelvarin_test::test_guard_settings()) {}

    uint16_t port() const { return server_.port(); }
    void serve_height(int h) { height_ = h; }
    // Pages of more blocks than this are refused as too large.
    void set_page_cap(int blocks) { page_cap_ = blocks; }
    // Pages starting at or after this index fail.
    void fail_pages_from(int start) { fail_from_ = start; }
    void shift_page_from(int delta) { from_shift_ = delta; }
    std::vector<std::string> paths() {
        std::lock_guard lock(mu_);
        return paths_;
    }
    Json summary() const {
        const int h = height_;
        const List& blocks = *chain_.full.get("blocks")->as_list();
        const std::string tip = h == 0 ? *coord::get_str(*chain_.full.get("genesis"), "hash")
                                       : *coord::get_str(blocks[size_t(h - 1)], "hash");
        return obj({{"genesis", *chain_.full.get("genesis")},
                    {"origin", *chain_.full.get("origin")},
                    {"total_supply", *chain_.full.get("total_supply")},
                    {"height", Json(h)},
                    {"latest_hash", Json(tip)},
                    {"state", chain_.states[size_t(h)]}});
    }

private:
    http::SharedHandler handler() {
        return std::make_shared<const http::Handler>([this](const http::Request& r) {
            {
                std::lock_guard lock(mu_);
                paths_.push_back(r.path);
            }
            if (r.path == coord::SUMMARY_PATH) return http::Response::ok(summary().canonical());
            const std::string rest = r.path.substr(coord::BLOCKS_PATH_PREFIX.size());
            const int start = std::stoi(rest.substr(0, rest.find('/')));
            const int count = std::stoi(rest.substr(rest.find('/') + 1));
            if (start >= fail_from_) return http::Response::error(500, "page store offline");
            if (count > page_cap_) return http::Response::error(400, kelvarin_node::node::E_PAGE_CAP);
            const List& blocks = *chain_.full.get("blocks")->as_list();
            List page;
            for (int i = start; i < std::min(start + count, int(height_)); ++i) page.push_back(blocks[size_t(i)]);
            return http::Response::ok(obj({{"blocks", Json(std::move(page))}, {"from", Json(start + from_shift_)}}).canonical());
        });
    }

    const BuiltChain& chain_;
    std::atomic<int> height_{0};
    std::atomic<int> page_cap_{8};
    std::atomic<int> fail_from_{1 << 30};
    std::atomic<int> from_shift_{0};
    std::mutex mu_;
    std::vector<std::string> paths_;
    kelvarin_test::TestServer server_;
};

const BuiltChain& shared_chain() {
    static const BuiltChain chain = build_chain(20);
    return chain;
}

}  // namespace

TEST(ChainHelpers, tip_height_truncation_and_members_follow_the_document) {
    Json genesis_only = obj({{"genesis", obj({{"hash", Json("g")}})}, {"blocks", Json::list()}});
    Json hashless_tip = obj({{"genesis", obj({{"hash", Json("g")}})}, {"blocks", Json(List{obj({})})}});
    Json with_tip = obj({{"genesis", obj({{"hash", Json("g")}})}, {"blocks", Json(List{obj({{"hash", Json("b1")}})})}});
    EXPECT_EQ(coord::chain_tip(genesis_only), "g");
    EXPECT_EQ(coord::chain_tip(hashless_tip), "g");
    EXPECT_EQ(coord::chain_tip(with_tip), "b1");
    EXPECT_EQ(coord::chain_tip(Json::object()), "");
    EXPECT_EQ(coord::chain_height(with_tip), 1u);
    EXPECT_EQ(coord::chain_height(Json(List{})), 0u);

    Json chain = with_tip;
    coord::truncate_chain(chain, 5, Json(7));  // beyond the blocks: only the state changes
    EXPECT_EQ(coord::chain_height(chain), 1u);
    EXPECT_EQ(*chain.get("state"), Json(7));
    coord::truncate_chain(chain, 0, Json(8));
    EXPECT_EQ(coord::chain_height(chain), 0u);

    Json list = Json(List{Json(1)});
    coord::set_key(list, "k", Json(2));
    EXPECT_EQ(list, Json(List{Json(1)}));
    EXPECT_EQ(coord::auth_json(obj({{"algorithm", Json("a")}}), "sig").canonical(),
              R"({"algorithm":"a","public_key":"","signature":"sig"})");

    // Failure texts are cut by characters, never inside a character.
    const std::string text = std::string(299, 'x') + "\xC3\xA9" + "tail";
    EXPECT_EQ(coord::first_chars(text, 300), std::string(299, 'x') + "\xC3\xA9");
    EXPECT_EQ(coord::first_chars("short", 300), "short");
}

TEST(FanOut, yields_one_reply_per_port_and_reports_when_all_senders_are_gone) {
    auto peer = loopback_peer();
    auto none = coord::fan_out(peer, {}, "/echo", Json::object());
    EXPECT_FALSE(none.recv().has_value());

    kelvarin_test::TestServer a(kelvarin_test::echo_handler(std::make_shared<kelvarin_node::guard::RequestGuard>(
                                    kelvarin_test::test_guard_settings())),
                                kelvarin_test::test_guard_settings());
    kelvarin_test::TestServer b(kelvarin_test::echo_handler(std::make_shared<kelvarin_node::guard::RequestGuard>(
                                    kelvarin_test::test_guard_settings())),
                                kelvarin_test::test_guard_settings());
    const uint16_t down = closed_port();
    auto rx = coord::fan_out(peer, {a.port(), down, b.port()}, "/echo", obj({{"x", Json(1)}}));
    std::set<uint16_t> ok, failed;
    for (int i = 0; i < 3; ++i) {
        auto reply = rx.recv();
        ASSERT_TRUE(reply);
        if (reply->second) {
            EXPECT_EQ(*reply->second->get("body"), Json(R"({"x":1})"));
            ok.insert(reply->first);
        } else {
            EXPECT_TRUE(reply->second.error().message.starts_with("peer " + std::to_string(down) + " unavailable: "));
            failed.insert(reply->first);
        }
    }
    EXPECT_EQ(ok, (std::set<uint16_t>{a.port(), b.port()}));
    EXPECT_EQ(failed, std::set<uint16_t>{down});
    EXPECT_FALSE(rx.recv().has_value());

    // A receiver dropped after the first reply strands no request thread.
    {
        auto early = coord::fan_out(peer, {a.port(), b.port()}, "/echo", Json::object());
        ASSERT_TRUE(early.recv());
    }
    auto after = coord::fan_out(peer, {a.port(), b.port()}, "/echo", Json::object());
    for (int i = 0; i < 2; ++i) {
        auto reply = after.recv();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->second);
    }
}

// A phase that holds its quorum gives a validator it knows nothing of a short grace, and none
// at all once that validator missed one and answered nothing since; a validator that answered
// recently is still waited for, past the grace, because it is only busy.
TEST(Stragglers, a_hung_validator_costs_one_grace_and_a_busy_one_is_waited_for) {
    using Clock = std::chrono::steady_clock;
    auto peer = loopback_peer();
    coord::Stragglers stragglers;
    stragglers.watch(peer.in_flight);
    auto settings = kelvarin_test::test_guard_settings();
    auto guard = std::make_shared<kelvarin_node::guard::RequestGuard>(settings);
    kelvarin_test::TestServer a(kelvarin_test::echo_handler(guard), settings);
    kelvarin_test::TestServer b(kelvarin_test::echo_handler(guard), settings);
    std::atomic<int> busy_ms{0};
    auto echo = kelvarin_test::echo_handler(guard);
    kelvarin_test::TestServer busy(std::make_shared<const http::Handler>([&, echo](const http::Request& r) {
                                       std::this_thread::sleep_for(std::chrono::milliseconds(busy_ms.load()));
                                       return (*echo)(r);
                                   }),
                                   settings);
    // Connections are taken by the kernel and never answered: a stopped process.
    auto hung = http::TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(hung);
    const std::vector<uint16_t> ports{a.port(), b.port(), busy.port(), hung->local_port()};

    auto phase = [&](std::set<uint16_t>& answered) {
        auto rx = coord::fan_out(peer, ports, "/echo", Json::object());
        const auto t0 = Clock::now();
        const auto silent = coord::collect_replies(rx, ports, stragglers, [&](coord::FanOutReply& reply) {
            answered.insert(reply.first);
            return answered.size() >= 3;
        });
        EXPECT_EQ(silent, std::set<uint16_t>{hung->local_port()});
        return Clock::now() - t0;
    };
    std::set<uint16_t> first;
    EXPECT_LT(phase(first), coord::MAX_STRAGGLER_GRACE + std::chrono::seconds(2));
    EXPECT_TRUE(stragglers.slow(hung->local_port()));
    EXPECT_FALSE(stragglers.slow(busy.port()));

    // The busy validator now answers after many graces; it answered a moment ago, so the phase
    // waits for it, and not for the hung one.
    busy_ms = 300;
    std::set<uint16_t> second;
    const auto took = phase(second);
    EXPECT_TRUE(second.contains(busy.port()));
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, coord::ALIVE_WINDOW + std::chrono::seconds(2));
    EXPECT_TRUE(stragglers.slow(hung->local_port()));

    // Requests pile up behind the hung one only so far; past that a fan-out answers at once.
    for (int i = 0; i < 12; ++i) (void)coord::fan_out(peer, {hung->local_port()}, "/echo", Json::object());
    EXPECT_LE(peer.in_flight->count(hung->local_port()), 8);
    auto refused = coord::fan_out(peer, {hung->local_port()}, "/echo", Json::object());
    auto [status, reply] = refused.recv_until(Clock::now() + std::chrono::seconds(1));
    ASSERT_EQ(status, coord::RecvStatus::Ready);
    ASSERT_FALSE(reply->second);
    EXPECT_EQ(reply->second.error().message,
              "peer " + std::to_string(hung->local_port()) + " unavailable: earlier requests still open");
}

TEST(VoteAccumulator, counts_distinct_committee_votes_until_the_threshold) {
    std::vector<Json> wallets;
    List committee;
    for (int i = 0; i < 5; ++i) {
        wallets.push_back(*kelvarin_node::wallet::new_wallet(ALG));
        committee.push_back(obj({{"algorithm", Json(ALG)}, {"public_key", *wallets.back().get("public_key")}}));
    }
    List four(committee.begin(), committee.begin() + 4);
    const std::string g = kelvarin_core::json::sha3_256_hex("genesis");
    const std::string h = kelvarin_core::json::sha3_256_hex("block");
    const std::string other = kelvarin_core::json::sha3_256_hex("other block");
    List duplicated{committee[0], committee[1], committee[2], committee[0]};
    for (const List* bad : {&committee, &duplicated}) {
        auto refused = coord::VoteAccumulator::new_(*bad, std::nullopt, g, "prevote", 1, 0, h);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, coord::E_BFT_COMMITTEE);
    }
    auto acc = coord::VoteAccumulator::new_(four, std::nullopt, g, "prevote", 1, 0, h);
    ASSERT_TRUE(acc) << acc.error().message;
    EXPECT_EQ(acc->threshold, 3);
    auto vote = [&](int i, std::optional<std::string> hash = std::nullopt) {
        return *kelvarin_core::bft::vote(wallets[size_t(i)], g, 1, 0, "prevote", hash.value_or(h));
    };
    Json extra = vote(0);
    extra.set("extra", Json(1));
    struct Refused {
        Json vote;
        std::string_view error;
    } refusals[] = {
        {extra, coord::E_MALFORMED_VOTE},
        {vote(4), coord::E_UNAUTHORIZED_VOTE},  // not in the committee
        {vote(0, other), coord::E_INVALID_VOTE_SIGNATURE},
    };
    for (const auto& r : refusals) {
        EXPECT_FALSE(acc->add(r.vote));
        EXPECT_EQ(acc->last_error, std::string(r.error));
    }
    EXPECT_TRUE(acc->votes.empty());
    EXPECT_FALSE(acc->add(vote(0)));
    EXPECT_FALSE(acc->add(vote(0)));
    EXPECT_EQ(acc->last_error, std::string(coord::E_UNAUTHORIZED_VOTE));  // the same key twice
    EXPECT_FALSE(acc->add(vote(1)));
    EXPECT_TRUE(acc->add(vote(2)));
    EXPECT_TRUE(acc->add(vote(3)));  // accepted beyond the threshold
    EXPECT_EQ(acc->votes.size(), 4u);

    kelvarin_core::core::VoteWeights zero;
    auto weightless = coord::VoteAccumulator::new_(four, zero, g, "prevote", 1, 0, h);
    ASSERT_FALSE(weightless);
    EXPECT_EQ(weightless.error().message, coord::E_NON_POSITIVE_WEIGHT);
}

TEST(HistoryCache, rebuilds_in_pages_of_eight_and_extends_only_past_what_it_verified) {
    const BuiltChain& chain = shared_chain();
    FakeValidator v(chain);
    auto peer = loopback_peer();
    coord::HistoryCache cache;

    v.serve_height(5);
    auto first = cache.synchronize_with_summary(peer, v.port(), peer.get_json(v.port(), coord::SUMMARY_PATH));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(coord::chain_height(**first), 5u);
    EXPECT_EQ(*(*first)->get("state"), chain.states[5]);

    v.serve_height(12);
    auto extended = cache.synchronize_with_summary(peer, v.port(), peer.get_json(v.port(), coord::SUMMARY_PATH));
    ASSERT_TRUE(extended) << extended.error().message;
    EXPECT_EQ(coord::chain_tip(**extended), *coord::get_str((*chain.full.get("blocks")->as_list())[11], "hash"));
    EXPECT_EQ(*(*extended)->get("state"), chain.states[12]);
    EXPECT_EQ(cache.rebuilds, 1u);
    EXPECT_EQ(cache.appended_blocks, 12u);
    std::vector<std::string> pages;
    for (const auto& p : v.paths())
        if (p.starts_with(coord::BLOCKS_PATH_PREFIX)) pages.push_back(p);
    EXPECT_EQ(pages, (std::vector<std::string>{"/chain/blocks/0/5", "/chain/blocks/5/7"}));

    // A validator that claims another head for the verified height, or a shorter chain, is refused
    // and the cache keeps its history.
    Json forged = v.summary();
    forged.set("latest_hash", Json("ff"));
    auto conflict = cache.synchronize_with_summary(peer, v.port(), forged);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().message, coord::E_HEAD_STATE);
    v.serve_height(11);
    auto shorter = cache.synchronize_with_summary(peer, v.port(), v.summary());
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().message, coord::E_CACHED_IDENTITY);
    EXPECT_EQ(coord::chain_height(*cache.chain), 12u);

    // An extension whose second page fails leaves exactly the blocks and state held before,
    // although the blocks of its first page were already applied.
    v.serve_height(20);
    v.set_page_cap(4);
    v.fail_pages_from(16);
    auto broken = cache.synchronize_with_summary(peer, v.port(), v.summary());
    ASSERT_FALSE(broken);
    EXPECT_EQ(coord::chain_height(*cache.chain), 12u);
    EXPECT_EQ(*cache.chain->get("state"), chain.states[12]);
    EXPECT_EQ(cache.appended_blocks, 12u);

    // A fresh rebuild to 20 asks pages 0, 8 and 16 of 8, 8 and 4 blocks.
    FakeValidator fresh_v(chain);
    fresh_v.serve_height(20);
    coord::HistoryCache fresh;
    auto full = fresh.synchronize_with_summary(peer, fresh_v.port(), fresh_v.summary());
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(fresh_v.paths(),
              (std::vector<std::string>{"/chain/blocks/0/8", "/chain/blocks/8/8", "/chain/blocks/16/4"}));
}

TEST(HistoryCache, pages_too_large_for_the_bounded_answer_are_fetched_in_smaller_pages) {
    const BuiltChain& chain = shared_chain();
    FakeValidator v(chain);
    v.serve_height(20);
    v.set_page_cap(3);
    auto peer = loopback_peer();
    coord::HistoryCache cache;
    auto synced = cache.synchronize_with_summary(peer, v.port(), v.summary());
    ASSERT_TRUE(synced) << synced.error().message;
    EXPECT_EQ(coord::chain_height(**synced), 20u);
    EXPECT_EQ(*(*synced)->get("state"), chain.states[20]);

    // A page that still cannot be served as a single block is reported unchanged.
    v.set_page_cap(0);
    coord::HistoryCache other;
    auto refused = other.synchronize_with_summary(peer, v.port(), v.summary());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find(kelvarin_node::node::E_PAGE_CAP), std::string::npos);
    EXPECT_FALSE(other.chain);
}

TEST(HistoryCache, refuses_malformed_summaries_and_pages) {
    const BuiltChain& chain = shared_chain();
    FakeValidator v(chain);
    v.serve_height(3);
    auto peer = loopback_peer();
    Json seventh = v.summary();
    seventh.set("extra", Json(1));
    Json no_state = v.summary();
    no_state.as_object_mut()->erase("state");
    Json too_high = v.summary();
    too_high.set("height", Json(10000001));
    Json negative = v.summary();
    negative.set("height", Json(-1));
    Json other_origin = v.summary();
    other_origin.get_mut("origin")->set("supply", Json(5));
    struct Case {
        Json summary;
        std::string_view error;
    } cases[] = {
        {seventh, coord::E_SUMMARY_SHAPE},     {no_state, coord::E_SUMMARY_SHAPE},
        {too_high, coord::E_ANNOUNCED_HEIGHT}, {negative, coord::E_ANNOUNCED_HEIGHT},
        {other_origin, coord::E_GENESIS_ORIGIN},
    };
    for (const auto& c : cases) {
        coord::HistoryCache cache;
        auto r = cache.synchronize_with_summary(peer, v.port(), c.summary);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_FALSE(cache.chain);
    }
    coord::HistoryCache cache;
    auto error = cache.synchronize_with_summary(peer, v.port(), std::unexpected(coord::reject("down")));
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().message, "down");

    v.shift_page_from(1);
    auto shifted = cache.synchronize_with_summary(peer, v.port(), v.summary());
    ASSERT_FALSE(shifted);
    EXPECT_EQ(shifted.error().message, coord::E_HISTORICAL_PAGE);
}
