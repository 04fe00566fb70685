// The starkx pool against a registry and a verifier contract in the EVM subledger: statements
// registered and verified through the EVM, then the whole pool lifecycle in blocks from the
// activation at height 100, committed and replayed.
#include <gtest/gtest.h>

#include <map>

#include "../../kelvarin-core/tests/chain_fixture.hpp"
#include "../../kelvarin-core/tests/support/eth_signer.hpp"
#include "../../kelvarin-core/tests/support/starkx_statement.hpp"
#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/evm_contract.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/proposal.hpp"
#include "kelvarin_core/starkx.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_evm/engine.hpp"

using namespace kelvarin_core;
using evm_contract::Address;
using evm_contract::EvmBlockCtx;
using json::i128;
using json::Json;
using json::List;
using starkx::Bytes;
using starkx::Word;
using starkx::Words;
using starkx_test::w;
using starkx_test::wh;

namespace {

// A two-pass assembler: opcode names, "0x.." pushes with the fewest bytes, "@name" a jump
// destination and "&name" a two-byte push of its offset.
std::string assemble(const std::vector<std::string>& program) {
    // Holds just the opcodes the two contracts and their init code use; a name outside the table
    // makes at() throw while the program is assembled. JUMPDEST, PUSH1 to PUSH32 and the label
    // pushes are left out because the prefixes below emit them.
    static const std::map<std::string, uint8_t> ops = {
        {"STOP", 0x00},         {"ADD", 0x01},     {"SUB", 0x03},    {"EQ", 0x14},     {"SHL", 0x1b},
        {"SHR", 0x1c},          {"KECCAK256", 0x20}, {"CALLDATALOAD", 0x35}, {"CALLDATASIZE", 0x36},
        {"CALLDATACOPY", 0x37}, {"CODECOPY", 0x39}, {"MSTORE", 0x52},  {"SLOAD", 0x54},  {"SSTORE", 0x55},
        {"JUMPI", 0x57},        {"PUSH0", 0x5f},   {"DUP1", 0x80},   {"DUP2", 0x81},   {"DUP3", 0x82},
        {"RETURN", 0xf3},       {"REVERT", 0xfd},
    };
    // Labels may be used before they are defined, as "&register" is, so the first pass records
    // offsets and the second fills in the pushes.
    std::map<std::string, size_t> labels;
    Bytes code;
    std::vector<std::pair<size_t, std::string>> fixups;
    for (const auto& t : program) {
        if (t[0] == '@') {
            // The offset is taken before the 0x5b is emitted, so a jump lands on the JUMPDEST byte
            // itself, as the EVM requires.
            labels[t.substr(1)] = code.size();
            code.push_back(0x5b);
        } else if (t[0] == '&') {
            // PUSH2 with two zero bytes as a placeholder. The width is fixed, so filling it in
            // later moves no other offset.
            code.push_back(0x61);
            fixups.emplace_back(code.size(), t.substr(1));
            code.insert(code.end(), {0, 0});
        } else if (t.starts_with("0x")) {
            Bytes v = *hex::decode(t.substr(2));
            // PUSH1 is 0x60, so n bytes take opcode 0x5f + n: "0x405a6362" becomes 0x63 and four
            // bytes. A literal may hold at most 32 bytes, since 0x80 and up are the DUP opcodes.
            code.push_back(static_cast<uint8_t>(0x5f + v.size()));
            code.insert(code.end(), v.begin(), v.end());
        } else {
            code.push_back(ops.at(t));
        }
    }
    // Second pass: every label is known now, and offsets go in big-endian as the EVM reads them.
    // An undefined label throws here.
    for (const auto& [at, name] : fixups) {
        code[at] = static_cast<uint8_t>(labels.at(name) >> 8);
        code[at + 1] = static_cast<uint8_t>(labels.at(name));
    }
    return hex::encode(code);
}

// registerRegularMemoryPage: fact = keccak(arguments), stored as registered; answers
// [fact, 0, prod] with prod = keccak(fact). isValid(fact): the stored flag.
const std::string REGISTRY_CODE = assemble({
    "PUSH0", "CALLDATALOAD", "0xe0", "SHR",
    "DUP1", "0x405a6362", "EQ", "&register", "JUMPI",
    "DUP1", "0x6a938567", "EQ", "&valid", "JUMPI",
    "PUSH0", "PUSH0", "REVERT",
    "@register",
    "0x04", "CALLDATASIZE", "SUB", "DUP1", "0x04", "PUSH0", "CALLDATACOPY", "PUSH0", "KECCAK256",
    "0x01", "DUP2", "SSTORE",
    "DUP1", "PUSH0", "MSTORE", "0x20", "PUSH0", "KECCAK256", "0x40", "MSTORE",
    "PUSH0", "0x20", "MSTORE", "0x60", "PUSH0", "RETURN",
    "@valid",
    "0x04", "CALLDATALOAD", "SLOAD", "PUSH0", "MSTORE", "0x20", "PUSH0", "RETURN",
});

// verifyProofExternal: the proof holds when its first word is the keccak of the public input
// (the registry's prod included); otherwise it reverts.
const std::string VERIFIER_CODE = assemble({
    "0x44", "CALLDATALOAD", "0x04", "ADD",
    "DUP1", "CALLDATALOAD", "0x05", "SHL",
    "DUP1", "DUP3", "0x20", "ADD", "PUSH0", "CALLDATACOPY",
    "PUSH0", "KECCAK256",
    "0x24", "CALLDATALOAD", "0x24", "ADD", "CALLDATALOAD",
    "EQ", "&ok", "JUMPI",
    "PUSH0", "PUSH0", "REVERT",
    "@ok", "STOP",
});

// Returns the runtime that follows it.
std::string init_for(const std::string& runtime) {
    // Two hex digits per byte. The length is pushed as a single byte, so a runtime has to stay
    // under 256 bytes.
    const size_t n = runtime.size() / 2;
    // The prefix is exactly nine bytes (2 + 1 + 2 + 1 + 1 + 1 + 1), which is why CODECOPY reads
    // from 0x09; another instruction here would have to change that number. DUP1 keeps a second
    // copy of the length for RETURN. Jump offsets in the runtime stay valid because it is copied
    // to the start of the deployed code.
    return assemble({"0x" + hex::encode(Bytes{static_cast<uint8_t>(n)}), "DUP1", "0x09", "PUSH0", "CODECOPY", "PUSH0",
                     "RETURN"}) +
           runtime;
}

// Expects "0x" and 40 hex digits: the copy takes every decoded byte and does not check it against
// the size of Address.
Address address_of(const std::string& text) {
    Bytes b = *hex::decode(text.substr(2));
    Address a{};
    std::copy(b.begin(), b.end(), a.begin());
    return a;
}

// What the registry answers for a page, and a proof that the verifier accepts.
Word prod_of(const starkx_test::Statement& st, const Word& z, const Word& alpha) {
    // The registry hashes its calldata from byte 4 on, so the selector is dropped here too. The
    // second hash, over the 32-byte fact, mirrors how the contract forms prod.
    const Bytes call = starkx::enc_call_register(st.pairs, z, alpha, starkx::cairo_prime());
    const Word fact = evm::keccak256(std::span(call).subspan(4));
    return evm::keccak256(fact);
}

// Builds the only proof VERIFIER_CODE accepts. Word 21 of the public input must receive prod
// before hashing, because the contract hashes the input with prod in place. The second proof word
// is filler that the contract does not read.
Words proof_for(const starkx_test::Statement& st, const Word& z, const Word& alpha) {
    Words pi = st.public_input;
    pi[21] = prod_of(st, z, alpha);
    return {evm::keccak256(starkx_test::concat(pi)), w(0xabc)};
}

// z and alpha go into both the proof and the policy, since prod depends on them. Changing z alone
// gives the same outputs a different page fact, which the tests use to force a new registration.
// With good_proof false one bit of the first proof word is flipped, enough to fail the verifier's
// comparison.
Json statement_policy(size_t image, const Words& outputs, int k = 0, bool good_proof = true, uint64_t z = 5) {
    auto st = starkx_test::statement(image, outputs);
    Words proof = proof_for(st, w(z), w(6));
    if (!good_proof) proof[0][0] ^= 1;
    return starkx_test::policy(st, proof, {w(1), w(2)}, w(z), w(6), k);
}

const std::string REGISTRY = "0x" + std::string(40, 'd');
const std::string VERIFIER = "0x" + std::string(40, 'c');

// Installs code without a deployment: the address maps to a code hash and the hash to the code.
// Placing again at the same address repoints the hash and leaves the old code in the table.
void place(Json& s, const std::string& at, const std::string& code) {
    const std::string h = evm_contract::hex_b256(evm::keccak256(*hex::decode(code)));
    if (!s.get("evm_code_hash")) s.set("evm_code_hash", Json::object());
    if (!s.get("evm_codes")) s.set("evm_codes", Json::object());
    s.get_mut("evm_code_hash")->set(at, Json(h));
    s.get_mut("evm_codes")->set(h, Json("0x" + code));
}

// Both contracts are in place with no storage, so no page counts as registered yet.
Json contract_state() {
    Json s = Json::object();
    s.set("evm_mode", "evm-cancun-v1");
    place(s, REGISTRY, REGISTRY_CODE);
    place(s, VERIFIER, VERIFIER_CODE);
    return s;
}

// A transfer spending a note of the empty tree.
Words transfer_outputs() {
    // In order: 1 for a transfer (2 for a withdrawal), the tree root spent against, the nullifier,
    // the amount paid out, and two new commitments. A withdrawal puts the payee in the fifth word.
    return {w(1), *starkx::parse_word(Json(starkx::empty_tree_root())), w(3), w(0), w(4), w(5)};
}

// The engine is a base-class member, so it exists before SetUp builds a chain in StarkxChain and
// outlives that chain.
class StarkxEvm : public ::testing::Test {
protected:
    kelvarin_evm::ScopedEngine engine;
};

// Calls verify_statement directly on a bare state, with no pool record or transaction around it,
// so each failure can be tied to one contract.
TEST_F(StarkxEvm, StatementIsRegisteredOnceAndVerified) {
    Json s = contract_state();
    EvmBlockCtx ctx;
    ctx.number = 100;
    const Json policy = statement_policy(starkx::TRANSFER_IMAGE_WORDS, transfer_outputs());
    auto v = starkx::verify_statement(s, ctx, address_of(VERIFIER), address_of(REGISTRY),
                                      starkx::transfer_program_hash(), starkx::TRANSFER_IMAGE_WORDS, 6, policy);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->outputs, transfer_outputs());
    // 21000 is the base cost of an Ethereum transaction, so more than that means contract code ran
    // on top of it, here and in the verification.
    EXPECT_GT(v->register_gas, 21000u);
    EXPECT_GT(v->verify_gas, 21000u);
    // The page's fact is now registered in the registry's storage: a second check skips it.
    const Json* storage = s.get("evm_storage") ? s.get("evm_storage")->get(REGISTRY) : nullptr;
    // One slot exactly: the fact as key, with the flag 1.
    ASSERT_TRUE(storage && storage->as_object() && storage->as_object()->size() == 1u) << s.canonical().substr(0, 300);
    const std::string registered = s.canonical();
    auto again = starkx::verify_statement(s, ctx, address_of(VERIFIER), address_of(REGISTRY),
                                          starkx::transfer_program_hash(), starkx::TRANSFER_IMAGE_WORDS, 6, policy);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->register_gas, 0u);
    EXPECT_EQ(s.canonical(), registered);

    // A proof for other public input reverts in the verifier.
    const Json forged = statement_policy(starkx::TRANSFER_IMAGE_WORDS, transfer_outputs(), 0, false, 7);
    // A fresh state keeps this case apart from the page registered above. The flipped bit makes EQ
    // yield 0, so the verifier skips its jump and reaches REVERT.
    Json t = contract_state();
    EXPECT_EQ(starkx::verify_statement(t, ctx, address_of(VERIFIER), address_of(REGISTRY),
                                       starkx::transfer_program_hash(), starkx::TRANSFER_IMAGE_WORDS, 6, forged)
                  .error()
                  .message,
              "starkx proof verification failed");
    // A registry that refuses the dry run, and one whose code is missing (the EVM's own text).
    Json refusing = contract_state();
    // PUSH0 PUSH0 REVERT: every call to this address fails with empty return data, isValid
    // included.
    place(refusing, REGISTRY, "5f5ffd");
    EXPECT_EQ(starkx::verify_statement(refusing, ctx, address_of(VERIFIER), address_of(REGISTRY),
                                       starkx::transfer_program_hash(), starkx::TRANSFER_IMAGE_WORDS, 6, policy)
                  .error()
                  .message,
              "starkx page registration dry-run failed");
    Json broken = contract_state();
    // The code hashes stay behind, so the accounts still claim code that the table can no longer
    // supply.
    broken.get_mut("evm_codes")->as_object_mut()->clear();
    EXPECT_EQ(starkx::verify_statement(broken, ctx, address_of(VERIFIER), address_of(REGISTRY),
                                       starkx::transfer_program_hash(), starkx::TRANSFER_IMAGE_WORDS, 6, policy)
                  .error()
                  .message,
              "database: missing EVM code");
}

// Applies one transfer straight to a hand-built state, so the gas counter in the block context can
// be preset and read back.
TEST_F(StarkxEvm, StatementGasIsChargedToTheBlockContext) {
    Json s = contract_state();
    starkx::init_pool_x(s, "kelv1" + std::string(40, 'a'));
    // A reference into s, so the record is filled in before s gains another key. Setting the
    // fields by hand replaces a starkx_configure transaction.
    Json& rec = *s.get_mut("starkx_pool");
    rec.set("configured", true);
    rec.set("verifier", VERIFIER);
    rec.set("registry", REGISTRY);
    const std::string sender = "kelv1" + std::string(40, 'b');
    s.set("balances", Json(json::Object{{sender, Json(3)}}));
    Json tx = Json::object();
    tx.set("sender", sender);
    tx.set("recipient", sender);
    tx.set("kind", "starkx_transfer");
    tx.set("amount", 0);
    tx.set("nonce", 1);
    tx.set("policy", statement_policy(starkx::TRANSFER_IMAGE_WORDS, transfer_outputs()));

    EvmBlockCtx ctx;
    ctx.number = 101;
    // Registration and verification each cost over 21000, so a plain addition would wrap: 2^64 - 6
    // plus 21000 gives 20994. The sum must stop at the maximum instead.
    ctx.cumulative_gas_used = std::numeric_limits<uint64_t>::max() - 5;
    testing::internal::CaptureStderr();
    {
        // The inner scope ends the guard's life after this one call, before the captured text is
        // read.
        test_chain::EnvGuard trace("ZAVELO_STARKX_TRACE", "1");
        auto r = starkx::apply_starkx(s, tx, 101, &ctx);
        ASSERT_TRUE(r) << r.error().message;
    }
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(line.starts_with("starkx starkx_transfer applied register_gas=")) << line;
    EXPECT_NE(line.find(" verify_gas="), std::string::npos) << line;
    EXPECT_EQ(ctx.cumulative_gas_used, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(*s.get("starkx_pool")->get("nullifiers"), Json(List{Json(wh(3))}));

    // The gas stays charged when the outputs are refused afterwards (the nullifier is spent now),
    // while the state, the registration included, is left as it was.
    ctx.cumulative_gas_used = 0;
    // Taken after the first transfer, so it already holds nullifier 3 and the page for z = 5.
    const std::string before = s.canonical();
    tx.set("nonce", 2);
    // The same outputs, hence the same nullifier, but z = 9 makes a page the registry has not
    // seen. Registration therefore has to run again before the refusal.
    tx.set("policy", statement_policy(starkx::TRANSFER_IMAGE_WORDS, transfer_outputs(), 0, true, 9));
    EXPECT_EQ(starkx::apply_starkx(s, tx, 101, &ctx).error().message, "starkx nullifier already spent");
    EXPECT_GT(ctx.cumulative_gas_used, 0u);
    EXPECT_EQ(s.canonical(), before);
}

// ---- the pool's life on a chain ----

class StarkxChain : public StarkxEvm {
protected:
    test_chain::TestChain t;
    std::string admin;
    // The last nonce handed out. A test that signs a transaction and does not commit it must step
    // this back before signing the next one.
    i128 nonce = 0;

    // The funder also acts as the pool's administrator; its address is what the pool record is
    // compared with later.
    void SetUp() override {
        core::GenesisSettings settings;
        settings.evm_mode = "evm-cancun-v1";
        settings.tx_format = "slim-v2";
        t = test_chain::make(crypto::ED25519_DEMO, crypto::ED25519_DEMO, 4, settings);
        ASSERT_TRUE(t.chain.is_object());
        admin = core::text_of(t.funder, "address");
    }
    Json signed_tx(std::string_view kind, i128 amount, Json policy) {
        auto tx = core::create_signed_tx_v2(t.funder, admin, amount, ++nonce, kind, std::move(policy), std::nullopt,
                                            nullptr, true);
        // ASSERT needs a void function, so a failed signing is reported here and an empty Json is
        // returned.
        EXPECT_TRUE(tx) << tx.error().message;
        return tx ? *tx : Json();
    }
    void commit(const List& txs) {
        // Builds and finalizes a block on t.chain in one step. A failed ASSERT ends this helper,
        // not the test that called it.
        auto b = core::local_finalize(t.chain, txs, t.validators);
        ASSERT_TRUE(b) << b.error().message;
    }
    // The first block has height 1, so the length of the list is also the height of the last
    // block.
    size_t height() const { return t.chain.get("blocks")->as_list()->size(); }
    const Json& state() const { return *t.chain.get("state"); }
    // Dereferences without a check: usable only from height 100 on, once the pool exists.
    const Json& record() const { return *state().get("starkx_pool"); }
};

// Each stage builds on the state the previous one committed, so the order of the blocks matters.
// The verifier only compares a hash, so roots and commitments can be made-up numbers.
TEST_F(StarkxChain, ConfigureDepositSyncTransferWithdrawCommitAndReplay) {
    // Deploy the two contracts from an EVM account funded by the administrator.
    const Bytes sk = eth_test::key(0x51);
    commit({signed_tx("evm_fund", 500'000,
                      Json(json::Object{{"evm_address", Json(eth_test::address_of(sk))}}))});
    auto deploy = [&](const std::string& runtime, uint64_t n) {
        eth_test::Tx1559 d;
        d.nonce = eth_test::num(n);
        // An empty recipient makes this a contract creation, with the data run as init code.
        d.to = eth_test::str({});
        d.data = eth_test::str(*hex::decode(init_for(runtime)));
        d.value = eth_test::num(0);
        // Gas limit times maximum fee bounds what one deployment can cost: 120000 * 2 = 240000.
        d.gas_limit = eth_test::num(120000);
        d.max_fee = eth_test::num(2);
        d.priority = eth_test::num(1);
        // The envelope carries the Ethereum signature inside raw and uses the EVM account's own
        // nonce, so the fixture's nonce is untouched.
        Json e = Json::object();
        e.set("chain_id", "kelvarin-local-devnet-10");
        e.set("kind", "evm_raw_contract");
        e.set("raw", eth_test::hex0x(d.sign(sk)));
        return e;
    };
    const List deployments{deploy(REGISTRY_CODE, 0), deploy(VERIFIER_CODE, 1)};
    // A proposal is built first just to read the contract addresses from its receipts. Committing
    // the same list then gives the same addresses, because a created address depends only on
    // sender and nonce.
    auto p = core::proposal_with_receipts(t.chain, deployments);
    ASSERT_TRUE(p) << p.error().message;
    const std::string registry = *p->receipts.at(0).get("contract_address")->as_str();
    const std::string verifier = *p->receipts.at(1).get("contract_address")->as_str();
    commit(deployments);

    // Nothing exists before height 100.
    EXPECT_EQ(core::proposal_with_receipts(t.chain, {signed_tx("starkx_deposit", 5,
                                                               Json(json::Object{{"commitment", Json(wh(11))}}))})
                  .error()
                  .message,
              "starkx pool not initialized");
    // The refused deposit took nonce 2 without entering a block; stepping back lets the next
    // transaction use it. Two blocks exist so far, so the loop adds 97 empty ones and stops right
    // before the activation height.
    --nonce;
    while (height() < 99) commit({});
    EXPECT_FALSE(state().get("starkx_pool"));

    // Height 100 activates the pool before its transactions run.
    const Json config = Json(json::Object{{"registry", Json(registry)}, {"verifier", Json(verifier)}});
    // Braced lists are evaluated left to right, so the three calls take nonces 2, 3 and 4 in list
    // order. As arguments of an ordinary function call their order would not be fixed.
    commit({signed_tx("starkx_configure", 0, config),
            signed_tx("starkx_deposit", 100, Json(json::Object{{"commitment", Json(wh(11))}})),
            signed_tx("starkx_deposit", 50, Json(json::Object{{"commitment", Json(wh(12))}}))});
    ASSERT_EQ(height(), 100u);
    EXPECT_EQ(*record().get("admin"), Json(admin));
    EXPECT_EQ(*record().get("configured"), Json(true));
    EXPECT_EQ(*record().get("verifier"), Json(verifier));
    // 100 + 50 from the two deposits.
    EXPECT_EQ(starkx::balance_of(state(), starkx::pool_x_address()), 150);
    EXPECT_EQ(core::proposal_with_receipts(t.chain, {signed_tx("starkx_configure", 0, config)}).error().message,
              "starkx pool already configured");
    --nonce;

    // Sync both deposits into the tree.
    const Word empty = *starkx::parse_word(Json(starkx::empty_tree_root()));
    // Carries the two pending commitments, then the root the tree has now and the root it gets,
    // 0x501. Ten more words bring the outputs to sixteen.
    Words sync{w(2), w(11), w(12), w(0), empty, w(0x501)};
    for (uint64_t i = 0; i < 10; ++i) sync.push_back(w(0x600 + i));
    commit({signed_tx("starkx_sync", 0, statement_policy(starkx::SYNC_IMAGE_WORDS, sync, 2))});
    EXPECT_EQ(*record().get("leaf_count"), Json(2));
    EXPECT_EQ(*record().get("current_root"), Json(wh(0x501)));

    // A private transfer against the new root, then a withdrawal against the empty root.
    commit({signed_tx("starkx_transfer", 0, statement_policy(starkx::TRANSFER_IMAGE_WORDS,
                                                            {w(1), w(0x501), w(0x71), w(0), w(13), w(14)}))});
    // The address sits in the low 20 bytes of the word, with the first 12 left zero.
    Word payee = w(0);
    for (size_t i = 12; i < 32; ++i) payee[i] = 0x42;
    const std::string payee_address = "kelv1" + hex::encode(std::span(payee).subspan(12));
    // The empty root is no longer the current one, yet a statement against it is still accepted.
    // The amount of 60 leaves the pool: 150 - 60 = 90.
    commit({signed_tx("starkx_withdraw", 0, statement_policy(starkx::TRANSFER_IMAGE_WORDS,
                                                            {w(2), empty, w(0x72), w(60), payee, w(0)}))});
    EXPECT_EQ(starkx::balance_of(state(), payee_address), 60);
    EXPECT_EQ(starkx::balance_of(state(), starkx::pool_x_address()), 90);
    EXPECT_EQ(*record().get("total_shielded"), Json(90));
    // The withdrawal's last word is zero and adds no commitment, so the list ends with the
    // transfer's 13 and 14.
    EXPECT_EQ(*record().get("commitments"), Json(List{Json(wh(11)), Json(wh(12)), Json(wh(13)), Json(wh(14))}));
    EXPECT_EQ(*record().get("nullifiers"), Json(List{Json(wh(0x71)), Json(wh(0x72))}));
    // Seven by now: the funding, the configuration, two deposits, the sync, the transfer and the
    // withdrawal. The refused attempts were stepped back.
    EXPECT_EQ(*state().get("nonces")->get(admin), Json(nonce));
    // Sync, transfer and withdrawal have different outputs and so different facts, one slot each.
    // Configuring and depositing register nothing.
    EXPECT_EQ(state().get("evm_storage")->get(registry)->as_object()->size(), 3u);  // three pages registered
    // Deposits, the withdrawal and EVM funding move coins between accounts without creating or
    // destroying them.
    EXPECT_EQ(core::native_supply(state()), test_chain::SUPPLY);

    // A spent nullifier refuses the whole block.
    EXPECT_EQ(core::proposal_with_receipts(
                  t.chain, {signed_tx("starkx_withdraw", 0, statement_policy(starkx::TRANSFER_IMAGE_WORDS,
                                                                           {w(2), empty, w(0x71), w(1), payee, w(0)}))})
                  .error()
                  .message,
              "starkx nullifier already spent");

    // The refused proposals were not finalized, so the replay covers just the committed blocks,
    // from the deployments through the activation to the withdrawal.
    auto replay = core::verify_chain(t.chain);
    EXPECT_TRUE(replay) << replay.error().message;
}

}  // namespace
