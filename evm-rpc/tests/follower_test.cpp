// The follower, the objects and the parameter readers in-process, on a chain finalised locally:
// EVM transaction indexes among native ones, block-wide log indexes, queue and failure pruning,
// divergence and shrinking chains, quantity and block readers, and the command-line errors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "chain_fixture.hpp"
#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/evm_contract.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_evm/engine.hpp"
#include "kelvarin_evm_rpc/evm_rpc.hpp"
#include "support/eth_signer.hpp"
#include "support/test_support.hpp"

namespace rpc = kelvarin_evm_rpc::evm_rpc;
using kelvarin_core::json::GenericJson;
using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
using kelvarin_core::json::List;
using eth_test::num;
using eth_test::str;

namespace {

// Turns success into "ok", so one comparison covers both outcomes and an unexpected failure prints
// its text.
std::string error_of(const std::expected<size_t, std::string>& r) { return r ? "ok" : r.error(); }

// Runtime: slot0 += 1, LOG1(word, topic = new value), return the new value.
const std::string RUNTIME = "5f54600101805f55805f5260205fa160205ff3";
// The prefix is fixed text and does not adapt to RUNTIME, so the two must be changed together.
const std::string INIT = "6029600155601380600e5f395ff3" + RUNTIME;
// This one key signs the EVM transactions of all the tests here, so nonces within a test run on
// from one another, starting at 0.
const eth_test::Bytes SK = eth_test::key(0x46);

// Wraps a signed EVM transaction, as 0x hex, in the native form that goes into blocks and the
// queue.
Json envelope(const eth_test::Bytes& raw) {
    return Json(kelvarin_core::json::Object{{"chain_id", Json("kelvarin-local-devnet-10")},
                                            {"kind", Json("evm_raw_contract")},
                                            {"raw", Json(eth_test::hex0x(raw))}});
}

// Without a recipient the "to" field is an empty string, which makes the transaction a contract
// creation, and data_hex is then its init code. Deployments pass more gas than the default.
eth_test::Bytes evm_tx(uint64_t nonce, std::optional<eth_test::Bytes> to, const std::string& data_hex,
                       uint64_t gas = 60000) {
    eth_test::Tx1559 t;
    t.nonce = num(nonce);
    t.to = str(to ? *to : eth_test::Bytes{});
    t.data = str(eth_test::unhex(data_hex));
    t.gas_limit = num(gas);
    // The first test expects this value back as the gasPrice of a waiting transaction.
    t.max_fee = num(2);
    t.priority = num(1);
    t.value = num(0);
    return t.sign(SK);
}

// Gives each test its own chain with the funding block at height 1, so the first block a test
// finalises has height 2.
class Follower : public ::testing::Test {
protected:
    // Declared first, so the engine is set up before the other members and torn down after them.
    kelvarin_evm::ScopedEngine engine;
    test_chain::TestChain t;
    // The chain that finalize extends. t.chain stays without the later blocks and serves as the
    // starting point for Shared::initial.
    Json verified;
    // One counter for all native transactions of the funder; SetUp takes 1, and native() goes on
    // from 2.
    i128 funder_nonce = 1;
    std::string funder;

    void SetUp() override {
        kelvarin_core::core::GenesisSettings settings;
        settings.evm_mode = "evm-cancun-v1";
        settings.tx_format = "slim-v2";
        t = test_chain::make(kelvarin_core::crypto::ED25519_DEMO, kelvarin_core::crypto::ED25519_DEMO, 4, settings);
        ASSERT_TRUE(t.chain.is_object());
        verified = t.chain;
        funder = *t.funder.get("address")->as_str();
        // Credits the EVM address of SK, which pays for the gas later. A deployment with 100,000
        // gas at a maximum fee of 2 needs 200,000 available, which these 500,000 cover.
        auto fund = kelvarin_core::core::create_signed_tx_v2(
            t.funder, funder, 500'000, funder_nonce++, "evm_fund",
            Json(kelvarin_core::json::Object{{"evm_address", Json(eth_test::address_of(SK))}}), std::nullopt, nullptr,
            true);
        ASSERT_TRUE(fund) << fund.error().message;
        finalize({*fund});
    }

    // Each call uses up a nonce, even if its transaction is never finalised. A failed build gives
    // a null Json.
    Json native() {
        auto tx = kelvarin_core::core::create_signed_tx_v2(t.funder, test_chain::recipient(1), 5, funder_nonce++,
                                                            "transfer", Json::object(), std::nullopt, nullptr, false);
        return tx ? *tx : Json();
    }

    // Appends one block with these transactions to verified. A failed ASSERT here leaves only this
    // helper, and the calling test goes on with the chain as it is.
    void finalize(const List& txs) {
        auto b = kelvarin_core::core::local_finalize(verified, txs, t.validators);
        ASSERT_TRUE(b) << b.error().message;
    }

    // Deploys a loop of `rounds` (3 bytes of hex) iterations at 26 gas each, follows it into
    // `cell` and gives the contract's address (empty on failure).
    // PUSH3 n; JUMPDEST; PUSH1 1; SWAP1; SUB; DUP1; PUSH1 4; JUMPI; STOP.
    std::string loop_contract(rpc::SharedCell& cell, const std::string& rounds) {
        // The byte 62 before the count is PUSH3, so rounds must be exactly six hex digits.
        // "011170" is 70,000 rounds, or about 1.82 million gas at 26 each.
        const std::string loop_init = "600e8060095f395ff3" "62" + rounds + "5b600190038060045700";
        finalize({envelope(evm_tx(0, std::nullopt, loop_init, 100000))});
        // Starts again from the chain's beginning, so following covers the funding block and then
        // the deployment, which is why the contract is looked up in block 2.
        cell.state = rpc::Shared::initial(t.chain);
        if (!rpc::follow(cell.state, verified)) return {};
        // Estimates run on the published snapshot, which has to include the contract before the
        // caller sends any request.
        cell.publish();
        return *cell.state.blocks[2].evm_txs[0].receipt.get("contract_address")->as_str();
    }
};

TEST_F(Follower, indexes_evm_transactions_among_native_ones_and_prunes_the_queue) {
    // Taken before the blocks below exist, so a single follow has to work through all of them.
    rpc::Shared s = rpc::Shared::initial(t.chain);
    const auto deploy = evm_tx(0, std::nullopt, INIT, 100000);
    finalize({native(), envelope(deploy)});
    // The one contract of the state (keyed by its address in evm_code_hash).
    const std::string contract_text = verified.get("state")->get("evm_code_hash")->as_object()->begin()->first;
    const auto contract = eth_test::unhex(contract_text);
    const auto call1 = evm_tx(1, contract, "");
    const auto call2 = evm_tx(2, contract, "");
    // The native transaction in the middle is not counted among the EVM ones, so call2 is third in
    // the block but has EVM index 1.
    finalize({envelope(call1), native(), envelope(call2)});

    // The second call waits in the queue and once failed; the block that holds it clears both.
    auto decoded = kelvarin_evm::decode_signed(call2, rpc::CHAIN_ID);
    ASSERT_TRUE(decoded);
    const std::string h2 = kelvarin_core::evm_contract::hex_b256(decoded->hash);
    // Both entries are planted by hand for a transaction the chain already contains, so following
    // must find them by its hash and remove them.
    s.queue.push_back(rpc::Queued{envelope(call2), *decoded, eth_test::hex0x(call2)});
    s.failed.emplace_back(h2, "earlier failure");

    const void* working = s.replay.get();
    auto added = rpc::follow(s, verified);
    ASSERT_TRUE(added) << added.error();
    // The funding block, the deployment and the block with the two calls. With the starting block
    // that makes four blocks and head 3.
    EXPECT_EQ(*added, 3u);
    // The working document was brought forward block by block, never rebuilt from a state copy.
    EXPECT_EQ(s.replay.get(), working);
    EXPECT_EQ(s.head(), 3u);
    EXPECT_TRUE(s.queue.empty());
    EXPECT_TRUE(s.failed.empty());
    EXPECT_EQ(s.blocks.size(), 4u);
    // Compares the whole state, so any difference between following and finalising shows up, not
    // only one in the contract.
    EXPECT_EQ(*s.state, *verified.get("state"));

    // Block 1 holds only the native funding transaction, so there is no EVM gas and no bloom bit
    // to report.
    EXPECT_TRUE(s.blocks[1].evm_txs.empty());
    EXPECT_EQ(s.blocks[1].gas_used, 0u);
    EXPECT_EQ(s.blocks[1].logs_bloom, (std::array<uint8_t, 256>{}));
    const rpc::BlockInfo& b3 = s.blocks[3];
    ASSERT_EQ(b3.evm_txs.size(), 2u);
    EXPECT_EQ(b3.evm_txs[1].index, 1u);
    // The first call emitted the log with index 0, so the second call's logs start at 1.
    EXPECT_EQ(b3.evm_txs[1].first_log_index, 1u);
    // The pair is the block height and the position among that block's EVM transactions.
    EXPECT_EQ(s.blocks.find_tx(h2), (std::pair<uint64_t, size_t>{3, 1}));
    auto logs = rpc::log_objects(b3, b3.evm_txs[1]);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(*logs[0].get("logIndex")->as_string(), "0x1");
    EXPECT_EQ(*logs[0].get("transactionIndex")->as_string(), "0x1");
    EXPECT_EQ(*logs[0].get("address")->as_string(), contract_text);
    EXPECT_EQ(s.blocks.find_block(b3.hash), 3u);

    // The block's bloom against one computed by ethers' keccak from the same logs.
    std::string logs_json = "[";
    for (const auto& e : b3.evm_txs)
        for (const GenericJson& l : rpc::log_objects(b3, e)) {
            GenericJson entry = GenericJson::object();
            entry.insert("address", *l.get("address"));
            entry.insert("topics", *l.get("topics"));
            // The text starts as "[", so a length above 1 means an entry is already there and
            // needs a comma. The closing bracket is added when the text is handed over.
            logs_json += (logs_json.size() > 1 ? "," : "") + entry.dump();
        }
    // Needs node on the path and a working directory from which the relative script path resolves.
    auto peer = kelvarin_node::testing::run({"node", "evm-rpc/tests/peers/bloom_peer.mjs"}, {}, logs_json + "]");
    ASSERT_EQ(peer.status, 0) << peer.err;
    EXPECT_EQ(rpc::hex_bytes(b3.logs_bloom) + "\n", peer.out);
    // Rules out that both sides agreed merely on an empty bloom; 256 bytes are 512 hex digits.
    EXPECT_NE(rpc::hex_bytes(b3.logs_bloom), "0x" + std::string(512, '0'));

    const GenericJson receipt = rpc::receipt_object(b3, b3.evm_txs[1]);
    // A call has a recipient and no created contract, a deployment the reverse. The side that does
    // not apply must be null and not an empty string.
    EXPECT_TRUE(receipt.get("contractAddress")->is_null());
    EXPECT_EQ(*receipt.get("to")->as_string(), contract_text);
    const GenericJson created = rpc::receipt_object(s.blocks[2], s.blocks[2].evm_txs[0]);
    EXPECT_TRUE(created.get("to")->is_null());
    EXPECT_EQ(*created.get("contractAddress")->as_string(), contract_text);

    const GenericJson block = rpc::block_object(b3, true);
    // The height, 3, added to the fixed epoch; a change to BLOCK_EPOCH changes this text.
    EXPECT_EQ(*block.get("timestamp")->as_string(), "0x6955b903");
    EXPECT_EQ(*block.get("gasUsed")->as_string(), rpc::qty(b3.gas_used));
    const auto& txs = *block.get("transactions")->as_array();
    ASSERT_EQ(txs.size(), 2u);
    EXPECT_EQ(*txs[1].get("transactionIndex")->as_string(), "0x1");
    EXPECT_EQ(*txs[1].get("yParity")->as_string(), *txs[1].get("v")->as_string());
    // Once placed, the price is the receipt's effective one.
    EXPECT_EQ(*txs[1].get("gasPrice")->as_string(), *receipt.get("effectiveGasPrice")->as_string());
    const GenericJson queued = rpc::tx_object(*decoded, std::nullopt);
    EXPECT_TRUE(queued.get("blockHash")->is_null());
    EXPECT_EQ(*queued.get("gasPrice")->as_string(), "0x2");  // the max fee while it waits

    // Nothing new, then a chain that shrank.
    EXPECT_EQ(rpc::follow(s, verified).value_or(99), 0u);
    // Only this copy loses its last block. The follower must refuse it and keep its own head at 3.
    Json shorter = verified;
    shorter.get_mut("blocks")->as_list_mut()->pop_back();
    EXPECT_EQ(error_of(rpc::follow(s, shorter)), "verified chain shorter than follower");
    EXPECT_EQ(s.head(), 3u);
}

// The producer follows on a copy of the snapshot outside the lock; adopting that copy keeps what
// was queued or failed meanwhile, except what the new blocks include.
TEST_F(Follower, adopting_a_followed_copy_keeps_the_queue_of_the_meantime) {
    auto handle = std::make_shared<rpc::SharedCell>();
    handle->state = rpc::Shared::initial(t.chain);
    handle->publish();
    ASSERT_TRUE(rpc::follow(handle->state, verified));
    handle->publish();
    const uint64_t head = handle->state.head();
    const auto deploy = evm_tx(0, std::nullopt, INIT, 100000);
    finalize({envelope(deploy)});
    // Copied before anything is queued below, so this copy knows nothing of those entries.
    rpc::Shared next = *handle->snapshot;
    ASSERT_TRUE(rpc::follow(next, verified));

    // Meanwhile: the deployment was queued and once failed, and another transaction was queued.
    auto queued = [](const eth_test::Bytes& raw) {
        auto d = kelvarin_evm::decode_signed(raw, rpc::CHAIN_ID);
        return rpc::Queued{envelope(raw), *d, eth_test::hex0x(raw)};
    };
    const auto later = evm_tx(1, std::nullopt, INIT, 100000);
    handle->state.queue.push_back(queued(deploy));
    handle->state.queue.push_back(queued(later));
    // The deployment is now both queued and failed, so adopting has to clear it from both lists.
    handle->state.failed.emplace_back(kelvarin_core::evm_contract::hex_b256(queued(deploy).signed_tx.hash), "once");
    handle->state.last_error = "once";

    // After this the new blocks must come from the copy, while queue, failures and last error come
    // from the cell.
    rpc::adopt(*handle, std::move(next));
    EXPECT_EQ(handle->state.head(), head + 1);
    // The deployment is in the adopted block and leaves the queue; the other transaction is in no
    // block and stays.
    ASSERT_EQ(handle->state.queue.size(), 1u);
    EXPECT_EQ(handle->state.queue[0].signed_tx.hash, queued(later).signed_tx.hash);
    EXPECT_TRUE(handle->state.failed.empty());
    EXPECT_EQ(handle->state.last_error, "once");
    // Adopting also publishes, so readers of the snapshot see the new height without a separate
    // publish call.
    EXPECT_EQ(handle->snapshot->head(), head + 1);
}

// Copies of the followed state share its blocks and state: a copy taken earlier keeps seeing
// exactly its own height while the follower goes on, and a copy left behind catches up by itself.
TEST_F(Follower, an_earlier_copy_keeps_its_height_and_catches_up_when_followed) {
    rpc::Shared s = rpc::Shared::initial(t.chain);
    ASSERT_TRUE(rpc::follow(s, verified));
    const rpc::Shared earlier = s;
    // A separate value to compare against later. Comparing only through the pointer would compare
    // the state with itself and miss a change made in place.
    const Json earlier_state = *earlier.state;
    const auto deploy = evm_tx(0, std::nullopt, INIT, 100000);
    finalize({envelope(deploy), native()});
    finalize({native()});
    ASSERT_EQ(rpc::follow(s, verified).value_or(0), 2u);
    const std::string deploy_hash =
        kelvarin_core::evm_contract::hex_b256(kelvarin_evm::decode_signed(deploy, rpc::CHAIN_ID)->hash);

    // Although storage is shared, lookups through the earlier copy must stop at its own head, 1,
    // and not find the newer block or its transaction.
    EXPECT_EQ(earlier.head(), 1u);
    EXPECT_EQ(earlier.blocks.find_tx(deploy_hash), std::nullopt);
    EXPECT_EQ(earlier.blocks.find_block(s.blocks[2].hash), std::nullopt);
    EXPECT_EQ(*earlier.state, earlier_state);
    EXPECT_EQ(s.blocks.find_tx(deploy_hash), (std::pair<uint64_t, size_t>{2, 0}));

    // Starts from height 1 while s is already at 3, so it has to take up blocks that another copy
    // has followed before it.
    rpc::Shared behind = earlier;
    ASSERT_EQ(error_of(rpc::follow(behind, verified)), "ok");
    EXPECT_EQ(behind.head(), 3u);
    EXPECT_EQ(*behind.state, *verified.get("state"));
    EXPECT_EQ(behind.blocks.find_tx(deploy_hash), s.blocks.find_tx(deploy_hash));
    // Both go on from there on the same blocks.
    finalize({native()});
    // Each copy must count the new block as its own single step, whichever of the two follows it
    // first.
    ASSERT_EQ(rpc::follow(behind, verified).value_or(0), 1u);
    ASSERT_EQ(rpc::follow(s, verified).value_or(0), 1u);
    EXPECT_EQ(*behind.state, *s.state);
    EXPECT_EQ(*s.state, *verified.get("state"));
}

TEST_F(Follower, a_block_that_does_not_re_execute_the_same_stops_the_follower) {
    finalize({native()});
    Json forged = verified;
    Json& last = forged.get_mut("blocks")->as_list_mut()->back();
    // Only the recorded root is altered, and the transactions stay valid, so the mismatch appears
    // when the block is executed again.
    last.set("state_root", std::string(64, 'a'));
    rpc::Shared s = rpc::Shared::initial(t.chain);
    EXPECT_EQ(error_of(rpc::follow(s, forged)), "FATAL: local re-execution diverged at height 2");
    // The block before the forged one stays followed.
    EXPECT_EQ(s.head(), 1u);
    // The failed attempt must leave the follower usable: given the genuine chain, it adds the one
    // block it had refused.
    EXPECT_EQ(rpc::follow(s, verified).value_or(99), 1u);
}

// Runtime: revert with Error("nope").
const std::string REVERT_RUNTIME = "6308c379a060e01b5f52" "6020600452" "6004602452" "636e6f706560e01b604452" "60645ffd";
const std::string REVERT_INIT = "60238060095f395ff3" + REVERT_RUNTIME;

// Runs a method as a request would and folds an error into an object with code and message, so
// tests can compare results and errors as text.
GenericJson call(const rpc::SharedHandle& h, const std::string& method, const std::string& params) {
    auto p = GenericJson::parse(params);
    EXPECT_TRUE(p) << params;
    auto r = rpc::dispatch(h, method, p ? *p : GenericJson());
    if (r) return *r;
    GenericJson e = GenericJson::object();
    e.insert("code", r.error().code);
    e.insert("message", r.error().message);
    // Added only when present, so an expected text without "data" also checks that none was sent.
    if (r.error().data) e.insert("data", *r.error().data);
    return e;
}

TEST_F(Follower, calls_estimates_and_submissions_through_the_method_table) {
    // Both deployments land in block 2 with nonces 0 and 1, so the next free nonce of the account
    // is 2.
    finalize({envelope(evm_tx(0, std::nullopt, INIT, 100000)), envelope(evm_tx(1, std::nullopt, REVERT_INIT, 100000))});
    auto handle = std::make_shared<rpc::SharedCell>();
    handle->state = rpc::Shared::initial(t.chain);
    ASSERT_TRUE(rpc::follow(handle->state, verified));
    handle->publish();
    const rpc::BlockInfo& b = handle->state.blocks[2];
    ASSERT_EQ(b.evm_txs.size(), 2u);
    const std::string counter = *b.evm_txs[0].receipt.get("contract_address")->as_str();
    const std::string reverter = *b.evm_txs[1].receipt.get("contract_address")->as_str();
    const std::string me = eth_test::address_of(SK);

    // The standard encoding of Error("nope"): the selector, then three 32-byte words with the
    // offset 0x20, the length 4, and the four letters padded with zeros.
    const std::string nope_data = "0x08c379a0" + std::string(62, '0') + "20" + std::string(63, '0') + "4" +
                                  "6e6f7065" + std::string(56, '0');
    const std::string reverted = R"({"code":3,"message":"execution reverted: nope","data":")" + nope_data + "\"}";
    EXPECT_EQ(call(handle, "eth_call", R"([{"to":")" + reverter + "\"}]").dump(), reverted);
    EXPECT_EQ(call(handle, "eth_estimateGas", R"([{"to":")" + reverter + "\"}]").dump(), reverted);
    // 0x5220 is 21,024 gas. The basic transaction cost of 21,000 leaves 24, too little for the
    // counter's storage access, so the run halts instead of reverting.
    const GenericJson halted = call(handle, "eth_call", R"([{"to":")" + counter + R"(","gas":"0x5220"}])");
    EXPECT_EQ(halted.get("code")->variant(), GenericJson(int64_t(-32000)).variant()) << halted.dump();
    EXPECT_TRUE(halted.get("message")->as_string()->starts_with("execution halted: ")) << halted.dump();
    // A null input counts as absent and data is read instead; its single hex digit is not a whole
    // byte, hence the error.
    EXPECT_EQ(call(handle, "eth_call", R"([{"to":")" + counter + R"(","input":null,"data":"0x1"}])").dump(),
              R"({"code":-32602,"message":"bad hex data"})");
    EXPECT_EQ(call(handle, "eth_call", "[5]").dump(), R"({"code":-32602,"message":"call object required"})");
    EXPECT_EQ(call(handle, "eth_getStorageAt", "[\"" + counter + "\",null]").dump(),
              R"({"code":-32602,"message":"slot required"})");
    // A slot may be given as a JSON number or as hex with leading zeros, and both must read the
    // same one.
    EXPECT_EQ(call(handle, "eth_getStorageAt", "[\"" + counter + "\",1]").dump(),
              call(handle, "eth_getStorageAt", "[\"" + counter + "\",\"0x01\"]").dump());
    // An address without code answers with empty bytes, not null or an error.
    EXPECT_EQ(call(handle, "eth_getCode", "[\"" + me + "\"]").dump(), "\"0x\"");

    // Submissions: checked against the queue in order, so the next nonce is accepted after a
    // queued one while a repeated nonce is refused; a plain transfer to an account is its own kind.
    eth_test::Tx1559 plain;
    plain.nonce = num(2);
    plain.max_fee = num(2);
    plain.priority = num(1);
    plain.value = num(5);
    // Signing takes the fields as they are now, so the changes to plain below do not affect this
    // transaction.
    const auto first = plain.sign(SK);
    plain.nonce = num(3);
    const auto second = plain.sign(SK);
    plain.nonce = num(2);
    // The other value gives this transaction a different hash from the first, so it is a rival for
    // nonce 2 and not a repeat submission.
    plain.value = num(6);
    const auto clash = plain.sign(SK);
    EXPECT_TRUE(call(handle, "eth_sendRawTransaction", "[\"" + eth_test::hex0x(first) + "\"]").is_string());
    EXPECT_TRUE(call(handle, "eth_sendRawTransaction", "[\"" + eth_test::hex0x(second) + "\"]").is_string());
    const GenericJson refused = call(handle, "eth_sendRawTransaction", "[\"" + eth_test::hex0x(clash) + "\"]");
    EXPECT_EQ(refused.get("code")->variant(), GenericJson(int64_t(-32000)).variant()) << refused.dump();
    ASSERT_EQ(handle->state.queue.size(), 2u);
    EXPECT_EQ(*handle->state.queue[0].tx.get("kind"), Json("evm_raw_transfer"));
    // The chain accounts for nonces 0 and 1 and the queue for 2 and 3, so the pending count is 4
    // while the latest stays 2.
    EXPECT_EQ(call(handle, "eth_getTransactionCount", "[\"" + me + "\",\"pending\"]").dump(), "\"0x4\"");
    EXPECT_EQ(call(handle, "eth_getTransactionCount", "[\"" + me + "\",\"latest\"]").dump(), "\"0x2\"");
    // Tags are matched with their exact case; anything else is read as a quantity, which explains
    // the wording of the error.
    EXPECT_EQ(call(handle, "eth_getTransactionCount", "[\"" + me + "\",\"Pending\"]").dump(),
              R"({"code":-32602,"message":"quantity must be 0x-hex"})");
    const std::string legacy = eth_test::hex0x(eth_test::sign_legacy(
        {num(4), num(2), num(21000), eth_test::addr(0x35), num(1), str({})}, rpc::CHAIN_ID, SK));
    EXPECT_TRUE(call(handle, "eth_sendRawTransaction", "[\"" + legacy + "\"]").is_string());
    // Unlike the type 2 transfers above, a legacy transfer without data is queued under the
    // contract kind.
    EXPECT_EQ(*handle->state.queue[2].tx.get("kind"), Json("evm_raw_contract"));
    // Nonce 5 would be next in line, so the chain id 1 is the only thing wrong with it.
    const std::string other_chain = eth_test::hex0x(eth_test::sign_legacy(
        {num(5), num(2), num(21000), eth_test::addr(0x35), num(1), str({})}, 1, SK));
    EXPECT_EQ(call(handle, "eth_sendRawTransaction", "[\"" + other_chain + "\"]").dump(),
              R"j({"code":-32000,"message":"invalid transaction: wrong chain id (replay protection)"})j");
    // Submitting a queued transaction again returns a hash as before and adds no second entry.
    const std::string queued_hash = *call(handle, "eth_sendRawTransaction", "[\"" + eth_test::hex0x(first) + "\"]").as_string();
    EXPECT_EQ(handle->state.queue.size(), 3u);
    const GenericJson pending = call(handle, "eth_getTransactionByHash", "[\"" + queued_hash + "\"]");
    EXPECT_TRUE(pending.get("blockNumber")->is_null());
    // A waiting transaction can be looked up but has no receipt yet, and the answer is null, not
    // an error.
    EXPECT_EQ(call(handle, "eth_getTransactionReceipt", "[\"" + queued_hash + "\"]").dump(), "null");
}

TEST(Readers, quantities_and_block_parameters) {
    // Three bare blocks are enough here: their positions give the heights 0, 1 and 2, and block
    // lookup by hash needs only the hash.
    rpc::Shared s;
    for (const char* hash : {"0x00", "0xab", "0x02"}) {
        rpc::BlockInfo b;
        b.hash = hash;
        ASSERT_TRUE(s.blocks.push_back(std::move(b)));
    }
    struct Case {
        std::string json;
        std::string want;  // a quantity, or the error text
    };
    // Covers the accepted spellings and the upper limit. 64 digits f are the largest 256-bit
    // value, leading zeros do not count against it, and 1 followed by 64 zeros is 2^256, one too
    // many.
    const std::vector<Case> qty_cases = {
        {R"("0x")", "0x0"},
        {R"("0x1_0")", "0x10"},
        {R"("0XFF")", "quantity must be 0x-hex"},
        {R"("ff")", "quantity must be 0x-hex"},
        {R"("0xFf")", "0xff"},
        {"16", "0x10"},
        {"-1", "bad quantity"},
        {"1.5", "bad quantity"},
        {"true", "bad quantity"},
        {R"("0xg")", "bad quantity"},
        {"\"0x" + std::string(64, 'f') + "\"", "0x" + std::string(64, 'f')},
        {"\"0x00" + std::string(64, 'f') + "\"", "0x" + std::string(64, 'f')},
        {"\"0x1" + std::string(64, '0') + "\"", "bad quantity"},
    };
    for (const Case& c : qty_cases) {
        auto v = GenericJson::parse(c.json);
        ASSERT_TRUE(v) << c.json;
        auto q = rpc::parse_qty(&*v);
        EXPECT_EQ(q ? rpc::qty(q->value_or(kelvarin_evm::U256{})) : q.error().message, c.want) << c.json;
    }
    // An object without hash or number means the head, and hashes match regardless of case. A bare
    // number is refused here although parse_qty accepts one. The last case is 2^80, which is cut
    // to the largest 64-bit height instead of failing.
    const std::vector<Case> block_cases = {
        {R"("latest")", "2"},    {R"("safe")", "2"},        {R"("earliest")", "0"},
        {R"("0x1")", "1"},       {"null", "bad block tag"}, {"5", "bad block tag"},
        {R"("Latest")", "quantity must be 0x-hex"},         {R"({"blockHash":"0xAB"})", "1"},
        {R"({"blockHash":"0xcd"})", "block not found"},     {R"({"blockNumber":"0x2"})", "2"},
        {R"({})", "2"},          {"\"0x1" + std::string(20, '0') + "\"", "18446744073709551615"},
    };
    for (const Case& c : block_cases) {
        auto v = GenericJson::parse(c.json);
        ASSERT_TRUE(v) << c.json;
        auto h = rpc::block_number(s, &*v);
        EXPECT_EQ(h ? std::to_string(*h) : h.error().message, c.want) << c.json;
    }
    // A parameter left out means the head, whereas an explicit null is refused above.
    EXPECT_EQ(rpc::block_number(s, nullptr).value_or(0), 2u);
    EXPECT_EQ(rpc::qty(uint64_t(0)), "0x0");
}

TEST(Commands, usage_and_flag_errors) {
    namespace t = kelvarin_node::testing;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string usage =
        "usage: kelvarin-evm-rpc serve --home DIR [--port 47945] | fund --home DIR --to 0x.. --amount N\n";
    // The order of the checks is part of what is tested: a missing --to is reported before a
    // missing --amount. An amount that is not a whole number gets the same message as none.
    const std::vector<Case> cases = {
        {{}, 2, usage},
        {{"status"}, 2, usage},
        {{"serve", "--bind", "0.0.0.0"}, 2, "error: kelvarin-evm-rpc binds loopback only (got 0.0.0.0)\n"},
        {{"fund", "--amount", "5"}, 2, "error: --to required\n"},
        {{"fund"}, 2, "error: --to required\n"},
        {{"fund", "--to", "0xAB"}, 2, "error: --amount required\n"},
        {{"fund", "--to", "0xAB", "--amount", "1.5"}, 2, "error: --amount required\n"},
        {{"fund", "--to", "0xAB", "--amount"}, 2, "error: --amount required\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {KELVARIN_EVM_RPC_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = t::run(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Usage errors print more than the first line, so only the start and one later phrase are
        // compared; other errors must match exactly.
        if (c.err == usage) {
            // The usage line as scripts know it, then the commands with their options.
            EXPECT_TRUE(r.err.starts_with(usage)) << r.err;
            EXPECT_NE(r.err.find("one native unit is one wei"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
    // A leading plus sign is accepted, while 70000 is above the highest port, 65535.
    EXPECT_EQ(rpc::parse_port("+8545"), 8545);
    EXPECT_EQ(rpc::parse_port("70000"), std::nullopt);
    EXPECT_EQ(rpc::parse_port("abc"), std::nullopt);
    // The word after the flag is taken as its value even if it looks like a flag itself; a flag at
    // the very end has none.
    EXPECT_EQ(rpc::flag({"serve", "--home", "--port", "8545"}, "--home"), "--port");
    EXPECT_EQ(rpc::flag({"serve", "--home", "--port", "8545"}, "--port"), "8545");
    EXPECT_EQ(rpc::flag({"serve", "--port"}, "--port"), std::nullopt);
}

}  // namespace

// A contract that counts a loop down before it stops: estimating it runs the EVM many times over
// the loop. Meanwhile cheap methods must answer at once, since the estimate runs on the follower's
// snapshot and not under the lock.
TEST_F(Follower, a_long_estimate_does_not_delay_cheap_methods) {
    auto handle = std::make_shared<rpc::SharedCell>();
    // With KELVARIN_SOAK set the loop has 570,000 rounds instead of 70,000, about 14.8 million gas
    // per run instead of 1.82 million.
    const std::string loop = loop_contract(*handle, std::getenv("KELVARIN_SOAK") ? "08b290" : "011170");
    ASSERT_FALSE(loop.empty());

    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    // The thread uses locals by reference and must be joined before the test returns. Use EXPECT
    // and not ASSERT until the join: an early return would destroy a running thread and end the
    // process.
    std::thread estimate([&] {
        const GenericJson gas = call(handle, "eth_estimateGas", R"([{"to":")" + loop + "\"}]");
        EXPECT_TRUE(gas.is_string()) << gas.dump();
        done = true;
    });
    while (handle->heavy.load() == 0 && !done.load()) std::this_thread::yield();
    // Sampling starts only after the estimate has been counted as heavy work or has finished, so
    // thread start-up is not measured.
    double slowest = 0;
    size_t samples = 0;
    while (!done.load()) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(call(handle, "eth_blockNumber", "[]").dump(), "\"0x2\"");
        // Keeps the worst single answer, since an average would hide one request that had to wait.
        slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        ++samples;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    estimate.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("eth_estimateGas of a gas-burning loop: %.2f s; %zu eth_blockNumber meanwhile, slowest %.4f s\n", took,
                samples, slowest);
    EXPECT_LT(slowest, 0.05);
    // The count must fall back to zero, or later heavy requests would be measured against work
    // that has ended.
    EXPECT_EQ(handle->heavy.load(), 0u);
}

// The work budget stops an execution in the middle of its loop and an estimate between or inside
// its bisection steps, and a log scan between blocks; the answer says which budget was spent,
// and the same request answers normally once the budget allows it.
TEST_F(Follower, heavy_requests_stop_at_their_work_budget) {
    // 70,000 rounds: thousands of times the interval at which the EVM reads the clock.
    auto handle = std::make_shared<rpc::SharedCell>();
    const std::string loop = loop_contract(*handle, "011170");
    ASSERT_FALSE(loop.empty());

    struct Case {
        const char* method;
        std::string params;
        int budget_ms;
        const char* message;
    };
    // The budgets appear in the messages in seconds, so 1 ms reads 0.001. The log scan gets 0
    // because it covers only a few blocks and could finish within a millisecond.
    const Case cases[] = {
        {"eth_call", R"([{"to":")" + loop + "\"}]", 1, "eth_call exceeded the work budget of 0.001 s"},
        {"eth_estimateGas", R"([{"to":")" + loop + "\"}]", 1, "eth_estimateGas exceeded the work budget of 0.001 s"},
        {"eth_getLogs", R"([{"fromBlock":"0x0","toBlock":"latest"}])", 0,
         "eth_getLogs exceeded the work budget of 0 s; narrow the block range"},
    };
    for (const Case& c : cases) {
        handle->work_budget = std::chrono::milliseconds(c.budget_ms);
        const auto t0 = std::chrono::steady_clock::now();
        const GenericJson refused = call(handle, c.method, c.params);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The exact text also shows that no data field comes with this error.
        EXPECT_EQ(refused.dump(), std::string(R"({"code":-32005,"message":")") + c.message + "\"}") << c.method;
        std::printf("%s stopped by a %d ms budget after %.4f s\n", c.method, c.budget_ms, took);
        // With the normal budget back, the same request has to succeed, which shows that the
        // refusal left nothing behind.
        handle->work_budget = rpc::WORK_BUDGET;
        const GenericJson answered = call(handle, c.method, c.params);
        EXPECT_TRUE(answered.is_string() || answered.is_array()) << c.method << ": " << answered.dump();
        // Checked after a refused and an answered request, so both ways out must give back their
        // place in the count.
        EXPECT_EQ(handle->heavy.load(), 0u);
    }
}
