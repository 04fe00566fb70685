#pragma once
// A devnet home made by `kelvarin-node init`, its keys, and the signed documents that drive a
// node in-process: transfers, proposer-signed vote requests and certified blocks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelvarin_core/bft.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/store.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_node/exec.hpp"
#include "kelvarin_node/node/node.hpp"
#include "kelvarin_node/sjson.hpp"
#include "support/test_support.hpp"

namespace kelvarin_node::testing {

using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
using kelvarin_core::json::List;
using kelvarin_core::json::Object;
using kelvarin_node::node::Node;

inline std::string recipient(int i) { return "kelv1" + kelvarin_core::json::sha3_256_hex(std::to_string(i)).substr(0, 40); }

inline Json load(const std::filesystem::path& p) {
    auto v = sjson::load_file(p);
    if (!v) throw std::runtime_error("cannot load " + p.string() + ": " + v.error());
    return *v;
}

inline std::string message_of(const Json& r) { return r.is_object() ? r.canonical() : "?"; }

// A node answer's canonical text, or its refusal text.
inline std::string text(const kelvarin_core::Result<Json>& r) { return r ? r->canonical() : r.error().message; }

// How many blocks a validator's store holds.
inline i128 stored_height(const std::filesystem::path& dir) {
    auto chain = kelvarin_core::store::load_chain_dir(dir);
    if (!chain) throw std::runtime_error(chain.error().message);
    return i128(chain->get("blocks")->as_list()->size());
}

// The refusal text of a result, or "ok".
template <class T>
std::string outcome(const kelvarin_core::Result<T>& r) {
    return r ? std::string("ok") : r.error().message;
}

class DevnetHome {
public:
    explicit DevnetHome(std::string consensus = "single-round", std::vector<std::string> extra = {}) {
        home_ = dir_ / "home";
        std::vector<std::string> argv{node_program(), "init", "--home", home_.string(), "--consensus", consensus};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto r = run(argv);
        if (r.status != 0) throw std::runtime_error("init failed: " + r.err);
        network_ = load(home_ / "network.json");
        faucet_ = load(home_ / "wallets" / "faucet.json");
        const size_t n = size_t(*network_.get("validator_count")->as_int());
        for (size_t i = 0; i < n; ++i) validators_.push_back(load(node_dir(i) / "validator.json"));
        consensus_ = consensus;
    }

    std::filesystem::path node_dir(size_t i) const { return home_ / ("node" + std::to_string(i)); }
    const std::filesystem::path& home() const { return home_; }
    const ScratchDir& scratch() const { return dir_; }
    std::string genesis_hash() const { return *network_.get("genesis_hash")->as_str(); }
    const Json& faucet() const { return faucet_; }
    const std::vector<Json>& validators() const { return validators_; }
    const std::string& consensus() const { return consensus_; }

    Node open(size_t i = 0) const {
        auto n = Node::new_(node_dir(i), genesis_hash(), consensus_);
        if (!n) throw std::runtime_error("node did not start: " + n.error().message);
        return std::move(*n);
    }

private:
    ScratchDir dir_;
    std::filesystem::path home_;
    Json network_, faucet_;
    std::vector<Json> validators_;
    std::string consensus_;
};

// A transfer signed by `wallet`.
inline Json transfer(const Json& wallet, i128 nonce, i128 amount = 1, int to = 1) {
    auto tx = kelvarin_core::core::create_signed_tx(wallet, recipient(to), amount, nonce, "transfer", Json::object());
    if (!tx) throw std::runtime_error("signing failed: " + tx.error().message);
    return *tx;
}

// `count` transfers of one wallet with consecutive nonces from `first_nonce`.
inline List transfers(const Json& wallet, i128 first_nonce, int count) {
    List out;
    for (int i = 0; i < count; ++i) out.push_back(transfer(wallet, first_nonce + i, 1, i));
    return out;
}

inline Json proposal_of(const Json& chain, const List& txs) {
    auto p = exec::proposal(chain, Json(txs));
    if (!p) throw std::runtime_error("proposal failed: " + p.error().message);
    return p->first;
}

// The /vote body for `proposal`, signed by `signer` (the funding wallet is the authorised one).
inline Json vote_request(const std::string& genesis_hash, const Json& proposal, const Json& signer) {
    std::string message("KELVARIN/DEVNET/PROPOSAL/V1");
    message.push_back('\0');
    Json(Object{{"genesis_hash", Json(genesis_hash)}, {"proposal", proposal}}).write_canonical(message);
    const std::string alg = *signer.get("algorithm")->as_str();
    auto sig = kelvarin_core::crypto::sign(alg, *signer.get("private_key")->as_str(),
                                           kelvarin_core::crypto::as_bytes(message));
    if (!sig) throw std::runtime_error("proposal signing failed");
    return Json(Object{{"genesis_hash", Json(genesis_hash)},
                       {"proposal", proposal},
                       {"proposer_auth", Json(Object{{"algorithm", Json(alg)},
                                                     {"public_key", *signer.get("public_key")},
                                                     {"signature", Json(*sig)}})}});
}

// The proposal with a single-round certificate of the first `signers` validators.
inline Json certified(const Json& proposal, const std::vector<Json>& validators, size_t signers = 3) {
    List votes;
    const std::string hash = *proposal.get("hash")->as_str();
    for (size_t i = 0; i < signers; ++i) votes.push_back(*kelvarin_core::core::sign_vote(validators[i], hash));
    Json block = proposal;
    block.set("certificate", Json(std::move(votes)));
    return block;
}

inline List bft_votes(const std::vector<Json>& validators, const std::string& genesis, i128 height, i128 round,
                      std::string_view phase, const std::string& hash, size_t signers = 3) {
    List votes;
    for (size_t i = 0; i < signers; ++i)
        votes.push_back(*kelvarin_core::bft::vote(validators[i], genesis, height, kelvarin_core::json::u128(round),
                                                  phase, hash));
    return votes;
}

// The proposal with a BFT certificate of round `round`.
inline Json bft_certified(const Json& proposal, const std::vector<Json>& validators, const std::string& genesis,
                          i128 round = 0) {
    const std::string hash = *proposal.get("hash")->as_str();
    const i128 h = *proposal.get("height")->as_int();
    Json block = proposal;
    block.set("certificate", Json(Object{{"mode", Json("bft-v1")},
                                         {"round", Json(round)},
                                         {"prevotes", Json(bft_votes(validators, genesis, h, round, "prevote", hash))},
                                         {"precommits", Json(bft_votes(validators, genesis, h, round, "precommit", hash))}}));
    return block;
}

inline Json commit_request(const std::string& genesis_hash, const Json& block) {
    return Json(Object{{"block", block}, {"genesis_hash", Json(genesis_hash)}});
}

// Certifies a block of `txs` on the node's head (in its consensus mode) and has the node accept it.
inline Json grow(Node& node, const DevnetHome& home, const List& txs) {
    Json proposal = proposal_of(node.chain, txs);
    Json block = home.consensus() == "bft-lab" ? bft_certified(proposal, home.validators(), home.genesis_hash())
                                                : certified(proposal, home.validators());
    auto r = node.accept_block(commit_request(home.genesis_hash(), block));
    if (!r) throw std::runtime_error("block refused: " + r.error().message);
    return block;
}

}  // namespace kelvarin_node::testing
