// BFT finalisation: numbered rounds, each led by the validator that height and round elect;
// a timeout certificate opens every round after the first; prevotes and precommits from every
// validator certify the block, which is committed locally, journalled and posted to all.
#include <chrono>

#include "kelvarin_core/bft.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/genesis.hpp"
#include "kelvarin_node/coordinator/coordinator.hpp"
#include "kelvarin_node/exec.hpp"
#include "kelvarin_node/node/node.hpp"

namespace kelvarin_node::coordinator {

namespace {

using kelvarin_core::err;
using kelvarin_core::json::int_to_string;
using kelvarin_core::json::Object;

constexpr std::string_view CONSENSUS_BFT = "bft-lab";
constexpr std::string_view PROPOSE_PATH = "/bft/propose";
constexpr std::string_view PREVOTE_PATH = "/bft/prevote";
constexpr std::string_view PRECOMMIT_PATH = "/bft/precommit";
constexpr std::string_view TIMEOUT_PATH = "/bft/timeout";
constexpr std::string_view REPORT_CONSENSUS = "two-phase BFT lab";
constexpr std::string_view NO_VOTES = "no votes";
constexpr std::string_view E_LEADER_WITHOUT_PORT = "elected leader has no port";
constexpr std::string_view E_LEADER_SILENT = "no answer within the leader deadline";

// Phase marks of the timings map, in the order an attempt reaches them.
constexpr std::string_view MARK_SYNC = "verified_peer_sync";
constexpr std::string_view MARK_PROPOSAL = "proposal_and_auth";
constexpr std::string_view MARK_VOTES = "leader_and_votes";
constexpr std::string_view MARK_LOCAL = "local_block_validation";
constexpr std::string_view MARK_JOURNAL = "pending_journal_write";
constexpr std::string_view MARK_COMMIT = "peer_validation_and_commit";

const std::string ZERO_HASH(64, '0');

std::string round_text(i128 r) { return "round " + int_to_string(r) + ": "; }

// Restarts at every mark, so each value is the time since the previous one.
class PhaseClock {
public:
    explicit PhaseClock(PhaseTimings& t) : timings_(t) {}
    void mark(std::string_view name) {
        const auto now = std::chrono::steady_clock::now();
        timings_[std::string(name)] = std::chrono::duration<double>(now - last_).count();
        last_ = now;
    }

private:
    PhaseTimings& timings_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The leader echoes every key of the request but its authorisation, and adds at most its own
// signature and prevote.
bool faithful_echo(const Json& reply, const Json& request) {
    const auto keys = reply.keys();
    if (!keys) return false;
    for (const auto& [k, v] : *request.as_object()) {
        if (k == "request_auth") continue;
        const Json* echoed = reply.get(k);
        if (!echoed || !(*echoed == v)) return false;
    }
    for (const auto& k : *keys)
        if (k != "proposer_auth" && k != "leader_prevote" && (k == "request_auth" || !request.get(k))) return false;
    return true;
}

}  // namespace

Result<void> Coordinator::bft_preconditions() const {
    if (get_str(network, "consensus") != CONSENSUS_BFT) return err(E_NOT_BFT);
    std::error_code ec;
    auto st = std::filesystem::status(home / PENDING_FILE, ec);
    if (!ec && std::filesystem::exists(st)) return err(E_BFT_PENDING);
    return {};
}

std::optional<Json> Coordinator::recorded_valid_proof(std::string_view block_hash) const {
    auto entry = journalled_proposal();
    if (!entry || !*entry) return std::nullopt;
    const Json* proposal = (*entry)->get("proposal");
    const Json* proof = (*entry)->get("valid_proof");
    if (!proof || !proposal || get_str(*proposal, "hash") != std::string(block_hash)) return std::nullopt;
    return *proof;
}

Result<Json> Coordinator::ask_leader(uint16_t port, const Json& request) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + LEADER_DEADLINE;
    // A leader that missed a grace and has answered nothing since gets only what is left of a
    // short window after that miss, so a hung one costs no more than that once per
    // coordinator; should an earlier answer of it come in meanwhile, it is only busy and gets
    // the whole deadline.
    auto given_up = [&] {
        const auto now = Clock::now();
        return now >= deadline || (stragglers.slow(port) && now >= *stragglers.leader_window_end(port));
    };
    if (given_up()) return err(E_LEADER_SILENT);
    FanOutReceiver replies = fan_out(peer, {port}, PROPOSE_PATH, request);
    for (;;) {
        auto [status, reply] = replies.recv_until(std::min(deadline, Clock::now() + LEADER_POLL));
        if (status == RecvStatus::Ready) {
            if (is_answer(reply->second)) stragglers.clear(port);
            return std::move(reply->second);
        }
        if (status == RecvStatus::Disconnected || given_up()) break;
    }
    stragglers.mark(port);
    return err(E_LEADER_SILENT);
}

Result<Json> Coordinator::finalize_bft(const List& batch, PhaseTimings& timings, const std::optional<Json>& valid_proof,
                                       std::optional<i128> round_limit) {
    if (auto p = bft_preconditions(); !p) return std::unexpected(p.error());
    return finalize_bft_rounds(batch, timings, valid_proof, round_limit, 0);
}

Result<Json> Coordinator::finalize_bft_rounds(const List& batch, PhaseTimings& timings,
                                              const std::optional<Json>& valid_proof, std::optional<i128> round_limit,
                                              i128 first_round, const Json* journalled) {
    const Json* count = network.get("validator_count");
    const i128 limit = round_limit ? *round_limit : (count && count->is_int() ? *count->as_int() : 0);
    for (i128 r = first_round;; ++r) {
        auto outcome = finalize_bft_attempt(batch, r, timings, valid_proof, nullptr, nullptr, journalled);
        if (outcome) {
            set_key(*outcome, "round_attempts", Json(r + 1));
            return outcome;
        }
        if (r >= limit || r > MAX_BFT_ROUND) return outcome;
    }
}

Result<Json> Coordinator::finalize_bft_pipelined(const List& batch, PhaseTimings& timings,
                                                 const NextBatchSource* next) {
    if (auto p = bft_preconditions(); !p) return std::unexpected(p.error());
    std::optional<BftPrior> prior;
    if (auto prepared = std::exchange(pipeline, std::nullopt);
        prepared && prepared->batch_text == Json(batch).canonical())
        prior = BftPrior{std::move(prepared->chain), std::move(prepared->proposal)};
    auto outcome = finalize_bft_attempt(batch, 0, timings, std::nullopt, prior ? &*prior : nullptr, next);
    if (outcome) {
        set_key(*outcome, "round_attempts", Json(1));
        return outcome;
    }
    pipeline.reset();
    const Json* count = network.get("validator_count");
    if (count && count->is_int() && *count->as_int() >= 1)
        return finalize_bft_rounds(batch, timings, std::nullopt, std::nullopt, 1);
    return outcome;
}

Result<Json> Coordinator::finalize_bft_attempt(const List& batch, i128 round, PhaseTimings& timings,
                                               const std::optional<Json>& valid_proof, const BftPrior* prior,
                                               const NextBatchSource* next, const Json* journalled) {
    PhaseClock clock(timings);
    if (round < 0 || round > i128(kelvarin_core::bft::MAX_ROUND)) return err(E_INVALID_ROUND);

    auto best = best_peer_chain();
    if (!best) return std::unexpected(best.error());
    SharedChain chain = std::move(*best);
    clock.mark(MARK_SYNC);

    Json proposal;
    if (journalled) {
        proposal = *journalled;
    } else if (prior && prior->chain == head_of(*chain)) {
        proposal = prior->proposal;
    } else {
        auto built = exec::proposal(*chain, Json(batch));
        if (!built) return std::unexpected(built.error());
        proposal = std::move(built->first);
    }
    const Json* hv = proposal.get("height");
    const i128 height = hv && hv->is_int() ? *hv->as_int() : 0;
    const std::string block_hash = get_str(proposal, "hash").value_or("");
    const List committee = validator_set(*chain);
    const auto weights = kelvarin_core::core::consensus_weights(*chain);
    const std::string genesis = genesis_hash();

    auto leader = kelvarin_core::bft::leader_index(height, u128(round), committee.size());
    if (!leader) return std::unexpected(leader.error());
    if (*leader >= ports.size()) return err(E_LEADER_WITHOUT_PORT);
    const uint16_t leader_port = ports[*leader];

    Json timeouts = Json::list();
    if (round > 0) {
        auto certificate = [&]() -> Result<Json> {
            const i128 next_height = i128(chain_height(*chain)) + 1;
            Json trigger(Object{{"genesis_hash", Json(genesis)}, {"height", Json(next_height)}, {"round", Json(round - 1)}});
            const std::string message = node::tagged_message(node::TIMEOUT_TRIGGER_TAG, trigger);
            auto signature = sign_with(faucet, kelvarin_core::crypto::as_bytes(message));
            if (!signature) return std::unexpected(signature.error());
            set_key(trigger, "request_auth", auth_json(faucet, *signature));
            auto acc = VoteAccumulator::new_(committee, weights, genesis, kelvarin_core::bft::TIMEOUT, next_height,
                                             round - 1, ZERO_HASH);
            if (!acc) return std::unexpected(acc.error());
            FanOutReceiver replies = fan_out(peer, ports, TIMEOUT_PATH, trigger);
            for (size_t taken = 0; taken < ports.size(); ++taken) {
                auto reply = replies.recv();
                if (!reply) break;
                if (reply->second && acc->add(*reply->second)) break;
            }
            if (acc->weight < acc->threshold)
                return err("timeout quorum not reached for round " + int_to_string(round - 1) + ": " +
                           acc->last_error.value_or(std::string(NO_VOTES)));
            return Json(std::move(acc->votes));
        }();
        if (!certificate)
            return err(round_text(round) + "timeout certificate unavailable: " + certificate.error().message);
        timeouts = std::move(*certificate);
    }

    if (!signs_for_origin(*chain, faucet)) return err(E_COORDINATOR_IDENTITY);
    // Validators lock on a block once they precommit it, so the block and, below, its prevote
    // quorum are on record before any of them is asked: a later round, or the next coordinator,
    // proposes the same block again with that quorum as its valid-round proof.
    if (auto open = check_open_proposal(*chain, proposal); !open) return std::unexpected(open.error());
    std::optional<Json> proof = valid_proof;
    if (!proof) proof = recorded_valid_proof(block_hash);
    if (auto j = journal_proposal(proposal, round, proof); !j) return std::unexpected(j.error());

    Json request(Object{{"genesis_hash", Json(genesis)}, {"proposal", proposal}, {"round", Json(round)}, {"timeouts", timeouts}});
    if (proof) set_key(request, "valid_proof", *proof);
    auto request_signature =
        sign_with(faucet, kelvarin_core::crypto::as_bytes(node::tagged_message(node::LEADER_REQUEST_TAG, request)));
    if (!request_signature) return std::unexpected(request_signature.error());
    Json leader_request = request;
    set_key(leader_request, "request_auth", auth_json(faucet, *request_signature));

    auto reply = ask_leader(leader_port, leader_request);
    if (!reply) return err(round_text(round) + "elected leader unavailable: " + reply.error().message);
    if (!faithful_echo(*reply, leader_request)) return err(round_text(round) + "unexpected BFT leader proposal reply");
    clock.mark(MARK_PROPOSAL);

    std::optional<Json> vote_in_hand;
    std::optional<uint16_t> leave_out;
    if (const Json* leader_prevote = reply->get("leader_prevote")) {
        auto acc = VoteAccumulator::new_(committee, weights, genesis, kelvarin_core::bft::PREVOTE, height, round,
                                         block_hash);
        if (!acc) return std::unexpected(acc.error());
        acc->add(*leader_prevote);
        if (!acc->votes.empty()) {
            vote_in_hand = *leader_prevote;
            leave_out = leader_port;
        }
    }
    Json prevote_request = request;
    const Json* proposer_auth = reply->get("proposer_auth");
    set_key(prevote_request, "proposer_auth", proposer_auth ? *proposer_auth : Json());
    auto prevotes = gather_votes(PREVOTE_PATH, prevote_request, committee, weights, kelvarin_core::bft::PREVOTE, height,
                                 round, block_hash, vote_in_hand, leave_out);
    if (!prevotes) return std::unexpected(prevotes.error());
    if (auto j = journal_proposal(proposal, round, Json(Object{{"prevotes", Json(*prevotes)}, {"round", Json(round)}}));
        !j)
        return std::unexpected(j.error());

    const Json precommit_by_hash(Object{{"genesis_hash", Json(genesis)},
                                        {"height", Json(height)},
                                        {"round", Json(round)},
                                        {"block_hash", Json(block_hash)},
                                        {"prevotes", Json(*prevotes)}});
    auto precommits = gather_votes(PRECOMMIT_PATH, precommit_by_hash, committee, weights, kelvarin_core::bft::PRECOMMIT,
                                   height, round, block_hash, std::nullopt, std::nullopt);
    if (!precommits) {
        const Json precommit_by_proposal(Object{{"genesis_hash", Json(genesis)},
                                                {"proposal", proposal},
                                                {"round", Json(round)},
                                                {"prevotes", Json(*prevotes)}});
        precommits = gather_votes(PRECOMMIT_PATH, precommit_by_proposal, committee, weights,
                                  kelvarin_core::bft::PRECOMMIT, height, round, block_hash, std::nullopt, std::nullopt);
        if (!precommits) return std::unexpected(precommits.error());
    }
    clock.mark(MARK_VOTES);

    Json block = proposal;
    set_key(block, "certificate",
            Json(Object{{"mode", Json(kelvarin_core::bft::CERT_MODE)},
                        {"round", Json(round)},
                        {"prevotes", Json(std::move(*prevotes))},
                        {"precommits", Json(std::move(*precommits))}}));

    // The verified history is committed in place: taken out of the cache (moved when nothing
    // else holds it) and restored by undoing the block when the attempt fails after this point.
    const bool taken_from_history = history.chain.get() == chain.get();
    if (taken_from_history) history.chain.reset();
    const u128 previous_blocks = chain_height(*chain);
    Json working = take_chain(std::move(chain));
    Json previous_state;
    if (auto r = exec::commit(working, block, &previous_state); !r) {
        if (taken_from_history) history.chain = std::make_shared<const Json>(std::move(working));
        return std::unexpected(r.error());
    }
    if (history.keep_newest != SIZE_MAX) exec::retire_blocks(working, history.keep_newest);
    SharedChain committed = std::make_shared<const Json>(std::move(working));
    auto rollback = [&] {
        park_back(RollbackRecord{take_chain(std::exchange(committed, nullptr)), std::move(previous_state),
                                 previous_blocks, taken_from_history});
    };
    clock.mark(MARK_LOCAL);

    if (auto entry = journal(block); !entry) {
        rollback();
        return std::unexpected(entry.error());
    }
    drop_proposal_journal();  // the pending journal now carries the block
    clock.mark(MARK_JOURNAL);

    std::optional<PreparedBatch> prepared;
    auto prepare_next = [&] {
        if (!next || !*next) return;
        auto next_batch = (*next)();
        if (!next_batch) return;
        Json batch_json(std::move(*next_batch));
        auto built = exec::proposal(*committed, batch_json);
        if (built) prepared = PreparedBatch{batch_json.canonical(), head_of(*committed), std::move(built->first)};
    };
    auto report = resume_with(std::nullopt, prepare_next);
    if (!report) {
        rollback();
        return std::unexpected(report.error());
    }
    const Json* quorum = report->get("quorum_committed");
    if (quorum && *quorum == Json(true)) {
        history.chain = committed;
        history.appended_blocks += 1;
        if (prepared) pipeline = std::move(*prepared);
    } else {
        rollback();
    }
    set_key(*report, "bft_round", Json(round));
    set_key(*report, "consensus", Json(REPORT_CONSENSUS));
    clock.mark(MARK_COMMIT);
    return report;
}

}  // namespace kelvarin_node::coordinator
