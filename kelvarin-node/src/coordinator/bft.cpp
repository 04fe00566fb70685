// BFT finalisation: numbered rounds, each led by the validator that height and round elect;
// a timeout certificate opens every round after the first; prevotes and precommits from every
// validator certify the block, which is committed locally, journalled and posted to all.
#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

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

// The members of a leader request but its authorisation: (key, value), the proposal among them.
using Members = std::vector<std::pair<std::string, const Json*>>;

// The leader echoes every member of the request but its authorisation, and adds at most its
// own signature and prevote.
bool faithful_echo(const Json& reply, const Members& request) {
    const auto keys = reply.keys();
    if (!keys) return false;
    for (const auto& [k, v] : request) {
        const Json* echoed = reply.get(k);
        if (!echoed || !(*echoed == *v)) return false;
    }
    for (const auto& k : *keys) {
        if (k == "proposer_auth" || k == "leader_prevote") continue;
        if (std::ranges::none_of(request, [&](const auto& m) { return m.first == k; })) return false;
    }
    return true;
}

// Canonical text of the request members and, when given, one more member; the proposal is
// spliced in from its canonical text, written once per block.
std::string request_text(const Members& members, std::string_view proposal_text,
                         std::optional<std::pair<std::string, const Json*>> extra = std::nullopt) {
    std::vector<std::pair<std::string, kelvarin_core::json::CanonPart>> parts;
    for (const auto& [k, v] : members)
        parts.emplace_back(k, k == "proposal" ? kelvarin_core::json::CanonPart::raw(proposal_text)
                                              : kelvarin_core::json::CanonPart::value(*v));
    if (extra) parts.emplace_back(extra->first, kelvarin_core::json::CanonPart::value(*extra->second));
    return kelvarin_core::json::canonical_object_parts(std::move(parts)).value_or("");
}

// The leader request's signed message: its tag, a zero byte, then the request's canonical text.
std::string leader_request_message(const Members& members, std::string_view proposal_text) {
    std::string message(node::LEADER_REQUEST_TAG);
    message.push_back('\0');
    message += request_text(members, proposal_text);
    return message;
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

Result<Json> Coordinator::ask_leader(uint16_t port, std::shared_ptr<const std::string> request) {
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
    FanOutReceiver replies = fan_out_text(peer, {port}, PROPOSE_PATH, std::move(request));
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
    if (auto prepared = std::exchange(pipeline, std::nullopt); prepared && prepared->batch == batch)
        prior = BftPrior{std::move(prepared->chain), std::move(prepared->proposal), std::move(prepared->post_state),
                         std::move(prepared->proposal_text), std::move(prepared->leader_signature)};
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
                                               const std::optional<Json>& valid_proof, BftPrior* prior,
                                               const NextBatchSource* next, const Json* journalled) {
    PhaseClock clock(timings);
    if (round < 0 || round > i128(kelvarin_core::bft::MAX_ROUND)) return err(E_INVALID_ROUND);

    auto best = best_peer_chain();
    if (!best) return std::unexpected(best.error());
    SharedChain chain = std::move(*best);
    clock.mark(MARK_SYNC);

    Json proposal;
    // The post-state of this coordinator's own execution of the proposal, so that the certified
    // block is committed without executing it a second time.
    std::optional<Json> own_state;
    bool from_prior = false;
    if (journalled) {
        proposal = *journalled;
    } else if (prior && prior->chain == head_of(*chain)) {
        proposal = std::move(prior->proposal);
        own_state = std::move(prior->post_state);
        prior->chain = ChainHead{};  // spent; a later round builds afresh
        from_prior = true;
    } else {
        auto built = exec::proposal(*chain, Json(batch));
        if (!built) return std::unexpected(built.error());
        proposal = std::move(built->first);
        own_state = std::move(built->second);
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

    const Json genesis_json(genesis);
    const Json round_json(round);
    Members members{
        {"genesis_hash", &genesis_json}, {"proposal", &proposal}, {"round", &round_json}, {"timeouts", &timeouts}};
    if (proof) members.emplace_back("valid_proof", &*proof);
    // A prepared proposal comes with its canonical text and, for a plain first round, the
    // signed request, both made while the previous block's commits were in flight.
    std::string proposal_text;
    std::optional<std::string> request_signature;
    if (from_prior && !prior->proposal_text.empty()) {
        proposal_text = std::move(prior->proposal_text);
        if (round == 0 && !proof && timeouts == Json::list() && !prior->leader_signature.empty())
            request_signature = std::move(prior->leader_signature);
    } else {
        proposal_text = proposal.canonical();
    }
    if (auto j = journal_proposal(proposal, round, proof, &proposal_text); !j) return std::unexpected(j.error());
    if (!request_signature) {
        auto signature =
            sign_with(faucet, kelvarin_core::crypto::as_bytes(leader_request_message(members, proposal_text)));
        if (!signature) return std::unexpected(signature.error());
        request_signature = std::move(*signature);
    }
    const Json request_auth = auth_json(faucet, *request_signature);

    auto reply = ask_leader(leader_port, std::make_shared<const std::string>(
                                             request_text(members, proposal_text, {{"request_auth", &request_auth}})));
    if (!reply) return err(round_text(round) + "elected leader unavailable: " + reply.error().message);
    if (!faithful_echo(*reply, members)) return err(round_text(round) + "unexpected BFT leader proposal reply");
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
    const Json* proposer_auth = reply->get("proposer_auth");
    const Json proposer_auth_json = proposer_auth ? *proposer_auth : Json();
    const auto prevote_request = std::make_shared<const std::string>(
        request_text(members, proposal_text, {{"proposer_auth", &proposer_auth_json}}));
    auto prevotes = gather_votes(PREVOTE_PATH, prevote_request, committee, weights, kelvarin_core::bft::PREVOTE, height,
                                 round, block_hash, vote_in_hand, leave_out);
    if (!prevotes) return std::unexpected(prevotes.error());
    if (auto j = journal_proposal(proposal, round, Json(Object{{"prevotes", Json(*prevotes)}, {"round", Json(round)}}),
                                  &proposal_text);
        !j)
        return std::unexpected(j.error());

    const Json precommit_by_hash(Object{{"genesis_hash", Json(genesis)},
                                        {"height", Json(height)},
                                        {"round", Json(round)},
                                        {"block_hash", Json(block_hash)},
                                        {"prevotes", Json(*prevotes)}});
    auto precommits =
        gather_votes(PRECOMMIT_PATH, std::make_shared<const std::string>(precommit_by_hash.canonical()), committee,
                     weights, kelvarin_core::bft::PRECOMMIT, height, round, block_hash, std::nullopt, std::nullopt);
    if (!precommits) {
        const Json prevote_list(*prevotes);
        const Members by_proposal{{"genesis_hash", &genesis_json},
                                  {"proposal", &proposal},
                                  {"round", &round_json},
                                  {"prevotes", &prevote_list}};
        precommits = gather_votes(PRECOMMIT_PATH,
                                  std::make_shared<const std::string>(request_text(by_proposal, proposal_text)),
                                  committee, weights,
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
    if (own_state) {
        append_own_block(working, block, std::move(*own_state), &previous_state);
    } else if (auto r = exec::commit(working, block, &previous_state); !r) {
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

    // The next batch's proposal is built on the committed chain while the block is journalled
    // and its commits are in flight; the thread only reads that chain, and is joined before the
    // chain is handed on or rolled back.
    std::optional<PreparedBatch> prepared;
    // Joined on every way out, so the thread never outlives what it writes to.
    struct Joined {
        std::thread thread;
        void join() {
            if (thread.joinable()) thread.join();
        }
        ~Joined() { join(); }
    } preparer;
    if (next && *next) {
        try {
            preparer.thread = std::thread([this, &prepared, next, chain = committed, genesis] {
                // A failure here only means that the next block is built afresh.
                try {
                    auto next_batch = (*next)();
                    if (!next_batch) return;
                    Json batch_json(std::move(*next_batch));
                    auto built = exec::proposal(*chain, batch_json);
                    if (!built) return;
                    PreparedBatch p{std::move(*batch_json.as_list_mut()), head_of(*chain), std::move(built->first),
                                    std::move(built->second)};
                    p.proposal_text = p.proposal.canonical();
                    const Json genesis_json(genesis);
                    const Json first_round(i128(0));
                    const Json no_timeouts = Json::list();
                    const Members members{{"genesis_hash", &genesis_json},
                                          {"proposal", &p.proposal},
                                          {"round", &first_round},
                                          {"timeouts", &no_timeouts}};
                    const std::string message = leader_request_message(members, p.proposal_text);
                    auto signature = sign_with(faucet, kelvarin_core::crypto::as_bytes(message));
                    if (signature) p.leader_signature = std::move(*signature);
                    prepared = std::move(p);
                } catch (...) {
                }
            });
        } catch (const std::system_error&) {
            // Without a thread the next block is simply proposed afresh.
        }
    }

    auto entry = journal(block, &proposal_text);
    if (!entry) {
        preparer.join();
        rollback();
        return std::unexpected(entry.error());
    }
    drop_proposal_journal();  // the pending journal now carries the block
    clock.mark(MARK_JOURNAL);

    auto report = resume_with(std::move(*entry), [] {});
    preparer.join();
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
