// The API router and the block, transaction and address routes it answers from the index.
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/staking.hpp"
#include "kelvarin_explorer/service.hpp"

namespace kelvarin_explorer {

namespace js = kelvarin_ui::jsutil;
namespace sql = kelvarin_ui::sql;
using kelvarin_ui::httpx::unquote;

namespace {

constexpr std::string_view kBlockPrefix = "/api/block/";
constexpr std::string_view kTxPrefix = "/api/tx/";
constexpr std::string_view kAddressPrefix = "/api/address/";
constexpr i128 kMaxLimit = 100;
constexpr i128 kMaxPage = 1000000;

struct Paging {
    i128 limit, page;
    int64_t offset() const { return int64_t(limit * (page - 1)); }
};

Out<Paging> paging(const QueryMap& q, uint64_t default_limit) {
    auto limit = bounded(q, "limit", default_limit, kMaxLimit);
    if (!limit) return fail(limit.error());
    auto page = bounded(q, "page", 1, kMaxPage);
    if (!page) return fail(page.error());
    return Paging{*limit, *page};
}

Value paged(int64_t total, const Paging& p, Value::Array items) {
    Value o = js::obj();
    js::put(o, "total", Value(total));
    js::put(o, "page", js::int_value(p.page));
    js::put(o, "limit", js::int_value(p.limit));
    js::put(o, "items", Value(std::move(items)));
    return o;
}

bool kind_ok(std::string_view k) {
    if (k.empty() || k.size() > 40) return false;
    for (char c : k)
        if (!((c >= '0' && c <= '9') || c == '_' || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

// The member under `key` of the object `map` of the state, or nullptr.
const Json* entry(const Json& state, const char* map, const std::string& key) {
    const Json* m = state.get(map);
    return m ? m->get(key) : nullptr;
}

}  // namespace

Out<Value> Service::api(const std::string& path, const QueryMap& query) const {
    if (path == "/api/stats") return stats();
    if (path == "/api/blocks") return blocks_page(query);
    if (path.starts_with(kBlockPrefix)) return block_detail(path.substr(kBlockPrefix.size()));
    if (path == "/api/txs") return txs_page(query);
    if (path.starts_with(kTxPrefix)) return tx_detail(path.substr(kTxPrefix.size()));
    if (path.starts_with(kAddressPrefix)) return address_detail(path.substr(kAddressPrefix.size()), query);
    if (path == "/api/validators") return validators();
    if (path == "/api/bridge") return bridge(query);
    if (path == "/api/stark-pool" || path == "/api/pool") return stark_pool();
    if (path == "/api/evm") return evm();
    if (path == "/api/search") return search(query);
    return fail(api_err("API endpoint not found"));
}

Out<Value> Service::blocks_page(const QueryMap& query) const {
    auto p = paging(query, 20);
    if (!p) return fail(p.error());
    std::lock_guard lock(index_mu_);
    sqlite3* db = index_.get();
    const int64_t total = sql::one_int(db, "SELECT COUNT(*) FROM blocks", {}).value_or(0);
    auto st = sql::Stmt::prepare(db, "SELECT * FROM blocks ORDER BY height DESC LIMIT ?1 OFFSET ?2");
    if (!st || !st->bind({int64_t(p->limit), p->offset()})) return fail(Fail::unavailable(kValueError));
    Value::Array items;
    int rc;
    while ((rc = st->step()) == SQLITE_ROW) {
        auto row = block_row_of(*st);
        if (!row) return fail(Fail::unavailable(kValueError));
        items.push_back(brief_block(*row));
    }
    if (rc != SQLITE_DONE) return fail(Fail::unavailable(kValueError));
    return paged(total, *p, std::move(items));
}

Out<Value> Service::block_detail(const std::string& raw_id) const {
    const std::string id = unquote(raw_id);
    std::lock_guard lock(index_mu_);
    sqlite3* db = index_.get();
    std::optional<BlockRow> row;
    if (all_digits(id)) {
        auto n = kelvarin_core::json::parse_i128(id);
        if (!n || *n > std::numeric_limits<int64_t>::max()) return fail(Fail::api(400, "invalid block identifier"));
        row = read_block_row(db, "SELECT * FROM blocks WHERE height=?1", {int64_t(*n)});
    } else if (is_hash(id)) {
        row = read_block_row(db, "SELECT * FROM blocks WHERE hash=?1", {id});
    } else {
        return fail(Fail::api(400, "invalid block identifier"));
    }
    if (!row) return fail(Fail::api(404, "block not found"));
    const auto txs = read_tx_rows(db, "SELECT * FROM txs WHERE height=?1 ORDER BY idx ASC", {row->height});
    Value o = brief_block(*row);
    auto shard = Json::parse(row->shard_roots);
    js::put(o, "shard_roots", shard ? js::v(*shard) : Value(Value::Array{}));
    Value::Array items;
    for (const auto& t : txs) items.push_back(brief_tx(t));
    js::put(o, "txs", Value(std::move(items)));
    return o;
}

Out<Value> Service::txs_page(const QueryMap& query) const {
    auto p = paging(query, 25);
    if (!p) return fail(p.error());
    auto kind = single(query, "kind");
    if (!kind) return fail(kind.error());
    auto address = single(query, "address");
    if (!address) return fail(address.error());
    std::string where;
    std::vector<Param> params;
    if (*kind) {
        if (!kind_ok(**kind)) return fail(Fail::api(400, "invalid kind filter"));
        where = " WHERE t.kind = ?";
        params.emplace_back(**kind);
    }
    if (*address) {
        if (!is_native_addr(**address) && !is_evm_addr(**address)) return fail(Fail::api(400, "invalid address filter"));
        where += where.empty() ? " WHERE " : " AND ";
        where += "t.hash IN (SELECT hash FROM addr_tx WHERE address = ?)";
        // EVM addresses are indexed in lower case, the form wallets show in mixed case.
        params.emplace_back(is_evm_addr(**address) ? lower_evm(**address) : **address);
    }
    std::lock_guard lock(index_mu_);
    sqlite3* db = index_.get();
    const int64_t total = sql::one_int(db, "SELECT COUNT(*) FROM txs t" + where, params).value_or(0);
    params.emplace_back(int64_t(p->limit));
    params.emplace_back(p->offset());
    const auto rows =
        read_tx_rows(db, "SELECT t.* FROM txs t" + where + " ORDER BY t.height DESC, t.idx DESC LIMIT ? OFFSET ?", params);
    Value::Array items;
    for (const auto& t : rows) items.push_back(brief_tx(t));
    return paged(total, *p, std::move(items));
}

Out<Value> Service::tx_detail(const std::string& raw_hash) const {
    const std::string hash = unquote(raw_hash);
    if (!is_hash(hash)) return fail(Fail::api(400, "invalid transaction hash"));
    std::lock_guard lock(index_mu_);
    sqlite3* db = index_.get();
    const auto rows = read_tx_rows(db, "SELECT * FROM txs WHERE hash=?1", {hash});
    if (rows.empty()) return fail(Fail::api(404, "transaction not found"));
    const TxRow& t = rows.front();
    Value o = brief_tx(t);
    auto block_hash = sql::one_text(db, "SELECT hash FROM blocks WHERE height=?1", {t.height});
    js::put(o, "block_hash", block_hash ? js::s(*block_hash) : Value());
    auto raw = Json::parse(t.raw);
    js::put(o, "raw", raw ? js::v(*raw) : Value());
    return o;
}

Out<Value> Service::address_detail(const std::string& raw_address, const QueryMap& query) const {
    const std::string address = unquote(raw_address);
    auto address_rows = [this](const std::string& key, const Paging& p, int64_t& total) {
        std::lock_guard lock(index_mu_);
        sqlite3* db = index_.get();
        total = sql::one_int(db, "SELECT COUNT(*) FROM addr_tx WHERE address=?1", {key}).value_or(0);
        return read_tx_rows(db,
                            "SELECT t.* FROM txs t JOIN addr_tx a ON a.hash = t.hash WHERE a.address = ?1 ORDER BY "
                            "t.height DESC, t.idx DESC LIMIT ?2 OFFSET ?3",
                            {key, int64_t(p.limit), p.offset()});
    };
    if (is_evm_addr(address)) {
        auto snap = snapshot();
        if (!snap) return fail(snap.error());
        const std::string lower = lower_evm(address);
        auto p = paging(query, 25);
        if (!p) return fail(p.error());
        int64_t total = 0;
        // The raw EVM transactions it sent or received, as the index knows them by their parties.
        const std::vector<TxRow> rows = address_rows(lower, *p, total);
        Value o = js::obj();
        js::put(o, "address", js::s(address));
        js::put(o, "type", js::s("evm_account"));
        js::put(o, "evm_chain_id", Value(kEvmChainId));
        js::put(o, "balance", js::int_value(js::int_of(snap->state.get("evm_balances") ? *snap->state.get("evm_balances") : Json(), lower, 0)));
        js::put(o, "nonce", js::int_value(js::int_of(snap->state.get("evm_nonces") ? *snap->state.get("evm_nonces") : Json(), lower, 0)));
        js::put(o, "note", js::s("EVM sub-ledger account (chain 913702), not a native ZUQ account."));
        Value::Array items;
        for (const auto& t : rows) items.push_back(brief_tx(t));
        js::put(o, "transactions", paged(total, *p, std::move(items)));
        return o;
    }
    if (!is_native_addr(address)) return fail(Fail::api(400, "invalid address"));
    auto snap = snapshot();
    if (!snap) return fail(snap.error());
    auto p = paging(query, 25);
    if (!p) return fail(p.error());
    int64_t total = 0;
    const std::vector<TxRow> rows = address_rows(address, *p, total);
    const Json& state = snap->state;
    const Json* validator = nullptr;
    if (const Json* set = snap->genesis.get("validator_set"); set && set->is_list())
        for (const Json& v : *set->as_list()) {
            const Json* alg = v.get("algorithm");
            const Json* pk = v.get("public_key");
            if (!alg || !alg->is_str() || !pk || !pk->is_str()) continue;
            auto derived = kelvarin_core::crypto::address(*alg->as_str(), *pk->as_str());
            if (derived && *derived == address) {
                validator = &v;
                break;
            }
        }
    auto int_in = [&](const char* map) {
        const Json* m = state.get(map);
        return js::int_value(m ? js::int_of(*m, address, 0) : 0);
    };
    auto conv_or = [&](const char* map, Value fallback) {
        const Json* e = entry(state, map, address);
        return e ? js::v(*e) : fallback;
    };
    const Json* contract = entry(state, "contracts", address);
    Value o = js::obj();
    js::put(o, "address", js::s(address));
    js::put(o, "type", js::s(contract ? "contract" : "account"));
    js::put(o, "balance", int_in("balances"));
    js::put(o, "nonce", int_in("nonces"));
    js::put(o, "policy", conv_or("policies", Value()));
    js::put(o, "agent", conv_or("agents", Value()));
    js::put(o, "agent_spent", int_in("agent_spent"));
    js::put(o, "locked_stake", int_in("stakes"));
    js::put(o, "unbonding", conv_or("unbonding", Value(Value::Array{})));
    js::put(o, "delegations", conv_or("delegations", js::obj()));
    js::put(o, "delegation_unbonding", conv_or("delegation_unbonding", Value(Value::Array{})));
    js::put(o, "claimable_rewards", int_in("staking_rewards"));
    js::put(o, "is_validator", Value(validator != nullptr));
    Value vid;
    if (validator)
        if (auto id = kelvarin_core::staking::validator_id(*validator)) vid = js::s(*id);
    js::put(o, "validator_id", std::move(vid));
    if (contract) {
        const Json* program = contract->get("program");
        Value c = js::obj();
        const Json* name = program ? program->get("name") : nullptr;
        js::put(c, "name", name ? js::v(*name) : Value());
        const Json* owner = contract->get("owner");
        js::put(c, "owner", owner ? js::v(*owner) : Value());
        const Json* code_hash = program ? program->get("code_hash") : nullptr;
        js::put(c, "code_hash", code_hash ? js::v(*code_hash) : Value());
        js::put(c, "functions", Value(int64_t(program ? js::map_len(*program, "functions") : 0)));
        js::put(o, "contract", std::move(c));
    } else {
        js::put(o, "contract", Value());
    }
    const Json* key = entry(state, "keys", address);
    js::put(o, "key_registered", Value(key != nullptr));
    const Json* alg = key ? key->get("algorithm") : nullptr;
    js::put(o, "algorithm", alg ? js::v(*alg) : Value());
    const Json* pk = key ? key->get("public_key") : nullptr;
    js::put(o, "public_key", pk ? js::v(*pk) : Value());
    Value::Array items;
    for (const auto& t : rows) items.push_back(brief_tx(t));
    js::put(o, "transactions", paged(total, *p, std::move(items)));
    return o;
}

}  // namespace kelvarin_explorer
