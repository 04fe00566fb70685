// Bringing a validator that is behind forward along another validator's chain.
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "kelvarin_node/coordinator/coordinator.hpp"

namespace kelvarin_node::coordinator {

namespace {

using kelvarin_core::err;

// A validator this many blocks behind or fewer is brought forward while a block starts; a
// longer gap is left to `sync`, so that starting a block stays short.
constexpr u128 MAX_CATCH_UP_BLOCKS = 64;
// How long starting a block may spend bringing validators forward.
constexpr auto CATCH_UP_WAIT = std::chrono::seconds(3);

}  // namespace

// The /commit bodies of a page are written on the reading thread, while the target works on the
// page before, and taken here in page order; the target re-executes each block against its own
// head, so a gap of any length closes without any answer or body growing with the chain.
Result<std::optional<Json>> bring_forward(const PeerClient& peer, uint16_t from, uint16_t to, u128 have,
                                          const std::string& tip, u128 want, const std::string& genesis,
                                          std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto get = [&](const std::string& path) { return peer.get_json(from, path); };
    // The target's head must be a block of the source's chain.
    if (have > 0) {
        std::optional<std::string> found;
        auto looked = walk_block_pages(get, have - 1, have, [&](const Json& block) -> Result<void> {
            found = get_str(block, "hash");
            return {};
        });
        if (!looked) return std::unexpected(looked.error());
        if (found.value_or("") != tip) return err(E_DIVERGENCE);
    }
    if (want <= have) return std::optional<Json>{};

    std::optional<Json> reply;
    const Json genesis_value(genesis);
    std::mutex bodies_mu;
    std::deque<std::vector<std::string>> bodies;
    auto prepare = [&](const List& page) {
        std::vector<std::string> texts;
        texts.reserve(page.size());
        for (const Json& block : page) {
            auto text = kelvarin_core::json::canonical_object_parts(
                {{"block", kelvarin_core::json::CanonPart::value(block)},
                 {"genesis_hash", kelvarin_core::json::CanonPart::value(genesis_value)}});
            texts.push_back(text.value_or(""));
        }
        std::lock_guard lock(bodies_mu);
        bodies.push_back(std::move(texts));
    };
    auto post_page = [&](List&) -> Result<void> {
        std::vector<std::string> texts;
        {
            std::lock_guard lock(bodies_mu);
            texts = std::move(bodies.front());
            bodies.pop_front();
        }
        for (const std::string& text : texts) {
            if (deadline && std::chrono::steady_clock::now() >= *deadline) return err(E_CATCH_UP_TIME);
            auto r = peer.post_bytes(to, COMMIT_PATH, text);
            if (!r) return std::unexpected(r.error());
            reply = std::move(*r);
        }
        return {};
    };
    auto walked = stream_block_pages(get, have, want, post_page, prepare);
    if (!walked) return std::unexpected(walked.error());
    return reply;
}

void Coordinator::bring_forward_lagging(const ChainHead& head) {
    std::vector<PeerHead> reported = std::exchange(reported_heads, {});
    std::optional<uint16_t> source;
    for (const PeerHead& p : reported)
        if (p.head == head) source = p.port;
    if (!source) return;
    const auto deadline = std::chrono::steady_clock::now() + CATCH_UP_WAIT;
    for (const PeerHead& p : reported) {
        if (p.head.height >= head.height) continue;
        // A validator whose commit answer is still due, or that is known slow, is on its way or
        // would only hold the block up.
        bool awaited = stragglers.slow(p.port);
        for (const CommitAnswers& c : inflight_commits) awaited = awaited || c.outstanding.contains(p.port);
        if (awaited) continue;
        const u128 gap = head.height - p.head.height;
        if (gap > MAX_CATCH_UP_BLOCKS) {
            std::cerr << "validator on port " << p.port << " is " << kelvarin_core::json::int_to_string(i128(gap))
                      << " blocks behind; run `kelvarin-node sync` to bring it forward\n";
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        // A validator that cannot be brought forward now is left as it is: the block goes on
        // with the others, and the next block tries again.
        (void)bring_forward(peer, *source, p.port, p.head.height, p.head.tip, head.height, genesis_hash(), deadline);
    }
}

}  // namespace kelvarin_node::coordinator
