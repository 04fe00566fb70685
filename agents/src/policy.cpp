/*
 * Decides whether a planned action may run and answers with Allow, RequireApproval or Deny and a
 * reason. evaluate starts with the stop switches, then the local write switch, the grant and the
 * limits of the action, and the first failing check gives the reason. The two authorize functions
 * do the limit checks and return errors, which denial_text turns into the reason. The caller
 * supplies the facts, such as height and today's spend, and nothing is recorded here.
 */
#include "kelvarin_agents/policy.hpp"

#include <algorithm>

namespace kelvarin_kwp::policy {

namespace {

std::unexpected<KwpError> denied(std::string_view text) { return error::fail(KwpError::denied(std::string(text))); }

// A new action that writes must be added here, or evaluate will let it through as a read with no
// grant check.
bool is_write(const model::PlannedAction& a) {
    return std::holds_alternative<model::CallContract>(a) || std::holds_alternative<model::Transfer>(a) ||
           std::holds_alternative<model::DeployContract>(a);
}

PolicyDecision allow_or_approval(bool approved) {
    if (approved) return Allow{};
    return RequireApproval{};
}

}  // namespace

std::string denial_text(const KwpError& e) {
    return e.kind() == error::KwpErrorKind::Denied ? e.detail() : e.to_string();
}

Result<void> authorize_transfer(const store::KwpCapability& cap, const GrantView& g, int64_t height,
                                std::string_view recipient, int64_t amount, int64_t spent_today) {
    if (cap.locally_revoked) return denied(E_REVOKED);
    // The expiry height itself still counts: a grant that expires at 100 works at height 100 and
    // fails at 101.
    if (g.expires_height < height) return denied(E_EXPIRED);
    if (amount < 1) return denied(E_BAD_TRANSFER);
    if (amount > g.max_transfer) return denied(E_TRANSFER_LIMIT);
    // An empty list means that any recipient is accepted.
    if (!g.allow_recipients.empty() &&
        std::find(g.allow_recipients.begin(), g.allow_recipients.end(), recipient) == g.allow_recipients.end())
        return denied(E_RECIPIENT);
    // Sums in 128 bits: spent amounts near the top of the range must not wrap below a limit.
    using i128 = __int128;
    // With a total of 1000 and 950 spent, 50 more passes and 51 is refused. A grant without a
    // total skips this check.
    if (g.max_total && i128(g.spent) + amount > *g.max_total) return denied(E_CUMULATIVE);
    if (cap.daily_spend_cap && i128(amount) + spent_today > *cap.daily_spend_cap) return denied(E_DAILY);
    return {};
}

Result<void> authorize_call(const store::KwpCapability& cap, const GrantView& g, int64_t height, const Json& contracts,
                            std::string_view contract, std::string_view method, int64_t gas_limit) {
    if (cap.locally_revoked) return denied(E_REVOKED);
    if (g.expires_height < height) return denied(E_EXPIRED);
    if (!g.scope) return denied(E_CALLS_DISABLED);
    using kelvarin_core::json::i128;
    if (auto r = g.scope->authorize(contract, method, Json(i128(gas_limit)), Json(i128(g.calls_used))); !r)
        return denied(r.error().message);
    // The direct call has passed by now; this second check also looks at the contracts it is
    // given.
    if (auto r = g.scope->authorize_call_graph(contracts, contract, method); !r) return denied(r.error().message);
    return {};
}

PolicyDecision PolicyEngine::evaluate(const PolicyContext& ctx, const model::PlannedAction& action) const {
    if (ctx.global_emergency_stop || ctx.agent_emergency_stop) return Deny{std::string(E_EMERGENCY)};
    if (!ctx.agent_running) return Deny{std::string(E_NOT_RUNNING)};
    // Reads pass here without a grant and with writes switched off, but not while a stop is set or
    // the agent is not running.
    if (!is_write(action)) return Allow{};
    if (!testnet_write) return Deny{std::string(E_READ_ONLY)};
    if (!ctx.grant || ctx.grant->agent_key_address != ctx.agent_address) return Deny{std::string(E_KEY_NOT_AUTHORIZED)};
    if (ctx.instruction)
        if (auto d = intent::check_action(*ctx.instruction, action)) return Deny{*d};
    const GrantView& g = *ctx.grant;
    if (const auto* c = std::get_if<model::CallContract>(&action)) {
        static const Json empty = Json::object();
        auto r = authorize_call(ctx.capability, g, ctx.height, ctx.contracts ? *ctx.contracts : empty, c->contract,
                                c->method, c->gas_limit);
        if (!r) return Deny{denial_text(r.error())};
        return Allow{};
    }
    if (const auto* t = std::get_if<model::Transfer>(&action)) {
        auto r = authorize_transfer(ctx.capability, g, ctx.height, t->recipient, t->amount, ctx.spent_today);
        if (!r) return Deny{denial_text(r.error())};
        return allow_or_approval(ctx.approved);
    }
    // Of the write actions only a deploy gets this far, so a new kind of write needs its own
    // branch above or it is judged by deploy facts.
    if (ctx.capability.locally_revoked) return Deny{std::string(E_REVOKED)};
    if (ctx.height > g.expires_height) return Deny{std::string(E_EXPIRED)};
    if (!ctx.deploy) return Deny{"deploy draft not verified"};
    const DeployFacts& d = *ctx.deploy;
    if (!d.draft_found) return Deny{"deploy draft not found"};
    if (d.already_deployed) return Deny{"deploy draft already deployed"};
    if (!d.code_hash_matches) return Deny{"deploy blocked: draft program no longer matches the audited code hash"};
    if (!d.security_passed) return Deny{"deploy blocked by security audit (verdict: " + d.security_verdict + ")"};
    if (!d.tests_passed) return Deny{"deploy blocked: generated unit tests have not all passed"};
    return allow_or_approval(ctx.approved);
}

}  // namespace kelvarin_kwp::policy
