// The handlers of the agent API's own endpoints and the routing table.
#include <chrono>
#include <cwctype>
#include <memory>

#include "kelvarin_agents/agents/coordinator.hpp"
#include "kelvarin_agents/agents/network.hpp"
#include "kelvarin_agents/agents/security.hpp"
#include "kelvarin_agents/agents/wallet.hpp"
#include "kelvarin_agents/api.hpp"
#include "kelvarin_agents/chat.hpp"
#include "kelvarin_agents/commerce.hpp"

namespace kelvarin_kwp::api {

// Defined with the commerce and developer endpoints.
uint64_t published_listings(const runtime::Runtime& rt);
void register_commerce_routes(Router& r);
void register_marketplace_routes(Router& r);
void register_developer_routes(Router& r);

namespace {

using runtime::obj;

// Runs a body-taking handler once its record decoded.
template <class T, class F>
Reply with_body(const Call& c, jsontext::Read<T> (*decode)(const GenericJson&), F&& f) {
    // A body that cannot be read or decoded comes back as a finished reply and is sent as it is.
    // The handler receives a reference to the local record and runs before this function returns,
    // so it must not keep that reference.
    auto r = body_record<T>(c.req, decode);
    if (!r) return r.error();
    return f(*r);
}

// The counterpart of with_body for query strings. The decoder returns a plain message, which is
// wrapped here into a 400 with the common query prefix, so decoders need not know about replies.
template <class T, class F>
Reply with_query(const Call& c, jsontext::Read<T> (*decode)(std::string_view), F&& f) {
    auto q = decode(c.query);
    if (!q) return plain(400, std::string(E_QUERY) + ": " + q.error());
    return f(*q);
}

template <class T>
Reply answer(const Result<T>& r) {
    if (!r) return err(r.error());
    // Decided at compile time: a value that is already GenericJson is sent unchanged, and other
    // types go through the to_json that argument-dependent lookup finds beside the type. A new
    // result type therefore needs a to_json in its own namespace.
    if constexpr (std::is_same_v<T, GenericJson>) return ok(*r);
    else return ok(to_json(*r));
}

// The common list envelope. The size is read first because the list is moved away before "count"
// is built: two entries give {"items": [..], "count": 2}.
GenericJson items(GenericJson::Array list) {
    const size_t n = list.size();
    return obj({{"items", GenericJson(std::move(list))}, {"count", GenericJson(uint64_t(n))}});
}

runtime::Runtime& rt(const Call& c) { return *c.state.runtime; }

// True when the text holds nothing but white space, which includes the empty text. chat_submit
// uses it to refuse messages without content.
bool blank(std::string_view text) {
    // White space in the Unicode sense for the common code points; anything else is content.
    size_t i = 0;
    // Each pass consumes one complete character, so i stays on a character boundary, and the first
    // character that is not white space ends the search.
    while (i < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        // Space, and the control characters from tab (0x09) to carriage return (0x0d), take one
        // byte each.
        if (b == ' ' || (b >= 0x09 && b <= 0x0d)) {
            ++i;
        } else if (text.substr(i).starts_with("\xc2\x85") || text.substr(i).starts_with("\xc2\xa0")) {
            // The next-line character and the no-break space are two bytes long in UTF-8. Stepping
            // by one would leave the second byte to be taken for content.
            i += 2;
        } else if (text.substr(i).starts_with("\xe1\x9a\x80") || text.substr(i).starts_with("\xe3\x80\x80") ||
                   text.substr(i).starts_with("\xe2\x80\xa8") || text.substr(i).starts_with("\xe2\x80\xa9") ||
                   text.substr(i).starts_with("\xe2\x80\xaf") || text.substr(i).starts_with("\xe2\x81\x9f") ||
                   (text.substr(i).starts_with("\xe2\x80") && i + 2 < text.size() &&
                    static_cast<unsigned char>(text[i + 2]) >= 0x80 && static_cast<unsigned char>(text[i + 2]) <= 0x8a)) {
            // The three-byte spaces. Eleven of them share the first two bytes and differ in the
            // third, 0x80 to 0x8a, hence the range test. The zero-width space ends in 0x8b, falls
            // outside the range and counts as content.
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

// ---- status and snapshot ----

constexpr std::string_view SPECIALISTS_TEXT =
    "wallet analysis / security screening / network monitoring / coordinator delegation (Phase 2) / developer: TAVRO "
    "generate-compile-test-audit-deploy pipeline (Phase 3)";
// This text and its neighbours are sent word for word in the status reply. Nothing ties them to
// the routing table, so a change to a path in router() has to be repeated here by hand.
constexpr std::string_view CHAT_TEXT = "enabled: POST /api/kwp/agents/{id}/chat (instructions only; never an approval)";
constexpr std::string_view DEVELOPER_TEXT =
    "POST /api/kwp/agents/{id}/develop -> draft; drafts deploy only via an approved task (POST "
    "/drafts/{draft_id}/deploy then task approval)";
constexpr std::string_view A2A_TEXT =
    "signed message bus: every envelope is signed by the sender's key, verified against the registered key + on-chain "
    "grant identity, persisted to the recipient inbox, replay-protected";
constexpr std::string_view PAYMENTS_TEXT =
    "enabled on the isolated testnet only (Phase 4): service tasks with ZUQ escrow \xe2\x80\x94 "
    "offer/accept/fund/submit/verify/release or refund; resident network not connected";
constexpr std::string_view MARKETPLACE_NOTE =
    "agents publish services with ZUQ prices; ordering a listing creates a Phase 4 commerce task (escrow settlement); "
    "search filters by capability, price and trust score";
constexpr std::string_view LLM_ACCESS_TEXT =
    "per-agent access modes: inherit (daemon default) / byok (user's own key, encrypted per-owner vault, fully "
    "isolated) / operator (operator key under a per-owner daily budget, fail-closed at the cap) / local (Ollama, no "
    "external API). Default posture: byok or local; operator cost is bounded by per-user caps. API usage and ZUQ "
    "rewards are separate ledgers (GET /api/kwp/agents/{id}/usage-report)";
constexpr std::string_view SDK_TEXT =
    "the kwp-sdk package in sdk/ lets outside developers build agents against this HTTP API; its sample service agent "
    "registers, publishes, accepts, works and settles using only the kit";

// Answers even when parts of the data cannot be loaded: agents without a summary are left out, and
// a failed task or listing lookup shows as 0. A zero in the reply can therefore mean none or not
// available.
Reply status(const Call& c) {
    auto& r = rt(c);
    // One copy of the configuration serves the whole reply, so mode, stop flag and provider come
    // from the same moment.
    const auto cfg = r.config();
    GenericJson::Array agents;
    for (const auto& a : r.list_agents())
        if (auto s = r.agent_summary(a.agent_id)) agents.push_back(std::move(*s));
    uint64_t tasks = 0, settled = 0;
    if (auto list = r.commerce()->load_tasks()) {
        tasks = list->size();
        // The comparison adds 1 for a settled task and 0 for another, so "settled" is a subset of
        // "tasks" taken from the same list.
        for (const auto& t : *list) settled += t.state == commerce::CommerceState::Settled;
    }
    const uint64_t published = published_listings(r);
    GenericJson::Array providers;
    for (auto& p : r.shared()->providers->available()) providers.emplace_back(std::move(p));
    return ok(obj({
        {"service", "kelvarin-kwp"},
        {"phase", GenericJson(int64_t(5))},
        {"mode", cfg.mode},
        {"global_emergency_stop", cfg.global_emergency_stop},
        {"llm_provider", cfg.llm_provider},
        {"llm_providers_available", GenericJson(std::move(providers))},
        {"agents", GenericJson(std::move(agents))},
        {"specialists", std::string(SPECIALISTS_TEXT)},
        {"chat", std::string(CHAT_TEXT)},
        {"developer", std::string(DEVELOPER_TEXT)},
        {"a2a", std::string(A2A_TEXT)},
        {"payments", std::string(PAYMENTS_TEXT)},
        {"commerce", obj({{"tasks", GenericJson(tasks)}, {"settled", GenericJson(settled)}})},
        {"marketplace", obj({{"published_listings", GenericJson(published)}, {"note", std::string(MARKETPLACE_NOTE)}})},
        {"llm_access", std::string(LLM_ACCESS_TEXT)},
        {"sdk", std::string(SDK_TEXT)},
        {"chain_client", "local in-process testnet; resident network not connected"},
    }));
}

Reply network_snapshot(const Call& c) {
    const auto& chain = rt(c).shared()->chain;
    auto snap = agents::network::take_snapshot(*chain, model::now_unix());
    if (!snap) return err(snap.error());
    // The assessment gets a list with just the snapshot taken above, so no earlier snapshot takes
    // part in it.
    auto health = agents::network::assess_health({*snap}, 300);
    return ok(obj({{"snapshot", agents::network::to_json(*snap)}, {"health", agents::network::to_json(health)}}));
}

// ---- mode and emergency stop ----

Reply set_mode(const Call& c) {
    return with_body<ModeReq>(c, mode_req_from, [&](const ModeReq& req) {
        // Two names are accepted, and the test comes before the update, so an unknown mode leaves
        // the configuration as it was.
        if (req.mode != "read_only" && req.mode != "testnet_write")
            return err(KwpError::invalid("unknown mode: " + req.mode));
        auto done = rt(c).shared()->update_config([&](store::RuntimeConfig& cfg) { cfg.mode = req.mode; });
        if (!done) return err(done.error());
        // The mode is read back from the configuration and not echoed from the request, so the
        // reply shows what is in force at that point, even if another request has changed it in
        // between.
        return ok(obj({{"mode", rt(c).config().mode}}));
    });
}

Reply switch_provider(const Call& c) {
    // Decoding is the only work done here; set_provider builds the reply for success and failure
    // alike.
    return with_body<ProviderReq>(c, provider_req_from, [&](const ProviderReq& req) { return set_provider(rt(c), req); });
}

Reply global_emergency(const Call& c) {
    return with_body<EmergencyReq>(c, emergency_req_from, [&](const EmergencyReq& req) {
        // Sets or clears one flag in the shared configuration, depending on "on". This handler
        // does not change the status of individual agents, for which set_status_as is used.
        auto done = rt(c).shared()->update_config([&](store::RuntimeConfig& cfg) { cfg.global_emergency_stop = req.on; });
        if (!done) return err(done.error());
        return ok(obj({{"global_emergency_stop", rt(c).config().global_emergency_stop}}));
    });
}

// Common to start, stop and the agent's own emergency stop, which differ in the target status and
// the event name handed to the runtime.
Reply set_status_as(const Call& c, model::AgentStatus s, std::string_view event) {
    return answer(rt(c).set_status(c.params[0], s, event));
}

// ---- agents ----

Reply list_agents(const Call& c) {
    GenericJson::Array list;
    for (const auto& a : rt(c).list_agents())
        if (auto s = rt(c).agent_summary(a.agent_id)) list.push_back(std::move(*s));
    return ok(items(std::move(list)));
}

Reply create_agent(const Call& c) {
    return with_body<CreateAgentReq>(c, create_agent_req_from, [&](const CreateAgentReq& req) {
        return answer(rt(c).create_agent(req.owner, req.kind, req.label, req.algorithm));
    });
}

// Joins two sources: the agent's locally stored capability and the grant on the chain. If either
// cannot be read the request fails, whereas a grant that does not exist is a normal answer.
Reply get_capability(const Call& c) {
    auto h = rt(c).handle(c.params[0]);
    if (!h) return err(h.error());
    // A copy of the record, so the owner used for the lookup and the owner in the reply are the
    // same even if the agent changes meanwhile.
    const auto record = (*h)->copy_record();
    // The grant is looked up by the owner's address, not the agent's. The agent's address appears
    // in the reply as a field of the grant.
    auto grant = rt(c).shared()->chain->grant(record.owner);
    if (!grant) return err(grant.error());
    auto cap = (*h)->store.load_capability();
    if (!cap) return err(cap.error());
    // Stays null when the owner has no grant, and the local capability is still sent.
    GenericJson on_chain = nullptr;
    if (*grant) {
        const auto& g = **grant;
        GenericJson::Array recipients;
        for (const auto& a : g.allow_recipients) recipients.emplace_back(a);
        GenericJson remaining = nullptr;
        // Null means the grant has no call limit, while 0 means the calls are used up. A limit of
        // 5 with 7 calls used is shown as 0 and not as -2.
        if (g.max_calls) remaining = GenericJson(std::max<int64_t>(0, *g.max_calls - g.calls_used));
        // Optional limits that are not set become null, so a client can tell "no limit" from a
        // limit of 0.
        auto opt = [](const std::optional<int64_t>& v) { return v ? GenericJson(*v) : GenericJson(nullptr); };
        on_chain = obj({{"agent_address", g.agent_key_address},
                        {"algorithm", g.algorithm},
                        {"max_transfer", GenericJson(g.max_transfer)},
                        {"max_total", opt(g.max_total)},
                        {"allow_recipients", GenericJson(std::move(recipients))},
                        {"expires_height", GenericJson(g.expires_height)},
                        {"calls_used", GenericJson(g.calls_used)},
                        {"remaining_calls", std::move(remaining)},
                        {"spent", GenericJson(g.spent)},
                        {"max_call_gas", opt(g.max_call_gas)}});
    }
    return ok(obj({{"agent_id", c.params[0]},
                   {"owner", record.owner},
                   {"kwp_extensions", store::to_json(*cap)},
                   {"on_chain_grant", std::move(on_chain)}}));
}

Reply set_daily_cap(const Call& c) {
    return with_body<DailyCapReq>(c, daily_cap_req_from, [&](const DailyCapReq& req) {
        return answer(rt(c).set_daily_cap(c.params[0], req.daily_spend_cap));
    });
}

Reply set_revocation(const Call& c) {
    return with_body<RevokeReq>(c, revoke_req_from, [&](const RevokeReq& req) {
        return answer(rt(c).set_local_revocation(c.params[0], req.revoked));
    });
}

// The owner's grant and funding of an agent: the daemon signs them with the owner's vault key.
Reply grant_agent(const Call& c) {
    return with_body<GrantReq>(c, grant_req_from, [&](const GrantReq& req) {
        // The braces fill the grant parameters by position: max_transfer, expires_height,
        // max_total, allow_recipients. Swapping two of the numbers might still compile, so the
        // order has to be checked against the declaration when either side changes.
        return answer(rt(c).owner_grant(c.params[0], {req.max_transfer, req.expires_height, req.max_total,
                                                      req.allow_recipients}));
    });
}

Reply fund_agent(const Call& c) {
    return with_body<FundReq>(c, fund_req_from, [&](const FundReq& req) { return answer(rt(c).owner_fund(c.params[0], req.amount)); });
}

// ---- tasks and audit ----

Reply list_tasks(const Call& c) {
    auto list = rt(c).list_tasks(c.params[0]);
    if (!list) return err(list.error());
    // The converted list is a temporary. Its array is moved into items before the statement ends,
    // while the temporary still exists. This depends on to_json giving an array for a task list,
    // since the pointer is not tested.
    return ok(items(std::move(*model::to_json(*list).as_array_mut())));
}

Reply submit_task(const Call& c) {
    return with_body<SubmitTaskReq>(c, submit_task_req_from, [&](const SubmitTaskReq& req) {
        // The idempotency key is passed on unchanged, here as in the chat route, so both leave its
        // handling to the runtime.
        return answer(rt(c).submit_task(c.params[0], req.instruction, req.idempotency_key));
    });
}

// The command is queued for the agent's worker; the answer is the task as stored now.
Reply task_command(const Call& c, bool approve) {
    // Path order matters: params[0] is the agent and params[1] the task. A command that could not
    // be sent returns its error before the task is read.
    auto sent = approve ? rt(c).approve(c.params[0], c.params[1]) : rt(c).resume_task(c.params[0], c.params[1]);
    if (!sent) return err(sent.error());
    // The worker may not have acted yet, so the task can still show its earlier state; a client
    // that needs the outcome has to ask for the task again.
    return answer(rt(c).get_task(c.params[0], c.params[1]));
}

Reply get_audit(const Call& c) {
    return with_query<AuditQuery>(c, audit_query_from, [&](const AuditQuery& q) {
        auto h = rt(c).handle(c.params[0]);
        if (!h) return err(h.error());
        // The whole chain is checked on every read, so an edited log is never served as sound.
        auto report = (*h)->store.read_audit_verified(size_t(std::min<uint64_t>(q.limit, SIZE_MAX)));
        if (!report) return err(report.error());
        GenericJson::Array list;
        for (const auto& e : report->entries) list.push_back(store::to_json(e));
        GenericJson out = items(std::move(list));
        // A report with a broken chain is still answered as a success with its entries, so a
        // client has to look at chain_ok. first_bad_seq is null when the report names no bad
        // entry.
        out.insert("chain_ok", report->chain_ok);
        out.insert("first_bad_seq", report->first_bad_seq ? GenericJson(*report->first_bad_seq) : GenericJson(nullptr));
        return ok(out);
    });
}

// ---- messages and chat ----

Reply send_message(const Call& c) {
    return with_body<MessageReq>(c, message_req_from, [&](const MessageReq& req) {
        // A kind other than the two named ones is sent as Info and not refused here, so a misspelt
        // "task_requests" goes out as an informational message.
        const auto kind = req.kind == "task_request"  ? model::AgentMessageKind::TaskRequest
                          : req.kind == "task_result" ? model::AgentMessageKind::TaskResult
                                                      : model::AgentMessageKind::Info;
        return answer(rt(c).send_message(c.params[0], req.to, kind, req.payload));
    });
}

Reply get_inbox(const Call& c) {
    auto h = rt(c).handle(c.params[0]);
    if (!h) return err(h.error());
    // The inbox is answered in the JSON form of its own type, without the items and count envelope
    // of the other agent lists.
    return answer((*h)->store.load_inbox());
}

Reply chat_submit(const Call& c) {
    return with_body<ChatReq>(c, chat_req_from, [&](const ChatReq& req) {
        // Comes before submit_task, so a message of nothing but white space creates no task. The
        // plain task route has no such test in its handler.
        if (blank(req.message)) return err(KwpError::invalid("chat message must not be empty"));
        // A chat message becomes an ordinary task with the message as its instruction. That is why
        // chat_poll can fetch the answer by task id, and why the task also goes through the same
        // approval routes.
        auto t = rt(c).submit_task(c.params[0], req.message, req.idempotency_key);
        if (!t) return err(t.error());
        // Rendered from the task as it was just submitted, so this first reply may come before the
        // agent has done the work; chat_poll renders later states in the same form.
        return ok(chat::render_reply(*t).to_json());
    });
}

Reply chat_poll(const Call& c) {
    auto t = rt(c).get_task(c.params[0], c.params[1]);
    if (!t) return err(t.error());
    return ok(chat::render_reply(*t).to_json());
}

// ---- specialists ----

constexpr std::string_view COORDINATE_FIELDS[] = {"instruction"};
struct CoordinateReq { std::string instruction; };
// The single field is required. A wrong type is reported with "instruction: " in front, in line
// with the other decoders.
jsontext::Read<CoordinateReq> coordinate_req_from(const GenericJson& v) {
    auto f = jsontext::collect(v, COORDINATE_FIELDS, "struct CoordinateReq", {0});
    if (!f) return std::unexpected(f.error());
    auto s = jsontext::read_string(*f->at[0]);
    if (!s) return std::unexpected("instruction: " + s.error());
    return CoordinateReq{std::move(*s)};
}

Reply coordinate(const Call& c) {
    return with_body<CoordinateReq>(c, coordinate_req_from, [&](const CoordinateReq& req) {
        agents::coordinator::Coordinator co(c.state.runtime);
        // The dispatch runs inside the request, so the reply is not sent until it returns. The
        // coordinator is built for this one call and shares the runtime.
        auto r = co.dispatch(c.params[0], req.instruction, std::chrono::seconds(120));
        if (!r) return err(r.error());
        return ok(agents::coordinator::to_json(*r));
    });
}

Reply wallet_analysis(const Call& c) {
    return with_query<WalletQuery>(c, wallet_query_from, [&](const WalletQuery& q) {
        // The agent has to exist even when the query names an address, because the lookup comes
        // first and its failure ends the request.
        auto a = rt(c).get_agent(c.params[0]);
        if (!a) return err(a.error());
        // The address in the query wins and need not belong to the agent; without one, the wallet
        // of the agent's owner is analysed.
        const std::string address = q.address ? *q.address : a->owner;
        auto r = agents::wallet::analyze_wallet(*rt(c).shared()->chain, address,
                                                size_t(std::min<uint64_t>(q.limit, SIZE_MAX)));
        if (!r) return err(r.error());
        return ok(agents::wallet::to_json(*r));
    });
}

Reply security_screen(const Call& c) {
    // An address without a contract gets a success reply with the verdict "not_a_contract". An
    // error reply here means that the contracts could not be read.
    auto r = agents::security::screen_contract(*rt(c).shared()->chain, c.params[0]);
    if (!r) return err(r.error());
    return ok(agents::security::to_json(*r));
}

}  // namespace


// Builds the whole routing table. Placeholders fill c.params from left to right, and handlers read
// them by index, so the names in braces serve the reader and a path with a reordered or added
// placeholder needs its handler changed too.
Router router(std::shared_ptr<runtime::Runtime> runtime) {
    Router r;
    // Takes over the caller's share of the runtime. The handlers reach it through c.state, so the
    // state has to be in place before a request is served.
    r.state_ = std::make_shared<ApiState>(ApiState{std::move(runtime)});
    using S = model::AgentStatus;
    r.add("GET", "/api/kwp/status", status);
    r.add("POST", "/api/kwp/mode", set_mode);
    r.add("POST", "/api/kwp/provider", switch_provider);
    r.add("POST", "/api/kwp/emergency-stop", global_emergency);
    r.add("GET", "/api/kwp/agents", list_agents);
    r.add("POST", "/api/kwp/agents", create_agent);
    r.add("GET", "/api/kwp/agents/{id}", [](const Call& c) { return answer(rt(c).agent_summary(c.params[0])); });
    r.add("POST", "/api/kwp/agents/{id}/start",
          [](const Call& c) { return set_status_as(c, S::Running, "agent_started"); });
    r.add("POST", "/api/kwp/agents/{id}/stop", [](const Call& c) { return set_status_as(c, S::Stopped, "agent_stopped"); });
    // Affects the agent in the path, while /api/kwp/emergency-stop above sets the flag in the
    // shared configuration.
    r.add("POST", "/api/kwp/agents/{id}/emergency-stop",
          [](const Call& c) { return set_status_as(c, S::EmergencyStopped, "agent_emergency_stopped"); });
    r.add("GET", "/api/kwp/agents/{id}/capability", get_capability);
    r.add("POST", "/api/kwp/agents/{id}/capability/daily-cap", set_daily_cap);
    r.add("POST", "/api/kwp/agents/{id}/capability/revoke-local", set_revocation);
    r.add("POST", "/api/kwp/agents/{id}/grant", grant_agent);
    r.add("POST", "/api/kwp/agents/{id}/fund", fund_agent);
    r.add("GET", "/api/kwp/agents/{id}/tasks", list_tasks);
    r.add("POST", "/api/kwp/agents/{id}/tasks", submit_task);
    r.add("GET", "/api/kwp/agents/{id}/tasks/{task_id}", [](const Call& c) { return answer(rt(c).get_task(c.params[0], c.params[1])); });
    // Approve and resume share task_command, and the flag selects the runtime call: true approves,
    // false resumes.
    r.add("POST", "/api/kwp/agents/{id}/tasks/{task_id}/approve", [](const Call& c) { return task_command(c, true); });
    r.add("POST", "/api/kwp/agents/{id}/tasks/{task_id}/resume", [](const Call& c) { return task_command(c, false); });
    r.add("GET", "/api/kwp/agents/{id}/audit", get_audit);
    r.add("POST", "/api/kwp/agents/{id}/messages", send_message);
    r.add("POST", "/api/kwp/agents/{id}/chat", chat_submit);
    r.add("GET", "/api/kwp/agents/{id}/chat/{task_id}", chat_poll);
    r.add("GET", "/api/kwp/agents/{id}/wallet-analysis", wallet_analysis);
    r.add("POST", "/api/kwp/agents/{id}/coordinate", coordinate);
    // The developer, commerce and marketplace routes are added by their own source files to this
    // same router, so they share its state.
    register_developer_routes(r);
    r.add("GET", "/api/kwp/security/screen/{contract}", security_screen);
    r.add("GET", "/api/kwp/network/snapshot", network_snapshot);
    register_commerce_routes(r);
    r.add("GET", "/api/kwp/agents/{id}/inbox", get_inbox);
    register_marketplace_routes(r);
    r.add("GET", "/api/kwp/agents/{id}/llm-config", [](const Call& c) { return get_llm_config(rt(c), c.params[0]); });
    r.add("POST", "/api/kwp/agents/{id}/llm-config", [](const Call& c) {
        return with_body<LlmConfigReq>(c, llm_config_req_from,
                                       [&](const LlmConfigReq& q) { return set_llm_config(rt(c), c.params[0], q); });
    });
    r.add("GET", "/api/kwp/agents/{id}/usage-report", [](const Call& c) { return usage_report(rt(c), c.params[0]); });
    // On the routes under users, params[0] is the owner and not an agent id, so it must not be
    // passed to calls that expect an agent.
    r.add("POST", "/api/kwp/users/{owner}/llm-key", [](const Call& c) {
        return with_body<ByokReq>(c, byok_req_from, [&](const ByokReq& q) { return register_byok_key(rt(c), c.params[0], q); });
    });
    r.add("POST", "/api/kwp/users/{owner}/llm-key/remove", [](const Call& c) {
        return with_body<ByokRemoveReq>(c, byok_remove_req_from,
                                        [&](const ByokRemoveReq& q) { return remove_byok_key(rt(c), c.params[0], q); });
    });
    r.add("GET", "/api/kwp/users/{owner}/llm-access", [](const Call& c) { return user_access(rt(c), c.params[0]); });
    r.add("GET", "/api/kwp/operator/policy", [](const Call& c) { return get_operator_policy(rt(c)); });
    // The policy applies to no single agent or owner, so the path has no placeholder and the
    // handler must not read c.params.
    r.add("POST", "/api/kwp/operator/policy", [](const Call& c) {
        return with_body<OperatorPolicyReq>(c, operator_policy_req_from,
                                            [&](const OperatorPolicyReq& q) { return set_operator_policy(rt(c), q); });
    });
    return r;
}

}  // namespace kelvarin_kwp::api
