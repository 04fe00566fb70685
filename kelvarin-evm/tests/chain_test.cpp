// The EVM on the chain: block context, state maps and write-back, the JSON state source,
// "evm_raw_contract"/"evm_raw_transfer" with the protocol's fees and receipts, protocol calls, and a
// deployment and a call signed by ethers, committed in blocks and replayed.
#include <gtest/gtest.h>

#include "../../kelvarin-core/tests/chain_fixture.hpp"
#include "../../kelvarin-core/tests/support/eth_signer.hpp"
#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/evm_contract.hpp"
#include "kelvarin_core/merkle.hpp"
#include "kelvarin_core/proposal.hpp"
#include "kelvarin_evm/engine.hpp"

using namespace kelvarin_core;
using namespace kelvarin_core::evm_contract;
using eth_test::num;
using eth_test::str;
using json::i128;
using json::Json;
using json::List;

namespace {

// Runtime: slot0 += 1, LOG1(word, topic = new value), return the new value.
const std::string RUNTIME = "5f54600101805f55805f5260205fa160205ff3";
// Init: slot1 = 41, then return the runtime.
const std::string INIT = "6029600155601380600e5f395ff3" + RUNTIME;
// Signs the transactions of the EvmChain tests, so the address derived from it is the sender whose
// balance and nonce those tests check.
const Bytes SK = eth_test::key(0x46);

Bytes unhex(std::string_view h) { return eth_test::unhex(h); }

// The copy takes its length from the text, so callers pass 40 hex digits after the prefix; shorter
// text would leave zero bytes at the end of the address.
Address address_of(const std::string& text) {
    Bytes b = unhex(text);
    Address a{};
    std::copy(b.begin(), b.end(), a.begin());
    return a;
}

// Builds the three members that dispatch accepts. The set is closed: the admission test adds a
// fourth member to this result and expects the envelope to be refused as malformed.
Json envelope(std::string_view kind, const Bytes& raw) {
    Json e = Json::object();
    e.set("chain_id", "kelvarin-local-devnet-10");
    e.set("kind", std::string(kind));
    e.set("raw", eth_test::hex0x(raw));
    return e;
}

// The smallest state that can run a contract transaction: the mode, one funded account and an
// empty fee pool. There is no nonce map, so a sender's first transaction must carry nonce 0, and
// the maps for code and storage appear when a write needs them or a test plants them.
Json evm_state(i128 balance, const std::string& who) {
    Json s = Json::object();
    s.set("evm_mode", "evm-cancun-v1");
    Json b = Json::object();
    b.set(who, Json(balance));
    s.set("evm_balances", std::move(b));
    s.set("fee_pool", Json(0));
    return s;
}

// Sets the height and leaves the rest at its defaults. No chain is needed, and receipts and
// cumulative gas start empty, so a test can read both as the work of its own dispatch calls.
EvmBlockCtx ctx_at(uint64_t number) {
    EvmBlockCtx c;
    c.number = number;
    return c;
}

// An empty `to` makes this a contract creation. At base fee 1 the price is min(2, 1 + 1) = 2,
// while admission reserves gas limit times max fee: 100000 * 2 = 200000 by default.
eth_test::Tx1559 creation(uint64_t nonce, uint64_t gas = 100000) {
    eth_test::Tx1559 t;
    t.nonce = num(nonce);
    t.to = str({});
    t.data = str(unhex(INIT));
    t.value = num(0);
    t.gas_limit = num(gas);
    t.max_fee = num(2);
    t.priority = num(1);
    return t;
}

// Uses the same fee fields as creation(), with empty call data and zero value. The default limit
// reserves 60000 * 2 = 120000 units, the figure the funds boundary in the admission test is built
// on.
eth_test::Tx1559 call(const std::string& to, uint64_t nonce, uint64_t gas = 60000) {
    eth_test::Tx1559 t;
    t.nonce = num(nonce);
    t.to = str(unhex(to));
    t.data = str({});
    t.value = num(0);
    t.gas_limit = num(gas);
    t.max_fee = num(2);
    t.priority = num(1);
    return t;
}

// Tests that execute EVM code use this fixture so that an engine exists for their whole run; the
// plain TEST cases on context, maps and source need none. The end-to-end test unregisters the
// engine by hand as its last step.
class EvmChain : public ::testing::Test {
protected:
    kelvarin_evm::ScopedEngine engine;
    const std::string me = eth_test::address_of(SK);
};

// ---- block context ----

Json chain_with(size_t blocks, std::function<std::string(size_t)> hash_of) {
    // Holds just the hashes that from_chain reads here. The genesis is height 0 and the list
    // starts at height 1, so hash_of receives the real block height and not a list index.
    Json chain = Json::object();
    Json genesis = Json::object();
    genesis.set("hash", std::string(64, 'a'));
    chain.set("genesis", std::move(genesis));
    Json list = Json::list();
    for (size_t i = 1; i <= blocks; ++i) {
        Json b = Json::object();
        b.set("hash", hash_of(i));
        list.as_list_mut()->push_back(std::move(b));
    }
    chain.set("blocks", std::move(list));
    return chain;
}

// Pads the decimal height to 64 characters. Decimal digits are also valid hex, so the text parses
// as a hash, and different heights give different hashes: 300 becomes 61 zeros followed by 300.
std::string hash_text(size_t i) {
    std::string h = std::to_string(i);
    return std::string(64 - h.size(), '0') + h;
}

TEST(EvmBlockContext, HeightsHashesAndDerivedValues) {
    auto empty = EvmBlockCtx::from_chain(chain_with(0, hash_text));
    ASSERT_TRUE(empty);
    // The context describes the block about to be built, not the last one committed, so a chain
    // holding just its genesis gives number 1 and one known hash.
    EXPECT_EQ(empty->number, 1u);
    EXPECT_EQ(empty->block_hashes.size(), 1u);
    EXPECT_EQ(empty->parent_hash, *hash32(std::string(64, 'a')));
    // The timestamp comes from the height and not from a clock, which keeps replay deterministic:
    // 1767225600 + 1 for block 1. The protocol call test reads 1767225600 + 7 at height 7.
    EXPECT_EQ(empty->block_context().timestamp, 1767225601u);
    EXPECT_EQ(empty->block_context().basefee, 1u);
    EXPECT_EQ(empty->block_context().chain_id, 913702u);

    auto long_chain = EvmBlockCtx::from_chain(chain_with(300, hash_text));
    ASSERT_TRUE(long_chain);
    EXPECT_EQ(long_chain->number, 301u);
    // The window covers the 256 heights before the new block. For block 301 that is 301 - 256 = 45
    // up to 300, so the genesis has dropped out.
    EXPECT_EQ(long_chain->block_hashes.size(), 256u);
    EXPECT_EQ(long_chain->block_hashes.begin()->first, 45u);
    EXPECT_EQ(long_chain->block_hashes.rbegin()->first, 300u);
    // The edge of the window: the next block is 256, and 256 - 256 = 0 means the genesis hash is
    // still held, together with blocks 1 to 255.
    auto c255 = EvmBlockCtx::from_chain(chain_with(255, hash_text));
    EXPECT_EQ(c255->block_hashes.begin()->first, 0u);
    EXPECT_EQ(c255->block_hashes.size(), 256u);

    // A bad hash older than the window does not matter; one inside it does.
    auto old_bad = EvmBlockCtx::from_chain(chain_with(300, [](size_t i) { return i == 10 ? "zz" : hash_text(i); }));
    EXPECT_TRUE(old_bad);
    // Height 100 lies between 45 and 300, so its hash has to be parsed and the whole context
    // fails. Height 10 above is outside that range.
    auto new_bad = EvmBlockCtx::from_chain(chain_with(300, [](size_t i) { return i == 100 ? "zz" : hash_text(i); }));
    ASSERT_FALSE(new_bad);
    EXPECT_EQ(new_bad.error().message, "malformed block hash");

    // Two contexts of one chain agree byte for byte; the coinbase is a constant.
    EXPECT_EQ(long_chain->prevrandao(), EvmBlockCtx::from_chain(chain_with(300, hash_text))->prevrandao());
    EXPECT_NE(long_chain->prevrandao(), empty->prevrandao());
    // Skipping 12 of the 32 digest bytes leaves the last 20, the same cut Ethereum uses to make an
    // address from a public key hash. The span points into a temporary digest, which lives until
    // the end of this full expression.
    EXPECT_EQ(hex_addr(coinbase()),
              eth_test::hex0x(std::span<const uint8_t>(evm::keccak256(crypto::as_bytes("ZAVELO/EVM/COINBASE/V1")).data() + 12, 20)));
    EXPECT_FALSE(hash32(""));
    EXPECT_TRUE(hash32(std::string(64, 'F')));
    // This text is 64 characters long, so a length check alone would let it through; it is refused
    // because x is not a hex digit. Upper-case digits are accepted, as the line before shows.
    EXPECT_FALSE(hash32("0x" + std::string(62, 'a')));
}

// A state without the member has the EVM switched off, which is an ordinary false. A member that
// is present with anything but the exact mode text is an error, so a misspelt mode cannot pass for
// a disabled one.
TEST(EvmBlockContext, ModeSwitch) {
    Json s = Json::object();
    EXPECT_FALSE(*evm_enabled(s));
    s.set("evm_mode", "evm-cancun-v1");
    EXPECT_TRUE(*evm_enabled(s));
    // The last value is null: a member set to null counts as present and is refused, unlike a
    // missing one.
    for (Json bad : {Json("evm-cancun-v2"), Json("EVM-CANCUN-V1"), Json(1), Json()}) {
        s.set("evm_mode", bad);
        EXPECT_EQ(evm_enabled(s).error().message, "unknown evm mode");
    }
}

// ---- state maps ----

TEST(EvmStateMaps, WriteBackRules) {
    const Address a = address_of("0x" + std::string(38, '0') + "0a");
    const std::string at = hex_addr(a);
    // Even a change with nothing in it creates the four account maps, so the shape of the state
    // does not depend on which fields changed. The code map is the exception and appears once
    // there is code to store.
    kelvarin_evm::AccountChange empty;
    Json bare = Json::object();
    ASSERT_TRUE(write_back(bare, a, empty, 0));
    for (const char* m : {"evm_balances", "evm_nonces", "evm_code_hash", "evm_storage"})
        EXPECT_EQ(*bare.get(m), Json::object()) << m;
    EXPECT_FALSE(bare.get("evm_codes"));

    // A contract with storage; a second with the same code shares the code entry.
    kelvarin_evm::AccountChange c;
    c.nonce = 1;
    c.code = {0x60, 0x00};
    c.code_hash = evm::keccak256(c.code);
    c.storage[U256::from_u64(1)] = U256::from_u64(5);
    // Writing zero deletes a slot. Slot 2 therefore leaves no entry, and the size check below
    // finds slot 1 alone.
    c.storage[U256::from_u64(2)] = U256{};
    Json s = Json::object();
    ASSERT_TRUE(write_back(s, a, c, 0));
    EXPECT_EQ(*s.get("evm_balances")->get(at), Json(0));  // kept: the account has a nonce and code
    const std::string slot1 = "0x" + std::string(63, '0') + "1";
    EXPECT_EQ(*s.get("evm_storage")->get(at)->get(slot1), Json("0x" + std::string(63, '0') + "5"));
    EXPECT_EQ(s.get("evm_storage")->get(at)->as_object()->size(), 1u);
    const Address b = address_of("0x" + std::string(38, '0') + "0b");
    // Codes are keyed by their hash, so the second account adds its own code hash entry but no
    // second copy of the bytes.
    ASSERT_TRUE(write_back(s, b, c, 3));
    EXPECT_EQ(s.get("evm_codes")->as_object()->size(), 1u);

    // Clearing the last slot removes the account's storage entry; destroying keeps the code.
    kelvarin_evm::AccountChange cleared = c;
    // Replaces the storage writes with a single zero for slot 1, the one slot still held. An empty
    // object left behind would make two equal states differ in their canonical text.
    cleared.storage = {{U256::from_u64(1), U256{}}};
    ASSERT_TRUE(write_back(s, a, cleared, 0));
    EXPECT_FALSE(s.get("evm_storage")->get(at));
    kelvarin_evm::AccountChange gone = c;
    // Destroying account b drops its code hash entry. The shared bytes have to stay, because
    // account a still refers to them by the same hash.
    gone.destroyed = true;
    ASSERT_TRUE(write_back(s, b, gone, 0));
    EXPECT_FALSE(s.get("evm_code_hash")->get(hex_addr(b)));
    EXPECT_EQ(s.get("evm_codes")->as_object()->size(), 1u);

    // A created account ends with exactly its own writes.
    s.get_mut("evm_storage")->set(at, Json(json::Object{{"0x" + std::string(64, '7'), Json("0x01")}}));
    kelvarin_evm::AccountChange fresh = c;
    fresh.created = true;
    ASSERT_TRUE(write_back(s, a, fresh, 0));
    EXPECT_EQ(s.get("evm_storage")->get(at)->as_object()->size(), 1u);

    // A fresh recipient: balance entry, no nonce entry.
    kelvarin_evm::AccountChange paid;
    paid.balance = U256::from_u64(9);
    const Address r = address_of("0x" + std::string(38, '0') + "0c");
    ASSERT_TRUE(write_back(s, r, paid, 9));
    EXPECT_EQ(*s.get("evm_balances")->get(hex_addr(r)), Json(9));
    EXPECT_FALSE(s.get("evm_nonces")->get(hex_addr(r)));

    // A storage entry that is not an object is refused before anything is written.
    s.get_mut("evm_storage")->set(at, Json(5));
    const std::string before = s.canonical();
    EXPECT_EQ(check_writable(s, {{a, c}}).error().message, "malformed EVM storage");
    EXPECT_EQ(s.canonical(), before);
    // An EVM word can hold values outside the range of a protocol amount, so the conversion
    // reports an error instead of cutting the value down.
    EXPECT_EQ(u256_to_amount(kelvarin_evm::U256{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0x80}})
                  .error()
                  .message,
              "EVM balance exceeds protocol bounds");
}

// ---- state source ----

TEST(EvmJsonSource, ReadsAndRefusesMalformedEntries) {
    const Address a = address_of("0x" + std::string(38, '0') + "0a");
    const std::string at = hex_addr(a);
    const std::map<uint64_t, Hash> hashes;
    const Bytes code = {0x60, 0x01};
    const std::string good_hash = hex_b256(evm::keccak256(code));
    // Every case edits an empty state, loads the same account and reduces the result to one text,
    // so absence, presence and the exact fault can be compared in the same way. A zero balance
    // counts as absence, and so does a balance stored as text, while a negative one is a fault.
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        std::string expected;  // "none", "exists", or the fault
    } cases[] = {
        {"zero entries", [&](Json& s) { s.set("evm_balances", Json(json::Object{{at, Json(0)}})); }, "none"},
        {"balance 1", [&](Json& s) { s.set("evm_balances", Json(json::Object{{at, Json(1)}})); }, "exists"},
        {"balance as text", [&](Json& s) { s.set("evm_balances", Json(json::Object{{at, Json("5")}})); }, "none"},
        {"negative balance", [&](Json& s) { s.set("evm_balances", Json(json::Object{{at, Json(-1)}})); },
         "malformed EVM account"},
        {"nonce 2^64", [&](Json& s) { s.set("evm_nonces", Json(json::Object{{at, Json(i128(1) << 64)}})); },
         "malformed EVM account"},
        {"nonce 2^64-1",
         [&](Json& s) { s.set("evm_nonces", Json(json::Object{{at, Json((i128(1) << 64) - 1)}})); }, "exists"},
        {"code", [&](Json& s) {
             // Code is found in two steps: the address gives a hash, and the hash gives the bytes.
             // The bytes are hashed again on reading, so both entries must agree for the account
             // to load.
             s.set("evm_code_hash", Json(json::Object{{at, Json(good_hash)}}));
             s.set("evm_codes", Json(json::Object{{good_hash, Json("0x6001")}}));
         }, "exists"},
        {"code in upper case digits", [&](Json& s) {
             // The upper-case digits do decode. The case fails because the bytes are 60 ab and not
             // 60 01, which is why the fault is a hash mismatch rather than malformed code.
             s.set("evm_code_hash", Json(json::Object{{at, Json(good_hash)}}));
             s.set("evm_codes", Json(json::Object{{good_hash, Json("0x60AB")}}));
         }, "EVM code hash mismatch"},
        {"missing code", [&](Json& s) { s.set("evm_code_hash", Json(json::Object{{at, Json(good_hash)}})); },
         "missing EVM code"},
        {"code without 0x", [&](Json& s) {
             // The digits are the right code, but without the prefix they are refused as malformed
             // before any hash is compared.
             s.set("evm_code_hash", Json(json::Object{{at, Json(good_hash)}}));
             s.set("evm_codes", Json(json::Object{{good_hash, Json("6001")}}));
         }, "malformed EVM code"},
        {"upper-case hash key", [&](Json& s) {
             // Upper-casing also turns the prefix into 0X, so the x is put back. Both maps then
             // share one spelling, the lookup succeeds and the bytes are correct; the mismatch
             // shows that the hash is compared as lower-case text.
             std::string upper = good_hash;
             for (auto& ch : upper) ch = char(std::toupper(ch));
             upper[1] = 'x';
             s.set("evm_code_hash", Json(json::Object{{at, Json(upper)}}));
             s.set("evm_codes", Json(json::Object{{upper, Json("0x6001")}}));
         }, "EVM code hash mismatch"},
    };
    for (const auto& c : cases) {
        Json s = Json::object();
        c.edit(s);
        JsonSource src(s, hashes);
        auto r = src.account(a);
        // Two levels of result: an error means the state is damaged, while a value that holds no
        // account means the address is simply unused.
        const std::string got = !r ? r.error().message : (*r ? "exists" : "none");
        EXPECT_EQ(got, c.expected) << c.name;
    }

    Json s = Json::object();
    const std::string slot = hex_u256(U256::from_u64(1));
    s.set("evm_storage", Json(json::Object{{at, Json(json::Object{{slot, Json("0x" + std::string(63, '0') + "7")}})}}));
    JsonSource src(s, hashes);
    EXPECT_EQ(*src.storage(a, U256::from_u64(1)), U256::from_u64(7));
    // A slot with no entry reads as zero, the counterpart of write_back deleting slots whose new
    // value is zero.
    EXPECT_EQ(*src.storage(a, U256::from_u64(2)), U256{});
    // Creation collisions ask whether any slot is held; other addresses hold none.
    EXPECT_TRUE(*src.has_storage(a));
    EXPECT_FALSE(*src.has_storage(address_of("0x" + std::string(38, '0') + "0b")));
    EXPECT_FALSE(*JsonSource(Json::object(), hashes).has_storage(a));
    // Stored words need the prefix and exactly 64 digits. The first value is one digit short and
    // the second lacks the prefix; both would be zero as numbers, yet neither is read as an empty
    // slot. A number in place of text gives the storage fault instead.
    for (auto [value, fault] : {std::pair{Json("0x" + std::string(63, '0')), "malformed EVM word"},
                                std::pair{Json(std::string(64, '0')), "malformed EVM word"},
                                std::pair{Json(5), "malformed EVM storage"}}) {
        s.get_mut("evm_storage")->get_mut(at)->set(slot, value);
        JsonSource bad(s, hashes);
        EXPECT_EQ(bad.storage(a, U256::from_u64(1)).error().message, fault);
    }
}

// ---- contract transactions ----

TEST_F(EvmChain, ContractAdmissionFailures) {
    // Shared by all the refusals below and never modified: each case works on a copy, so a
    // leftover change from one case cannot hide a fault in the next.
    const Json state = evm_state(1'000'000, me);
    struct Case {
        const char* name;
        Json tx;
        // Gas already used by earlier transactions in the block. The block gas case starts at
        // 29'900'001, and the 100000 limit of creation(0) takes the sum to 30'000'001.
        uint64_t cumulative;
        std::string error;
    };
    eth_test::Tx1559 big = creation(0);
    // This is 2^24 + 1. At max fee 2 the reserve would also be far above the balance of 1'000'000,
    // so the expected message shows that the cap is checked before the funds.
    big.gas_limit = num(16777217);
    eth_test::Tx1559 zero_fee = creation(0);
    zero_fee.max_fee = num(0);
    // The priority fee is lowered as well, so that it does not exceed the max fee and the base fee
    // of 1 is the reason for the refusal.
    zero_fee.priority = num(0);
    eth_test::Tx1559 zero_to = call("0x" + std::string(40, '0'), 0);
    eth_test::Tx1559 rich = call("0x" + std::string(40, '5'), 0);
    rich.value = num(1'000'000 - 120'000 + 1);  // value + 60000 gas * 2 is one more than the balance
    eth_test::Tx1559 exact = rich;
    // One unit less than the refused value: 880'000 + 120'000 is the whole balance. It is
    // dispatched after the loop and must be accepted, which fixes the comparison as allowing
    // equality.
    exact.value = num(1'000'000 - 120'000);
    Json upper = envelope("evm_raw_contract", creation(0).sign(SK));
    std::string raw = *upper.get("raw")->as_str();
    // Starts at 2 to keep the 0x prefix. The bytes and the signature are unchanged, so the refusal
    // shows that one transaction has a single accepted spelling.
    for (size_t i = 2; i < raw.size(); ++i) raw[i] = char(std::toupper(raw[i]));
    upper.set("raw", raw);
    Json extra = envelope("evm_raw_contract", creation(0).sign(SK));
    extra.set("more", 1);
    Case cases[] = {
        {"per-tx cap", envelope("evm_raw_contract", big.sign(SK)), 0, "EVM gas limit exceeds per-tx cap"},
        {"block gas", envelope("evm_raw_contract", creation(0).sign(SK)), 29'900'001, "EVM block gas limit exceeded"},
        {"fee cap", envelope("evm_raw_contract", zero_fee.sign(SK)), 0, "fee cap below base fee"},
        {"nonce", envelope("evm_raw_contract", creation(1).sign(SK)), 0, "EVM nonce mismatch/replay"},
        {"zero target", envelope("evm_raw_contract", zero_to.sign(SK)), 0,
         "zero address call target forbidden in research subledger"},
        {"funds", envelope("evm_raw_contract", rich.sign(SK)), 0,
         "insufficient EVM subledger funds for value + gas_limit*max_fee"},
        {"upper-case raw", upper, 0, "EVM signature/encoding rejected"},
        {"fourth member", extra, 0, "malformed EVM consensus envelope"},
        {"legacy chain id 1", envelope("evm_raw_contract", eth_test::sign_legacy({num(0), num(1), num(21000),
                                                                                   str(Bytes(20, 1)), num(0), str({})},
                                                                                  1, SK)),
         0, "EVM signature/encoding rejected: wrong chain id (replay protection)"},
    };
    for (auto& c : cases) {
        Json s = state;
        EvmBlockCtx ctx = ctx_at(5);
        ctx.cumulative_gas_used = c.cumulative;
        auto r = dispatch(s, c.tx, &ctx, 5);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
        // A transaction refused at admission costs nothing: no nonce, fee or receipt. This differs
        // from a reverted call, which the next test shows being charged.
        EXPECT_EQ(s, state) << c.name;
        EXPECT_TRUE(ctx.receipts.empty()) << c.name;
    }
    Json s = state;
    EvmBlockCtx ctx = ctx_at(5);
    EXPECT_TRUE(dispatch(s, envelope("evm_raw_contract", exact.sign(SK)), &ctx, 5));
    // Outside block building a contract transaction has no context.
    Json t = state;
    EXPECT_EQ(dispatch(t, envelope("evm_raw_contract", creation(0).sign(SK)), nullptr, 5).error().message,
              "evm_raw_contract requires an EVM block context");
    Json other = state;
    // The mode is checked even for a well-formed transaction, and an unknown one is an error
    // rather than a skip.
    other.set("evm_mode", "evm-cancun-v2");
    EXPECT_EQ(dispatch(other, envelope("evm_raw_contract", creation(0).sign(SK)), &ctx, 5).error().message,
              "unknown evm mode");
    Json off = Json::object();
    // Here the result holds a value, and that value is false: with no mode in the state, dispatch
    // leaves the transaction unhandled and reports no error.
    EXPECT_FALSE(*dispatch(off, envelope("evm_raw_contract", creation(0).sign(SK)), &ctx, 5));
}

TEST_F(EvmChain, FeesScaleFromHeight171AndRevertsAreCharged) {
    // A call to an account with no code uses exactly 21000 gas at price min(2, 1 + 1) = 2.
    for (auto [height, fee] : {std::pair<uint64_t, i128>{170, 42000}, {171, 1}}) {
        // At height 170 the fee is 21000 * 2 = 42000; from 171 the same gas costs 1 unit. The call
        // carries no value, so the fee is the sender's whole loss and the fee pool's whole gain.
        Json s = evm_state(1'000'000, me);
        EvmBlockCtx ctx = ctx_at(height);
        ASSERT_TRUE(dispatch(s, envelope("evm_raw_contract", call("0x" + std::string(40, '5'), 0).sign(SK)), &ctx,
                             i128(height)));
        const Json& r = ctx.receipts.at(0);
        EXPECT_EQ(*r.get("fee"), Json(fee)) << height;
        EXPECT_EQ(*r.get("gas_used"), Json(21000));
        // Integer division: 42000 / 21000 = 2 before the change, and 1 / 21000 = 0 after it. The
        // reported price is thus derived from the scaled fee, while gas_used stays 21000.
        EXPECT_EQ(*r.get("effective_gas_price"), Json(fee / 21000));
        EXPECT_EQ(*s.get("fee_pool"), Json(fee));
        EXPECT_EQ(*s.get("evm_balances")->get(me), Json(1'000'000 - fee));
        EXPECT_EQ(*s.get("evm_nonces")->get(me), Json(1));
        EXPECT_EQ(*r.get("to"), Json("0x" + std::string(40, '5')));
        EXPECT_EQ(*r.get("contract_address"), Json());
    }
    // A reverting contract: nonce raised, fee charged, status 0, no logs.
    Json s = evm_state(1'000'000, me);
    const std::string target = "0x" + std::string(40, '7');
    // The code is PUSH1 0, PUSH1 0, REVERT: it reverts with empty data. The code is planted
    // straight into the state, so no deployment affects the nonce or the gas count.
    const std::string h = hex_b256(evm::keccak256(unhex("60006000fd")));
    s.set("evm_code_hash", Json(json::Object{{target, Json(h)}}));
    s.set("evm_codes", Json(json::Object{{h, Json("0x60006000fd")}}));
    EvmBlockCtx ctx = ctx_at(3);
    ASSERT_TRUE(dispatch(s, envelope("evm_raw_contract", call(target, 0).sign(SK)), &ctx, 3));
    const Json& r = ctx.receipts.at(0);
    EXPECT_EQ(*r.get("status"), Json(0));
    // 21000 base gas plus 3 for each of the two pushes; REVERT adds nothing for empty data. At
    // price 2 that makes the fee 42012.
    EXPECT_EQ(*r.get("gas_used"), Json(21006));
    EXPECT_EQ(*r.get("fee"), Json(42012));
    EXPECT_EQ(*s.get("evm_nonces")->get(me), Json(1));
    EXPECT_EQ(*r.get("logs"), Json::list());
    // The block total grows by the gas used, not by the 60000 limit, so unused gas stays available
    // to later transactions.
    EXPECT_EQ(ctx.cumulative_gas_used, 21006u);
}

TEST_F(EvmChain, TransfersWithContextAreReceiptedAndMayNotTargetContracts) {
    Json s = evm_state(1'000'000, me);
    eth_test::Tx1559 t;  // 1000 to 0x35.., priority 3, max fee 10
    EvmBlockCtx ctx = ctx_at(2);
    ASSERT_TRUE(dispatch(s, envelope("evm_raw_transfer", t.sign(SK)), &ctx, 2));
    ASSERT_EQ(ctx.receipts.size(), 1u);
    // The price is min(10, 1 + 3) = 4 at base fee 1, and 21000 * 4 = 84000. Height 2 is below 171,
    // so the fee is not scaled.
    EXPECT_EQ(*ctx.receipts[0].get("fee"), Json(84000));
    EXPECT_EQ(*ctx.receipts[0].get("cumulative_gas_used"), Json(21000));
    EXPECT_EQ(*ctx.receipts[0].get("kind"), Json("evm_raw_transfer"));
    // Without a context the transfer applies and leaves no receipt.
    eth_test::Tx1559 second;
    second.nonce = num(1);
    // Passing no context is allowed for a transfer, since it runs no code that could read the
    // block; a contract transaction is refused in the same position.
    ASSERT_TRUE(dispatch(s, envelope("evm_raw_transfer", second.sign(SK)), nullptr, 2));
    // To an address with a code hash entry: refused.
    s.set("evm_code_hash", Json(json::Object{{"0x" + std::string(40, '5'), Json("0x00")}}));
    eth_test::Tx1559 to_contract;
    to_contract.nonce = num(2);
    to_contract.to = eth_test::addr(0x55);
    const Json before = s;
    EXPECT_EQ(dispatch(s, envelope("evm_raw_transfer", to_contract.sign(SK)), &ctx, 2).error().message,
              "evm_raw_transfer to a contract account; use evm_raw_contract");
    EXPECT_EQ(s, before);
}

// ---- protocol calls ----

TEST_F(EvmChain, ProtocolCallsReadEstimateAndWrite) {
    // The sender has no balance and the caller used below is not in the state at all, so these
    // calls must work without charging anyone for gas.
    Json s = evm_state(0, me);
    const std::string counter = "0x" + std::string(40, 'c');
    const std::string h = hex_b256(evm::keccak256(unhex(RUNTIME)));
    s.set("evm_code_hash", Json(json::Object{{counter, Json(h)}}));
    s.set("evm_codes", Json(json::Object{{h, Json("0x" + RUNTIME)}}));
    // Reads the environment: CHAINID, TIMESTAMP, BASEFEE, GASPRICE packed in four words.
    const std::string env = "0x" + std::string(40, 'e');
    // Stores the four values at offsets 0, 32, 64 and 96 and returns 128 bytes. In the hex text,
    // word n therefore ends at character 2 + 64 * n.
    const std::string env_code = "4660005242602052486040523a60605260806000f3";
    const std::string he = hex_b256(evm::keccak256(unhex(env_code)));
    s.get_mut("evm_code_hash")->set(env, Json(he));
    s.get_mut("evm_codes")->set(he, Json("0x" + env_code));
    const EvmBlockCtx ctx = ctx_at(7);
    const Address caller = address_of("0x" + std::string(40, '1'));  // unknown to the state

    const std::string before = s.canonical();
    auto r = call_readonly(s, ctx, caller, address_of(env), {}, U256{}, 100000);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->success);
    const std::string out = eth_test::hex0x(r->output);
    // The low three bytes of the first word: 0x0df126 is 913702, the chain id.
    EXPECT_EQ(out.substr(2 + 64 - 6, 6), "0df126");
    EXPECT_EQ(out.substr(2 + 128 - 8, 8), "6955b907");  // 7 + 1767225600
    // Base fee and gas price both read as zero in a protocol call, although a block context
    // normally gives a base fee of 1. A caller without funds can then pass the fee checks.
    EXPECT_EQ(out.substr(2 + 128, 128), std::string(128, '0'));
    auto c = call_readonly(s, ctx, caller, address_of(counter), {}, U256{}, 100000);
    ASSERT_TRUE(c);
    // The counter really runs and returns 0 + 1, yet its storage write is dropped, as the
    // unchanged canonical text confirms.
    EXPECT_EQ(c->output.back(), 1);
    EXPECT_EQ(s.canonical(), before);

    // The estimate is the least gas that succeeds.
    auto est = estimate_gas(s, ctx, caller, address_of(counter), {}, U256{}, 1'000'000);
    ASSERT_TRUE(est) << est.error().message;
    // Testing the estimate and the value one below it proves it is the minimum, which a successful
    // run alone would not.
    EXPECT_TRUE(call_readonly(s, ctx, caller, address_of(counter), {}, U256{}, *est)->success);
    EXPECT_FALSE(call_readonly(s, ctx, caller, address_of(counter), {}, U256{}, *est - 1)->success);
    const Address plain = address_of("0x" + std::string(40, '4'));
    // The last argument is an upper bound. A bound equal to the need still succeeds, and a
    // generous one does not raise the answer.
    EXPECT_EQ(*estimate_gas(s, ctx, caller, plain, {}, U256{}, 21000), 21000u);
    EXPECT_EQ(*estimate_gas(s, ctx, caller, plain, {}, U256{}, 500000), 21000u);
    // With a bound below what the counter needs there is nothing to find, so the failure of the
    // run at the bound is reported. Setting a fresh slot alone costs 20000 on top of the 21000
    // base.
    EXPECT_EQ(estimate_gas(s, ctx, caller, address_of(counter), {}, U256{}, 30000).error().message,
              "execution failed: OutOfGas(Basic)");

    // Internal calls keep their changes; a failing one writes nothing.
    auto in = internal_call(s, ctx, caller, address_of(counter), {}, 100000);
    ASSERT_TRUE(in) << in.error().message;
    // The slot holds 1 and not more, so the read-only calls and the estimate above left no trace
    // and this is the first increment to be kept.
    EXPECT_EQ(*s.get("evm_storage")->get(counter)->get(hex_u256(U256::from_u64(0))),
              Json(hex_u256(U256::from_u64(1))));
    const std::string reverter = "0x" + std::string(40, 'd');
    const std::string hr = hex_b256(evm::keccak256(unhex("60006000fd")));
    s.get_mut("evm_code_hash")->set(reverter, Json(hr));
    s.get_mut("evm_codes")->set(hr, Json("0x60006000fd"));
    // Taken after the counter's write and after the reverting code is planted, so the comparison
    // covers just the failed internal call.
    const std::string mid = s.canonical();
    EXPECT_EQ(internal_call(s, ctx, caller, address_of(reverter), {}, 100000).error().message,
              "internal EVM call did not succeed");
    EXPECT_EQ(s.canonical(), mid);
    // A revert is reported apart from running out of gas and carries the returned data; this code
    // returns none, hence the bare 0x.
    EXPECT_EQ(estimate_gas(s, ctx, caller, address_of(reverter), {}, U256{}, 100000).error().message,
              "execution reverted: 0x");
}

// ---- on the chain, end to end ----

TEST_F(EvmChain, DeploymentAndCallSignedByEthersCommitAndReplay) {
    core::GenesisSettings settings;
    settings.evm_mode = "evm-cancun-v1";
    settings.tx_format = "slim-v2";
    auto t = test_chain::make(crypto::ED25519_DEMO, crypto::ED25519_DEMO, 4, settings);
    ASSERT_TRUE(t.chain.is_object());
    const std::string funder = core::text_of(t.funder, "address");
    // Moves 500'000 native units to the EVM address. It has to be committed first, because the
    // deployment's reserve of 100000 * 2 is checked against that balance.
    auto fund = core::create_signed_tx_v2(t.funder, funder, 500'000, 1, "evm_fund",
                                          Json(json::Object{{"evm_address", Json(me)}}), std::nullopt, nullptr, true);
    ASSERT_TRUE(fund) << fund.error().message;
    auto b1 = core::local_finalize(t.chain, {*fund}, t.validators);
    ASSERT_TRUE(b1) << b1.error().message;

    // ethers signs the deployment and the call.
    const std::string sk_hex = eth_test::hex0x(SK);
    auto fields = [](uint64_t nonce, Json to, uint64_t gas, const std::string& data) {
        Json f = Json::object();
        f.set("type", 2);
        f.set("chainId", 913702);
        f.set("nonce", Json(static_cast<unsigned long long>(nonce)));
        f.set("maxPriorityFeePerGas", 1);
        f.set("maxFeePerGas", 2);
        f.set("gasLimit", Json(static_cast<unsigned long long>(gas)));
        // Leaving the field out is what makes ethers sign a creation; the call later passes the
        // contract address here.
        if (!to.is_null()) f.set("to", to);
        f.set("value", 0);
        f.set("data", data);
        return f;
    };
    Json deploy_req = Json::list();
    deploy_req.as_list_mut()->push_back(eth_test::sign_request(sk_hex, fields(0, Json(), 100000, "0x" + INIT)));
    const Json signed_deploy = eth_test::ethers(deploy_req);
    ASSERT_EQ(signed_deploy.as_list()->size(), 1u) << signed_deploy.canonical();
    const Json& deploy = signed_deploy.as_list()->at(0);
    ASSERT_TRUE(deploy.get("raw")) << deploy.canonical();
    // ethers derives the sender from the key by itself, so a match shows that both sides agree on
    // the address that was funded.
    EXPECT_EQ(*deploy.get("from"), Json(me));
    const Json deploy_tx = envelope("evm_raw_contract", unhex(*deploy.get("raw")->as_str()));

    // Building a proposal runs the transaction and returns its receipts without committing. The
    // chain is still at nonce 0 afterwards, so the same transaction can be finalized below.
    auto p2 = core::proposal_with_receipts(t.chain, {deploy_tx});
    ASSERT_TRUE(p2) << p2.error().message;
    ASSERT_EQ(p2->receipts.size(), 1u);
    const Json& r2 = p2->receipts[0];
    EXPECT_EQ(*r2.get("status"), Json(1));
    // The intrinsic part is 21000 + 32000 for the creation, 33 nonzero bytes * 16 = 528, and 2 for
    // each of the two init code words. The init part is 22100 for the first write to slot 1 and 28
    // for the other instructions.
    EXPECT_EQ(*r2.get("gas_used"), Json(79460));  // 53532 intrinsic + 22128 init + 19 * 200 deposit
    EXPECT_EQ(*r2.get("fee"), Json(158920));
    EXPECT_EQ(*r2.get("tx_hash"), *deploy.get("hash"));
    const std::string contract = *r2.get("contract_address")->as_str();
    auto b2 = core::local_finalize(t.chain, {deploy_tx}, t.validators);
    ASSERT_TRUE(b2) << b2.error().message;
    // The block commits to its receipts by Merkle root. Equality shows that finalizing ran the
    // transaction with the same result as the separate proposal.
    EXPECT_EQ(*b2->get("evm_receipts_root"), Json(*merkle::merkle_root(p2->receipts)));

    Json call_req = Json::list();
    // Nonce 1 follows the deployment, which must already be committed: both the nonce check and
    // the contract's code come from the chain state.
    call_req.as_list_mut()->push_back(eth_test::sign_request(sk_hex, fields(1, Json(contract), 60000, "0x")));
    const Json signed_call = eth_test::ethers(call_req);
    const Json call_tx = envelope("evm_raw_contract", unhex(*signed_call.as_list()->at(0).get("raw")->as_str()));
    auto p3 = core::proposal_with_receipts(t.chain, {call_tx});
    ASSERT_TRUE(p3) << p3.error().message;
    const Json& r3 = p3->receipts[0];
    // 21000 base, 2100 for the first read of slot 0, 20000 for changing it from zero, 1006 for a
    // log with one topic and 32 bytes, and 34 for the remaining instructions.
    EXPECT_EQ(*r3.get("gas_used"), Json(44140));
    const Json& log = r3.get("logs")->as_list()->at(0);
    EXPECT_EQ(*log.get("address"), Json(contract));
    EXPECT_EQ(*log.get("topics"), Json(List{Json(hex_u256(U256::from_u64(1)))}));
    auto b3 = core::local_finalize(t.chain, {call_tx}, t.validators);
    ASSERT_TRUE(b3) << b3.error().message;
    EXPECT_EQ(*b3->get("evm_receipts_root"), Json(*merkle::merkle_root(p3->receipts)));

    const Json& st = *t.chain.get("state");
    // The call's fee is 44140 * 2 = 88'280. Neither transaction carries value, so the two fees
    // account for the whole difference.
    EXPECT_EQ(*st.get("evm_balances")->get(me), Json(500'000 - 158'920 - 88'280));
    EXPECT_EQ(*st.get("evm_nonces")->get(me), Json(2));
    // A new contract starts at nonce 1, as Ethereum has done since EIP-161; being called does not
    // raise it.
    EXPECT_EQ(*st.get("evm_nonces")->get(contract), Json(1));
    const std::string code_hash = hex_b256(evm::keccak256(unhex(RUNTIME)));
    EXPECT_EQ(*st.get("evm_code_hash")->get(contract), Json(code_hash));
    // The stored code is the 19 bytes that the init code returned, without the 14 bytes of init
    // code before them.
    EXPECT_EQ(*st.get("evm_codes")->get(code_hash), Json("0x" + RUNTIME));
    // Slot 0 was raised from zero by the call, and slot 1 was set by the init code, so the
    // deployment's storage outlived the block that made it.
    EXPECT_EQ(*st.get("evm_storage")->get(contract),
              Json(json::Object{{hex_u256(U256::from_u64(0)), Json(hex_u256(U256::from_u64(1)))},
                                {hex_u256(U256::from_u64(1)), Json(hex_u256(U256::from_u64(41)))}}));
    // Funding and fees move units between balances and the fee pool without creating or burning
    // any, so the total must still equal the initial supply.
    EXPECT_EQ(core::native_supply(st), test_chain::SUPPLY);

    auto replay = core::verify_chain(t.chain);
    EXPECT_TRUE(replay) << replay.error().message;
    // Without the engine the same chain cannot be replayed, and says why (remembered proposals
    // would answer for the engine, so the memo is off for this replay).
    test_chain::EnvGuard no_memo(core::PROPOSAL_MEMO_ENV.data(), "0");
    // This must come after the successful replay above, which needs the engine. Verification has
    // to fail here rather than pass over the EVM transactions it cannot run.
    kelvarin_core::evm_contract::register_evm_engine(nullptr);
    auto blind = core::verify_chain(t.chain);
    ASSERT_FALSE(blind);
    EXPECT_NE(blind.error().message.find("not available in this build"), std::string::npos) << blind.error().message;
}

}  // namespace
