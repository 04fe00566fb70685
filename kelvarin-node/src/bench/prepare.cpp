// The benchmark's preparation: option checks, the start chain, fresh funded senders and
// agreement of every validator before the clock starts.
#include <cstdlib>
#include <limits>

#include "kelvarin_core/tavro/addresses.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_node/exec.hpp"
#include "kelvarin_node/node/node.hpp"
#include "kelvarin_node/sjson.hpp"
#include "kelvarin_node/wallet.hpp"
#include "bench/timed_run.hpp"

namespace kelvarin_node::bench {

namespace {

using coordinator::get_str;
using kelvarin_core::err;

constexpr std::string_view SLIM_FORMAT = "slim-v2";
constexpr std::string_view V1_FORMAT = "v1";
constexpr std::string_view KIND_TRANSFER = "transfer";
// Each sender also gets this much beyond twice its share, for rounding and spare transactions.
constexpr i128 FUNDING_SPARE = 40;

// Absent objects, absent keys and values that are not integers read as 0, which suits balances and
// nonces of accounts not yet in the state.
i128 int_at(const Json* object, std::string_view key) {
    const Json* v = object ? object->get(key) : nullptr;
    return v && v->is_int() ? *v->as_int() : 0;
}

std::string network_text(const coordinator::Coordinator& c, std::string_view key) {
    return get_str(c.network, key).value_or("");
}

}  // namespace

// Height is the number of blocks in the list, not the index of the last one. A missing or empty
// list gives a default Head, and missing hashes become empty text.
Head chain_head(const Json& chain) {
    Head head;
    const Json* blocks = chain.get("blocks");
    if (!blocks || !blocks->is_list() || blocks->as_list()->empty()) return head;
    head.height = i128(blocks->as_list()->size());
    const Json& last = blocks->as_list()->back();
    head.hash = get_str(last, "hash").value_or("");
    head.state_root = get_str(last, "state_root").value_or("");
    return head;
}

// Only the JSON value true counts. An absent field or any other value is treated as not committed,
// so the preparation stops instead of running on uncertain state.
bool quorum_committed(const Json& report) {
    const Json* q = report.get("quorum_committed");
    return q && *q == Json(true);
}

// Puts both contract programs on the chain in one batch signed by the faucet. last_nonce is the
// last nonce the faucet has already used: with 11, the two programs get 12 and 13. The addresses
// are stored in p only after a quorum has committed the batch.
Result<void> deploy_contracts(coordinator::Coordinator& c, Prepared& p, const Json& faucet, i128 last_nonce) {
    const std::string deployer = get_str(faucet, "address").value_or("");
    List batch;
    std::vector<std::string> addresses;
    for (std::string_view text : {TWO_PROGRAM, VAULT_PROGRAM}) {
        const i128 nonce = ++last_nonce;
        auto program = sjson::parse_strict(text, sjson::NETWORK_LIMITS);
        if (!program) return err(program.error());
        Json policy = Json::object();
        policy.set("program", std::move(*program));
        auto tx = sign_as(faucet, deployer, nonce, policy, p.slim);
        if (!tx) return std::unexpected(tx.error());
        // The address depends on the deployer and the nonce, so it can be computed before the
        // transaction is submitted. It must use the same nonce as the signed transaction.
        auto address = kelvarin_core::tavro::derived_address(deployer, nonce);
        if (!address) return std::unexpected(address.error());
        batch.push_back(std::move(*tx));
        addresses.push_back(std::move(*address));
    }
    coordinator::PhaseTimings unused;
    auto deployed = submit(c, batch, p.context.consensus, unused);
    if (!deployed) return std::unexpected(deployed.error());
    if (!quorum_committed(*deployed)) return err(E_DEPLOY);
    // The indexes follow the order of the program list in the loop above; reordering that list
    // would swap the two addresses.
    p.two_address = std::move(addresses[0]);
    p.vault_address = std::move(addresses[1]);
    return {};
}

// Prepares the chain and then hands over to timed_run. The order matters: the verified chain
// supplies the faucet's nonce and balance, funding uses the nonces right after it, contracts use
// the ones after those, and the heads are compared once all of that is committed.
Result<GenericJson> run_bench(const std::filesystem::path& home, const BenchOptions& o) {
    if (o.seconds < MIN_SECONDS || o.seconds > MAX_SECONDS) return err(E_DURATION);
    if (o.txs_per_block < 1 || o.txs_per_block > MAX_TXS_PER_BLOCK) return err(E_BLOCK_SIZE);

    auto opened = coordinator::Coordinator::open(home);
    if (!opened) return std::unexpected(opened.error());
    // A reference into the opened result, which therefore has to stay alive until timed_run
    // returns.
    coordinator::Coordinator& c = *opened;
    Prepared p;
    p.context.algorithm = network_text(c, "algorithm");
    p.context.consensus = network_text(c, "consensus");
    p.context.transport = network_text(c, "transport");
    if (c.ports.empty()) return err(E_NO_NODES);

    // The start chain is rebuilt from its genesis and re-executed block by block from the first
    // node's summary and bounded pages (a whole-chain answer is refused past its size bound), on
    // the coordinator's own history, which the timed run then only extends.
    const uint16_t first_port = c.ports.front();
    auto summary = c.peer.get_json(first_port, coordinator::SUMMARY_PATH);
    if (!summary) return std::unexpected(summary.error());
    c.history.keep_newest = node::RECENT_BLOCKS;
    auto verified = c.history.synchronize_with_summary(c.peer, first_port, summary);
    if (!verified) return err(E_START_CHAIN);
    coordinator::SharedChain chain = std::move(*verified);
    const Json* genesis = chain->get("genesis");
    const std::string genesis_hash = genesis ? get_str(*genesis, "hash").value_or("") : "";
    // Refuses a node whose chain grew from another genesis than the one in the network settings,
    // before anything is signed or sent.
    if (genesis_hash != network_text(c, "genesis_hash")) return err(E_START_CHAIN);

    const char* format = std::getenv(ENV_TX_FORMAT);
    // A non-empty environment value overrides the genesis, and any text other than slim-v2 selects
    // v1. An empty value counts as unset, so the genesis decides.
    if (format && *format)
        p.slim = std::string_view(format) == SLIM_FORMAT;
    else
        p.slim = genesis && get_str(*genesis, "tx_format") == SLIM_FORMAT;
    p.context.tx_format = p.slim ? std::string(SLIM_FORMAT) : std::string(V1_FORMAT);

    const Json& faucet = c.faucet;
    const std::string faucet_address = get_str(faucet, "address").value_or("");

    // The concentrated workload uses a single sender for everything; otherwise there is one sender
    // for each transaction of a block.
    const size_t n = o.concentrated ? 1 : size_t(o.txs_per_block);
    auto wallets = std::make_shared<std::vector<Json>>();
    for (size_t i = 0; i < n; ++i) {
        auto w = wallet::new_wallet(p.context.algorithm);
        if (!w) return err(w.error());
        p.sender_addresses.push_back(get_str(*w, "address").value_or(""));
        wallets->push_back(std::move(*w));
    }
    p.wallets = wallets;

    // state and genesis point into the chain. Nonce and balance are copied out here because
    // neither pointer may be used once the chain is released below.
    const Json* state = chain->get("state");
    const i128 faucet_nonce = int_at(state ? state->get("nonces") : nullptr, faucet_address);
    const i128 faucet_balance = int_at(state ? state->get("balances") : nullptr, faucet_address);
    // Let go of the history, so the finalisations below extend it in place.
    chain.reset();
    // Twice the sender's share of the transactions planned, plus the spare. For 1000 per second
    // over 60 seconds and 100 senders the share is 600, so each gets 1240.
    const i128 funding = sat_add(sat_mul(sat_mul(o.target_tps, i128(o.seconds)) / i128(n), 2), FUNDING_SPARE);
    // The faucet must hold double the sum it is about to hand out, which leaves room for fees and
    // deployment. In the example above that is 248000 for 124000 in transfers.
    if (faucet_balance < sat_mul(sat_mul(2, i128(n)), funding)) return err(E_FAUCET);

    List funding_batch;
    for (size_t i = 0; i < n; ++i) {
        // Faucet nonces run without gaps from the one after its last: with 7 on the chain, four
        // senders use 8 to 11.
        const i128 nonce = faucet_nonce + 1 + i128(i);
        auto tx = p.slim ? kelvarin_core::core::create_signed_tx_v2(faucet, p.sender_addresses[i], funding, nonce,
                                                                     KIND_TRANSFER, Json::object(), std::nullopt,
                                                                     nullptr, i == 0)
                         : kelvarin_core::core::create_signed_tx(faucet, p.sender_addresses[i], funding, nonce,
                                                                  KIND_TRANSFER, Json::object());
        if (!tx) return std::unexpected(tx.error());
        funding_batch.push_back(std::move(*tx));
    }
    // Filled by submit and then dropped, so the set-up does not enter the measured stage times.
    coordinator::PhaseTimings unused;
    auto funded = submit(c, funding_batch, p.context.consensus, unused);
    if (!funded) return std::unexpected(funded.error());
    // An answer without an error is not enough. The senders can spend only once their funding is
    // committed, so a missing quorum ends the run here.
    if (!quorum_committed(*funded)) return err(E_PREFUND);

    if (o.contract_heavy) {
        // The n funding transfers have used the faucet's nonces up to this value, so the
        // deployment continues directly after them.
        if (auto deployed = deploy_contracts(c, p, faucet, faucet_nonce + i128(n)); !deployed)
            return std::unexpected(deployed.error());
    }

    // The first peer's head is the reference, and each later one must equal it. One failed
    // verification or one differing head stops the run before timing starts.
    std::optional<Head> first;
    for (auto& verified : c.verify_peers_independent(~coordinator::u128(0))) {
        if (!verified) return std::unexpected(verified.error());
        const Head head = chain_head(**verified);
        if (!first) first = head;
        else if (head != *first) return err(E_INITIAL_HEADS);
    }

    p.context.validator_count = c.ports.size();
    return timed_run(c, p, o);
}

}  // namespace kelvarin_node::bench
