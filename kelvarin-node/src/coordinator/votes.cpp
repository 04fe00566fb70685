/*
 * Collects signed votes for one block and phase until they reach a quorum. gather_votes builds a
 * VoteAccumulator for the committee, feeds it the vote already in hand and then the replies of the
 * asked ports, and stops at the first add that returns true. The accumulator fixes the signed
 * message and the threshold at the start, so each vote is checked against the same height, round,
 * phase and block hash. A rejected vote adds no weight; the latest reason for a rejection goes
 * into the error when the quorum is missed.
 */
#include "kelvarin_core/bft.hpp"
#include "kelvarin_core/staking.hpp"
#include "kelvarin_node/coordinator/coordinator.hpp"

namespace kelvarin_node::coordinator {

namespace {

using kelvarin_core::err;

constexpr size_t SMALL_COMMITTEE = 4;
constexpr size_t LARGE_COMMITTEE = 7;
constexpr std::string_view NO_VOTES = "no votes";

// A committee member missing from the weights counts as zero: its vote is kept but brings the sum
// no closer to the quorum.
i128 weight_of(const kelvarin_core::core::VoteWeights& weights, const ValidatorKey& key) {
    auto it = weights.find(key);
    return it == weights.end() ? 0 : it->second;
}

}  // namespace

ValidatorKey validator_key(const Json& entry) {
    return {get_str(entry, "algorithm").value_or(""), get_str(entry, "public_key").value_or("")};
}

std::set<ValidatorKey> validator_keys(const List& entries) {
    std::set<ValidatorKey> keys;
    for (const Json& e : entries) keys.insert(validator_key(e));
    return keys;
}

Result<VoteAccumulator> VoteAccumulator::new_(const List& committee,
                                              const std::optional<kelvarin_core::core::VoteWeights>& weights,
                                              std::string_view genesis_hash, std::string_view phase, i128 height,
                                              i128 round, std::string_view block_hash) {
    VoteAccumulator acc;
    acc.validators = validator_keys(committee);
    const size_t n = committee.size();
    // The set drops repeated keys, so a set smaller than the list means a duplicate member, which
    // is refused like any size other than 4 or 7.
    if ((n != SMALL_COMMITTEE && n != LARGE_COMMITTEE) || acc.validators.size() != n) return err(E_BFT_COMMITTEE);
    // Must come before the cast to u128 below, which would turn -1 into a huge round number.
    if (round < 0) return err(E_INVALID_ROUND);
    auto message = kelvarin_core::bft::msg(genesis_hash, height, u128(round), phase, block_hash);
    if (!message) return std::unexpected(message.error());
    acc.message = std::move(*message);
    if (!weights) {
        // The division rounds down before 1 is added: 4 members give 8 / 3 + 1 = 3 votes, 7 give
        // 14 / 3 + 1 = 5.
        acc.threshold = i128(2 * n / 3 + 1);
        return acc;
    }
    i128 total = 0;
    // Only committee keys are summed, so weight held by anyone else does not raise the quorum.
    for (const auto& key : acc.validators) total += weight_of(*weights, key);
    if (total <= 0) return err(E_NON_POSITIVE_WEIGHT);
    auto quorum = kelvarin_core::staking::weighted_quorum(total);
    if (!quorum) return std::unexpected(quorum.error());
    acc.threshold = *quorum;
    acc.weighted = true;
    acc.weights = *weights;
    return acc;
}

bool VoteAccumulator::add(const Json& vote) {
    if (!vote.key_set_eq({"algorithm", "public_key", "signature"})) {
        last_error = std::string(E_MALFORMED_VOTE);
        return false;
    }
    const ValidatorKey key = validator_key(vote);
    if (!validators.contains(key) || seen.contains(key)) {
        last_error = std::string(E_UNAUTHORIZED_VOTE);
        return false;
    }
    if (!kelvarin_core::crypto::verify(key.first, key.second, kelvarin_core::crypto::as_bytes(message),
                                       get_str(vote, "signature").value_or(""))) {
        last_error = std::string(E_INVALID_VOTE_SIGNATURE);
        return false;
    }
    // A key is marked as seen only after its signature verifies, so a bad vote does not shut out a
    // later good one under the same key.
    seen.insert(key);
    votes.push_back(vote);
    weight += weighted ? weight_of(weights, key) : 1;
    return weight >= threshold;
}

Result<std::vector<Json>> Coordinator::gather_votes(std::string_view route, std::shared_ptr<const std::string> body,
                                                    const List& committee,
                                                    const std::optional<kelvarin_core::core::VoteWeights>& weights,
                                                    std::string_view phase, i128 height, i128 round,
                                                    std::string_view block_hash,
                                                    const std::optional<Json>& vote_in_hand,
                                                    std::optional<uint16_t> leave_out) {
    auto acc = VoteAccumulator::new_(committee, weights, genesis_hash(), phase, height, round, block_hash);
    if (!acc) return std::unexpected(acc.error());
    // When this vote alone meets the threshold, no validator is asked.
    if (vote_in_hand && acc->add(*vote_in_hand)) return std::move(acc->votes);

    std::vector<uint16_t> asked;
    for (uint16_t p : ports)
        if (!leave_out || p != *leave_out) asked.push_back(p);
    FanOutReceiver replies = fan_out_text(peer, asked, route, std::move(body));
    // At most one reply is taken for each asked port, and reaching the quorum leaves the later
    // ones unread.
    for (size_t taken = 0; taken < asked.size(); ++taken) {
        auto reply = replies.recv();
        if (!reply) break;
        if (!reply->second) continue;  // a validator that is down only lowers the weight
        if (acc->add(*reply->second)) break;
    }
    if (acc->weight >= acc->threshold) return std::move(acc->votes);
    return err("round " + kelvarin_core::json::int_to_string(round) + ": " + std::string(phase) +
               " quorum not reached: " + acc->last_error.value_or(std::string(NO_VOTES)));
}

}  // namespace kelvarin_node::coordinator
