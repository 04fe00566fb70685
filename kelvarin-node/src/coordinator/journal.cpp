#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "kelvarin_core/store.hpp"
#include "kelvarin_node/coordinator/coordinator.hpp"
#include "kelvarin_node/coordinator/helpers.hpp"
#include "kelvarin_node/sjson.hpp"

namespace kelvarin_node::coordinator {

namespace {

using kelvarin_core::err;
using kelvarin_core::json::Object;

constexpr std::string_view E_UNEXPECTED_COMMIT_HASH = "unexpected commit hash";
constexpr std::string_view NODE_PREFIX = "node ";

bool pending_exists(const std::filesystem::path& home) {
    std::error_code ec;
    auto st = std::filesystem::status(home / PENDING_FILE, ec);
    return !ec && std::filesystem::exists(st);
}

// Entries of a certificate array or keys of a certificate object.
i128 vote_count(const Json& block) {
    const Json* cert = block.get("certificate");
    if (!cert) return 0;
    if (cert->is_list()) return i128(cert->as_list()->size());
    if (cert->is_object()) return i128(cert->as_object()->size());
    return 0;
}

}  // namespace

Result<Json> Coordinator::journal(const Json& block, const std::string* proposal_text) {
    pending_text.reset();
    const Json genesis(genesis_hash());
    // {"block": ..., "genesis_hash": ...} in canonical form. A certified block is its proposal
    // with "certificate" added, which sorts before every other member of a block, so its text
    // is the certificate's text put in front of the proposal's.
    auto text = std::make_shared<std::string>("{\"block\":");
    const Json* certificate = block.get("certificate");
    const auto* members = block.as_object();
    const bool splice = proposal_text && certificate && members && proposal_text->size() > 2 &&
                        proposal_text->front() == '{' && members->begin()->first == "certificate" &&
                        std::next(members->begin()) != members->end();
    if (splice) {
        *text += "{\"certificate\":";
        certificate->write_canonical(*text);
        *text += ',';
        text->append(*proposal_text, 1);
    } else {
        block.write_canonical(*text);
    }
    *text += ",\"genesis_hash\":";
    genesis.write_canonical(*text);
    *text += '}';
    if (auto r = kelvarin_core::store::save_bytes_atomic(home / PENDING_FILE, *text, true); !r)
        return std::unexpected(r.error());
    pending_text = std::move(text);
    return Json(Object{{"block", block}, {"genesis_hash", genesis}});
}

Result<Json> Coordinator::resume_with(std::optional<Json> entry, const ProgressAction& progress) {
    // The text `journal` wrote is this entry's only when the entry comes straight from it.
    std::shared_ptr<const std::string> written = std::exchange(pending_text, nullptr);
    if (!entry) written.reset();
    if (!pending_exists(home)) return err(E_NO_PENDING);
    if (!entry) {
        auto read = sjson::load_file(home / PENDING_FILE);
        if (!read) return err(read.error());
        entry = std::move(*read);
    }
    if (get_str(*entry, "genesis_hash") != genesis_hash()) return err(E_PENDING_GENESIS);
    const Json* b = entry->get("block");
    static const Json no_block;
    const Json& block = b ? *b : no_block;
    const uint64_t quorum = commit_quorum();
    const std::optional<std::string> expected = get_str(block, "hash");

    settle_commits(std::nullopt);
    FanOutReceiver answers =
        written ? fan_out_text(peer, ports, COMMIT_PATH, std::move(written))
                : fan_out(peer, ports, COMMIT_PATH, Json(Object{{"block", block}, {"genesis_hash", Json(genesis_hash())}}));
    if (progress) progress();

    // Once a quorum acknowledged the block, the others get a short grace; their answers that
    // are still due are settled later like any other late answer.
    std::vector<std::string> errors;
    List committed;
    const std::set<uint16_t> silent = collect_replies(answers, ports, stragglers, [&](FanOutReply& reply) {
        const std::string port = std::to_string(reply.first);
        if (!reply.second) {
            errors.push_back(std::string(NODE_PREFIX) + port + ": " + reply.second.error().message);
        } else if (get_str(*reply.second, "latest_hash") == expected) {
            committed.push_back(Json(i128(reply.first)));
        } else {
            errors.push_back(std::string(NODE_PREFIX) + port + ": " + std::string(E_UNEXPECTED_COMMIT_HASH));
        }
        return committed.size() >= quorum;
    });
    if (!silent.empty())
        inflight_commits.push_back(CommitAnswers{std::move(answers), expected.value_or(""), silent.size(), silent});

    const bool quorum_met = committed.size() >= quorum;
    if (quorum_met) {
        std::error_code ec;
        std::filesystem::remove(home / PENDING_FILE, ec);  // a failure leaves it for `resume`
    }
    const Json* height = block.get("height");
    List error_list;
    for (auto& e : errors) error_list.push_back(Json(std::move(e)));
    return Json(Object{{"errors", Json(std::move(error_list))},
                       {"hash", Json(expected.value_or(""))},
                       {"height", height && height->is_int() ? *height : Json(0)},
                       {"nodes_committed", Json(std::move(committed))},
                       {"pending_recovery", Json(pending_exists(home))},
                       {"quorum_committed", Json(quorum_met)},
                       {"vote_count", Json(vote_count(block))}});
}

void Coordinator::settle_commits(std::optional<std::chrono::milliseconds> timeout) {
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = timeout ? std::optional(now + *timeout) : std::nullopt;
    // A validator that missed a grace may be hung or only slow (a TLS handshake on a busy
    // machine): its commit still gets a short last wait, since leaving now drops a request that
    // may not even have been written yet, and a validator that never receives a block stays
    // behind for good.
    const auto slow_deadline = deadline ? std::optional(std::min(*deadline, now + LAST_DELIVERY_WAIT)) : std::nullopt;
    std::vector<CommitAnswers> sets = std::move(inflight_commits);
    inflight_commits.clear();
    for (auto& set : sets) {
        bool keep = false;
        while (set.remaining > 0) {
            const auto until = deadline && stragglers.all_slow(set.outstanding) ? slow_deadline : deadline;
            auto [status, reply] = until ? set.answers.recv_until(*until) : set.answers.try_recv();
            if (status == RecvStatus::Ready) {
                --set.remaining;
                set.outstanding.erase(reply->first);
                if (is_answer(reply->second)) stragglers.clear(reply->first);
                const bool ok = reply->second && get_str(*reply->second, "latest_hash") == set.expected_hash;
                ++(ok ? late_commit_deliveries_ok : late_commit_deliveries_failed);
                continue;
            }
            if (status == RecvStatus::Empty) {
                keep = true;
            } else {
                late_commit_deliveries_failed += set.remaining;
                set.remaining = 0;
            }
            break;
        }
        if (keep) inflight_commits.push_back(std::move(set));
    }
}

void Coordinator::park_back(std::optional<RollbackRecord> record) {
    if (!record || !record->taken_from_history) return;
    Json chain = std::move(record->chain);
    truncate_chain(chain, record->previous_blocks, std::move(record->previous_state));
    history.chain = std::make_shared<const Json>(std::move(chain));
}

}  // namespace kelvarin_node::coordinator
