#include "kelvarin_node/coordinator/coordinator.hpp"
#include "kelvarin_node/coordinator/stragglers.hpp"

namespace kelvarin_node::coordinator {

namespace {

using kelvarin_core::err;

constexpr std::string_view NOTE_SEPARATOR = "; ";

std::string genesis_hash_of(const Json& chain) {
    const Json* g = chain.get("genesis");
    return g ? get_str(*g, "hash").value_or("") : "";
}

// Every port's summary, fetched in parallel and kept in port order. Once a quorum of validators
// answered, the rest get a short grace; a port that stays silent keeps "summary fetch failed".
std::vector<Result<Json>> fetch_summaries(const PeerClient& peer, const std::vector<uint16_t>& ports,
                                          Stragglers& stragglers, uint64_t quorum) {
    std::vector<Result<Json>> results(ports.size(), std::unexpected(reject(E_SUMMARY_FETCH)));
    FanOutReceiver replies = fan_out_get(peer, ports, SUMMARY_PATH);
    uint64_t answered = 0;
    collect_replies(replies, ports, stragglers, [&](FanOutReply& reply) {
        if (reply.second) ++answered;
        for (size_t i = 0; i < ports.size(); ++i)
            if (ports[i] == reply.first) results[i] = reply.second;
        return answered >= quorum;
    });
    return results;
}

// How long the head check waits for a quorum before the summaries are read instead.
constexpr auto HEAD_CHECK_WAIT = std::chrono::seconds(2);

// True when a quorum of validators answers /status at exactly this head and no answer shows
// another head at or above its height. It stops at the quorum: validators behind the head or
// slow to answer neither count against it nor hold it up.
bool quorum_at_head(const PeerClient& peer, const std::vector<uint16_t>& ports, Stragglers& stragglers,
                    uint64_t quorum, const std::string& genesis, const ChainHead& head,
                    std::vector<PeerHead>& reported) {
    FanOutReceiver replies = fan_out_get(peer, ports, STATUS_PATH);
    const auto deadline = std::chrono::steady_clock::now() + HEAD_CHECK_WAIT;
    uint64_t at_head = 0;
    for (size_t taken = 0; taken < ports.size() && at_head < quorum; ++taken) {
        auto [status, reply] = replies.recv_until(deadline);
        if (status != RecvStatus::Ready) return false;
        if (is_answer(reply->second)) stragglers.clear(reply->first);
        if (!reply->second) continue;
        const Json* h = reply->second->get("height");
        if (!h || !h->is_int() || get_str(*reply->second, "genesis_hash") != genesis) return false;
        if (*h->as_int() >= 0)
            reported.push_back({reply->first, {u128(*h->as_int()), get_str(*reply->second, "latest_hash").value_or("")}});
        if (*h->as_int() == i128(head.height) && get_str(*reply->second, "latest_hash") == head.tip)
            ++at_head;
        else if (*h->as_int() >= i128(head.height))
            return false;
    }
    return at_head >= quorum;
}

}  // namespace

Result<SharedChain> Coordinator::best_peer_chain() {
    // The verified history is the best chain when a quorum stands at its head and nobody is
    // ahead: its tip hash commits to the state, so the summaries, which carry the whole state,
    // need not be read and compared for every block.
    // Validators that reported a head behind the best one are brought forward on the way.
    reported_heads.clear();
    if (history.chain && !history_resumed &&
        quorum_at_head(peer, ports, stragglers, commit_quorum(), genesis_hash(), head_of(*history.chain),
                       reported_heads)) {
        bring_forward_lagging(head_of(*history.chain));
        return history.chain;
    }
    reported_heads.clear();
    const std::vector<uint16_t> asked = ports;
    auto summaries = fetch_summaries(peer, asked, stragglers, commit_quorum());
    const std::string trusted = genesis_hash();
    for (size_t i = 0; i < asked.size(); ++i) {
        if (!summaries[i] || genesis_hash_of(*summaries[i]) != trusted) continue;
        const Json* h = summaries[i]->get("height");
        if (h && h->is_int() && *h->as_int() >= 0)
            reported_heads.push_back(
                {asked[i], {u128(*h->as_int()), get_str(*summaries[i], "latest_hash").value_or("")}});
    }
    SharedChain best;
    std::vector<std::string> notes;
    for (size_t i = 0; i < asked.size(); ++i) {
        const std::string port = std::to_string(asked[i]);
        auto synced = history.synchronize_with_summary(peer, asked[i], summaries[i]);
        if (!synced) {
            notes.push_back(port + ": " + synced.error().message);
            continue;
        }
        SharedChain candidate = *synced;
        if (genesis_hash_of(*candidate) != trusted) {
            notes.push_back(port + ": " + std::string(E_UNTRUSTED_PEER_CHAIN));
            continue;
        }
        if (!best) {
            best = candidate;
            continue;
        }
        const u128 mine = chain_height(*candidate);
        const u128 theirs = chain_height(*best);
        if (mine > theirs) {
            best = candidate;
        } else if (mine == theirs) {
            const Json* a = candidate->get("state");
            const Json* b = best->get("state");
            const bool same_state = (!a && !b) || (a && b && *a == *b);
            if (chain_tip(*candidate) != chain_tip(*best) || !same_state) return err(E_CONFLICTING_CHAIN);
        }
    }
    if (best) {
        bring_forward_lagging(head_of(*best));
        return best;
    }
    if (history_resumed) {
        // A stored head that no validator extends (a devnet started afresh, say) is not trusted
        // further: the history is verified from the genesis instead.
        history.chain.reset();
        history_resumed = false;
        return best_peer_chain();
    }
    return err(std::string(E_NO_TRUSTED_CHAIN) + first_chars(join(notes, NOTE_SEPARATOR), NO_CHAIN_NOTES_CHARS));
}

Result<Json> Coordinator::verified_chain() {
    auto best = best_peer_chain();
    if (!best) return std::unexpected(best.error());
    return **best;
}

Result<SharedChain> Coordinator::verify_peer_independent(uint16_t port) {
    HistoryCache fresh;
    return fresh.synchronize_with_summary(peer, port, peer.get_json(port, SUMMARY_PATH));
}

std::vector<Result<SharedChain>> Coordinator::verify_peers_independent(u128 whole_from) {
    // Each replay is independent and CPU-bound: a long chain's four replays run side by side.
    std::vector<Result<SharedChain>> results(ports.size(), std::unexpected(reject(E_SUMMARY_FETCH)));
    std::vector<std::thread> threads;
    threads.reserve(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        try {
            threads.emplace_back([&, i] {
                HistoryCache fresh;
                fresh.whole_from = whole_from;
                results[i] = fresh.synchronize_with_summary(peer, ports[i], peer.get_json(ports[i], SUMMARY_PATH));
            });
        } catch (const std::system_error&) {
            results[i] = verify_peer_independent(ports[i]);
        }
    }
    for (auto& t : threads) t.join();
    return results;
}

}  // namespace kelvarin_node::coordinator
