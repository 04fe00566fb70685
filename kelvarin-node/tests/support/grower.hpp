#pragma once
// Certified blocks made in the test process and posted to running validators' /commit: a chain
// grows to any height without a coordinator, at the cost of the blocks alone.
#include <memory>
#include <string>
#include <vector>

#include "kelvarin_core/json.hpp"
#include "kelvarin_node/http/client.hpp"
#include "support/devnet.hpp"

namespace kelvarin_node::testing {

class Grower {
public:
    // Starts from node 0's stored chain; signs with the home's faucet and validator keys.
    explicit Grower(const Devnet& net);

    kelvarin_core::json::i128 height() const;
    // The canonical text size of all blocks made so far plus those the chain started with.
    size_t blocks_bytes() const { return blocks_bytes_; }
    kelvarin_node::http::Client& client() { return *client_; }
    // The faucet nonce the next transfer signed here would use.
    kelvarin_core::json::i128 next_nonce() const { return nonce_; }

    // One block of `txs` transfers, posted to every node of `to` at once; the seconds the nodes
    // took to accept it. Throws when a node refuses it.
    double block(int txs, const std::vector<int>& to);
    // The mean of `count` such blocks.
    double blocks(int count, int txs, const std::vector<int>& to);

private:
    const Devnet& net_;
    kelvarin_core::json::Json chain_, faucet_;
    std::vector<kelvarin_core::json::Json> validators_;
    std::string genesis_;
    std::shared_ptr<kelvarin_node::http::Client> client_;
    kelvarin_core::json::i128 nonce_ = 1;
    size_t blocks_bytes_ = 0;
};

}  // namespace kelvarin_node::testing
