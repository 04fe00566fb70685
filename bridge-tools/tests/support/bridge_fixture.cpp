/*
 * Builds the fixed world the bridge tests share: attesters and a holder from constant seeds, a
 * chain view with one lock, and an in-memory cluster in place of Solana. A Holder makes an intent
 * payload and signs it into a document, and the same holder's keys go into the burn transaction
 * and burn record, so all of them agree unless a test changes one. FakeCluster answers from
 * containers that the tests fill, and its methods here log their calls. Sending a transaction only
 * stores its bytes and changes no account. run_peer hands data to a Node script, so that another
 * implementation can check the results.
 */
#include "support/bridge_fixture.hpp"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace bridge_testing {

std::vector<kb::wallet::Wallet> attester_wallets(int n) {
    std::vector<kb::wallet::Wallet> out;
    // Seeds count up from 0x60, so a smaller set is always the start of a larger one: the single
    // wallet of attester_wallets(1) is also the first of attester_wallets(3).
    for (int i = 0; i < n; ++i) out.push_back(kb::wallet::Wallet::from_demo_seed(key(static_cast<uint8_t>(0x60 + i))));
    return out;
}

kb::solana::AttesterSet attester_set(const std::vector<kb::wallet::Wallet>& wallets) {
    std::vector<std::string> keys;
    for (const auto& w : wallets) keys.push_back(w.public_key);
    auto set = kb::solana::AttesterSet::create(keys);
    // Throws because a set that cannot be built is a mistake in the test's own set-up, not a
    // result to compare.
    if (!set) throw std::runtime_error(set.error().text());
    return *set;
}

// Derived from the same seed that signs the burn, so the destination of the mint and the burner
// are one key.
std::string Holder::dest() const {
    return kb::base58::b58encode(kb::wallet::ed25519_public_from_seed(solana_seed));
}

kb::solana::IntentPayload Holder::payload(uint64_t amount) const {
    return kb::solana::intent_payload(genesis, lock, amount, wallet.address, dest(), mint);
}

// Signs the payload passed in, not the holder's default one. A test can alter a field first and
// still get a valid signature; to get an invalid one it must change the finished document.
GenericJson Holder::document(const kb::solana::IntentPayload& p) const {
    GenericJson doc = GenericJson::object();
    doc.insert("dest_chain", p.dest_chain);
    doc.insert("cluster", p.cluster);
    doc.insert("genesis", p.genesis);
    doc.insert("lock_id", p.lock_id);
    doc.insert("amount", p.amount);
    doc.insert("owner", p.owner);
    doc.insert("dest_address", p.dest_address);
    doc.insert("dest_mint", p.dest_mint);
    GenericJson auth = GenericJson::object();
    auth.insert("algorithm", wallet.algorithm);
    auth.insert("public_key", wallet.public_key);
    auth.insert("signature", *kb::wallet::kelvarin_sign(wallet.algorithm, wallet.private_key, p.signing_bytes()));
    doc.insert("auth", std::move(auth));
    return doc;
}

kb::chain_state::ChainStateView view_with_lock(const Holder& holder, std::string status, int64_t amount,
                                               std::string dest_evm) {
    kb::chain_state::ChainStateView view;
    view.genesis_hash = GENESIS;
    // Uses the constant LOCK and not the holder's own lock, so a holder with another lock id would
    // not match this view.
    view.set_lock({7, LOCK, holder.wallet.address, std::move(dest_evm), std::move(status), amount});
    return view;
}

kb::Result<uint64_t> FakeCluster::get_balance(const kb::Key&) {
    calls.push_back("getBalance");
    return uint64_t{0};
}

kb::Result<std::optional<kb::solana_rpc::TransactionInfo>> FakeCluster::get_transaction(std::string_view signature) {
    calls.push_back("getTransaction");
    auto it = transactions.find(std::string(signature));
    // An unknown signature is a success with an empty value, as the real client reports a null
    // reply. Accounts are handled the same way below.
    if (it == transactions.end()) return std::optional<kb::solana_rpc::TransactionInfo>{};
    return std::optional(it->second);
}

kb::Result<std::optional<kb::solana_rpc::AccountInfo>> FakeCluster::get_account_info(const kb::Key& pubkey) {
    calls.push_back("getAccountInfo");
    auto it = accounts.find(pubkey);
    if (it == accounts.end()) return std::optional<kb::solana_rpc::AccountInfo>{};
    return std::optional(it->second);
}

// A configured send_error returns before the bytes are stored, so sent stays unchanged. Bytes that
// do not parse are stored first and then reported as an error. On success the first signature is
// returned, which is how Solana identifies a transaction.
kb::Result<std::string> FakeCluster::send_transaction(kb::ByteView transaction) {
    calls.push_back("sendTransaction");
    if (send_error) return kb::fail(*send_error);
    sent.emplace_back(transaction.begin(), transaction.end());
    auto parsed = kb::solana::parse_transaction(transaction);
    if (!parsed) return std::unexpected(parsed.error());
    return kb::base58::b58encode(parsed->signatures.at(0));
}

kb::Result<kb::Key> FakeCluster::get_latest_blockhash() {
    calls.push_back("getLatestBlockhash");
    return blockhash;
}

kb::Result<std::optional<GenericJson>> FakeCluster::get_signature_status(std::string_view) {
    calls.push_back("getSignatureStatuses");
    if (statuses.empty()) return default_status;
    auto s = statuses.front();
    // Keeps the last status for good. With four queued, polls one to three use up the first three,
    // and the fourth and later polls get the last. The signature asked for is ignored.
    if (statuses.size() > 1) statuses.pop_front();
    return s;
}

kb::Result<uint64_t> FakeCluster::get_minimum_balance_for_rent_exemption(uint64_t size) {
    calls.push_back("getMinimumBalanceForRentExemption");
    // Grows with the size and is not zero for an empty account: size 0 gives 6960 * 128 = 890880.
    return 6960 * (size + 128);
}

// Lays out the account as marker, lock id, amount, burner key, address length, address, then zeros
// up to the fixed record size. The order and widths must match what the coordinator parses.
kb::Bytes burn_record_data(const Holder& holder, uint64_t amount) {
    kb::Bytes data(kb::solana::BURN_RECORD_MARKER.begin(), kb::solana::BURN_RECORD_MARKER.end());
    const kb::Bytes id = *kb::hex_decode(holder.lock);
    data.insert(data.end(), id.begin(), id.end());
    // Lowest byte first: an amount of 500 is 0x1F4 and is stored as F4 01 followed by six zeros.
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<uint8_t>(amount >> (8 * i)));
    const kb::Key burner = kb::wallet::ed25519_public_from_seed(holder.solana_seed);
    data.insert(data.end(), burner.begin(), burner.end());
    // The length takes a single byte, so the address may have at most 255 characters.
    data.push_back(static_cast<uint8_t>(holder.wallet.address.size()));
    data.insert(data.end(), holder.wallet.address.begin(), holder.wallet.address.end());
    data.resize(kb::solana::BURN_RECORD_BYTES, 0);
    return data;
}

std::string put_burn_on_cluster(FakeCluster& cluster, const Holder& holder, const kb::Key& program, const kb::Key& mint,
                                uint64_t amount) {
    // One attester is enough, as building a burn takes no attestations. Only the program and the
    // mint have to match the coordinator under test.
    kb::solana_coord::SolanaSpanCoordinator coord(attester_set(attester_wallets(1)), program, mint);
    // With a fixed blockhash, equal inputs give the same signature, while another amount gives
    // another signature and a separate entry in transactions.
    auto tx = coord.build_burn_transaction(holder.lock, amount, holder.wallet.address, holder.solana_seed, key(0x33));
    if (!tx) throw std::runtime_error(tx.error().text());
    const kb::Key record = kb::solana::burn_record_pda(program, holder.lock)->first;
    cluster.transactions[tx->signature] = {tx->bytes, *kb::solana::parse_transaction(tx->bytes), GenericJson(), 5};
    // Stores AMOUNT and not the amount passed in, so a test that burns a different amount spoils
    // only the transaction and leaves the record good.
    cluster.accounts[record] = {burn_record_data(holder, AMOUNT), 1, program, false};
    cluster.address_signatures[record] = {*GenericJson::parse(R"({"signature":")" + tx->signature + R"(","err":null})")};
    return tx->signature;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

GenericJson parse_json(const std::string& text) {
    auto v = GenericJson::parse(text);
    if (!v) throw std::runtime_error("not JSON: " + text);
    return *v;
}

GenericJson run_peer(const std::string& script, const GenericJson& input) {
    const std::string dir = KELVARIN_SOURCE_DIR;
    // Must be a writable array, because mkstemp replaces the X characters with the name it has
    // chosen. The input goes through a file since popen gives a pipe in one direction only, and
    // that one is used for the output.
    char in_path[] = "/tmp/bridge-peer-XXXXXX";
    const int fd = mkstemp(in_path);
    const std::string text = input.dump();
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("temp");
    close(fd);
    const std::string cmd = "cd " + dir + " && node bridge-tools/tests/peers/" + script + " < " + in_path;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the script to end, so the input file is deleted only once nobody reads it,
    // and before the throw, so that a failed script leaves no file behind.
    const int rc = pclose(p);
    unlink(in_path);
    if (rc != 0) throw std::runtime_error("peer failed: " + script);
    auto parsed = GenericJson::parse(out);
    if (!parsed) throw std::runtime_error("peer output: " + out);
    return *parsed;
}

}  // namespace bridge_testing
