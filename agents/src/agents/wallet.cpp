/*
 * Builds a read-only picture of one address from four chain queries: balance, nonce, agent grant
 * and recent transactions. analyze_wallet runs the queries first and fills the result once they
 * have succeeded, so a failed query gives an error and not a partial analysis. The totals are
 * computed from the fetched history, and the JSON writers turn the result into the API reply.
 */
#include "kelvarin_agents/agents/wallet.hpp"

#include <set>

namespace kelvarin_kwp::agents::wallet {

// The totals cover the history entries returned for the given limit, not the lifetime of the
// address, so a different limit can change them.
error::Result<WalletAnalysis> analyze_wallet(const chain::ChainClient& chain, std::string_view address, size_t limit) {
    WalletAnalysis a;
    a.address = std::string(address);
    auto bal = chain.balance(address);
    if (!bal) return error::fail(bal.error());
    auto nonce = chain.nonce(address);
    if (!nonce) return error::fail(nonce.error());
    auto grant = chain.grant(address);
    if (!grant) return error::fail(grant.error());
    auto history = chain.tx_history(address, limit);
    if (!history) return error::fail(history.error());
    a.balance = *bal;
    a.next_nonce = int64_t(*nonce);
    // Two layers are unwrapped: the result was checked above, and the optional inside it is empty
    // when the address has no grant. In that case the grant fields keep their defaults.
    if (*grant) {
        const auto& g = **grant;
        a.has_agent_grant = true;
        a.agent_spent = g.spent;
        a.agent_calls_used = g.calls_used;
        a.grant_expires_height = g.expires_height;
        // Clamped so that overuse does not show as a negative number: a limit of 10 with 12 calls
        // used gives 0. A grant without a call limit leaves the field empty, which is written as
        // null.
        if (g.max_calls) a.agent_calls_remaining = std::max<int64_t>(0, *g.max_calls - g.calls_used);
    }
    // A set, so a peer counts once however often it appears: two payments to an address and one
    // back from it make one counterparty.
    std::set<std::string> peers;
    for (const auto& e : *history) {
        // An entry with another direction adds nothing to the sums or the peers but is still part
        // of tx_count.
        if (e.direction == "out") {
            a.totals.sent_total += e.amount;
            peers.insert(e.recipient);
        } else if (e.direction == "in") {
            a.totals.received_total += e.amount;
            peers.insert(e.sender);
        }
    }
    // The size has to be read before the history is moved into the result below.
    a.totals.tx_count = history->size();
    a.totals.counterparties = peers.size();
    a.history = std::move(*history);
    return a;
}

GenericJson to_json(const WalletTotals& t) {
    GenericJson o = GenericJson::object();
    o.insert("tx_count", t.tx_count);
    o.insert("sent_total", t.sent_total);
    o.insert("received_total", t.received_total);
    o.insert("counterparties", t.counterparties);
    return o;
}

GenericJson to_json(const WalletAnalysis& a) {
    // An empty optional becomes a JSON null, so the key is present whether or not there is a
    // value.
    auto opt = [](const std::optional<int64_t>& v) { return v ? GenericJson(*v) : GenericJson(); };
    GenericJson::Array history;
    for (const auto& e : a.history) history.push_back(e.to_json());
    GenericJson o = GenericJson::object();
    o.insert("address", a.address);
    o.insert("balance", a.balance);
    o.insert("next_nonce", a.next_nonce);
    o.insert("has_agent_grant", a.has_agent_grant);
    o.insert("agent_spent", a.agent_spent);
    o.insert("agent_calls_used", opt(a.agent_calls_used));
    o.insert("agent_calls_remaining", opt(a.agent_calls_remaining));
    o.insert("grant_expires_height", opt(a.grant_expires_height));
    o.insert("history", GenericJson(std::move(history)));
    o.insert("totals", to_json(a.totals));
    return o;
}

}  // namespace kelvarin_kwp::agents::wallet
