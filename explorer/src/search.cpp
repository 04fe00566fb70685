// The search box: what a term names.
#include "kelvarin_explorer/service.hpp"
#include "kelvarin_node/http/utf8.hpp"

namespace kelvarin_explorer {

namespace js = kelvarin_ui::jsutil;
namespace sql = kelvarin_ui::sql;

namespace {
Value answer(std::string_view type, Value value) {
    Value o = js::obj();
    js::put(o, "type", js::s(type));
    js::put(o, "value", std::move(value));
    return o;
}
}  // namespace

Out<Value> Service::search(const QueryMap& query) const {
    auto q = single(query, "q");
    if (!q) return fail(q.error());
    const std::string term = *q ? std::string(kelvarin_node::http::trim_ws(**q)) : std::string();
    if (term.empty() || term.size() > 128) return fail(Fail::api(400, "query must contain one search term"));
    auto snap = snapshot();
    if (!snap) return fail(snap.error());
    const i128 h = indexed_height();
    if (all_digits(term)) {
        auto n = kelvarin_core::json::parse_i128(term);
        if (!n) return fail(Fail::api(400, "invalid search term"));
        if (*n >= 1 && *n <= h) return answer("block", js::int_value(*n));
        return fail(Fail::api(404, "not found"));
    }
    if (is_native_addr(term)) {
        const Json* contracts = snap->state.get("contracts");
        const bool contract = contracts && contracts->is_object() && contracts->get(term);
        return answer(contract ? "contract" : "account", js::s(term));
    }
    if (is_evm_hash(term)) {
        // An Ethereum transaction hash opens the chain transaction that carried it.
        std::lock_guard lock(index_mu_);
        if (auto hash = sql::one_text(index_.get(), "SELECT hash FROM evm_txs WHERE evm_hash=?1", {lower_evm(term)}))
            return answer("transaction", js::s(*hash));
        return fail(Fail::api(404, "not found"));
    }
    if (is_evm_addr(term)) return answer("evm_account", js::s(lower_evm(term)));
    if (is_hash(term)) {
        std::lock_guard lock(index_mu_);
        if (auto height = sql::one_int(index_.get(), "SELECT height FROM blocks WHERE hash=?1", {term}))
            return answer("block", Value(*height));
        if (sql::one_text(index_.get(), "SELECT hash FROM txs WHERE hash=?1", {term}))
            return answer("transaction", js::s(term));
        return fail(Fail::api(404, "not found"));
    }
    return fail(Fail::api(400, "invalid search term"));
}

}  // namespace kelvarin_explorer
