#pragma once
// Node directories with a chain store (and chain.json), and a loopback HTTP client.
#include <filesystem>
#include <string>
#include <utility>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/store/node_store.hpp"

namespace explorer_test {

using kelvarin_core::json::i128;
using kelvarin_core::json::Json;

// The n-th test address.
std::string addr(int i);

// A node directory whose store grows block by block; each block carries `txs_per_block` transfers
// between test addresses.
class NodeDir {
public:
    explicit NodeDir(std::filesystem::path dir, const std::string& genesis_tag = "main");
    void add_blocks(int count, int txs_per_block = 2);
    // One more block carrying exactly these transactions.
    void add_block(kelvarin_core::json::List txs);
    // Writes chain.json with the chain as the store holds it.
    void write_chain_json() const;
    const Json& chain() const { return chain_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::string tip_hash() const;

private:
    std::filesystem::path dir_;
    Json chain_;
    kelvarin_core::store::NodeStore store_;
};

struct HttpReply {
    int status = 0;
    std::string head;
    std::string body;
};
// Sends the raw bytes and reads until the server closes; status 0 when nothing came back.
HttpReply http_raw(uint16_t port, const std::string& bytes);
HttpReply http_get(uint16_t port, const std::string& target);

}  // namespace explorer_test
