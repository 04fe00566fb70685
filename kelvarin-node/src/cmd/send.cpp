// `send`: one signed transfer, optionally with the validators' pending transactions, finalised
// into a block.
#include <cstdio>
#include <set>

#include "kelvarin_core/core.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_node/commands.hpp"
#include "kelvarin_node/coordinator/coordinator.hpp"
#include "kelvarin_node/node/node.hpp"
#include "kelvarin_node/wallet.hpp"

namespace kelvarin_node {

namespace {

using kelvarin_core::json::List;

constexpr std::string_view O_TO = "to";
constexpr std::string_view O_AMOUNT = "amount";
constexpr std::string_view O_FROM_WALLET = "from-wallet";
constexpr std::string_view O_INCLUDE_PENDING = "include-pending";
constexpr std::string_view O_NONCE = "nonce";
constexpr std::string_view DEFAULT_WALLET = "faucet";
constexpr std::string_view WALLETS_DIR = "wallets";
constexpr std::string_view WALLET_SUFFIX = ".json";
constexpr std::string_view PENDING_PATH = "/pending";
constexpr std::string_view TRANSFER_KIND = "transfer";
constexpr std::string_view E_TO_REQUIRED = "--to is required";
constexpr std::string_view E_AMOUNT_REQUIRED = "--amount is required";
constexpr std::string_view CONSENSUS_BFT = "bft-lab";
// Reported when this send first finalised a block journalled by an earlier one.
constexpr std::string_view K_RECOVERED_HEIGHT = "recovered_height";
// Room for the new transfer in a block of at most 100.
constexpr size_t MAX_PENDING_INCLUDED = 99;

int fail(std::string_view message) {
    print_error(message);
    return 1;
}

// The name itself when such an entry exists, else <home>/wallets/<name>.json.
std::filesystem::path wallet_path(const std::filesystem::path& home, const std::string& name) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(name, ec))) return name;
    return home / WALLETS_DIR / (name + std::string(WALLET_SUFFIX));
}

// Every validator's pending transactions, each once, in the order first seen.
List collect_pending(const coordinator::Coordinator& c) {
    List batch;
    std::set<std::string> seen;
    for (uint16_t port : c.ports) {
        auto reply = c.peer.get_json(port, PENDING_PATH);
        if (!reply) {
            // Not fatal, but never silent: the batch is short of this validator's pool.
            std::fprintf(stderr, "note: pending transactions of port %u not included: %s\n", unsigned(port),
                         reply.error().message.c_str());
            continue;
        }
        const Json* pending = reply->get("pending");
        if (!pending || !pending->is_list()) continue;
        for (const Json& tx : *pending->as_list())
            if (seen.insert(kelvarin_core::json::digest(tx)).second) batch.push_back(tx);
    }
    if (batch.size() > MAX_PENDING_INCLUDED) batch.resize(MAX_PENDING_INCLUDED);
    return batch;
}

// The chain nonce of the sender plus one, plus its transactions already in the batch.
i128 next_nonce(const Json& chain, const std::string& sender, const List& batch) {
    const Json* state = chain.get("state");
    const Json* nonces = state ? state->get("nonces") : nullptr;
    const Json* current = nonces ? nonces->get(sender) : nullptr;
    i128 nonce = current && current->is_int() ? *current->as_int() + 1 : 1;
    for (const Json& tx : batch)
        if (coordinator::get_str(tx, "sender") == sender) ++nonce;
    return nonce;
}

}  // namespace

int cmd_send(const Args& args) {
    const std::filesystem::path home = args.home();
    const auto to = args.flag(O_TO);
    if (!to) return fail(E_TO_REQUIRED);
    const auto amount_text = args.flag(O_AMOUNT);
    const auto amount = amount_text ? parse_signed_option(*amount_text) : std::nullopt;
    if (!amount) return fail(E_AMOUNT_REQUIRED);

    const std::string wallet_name = args.flag(O_FROM_WALLET).value_or(std::string(DEFAULT_WALLET));
    auto wallet = wallet::load_wallet(wallet_path(home, wallet_name));
    if (!wallet) return fail(wallet.error());

    auto opened = coordinator::Coordinator::open(home);
    if (!opened) return fail(opened.error().message);
    coordinator::Coordinator& c = *opened;

    // A block that an earlier send left half-voted binds the validators that signed it; it is
    // finalised first, and this transfer follows in the next block.
    auto recovered = c.complete_journalled_proposal();
    if (!recovered) return fail(recovered.error().message);

    List batch = args.flags.contains(O_INCLUDE_PENDING) ? collect_pending(c) : List{};

    // Each send is a new process: it resumes from the head the previous one verified and stored,
    // and verifies only the blocks committed since.
    c.history.keep_newest = node::RECENT_BLOCKS;
    c.resume_history();
    auto chain = c.best_peer_chain();
    if (!chain) return fail(chain.error().message);
    const std::string sender = coordinator::get_str(*wallet, "address").value_or("");
    const auto nonce_text = args.flag(O_NONCE);
    const auto given_nonce = nonce_text ? parse_signed_option(*nonce_text) : std::nullopt;
    const i128 nonce = given_nonce ? *given_nonce : next_nonce(**chain, sender, batch);

    // Signed in the chain's own format, so a slim-v2 home accepts the transfer as well as a v1 one.
    static const Json no_state = Json::object();
    const Json* state = (*chain)->get("state");
    auto tx = kelvarin_core::core::create_signed_tx_for_state(state ? *state : no_state, *wallet, *to, *amount, nonce,
                                                              TRANSFER_KIND, Json::object());
    chain->reset();  // the history stays singly held, so the block is committed onto it in place
    if (!tx) return fail(tx.error().message);
    batch.push_back(std::move(*tx));

    coordinator::PhaseTimings timings;  // only the benchmark reads them
    auto report = coordinator::get_str(c.network, "consensus") == CONSENSUS_BFT
                      ? c.finalize_bft(batch, timings, std::nullopt, std::nullopt)
                      : c.finalize(batch);
    c.settle_commits(std::chrono::duration_cast<std::chrono::milliseconds>(coordinator::SETTLE_TIMEOUT));
    // A head that cannot be stored only costs the next send a longer verification.
    (void)c.store_history();
    if (!report) return fail(report.error().message);
    if (*recovered) coordinator::set_key(*report, K_RECOVERED_HEIGHT, *(*recovered)->get("height"));
    print_json(*report);
    return 0;
}

}  // namespace kelvarin_node
