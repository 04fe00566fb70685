#pragma once
// The command bodies dispatched from the entry point; each takes the argument tail.
#include <memory>
#include <string>
#include <vector>

#include "kelvarin_core/generic_json.hpp"
#include "zavelo_ai_app/error.hpp"
#include "zavelo_ai_app/lora_model.hpp"
#include "zavelo_ai_app/tokenizer.hpp"

namespace zavelo_ai_app {

Status cmd_infer(const std::vector<std::string>& tail);
Status cmd_merge(const std::vector<std::string>& tail);
Status cmd_memprobe(const std::vector<std::string>& tail);
Status cmd_tokenizer_check(const std::vector<std::string>& tail);
Status cmd_train(const std::vector<std::string>& tail);
Status cmd_stepprobe(const std::vector<std::string>& tail);
Status cmd_probe(const std::vector<std::string>& tail);
Status cmd_rag_eval(const std::vector<std::string>& tail);
Status cmd_eval_run(const std::vector<std::string>& tail);
Status cmd_rag_embed(const std::vector<std::string>& tail);
// "1.23e-7": two mantissa decimals, no sign or leading zeros in the exponent.
std::string exp_form(double v);

// The items of an evaluation item file: the top-level array, or the array under "items".
kelvarin_core::json::GenericJson::Array item_list(const kelvarin_core::json::GenericJson& doc);

// Reads a text file whole and encodes it without special tokens.
Result<std::vector<uint32_t>> tokenize_file(const tokenizer::Tokenizer& tok, const std::string& path);

// The base model under models/ with fresh rank-8 adapters, as the probes use it.
struct ProbeModel {
    std::shared_ptr<lora_model::AdapterStore> store;
    std::unique_ptr<lora_model::LoraQwen3> model;
};
// Builds the probe model, prints "loaded rss=" and encodes data/train.txt.
Result<std::pair<ProbeModel, std::vector<uint32_t>>> load_probe_model();

}  // namespace zavelo_ai_app
