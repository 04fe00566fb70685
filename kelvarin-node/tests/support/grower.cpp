#include "support/grower.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "kelvarin_core/store.hpp"
#include "kelvarin_node/coordinator/helpers.hpp"
#include "kelvarin_node/exec.hpp"
#include "kelvarin_node/node/node.hpp"
#include "kelvarin_node/tls/tls_config.hpp"
#include "support/node_fixture.hpp"

namespace kelvarin_node::testing {

Grower::Grower(const Devnet& net) : net_(net) {
    auto chain = kelvarin_core::store::load_chain_dir(net.home() / "node0");
    if (!chain) throw std::runtime_error(chain.error().message);
    chain_ = std::move(*chain);
    faucet_ = load(net.home() / "wallets" / "faucet.json");
    for (int n = 0; n < Devnet::NODES; ++n)
        validators_.push_back(load(net.home() / ("node" + std::to_string(n)) / "validator.json"));
    genesis_ = *chain_.get("genesis")->get("hash")->as_str();
    auto tls = kelvarin_node::tls::client_config(net.home());
    client_ = std::make_shared<kelvarin_node::http::Client>(tls ? *tls : nullptr);
}

i128 Grower::height() const { return i128(kelvarin_node::coordinator::chain_height(chain_)); }

double Grower::block(int txs, const std::vector<int>& to) {
    const List batch = transfers(faucet_, nonce_, txs);
    nonce_ += txs;
    const Json block = bft_certified(proposal_of(chain_, batch), validators_, genesis_);
    if (auto r = kelvarin_node::exec::commit(chain_, block); !r) throw std::runtime_error(r.error().message);
    kelvarin_node::exec::retire_blocks(chain_, kelvarin_node::node::RECENT_BLOCKS);
    blocks_bytes_ += block.canonical().size();
    const std::string body = commit_request(genesis_, block).canonical();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> posts;
    std::atomic<int> refused{0};
    for (int n : to)
        posts.emplace_back([&, n] {
            if (!client_->request("127.0.0.1", net_.port(n), "/commit", body)) ++refused;
        });
    for (auto& p : posts) p.join();
    if (refused) throw std::runtime_error("a node refused a block");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Grower::blocks(int count, int txs, const std::vector<int>& to) {
    double total = 0;
    for (int i = 0; i < count; ++i) total += block(txs, to);
    return count ? total / count : 0;
}

}  // namespace kelvarin_node::testing
