#include "kelvarin_core/bft.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/genesis.hpp"
#include "kelvarin_core/store.hpp"
#include "kelvarin_node/node/node.hpp"
#include "node/bft_common.hpp"
#include "node/journal_files.hpp"

namespace kelvarin_node::node {

std::string tagged_message(std::string_view tag, const Json& signed_object) {
    std::string message(tag);
    message.push_back('\0');
    signed_object.write_canonical(message);
    return message;
}

namespace bft_journal {

std::string proposal_key(i128 height, i128 round) {
    return kelvarin_core::json::int_to_string(height) + ":" + kelvarin_core::json::int_to_string(round);
}

std::string vote_key(i128 height, i128 round, std::string_view phase) {
    return proposal_key(height, round) + ":" + std::string(phase);
}

const i128* int_member(const Json& value, std::string_view key) {
    const Json* m = value.get(key);
    return m ? m->as_int() : nullptr;
}

Json entry_vote(const Json& entry) {
    const Json* v = entry.get(J_VOTE);
    return v ? *v : Json();
}

Json vote_entry(std::string_view hash, const Json& vote) {
    return Json(kelvarin_core::json::Object{{std::string(J_HASH), Json(hash)}, {std::string(J_VOTE), vote}});
}

const Json* vote_at(const Json& journal, const std::string& key) {
    const Json* votes = journal.get(J_VOTES);
    return votes ? votes->get(key) : nullptr;
}

bool is_map(const Json& journal, std::string_view member) {
    const Json* m = journal.get(member);
    return m && m->is_object();
}

std::optional<kelvarin_core::bft::VotingWeights> weights(const Json& chain) {
    return kelvarin_core::core::consensus_weights(chain);
}

Result<void> certify(const Json& chain, const Json& votes, i128 height, i128 round, std::string_view phase,
                     std::string_view block_hash) {
    const auto w = weights(chain);
    const Json* g = chain.get("genesis");
    const std::string genesis = g ? get_str(*g, "hash").value_or("") : std::string();
    // A negative round is out of range for the certificate check as well.
    const kelvarin_core::json::u128 r = round < 0 ? kelvarin_core::bft::MAX_ROUND + 1 : kelvarin_core::json::u128(round);
    return kelvarin_core::bft::certificate(votes, validator_set(chain), genesis, height, r, phase, block_hash,
                                           w ? &*w : nullptr);
}

std::string trusted_address(const Json& chain) {
    const Json* origin = chain.get("origin");
    return origin ? get_str(*origin, "initial_address").value_or("") : std::string();
}

bool signed_by_origin(const Json& chain, const Json& auth, std::string_view tag, const Json& signed_object) {
    const std::string alg = get_str(auth, "algorithm").value_or("");
    const std::string pk = get_str(auth, "public_key").value_or("");
    auto addr = kelvarin_core::crypto::address(alg, pk);
    if (!addr || *addr != trusted_address(chain)) return false;
    const std::string message = tagged_message(tag, signed_object);
    return kelvarin_core::crypto::verify_uncached(alg, pk, kelvarin_core::crypto::as_bytes(message),
                                                  get_str(auth, "signature").value_or(""));
}

}  // namespace bft_journal

namespace {
using namespace bft_journal;

constexpr std::string_view E_EQUIVOCATION = "BFT equivocation rejected";
constexpr std::string_view E_NO_PREVOTE = "validator did not prevote for this value";
// A precommit in a round older than the lock could certify a block beside the locked one.
constexpr std::string_view E_BELOW_LOCK = "BFT precommit below locked round";
constexpr std::string_view E_PRECOMMIT_METADATA = "invalid BFT precommit metadata";
constexpr std::string_view E_TAMPERED = "tampered BFT precommit candidate";
constexpr std::string_view E_MALFORMED_PRECOMMIT = "malformed BFT precommit request";
constexpr std::string_view E_TIMEOUT_REQUEST = "invalid BFT timeout request";
constexpr std::string_view E_TIMEOUT_META = "invalid timeout height, round, or genesis";
constexpr std::string_view E_TIMEOUT_UNAUTHENTICATED = "unauthenticated BFT timeout trigger";
constexpr std::string_view E_TIMEOUT_UNAUTHORIZED = "unauthorized BFT timeout trigger";

bool is_lower_hex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool round_in_range(const i128* r) { return r && *r >= 0 && *r <= MAX_ROUND; }
}  // namespace

Result<Json> read_bft_journal(const std::filesystem::path& dir) {
    auto files = journal_files::read_bft(dir, Json());
    if (!files) return kelvarin_core::err(files.error());
    return std::move(files->journal);
}

Result<void> Node::save_bft(Json journal, bool sync) {
    if (auto r = journal_files::save_bft(home, bft_log_bytes_, bft, journal, sync); !r) return r;
    bft = std::move(journal);  // a move: the journal on disk and in memory cannot part here
    return {};
}

Result<Json> Node::sign_bft_once(i128 height, i128 round, std::string_view phase, std::string_view block_hash) {
    const std::string key = vote_key(height, round, phase);
    if (const Json* entry = vote_at(bft, key)) {
        if (get_str(*entry, J_HASH) == std::string(block_hash)) return entry_vote(*entry);
        return kelvarin_core::err(E_EQUIVOCATION);
    }
    if (!is_map(bft, J_VOTES)) return kelvarin_core::err(E_UNRECORDABLE);
    auto v = kelvarin_core::bft::vote(wallet, genesis_hash(), height, kelvarin_core::json::u128(round), phase, block_hash);
    if (!v) return std::unexpected(v.error());
    Json journal = bft;
    journal.get_mut(J_VOTES)->set(key, vote_entry(block_hash, *v));
    if (auto r = save_bft(std::move(journal)); !r) return std::unexpected(r.error());
    return *v;
}

Result<Json> Node::sign_precommit(i128 height, i128 round, std::string_view block_hash) {
    const Json* prevote = vote_at(bft, vote_key(height, round, "prevote"));
    if (!prevote || get_str(*prevote, J_HASH) != std::string(block_hash)) return kelvarin_core::err(E_NO_PREVOTE);
    const std::string pc_key = vote_key(height, round, "precommit");
    const Json* existing = vote_at(bft, pc_key);
    if (existing && get_str(*existing, J_HASH) != std::string(block_hash)) return kelvarin_core::err(E_EQUIVOCATION);

    const std::string hk = kelvarin_core::json::int_to_string(height);
    Json journal = bft;
    if (!journal.get(J_LOCKED_ROUND)) set_key(journal, J_LOCKED_ROUND, Json::object());
    if (!is_map(journal, J_VOTES) || !is_map(journal, J_LOCKED) || !is_map(journal, J_LOCKED_ROUND))
        return kelvarin_core::err(E_UNRECORDABLE);
    // The lock only moves forward: a stale request, replayed or late, neither earns a new
    // precommit below the locked round nor drags the lock back to an older block.
    const i128* locked_round = int_member(*journal.get(J_LOCKED_ROUND), hk);
    const bool behind_lock = locked_round && round < *locked_round;
    if (behind_lock && !existing) return kelvarin_core::err(E_BELOW_LOCK);
    if (!behind_lock) {
        journal.get_mut(J_LOCKED)->set(hk, Json(block_hash));
        journal.get_mut(J_LOCKED_ROUND)->set(hk, Json(round));
    }
    if (!existing) {
        auto v = kelvarin_core::bft::vote(wallet, genesis_hash(), height, kelvarin_core::json::u128(round), "precommit",
                                          block_hash);
        if (!v) return std::unexpected(v.error());
        journal.get_mut(J_VOTES)->set(pc_key, vote_entry(block_hash, *v));
    }
    if (auto r = save_bft(std::move(journal)); !r) return std::unexpected(r.error());
    const Json* entry = vote_at(bft, pc_key);
    return entry ? entry_vote(*entry) : Json();
}

Result<Json> Node::bft_precommit(const Json& body) {
    using kelvarin_core::err;
    if (body.key_set_eq({"genesis_hash", "height", "round", "block_hash", "prevotes"})) {
        const i128* h = int_member(body, "height");
        const i128* r = int_member(body, "round");
        auto bh = get_str(body, "block_hash");
        if (consensus != CONSENSUS_BFT || get_str(body, "genesis_hash") != genesis_hash() || !h ||
            *h != height() + 1 || !round_in_range(r) || !bh || !is_lower_hex64(*bh))
            return err(E_PRECOMMIT_METADATA);
        if (auto c = certify(chain, *body.get("prevotes"), *h, *r, "prevote", *bh); !c)
            return std::unexpected(c.error());
        return sign_precommit(*h, *r, *bh);
    }
    if (body.key_set_eq({"genesis_hash", "proposal", "round", "prevotes"})) {
        const i128* r = int_member(body, "round");
        const Json& proposal = *body.get("proposal");
        if (!round_in_range(r) || !proposal.is_object() || get_str(body, "genesis_hash") != genesis_hash())
            return err(E_PRECOMMIT_METADATA);
        const std::string H = get_str(proposal, "hash").value_or("");
        const i128* h = int_member(proposal, "height");
        Json without_hash = proposal;
        without_hash.as_object_mut()->erase("hash");
        if (!h || *h != height() + 1 || H.empty() || H != kelvarin_core::json::digest(without_hash))
            return err(E_TAMPERED);
        if (auto c = certify(chain, *body.get("prevotes"), *h, *r, "prevote", H); !c)
            return std::unexpected(c.error());
        return sign_precommit(*h, *r, H);
    }
    return err(E_MALFORMED_PRECOMMIT);
}

Result<Json> Node::bft_timeout(const Json& body) {
    using kelvarin_core::err;
    if (consensus != CONSENSUS_BFT || !body.key_set_eq({"genesis_hash", "height", "round", "request_auth"}))
        return err(E_TIMEOUT_REQUEST);
    const i128* h = int_member(body, "height");
    const i128* r = int_member(body, "round");
    if (!h || *h != height() + 1 || !round_in_range(r) || get_str(body, "genesis_hash") != genesis_hash())
        return err(E_TIMEOUT_META);
    const Json& auth = *body.get("request_auth");
    if (!auth.key_set_eq({"algorithm", "public_key", "signature"})) return err(E_TIMEOUT_UNAUTHENTICATED);
    const Json trigger(kelvarin_core::json::Object{{"genesis_hash", *body.get("genesis_hash")},
                                                   {"height", *body.get("height")},
                                                   {"round", *body.get("round")}});
    if (!signed_by_origin(chain, auth, TIMEOUT_TRIGGER_TAG, trigger)) return err(E_TIMEOUT_UNAUTHORIZED);
    return sign_bft_once(*h, *r, "timeout", ZERO_HASH);
}

}  // namespace kelvarin_node::node
