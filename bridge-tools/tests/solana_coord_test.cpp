// The coordinator's intent registry, lock checks, mint and burn transactions and burn verification.
#include <gtest/gtest.h>

#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_bridge_tools/solana_coord.hpp"
#include "support/bridge_fixture.hpp"

using namespace bridge_testing;
using namespace kelvarin_bridge_tools;
using namespace kelvarin_bridge_tools::solana_coord;

namespace {

// GoogleTest builds a new fixture for each test, so each one starts with an empty registry. The
// order of the members matters: they are initialised in declaration order, and coord takes its
// attester set from wallets, so wallets must stay above it.
struct Coord : ::testing::Test {
    Holder holder;
    std::vector<wallet::Wallet> wallets = attester_wallets(3);
    SolanaSpanCoordinator coord{attester_set(wallets), program_id(), wrapped_mint()};

    // An ASSERT here returns from this helper only, not from the calling test, and it needs a void
    // function. A test that calls this goes on even if registration failed.
    void register_holder() { ASSERT_TRUE(coord.register_intent(holder.signed_intent())); }

    // Turns success and failure into one string, so a table row can state either outcome. The
    // genesis argument is separate from the genesis hash stored in the view, which lets a test
    // vary it alone.
    std::string check(const chain_state::ChainStateView& view, const std::string& genesis = GENESIS) {
        auto r = coord.check_lock_for_solana(view, genesis, LOCK);
        return r ? "ok" : r.error().text();
    }

    // Uses the same program and mint as coord, so the burn is one that coord can recognise. The
    // amount reaches only the transaction: the burn record written beside it holds AMOUNT whatever
    // is passed here.
    std::string burn_on_cluster(FakeCluster& cluster, uint64_t amount = AMOUNT) {
        return put_burn_on_cluster(cluster, holder, program_id(), wrapped_mint(), amount);
    }

    // The owner is the right program, so a verification that meets this account gets past the
    // ownership check and judges the amount.
    solana_rpc::AccountInfo burn_record_account(uint64_t amount) { return {burn_record_data(holder, amount), 1000, program_id(), false}; }

    // Signs with each wallet in order, giving three attestations. The holder's intent must be
    // registered and the signature must be well formed first, because the result of
    // attest_release_message is dereferenced unchecked.
    GenericJson release_attestations(const std::string& signature) {
        GenericJson list(GenericJson::Array{});
        for (const auto& w : wallets) list.as_array_mut()->push_back(coord.attest_release_message(w, GENESIS, LOCK, signature)->to_value());
        return list;
    }
};

}  // namespace

// Registering the same signed document twice must return an equal intent and leave one entry, so a
// client may repeat the request.
TEST_F(Coord, register_intent_is_idempotent_and_refuses_conflicts) {
    auto first = coord.register_intent(holder.signed_intent());
    ASSERT_TRUE(first) << first.error().text();
    auto again = coord.register_intent(holder.signed_intent());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(coord.intents.size(), 1u);

    // document() signs whatever payload it is given, so this intent has a valid signature and
    // fails only because the lock is already bound to another destination.
    auto other = holder.payload();
    other.dest_address = base58::b58encode(key(0x99));
    EXPECT_EQ(coord.register_intent(holder.document(other)).error().text(), "conflicting intent for lock");
    // This payload also differs from the registered intent, yet the expected error names the mint:
    // the mint is checked before the conflict with the stored entry.
    auto wrong_mint = holder.payload();
    wrong_mint.dest_mint = base58::b58encode(key(0x98));
    EXPECT_EQ(coord.register_intent(holder.document(wrong_mint)).error().text(), "intent mint is not the zEDI mint");
    auto tampered = holder.signed_intent();
    // The amount changes after signing, so the signature no longer covers the document. The
    // signature error must win over the conflict error, which would also apply to this lock.
    tampered.insert("amount", GenericJson(uint64_t{501}));
    EXPECT_EQ(coord.register_intent(tampered).error().text(), "invalid intent signature");
    // The three refusals must leave the first registration as it was, both in number and in
    // destination.
    EXPECT_EQ(coord.intents.size(), 1u);
    EXPECT_EQ(coord.intent(LOCK)->dest_address, holder.dest());
}

// A refused note leaves no entry behind. A second note for the same lock overwrites the signature
// in place, so the list keeps one entry per lock and the latest signature, here s2, counts.
TEST_F(Coord, note_mint_relayed_needs_an_intent_and_replaces) {
    EXPECT_EQ(coord.note_mint_relayed(LOCK, "s1").error().text(), "mint relayed for unknown lock");
    EXPECT_TRUE(coord.relayed_mints.empty());
    register_holder();
    ASSERT_TRUE(coord.note_mint_relayed(LOCK, "s1"));
    ASSERT_TRUE(coord.note_mint_relayed(LOCK, "s2"));
    ASSERT_EQ(coord.relayed_mints.size(), 1u);
    EXPECT_EQ(coord.relayed_mints[0].second, "s2");
}

TEST_F(Coord, lock_checks_in_order) {
    // The view is the one that later yields "ok", so the missing intent is the only reason for
    // this refusal.
    EXPECT_EQ(check(view_with_lock(holder, "minted")), "no registered intent for lock");
    register_holder();
    std::string upper_gateway = chain_state::solana_gateway_evm_address();
    // Starts at index 2 to keep the "0x" prefix in lower case, so only the hex digits change. The
    // matching row expects a refusal: the destination is compared as exact text, and letter case
    // counts.
    for (size_t i = 2; i < upper_gateway.size(); ++i) upper_gateway[i] = static_cast<char>(std::toupper(upper_gateway[i]));
    chain_state::ChainStateView stranger = view_with_lock(holder, "minted");
    // Changes the owner on the stored lock itself, leaving the amount, destination and status
    // good, so the row shows that the owner is compared as well.
    stranger.locks[0].second.owner = "kelv1" + std::string(40, '0');
    // Each row pairs a view with the first error it should meet. The lock's amount is signed while
    // the intent's is unsigned, so the negative row makes sure that -AMOUNT is not taken for
    // AMOUNT through a conversion or a dropped sign. The last two rows show that the states before
    // and after "minted" are both refused.
    const std::pair<chain_state::ChainStateView, std::string> cases[] = {
        {view_with_lock(holder, "minted"), "ok"},
        {chain_state::ChainStateView{}, "unknown bridge lock on ZAVELO"},
        {view_with_lock(holder, "minted", AMOUNT, upper_gateway), "lock destination is not the Solana gateway"},
        // The gateway is checked before the amount.
        {view_with_lock(holder, "minted", AMOUNT - 1, "0x00"), "lock destination is not the Solana gateway"},
        {view_with_lock(holder, "minted", AMOUNT - 1), "lock does not match the registered intent"},
        {view_with_lock(holder, "minted", -static_cast<int64_t>(AMOUNT)), "lock does not match the registered intent"},
        {stranger, "lock does not match the registered intent"},
        {view_with_lock(holder, "locked"), "lock must be internally minted before Solana mint (status=locked)"},
        {view_with_lock(holder, "released"), "lock must be internally minted before Solana mint (status=released)"},
    };
    for (const auto& [view, expected] : cases) EXPECT_EQ(check(view), expected);
    // The view is good here; only the genesis passed to the call differs from the one in the
    // registered intent.
    EXPECT_EQ(check(view_with_lock(holder, "minted"), std::string(64, 'c')), "intent genesis mismatch");
}

// The package needs a registered intent and a lock that passes the same conditions as above, so
// both are set up first and only the list of signing wallets varies.
TEST_F(Coord, mint_package_is_signed_by_every_attester_and_meets_the_threshold) {
    register_holder();
    auto pkg = coord.build_mint_package(view_with_lock(holder, "minted"), GENESIS, LOCK, wallets);
    ASSERT_TRUE(pkg) << pkg.error().text();
    EXPECT_EQ(pkg->amount, static_cast<int64_t>(AMOUNT));
    EXPECT_EQ(base58::b58encode(pkg->recipient), holder.dest());
    // Rebuilds the message from its parts instead of trusting the package, which pins what the
    // attesters sign: genesis, lock, amount, recipient and mint.
    EXPECT_EQ(pkg->message, *solana::mint_message(GENESIS, LOCK, AMOUNT, pkg->recipient, wrapped_mint()));
    ASSERT_EQ(pkg->attestations.size(), 3u);
    // Attestations keep the order of the wallets passed in, so index 1 belongs to the second
    // wallet.
    EXPECT_EQ(pkg->attestations[1].public_key, wallets[1].public_key);
    // Two of three attesters fall short of the threshold of three.
    auto short_of = coord.build_mint_package(view_with_lock(holder, "minted"), GENESIS, LOCK, {wallets[0], wallets[1]});
    EXPECT_EQ(short_of.error().text(), "attestation threshold not reached");
    // Three signatures would satisfy the count, but seed 0x01 lies outside the attester seeds 0x60
    // to 0x62. The refusal is therefore about who signed, not how many.
    auto stranger = coord.build_mint_package(view_with_lock(holder, "minted"), GENESIS, LOCK,
                                             {wallets[0], wallets[1], wallet::Wallet::from_demo_seed(key(0x01))});
    EXPECT_EQ(stranger.error().text(), "duplicate or unauthorized attester");
}

TEST_F(Coord, mint_transaction_carries_verify_and_mint_instructions) {
    register_holder();
    // The payer is neither an attester nor the holder, so the checks below can tell the fee payer
    // from the other keys.
    const Key payer_seed = key(0x21);
    auto built = coord.build_mint_transaction(view_with_lock(holder, "minted"), GENESIS, LOCK, wallets, payer_seed, key(0x77));
    ASSERT_TRUE(built) << built.error().text();
    auto parsed = solana::parse_transaction(built->first.bytes);
    ASSERT_TRUE(parsed);
    // The order is fixed: the ed25519 verification comes first and the bridge program's
    // instruction second. The indexes used below rely on it.
    ASSERT_EQ(parsed->instructions.size(), 2u);
    EXPECT_EQ(parsed->instructions[0].program_id, solana::ed25519_program_id());
    EXPECT_EQ(parsed->instructions[1].program_id, program_id());
    // Solana takes the first account key of a message as the fee payer, so the payer must lead the
    // list.
    EXPECT_EQ(parsed->account_keys[0], wallet::ed25519_public_from_seed(payer_seed));
    EXPECT_EQ(parsed->recent_blockhash, key(0x77));
    // Only the payer signs the transaction itself. The attesters sign the mint message, so their
    // signatures do not appear in this list.
    EXPECT_EQ(parsed->signatures.size(), 1u);
    // The recipient's token account is derived from the recipient and the wrapped mint. It must be
    // among the instruction's accounts along with the marker address derived from the lock id.
    const Key token_account = solana::associated_token_address(built->second.recipient, wrapped_mint());
    const auto& accounts = parsed->instructions[1].accounts;
    EXPECT_NE(std::find(accounts.begin(), accounts.end(), token_account), accounts.end());
    EXPECT_NE(std::find(accounts.begin(), accounts.end(), solana::processed_lock_pda(program_id(), LOCK)->first),
              accounts.end());

    // The Solana reference implementation reads the same transaction, checks its signature and
    // writes back the same bytes.
    GenericJson input = GenericJson::object();
    input.insert("txs", GenericJson(GenericJson::Array{GenericJson(hex_encode(built->first.bytes))}));
    const GenericJson out = run_peer("solana_web3_peer.mjs", input);
    const GenericJson& tx = out.get("txs")->as_array()->at(0);
    EXPECT_EQ(*tx.get("reserialized")->as_string(), hex_encode(built->first.bytes));
    EXPECT_EQ(*tx.get("verified"), GenericJson(true));
    // The peer reports the signature as hex while the coordinator gives base58, so it is decoded
    // and encoded again before comparing.
    EXPECT_EQ(base58::b58encode(*hex_decode(*tx.get("signature")->as_string())), built->first.signature);
    EXPECT_EQ(*tx.get("blockhash")->as_string(), base58::b58encode(key(0x77)));
    const auto& ixs = *tx.get("instructions")->as_array();
    ASSERT_EQ(ixs.size(), 2u);
    EXPECT_EQ(*ixs[1].get("program")->as_string(), base58::b58encode(program_id()));
    EXPECT_EQ(*ixs[1].get("data")->as_string(), hex_encode(parsed->instructions[1].data));
}

TEST_F(Coord, release_attestation_checks_intent_and_signature) {
    // Any 64 bytes will do: attesting takes no cluster, so it checks the signature's form and
    // cannot tell whether such a transaction exists.
    const std::string sig64 = base58::b58encode(Bytes(64, 7));
    EXPECT_EQ(coord.attest_release_message(wallets[0], GENESIS, LOCK, sig64).error().text(), "no registered intent for lock");
    register_holder();
    EXPECT_EQ(coord.attest_release_message(wallets[0], GENESIS, LOCK, base58::b58encode(Bytes(63, 7))).error().text(),
              "invalid burn transaction signature length");
    // The character 0 is not in the base58 alphabet, so decoding fails before the length can be
    // judged.
    EXPECT_EQ(coord.attest_release_message(wallets[0], GENESIS, LOCK, "0abc").error().text(), "invalid base58 character");
    auto record = coord.attest_release_message(wallets[0], GENESIS, LOCK, sig64);
    ASSERT_TRUE(record);
    // Holds the same 64 bytes that sig64 encodes. The message is rebuilt from the raw bytes, and
    // the attestation verifies only if it covers that burn, the amount and the holder's wallet
    // address.
    solana::Signature s;
    s.fill(7);
    const Bytes message = *solana::release_message(GENESIS, LOCK, AMOUNT, s, holder.wallet.address);
    EXPECT_EQ(wallet::kelvarin_verify("ed25519-demo", record->public_key, message, record->signature), wallet::Verdict::valid);
}

TEST_F(Coord, verify_burn_accepts_a_real_burn_and_replaces_the_package) {
    register_holder();
    FakeCluster cluster;
    const std::string sig = burn_on_cluster(cluster);
    // The second round verifies the same burn again. It must succeed with an equal package and
    // replace the stored one, which is why burns still has one entry after the loop.
    for (int round = 0; round < 2; ++round) {
        auto pkg = coord.verify_burn_package(cluster, GENESIS, LOCK, sig, release_attestations(sig));
        ASSERT_TRUE(pkg) << pkg.error().text();
        EXPECT_EQ(*pkg, (BurnPackage{LOCK, holder.wallet.address, sig, holder.dest(), AMOUNT}));
    }
    EXPECT_EQ(coord.burns.size(), 1u);
}

TEST_F(Coord, verify_burn_failures_table) {
    register_holder();
    // spoil gets a burn that would verify and breaks one part of it, so the expected error points
    // to a single check.
    struct Case {
        const char* name;
        std::function<void(FakeCluster&, std::string&, GenericJson&)> spoil;
        std::string error;
    };
    // The row with the lower amount creates a different transaction, hence a new signature, and
    // must collect attestations again. Otherwise the old attestations would not match the burn
    // under test. Dropping one of the three attestations leaves two, below the threshold of three.
    const Case cases[] = {
        {"bad base58", [](auto&, auto& sig, auto&) { sig = "0" + sig.substr(1); }, "invalid burn transaction signature"},
        {"63 bytes", [](auto&, auto& sig, auto&) { sig = base58::b58encode(Bytes(63, 1)); },
         "invalid burn transaction signature length"},
        {"not found", [](auto& c, auto&, auto&) { c.transactions.clear(); }, "burn transaction not found or failed"},
        {"failed", [](auto& c, auto& sig, auto&) { c.transactions[sig].err = GenericJson("boom"); },
         "burn transaction not found or failed"},
        {"amount one lower",
         [this](auto& c, auto& sig, auto& att) {
             c.transactions.clear();
             sig = burn_on_cluster(c, AMOUNT - 1);
             att = release_attestations(sig);
         },
         "transaction contains no matching burn instruction"},
        {"record missing", [](auto& c, auto&, auto&) { c.accounts.clear(); }, "burn record account missing or foreign-owned"},
        {"record foreign",
         [](auto& c, auto&, auto&) { c.accounts.begin()->second.owner = key(0x01); },
         "burn record account missing or foreign-owned"},
        {"record amount",
         [this](auto& c, auto&, auto&) { c.accounts.begin()->second = burn_record_account(AMOUNT + 1); },
         "burn record does not match the lock/intent"},
        {"record malformed", [](auto& c, auto&, auto&) { c.accounts.begin()->second.data.resize(10); },
         "malformed burn record account"},
        {"attestations short",
         [](auto&, auto&, auto& att) { att.as_array_mut()->pop_back(); }, "attestation threshold not reached"},
    };
    // Each case gets its own cluster, but coord and its registered intent are shared, so a package
    // stored by mistake would still be visible at the end.
    for (const auto& c : cases) {
        FakeCluster cluster;
        std::string sig = burn_on_cluster(cluster);
        // Attestations are collected before the spoiling step, because attest_release_message
        // would itself refuse the malformed signatures.
        GenericJson att = release_attestations(sig);
        c.spoil(cluster, sig, att);
        auto r = coord.verify_burn_package(cluster, GENESIS, LOCK, sig, att);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
    EXPECT_TRUE(coord.burns.empty());
}
