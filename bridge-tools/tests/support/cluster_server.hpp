#pragma once
// A loopback JSON-RPC front over an in-memory cluster, for tests of whole programs: the cluster's
// accounts, transactions and statuses answer the methods that the bridge programs call.
#include <functional>
#include <memory>
#include <mutex>

#include "support/bridge_fixture.hpp"
#include "support/fake_server.hpp"

namespace bridge_testing {

class ClusterServer {
public:
    ClusterServer();
    std::string url() const { return rpc_.url(); }
    // Runs with the cluster locked: tests change it only through here while a program runs.
    void with(const std::function<void(FakeCluster&)>& change);
    // Called for every accepted transaction, with the cluster locked, to apply its effects.
    std::function<void(FakeCluster&, const kb::solana::ParsedTransaction&)> on_send;
    std::vector<std::string> methods() const;
    std::vector<GenericJson> calls() const { return rpc_.calls(); }

private:
    mutable std::mutex mu_;
    FakeCluster cluster_;
    FakeRpc rpc_;
};

// The bridge config account data for a set of attesters and a mint.
kb::Bytes config_account_data(const kb::Key& authority, const kb::Key& mint, const std::vector<kb::Key>& attesters,
                              uint8_t threshold);

}  // namespace bridge_testing
