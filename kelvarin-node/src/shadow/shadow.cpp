// The shadow replica: learns the validators' history through a history cache, stores it in its
// own chain store and re-executes every further block before appending it.
#include "kelvarin_node/shadow.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "kelvarin_core/proposal.hpp"
#include "kelvarin_core/store.hpp"
#include "kelvarin_node/coordinator/coordinator.hpp"
#include "kelvarin_node/exec.hpp"
#include "kelvarin_node/node/node.hpp"
#include "kelvarin_node/os_error.hpp"

namespace kelvarin_node::shadow {

namespace {

namespace store = kelvarin_core::store;
using Clock = std::chrono::steady_clock;
using coordinator::chain_height;
using coordinator::get_str;

constexpr auto ROUND_PAUSE = std::chrono::milliseconds(200);

struct Replica {
    store::NodeStore store;
    Json chain;
};

std::unexpected<Failure> fail(std::string message, int code = EXIT_FAILED) {
    return std::unexpected(Failure{code, std::move(message)});
}

void progress_line(const std::string& line) {
    const std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

std::string height_text(const Json& chain) { return kelvarin_core::json::int_to_string(i128(chain_height(chain))); }

// The last block's hash, "" without blocks.
std::string last_hash(const Json& chain) {
    const Json* blocks = chain.get("blocks");
    if (!blocks || !blocks->is_list() || blocks->as_list()->empty()) return "";
    return get_str(blocks->as_list()->back(), "hash").value_or("");
}

const Json& state_of(const Json& chain) {
    static const Json null_state;
    const Json* s = chain.get("state");
    return s ? *s : null_state;
}

bool contradicts_history(std::string_view message) {
    for (auto word : CONTRADICTION_WORDS)
        if (message.find(word) != std::string_view::npos) return true;
    return false;
}

// The first verified history becomes the replica: store, chain.json and its fingerprint.
std::expected<Replica, Failure> import_history(const std::filesystem::path& shadow_home, const Json& history) {
    auto opened = store::NodeStore::open(shadow_home / store::STORE_FILE_NAME);
    if (!opened) return fail("shadow store: " + opened.error().message);
    if (auto r = opened->import_chain(history); !r) return fail("shadow import: " + r.error().message);
    auto fingerprint = store::export_chain_json(shadow_home, history);
    if (!fingerprint) return fail("shadow export: " + fingerprint.error().message);
    if (auto r = opened->meta_set(store::META_CHAIN_JSON_SHA3, Json(*fingerprint)); !r)
        return fail("shadow meta: " + r.error().message);
    return Replica{std::move(*opened), history};
}

}  // namespace

std::expected<Json, Failure> run_shadow(const std::filesystem::path& home, const std::filesystem::path& shadow_home,
                                        uint64_t timeout_secs, i128 max_blocks) {
    auto opened = coordinator::Coordinator::open(home);
    if (!opened) return fail("cannot open network home: " + opened.error().message);
    coordinator::Coordinator& c = *opened;

    std::error_code ec;
    std::filesystem::create_directories(shadow_home, ec);
    if (ec) return fail("cannot create shadow home: " + os_error_text(ec));

    std::optional<Replica> replica;
    if (std::filesystem::exists(shadow_home / store::STORE_FILE_NAME, ec) &&
        std::filesystem::exists(shadow_home / store::CHAIN_FILE_NAME, ec)) {
        auto existing = store::open_node_chain(shadow_home, [](const Json& chain) { return exec::verify_chain(chain); });
        if (!existing) return fail("shadow home unreadable: " + existing.error().message);
        replica.emplace(Replica{std::move(existing->store), std::move(existing->chain)});
        progress_line("SHADOW resume height=" + height_text(replica->chain) + " tip=" + last_hash(replica->chain));
    }

    coordinator::HistoryCache cache;
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_secs);
    uint64_t verified = 0;

    for (;;) {
        std::string last_error;
        bool progressed = false;
        for (uint16_t port : c.ports) {
            auto history = cache.synchronize_with_summary(c.peer, port, c.peer.get_json(port, coordinator::SUMMARY_PATH));
            if (!history) {
                if (contradicts_history(history.error().message))
                    return fail("verification failed: " + history.error().message);
                last_error = history.error().message;
                continue;
            }
            const Json& h = **history;
            if (!replica) {
                auto imported = import_history(shadow_home, h);
                if (!imported) return std::unexpected(imported.error());
                replica.emplace(std::move(*imported));
                const Json* genesis = h.get("genesis");
                progress_line("SHADOW genesis=" + (genesis ? get_str(*genesis, "hash").value_or("") : "") +
                              " imported height=" + height_text(h));
                verified += uint64_t(chain_height(h));
                progressed = progressed || chain_height(h) > 0;
            }
            const Json* blocks = h.get("blocks");
            while (blocks && blocks->is_list() && chain_height(replica->chain) < blocks->as_list()->size()) {
                const Json& block = (*blocks->as_list())[size_t(chain_height(replica->chain))];
                Json previous_state = state_of(replica->chain);
                // A refused or mismatching block ends the run, so the replica may change in place.
                if (auto r = exec::commit(replica->chain, block); !r)
                    return fail("shadow re-execution failed: " + r.error().message);
                const std::string computed = kelvarin_core::core::state_root(state_of(replica->chain));
                const std::string announced = get_str(block, "state_root").value_or("");
                if (computed != announced)
                    return fail("STATE ROOT MISMATCH at height " + height_text(replica->chain) + ": announced " +
                                announced + " != computed " + computed);
                if (auto r = replica->store.append_block(block, previous_state, state_of(replica->chain)); !r)
                    return fail("shadow append: " + r.error().message);
                progress_line("SHADOW OK height=" + height_text(replica->chain) + " state_root=" + computed +
                              " tip=" + get_str(block, "hash").value_or(""));
                ++verified;
                progressed = true;
            }
            // The store holds the replica's blocks; memory keeps the head and the newest few.
            exec::retire_blocks(replica->chain, node::RECENT_BLOCKS);
            break;  // one verified history per round is enough
        }

        if (replica && max_blocks >= 1 && i128(chain_height(replica->chain)) >= max_blocks) {
            Json report = Json::object();
            report.set("blocks_verified", Json(verified));
            report.set("height", Json(i128(chain_height(replica->chain))));
            report.set("state_root", Json(kelvarin_core::core::state_root(state_of(replica->chain))));
            report.set("tip", Json(last_hash(replica->chain)));
            return report;
        }
        if (Clock::now() > deadline)
            return fail("shadow timed out at height " + (replica ? height_text(replica->chain) : std::string("0")) +
                            " (last error: " + last_error + ")",
                        EXIT_TIMED_OUT);
        // An unchanged head is no progress: pause instead of polling the validators flat out.
        if (!progressed) std::this_thread::sleep_for(ROUND_PAUSE);
    }
}

}  // namespace kelvarin_node::shadow
