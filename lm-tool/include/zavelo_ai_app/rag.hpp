#pragma once
// Lexical retrieval over a passage index (capped TF-IDF over character bigrams and words),
// and the text pieces around it: query extraction and the grounded prompt.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvarin_core/generic_json.hpp"
#include "zavelo_ai_app/error.hpp"

namespace zavelo_ai_app::rag {

struct RagChunk {
    std::string id;
    std::string source;
    std::string text;
    std::string lang;
    std::string heading;
};

struct RagHit {
    const RagChunk* chunk = nullptr;  // borrowed from the index
    double score = 0.0;
    double coverage = 0.0;
};

// The three ranking selectors, in option-word order "legacy", "a", "a-rrf".
enum class Ranking { Legacy = 0, A = 1, ARrf = 2 };

class RagIndex {
public:
    static Result<RagIndex> load(const std::string& path);
    static Result<RagIndex> from_json(std::string_view json_text);
    static RagIndex from_chunks(std::vector<RagChunk> chunks);

    std::vector<RagHit> retrieve_scored(std::string_view query, Ranking ranking) const;
    double coverage_of(size_t chunk_index, const std::vector<std::string>& terms) const;

    std::vector<RagChunk> chunks;
    std::vector<std::unordered_map<std::string, uint32_t>> bigram_tf;
    std::vector<double> norms;
    std::vector<std::unordered_map<std::string, uint32_t>> word_tf;
    std::unordered_map<std::string, uint64_t> bigram_df;
    std::unordered_map<std::string, uint64_t> word_df;
};

std::string normalize(std::string_view text);
std::vector<std::string> bigrams(std::string_view normalized);
std::vector<std::string> words(std::string_view normalized);

// The query inside an evaluation prompt ("質問: ..." up to "\n回答:"); the whole prompt otherwise.
std::string query_from_prompt(std::string_view prompt);
// As query_from_prompt, and also "Question: ..." up to "\nAnswer:".
std::string query_from_prompt_a(std::string_view prompt);
// "参考情報:\n" + one labelled line per hit + "\n\n" + prompt; the prompt alone without hits.
std::string with_context_labeled(std::string_view prompt, const std::vector<RagHit>& hits);

// A hit as reported in result files and replies: id, source, and score and coverage to three decimals.
kelvarin_core::json::GenericJson hit_json(const RagHit& hit);
// The evidence-gate features of the kept hits: n_hits, top1_score, top2_score, ratio (null when
// there is no finite ratio) and coverage, rounded to three decimals.
kelvarin_core::json::GenericJson gate_features_json(const std::vector<RagHit>& kept);

// Splits UTF-8 text into Unicode scalar values.
std::vector<char32_t> code_points(std::string_view text);
std::string to_utf8(char32_t c);
// Full Unicode lower-case mapping of a whole text.
std::string lowercase(std::string_view text);

}  // namespace zavelo_ai_app::rag
