#pragma once
// The operator assistant: lexical retrieval over a fixed chunk index, a gate that abstains when
// the sources are weak, and one generation at a time on the local model server.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvarin_dashboard/dashboard.hpp"

namespace kelvarin_dashboard::ai {

struct RagChunk {
    std::string id, source, text, lang, heading;
};

struct RagHit {
    const RagChunk* chunk;
    double score;
    double coverage;
};

std::string normalize(std::string_view text);
std::vector<std::string> bigrams(std::string_view normalized);
std::vector<std::string> words(std::string_view normalized);
// "ja" when the text holds kana or a CJK unified ideograph, else "en".
std::string_view question_lang(std::string_view question);

class RagIndex {
public:
    // Loading failures: "read index: ...", "parse index: ...", "index chunks: ...".
    static std::expected<RagIndex, std::string> load(const std::filesystem::path& path);
    static std::expected<RagIndex, std::string> from_text(std::string_view text);
    explicit RagIndex(std::vector<RagChunk> chunks);

    std::vector<RagHit> retrieve_scored(std::string_view question) const;
    double coverage_of(size_t chunk, const std::vector<std::string>& query_bigrams) const;
    size_t size() const { return chunks_.size(); }

private:
    using Counts = std::unordered_map<std::string, uint32_t>;
    std::vector<RagChunk> chunks_;
    std::vector<Counts> bigram_counts_;
    std::vector<double> norms_;
    std::vector<Counts> word_counts_;
    Counts bigram_df_;
    Counts word_df_;
};

// One prompt to POST /api/generate of the local model server; the generated text or the failure.
std::expected<std::string, std::string> serve_generate(std::string_view serve_url, std::string_view prompt,
                                                       uint64_t num_predict);

std::string qa_prompt(std::string_view question, std::string_view lang);
std::string with_context_labeled(const std::string& prompt, const std::vector<RagHit>& hits);
std::string trim_generation(std::string_view text);
std::string truncate_log(std::string_view text);

class GenGate;
// The one running generation; releasing it wakes one waiter.
class GenPermit {
public:
    explicit GenPermit(GenGate* gate) : gate_(gate) {}
    GenPermit(GenPermit&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    GenPermit(const GenPermit&) = delete;
    GenPermit& operator=(const GenPermit&) = delete;
    GenPermit& operator=(GenPermit&&) = delete;
    ~GenPermit();

private:
    GenGate* gate_;
};

class GenGate {
public:
    static constexpr unsigned kMaxWaiters = 2;
    explicit GenGate(std::chrono::milliseconds max_wait = std::chrono::seconds(150)) : max_wait_(max_wait) {}
    std::optional<GenPermit> acquire();
    // Callers queued behind the running generation.
    unsigned waiting() {
        std::lock_guard lock(mu_);
        return waiting_;
    }

private:
    friend class GenPermit;
    void release();
    std::chrono::milliseconds max_wait_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool busy_ = false;
    unsigned waiting_ = 0;
};

struct AiSettings {
    std::string serve_url = "http://127.0.0.1:11434";
    uint64_t num_predict = 64;
    double min_coverage = 0.1;
    double min_score_ja = 1.6;
    double min_score_en = 5.0;
    uint64_t rate_per_min = 10;
    static AiSettings from_env();
};

using ChatAnswer = std::pair<uint16_t, Value>;
using Clock = std::chrono::steady_clock;

class AiService {
public:
    AiService(std::optional<RagIndex> index, AiSettings settings,
              std::chrono::milliseconds gate_wait = std::chrono::seconds(150))
        : index_(std::move(index)), settings_(std::move(settings)), gate_(gate_wait) {}
    // Never fails: a bad index disables the assistant and says so on standard error.
    static std::unique_ptr<AiService> from_env(const std::filesystem::path& index_path);

    ChatAnswer chat(const std::string& client, std::string_view question);
    ChatAnswer chat_at(const std::string& client, std::string_view question, Clock::time_point now);
    bool has_index() const { return index_.has_value(); }

private:
    std::optional<RagIndex> index_;
    AiSettings settings_;
    std::mutex log_mu_;
    std::map<std::string, std::vector<Clock::time_point>> log_;
    GenGate gate_;
};

}  // namespace kelvarin_dashboard::ai
