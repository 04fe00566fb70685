/*
 * Builds a node from its home directory and offers small readers over its JSON chain. Node::new_
 * loads the wallet, the chain, the lock journal and the BFT journal in that order, stops at the
 * first failure, and returns a node only if its key is in the genesis committee. The chain readers
 * turn missing fields into empty values, so callers need not test each level. Separately,
 * AnnounceBus is a bounded queue guarded by one mutex, which note_announce fills and drain
 * empties.
 */
#include "kelvarin_node/node/node.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <set>

#include "kelvarin_core/certified_replay.hpp"
#include "kelvarin_node/cli.hpp"
#include "kelvarin_node/exec.hpp"
#include "kelvarin_node/sjson.hpp"
#include "kelvarin_node/wallet.hpp"
#include "node/journal_files.hpp"

namespace kelvarin_node::node {

namespace {
constexpr std::string_view E_CONSENSUS = "invalid consensus mode";
constexpr std::string_view E_MISSING_GENESIS = "missing genesis";
constexpr std::string_view E_TRUSTED_GENESIS = "trusted genesis hash mismatch";
constexpr std::string_view E_NOT_IN_COMMITTEE = "validator key not in trusted committee";
constexpr std::string_view E_TX_CAP = "block transaction cap exceeded";
}  // namespace

// When the queue is full the oldest entries are dropped to make room, so a push neither waits for
// a reader nor lets the queue pass CAPACITY.
void AnnounceBus::push(Announce a) {
    std::lock_guard lock(mu_);
    while (queue_.size() >= CAPACITY) queue_.pop_front();
    queue_.push_back(std::move(a));
}

std::vector<Announce> AnnounceBus::drain() {
    std::lock_guard lock(mu_);
    std::vector<Announce> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    // Moving the elements out leaves empty shells in the queue, so it still has to be cleared,
    // under the same lock, before the next push.
    queue_.clear();
    return out;
}

size_t AnnounceBus::size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

void note_announce(const std::shared_ptr<AnnounceBus>& bus, Announce a) {
    if (!bus) return;
    // Announcements are best effort: one that cannot be queued is dropped like one without a
    // bus, and never fails the change it reports.
    try {
        bus->push(std::move(a));
    } catch (const std::bad_alloc&) {
    }
}

Reject reject(std::string_view text) { return Reject(std::string(text)); }

std::optional<std::string> get_str(const Json& value, std::string_view key) { return kelvarin_node::get_str(value, key); }

// A value that is not an object is left unchanged without an error, so callers that depend on the
// key must check for it.
void set_key(Json& value, std::string_view key, Json new_value) {
    if (value.is_object()) value.set(std::string(key), std::move(new_value));
}

List validator_set(const Json& chain) {
    const Json* g = chain.get("genesis");
    const Json* vs = g ? g->get("validator_set") : nullptr;
    // Returns a copy, and an empty list when genesis or its committee is missing; Node::new_ then
    // finds no matching member and refuses to start.
    return vs && vs->is_list() ? *vs->as_list() : List{};
}

Result<std::pair<Json, Json>> proposal_from(const Json& chain, const Json* transactions) {
    if (!transactions || !transactions->is_list()) return kelvarin_core::err(E_TX_CAP);
    return exec::proposal(chain, *transactions);
}

Node::Node(Json wallet_, Json chain_, Json locks_, Json bft_, admission::SenderRateLimiter limiter_,
           kelvarin_core::store::NodeStore store_, std::filesystem::path home_, std::string consensus_)
    : wallet(std::move(wallet_)),
      chain(std::move(chain_)),
      locks(std::move(locks_)),
      bft(std::move(bft_)),
      limiter(std::move(limiter_)),
      store(std::move(store_)),
      home(std::move(home_)),
      consensus(std::move(consensus_)) {}

std::string Node::genesis_hash() const {
    const Json* g = chain.get("genesis");
    return g ? get_str(*g, "hash").value_or("") : std::string();
}

i128 Node::height() const {
    const Json* b = chain.get("blocks");
    // The height is the number of entries in the block list, so an empty or missing list gives 0,
    // and the BFT handlers expect the next proposal at height() + 1.
    return b && b->is_list() ? i128(b->as_list()->size()) : 0;
}

List Node::validator_set() const { return node::validator_set(chain); }

Result<Node> Node::new_(const std::filesystem::path& home, std::string_view trusted_genesis_hash,
                        std::string_view consensus) {
    if (consensus != CONSENSUS_BFT && consensus != CONSENSUS_SINGLE_ROUND) return kelvarin_core::err(E_CONSENSUS);

    auto wallet = kelvarin_node::wallet::load_wallet(home / VALIDATOR_FILE);
    if (!wallet) return kelvarin_core::err(wallet.error());

    kelvarin_core::store::OpenOptions open_options;
    const char* force = std::getenv(std::string(kelvarin_core::store::FORCE_CHAIN_JSON_ENV).c_str());
    // Only the exact value "1" turns this on; an unset variable or "true" leaves it off.
    open_options.force_chain_json = force && std::string_view(force) == "1";
    auto opened = kelvarin_core::store::open_node_chain(
        home, [](const Json& c) { return exec::verify_chain(c); }, open_options);
    if (!opened) return std::unexpected(opened.error());
    {
        // The store's own blocks were certified when this node stored them: their replay needs
        // no outside proof checker and accepts the transaction forms they were certified with.
        std::optional<kelvarin_core::core::CertifiedReplay> certified;
        // The guard lives until the end of this block, so it covers just the verify_chain call
        // below, and only for a chain that came from the store.
        if (opened->from_store) certified.emplace();
        if (auto v = exec::verify_chain(opened->chain); !v) return std::unexpected(v.error());
    }

    const Json* genesis = opened->chain.get("genesis");
    if (!genesis || !genesis->is_object()) return kelvarin_core::err(E_MISSING_GENESIS);
    // The chain may be valid in itself yet belong to another network, so its genesis must match
    // the caller's hash. This precedes the journals because loading them can rewrite their files.
    if (get_str(*genesis, "hash").value_or("") != trusted_genesis_hash) return kelvarin_core::err(E_TRUSTED_GENESIS);

    auto locks = journal_files::load_locks(home / LOCKS_FILE);
    if (!locks) return kelvarin_core::err(locks.error());

    // The fallback stands in for a missing bft.json; any log beside it is still replayed on top.
    auto loaded_bft = journal_files::load_bft(
        home, Json(kelvarin_core::json::Object{{"votes", Json::object()}, {"locked", Json::object()}}));
    if (!loaded_bft) return kelvarin_core::err(loaded_bft.error());
    Json bft = std::move(*loaded_bft);
    // Every map a vote or lock is recorded in exists from the start.
    for (std::string_view map : {"votes", "locked", "locked_round"})
        if (!bft.get(map)) set_key(bft, map, Json::object());

    const std::pair<std::string, std::string> me{get_str(*wallet, "algorithm").value_or(""),
                                                 get_str(*wallet, "public_key").value_or("")};
    // Algorithm and key must both match one entry; an entry lacking either is skipped.
    bool member = false;
    for (const auto& v : node::validator_set(opened->chain)) {
        auto a = get_str(v, "algorithm");
        auto k = get_str(v, "public_key");
        if (a && k && *a == me.first && *k == me.second) member = true;
    }
    if (!member) return kelvarin_core::err(E_NOT_IN_COMMITTEE);

    // Size of locks.json as load_locks left it, after any mending. append_lock needs such a count
    // to find the closing brace: at 200 bytes, the brace is at offset 199.
    const uint64_t locks_bytes = locks->bytes;
    Node node(std::move(*wallet), std::move(opened->chain), std::move(locks->journal), std::move(bft),
              admission::SenderRateLimiter::default_limiter(), std::move(opened->store), home,
              std::string(consensus));
    node.locks_bytes_ = locks_bytes;
    // Counted while every block is still whole, then only the newest few stay in memory; the
    // memory the whole chain took at start-up goes back to the system.
    (void)node.blocks_text_bytes();
    node.retire_old_blocks();
    malloc_trim(0);
    return node;
}

}  // namespace kelvarin_node::node
