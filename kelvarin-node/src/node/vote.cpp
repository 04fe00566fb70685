/*
 * Answers a proposal with this validator's single-round vote and keeps it from voting for two
 * blocks at one height. Node::vote checks the proposer's authorization, rebuilds the block from
 * its own chain, looks the height up in locks, and only then signs and journals the vote. The vote
 * is returned only after the journal write succeeds, and locks in memory must match the file.
 */
#include "kelvarin_core/bft.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/store.hpp"
#include "kelvarin_node/node/node.hpp"
#include "node/journal_files.hpp"

namespace kelvarin_node::node {

namespace {
constexpr std::string_view E_BFT_MODE = "single-round voting disabled in BFT lab mode";
constexpr std::string_view E_MISSING_AUTH = "missing authorized proposal signature";
constexpr std::string_view E_INVALID_AUTH = "invalid proposer authorization";
constexpr std::string_view E_UNAUTHORIZED = "unauthorized proposer";
constexpr std::string_view E_BAD_SIGNATURE = "invalid proposal signature";
constexpr std::string_view E_WRONG_GENESIS = "wrong genesis";
constexpr std::string_view E_MALFORMED = "malformed proposal";
constexpr std::string_view E_TX_CAP = "block transaction cap exceeded";
constexpr std::string_view E_INVALID_BLOCK = "invalid proposed block";
constexpr std::string_view E_EQUIVOCATION = "equivocation: validator already voted for another block at this height";
}  // namespace

// The signed bytes are the tag, a zero byte and the canonical JSON of both values. The proposer
// must sign exactly these bytes, so a change here makes existing signatures fail.
std::string proposal_auth_message(const Json& genesis_hash, const Json& proposal) {
    std::string message(PROPOSAL_AUTH_TAG);
    message.push_back('\0');
    Json(kelvarin_core::json::Object{{"genesis_hash", genesis_hash}, {"proposal", proposal}}).write_canonical(message);
    return message;
}

Result<Json> Node::vote(const Json& body) {
    using kelvarin_core::err;
    if (consensus == CONSENSUS_BFT) return err(E_BFT_MODE);
    const Json* origin = chain.get("origin");
    const std::string trusted = origin ? get_str(*origin, "initial_address").value_or("") : "";
    // The exact key set is what makes the unchecked dereferences of body.get below valid.
    if (!body.key_set_eq({"genesis_hash", "proposal", "proposer_auth"})) return err(E_MISSING_AUTH);
    const Json& auth = *body.get("proposer_auth");
    if (!auth.key_set_eq({"algorithm", "public_key", "signature"})) return err(E_INVALID_AUTH);
    const std::string alg = get_str(auth, "algorithm").value_or("");
    const std::string pk = get_str(auth, "public_key").value_or("");
    auto addr = kelvarin_core::crypto::address(alg, pk);
    if (!addr) return err(E_INVALID_AUTH);
    const std::string message = proposal_auth_message(*body.get("genesis_hash"), *body.get("proposal"));
    const bool signature_ok = kelvarin_core::crypto::verify_uncached(
        alg, pk, kelvarin_core::crypto::as_bytes(message), get_str(auth, "signature").value_or(""));
    // Tested before the signature result, so a wrong address with a bad signature is reported as
    // unauthorized.
    if (*addr != trusted) return err(E_UNAUTHORIZED);
    if (!signature_ok) return err(E_BAD_SIGNATURE);
    // A missing or non-text genesis_hash gives an empty optional, which never equals a string, so
    // it is refused here too.
    if (get_str(body, "genesis_hash") != genesis_hash()) return err(E_WRONG_GENESIS);
    const Json& proposal = *body.get("proposal");
    if (!proposal.is_object()) return err(E_MALFORMED);
    const Json* txs = proposal.get("transactions");
    if (!txs || !txs->is_list()) return err(E_TX_CAP);

    // Only the transactions are taken from the proposal. The rest of the block is derived from
    // this node's chain, and the comparison below then rejects a proposal that differs in any
    // member.
    auto built = proposal_from(chain, txs);
    if (!built) return std::unexpected(built.error());
    if (!(built->first == proposal)) return err(E_INVALID_BLOCK);

    const Json* hv = built->first.get("height");
    const std::string h = kelvarin_core::json::int_to_string(hv && hv->is_int() ? *hv->as_int() : 0);
    const std::string block_hash = get_str(built->first, "hash").value_or("");
    if (const Json* entry = locks.get(h)) {
        // A repeated request for the same block gets the stored vote back without a new signature,
        // so a proposer can safely ask again.
        if (get_str(*entry, "hash") == block_hash) {
            const Json* v = entry->get("vote");
            return v ? *v : Json();
        }
        return err(E_EQUIVOCATION);
    }
    auto signed_vote = kelvarin_core::core::sign_vote(wallet, block_hash);
    if (!signed_vote) return std::unexpected(signed_vote.error());
    // The journal gains one height per block: the entry is written at the end of the file and
    // taken into memory only once it is there.
    if (!locks.is_object()) {
        // Such a journal takes no entry (as setting a key on it never did); it is written as it is.
        if (auto r = kelvarin_core::store::save_json_atomic(home / LOCKS_FILE, locks, false); !r)
            return std::unexpected(r.error());
        locks_bytes_ = 0;
        return *signed_vote;
    }
    // No entry exists for h at this point, so emplace inserts a new one, and slot can be used to
    // take out exactly that entry.
    auto& entries = *locks.as_object_mut();
    const auto slot =
        entries.emplace(h, Json(kelvarin_core::json::Object{{"hash", Json(block_hash)}, {"vote", *signed_vote}})).first;
    Result<void> saved;
    try {
        saved = journal_files::append_lock(home / LOCKS_FILE, locks_bytes_, locks, slot->first, slot->second);
    } catch (...) {
        // Both failure paths remove the entry. Left in place, it would be returned as a valid vote
        // on the next request although the journal never received it.
        entries.erase(slot);
        throw;
    }
    if (!saved) {
        entries.erase(slot);
        return std::unexpected(saved.error());
    }
    return *signed_vote;
}

}  // namespace kelvarin_node::node
