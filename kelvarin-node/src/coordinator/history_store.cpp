// The coordinator's verified head on disk: a new process resumes from it and verifies only the
// blocks committed since, instead of re-executing the whole chain from its genesis.
#include "kelvarin_core/store/atomic_file.hpp"
#include "kelvarin_node/coordinator/coordinator.hpp"
#include "kelvarin_node/exec.hpp"

namespace kelvarin_node::coordinator {

namespace {

using kelvarin_core::json::Object;

constexpr std::string_view HISTORY_FORMAT = "verified-head-v1";
constexpr std::string_view CHAIN_KEYS[] = {"genesis", "origin", "state", "total_supply"};

}  // namespace

void Coordinator::resume_history() {
    // The file is this coordinator's own, written beside its key; it is read without the
    // network input limits, since a long-lived devnet's state may pass them.
    auto text = kelvarin_core::store::read_whole_file(home / HISTORY_FILE);
    if (!text) return;
    auto stored = Json::parse(*text);
    if (!stored || !stored->is_object()) return;
    if (get_str(*stored, "format") != HISTORY_FORMAT || get_str(*stored, "genesis_hash") != genesis_hash()) return;
    Json* chain = stored->get_mut("chain");
    if (!chain || !chain->is_object() || !chain->get("blocks") || !chain->get("blocks")->is_list()) return;
    const Json* genesis = chain->get("genesis");
    if (!genesis || get_str(*genesis, "hash") != genesis_hash()) return;
    history.chain = std::make_shared<const Json>(std::move(*chain));
    history_resumed = true;
}

Result<void> Coordinator::store_history() const {
    const SharedChain chain = history.chain;
    if (!chain) return {};
    Object doc;
    for (auto key : CHAIN_KEYS)
        if (const Json* v = chain->get(key)) doc.emplace(std::string(key), *v);
    List stubs;
    if (const Json* blocks = chain->get("blocks"); blocks && blocks->is_list()) {
        stubs.reserve(blocks->as_list()->size());
        for (const Json& block : *blocks->as_list()) stubs.push_back(exec::retired_block(block));
    }
    doc.emplace("blocks", Json(std::move(stubs)));
    const Json file(Object{{"chain", Json(std::move(doc))},
                           {"format", Json(HISTORY_FORMAT)},
                           {"genesis_hash", Json(genesis_hash())}});
    return kelvarin_core::store::save_json_atomic(home / HISTORY_FILE, file, true);
}

}  // namespace kelvarin_node::coordinator
