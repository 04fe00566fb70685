// The commerce endpoints and their request bodies.
#include "kelvarin_agents/api.hpp"
#include "kelvarin_agents/commerce.hpp"

namespace kelvarin_kwp::api {

namespace {

using jsontext::Read;
using runtime::obj;

#define KWP_FIELD(out, name, expr)                                             \
    do {                                                                       \
        auto r_ = (expr);                                                      \
        if (!r_) return std::unexpected(std::string(name) + ": " + r_.error()); \
        out = std::move(*r_);                                                  \
    } while (0)

struct OfferReq { commerce::CommerceTerms terms; };
struct ActorReq { std::string agent; };
struct SubmitReq {
    std::string agent, artifact;
    GenericJson evidence;
};
struct ReasonReq { std::string agent, reason; };

constexpr std::string_view OFFER_FIELDS[] = {"requester", "provider", "title", "spec", "deliverable", "reward_zuq", "deadline_unix"};
constexpr std::string_view ACTOR_FIELDS[] = {"agent"};
constexpr std::string_view SUBMIT_FIELDS[] = {"agent", "artifact", "evidence"};
constexpr std::string_view REASON_FIELDS[] = {"agent", "reason"};

Read<OfferReq> offer_req_from(const GenericJson& v) {
    auto f = jsontext::collect(v, OFFER_FIELDS, "struct OfferReq", {0, 1, 2, 3, 4, 5, 6});
    if (!f) return std::unexpected(f.error());
    OfferReq r;
    auto& t = r.terms;
    KWP_FIELD(t.requester, "requester", jsontext::read_string(*f->at[0]));
    KWP_FIELD(t.provider, "provider", jsontext::read_string(*f->at[1]));
    KWP_FIELD(t.title, "title", jsontext::read_string(*f->at[2]));
    KWP_FIELD(t.spec, "spec", jsontext::read_string(*f->at[3]));
    KWP_FIELD(t.deliverable, "deliverable", jsontext::read_string(*f->at[4]));
    KWP_FIELD(t.reward_zuq, "reward_zuq", jsontext::read_i64(*f->at[5]));
    KWP_FIELD(t.deadline_unix, "deadline_unix", jsontext::read_u64(*f->at[6]));
    return r;
}

Read<ActorReq> actor_req_from(const GenericJson& v) {
    auto f = jsontext::collect(v, ACTOR_FIELDS, "struct ActorReq", {0});
    if (!f) return std::unexpected(f.error());
    ActorReq r;
    KWP_FIELD(r.agent, "agent", jsontext::read_string(*f->at[0]));
    return r;
}

Read<SubmitReq> submit_req_from(const GenericJson& v) {
    auto f = jsontext::collect(v, SUBMIT_FIELDS, "struct SubmitReq", {0, 1});
    if (!f) return std::unexpected(f.error());
    SubmitReq r;
    KWP_FIELD(r.agent, "agent", jsontext::read_string(*f->at[0]));
    KWP_FIELD(r.artifact, "artifact", jsontext::read_string(*f->at[1]));
    if (f->at[2]) r.evidence = jsontext::collapse(*f->at[2]);
    return r;
}

Read<ReasonReq> reason_req_from(const GenericJson& v) {
    auto f = jsontext::collect(v, REASON_FIELDS, "struct ReasonReq", {0});
    if (!f) return std::unexpected(f.error());
    ReasonReq r;
    KWP_FIELD(r.agent, "agent", jsontext::read_string(*f->at[0]));
    if (f->at[1]) KWP_FIELD(r.reason, "reason", jsontext::read_string(*f->at[1]));
    return r;
}

commerce::CommerceEngine& engine(const Call& c) { return *c.state.runtime->commerce(); }

Reply task_answer(const Result<commerce::CommerceTask>& r) {
    if (!r) return err(r.error());
    return ok(commerce::to_json(*r));
}

template <class T, class F>
Reply with_body(const Call& c, Read<T> (*decode)(const GenericJson&), F&& f) {
    auto r = body_record<T>(c.req, decode);
    if (!r) return r.error();
    return f(*r);
}

Reply list_commerce(const Call& c) {
    auto list = engine(c).store().load_tasks();
    if (!list) return err(list.error());
    GenericJson::Array out;
    for (auto& t : *list) out.push_back(jsontext::collapse(std::move(t)));
    return ok(GenericJson(std::move(out)));
}

Reply get_commerce(const Call& c) {
    auto t = engine(c).load_task_checked(c.params[0]);
    if (!t) return err(t.error());
    GenericJson escrow = nullptr;
    if (t->escrow_id)
        if (auto e = engine(c).get_escrow(*t->escrow_id); e && *e) escrow = commerce::to_json(**e);
    return ok(obj({{"task", commerce::to_json(*t)}, {"escrow", std::move(escrow)}}));
}

}  // namespace

uint64_t published_listings(const runtime::Runtime&) { return 0; }

void register_commerce_routes(Router& r) {
    r.add("GET", "/api/kwp/commerce/tasks", list_commerce);
    r.add("POST", "/api/kwp/commerce/tasks", [](const Call& c) {
        return with_body<OfferReq>(c, offer_req_from, [&](const OfferReq& q) { return task_answer(engine(c).offer(q.terms)); });
    });
    r.add("GET", "/api/kwp/commerce/tasks/{}", get_commerce);
    r.add("POST", "/api/kwp/commerce/tasks/{}/accept", [](const Call& c) {
        return with_body<ActorReq>(c, actor_req_from,
                                   [&](const ActorReq& q) { return task_answer(engine(c).accept(c.params[0], q.agent)); });
    });
    r.add("POST", "/api/kwp/commerce/tasks/{}/decline", [](const Call& c) {
        return with_body<ActorReq>(c, actor_req_from,
                                   [&](const ActorReq& q) { return task_answer(engine(c).decline(c.params[0], q.agent)); });
    });
    r.add("POST", "/api/kwp/commerce/tasks/{}/submit", [](const Call& c) {
        return with_body<SubmitReq>(c, submit_req_from, [&](const SubmitReq& q) {
            return task_answer(engine(c).submit_work(c.params[0], q.agent, q.artifact, q.evidence));
        });
    });
    r.add("POST", "/api/kwp/commerce/tasks/{}/accept-completion", [](const Call& c) {
        return with_body<ActorReq>(c, actor_req_from, [&](const ActorReq& q) {
            return task_answer(engine(c).accept_completion(c.params[0], q.agent));
        });
    });
    r.add("POST", "/api/kwp/commerce/tasks/{}/reject-completion", [](const Call& c) {
        return with_body<ReasonReq>(c, reason_req_from, [&](const ReasonReq& q) {
            return task_answer(engine(c).reject_completion(c.params[0], q.agent, q.reason));
        });
    });
    r.add("POST", "/api/kwp/commerce/tasks/{}/abort", [](const Call& c) {
        return with_body<ReasonReq>(c, reason_req_from, [&](const ReasonReq& q) {
            return task_answer(engine(c).abort(c.params[0], q.agent, q.reason));
        });
    });
    r.add("POST", "/api/kwp/commerce/sweep-expired", [](const Call& c) {
        auto n = engine(c).sweep_expired_at(model::now_unix());
        if (!n) return err(n.error());
        return ok(obj({{"refunded", GenericJson(*n)}}));
    });
}

}  // namespace kelvarin_kwp::api
