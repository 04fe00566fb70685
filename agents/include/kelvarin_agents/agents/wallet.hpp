/*
 * Gathers an address's balance, next nonce, agent grant figures, history entries and totals into
 * one value through the const ChainClient interface, then renders it as JSON.
 */
#pragma once
// A read-only report on one address of the in-process chain.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_agents/chain.hpp"

namespace kelvarin_kwp::agents::wallet {

using kelvarin_core::json::GenericJson;

struct WalletTotals {
    uint64_t tx_count = 0;
    int64_t sent_total = 0, received_total = 0;
    uint64_t counterparties = 0;
};

struct WalletAnalysis {
    std::string address;
    int64_t balance = 0, next_nonce = 0;
    bool has_agent_grant = false;
    // Being 0 both without a grant and before any spending, it needs has_agent_grant to tell the
    // two apart.
    int64_t agent_spent = 0;
    std::optional<int64_t> agent_calls_used, agent_calls_remaining, grant_expires_height;
    std::vector<chain::TxHistoryEntry> history;
    WalletTotals totals;
};

error::Result<WalletAnalysis> analyze_wallet(const chain::ChainClient& chain, std::string_view address, size_t limit);
GenericJson to_json(const WalletTotals& t);
GenericJson to_json(const WalletAnalysis& a);

}  // namespace kelvarin_kwp::agents::wallet
