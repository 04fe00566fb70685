// The commit check: a block joins a chain only as the exact re-executed proposal with a valid
// certificate and conserved supply.
#include <algorithm>
#include <set>

#include "kelvarin_core/bft.hpp"
#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/evm_contract.hpp"
#include "kelvarin_core/genesis.hpp"
#include "kelvarin_core/proposal.hpp"
#include "kelvarin_core/staking.hpp"
#include "proposal_memo.hpp"

namespace kelvarin_core::core {

namespace {

constexpr std::string_view BLOCK_KEYS[] = {B_CHAIN_ID, B_HEIGHT, B_PARENT_HASH, B_TRANSACTIONS, B_TX_ROOT,
                                           B_SHARD_ROOTS, B_STATE_ROOT, B_HASH, B_CERTIFICATE,
                                           B_EVM_RECEIPTS_ROOT};
constexpr size_t PLAIN_BLOCK_KEYS = 9;

// The single-round certificate: an array of block votes over the block hash.
Result<void> check_block_votes(const json::List& votes, const std::vector<bft::Member>& committee,
                               std::string_view block_hash, const std::optional<VoteWeights>& weights) {
    if (votes.size() > committee.size()) return err(E_INVALID_CERTIFICATE);
    const std::string message = block_vote_message(block_hash);
    const std::set<bft::Member> members(committee.begin(), committee.end());
    std::set<bft::Member> voted;
    for (const auto& v : votes) {
        if (!v.key_set_eq({bft::K_ALGORITHM, bft::K_PUBLIC_KEY, bft::K_SIGNATURE})) return err(E_MALFORMED_VOTE);
        bft::Member who{text_of(v, bft::K_ALGORITHM), text_of(v, bft::K_PUBLIC_KEY)};
        if (!members.contains(who) || voted.contains(who)) return err(E_UNAUTHORIZED_VOTE);
        if (!crypto::verify(who.first, who.second, crypto::as_bytes(message), text_of(v, bft::K_SIGNATURE)))
            return err(E_BAD_SIGNATURE);
        voted.insert(std::move(who));
    }
    if (weights) {
        auto quorum = staking::weighted_quorum(bft::weight_sum(*weights, committee));
        if (!quorum) return std::unexpected(quorum.error());
        if (bft::weight_sum(*weights, {voted.begin(), voted.end()}) < *quorum) return err(E_WEIGHTED_QUORUM);
        return {};
    }
    if (voted.size() <= 2 * committee.size() / 3) return err(E_QUORUM);
    return {};
}

}  // namespace

Result<void> check_certificate(const Json& certificate, const json::List& validator_set,
                               std::string_view genesis_hash, i128 height, std::string_view block_hash,
                               const std::optional<VoteWeights>& weights) {
    if (const json::List* votes = certificate.as_list()) {
        // Duplicate identities collapse into one committee member.
        std::vector<bft::Member> committee;
        for (auto& m : bft::member_set(validator_set))
            if (std::find(committee.begin(), committee.end(), m) == committee.end()) committee.push_back(std::move(m));
        return check_block_votes(*votes, committee, block_hash, weights);
    }
    if (certificate.is_object())
        return bft::verify_bft_certificate(certificate, validator_set, genesis_hash, height, block_hash,
                                           weights ? &*weights : nullptr);
    return err(E_INVALID_CERTIFICATE);
}

Result<bool> block_keys_ok(const Json& chain, const Json& block) {
    bool evm = false;
    if (const Json* state = chain.get(C_STATE)) {
        auto on = evm_contract::evm_enabled(*state);
        if (!on) return std::unexpected(on.error());
        evm = *on;
    }
    const size_t n = evm ? std::size(BLOCK_KEYS) : PLAIN_BLOCK_KEYS;
    return block.key_set_eq(std::span<const std::string_view>(BLOCK_KEYS, n));
}

Result<void> commit(Json& chain, const Json& block, Json* previous_state) {
    auto keys_ok = block_keys_ok(chain, block);
    if (!keys_ok) return std::unexpected(keys_ok.error());
    if (!*keys_ok) return err(E_MALFORMED_BLOCK);

    const Json* txs = block.get(B_TRANSACTIONS);
    auto built = proposal_for_commit(chain, txs->is_list() ? *txs->as_list() : json::List{});
    if (!built) return std::unexpected(built.error());
    for (const auto& [k, v] : *built->block.as_object())
        if (const Json* given = block.get(k); !given || !(*given == v)) return err(E_PROPOSAL_MISMATCH);

    const Json* genesis = chain.get(C_GENESIS);
    if (!genesis || !genesis->is_object()) return err(E_NO_GENESIS);
    static const json::List no_validators;
    const Json* vset = genesis->get(G_VALIDATOR_SET);
    const json::List& identities = vset && vset->is_list() ? *vset->as_list() : no_validators;
    const Json* h = block.get(B_HEIGHT);
    if (auto ok = check_certificate(*block.get(B_CERTIFICATE), identities, text_of(*genesis, G_HASH),
                                    h->is_int() ? *h->as_int() : 0, text_of(block, B_HASH), consensus_weights(chain));
        !ok)
        return ok;

    if (native_supply(built->post_state) != int_member(chain, C_TOTAL_SUPPLY)) return err(E_SUPPLY);

    if (Json* blocks = chain.get_mut(C_BLOCKS); blocks && blocks->is_list()) {
        // Every member of the rebuilt block equals the given one, so the rebuilt block plus the
        // given members it lacks (the certificate) is a value equal to `block`, without copying
        // the transactions once more.
        json::Object* rebuilt = built->block.as_object_mut();
        const json::Object* given = block.as_object();
        if (rebuilt && given) {
            json::Object appended = std::move(*rebuilt);
            for (const auto& [k, v] : *given)
                if (!appended.contains(k)) appended.emplace(k, v);
            blocks->as_list_mut()->push_back(Json(std::move(appended)));
        } else {
            blocks->as_list_mut()->push_back(block);
        }
    }
    if (chain.is_object()) {
        if (previous_state) {
            Json* state = chain.get_mut(C_STATE);
            *previous_state = state ? std::move(*state) : Json();
        }
        chain.set(std::string(C_STATE), std::move(built->post_state));
    }
    return {};
}

}  // namespace kelvarin_core::core
