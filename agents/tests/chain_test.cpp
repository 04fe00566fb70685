// The in-process chain client over a fresh four-validator genesis.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "kelvarin_agents/chain.hpp"
#include "kelvarin_agents/keystore.hpp"
#include "kelvarin_core/tx.hpp"

using namespace kelvarin_kwp::chain;
using kelvarin_kwp::error::KwpErrorKind;
namespace keystore = kelvarin_kwp::keystore;

namespace {

// Exercises the in-process chain client from creation to reopening it from disk. The fixture makes
// a chain in which one owner holds the whole supply, and tests move funds by signing a transfer
// and submitting it. Each accepted submit seals one block, so heights follow the number of
// submits, and each sender's nonces run up from 1 without regard to other senders. Simulate gives
// the same verdict without changing the chain. The persistent test also needs a key vault, because
// the keys and the stored blocks have to match when the chain is opened again.
class LocalChain : public ::testing::Test {
protected:
    void SetUp() override {
        owner = *keystore::new_wallet("ed25519-demo");
        other = *keystore::new_wallet("ed25519-demo");
        std::vector<Json> validators;
        // Creation with a single validator is refused, as CreationRefusals shows, so the fixture
        // supplies four.
        for (int i = 0; i < 4; ++i) validators.push_back(*keystore::new_wallet("ed25519-demo"));
        auto c = LocalChainClient::create(owner, validators, 1000000);
        // A fatal failure here keeps the test body from running, so no test uses a null client.
        ASSERT_TRUE(c) << c.error().to_string();
        client = *c;
    }
    std::string addr(const Json& w) { return *w.get("address")->as_str(); }
    // Only signs; nothing reaches the chain until the result is submitted. The nonce has to be the
    // sender's next one, and a test sending several transfers counts them itself.
    Json transfer(const Json& from, const std::string& to, int64_t amount, int64_t nonce) {
        // The first transaction of a sender carries its public key, which registers it.
        auto tx = kelvarin_core::core::create_signed_tx_v2(from, to, amount, nonce, "transfer", Json::object(), std::nullopt,
                                                           nullptr, nonce == 1);
        EXPECT_TRUE(tx) << tx.error().message;
        return *tx;
    }

    Json owner, other;
    std::shared_ptr<LocalChainClient> client;
};

}  // namespace

TEST_F(LocalChain, FreshChainReads) {
    EXPECT_EQ(*client->height(), 0u);
    EXPECT_EQ(*client->balance(addr(owner)), 1000000);
    EXPECT_EQ(*client->balance(addr(other)), 0);
    // The nonce reported is the next one to use, not the last one used, so an address that has
    // sent nothing gets 1.
    EXPECT_EQ(*client->nonce(addr(owner)), 1u);
    // Genesis is not counted as a block: a fresh chain has height 0 and no blocks, but already has
    // its validators.
    EXPECT_EQ(client->chain_stats()->to_json().dump(),
              R"({"height":0,"total_blocks":0,"total_txs":0,"validators":4,"contracts":0,"grants":0})");
    const Json doc = client->chain_document();
    EXPECT_EQ(doc.get("origin")->canonical(),
              R"({"initial_address":")" + addr(owner) + R"(","supply":1000000})");
    EXPECT_FALSE(client->genesis_hash().empty());
    // The outer value says that the lookup worked and the inner one whether anything was found.
    // This line and the next expect a successful lookup with an empty answer, not an error.
    EXPECT_FALSE(*client->find_tx(std::string(64, '0')));
    EXPECT_FALSE(*client->grant(addr(owner)));
}

TEST_F(LocalChain, CreationRefusals) {
    Json no_address = Json::object();
    // The validator list is empty as well, yet the error is about the address.
    auto r = LocalChainClient::create(no_address, {}, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid: owner wallet missing address");
    // Only one validator is passed, whatever the variable's name suggests. The refusal is a chain
    // rejection, where the missing address above was reported as invalid.
    auto three = LocalChainClient::create(owner, {*keystore::new_wallet("ed25519-demo")}, 1000);
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().kind(), KwpErrorKind::ChainRejected);
}

TEST_F(LocalChain, SimulateChangesNothingAndSubmitSealsABlock) {
    Json tx = transfer(owner, addr(other), 250, 1);
    auto first = client->simulate(tx);
    ASSERT_TRUE(first) << first.error().to_string();
    // After a successful simulate the height, the recipient's balance and the sender's nonce are
    // all as before, so the same signed transaction can still be submitted.
    EXPECT_EQ(*client->height(), 0u);
    EXPECT_EQ(*client->balance(addr(other)), 0);
    EXPECT_EQ(*client->nonce(addr(owner)), 1u);

    auto out = client->submit(tx);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->height, 1u);
    EXPECT_FALSE(out->block_hash.empty());
    // The hash is the digest of the complete signed transaction, so a caller can work it out
    // without asking the chain.
    EXPECT_EQ(out->tx_hash, kelvarin_core::json::digest(tx));
    EXPECT_EQ(*client->height(), 1u);
    // The first dereference unwraps the call's result and the second the optional height.
    EXPECT_EQ(**client->find_tx(out->tx_hash), 1u);
    EXPECT_EQ(*client->balance(addr(other)), 250);
    EXPECT_EQ(*client->nonce(addr(owner)), 2u);
    EXPECT_EQ(client->chain_stats()->total_txs, 1u);

    // The same transaction again is a replay: refused by both paths, chain unchanged.
    auto again = client->submit(tx);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), KwpErrorKind::ChainRejected);
    auto sim = client->simulate(tx);
    ASSERT_FALSE(sim);
    // Compares the whole error, so simulate has to predict the very refusal that submit gives, not
    // merely some refusal.
    EXPECT_EQ(sim.error(), again.error());
    EXPECT_EQ(*client->height(), 1u);
}

TEST_F(LocalChain, HistoryNewestFirstWithDirections) {
    // These three submits depend on their order. The owner uses nonces 1 and 2, while the other
    // wallet starts at its own 1 and can pay 7 only because the transfer before gave it 100.
    ASSERT_TRUE(client->submit(transfer(owner, addr(owner), 1, 1)));
    ASSERT_TRUE(client->submit(transfer(owner, addr(other), 100, 2)));
    ASSERT_TRUE(client->submit(transfer(other, addr(owner), 7, 1)));
    auto h = *client->tx_history(addr(owner), 10);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].direction, "in");
    EXPECT_EQ(h[0].amount, 7);
    EXPECT_EQ(h[0].height, 3u);
    EXPECT_EQ(h[1].direction, "out");
    EXPECT_EQ(h[2].direction, "self");
    EXPECT_EQ(h[2].kind, "transfer");
    // The limit drops the oldest entries, so a limit of 1 leaves the block 3 transfer.
    auto newest = *client->tx_history(addr(owner), 1);
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].tx_hash, h[0].tx_hash);
    EXPECT_TRUE(client->tx_history(addr(owner), 0)->empty());
    // The other wallet took part in blocks 2 and 3 but not in the owner's transfer to itself.
    EXPECT_EQ(client->tx_history(addr(other), 10)->size(), 2u);
    EXPECT_EQ(h[0].to_json().as_object()->front().first, "height");
}

TEST_F(LocalChain, ContextSummaryWithoutGrant) {
    auto s = client->context_summary(addr(owner));
    ASSERT_TRUE(s) << s.error().to_string();
    std::vector<std::string> keys;
    for (const auto& [k, _] : *s->as_object()) keys.push_back(k);
    // Comparing the vectors fixes the order of the keys as well as their names. The grant key is
    // present even without a grant; its value is then null.
    EXPECT_EQ(keys, (std::vector<std::string>{"height", "state_root", "owner", "owner_balance", "grant", "contracts"}));
    EXPECT_TRUE(s->get("grant")->is_null());
    EXPECT_EQ(*s->get("owner_balance")->as_u64(), 1000000u);
    EXPECT_TRUE(s->get("contracts")->as_array()->empty());
    EXPECT_EQ(s->get("state_root")->as_string()->size(), 64u);
}

TEST(GrantView, ReadsAGrantFromState) {
    auto agent_key = *keystore::new_wallet("ed25519-demo");
    // The state is written by hand to cover the reader without a chain. The grant sits under the
    // granting address, and the amount spent is kept in a separate map under the same address.
    auto state = *Json::parse(R"({"agents":{"kelv1a":{"algorithm":"ed25519-demo","public_key":")" +
                              *agent_key.get("public_key")->as_str() +
                              R"(","max_transfer":50,"expires_height":9,"allow_recipients":["kelv1b"],"max_total":70}},)"
                              R"("agent_spent":{"kelv1a":20}})");
    auto v = kelvarin_kwp::capability::GrantView::from_state(state, "kelv1a");
    ASSERT_TRUE(v) << v.error().to_string();
    ASSERT_TRUE(*v);
    // The state holds only the public key, so the address has to be derived from it. It is not the
    // address the grant is filed under.
    EXPECT_EQ((*v)->agent_key_address, *agent_key.get("address")->as_str());
    EXPECT_EQ((*v)->max_transfer, 50);
    EXPECT_EQ((*v)->max_total, 70);
    EXPECT_EQ((*v)->spent, 20);
    // No call count is stored, which reads as zero calls used; no call limit is stored, which
    // stays empty and is not read as zero.
    EXPECT_EQ((*v)->calls_used, 0);
    EXPECT_FALSE((*v)->max_calls);
    EXPECT_EQ((*v)->allow_recipients, std::vector<std::string>{"kelv1b"});
    // An address without a grant is a normal empty answer, while a grant whose key cannot be used,
    // as below, is an error.
    EXPECT_FALSE(*kelvarin_kwp::capability::GrantView::from_state(state, "kelv1z"));
    auto bad = *Json::parse(R"({"agents":{"kelv1a":{"algorithm":"ed25519-demo","public_key":"zz"}}})");
    EXPECT_EQ(kelvarin_kwp::capability::GrantView::from_state(bad, "kelv1a").error().kind(), KwpErrorKind::ChainRejected);
}

TEST_F(LocalChain, VaultKeySignsATransferTheChainAccepts) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kwp-chain-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    auto ks = *keystore::Keystore::open(tmpl, "pass");
    auto agent = *ks.create_key("ML-DSA-65");
    // A new key owns nothing, so the owner funds it first. This takes block 1 and puts the agent's
    // own transfer in block 2.
    ASSERT_TRUE(client->submit(transfer(owner, agent.address, 500, 1)));
    {
        auto signer = *ks.unlock(agent.address);
        auto tx = signer.sign_tx_v2(addr(other), 40, int64_t(*client->nonce(agent.address)), "transfer",
                                    Json::object(), std::nullopt, true);
        ASSERT_TRUE(tx) << tx.error().to_string();
        auto out = client->submit(*tx);
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->height, 2u);
    }
    EXPECT_EQ(*client->balance(addr(other)), 40);
    EXPECT_EQ(*client->nonce(agent.address), 2u);
    std::filesystem::remove_all(tmpl);
}

TEST_F(LocalChain, PersistentChainKeepsItsBlocksAndKeysAcrossOpens) {
    char tmpl[] = "/tmp/kwp-chain-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    auto vault = *keystore::Keystore::open(dir / "keys", "pass");
    // Declared outside the block below so that these values outlast the first client and can be
    // compared with what the second one loads.
    std::string owner_address, tx_hash, genesis;
    {
        auto first = LocalChainClient::open_persistent(dir, vault, 1000000);
        ASSERT_TRUE(first) << first.error().to_string();
        owner_address = (*first)->owner_address();
        genesis = (*first)->genesis_hash();
        EXPECT_EQ(*(*first)->balance(owner_address), 1000000);
        // The owner's key can be unlocked from the vault by its address, so opening a new chain
        // has stored it there.
        auto owner_key = vault.unlock(owner_address);
        ASSERT_TRUE(owner_key) << owner_key.error().to_string();
        auto sent = (*first)->submit(transfer(owner_key->wallet(), addr(other), 25, 1));
        ASSERT_TRUE(sent) << sent.error().to_string();
        tx_hash = sent->tx_hash;
    }
    auto again = LocalChainClient::open_persistent(dir, vault, 1000000);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ((*again)->owner_address(), owner_address);
    EXPECT_EQ((*again)->genesis_hash(), genesis);
    EXPECT_EQ(*(*again)->height(), 1u);
    EXPECT_EQ(*(*again)->balance(addr(other)), 25);
    EXPECT_EQ(*(*again)->find_tx(tx_hash), std::optional<uint64_t>(1));
    // The next block goes on top of the stored one.
    auto owner_key = vault.unlock(owner_address);
    // Nonce 2 is accepted only if the reopened chain knows that nonce 1 was used, so the sender's
    // state came back along with the blocks.
    ASSERT_TRUE((*again)->submit(transfer(owner_key->wallet(), addr(other), 5, 2)));
    // Lets go of this client before the same directory is opened again.
    again->reset();

    // Another passphrase cannot open the keys; another validator order is another genesis.
    auto wrong = LocalChainClient::open_persistent(dir, *keystore::Keystore::open(dir / "keys", "other"), 1000000);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), KwpErrorKind::Denied);
    const auto identity = dir / std::string(CHAIN_DIR) / std::string(IDENTITY_FILE);
    auto doc = *kelvarin_core::json::GenericJson::parse(
        std::string((std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(identity))), {}));
    auto& list = *doc.get_mut("validators")->as_array_mut();
    // The same validators remain and only their order changes, which is enough to make the
    // identity disagree with the stored chain.
    std::swap(list[0], list[1]);
    // The temporary stream closes at the end of the statement, so the changed identity is written
    // before the chain is opened again.
    std::ofstream(identity) << doc.dump();
    auto swapped = LocalChainClient::open_persistent(dir, vault, 1000000);
    ASSERT_FALSE(swapped);
    EXPECT_NE(swapped.error().to_string().find("genesis"), std::string::npos) << swapped.error().to_string();
    std::filesystem::remove_all(dir);
}
