/*
 * Turns a request path into a JSON answer or an API error. One call reads the cached snapshot
 * once, wraps it in a view and hands that view to the handler whose path matches. Exact paths are
 * compared first, then prefixes whose remaining text is an argument such as a block id or an
 * address, and what is left gets a 404. The status and health answers are put together here from
 * the overview report; the others are returned as their handlers made them.
 */
#include "kelvarin_dashboard/dashboard.hpp"
#include "kelvarin_dashboard/reports.hpp"

namespace kelvarin_dashboard {

namespace {

// The closing slash keeps a prefix apart from its exact path: "/api/blocks" does not start with
// "/api/block/". No prefix here begins another, so the order in which they are tested does not
// matter.
constexpr std::string_view kBlockPrefix = "/api/block/";
constexpr std::string_view kTxPrefix = "/api/tx/";
constexpr std::string_view kAccountPrefix = "/api/account/";
constexpr std::string_view kHistoryPrefix = "/api/wallet/history/";
constexpr std::string_view kStakingPrefix = "/api/staking/";
constexpr std::string_view kParallelPrefix = "/api/parallel/";
constexpr std::string_view kProofPrefix = "/api/proof/";
constexpr std::string_view kContractPrefix = "/api/contract/";

DResult<Value> not_found() { return std::unexpected(api_err(404, kEndpointNotFound)); }

}  // namespace

DResult<Value> Dashboard::api(std::string_view path, const Query& query) const {
    // The gossip plane's status needs no chain, so it is served even when no store verifies.
    if (path == "/api/p2p/status") return p2p_status(cache->home());
    // A failed read ends the request here, even for reports such as interop or readiness that take
    // no view.
    auto snap = cache->read();
    if (!snap) return std::unexpected(snap.error());
    const ReadView view = ReadView::of(*snap);
    const Json& chain = *view.snapshot->chain;

    if (path == "/api/overview") return overview(*view.snapshot);
    if (path == "/api/blocks") return route_blocks(view, query);
    if (path == "/api/transactions") return route_transactions(view, query);
    if (path == "/api/search") return route_search(view, query);
    if (path == "/api/parallel") return route_parallel_head(view);
    if (path == "/api/staking") {
        // Static because route_staking takes a reference. A chain without a genesis member then
        // has no native symbol, and the network is reported as "legacy".
        static const Json no_genesis;
        const Json* g = chain.get("genesis");
        return route_staking(view, g ? *g : no_genesis);
    }
    if (path == "/api/amm") return route_amm(view);
    if (path == "/api/contracts") return route_contracts(view);
    if (path == "/api/shards") return route_shards(view);
    if (path == "/api/agents") return route_agents(view);
    if (path == "/api/starkx") return route_starkx(view);
    if (path == "/api/interop") return interop_report();
    if (path == "/api/compatibility") return compatibility_report();
    if (path == "/api/auto") return auto_report();
    if (path == "/api/readiness") return readiness_report();
    if (path == "/api/amm/quote") return amm_quote(view, query);
    if (path == "/api/nodes") return Value(Value::Array(peers()));
    if (path == "/api/status" || path == "/api/health") {
        // Both paths start from the same overview, and its error is passed on unchanged.
        auto ov = overview(*view.snapshot);
        if (!ov) return ov;
        if (path == "/api/health") {
            Value h = Value::object();
            h.insert("dashboard", "up");
            h.insert("snapshot_verified", true);
            // The pointer from get() is used unchecked, so overview() has to supply these three
            // members. The same holds for the two members copied under new names below.
            for (const char* k : {"network_condition", "online_nodes", "quorum_threshold"}) h.insert(k, *ov->get(k));
            return h;
        }
        Value& o = *ov;
        o.insert("mode", validator_count == 0 ? "single prototype" : "BFT development network");
        o.insert("post_quantum_signature_active", *o.get("post_quantum_signature"));
        o.insert("post_quantum_system_audited", false);
        o.insert("sharding", "logical commitments; not distributed sharding");
        o.insert("interop", "design only");
        o.insert("zk", "demo PoK only; no private onchain ZK");
        o.insert("tavro_contract_vm", "TAVRO v3 experimental");
        o.insert("tavro_v5_compact_proof", "declaration supported; FN-DSA-1024 future-only");
        o.insert("tavro_v4_policies", "TAVRO v5 signatures compact_proof prefer fn_dsa_1024; (future only)");
        o.insert("deployed_contracts", *o.get("contracts"));
        return ov;
    }

    // The shortest prefix, "/api/tx/", has 8 characters, so a shorter path cannot match any of
    // them.
    if (path.size() < 8) return not_found();
    if (path.starts_with(kBlockPrefix)) return route_block(view, path.substr(kBlockPrefix.size()));
    // route_tx and route_proof get the whole path and split it themselves, while the other prefix
    // handlers get just the text after the prefix.
    if (path.starts_with(kTxPrefix)) return route_tx(view, path);
    if (path.starts_with(kAccountPrefix)) return route_account(view, path.substr(kAccountPrefix.size()));
    if (path.starts_with(kHistoryPrefix)) return route_wallet_history(view, path.substr(kHistoryPrefix.size()));
    if (path.starts_with(kStakingPrefix)) return route_staking_account(view, path.substr(kStakingPrefix.size()));
    if (path.size() > kAccountPrefix.size() && path.starts_with(kParallelPrefix))
        return route_parallel(view, path.substr(kParallelPrefix.size()));
    if (path.starts_with(kContractPrefix)) return route_contract(view, path.substr(kContractPrefix.size()));
    if (path.starts_with(kProofPrefix)) return route_proof(view, path);
    return not_found();
}

}  // namespace kelvarin_dashboard
