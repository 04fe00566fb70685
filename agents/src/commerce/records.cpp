// Commerce and escrow records, their JSON forms and the digests that bind a task.
#include "kelvarin_agents/commerce.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/keccak.hpp"
#include "try.hpp"

namespace kelvarin_kwp::commerce {

namespace {

using jsontext::collect;
using jsontext::Fields;
using jsontext::read_i64;
using jsontext::read_string;
using jsontext::read_u64;
using runtime::obj;

constexpr std::string_view STATE_TEXTS[] = {"offered", "declined", "funded", "submitted", "settled", "refunded", "cancelled"};
constexpr std::string_view STATE_NAMES[] = {"Offered", "Declined", "Funded", "Submitted", "Settled", "Refunded", "Cancelled"};
constexpr std::string_view ESCROW_TEXTS[] = {"created", "funded", "released", "refunded", "cancelled"};
constexpr std::string_view ESCROW_NAMES[] = {"Created", "Funded", "Released", "Refunded", "Cancelled"};

GenericJson opt_text(const std::optional<std::string>& s) { return s ? GenericJson(*s) : GenericJson(nullptr); }

Read<std::optional<std::string>> read_opt_text(const GenericJson* v) {
    if (!v || v->is_null()) return std::optional<std::string>{};
    auto s = read_string(*v);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

std::string sha3_hex(std::string_view bytes) {
    auto d = kelvarin_core::keccak::sha3_256({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    return kelvarin_core::hex::encode(std::span<const uint8_t>(d.data(), d.size()));
}

}  // namespace

std::string_view as_str(CommerceState s) { return STATE_TEXTS[size_t(s)]; }
std::string_view display_name(CommerceState s) { return STATE_NAMES[size_t(s)]; }
std::string_view as_str(EscrowState s) { return ESCROW_TEXTS[size_t(s)]; }
std::string_view display_name(EscrowState s) { return ESCROW_NAMES[size_t(s)]; }

GenericJson to_json(const CommerceTerms& t) {
    return obj({{"requester", t.requester},
                {"provider", t.provider},
                {"title", t.title},
                {"spec", t.spec},
                {"deliverable", t.deliverable},
                {"reward_zuq", GenericJson(t.reward_zuq)},
                {"deadline_unix", GenericJson(t.deadline_unix)}});
}

GenericJson to_json(const CompletionProof& p) {
    return obj({{"deliverable_hash", p.deliverable_hash},
                {"artifact", p.artifact},
                {"evidence", p.evidence},
                {"proof_hash", p.proof_hash},
                {"submitted_at", GenericJson(p.submitted_at)}});
}

GenericJson to_json(const CommerceEvent& e) {
    return obj({{"ts", GenericJson(e.ts)}, {"actor", e.actor}, {"event", e.event}, {"detail", e.detail}});
}

GenericJson to_json(const CommerceTask& t) {
    GenericJson::Array history;
    for (const auto& e : t.history) history.push_back(to_json(e));
    return obj({{"commerce_id", t.commerce_id},
                {"terms", to_json(t.terms)},
                {"terms_hash", t.terms_hash},
                {"state", std::string(as_str(t.state))},
                {"escrow_id", opt_text(t.escrow_id)},
                {"proof", t.proof ? to_json(*t.proof) : GenericJson(nullptr)},
                {"outcome", opt_text(t.outcome)},
                {"history", GenericJson(std::move(history))},
                {"created_at", GenericJson(t.created_at)},
                {"updated_at", GenericJson(t.updated_at)}});
}

GenericJson to_json(const EscrowRecord& r) {
    return obj({{"escrow_id", r.escrow_id},
                {"payer_agent", r.payer_agent},
                {"payee_agent", r.payee_agent},
                {"amount_zuq", GenericJson(r.amount_zuq)},
                {"task_id", r.task_id},
                {"state", std::string(as_str(r.state))},
                {"created_at", GenericJson(r.created_at)},
                {"settled_tx_hash", opt_text(r.settled_tx_hash)},
                {"funding_tx_hash", opt_text(r.funding_tx_hash)},
                {"pending_op", opt_text(r.pending_op)},
                {"pending_tx_hash", opt_text(r.pending_tx_hash)}});
}

Read<CommerceTerms> terms_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"requester", "provider", "title", "spec", "deliverable", "reward_zuq", "deadline_unix"};
    Fields f;
    KWP_TRY(f, collect(v, names, "struct CommerceTerms", {0, 1, 2, 3, 4, 5, 6}));
    CommerceTerms t;
    KWP_TRY(t.requester, read_string(*f.at[0]));
    KWP_TRY(t.provider, read_string(*f.at[1]));
    KWP_TRY(t.title, read_string(*f.at[2]));
    KWP_TRY(t.spec, read_string(*f.at[3]));
    KWP_TRY(t.deliverable, read_string(*f.at[4]));
    KWP_TRY(t.reward_zuq, read_i64(*f.at[5]));
    KWP_TRY(t.deadline_unix, read_u64(*f.at[6]));
    return t;
}

Read<CompletionProof> proof_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"deliverable_hash", "artifact", "evidence", "proof_hash", "submitted_at"};
    Fields f;
    KWP_TRY(f, collect(v, names, "struct CompletionProof", {0, 1, 2, 3, 4}));
    CompletionProof p;
    KWP_TRY(p.deliverable_hash, read_string(*f.at[0]));
    KWP_TRY(p.artifact, read_string(*f.at[1]));
    p.evidence = jsontext::collapse(*f.at[2]);
    KWP_TRY(p.proof_hash, read_string(*f.at[3]));
    KWP_TRY(p.submitted_at, read_u64(*f.at[4]));
    return p;
}

Read<CommerceEvent> event_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"ts", "actor", "event", "detail"};
    Fields f;
    KWP_TRY(f, collect(v, names, "struct CommerceEvent", {0, 1, 2, 3}));
    CommerceEvent e;
    KWP_TRY(e.ts, read_u64(*f.at[0]));
    KWP_TRY(e.actor, read_string(*f.at[1]));
    KWP_TRY(e.event, read_string(*f.at[2]));
    KWP_TRY(e.detail, read_string(*f.at[3]));
    return e;
}

Read<CommerceTask> task_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"commerce_id", "terms", "terms_hash", "state", "escrow_id",
                                          "proof", "outcome", "history", "created_at", "updated_at"};
    Fields f;
    KWP_TRY(f, collect(v, names, "struct CommerceTask", {0, 1, 2, 3, 7, 8, 9}));
    CommerceTask t;
    KWP_TRY(t.commerce_id, read_string(*f.at[0]));
    KWP_TRY(t.terms, terms_from(*f.at[1]));
    KWP_TRY(t.terms_hash, read_string(*f.at[2]));
    size_t state;
    KWP_TRY(state, jsontext::read_variant(*f.at[3], STATE_TEXTS, "enum CommerceState"));
    t.state = CommerceState(state);
    KWP_TRY(t.escrow_id, read_opt_text(f.at[4]));
    if (f.at[5] && !f.at[5]->is_null()) KWP_TRY(t.proof, proof_from(*f.at[5]));
    KWP_TRY(t.outcome, read_opt_text(f.at[6]));
    KWP_TRY(t.history, model::list_from(*f.at[7], event_from));
    KWP_TRY(t.created_at, read_u64(*f.at[8]));
    KWP_TRY(t.updated_at, read_u64(*f.at[9]));
    return t;
}

Read<EscrowRecord> escrow_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"escrow_id", "payer_agent", "payee_agent", "amount_zuq",
                                          "task_id", "state", "created_at", "settled_tx_hash",
                                          "funding_tx_hash", "pending_op", "pending_tx_hash"};
    Fields f;
    KWP_TRY(f, collect(v, names, "struct EscrowRecord", {0, 1, 2, 3, 4, 5, 6}));
    EscrowRecord r;
    KWP_TRY(r.escrow_id, read_string(*f.at[0]));
    KWP_TRY(r.payer_agent, read_string(*f.at[1]));
    KWP_TRY(r.payee_agent, read_string(*f.at[2]));
    KWP_TRY(r.amount_zuq, read_i64(*f.at[3]));
    KWP_TRY(r.task_id, read_string(*f.at[4]));
    size_t state;
    KWP_TRY(state, jsontext::read_variant(*f.at[5], ESCROW_TEXTS, "enum EscrowState"));
    r.state = EscrowState(state);
    KWP_TRY(r.created_at, read_u64(*f.at[6]));
    KWP_TRY(r.settled_tx_hash, read_opt_text(f.at[7]));
    KWP_TRY(r.funding_tx_hash, read_opt_text(f.at[8]));
    KWP_TRY(r.pending_op, read_opt_text(f.at[9]));
    KWP_TRY(r.pending_tx_hash, read_opt_text(f.at[10]));
    return r;
}

Result<std::optional<EscrowRecord>> find_escrow(const store::CommerceStore& st, std::string_view escrow_id) {
    auto list = st.load_escrows();
    if (!list) return error::fail(list.error());
    for (const auto& v : *list) {
        auto r = escrow_from(v);
        if (!r) return error::fail(KwpError::from_json(r.error()));
        if (r->escrow_id == escrow_id) return std::optional<EscrowRecord>(std::move(*r));
    }
    return std::optional<EscrowRecord>{};
}

std::string terms_hash(const CommerceTerms& t) {
    return sha3_hex(std::string(TERMS_TAG) + jsontext::compact(to_json(t)));
}

std::string deliverable_hash(std::string_view artifact) { return sha3_hex(std::string(DELIVERABLE_TAG) + std::string(artifact)); }

std::string proof_hash(std::string_view commerce_id, std::string_view terms_hash, std::string_view deliverable_hash,
                       const GenericJson& evidence) {
    std::string input(PROOF_TAG);
    input.append(commerce_id).push_back('\0');
    input.append(terms_hash).push_back('\0');
    input.append(deliverable_hash).push_back('\0');
    input += jsontext::compact(evidence);
    return sha3_hex(input);
}

}  // namespace kelvarin_kwp::commerce
