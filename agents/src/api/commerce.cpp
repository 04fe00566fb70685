// The commerce endpoints and their request bodies.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <span>

#include "kelvarin_agents/api.hpp"
#include "kelvarin_agents/commerce.hpp"
#include "kelvarin_agents/marketplace.hpp"
#include "kelvarin_core/number_text.hpp"
#include "kelvarin_core/utf8.hpp"

namespace kelvarin_kwp::api {

namespace {

using jsontext::Read;
using runtime::obj;

// Returns from the enclosing function on failure, so it fits only where a Read is returned. The
// do-while makes it one statement, which lets it follow an if without braces. The expression is
// evaluated first and "out" only after it succeeded; the capabilities loop further down depends on
// that order.
#define KWP_FIELD(out, name, expr)                                             \
    do {                                                                       \
        auto r_ = (expr);                                                      \
        if (!r_) return std::unexpected(std::string(name) + ": " + r_.error()); \
        out = std::move(*r_);                                                  \
    } while (0)

// FIELDS: how many values the positional (array) form of each record may hold.
struct OfferReq {
    // with_body compares this with the length of an array body, so it has to equal the number of
    // names in OFFER_FIELDS. The same holds for FIELDS in the other request records and their name
    // lists.
    static constexpr size_t FIELDS = 7;
    commerce::CommerceTerms terms;
};
struct ActorReq {
    static constexpr size_t FIELDS = 1;
    std::string agent;
};
struct SubmitReq {
    static constexpr size_t FIELDS = 3;
    std::string agent, artifact;
    GenericJson evidence;
};
struct ReasonReq {
    static constexpr size_t FIELDS = 2;
    std::string agent, reason;
};

// The positional form may stop early only where the fields left out have a default: the
// length named is the position of the first missing value that has none.
Read<jsontext::Fields> collect_req(const GenericJson& v, std::span<const std::string_view> names,
                                   std::string_view struct_name, std::initializer_list<size_t> required) {
    // The indexes in "required" must be ascending for the first hit to be the first missing one.
    // An offer sent as three values passes 0, 1 and 2 and stops at 3: "invalid length 3, expected
    // struct OfferReq with 7 elements". An object body skips this loop and goes straight to
    // collect.
    if (const auto* a = v.as_array())
        for (size_t r : required)
            if (r >= a->size())
                return std::unexpected("invalid length " + std::to_string(r) + ", expected " + std::string(struct_name) +
                                       " with " + std::to_string(names.size()) +
                                       (names.size() == 1 ? " element" : " elements"));
    return jsontext::collect(v, names, struct_name, required);
}

// The order of the names is the order of values in the positional form and also the index into
// f->at in the decoder. Moving a name means changing the decoder and its list of required indexes
// too.
constexpr std::string_view OFFER_FIELDS[] = {"requester", "provider", "title", "spec", "deliverable", "reward_zuq", "deadline_unix"};
constexpr std::string_view ACTOR_FIELDS[] = {"agent"};
constexpr std::string_view SUBMIT_FIELDS[] = {"agent", "artifact", "evidence"};
constexpr std::string_view REASON_FIELDS[] = {"agent", "reason"};

// Fields are read in declaration order and the first bad one ends the decoding with its name in
// front of the error, so a body with two bad fields reports the earlier one.
Read<OfferReq> offer_req_from(const GenericJson& v) {
    auto f = collect_req(v, OFFER_FIELDS, "struct OfferReq", {0, 1, 2, 3, 4, 5, 6});
    if (!f) return std::unexpected(f.error());
    OfferReq r;
    auto& t = r.terms;
    // Index 0 and the other indexes listed as required are dereferenced directly. An index left
    // out of that list can be null and needs a test first, as in the decoders below.
    KWP_FIELD(t.requester, "requester", jsontext::read_string(*f->at[0]));
    KWP_FIELD(t.provider, "provider", jsontext::read_string(*f->at[1]));
    KWP_FIELD(t.title, "title", jsontext::read_string(*f->at[2]));
    KWP_FIELD(t.spec, "spec", jsontext::read_string(*f->at[3]));
    KWP_FIELD(t.deliverable, "deliverable", jsontext::read_string(*f->at[4]));
    // The reward is read as a signed number and the deadline as an unsigned one. No range rule is
    // applied to either here; the terms go on to commerce_offer as they were read.
    KWP_FIELD(t.reward_zuq, "reward_zuq", jsontext::read_i64(*f->at[5]));
    KWP_FIELD(t.deadline_unix, "deadline_unix", jsontext::read_u64(*f->at[6]));
    return r;
}

Read<ActorReq> actor_req_from(const GenericJson& v) {
    auto f = collect_req(v, ACTOR_FIELDS, "struct ActorReq", {0});
    if (!f) return std::unexpected(f.error());
    ActorReq r;
    KWP_FIELD(r.agent, "agent", jsontext::read_string(*f->at[0]));
    return r;
}

// The evidence may be left out, and the record then keeps its default-constructed value. Unlike
// the two text fields it is not limited to one JSON type here.
Read<SubmitReq> submit_req_from(const GenericJson& v) {
    auto f = collect_req(v, SUBMIT_FIELDS, "struct SubmitReq", {0, 1});
    if (!f) return std::unexpected(f.error());
    SubmitReq r;
    KWP_FIELD(r.agent, "agent", jsontext::read_string(*f->at[0]));
    KWP_FIELD(r.artifact, "artifact", jsontext::read_string(*f->at[1]));
    if (f->at[2]) r.evidence = jsontext::collapse(*f->at[2]);
    return r;
}

Read<ReasonReq> reason_req_from(const GenericJson& v) {
    auto f = collect_req(v, REASON_FIELDS, "struct ReasonReq", {0});
    if (!f) return std::unexpected(f.error());
    ReasonReq r;
    KWP_FIELD(r.agent, "agent", jsontext::read_string(*f->at[0]));
    // An omitted reason stays an empty string. A reason that is present goes through read_string,
    // and an explicit null gets no special treatment, unlike the listing id in publish_req_from.
    if (f->at[1]) KWP_FIELD(r.reason, "reason", jsontext::read_string(*f->at[1]));
    return r;
}

struct RateReq {
    static constexpr size_t FIELDS = 3;
    std::string agent;
    uint8_t score = 0;
    std::string comment;
};
struct PublishListingReq {
    static constexpr size_t FIELDS = 7;
    std::string agent;
    marketplace::ListingInput input;
};
struct OrderReq {
    static constexpr size_t FIELDS = 3;
    std::string requester, spec;
    uint64_t deadline_unix = 0;
};

constexpr std::string_view RATE_FIELDS[] = {"agent", "score", "comment"};
constexpr std::string_view PUBLISH_FIELDS[] = {"agent", "listing_id", "title", "description", "capabilities", "price_zuq", "deliverable"};
constexpr std::string_view ORDER_FIELDS[] = {"requester", "spec", "deadline_unix"};

Read<RateReq> rate_req_from(const GenericJson& v) {
    auto f = collect_req(v, RATE_FIELDS, "struct RateReq", {0, 1});
    if (!f) return std::unexpected(f.error());
    RateReq r;
    KWP_FIELD(r.agent, "agent", jsontext::read_string(*f->at[0]));
    // Read by hand and not through KWP_FIELD because the error text needs a change before it is
    // returned.
    auto score = jsontext::read_u64(*f->at[1]);
    if (!score) {
        // The reader names its own u64; the field is a u8.
        std::string msg = score.error();
        // Swaps the last three characters, "u64", for "u8", so the message names the type of the
        // field. An error that ends differently is passed on unchanged.
        if (msg.ends_with("expected u64")) msg.replace(msg.size() - 3, 3, "u8");
        return std::unexpected("score: " + msg);
    }
    // Needed before the cast below, which would otherwise wrap: 300 would become 44. With the
    // check, 300 is refused and 255 is the highest score let through; no narrower range is applied
    // here.
    if (*score > 255) return std::unexpected("score: invalid value: integer `" + std::to_string(*score) + "`, expected u8");
    r.score = uint8_t(*score);
    if (f->at[2]) KWP_FIELD(r.comment, "comment", jsontext::read_string(*f->at[2]));
    return r;
}

// Three fields can be missing: listing_id, description and capabilities. They keep the defaults of
// ListingInput.
Read<PublishListingReq> publish_req_from(const GenericJson& v) {
    // The positional form may leave out the optional listing id and the defaulted fields.
    auto f = collect_req(v, PUBLISH_FIELDS, "struct PublishListingReq", {0, 2, 5, 6});
    if (!f) return std::unexpected(f.error());
    PublishListingReq r;
    auto& in = r.input;
    KWP_FIELD(r.agent, "agent", jsontext::read_string(*f->at[0]));
    // An explicit null counts as leaving the id out. This applies to listing_id alone; a null
    // description or capabilities value goes on to its type check.
    if (f->at[1] && !f->at[1]->is_null()) KWP_FIELD(in.listing_id, "listing_id", jsontext::read_string(*f->at[1]));
    KWP_FIELD(in.title, "title", jsontext::read_string(*f->at[2]));
    if (f->at[3]) KWP_FIELD(in.description, "description", jsontext::read_string(*f->at[3]));
    if (f->at[4]) {
        const auto* list = f->at[4]->as_array();
        if (!list) return std::unexpected("capabilities: " + jsontext::invalid_type(*f->at[4], "a sequence"));
        // The new element is appended only once its text was read, because KWP_FIELD evaluates its
        // target last. The index goes into the error, so a bad second entry is reported under
        // "capabilities[1]".
        for (size_t i = 0; i < list->size(); ++i)
            KWP_FIELD(in.capabilities.emplace_back(), "capabilities[" + std::to_string(i) + "]", jsontext::read_string((*list)[i]));
    }
    KWP_FIELD(in.price_zuq, "price_zuq", jsontext::read_i64(*f->at[5]));
    KWP_FIELD(in.deliverable, "deliverable", jsontext::read_string(*f->at[6]));
    return r;
}

Read<OrderReq> order_req_from(const GenericJson& v) {
    // The spec is optional but sits between two required fields, so only an object body can leave
    // it out. An array of two values fails with "invalid length 2", since position 2 holds the
    // required deadline.
    auto f = collect_req(v, ORDER_FIELDS, "struct OrderReq", {0, 2});
    if (!f) return std::unexpected(f.error());
    OrderReq r;
    KWP_FIELD(r.requester, "requester", jsontext::read_string(*f->at[0]));
    if (f->at[1]) KWP_FIELD(r.spec, "spec", jsontext::read_string(*f->at[1]));
    KWP_FIELD(r.deadline_unix, "deadline_unix", jsontext::read_u64(*f->at[2]));
    return r;
}

// A decimal signed 64-bit integer: an optional sign and digits, nothing else.
Read<int64_t> parse_i64(std::string_view text) {
    auto v = kelvarin_core::number_text::parse_signed(text);
    if (!v) return std::unexpected(std::string(v.error()));
    return *v;
}

// A 64-bit float in decimal or exponent form, or inf, infinity or nan in any case, with an
// optional sign; no blanks, no hexadecimal. Read as strtod reads it, "-nan" keeping its sign.
Read<double> parse_f64(std::string_view text) {
    auto v = kelvarin_core::number_text::parse_float(
        text, {.empty_has_own_text = false, .nan_keeps_sign = true, .out_of_range_by_exponent_sign = false});
    if (!v) return std::unexpected(std::string(v.error()));
    return *v;
}

// Builds the search filter from the raw query string. Pairs are handled in the order they appear,
// and the first duplicate or unreadable number ends the parse with an error.
Read<marketplace::ListingSearch> search_query_from(std::string_view query) {
    marketplace::ListingSearch s;
    std::vector<std::string> seen;
    for (auto [k, v] : parse_form(query)) {
        // Key and value are made valid UTF-8 before the comparisons and before either can end up
        // in an error message.
        k = kelvarin_core::utf8::lossy(k);
        v = kelvarin_core::utf8::lossy(v);
        // Unknown keys are dropped before the duplicate check, so "x=1&x=2" is accepted while
        // "q=a&q=b" fails with "duplicate field `q`".
        if (k != "q" && k != "capability" && k != "max_price" && k != "min_trust" && k != "kind") continue;
        if (std::find(seen.begin(), seen.end(), k) != seen.end()) return std::unexpected("duplicate field `" + k + "`");
        seen.push_back(k);
        // The three text filters take the value as it is, even an empty one; the two numeric
        // filters have to parse.
        if (k == "q") s.q = v;
        else if (k == "capability") s.capability = v;
        else if (k == "kind") s.kind = v;
        else if (k == "max_price") {
            auto n = parse_i64(v);
            if (!n) return std::unexpected("max_price: " + n.error());
            s.max_price = *n;
        } else {
            // Reached for min_trust alone, as the test at the top of the loop lets just five keys
            // through. A key added there needs its own branch here, or its value would be parsed
            // as a trust score.
            auto d = parse_f64(v);
            if (!d) return std::unexpected("min_trust: " + d.error());
            s.min_trust = *d;
        }
    }
    return s;
}

marketplace::Marketplace& market(const Call& c) { return *c.state.runtime->marketplace(); }

commerce::CommerceEngine& engine(const Call& c) { return *c.state.runtime->commerce(); }

// Shared ending for the task routes: an error becomes an error reply, a task becomes its JSON.
Reply task_answer(const Result<commerce::CommerceTask>& r) {
    if (!r) return err(r.error());
    return ok(commerce::to_json(*r));
}

// A positional body with more values than the record has fields is malformed, not misfitted.
template <class T, class F>
Reply with_body(const Call& c, Read<T> (*decode)(const GenericJson&), F&& f) {
    // A body that is not valid JSON is answered with the reply body_json prepared. After that a
    // surplus of values gives 400 and a decoding failure 422, both with a position in the body.
    // The handler runs before this function returns, so its reference to the decoded record stays
    // valid.
    auto v = body_json(c.req);
    if (!v) return v.error();
    // Tested before decoding, so a body that is both too long and wrong in a field gets the 400.
    // For ActorReq, ["a","b"] has 2 values against 1 field and stops here; a body that is too
    // short passes on to the decoder and gets the 422.
    if (const auto* a = v->as_array(); a && a->size() > T::FIELDS)
        return plain(400, std::string(E_PARSE) + ": trailing characters" + position_of(c.req.body));
    auto r = decode(*v);
    if (!r) return plain(422, std::string(E_DESERIALIZE) + ": " + r.error() + position_of(c.req.body));
    return f(*r);
}

Reply list_commerce(const Call& c) {
    auto list = engine(c).load_tasks();
    if (!list) return err(list.error());
    GenericJson::Array out;
    for (const auto& t : *list) out.push_back(commerce::to_json(t));
    return ok(GenericJson(std::move(out)));
}

Reply get_commerce(const Call& c) {
    // The task has to load, or the request fails. The escrow below is an addition whose absence
    // does not fail it.
    auto t = engine(c).load_task_checked(c.params[0]);
    if (!t) return err(t.error());
    GenericJson escrow = nullptr;
    if (t->escrow_id)
        if (auto e = engine(c).get_escrow(*t->escrow_id); e && *e) escrow = commerce::to_json(**e);
    return ok(obj({{"task", commerce::to_json(*t)}, {"escrow", std::move(escrow)}}));
}

}  // namespace

// Outside the unnamed namespace because the status handler in another source file calls it. An
// empty search sets no filter, and a failed search is counted as 0 so that the status page can
// still be built.
uint64_t published_listings(const runtime::Runtime& rt) {
    auto found = rt.marketplace()->search({});
    return found ? found->size() : 0;
}

// Each {} in a path fills the next entry of c.params, so params[0] is the task id on the task
// routes and the agent id on the trust route. Offering and submitting work go through the runtime,
// while the other task steps call the engine directly. A new route should follow whichever of the
// two owns its step.
void register_commerce_routes(Router& r) {
    r.add("GET", "/api/kwp/commerce/tasks", list_commerce);
    r.add("POST", "/api/kwp/commerce/tasks", [](const Call& c) {
        // Capturing by reference is sound here because with_body calls the lambda before it
        // returns, while the Call is still in use.
        return with_body<OfferReq>(c, offer_req_from, [&](const OfferReq& q) {
            const auto& t = q.terms;
            return task_answer(c.state.runtime->commerce_offer(t.requester, t.provider, t.title, t.spec, t.deliverable,
                                                               t.reward_zuq, t.deadline_unix));
        });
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
            return task_answer(c.state.runtime->commerce_submit_work(c.params[0], q.agent, q.artifact, q.evidence));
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
        // Abort and reject-completion share ReasonReq, so a change to that record or its decoder
        // affects both routes.
        return with_body<ReasonReq>(c, reason_req_from, [&](const ReasonReq& q) {
            return task_answer(engine(c).abort(c.params[0], q.agent, q.reason));
        });
    });
    r.add("POST", "/api/kwp/commerce/tasks/{}/rate", [](const Call& c) {
        return with_body<RateReq>(c, rate_req_from, [&](const RateReq& q) {
            auto r = engine(c).rate(c.params[0], q.agent, q.score, q.comment);
            if (!r) return err(r.error());
            return ok(commerce::to_json(*r));
        });
    });
    r.add("POST", "/api/kwp/commerce/sweep-expired", [](const Call& c) {
        // The current time is passed in by the caller, and no request body is read. The reply
        // gives the number the sweep returned under "refunded".
        auto n = engine(c).sweep_expired_at(model::now_unix());
        if (!n) return err(n.error());
        return ok(obj({{"refunded", GenericJson(*n)}}));
    });
    r.add("GET", "/api/kwp/agents/{}/trust", [](const Call& c) {
        auto t = engine(c).trust_score(c.params[0]);
        if (!t) return err(t.error());
        return ok(commerce::to_json(*t));
    });
}

// Covers search, publishing, withdrawal and ordering of listings. Here params[0] is the listing
// id, except on the last route, where it is the agent id.
void register_marketplace_routes(Router& r) {
    r.add("GET", "/api/kwp/marketplace/listings", [](const Call& c) {
        auto q = search_query_from(c.query);
        // A query that does not parse is answered with 400 and the search is not run.
        if (!q) return plain(400, std::string(E_QUERY) + ": " + q.error());
        auto found = market(c).search(*q);
        if (!found) return err(found.error());
        GenericJson::Array items;
        for (const auto& v : *found) items.push_back(marketplace::to_json(v));
        // The count is taken before the list is moved, because the braced arguments are evaluated
        // from left to right and the array would already be empty when "count" is built.
        const size_t n = items.size();
        return ok(obj({{"items", GenericJson(std::move(items))}, {"count", GenericJson(uint64_t(n))}}));
    });
    r.add("POST", "/api/kwp/marketplace/listings", [](const Call& c) {
        return with_body<PublishListingReq>(c, publish_req_from, [&](const PublishListingReq& q) {
            auto l = c.state.runtime->marketplace_publish(q.agent, q.input);
            if (!l) return err(l.error());
            return ok(marketplace::to_json(*l));
        });
    });
    r.add("GET", "/api/kwp/marketplace/listings/{}", [](const Call& c) {
        auto l = market(c).get(c.params[0]);
        if (!l) return err(l.error());
        return ok(marketplace::to_json(*l));
    });
    r.add("POST", "/api/kwp/marketplace/listings/{}/unlist", [](const Call& c) {
        return with_body<ActorReq>(c, actor_req_from, [&](const ActorReq& q) {
            // Unlist and remove use the same runtime call and differ in the last argument. With
            // false the listing comes back and is sent in the reply, which takes two dereferences:
            // one for the result and one for the listing held in it.
            auto l = c.state.runtime->marketplace_remove(c.params[0], q.agent, false);
            if (!l) return err(l.error());
            return ok(marketplace::to_json(**l));
        });
    });
    r.add("POST", "/api/kwp/marketplace/listings/{}/remove", [](const Call& c) {
        return with_body<ActorReq>(c, actor_req_from, [&](const ActorReq& q) {
            // With true the reply holds just the id from the path, and the inner value of the
            // result is not read.
            auto l = c.state.runtime->marketplace_remove(c.params[0], q.agent, true);
            if (!l) return err(l.error());
            return ok(obj({{"removed", c.params[0]}}));
        });
    });
    r.add("POST", "/api/kwp/marketplace/listings/{}/order", [](const Call& c) {
        return with_body<OrderReq>(c, order_req_from, [&](const OrderReq& q) {
            // An order is answered with a commerce task, so the client continues on the commerce
            // task routes with the id it finds there.
            return task_answer(c.state.runtime->marketplace_order(c.params[0], q.requester, q.spec, q.deadline_unix));
        });
    });
    r.add("GET", "/api/kwp/agents/{}/listings", [](const Call& c) {
        auto list = market(c).list_for_agent(c.params[0]);
        if (!list) return err(list.error());
        GenericJson::Array items;
        for (const auto& l : *list) items.push_back(marketplace::to_json(l));
        // Taken before the move, for the same reason as in the search route.
        const size_t n = items.size();
        return ok(obj({{"items", GenericJson(std::move(items))}, {"count", GenericJson(uint64_t(n))}}));
    });
}

}  // namespace kelvarin_kwp::api
