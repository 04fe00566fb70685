// Set-up, attester update, mint and burn relay, confirmation waits and token balances against an
// in-memory cluster.
#include <gtest/gtest.h>

#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_bridge_tools/relayer.hpp"
#include "support/bridge_fixture.hpp"

using namespace bridge_testing;
using namespace kelvarin_bridge_tools;
using namespace kelvarin_bridge_tools::solana_relayer;

namespace {

size_t count(const std::vector<std::string>& calls, const std::string& what) {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), what));
}

GenericJson status(const char* text) { return *GenericJson::parse(text); }

}  // namespace

TEST(Relayer, setup_sends_create_and_initialize_once) {
    const auto wallets = attester_wallets(2);
    const auto payer = Keypair::from_seed(key(0x21));
    const auto mint = Keypair::from_seed(key(0x22));
    FakeCluster cluster;
    auto out = setup_bridge(cluster, program_id(), payer, mint, attester_set(wallets));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->config, base58::b58encode(solana::config_pda(program_id()).first));
    EXPECT_EQ(out->mint, base58::b58encode(mint.public_key()));
    EXPECT_EQ(out->mint_authority, base58::b58encode(solana::mint_authority_pda(program_id()).first));
    EXPECT_EQ(out->to_value().dump(), "{\"config\":\"" + out->config + "\",\"mint\":\"" + out->mint +
                                          "\",\"mint_authority\":\"" + out->mint_authority + "\",\"signature\":\"" +
                                          out->signature + "\"}");
    ASSERT_EQ(cluster.sent.size(), 1u);
    auto tx = solana::parse_transaction(cluster.sent[0]);
    ASSERT_TRUE(tx);
    EXPECT_EQ(tx->signatures.size(), 2u);  // payer and the new mint
    ASSERT_EQ(tx->instructions.size(), 2u);
    EXPECT_EQ(tx->instructions[0].program_id, solana::system_program_id());
    EXPECT_EQ(tx->instructions[1].program_id, program_id());

    cluster.accounts[solana::config_pda(program_id()).first] = {};
    auto again = setup_bridge(cluster, program_id(), payer, mint, attester_set(wallets));
    EXPECT_EQ(again.error().text(), "bridge config already initialised");
    EXPECT_EQ(cluster.sent.size(), 1u);
}

TEST(Relayer, update_attesters_is_signed_by_the_authority_alone) {
    FakeCluster cluster;
    const auto authority = Keypair::from_seed(key(0x23));
    auto sig = update_attesters(cluster, program_id(), authority, attester_set(attester_wallets(4)));
    ASSERT_TRUE(sig) << sig.error().text();
    auto tx = solana::parse_transaction(cluster.sent.at(0));
    EXPECT_EQ(tx->account_keys[0], authority.public_key());
    EXPECT_EQ(tx->signatures.size(), 1u);
    EXPECT_EQ(base58::b58encode(tx->signatures[0]), *sig);
}

TEST(Relayer, relay_mint_creates_a_missing_token_account_first) {
    Holder holder;
    const auto wallets = attester_wallets(3);
    const auto payer = Keypair::from_seed(key(0x21));
    for (bool account_exists : {false, true}) {
        solana_coord::SolanaSpanCoordinator coord(attester_set(wallets), program_id(), wrapped_mint());
        FakeCluster cluster;
        const Key owner = *base58::b58decode_pubkey(holder.dest());
        if (account_exists) cluster.accounts[solana::associated_token_address(owner, wrapped_mint())] = {};
        auto none = relay_mint(cluster, coord, view_with_lock(holder, "minted"), GENESIS, LOCK, wallets, payer);
        EXPECT_EQ(none.error().text(), "no registered intent for lock");
        EXPECT_TRUE(cluster.sent.empty());

        ASSERT_TRUE(coord.register_intent(holder.signed_intent()));
        auto sig = relay_mint(cluster, coord, view_with_lock(holder, "minted"), GENESIS, LOCK, wallets, payer);
        ASSERT_TRUE(sig) << sig.error().text();
        ASSERT_EQ(cluster.sent.size(), account_exists ? 1u : 2u);
        if (!account_exists) {
            auto create = solana::parse_transaction(cluster.sent[0]);
            EXPECT_EQ(create->instructions.at(0).program_id, solana::associated_token_program_id());
        }
        auto mint_tx = solana::parse_transaction(cluster.sent.back());
        EXPECT_EQ(base58::b58encode(mint_tx->signatures[0]), *sig);
        ASSERT_EQ(coord.relayed_mints.size(), 1u);
        EXPECT_EQ(coord.relayed_mints[0].second, *sig);
        EXPECT_EQ(count(cluster.calls, "getLatestBlockhash"), account_exists ? 1u : 2u);
    }
}

TEST(Relayer, relay_mint_refuses_an_unminted_lock_and_records_nothing) {
    Holder holder;
    const auto wallets = attester_wallets(3);
    solana_coord::SolanaSpanCoordinator coord(attester_set(wallets), program_id(), wrapped_mint());
    ASSERT_TRUE(coord.register_intent(holder.signed_intent()));
    FakeCluster cluster;
    cluster.accounts[solana::associated_token_address(*base58::b58decode_pubkey(holder.dest()), wrapped_mint())] = {};
    auto r = relay_mint(cluster, coord, view_with_lock(holder, "locked"), GENESIS, LOCK, wallets,
                        Keypair::from_seed(key(0x21)));
    EXPECT_EQ(r.error().text(), "lock must be internally minted before Solana mint (status=locked)");
    EXPECT_TRUE(cluster.sent.empty());
    EXPECT_TRUE(coord.relayed_mints.empty());
}

TEST(Relayer, relay_burn_sends_the_holders_burn) {
    Holder holder;
    solana_coord::SolanaSpanCoordinator coord(attester_set(attester_wallets(1)), program_id(), wrapped_mint());
    FakeCluster cluster;
    auto sig = relay_burn(cluster, coord, LOCK, 5, holder.wallet.address, holder.solana_seed);
    ASSERT_TRUE(sig) << sig.error().text();
    auto tx = solana::parse_transaction(cluster.sent.at(0));
    EXPECT_EQ(tx->account_keys[0], wallet::ed25519_public_from_seed(holder.solana_seed));
    EXPECT_EQ(tx->instructions.at(0).data.at(0), 3);
    EXPECT_EQ(relay_burn(cluster, coord, "xyz", 5, holder.wallet.address, holder.solana_seed).error().text(),
              "invalid lock id");
}

TEST(Relayer, wait_status_table) {
    struct Case {
        std::vector<std::optional<GenericJson>> statuses;
        double timeout;
        std::string error;  // empty: confirmed
        size_t queries;
    };
    const Case cases[] = {
        {{status(R"({"confirmationStatus":"finalized","err":null})")}, 90, "", 1},
        {{status(R"({"confirmationStatus":"processed"})"), status(R"({"confirmationStatus":"confirmed"})")}, 90, "", 2},
        {{status(R"({"confirmationStatus":"finalized","err":{"InstructionError":[1,{"Custom":6}]}})")}, 90,
         "transaction failed: {\"InstructionError\":[1,{\"Custom\":6}]}", 1},
        {{std::nullopt}, 1.0, "timed out waiting for transaction confirmation", 2},
        {{status(R"({"slot":5})")}, 0, "timed out waiting for transaction confirmation", 1},
        {{std::nullopt}, -3, "timed out waiting for transaction confirmation", 1},
    };
    for (const auto& c : cases) {
        FakeCluster cluster;
        cluster.statuses.assign(c.statuses.begin(), c.statuses.end());
        auto r = wait_status(cluster, "sig", c.timeout);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().text();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
        }
        EXPECT_EQ(count(cluster.calls, "getSignatureStatuses"), c.queries) << c.error;
    }
}

TEST(Relayer, token_amount_reads_offset_64_of_a_token_account) {
    FakeCluster cluster;
    EXPECT_EQ(token_amount(cluster, key(1)).value(), 0u);
    Bytes data(165, 0);
    data[64] = 0x39;
    data[65] = 0x30;
    data[71] = 0x01;
    cluster.accounts[key(1)] = {data, 0, solana::token_program_id(), false};
    EXPECT_EQ(token_amount(cluster, key(1)).value(), 0x0100000000003039ull);
    cluster.accounts[key(2)] = {Bytes(82, 0), 0, solana::token_program_id(), false};
    EXPECT_EQ(token_amount(cluster, key(2)).error().text(), "unexpected token account size");
}
