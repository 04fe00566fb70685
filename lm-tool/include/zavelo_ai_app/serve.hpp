#pragma once
// The local model server: GET /api/version and /api/tags, POST /api/generate and /api/chat,
// one connection at a time on loopback, with the retrieval QA pipeline when an index is loaded.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_core/generic_json.hpp"
#include "zavelo_ai_app/error.hpp"
#include "zavelo_ai_app/rag.hpp"
#include "zavelo_ai_app/tokenizer.hpp"

namespace zavelo_ai_app {

inline constexpr std::string_view kServedModelName = "zavelo-ai-qwen3-0.6b-q4_k_m";
inline constexpr std::string_view kServeVersion = "zavelo-ai-app-m2";
inline constexpr uint64_t kMaxRequestTokens = 1024;

struct ServeAbstainCfg {
    std::vector<std::string> layer2_categories;
    double ja_score = 0.0, ja_coverage = 0.0, ja_ratio = 0.0;
    double en_score = 3.0, en_coverage = 0.0, en_ratio = 1.1;
    bool abstain = false;
    bool layer2 = true;
};

struct ServeContext {
    uint64_t max_new = 256;
    std::optional<rag::RagIndex> index;
    ServeAbstainCfg cfg;
    std::string model_path;
    tokenizer::Tokenizer tokenizer;
};

struct ApiReply {
    int status = 200;
    kelvarin_core::json::GenericJson body;
};

// What the QA pipeline hands back: the answer, its token counts and the QA members.
struct QaResult {
    std::string answer;
    uint64_t prompt_tokens = 0;
    uint64_t generated_tokens = 0;
    kelvarin_core::json::GenericJson::Members fields;
};

// nullopt: a blank prompt that the server generates from unchanged, without QA fields.
Result<std::optional<QaResult>> serve_qa_pipeline(const std::string& prompt, uint64_t max_new,
                                                  const std::optional<std::string>& category, const ServeContext& ctx);

ApiReply handle_api_request(const std::string& method, const std::string& path, const std::string& body,
                            const ServeContext& ctx);
// The reply in its wire form, with connection: close.
std::string wire_reply(const ApiReply& reply);

// Serves the listening socket on the shared connection core: requests are read from every client
// at once, and the model answers them one at a time; after `max_requests` answers it returns
// (0 means forever).
void serve_connections(int listen_fd, const ServeContext& ctx, uint64_t max_requests);

Status cmd_serve(const std::vector<std::string>& tail);

}  // namespace zavelo_ai_app
