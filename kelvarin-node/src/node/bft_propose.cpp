// The first BFT phase: the leader's proposal, the validators' prevotes and the locking rule.
#include "kelvarin_core/bft.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_node/node/node.hpp"
#include "node/bft_common.hpp"

namespace kelvarin_node::node {

namespace {
using namespace bft_journal;


// Keys of the request and proposal bodies. The signatures cover genesis_hash, proposal, round,
// timeouts and, when sent, valid_proof; the two auth keys hold the signatures themselves, and
// leader_prevote is added to an answer outside the signed part.
constexpr std::string_view K_GENESIS_HASH = "genesis_hash";
constexpr std::string_view K_PROPOSAL = "proposal";
constexpr std::string_view K_ROUND = "round";
constexpr std::string_view K_TIMEOUTS = "timeouts";
constexpr std::string_view K_VALID_PROOF = "valid_proof";
constexpr std::string_view K_REQUEST_AUTH = "request_auth";
constexpr std::string_view K_PROPOSER_AUTH = "proposer_auth";
constexpr std::string_view K_LEADER_PREVOTE = "leader_prevote";
constexpr std::string_view K_PREVOTES = "prevotes";

// check_lock gives the first text when there is no proof or no recorded locked round to measure it
// against, the second when the proof has the wrong keys, and the third when its round does not
// fit.
constexpr std::string_view E_LOCKED = "locked to a different candidate; safety before liveness";
constexpr std::string_view E_LOCKED_MALFORMED = "locked to a different candidate; malformed valid-round proof";
constexpr std::string_view E_LOCKED_RANGE = "locked to a different candidate; valid-round proof out of range";

constexpr std::string_view E_LEADER_REQUEST = "invalid leader-proposal request";
constexpr std::string_view E_LEADER_META = "invalid leader proposal height/round/genesis";
constexpr std::string_view E_NOT_LEADER = "this validator is not elected leader";
constexpr std::string_view E_LEADER_UNAUTHENTICATED = "unauthenticated leader request";
constexpr std::string_view E_LEADER_INITIAL_TIMEOUTS = "unexpected initial timeout certificate";
constexpr std::string_view E_LEADER_CANDIDATE = "invalid leader candidate";
constexpr std::string_view E_LEADER_EQUIVOCATION = "leader equivocation rejected";
constexpr std::string_view E_EQUIVOCATION = "BFT equivocation rejected";

constexpr std::string_view E_SINGLE_ROUND = "BFT voting disabled in single-round mode";
constexpr std::string_view E_ENVELOPE = "invalid BFT proposal envelope";
constexpr std::string_view E_WRONG_GENESIS = "wrong genesis";
constexpr std::string_view E_ROUND_PROPOSAL = "bad BFT round / proposal";
constexpr std::string_view E_HEIGHT = "invalid BFT proposal height";
constexpr std::string_view E_NOT_ELECTED = "not the elected BFT leader";
constexpr std::string_view E_LEADER_SIGNATURE = "invalid BFT leader signature";
constexpr std::string_view E_INITIAL_TIMEOUTS = "unexpected timeout certificate in initial round";
constexpr std::string_view E_CANDIDATE = "invalid BFT candidate";

// The null is static, so the returned reference stays valid when the key is absent; otherwise it
// points into `body` and lives as long as that does.
const Json& member_or_null(const Json& body, std::string_view key) {
    static const Json null_value;
    const Json* v = body.get(key);
    return v ? *v : null_value;
}

// The body holds every required key and nothing beyond them and `valid_proof`.
bool has_envelope_keys(const Json& body, std::string_view auth_key) {
    // Both handlers dereference body.get() for these keys without a null test, so this check has
    // to come before any such access.
    const auto keys = body.keys();
    if (!keys) return false;
    const std::string_view required[] = {K_GENESIS_HASH, K_PROPOSAL, K_ROUND, K_TIMEOUTS, auth_key};
    for (auto k : required)
        if (!body.get(k)) return false;
    for (const auto& k : *keys) {
        // An unknown key is refused because envelope_of would leave it out of the signed part. The
        // answer of bft_propose carries leader_prevote, so bft_prevote accepts that envelope only
        // once this key has been taken off.
        bool known = k == K_VALID_PROOF;
        for (auto r : required) known = known || k == r;
        if (!known) return false;
    }
    return true;
}

// The signed part of a leader request or proposal: the envelope keys as the request has them.
Json envelope_of(const Json& body) {
    Json env(kelvarin_core::json::Object{{std::string(K_GENESIS_HASH), member_or_null(body, K_GENESIS_HASH)},
                                         {std::string(K_PROPOSAL), member_or_null(body, K_PROPOSAL)},
                                         {std::string(K_ROUND), member_or_null(body, K_ROUND)},
                                         {std::string(K_TIMEOUTS), member_or_null(body, K_TIMEOUTS)}});
    // An absent proof leaves the key out instead of signing a null, so signer and verifier build
    // the same message only if they agree on whether the key is present.
    if (const Json* proof = body.get(K_VALID_PROOF)) env.set(std::string(K_VALID_PROOF), *proof);
    return env;
}

bool is_auth_object(const Json& auth) { return auth.key_set_eq({"algorithm", "public_key", "signature"}); }

// Algorithm and key are compared as a pair, so the same key text under another algorithm counts as
// a different validator.
std::pair<std::string, std::string> identity(const Json& v) {
    return {get_str(v, "algorithm").value_or(""), get_str(v, "public_key").value_or("")};
}

// The committee entry that leads (height, round).
Result<Json> elected_leader(const Json& chain, i128 height, i128 round) {
    // The round is converted to unsigned here, so callers must have refused negative rounds first.
    // The entry is returned by value because the committee list is local.
    const List committee = validator_set(chain);
    auto index = kelvarin_core::bft::leader_index(height, kelvarin_core::json::u128(round), committee.size());
    if (!index) return std::unexpected(index.error());
    return committee[*index];
}

// The timeout certificate the request carries must admit its round.
Result<void> check_timeouts(const Json& chain, const Json& timeouts, i128 height, i128 round,
                            std::string_view initial_round_error) {
    // Round 0 has no earlier round that could have timed out, so only an empty list passes. Any
    // later round needs timeout votes for the round just before it: round 3 is admitted by a
    // certificate for round 2, voted on ZERO_HASH.
    if (round == 0) {
        if (!(timeouts == Json::list())) return kelvarin_core::err(initial_round_error);
        return {};
    }
    return certify(chain, timeouts, height, round - 1, kelvarin_core::bft::TIMEOUT, ZERO_HASH);
}

// The transactions re-executed on the node's chain must give exactly the proposed block.
Result<void> check_reexecution(const Json& chain, const Json& proposal, std::string_view mismatch) {
    // The block is rebuilt from the transactions alone and compared as a whole, so a difference in
    // any field, the hash included, is a mismatch. Later steps can therefore take the hash from
    // the proposal.
    auto built = proposal_from(chain, proposal.get("transactions"));
    if (!built) return std::unexpected(built.error());
    if (!(built->first == proposal)) return kelvarin_core::err(mismatch);
    return {};
}
}  // namespace

// Decides whether this node may support `candidate` at this height. No lock, or a lock on the same
// hash, passes at once; a different hash passes only with a certificate of prevotes from a recent
// enough round. The method is const, so passing it does not move the lock.
Result<void> Node::check_lock(i128 height, i128 round, const Json* candidate, const Json* valid_proof) const {
    using kelvarin_core::err;
    const std::string hk = kelvarin_core::json::int_to_string(height);
    const Json* locked = bft.get(J_LOCKED);
    const Json* locked_value = locked && locked->is_object() ? locked->get(hk) : nullptr;
    if (!locked_value) return {};
    if (candidate && *candidate == *locked_value) return {};

    const Json* rounds = bft.get(J_LOCKED_ROUND);
    const i128* locked_round = rounds ? int_member(*rounds, hk) : nullptr;
    // Without a recorded locked round there is nothing to compare the proof with, so the lock
    // holds even if a proof was sent.
    if (!locked_round || !valid_proof) return err(E_LOCKED);
    if (!valid_proof->key_set_eq({K_ROUND, K_PREVOTES})) return err(E_LOCKED_MALFORMED);
    const i128* p = int_member(*valid_proof, K_ROUND);
    // The proof must be at least as new as the lock and older than the round being voted. With a
    // lock from round 2 and a proposal in round 5, proofs from rounds 2, 3 and 4 go on to certify,
    // while 1 and 5 are refused.
    if (!p || *p < *locked_round || *p >= round) return err(E_LOCKED_RANGE);
    const std::string candidate_hash = candidate && candidate->is_str() ? *candidate->as_str() : std::string();
    // The prevotes must be for the new candidate's hash, not the locked one, and for the proof's
    // own round `*p` rather than the current round.
    return certify(chain, *valid_proof->get(K_PREVOTES), height, *p, kelvarin_core::bft::PREVOTE, candidate_hash);
}

// Turns an authenticated request into this leader's signed proposal plus its own prevote.
// Everything is checked first, then proposal and prevote are journaled in one save, and only then
// is the answer returned, so a repeated request can be answered from the journal.
Result<Json> Node::bft_propose(const Json& body) {
    using kelvarin_core::err;
    if (consensus != CONSENSUS_BFT || !has_envelope_keys(body, K_REQUEST_AUTH)) return err(E_LEADER_REQUEST);
    const i128* round = int_member(body, K_ROUND);
    const Json& proposal = *body.get(K_PROPOSAL);
    const i128* h = proposal.is_object() ? int_member(proposal, "height") : nullptr;
    // Only the block right after the chain's end can be proposed: with 7 blocks held, height 8
    // passes and 7 or 9 do not. The round must be in range before elected_leader converts it.
    if (!round || *round < 0 || *round > MAX_ROUND || !h || *h != height() + 1 ||
        get_str(body, K_GENESIS_HASH) != genesis_hash())
        return err(E_LEADER_META);

    auto leader = elected_leader(chain, *h, *round);
    if (!leader) return std::unexpected(leader.error());
    if (identity(*leader) != identity(wallet)) return err(E_NOT_LEADER);

    // The request signature is checked over this envelope under LEADER_REQUEST_TAG, and the
    // proposer signature made below covers the same envelope under PROPOSER_TAG.
    const Json envelope = envelope_of(body);
    const Json& auth = *body.get(K_REQUEST_AUTH);
    if (!is_auth_object(auth) || !signed_by_origin(chain, auth, LEADER_REQUEST_TAG, envelope))
        return err(E_LEADER_UNAUTHENTICATED);
    if (auto t = check_timeouts(chain, *body.get(K_TIMEOUTS), *h, *round, E_LEADER_INITIAL_TIMEOUTS); !t)
        return std::unexpected(t.error());
    // The leader obeys its own lock too, since this call also makes its prevote for the candidate.
    if (auto l = check_lock(*h, *round, proposal.get("hash"), body.get(K_VALID_PROOF)); !l)
        return std::unexpected(l.error());
    if (auto x = check_reexecution(chain, proposal, E_LEADER_CANDIDATE); !x) return std::unexpected(x.error());

    const std::string H = get_str(proposal, "hash").value_or("");
    const std::string pkey = proposal_key(*h, *round);
    const std::string prevote_key = vote_key(*h, *round, kelvarin_core::bft::PREVOTE);
    const Json* proposals = bft.get(J_PROPOSALS);
    // A proposal already journaled for this height and round decides the answer: another hash is
    // refused, the same hash gets the stored envelope back without signing again. That envelope is
    // returned even if the new request carries a different proof or timeout list.
    if (const Json* stored = proposals ? proposals->get(pkey) : nullptr) {
        if (get_str(*stored, J_HASH) != H) return err(E_LEADER_EQUIVOCATION);
        Json answer = member_or_null(*stored, J_ENVELOPE);
        const Json* prevote = vote_at(bft, prevote_key);
        if (prevote && get_str(*prevote, J_HASH) == H) answer.set(std::string(K_LEADER_PREVOTE), entry_vote(*prevote));
        return answer;
    }

    auto signature = kelvarin_core::crypto::sign(get_str(wallet, "algorithm").value_or(""),
                                                 get_str(wallet, "private_key").value_or(""),
                                                 kelvarin_core::crypto::as_bytes(tagged_message(PROPOSER_TAG, envelope)));
    if (!signature) return std::unexpected(signature.error());
    Json signed_envelope = envelope;
    signed_envelope.set(std::string(K_PROPOSER_AUTH),
                        Json(kelvarin_core::json::Object{{"algorithm", Json(get_str(wallet, "algorithm").value_or(""))},
                                                         {"public_key", Json(get_str(wallet, "public_key").value_or(""))},
                                                         {"signature", Json(*signature)}}));

    // Changes go into a copy, so each early return below leaves `bft` as it was, with neither the
    // proposal nor the prevote half recorded.
    Json journal = bft;
    if (!journal.get(J_PROPOSALS)) set_key(journal, J_PROPOSALS, Json::object());
    // The two get_mut results below are dereferenced without a test, so both members must be maps
    // by now. A missing proposals map is created above, a missing votes map is not.
    if (!is_map(journal, J_PROPOSALS) || !is_map(journal, J_VOTES)) return err(E_UNRECORDABLE);
    journal.get_mut(J_PROPOSALS)
        ->set(pkey, Json(kelvarin_core::json::Object{{std::string(J_HASH), Json(H)},
                                                      {std::string(J_ENVELOPE), signed_envelope}}));
    Json leader_prevote;
    // No proposal was stored for this round, yet a prevote may be. One for the same hash is
    // reused; one for another hash stops the proposal, because this key would otherwise back two
    // candidates in one round.
    if (const Json* prevote = vote_at(journal, prevote_key)) {
        if (get_str(*prevote, J_HASH) != H) return err(E_EQUIVOCATION);
        leader_prevote = entry_vote(*prevote);
    } else {
        auto v = kelvarin_core::bft::vote(wallet, genesis_hash(), *h, kelvarin_core::json::u128(*round),
                                          kelvarin_core::bft::PREVOTE, H);
        if (!v) return std::unexpected(v.error());
        leader_prevote = *v;
        journal.get_mut(J_VOTES)->set(prevote_key, vote_entry(H, leader_prevote));
    }
    // The journal must be written before anything signed leaves this method. If the save fails,
    // the caller gets the error and neither signature.
    if (auto w = save_bft(journal); !w) return std::unexpected(w.error());
    // Added after the envelope was copied into the journal, so the stored copy lacks it; a
    // repeated request puts it back from the votes map.
    signed_envelope.set(std::string(K_LEADER_PREVOTE), leader_prevote);
    return signed_envelope;
}

// A validator's answer to a leader's proposal. It runs the same timeout, lock and re-execution
// checks as bft_propose, but relies on the proposer's signature instead of a request signature,
// and this node need not be the leader.
Result<Json> Node::bft_prevote(const Json& body) {
    using kelvarin_core::err;
    if (consensus != CONSENSUS_BFT) return err(E_SINGLE_ROUND);
    if (!has_envelope_keys(body, K_PROPOSER_AUTH)) return err(E_ENVELOPE);
    if (get_str(body, K_GENESIS_HASH) != genesis_hash()) return err(E_WRONG_GENESIS);
    const i128* round = int_member(body, K_ROUND);
    const Json& proposal = *body.get(K_PROPOSAL);
    if (!round || *round < 0 || *round > MAX_ROUND || !proposal.is_object()) return err(E_ROUND_PROPOSAL);
    const i128* h = int_member(proposal, "height");
    if (!h || *h != height() + 1) return err(E_HEIGHT);

    auto leader = elected_leader(chain, *h, *round);
    if (!leader) return std::unexpected(leader.error());
    const Json envelope = envelope_of(body);
    const Json& auth = *body.get(K_PROPOSER_AUTH);
    // The key is matched with the elected leader before the signature is verified, so a valid
    // signature from another committee member does not help.
    if (!is_auth_object(auth) || identity(auth) != identity(*leader)) return err(E_NOT_ELECTED);
    // The message is rebuilt from the received body and must match what the leader signed, so a
    // changed round, timeout list or proof makes verification fail.
    const std::string message = tagged_message(PROPOSER_TAG, envelope);
    if (!kelvarin_core::crypto::verify_uncached(identity(auth).first, identity(auth).second,
                                                kelvarin_core::crypto::as_bytes(message),
                                                get_str(auth, "signature").value_or("")))
        return err(E_LEADER_SIGNATURE);
    if (auto t = check_timeouts(chain, *body.get(K_TIMEOUTS), *h, *round, E_INITIAL_TIMEOUTS); !t)
        return std::unexpected(t.error());
    if (auto l = check_lock(*h, *round, proposal.get("hash"), body.get(K_VALID_PROOF)); !l)
        return std::unexpected(l.error());
    if (auto x = check_reexecution(chain, proposal, E_CANDIDATE); !x) return std::unexpected(x.error());
    // Reached only when re-execution has reproduced the proposal, so the hash being voted is one
    // this node computed itself.
    return sign_bft_once(*h, *round, kelvarin_core::bft::PREVOTE, get_str(proposal, "hash").value_or(""));
}

}  // namespace kelvarin_node::node
