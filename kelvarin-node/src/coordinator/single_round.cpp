// Single-round finalisation: one proposal, one signed vote from every validator, a quorum
// certificate, the local commit check, the journal and the commit step.
#include "kelvarin_core/bft.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/genesis.hpp"
#include "kelvarin_core/staking.hpp"
#include "kelvarin_node/coordinator/coordinator.hpp"
#include "kelvarin_node/exec.hpp"
#include "kelvarin_node/node/node.hpp"

namespace kelvarin_node::coordinator {

namespace {

using kelvarin_core::err;
using kelvarin_core::json::int_to_string;
using kelvarin_core::json::Object;

constexpr std::string_view FAILURE_SEPARATOR = "; ";
constexpr std::string_view E_UNEXPECTED_VOTER = "unexpected or duplicated validator response";
constexpr std::string_view E_BAD_VOTER_SIGNATURE = "invalid validator signature from node";

std::string node_note(uint16_t port, std::string_view text) {
    return "node " + std::to_string(port) + ": " + std::string(text);
}

std::string genesis_hash_of(const Json& chain) {
    const Json* g = chain.get("genesis");
    return g ? get_str(*g, "hash").value_or("") : "";
}

}  // namespace

Result<Json> Coordinator::certify(const List& batch) {
    if (batch.empty() || batch.size() > MAX_BATCH_TXS) return err(E_BATCH_SIZE);

    // The chain comes from the best verified chain among all validators rather than from the
    // first validator alone, so one validator that is down or behind does not stop finalisation.
    // The history cache re-executed every block of this chain from its rebuilt genesis when it
    // took the block in, so the chain is not replayed again here.
    auto best = best_peer_chain();
    if (!best) return std::unexpected(best.error());
    SharedChain shared = std::move(*best);
    const Json& chain = *shared;
    if (genesis_hash_of(chain) != genesis_hash()) return err(E_UNTRUSTED_CHAIN);

    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::status(home / PENDING_FILE, ec))) return err(E_PENDING_EXISTS);

    auto built = exec::proposal(chain, Json(batch));
    if (!built) return std::unexpected(built.error());
    const Json& proposal = built->first;
    own_block.reset();
    if (!signs_for_origin(chain, faucet)) return err(E_KEY_NOT_GENESIS);
    // Validators are bound by their vote at this height, so the block is on record before the
    // first of them is asked.
    if (auto open = check_open_proposal(chain, proposal); !open) return std::unexpected(open.error());
    if (auto j = journal_proposal(proposal, std::nullopt, std::nullopt); !j) return std::unexpected(j.error());
    return certify_proposal(std::move(shared), proposal, std::move(built->second));
}

Result<Json> Coordinator::certify_proposal(SharedChain shared, const Json& proposal, std::optional<Json> own_state) {
    const Json& chain = *shared;
    if (!signs_for_origin(chain, faucet)) return err(E_KEY_NOT_GENESIS);
    const std::string message = node::proposal_auth_message(Json(genesis_hash()), proposal);
    auto signature = sign_with(faucet, kelvarin_core::crypto::as_bytes(message));
    if (!signature) return std::unexpected(signature.error());
    const Json body(Object{{"genesis_hash", Json(genesis_hash())},
                           {"proposal", proposal},
                           {"proposer_auth", auth_json(faucet, *signature)}});

    const List committee = validator_set(chain);
    const std::set<ValidatorKey> members = validator_keys(committee);
    const std::string block_hash = get_str(proposal, "hash").value_or("");
    const std::string vote_message = kelvarin_core::core::block_vote_message(block_hash);

    // The quorum is known before any vote, so that collection can stop waiting once it holds.
    const auto weights = kelvarin_core::core::consensus_weights(chain);
    auto weight = [&](const ValidatorKey& k) {
        if (!weights) return i128(1);
        auto it = weights->find(k);
        return it == weights->end() ? i128(0) : it->second;
    };
    i128 total = 0;
    for (const auto& k : members) total += weight(k);
    i128 needed = i128(2 * members.size() / 3 + 1);
    if (weights) {
        auto quorum = kelvarin_core::staking::weighted_quorum(total);
        if (!quorum) return std::unexpected(quorum.error());
        needed = *quorum;
    }

    // Validators that answer within the grace after the quorum add their votes to the
    // certificate; a hung one does not hold the block up.
    FanOutReceiver replies = fan_out(peer, ports, VOTE_PATH, body);
    std::vector<std::string> failures;
    std::set<ValidatorKey> voted;
    List accepted;
    i128 got = 0;
    collect_replies(replies, ports, stragglers, [&](FanOutReply& reply) {
        const uint16_t port = reply.first;
        if (!reply.second) {
            failures.push_back(node_note(port, reply.second.error().message));
            return got >= needed;
        }
        const Json& vote = *reply.second;
        const ValidatorKey key = validator_key(vote);
        if (!members.contains(key) || voted.contains(key)) {
            failures.push_back(node_note(port, E_UNEXPECTED_VOTER));
            return got >= needed;
        }
        if (!kelvarin_core::crypto::verify(key.first, key.second, kelvarin_core::crypto::as_bytes(vote_message),
                                           get_str(vote, "signature").value_or(""))) {
            failures.push_back(node_note(port, E_BAD_VOTER_SIGNATURE));
            return got >= needed;
        }
        voted.insert(key);
        accepted.push_back(vote);
        got += weight(key);
        return got >= needed;
    });
    const std::string failure_text = first_chars(join(failures, FAILURE_SEPARATOR), FAILURE_TEXT_CHARS);
    if (got < needed) {
        if (weights)
            return err("only " + int_to_string(got) + "/" + int_to_string(needed) +
                       " weighted validator votes (of total weight " + int_to_string(total) + "); " + failure_text);
        return err("only " + std::to_string(accepted.size()) + "/" + int_to_string(needed) + " validator votes; " +
                   failure_text);
    }

    Json block = proposal;
    set_key(block, "certificate", Json(std::move(accepted)));
    if (own_state) {
        own_block = OwnBlock{head_of(chain), block, std::move(*own_state)};
        return block;
    }
    // The local check commits onto the verified history in place and undoes the block at once,
    // instead of committing onto a copy of the whole chain.
    const bool taken_from_history = history.chain.get() == shared.get();
    if (taken_from_history) history.chain.reset();
    const u128 previous_blocks = chain_height(chain);
    Json working = take_chain(std::move(shared));
    Json previous_state;
    auto checked = exec::commit(working, block, &previous_state);
    if (checked) truncate_chain(working, previous_blocks, std::move(previous_state));
    if (taken_from_history) history.chain = std::make_shared<const Json>(std::move(working));
    if (!checked) return std::unexpected(checked.error());
    return block;
}

Result<Json> Coordinator::finalize(const List& batch) {
    auto block = certify(batch);
    if (!block) return std::unexpected(block.error());
    std::optional<OwnBlock> own = std::exchange(own_block, std::nullopt);
    if (auto entry = journal(*block); !entry) return std::unexpected(entry.error());
    drop_proposal_journal();  // the pending journal now carries the block
    auto report = resume_with(std::nullopt, [] {});
    const Json* quorum = report ? report->get("quorum_committed") : nullptr;
    // A quorum holds the block: the history, still at its parent, takes it in place.
    if (own && quorum && *quorum == Json(true) && history.chain && head_of(*history.chain) == own->parent) {
        Json working = take_chain(std::exchange(history.chain, nullptr));
        append_own_block(working, std::move(own->block), std::move(own->post_state), nullptr);
        if (history.keep_newest != SIZE_MAX) exec::retire_blocks(working, history.keep_newest);
        history.chain = std::make_shared<const Json>(std::move(working));
        history.appended_blocks += 1;
    }
    return report;
}

}  // namespace kelvarin_node::coordinator
