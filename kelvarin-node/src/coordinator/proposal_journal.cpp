// The proposal journal: the block being voted on, written before any validator is asked to sign
// it. Validators are bound by what they signed (a single-round vote per height, a BFT lock), so
// the coordinator never asks them to sign a block it has not recorded, and `resume` or the next
// `send` proposes exactly that block again until it is certified and in the pending journal.
#include "kelvarin_core/store.hpp"
#include "kelvarin_node/coordinator/coordinator.hpp"
#include "kelvarin_node/exec.hpp"
#include "kelvarin_node/node/node.hpp"
#include "kelvarin_node/sjson.hpp"

namespace kelvarin_node::coordinator {

namespace {

using kelvarin_core::err;
using kelvarin_core::json::int_to_string;
using kelvarin_core::json::Object;

using node::CONSENSUS_BFT;
using node::CONSENSUS_SINGLE_ROUND;
constexpr std::string_view K_CONSENSUS = "consensus";
constexpr std::string_view K_GENESIS_HASH = "genesis_hash";
constexpr std::string_view K_PROPOSAL = "proposal";
constexpr std::string_view K_ROUND = "round";
constexpr std::string_view K_VALID_PROOF = "valid_proof";
// What a validator answers when it already signed another block at the height.
constexpr std::string_view EQUIVOCATION = "equivocation";

bool file_exists(const std::filesystem::path& path) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(st);
}

i128 int_or(const Json* v, i128 fallback) { return v && v->is_int() ? *v->as_int() : fallback; }

i128 proposal_height(const Json& proposal) { return int_or(proposal.get("height"), 0); }

size_t count_of(std::string_view text, std::string_view word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++n;
    return n;
}

// True when the journalled proposal is the next block of this chain: it sits on the chain's tip
// and re-executes to itself. Any other journalled block can no longer be committed, and no
// validator on this chain can have signed it at the coming height.
bool open_on(const Json& chain, const Json& proposal) {
    if (proposal_height(proposal) != i128(chain_height(chain)) + 1) return false;
    if (get_str(proposal, "parent_hash") != chain_tip(chain)) return false;
    const Json* txs = proposal.get("transactions");
    if (!txs) return false;
    auto built = exec::proposal(chain, *txs);
    return built && built->first == proposal;
}

std::string not_finalised(i128 height, std::string_view why) {
    return "journalled block at height " + int_to_string(height) + " not finalised: " + std::string(why) +
           "; start the validators that are down, then run 'resume' (or 'send' again)";
}

}  // namespace

Result<void> Coordinator::journal_proposal(const Json& proposal, std::optional<i128> round,
                                           const std::optional<Json>& valid_proof, const std::string* proposal_text) {
    const bool bft = get_str(network, "consensus") == CONSENSUS_BFT;
    const Json consensus(bft ? CONSENSUS_BFT : CONSENSUS_SINGLE_ROUND);
    const Json genesis(genesis_hash());
    // The entry's canonical text, members in byte order, put together around the proposal's
    // text: a block's text is most of the entry, and the caller usually has it already.
    std::string text = "{";
    auto member = [&text](std::string_view key) {
        if (text.size() > 1) text += ',';
        kelvarin_core::json::write_py_string(key, text);
        text += ':';
    };
    member(K_CONSENSUS);
    consensus.write_canonical(text);
    member(K_GENESIS_HASH);
    genesis.write_canonical(text);
    member(K_PROPOSAL);
    if (proposal_text)
        text += *proposal_text;
    else
        proposal.write_canonical(text);
    if (round) {
        member(K_ROUND);
        Json(*round).write_canonical(text);
    }
    if (valid_proof) {
        member(K_VALID_PROOF);
        valid_proof->write_canonical(text);
    }
    text += '}';
    proposal_record.reset();  // after a failed write the file is read again
    if (auto r = kelvarin_core::store::save_bytes_atomic(home / PROPOSAL_FILE, text, true); !r) return r;
    Json entry(Object{{std::string(K_CONSENSUS), consensus},
                      {std::string(K_GENESIS_HASH), genesis},
                      {std::string(K_PROPOSAL), proposal}});
    if (round) entry.set(std::string(K_ROUND), Json(*round));
    if (valid_proof) entry.set(std::string(K_VALID_PROOF), *valid_proof);
    proposal_record = std::optional<Json>(std::move(entry));
    return {};
}

Result<std::optional<Json>> Coordinator::journalled_proposal() const {
    if (proposal_record) return *proposal_record;
    if (!file_exists(home / PROPOSAL_FILE)) {
        proposal_record = std::optional<Json>();
        return std::optional<Json>();
    }
    auto read = sjson::load_file(home / PROPOSAL_FILE);
    if (!read || !read->is_object() || !read->get(K_PROPOSAL) || !read->get(K_PROPOSAL)->is_object())
        return err(std::string(E_PROPOSAL_UNREADABLE) + (read ? "malformed entry" : read.error()));
    if (get_str(*read, K_GENESIS_HASH) != genesis_hash()) return err(E_PROPOSAL_GENESIS);
    proposal_record = std::optional<Json>(*read);
    return std::optional<Json>(std::move(*read));
}

void Coordinator::drop_proposal_journal() {
    std::error_code ec;
    std::filesystem::remove(home / PROPOSAL_FILE, ec);  // a stale entry is recognised and dropped later
    proposal_record.reset();
}

Result<void> Coordinator::check_open_proposal(const Json& chain, const Json& proposal) const {
    auto entry = journalled_proposal();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return {};
    const Json& open = *(*entry)->get(K_PROPOSAL);
    if (get_str(open, "hash") == get_str(proposal, "hash") || !open_on(chain, open)) return {};
    return err("block at height " + int_to_string(proposal_height(open)) +
               " is journalled but not finalised; run 'resume' to complete it");
}

Result<std::optional<Json>> Coordinator::complete_journalled_proposal() {
    auto read = journalled_proposal();
    if (!read) return std::unexpected(read.error());
    if (!*read || file_exists(home / PENDING_FILE)) return std::optional<Json>();
    const Json entry = std::move(**read);
    const Json proposal = *entry.get(K_PROPOSAL);
    const i128 height = proposal_height(proposal);

    auto best = best_peer_chain();
    if (!best) return err(not_finalised(height, best.error().message));
    const SharedChain chain = *best;
    if (!open_on(*chain, proposal)) {
        drop_proposal_journal();
        return std::optional<Json>();
    }

    if (get_str(entry, K_CONSENSUS) == CONSENSUS_BFT) {
        if (get_str(network, "consensus") != CONSENSUS_BFT) return err(E_NOT_BFT);
        // Rounds already started at this height may hold signatures for it; a fresh round is
        // clean, and the journalled prevote quorum lets validators locked elsewhere follow.
        const i128 first = int_or(entry.get(K_ROUND), -1) + 1;
        const i128 validators = int_or(network.get("validator_count"), 0);
        const i128 last = std::min<i128>(first + validators, MAX_BFT_ROUND);
        if (first > MAX_BFT_ROUND) return err(not_finalised(height, E_INVALID_ROUND));
        const Json* proof = entry.get(K_VALID_PROOF);
        PhaseTimings timings;
        const Json* txs = proposal.get("transactions");
        const List batch = txs && txs->is_list() ? *txs->as_list() : List{};
        auto report = finalize_bft_rounds(batch, timings, proof ? std::optional<Json>(*proof) : std::nullopt, last,
                                          first, &proposal);
        if (!report) return err(not_finalised(height, report.error().message));
        return std::optional<Json>(std::move(*report));
    }

    auto block = certify_proposal(chain, proposal);
    if (!block) {
        const std::string& why = block.error().message;
        const size_t bound = count_of(why, EQUIVOCATION);
        const size_t needed = 2 * ports.size() / 3 + 1;
        if (bound > 0 && ports.size() - bound < needed)
            return err("validators signed different blocks at height " + int_to_string(height) +
                       "; none can reach a quorum there, and no command can finalise that height: " + why);
        return err(not_finalised(height, why));
    }
    if (auto entry_written = journal(*block); !entry_written) return std::unexpected(entry_written.error());
    drop_proposal_journal();
    auto report = resume_with(std::nullopt, [] {});
    if (!report) return std::unexpected(report.error());
    return std::optional<Json>(std::move(*report));
}

}  // namespace kelvarin_node::coordinator
