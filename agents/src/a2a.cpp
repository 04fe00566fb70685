/*
 * Builds, signs, checks and delivers messages between agents of one data directory. A message gets
 * its id and time, is signed with the sender's vault key over a fixed byte layout, and is then
 * checked against the sender's saved record, the owner's on-chain grant and the local revocation
 * before the recipient's inbox changes. Runtime::send_message adds the last step: the instruction
 * of a delivered task request becomes a task of the recipient.
 */
#include "kelvarin_agents/a2a.hpp"

#include <algorithm>

#include "kelvarin_core/crypto.hpp"
#include "try.hpp"

namespace kelvarin_kwp::a2a {

using error::KwpError;
using model::AgentMessage;

namespace {

// Writes the length as eight bytes, lowest first, then the text: "msg" gives 03, seven zero bytes
// and the three letters. The prefix keeps field borders unambiguous, so "ab" + "c" and "a" + "bc"
// sign differently.
void part(std::string& out, std::string_view text) {
    uint64_t n = text.size();
    for (int i = 0; i < 8; ++i) out += char(uint8_t(n >> (8 * i)));
    out.append(text);
}

}  // namespace

// Signing and verification both call this, so a change of field order or form makes every
// signature already stored fail. The signature itself is not covered.
std::string signing_bytes(const AgentMessage& m) {
    std::string out(SIGNING_TAG);
    part(out, m.message_id);
    part(out, m.from);
    part(out, m.to);
    part(out, model::as_str(m.kind));
    part(out, m.payload.dump());
    part(out, std::to_string(m.sent_at));
    return out;
}

Result<void> sign_message(const runtime::Shared& s, AgentMessage& m) {
    auto signer = s.keystore->unlock(m.from);
    if (!signer) return error::fail(signer.error());
    // An agent's id is the address of its key. A vault entry under this id that holds another key
    // would yield a signature that verify_envelope refuses, so it is stopped here and m stays
    // unsigned.
    if (signer->address() != m.from)
        return error::fail(KwpError::denied("a2a: signing key address " + signer->address() +
                                            " does not match claimed sender " + m.from));
    std::string sig;
    KWP_TRY(sig, signer->sign_message(signing_bytes(m)));
    m.signature = std::move(sig);
    return {};
}

Result<AgentMessage> build_signed(const runtime::Shared& s, std::string_view from, std::string_view to,
                                  model::AgentMessageKind kind, GenericJson payload) {
    AgentMessage m;
    m.message_id = model::make_id("msg", std::string(from) + ":" + std::string(to));
    m.from = std::string(from);
    m.to = std::string(to);
    m.kind = kind;
    m.payload = std::move(payload);
    m.sent_at = model::now_unix();
    // Signing comes last because the signature covers every field set above; changing one
    // afterwards breaks verification.
    KWP_CHECK(sign_message(s, m));
    return m;
}

// Links the claim to the key in three steps: the record is the claimed sender's, its public key
// derives the claimed address, and the signature verifies under that key. Without the middle step
// a record with a swapped key would pass.
Result<void> verify_envelope(const AgentMessage& m, const model::AgentRecord& sender) {
    if (m.from != sender.agent_id)
        return error::fail(KwpError::denied("a2a: message claims sender " + m.from + " but is checked against agent " +
                                            sender.agent_id));
    auto derived = kelvarin_core::crypto::address(sender.algorithm, sender.public_key);
    if (!derived) return error::fail(KwpError::chain_rejected(derived.error().message));
    if (*derived != m.from)
        return error::fail(KwpError::denied("a2a: sender identity mismatch: registered key derives " + *derived +
                                            ", message claims " + m.from));
    if (!m.signature) return error::fail(KwpError::denied("a2a: unsigned message refused"));
    const std::string bytes = signing_bytes(m);
    if (!kelvarin_core::crypto::verify(sender.algorithm, sender.public_key, kelvarin_core::crypto::as_bytes(bytes),
                                       *m.signature))
        return error::fail(KwpError::denied("a2a: signature verification failed for message " + m.message_id + " from " +
                                            m.from + " (forged or tampered)"));
    return {};
}

// Answers the instruction of a task request, or nothing for other messages; submitting the task is
// left to the caller. Every refusal comes before the inbox is saved.
Result<std::optional<std::string>> deliver(const runtime::Shared& s, const AgentMessage& m) {
    auto from_store = s.store->agent_store(m.from);
    if (!from_store) return error::fail(from_store.error());
    std::optional<model::AgentRecord> sender;
    KWP_TRY(sender, from_store->load_agent());
    if (!sender) return error::fail(KwpError::denied("a2a: unknown sender " + m.from));
    auto to_store = s.store->agent_store(m.to);
    if (!to_store) return error::fail(to_store.error());
    std::optional<model::AgentRecord> recipient;
    KWP_TRY(recipient, to_store->load_agent());
    if (!recipient) return error::fail(KwpError::not_found("a2a: unknown recipient " + m.to));
    KWP_CHECK(verify_envelope(m, *sender));

    std::optional<capability::GrantView> grant;
    KWP_TRY(grant, s.chain->grant(sender->owner));
    // The grant is found by owner and may name another agent's key address, so keys are compared
    // only when it names this sender. An owner without a grant passes.
    if (grant && grant->agent_key_address == m.from && grant->public_key != sender->public_key)
        return error::fail(KwpError::denied("a2a: registered key does not match the on-chain grant key for this agent"));
    store::KwpCapability cap;
    KWP_TRY(cap, from_store->load_capability());
    if (cap.locally_revoked)
        return error::fail(KwpError::denied("a2a: sender " + m.from + " is locally revoked; messages refused"));
    {
        // Concurrent deliveries to one agent must not drop each other.
        std::lock_guard g(store::file_lock(to_store->dir() / store::INBOX_FILE));
        std::vector<AgentMessage> inbox;
        KWP_TRY(inbox, to_store->load_inbox());
        // Looking for the id and saving happen under the same lock, so two deliveries of one
        // message cannot both find it absent.
        if (std::any_of(inbox.begin(), inbox.end(), [&](const AgentMessage& e) { return e.message_id == m.message_id; }))
            return error::fail(KwpError::denied("a2a: replayed message " + m.message_id + " refused"));
        inbox.push_back(m);
        KWP_CHECK(to_store->save_inbox(inbox));
    }
    const std::string kind(model::as_str(m.kind));
    KWP_CHECK(from_store->audit("message_sent", runtime::obj({{"message_id", m.message_id},
                                                              {"kind", kind},
                                                              {"peer", m.to},
                                                              {"verified", true}})));
    KWP_CHECK(to_store->audit("message_received", runtime::obj({{"message_id", m.message_id},
                                                                {"kind", kind},
                                                                {"peer", m.from},
                                                                {"verified", true}})));
    // A missing or non-text instruction is no error: the message stays delivered and no task
    // follows.
    if (m.kind == model::AgentMessageKind::TaskRequest)
        if (const GenericJson* ins = m.payload.get("instruction"); ins && ins->is_string())
            return std::optional<std::string>(*ins->as_string());
    return std::optional<std::string>();
}

// Drops the instruction deliver answers, so a task request sent this way reaches the inbox without
// starting a task.
Result<AgentMessage> send(const runtime::Shared& s, std::string_view from, std::string_view to,
                          model::AgentMessageKind kind, GenericJson payload) {
    AgentMessage m;
    KWP_TRY(m, build_signed(s, from, to, kind, std::move(payload)));
    KWP_CHECK(deliver(s, m));
    return m;
}

}  // namespace kelvarin_kwp::a2a

namespace kelvarin_kwp::runtime {

Result<model::AgentMessage> Runtime::send_message(std::string_view from, std::string_view to,
                                                  model::AgentMessageKind kind, GenericJson payload) {
    // Both agents must be known to this runtime before anything is signed or stored.
    KWP_CHECK(handle(from));
    KWP_CHECK(handle(to));
    model::AgentMessage m;
    KWP_TRY(m, a2a::build_signed(*shared_, from, to, kind, std::move(payload)));
    std::optional<std::string> instruction;
    KWP_TRY(instruction, a2a::deliver(*shared_, m));
    // The key ties the task to its message. Coordinator::dispatch rebuilds the same "a2a:" text to
    // find the task, so both places must change together.
    if (instruction) KWP_CHECK(submit_task(to, *instruction, "a2a:" + m.message_id));
    return m;
}

}  // namespace kelvarin_kwp::runtime
