// The developer endpoints: a development run, the drafts, their deployment task and check.
#include "kelvarin_agents/api.hpp"
#include "kelvarin_agents/developer.hpp"

namespace kelvarin_kwp::api {

namespace {

namespace dev = agents::developer;

struct DevelopReq {
    std::string spec;
    // Empty means the client named no limit, which develop_contract can tell apart from a given
    // number.
    std::optional<uint64_t> max_attempts;
};
constexpr std::string_view DEVELOP_FIELDS[] = {"spec", "max_attempts"};

jsontext::Read<DevelopReq> develop_req_from(const GenericJson& v) {
    // Index 0, the spec, is the one required field, so its slot is read without a null test while
    // slot 1 is tested first.
    auto f = jsontext::collect(v, DEVELOP_FIELDS, "struct DevelopReq", {0});
    if (!f) return std::unexpected(f.error());
    DevelopReq r;
    auto s = jsontext::read_string(*f->at[0]);
    if (!s) return std::unexpected("spec: " + s.error());
    r.spec = std::move(*s);
    // Leaving the field out and sending null have the same effect: max_attempts stays empty. A
    // value that is present has to read as an unsigned number, and no upper bound is applied here.
    if (f->at[1] && !f->at[1]->is_null()) {
        auto n = jsontext::read_u64(*f->at[1]);
        if (!n) return std::unexpected("max_attempts: " + n.error());
        r.max_attempts = *n;
    }
    return r;
}

// Shared by the two routes that read drafts. It loads the agent's full list from its store, and an
// agent without a handle fails before the store is touched.
Result<std::vector<dev::DraftRecord>> drafts_of(const Call& c) {
    auto h = c.state.runtime->handle(c.params[0]);
    if (!h) return error::fail(h.error());
    return dev::load_drafts((*h)->store);
}

}  // namespace

void register_developer_routes(Router& r) {
    r.add("POST", "/api/kwp/agents/{id}/develop", [](const Call& c) {
        auto req = body_record<DevelopReq>(c.req, develop_req_from);
        // body_record delivers a finished reply as its error, so it is returned directly and not
        // wrapped in err as the runtime errors are.
        if (!req) return req.error();
        auto d = c.state.runtime->develop_contract(c.params[0], req->spec, req->max_attempts);
        if (!d) return err(d.error());
        return ok(dev::to_json(*d));
    });
    r.add("GET", "/api/kwp/agents/{id}/drafts", [](const Call& c) {
        auto list = drafts_of(c);
        if (!list) return err(list.error());
        GenericJson::Array out;
        for (const auto& d : *list) out.push_back(dev::to_json(d));
        return ok(GenericJson(std::move(out)));
    });
    r.add("GET", "/api/kwp/agents/{id}/drafts/{draft_id}", [](const Call& c) {
        auto list = drafts_of(c);
        if (!list) return err(list.error());
        // A linear search through the loaded list, where params[0] is the agent and params[1] the
        // draft. The first record with the id is answered; an agent without drafts ends in the
        // same not-found error as an unknown draft id.
        for (const auto& d : *list)
            if (d.draft_id == c.params[1]) return ok(dev::to_json(d));
        return err(KwpError::not_found("draft " + c.params[1]));
    });
    r.add("POST", "/api/kwp/agents/{id}/drafts/{draft_id}/deploy", [](const Call& c) {
        // The reply is a task and not a deployment: the client has to follow that task through the
        // agent's task routes.
        auto t = c.state.runtime->submit_deploy_task(c.params[0], c.params[1]);
        if (!t) return err(t.error());
        return ok(model::to_json(*t));
    });
    r.add("GET", "/api/kwp/agents/{id}/drafts/{draft_id}/verify", [](const Call& c) {
        auto v = c.state.runtime->verify_deployment(c.params[0], c.params[1]);
        if (!v) return err(v.error());
        return ok(dev::to_json(*v));
    });
}

}  // namespace kelvarin_kwp::api
