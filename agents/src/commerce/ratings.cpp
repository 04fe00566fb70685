// Ratings of settled tasks by their parties and the trust score derived from them.
#include "kelvarin_agents/a2a.hpp"
#include "kelvarin_agents/commerce.hpp"

namespace kelvarin_kwp::commerce {

namespace {

using runtime::obj;

Result<std::vector<RatingRecord>> load_ratings(const store::CommerceStore& st) {
    auto raw = st.load_ratings();
    if (!raw) return error::fail(raw.error());
    std::vector<RatingRecord> out;
    for (const auto& v : *raw) {
        auto r = rating_from(v);
        if (!r) return error::fail(KwpError::from_json(r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace

GenericJson to_json(const RatingRecord& r) {
    return obj({{"rating_id", r.rating_id},
                {"commerce_id", r.commerce_id},
                {"rater", r.rater},
                {"ratee", r.ratee},
                {"score", GenericJson(uint64_t(r.score))},
                {"comment", r.comment},
                {"created_at", GenericJson(r.created_at)}});
}

GenericJson to_json(const TrustScore& t) {
    return obj({{"agent_id", t.agent_id},
                {"ratings", GenericJson(t.ratings)},
                {"average", GenericJson(t.average)},
                {"trust_score", GenericJson(t.trust_score)}});
}

Read<RatingRecord> rating_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"rating_id", "commerce_id", "rater", "ratee", "score", "comment", "created_at"};
    auto f = jsontext::collect(v, names, "struct RatingRecord", {0, 1, 2, 3, 4, 5, 6});
    if (!f) return std::unexpected(f.error());
    RatingRecord r;
    std::string* texts[] = {&r.rating_id, &r.commerce_id, &r.rater, &r.ratee};
    for (size_t i = 0; i < 4; ++i) {
        auto s = jsontext::read_string(*f->at[i]);
        if (!s) return std::unexpected(s.error());
        *texts[i] = std::move(*s);
    }
    auto score = jsontext::read_u64(*f->at[4]);
    if (!score) return std::unexpected(score.error());
    if (*score > 255) return std::unexpected("invalid value: integer `" + std::to_string(*score) + "`, expected u8");
    r.score = uint8_t(*score);
    auto comment = jsontext::read_string(*f->at[5]);
    if (!comment) return std::unexpected(comment.error());
    r.comment = std::move(*comment);
    auto at = jsontext::read_u64(*f->at[6]);
    if (!at) return std::unexpected(at.error());
    r.created_at = *at;
    return r;
}

Result<RatingRecord> CommerceEngine::rate(std::string_view commerce_id, std::string_view agent, uint8_t score,
                                          std::string_view comment) {
    std::lock_guard g(commerce_mu_);
    auto task = load_task_checked(commerce_id);
    if (!task) return error::fail(task.error());
    if (task->state != CommerceState::Settled)
        return error::fail(KwpError::denied("commerce: ratings require a settled task (state is " +
                                            std::string(display_name(task->state)) + ")"));
    std::string ratee;
    if (agent == task->terms.requester) ratee = task->terms.provider;
    else if (agent == task->terms.provider) ratee = task->terms.requester;
    else return error::fail(KwpError::denied("commerce: only a party to the task can rate it"));
    if (score < 1 || score > 5) return error::fail(KwpError::invalid("commerce: score must be 1..=5"));
    auto list = load_ratings(store_);
    if (!list) return error::fail(list.error());
    for (const auto& r : *list)
        if (r.commerce_id == commerce_id && r.rater == agent)
            return error::fail(KwpError::denied("commerce: duplicate rating for this task refused"));
    RatingRecord rec{model::make_id("rating", std::string(commerce_id) + ":" + std::string(agent)), std::string(commerce_id),
                     std::string(agent), ratee, score, std::string(comment), model::now_unix()};
    std::vector<GenericJson> out;
    for (const auto& r : *list) out.push_back(to_json(r));
    out.push_back(to_json(rec));
    if (auto s = store_.save_ratings(out); !s) return error::fail(s.error());
    if (auto m = a2a::send(*shared_, rec.rater, rec.ratee, model::AgentMessageKind::RatingSubmitted,
                           obj({{"commerce_id", rec.commerce_id}, {"score", GenericJson(uint64_t(score))}}));
        !m)
        return error::fail(m.error());
    audit_both(*task, "commerce_rated",
               obj({{"commerce_id", rec.commerce_id},
                    {"rater", rec.rater},
                    {"ratee", rec.ratee},
                    {"score", GenericJson(uint64_t(score))}}));
    return rec;
}

Result<TrustScore> CommerceEngine::trust_score(std::string_view agent_id) const {
    auto list = load_ratings(store_);
    if (!list) return error::fail(list.error());
    uint64_t n = 0, sum = 0;
    for (const auto& r : *list)
        if (r.ratee == agent_id) ++n, sum += r.score;
    TrustScore t;
    t.agent_id = std::string(agent_id);
    t.ratings = n;
    t.average = n ? double(sum) / double(n) : 0.0;
    t.trust_score = double(sum + 9) / double(n + 3);
    return t;
}

}  // namespace kelvarin_kwp::commerce
