#pragma once
// Transactions from the gossip plane that the pool refused only because an earlier nonce of their
// sender has not arrived yet: stemmed transactions travel separate paths and arrive out of order.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "kelvarin_core/json.hpp"
#include "kelvarin_node/node/node.hpp"

namespace kelvarin_node::p2p {

class HeldTxs {
public:
    using Clock = std::chrono::steady_clock;
    // Bounds: the oldest gives way when full; one that never fits is dropped after KEEP (longer
    // than the longest embargo, after which its missing predecessor has been fluffed by someone).
    static constexpr size_t CAPACITY = 1024;
    static constexpr std::chrono::seconds KEEP{120};

    // Offers the transaction to the pool (the caller holds the node mutex). One refused for its
    // nonce is held; after an admission the held ones are offered again, in nonce order.
    void offer(node::Node& node, const kelvarin_core::json::Json& tx, Clock::time_point now);
    // Offers the held ones again when the head or the pool moved since the last try (a block may
    // have spent the missing nonce), and drops the expired ones.
    void retry(node::Node& node, Clock::time_point now);
    size_t size() const { return held_.size(); }

private:
    struct Held {
        kelvarin_core::json::Json tx;
        std::string id;
        std::string sender;
        kelvarin_core::json::i128 nonce = 0;
        Clock::time_point at;
    };
    void offer_held(node::Node& node);

    std::vector<Held> held_;
    kelvarin_core::json::i128 tried_height_ = -1;
    size_t tried_pool_ = 0;
};

}  // namespace kelvarin_node::p2p
