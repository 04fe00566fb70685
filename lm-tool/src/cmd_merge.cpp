// merge: folds a trained adapter into the base weights and writes a self-contained model folder.
#include <cstdio>
#include <filesystem>

#include "commands.hpp"
#include "zavelo_ai_app/guard.hpp"
#include "zavelo_ai_app/lora_model.hpp"
#include "zavelo_ai_app/options.hpp"
#include "zavelo_ai_app/safetensors.hpp"

namespace zavelo_ai_app {

namespace fs = std::filesystem;
using namespace lora_model;

namespace {
// Loads the base model with an adapter store shared between it and this command, fills that store
// from the adapter file, and asks the model for its merged tensors. The result goes to the output
// folder together with the config and tokenizer files, and memory use is printed after the main
// stages. The steps depend on their order: the adapter must be in the store before merging, and
// the folder must exist before anything is written.
double rss_mb() { return static_cast<double>(guard::read_rss_bytes()) / 1e6; }

// Reads the whole source into memory before writing, so a failed read leaves the destination
// untouched.
Status copy_file(const std::string& from, const std::string& to) {
    auto bytes = read_text_file(from);
    if (!bytes) return std::unexpected(bytes.error());
    return write_file_atomic(to, *bytes);
}
}  // namespace

Status cmd_merge(const std::vector<std::string>& tail) {
    OptionMap opts = parse_args(tail);
    std::string adapter = get(opts, "adapter", "");
    if (adapter.empty()) return fail("--adapter is required");
    std::string out_dir = get(opts, "out-dir", "merged");
    auto rank = parse_u64(get(opts, "rank", "8"));
    if (!rank) return std::unexpected(rank.error());
    auto alpha = parse_f64(get(opts, "alpha", "16"));
    if (!alpha) return std::unexpected(alpha.error());

    auto config = Qwen3Config::read("models/config.json");
    if (!config) return std::unexpected(config.error());
    auto store = std::make_shared<AdapterStore>();
    // Rank and alpha come from the command line and are not read from the adapter here, so they
    // have to match the values used in training.
    auto model = LoraQwen3::load("models/model.safetensors", *config, LoraSettings{*rank, *alpha, 42}, store, 128);
    if (!model) return std::unexpected(model.error());
    if (auto ok = store->load(adapter); !ok) return ok;
    std::printf("adapter loaded: %s rss=%s MB\n", adapter.c_str(), fmt("{:.0f}", rss_mb()).c_str());

    auto merged = model->merged_state_dict();
    if (!merged) return std::unexpected(merged.error());
    std::printf("merged_state_dict done: %zu tensors rss=%s MB\n", merged->size(), fmt("{:.0f}", rss_mb()).c_str());

    std::error_code ec;
    // A folder that already exists is not an error, so a repeated merge writes into the same
    // place.
    fs::create_directories(out_dir, ec);
    if (ec) return std::unexpected(Error{"create " + out_dir, {ec.message()}});
    std::string weights = out_dir + "/model.safetensors";
    // Weights go first, then config and tokenizer; a failure part way returns at once and leaves
    // the earlier files in the folder.
    if (auto ok = safetensors::save(weights, *merged); !ok) return ok;
    if (auto ok = copy_file("models/config.json", out_dir + "/config.json"); !ok) return ok;
    if (auto ok = copy_file("models/tokenizer.json", out_dir + "/tokenizer.json"); !ok) return ok;
    auto size = fs::file_size(weights, ec);
    if (ec) return std::unexpected(Error{"stat " + weights, {ec.message()}});
    std::printf("merged weights written: %s (%zu tensors, %s MB) rss=%s MB\n", weights.c_str(), merged->size(),
                fmt("{:.1f}", static_cast<double>(size) / 1e6).c_str(), fmt("{:.0f}", rss_mb()).c_str());
    return {};
}

}  // namespace zavelo_ai_app
