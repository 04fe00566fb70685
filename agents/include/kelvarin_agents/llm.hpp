#pragma once
// Language-model providers behind one interface (a deterministic mock, an OpenAI-style
// chat-completions client and a local model server client), the daemon's registry of them
// and the per-agent daily budget tested before every model call.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_agents/error.hpp"
#include "kelvarin_agents/http_client.hpp"
#include "kelvarin_agents/store.hpp"

namespace kelvarin_kwp::llm {

using error::KwpError;
using error::Result;

inline constexpr std::string_view PROVIDER_MOCK = "mock";
inline constexpr std::string_view PROVIDER_OPENAI = "openai";
inline constexpr std::string_view PROVIDER_OLLAMA = "ollama";
inline constexpr std::string_view MOCK_MODEL = "mock-1";

inline constexpr std::string_view ENV_OPENAI_API_KEY = "OPENAI_API_KEY";
inline constexpr std::string_view ENV_LLM_MODEL = "KWP_LLM_MODEL";
inline constexpr std::string_view ENV_OPENAI_BASE_URL = "KWP_OPENAI_BASE_URL";
inline constexpr std::string_view ENV_OLLAMA_MODEL = "KWP_OLLAMA_MODEL";
inline constexpr std::string_view ENV_OLLAMA_URL = "KWP_OLLAMA_URL";
inline constexpr std::string_view DEFAULT_OPENAI_MODEL = "gpt-4o-mini";
inline constexpr std::string_view DEFAULT_OPENAI_BASE_URL = "https://api.openai.com/v1";
inline constexpr std::string_view DEFAULT_OLLAMA_MODEL = "llama3.1";
inline constexpr std::string_view DEFAULT_OLLAMA_URL = "http://127.0.0.1:11434";
inline constexpr std::chrono::seconds OPENAI_TIMEOUT{30};
inline constexpr std::chrono::seconds OLLAMA_TIMEOUT{60};

// Markers the mock keys its canned replies on; callers' prompts carry the same texts.
inline constexpr std::string_view MARK_FORCE_OUTAGE = "FORCE_LLM_OUTAGE";
inline constexpr std::string_view MARK_PLAN = "PLAN:";
inline constexpr std::string_view MARK_DEV_SOURCE = "Developer Agent generating a TAVRO contract";
inline constexpr std::string_view MARK_DEV_TESTS = "You write unit tests for a compiled TAVRO contract";
inline constexpr std::string_view MARK_BROKEN_ONCE = "MOCK_BROKEN_ONCE";
inline constexpr std::string_view MARK_RETRY = "previous attempt failed";

inline constexpr std::string_view E_MOCK_OUTAGE = "mock outage (forced)";
inline constexpr std::string_view E_OPENAI_KEY_UNSET = "OPENAI_API_KEY is not set";
inline constexpr std::string_view E_OPENAI_KEY_EMPTY = "OPENAI_API_KEY is set but empty";
inline constexpr std::string_view E_OPENAI_KEY_INVALID = "openai api key must not be empty";

// The mock's canned replies.
extern const std::string_view MOCK_VALID_SOURCE;
extern const std::string_view MOCK_BROKEN_SOURCE;
extern const std::string_view MOCK_TEST_SET;
extern const std::string_view MOCK_DEFAULT_PLAN;

struct LlmRequest {
    std::string system, user;
};

struct LlmResponse {
    std::string text, provider, model;
    uint64_t tokens_in = 0, tokens_out = 0, cost_micros = 0;
};

class LlmProvider {
public:
    virtual ~LlmProvider() = default;
    virtual std::string_view name() const = 0;
    virtual const std::string& model() const = 0;
    // Blocks the calling thread for the call; safe from many threads at once.
    virtual Result<LlmResponse> complete(const LlmRequest& request) const = 0;
    // The same provider for another model; null when the provider cannot switch models.
    virtual std::shared_ptr<const LlmProvider> with_model(std::string model) const = 0;
};
using SharedProvider = std::shared_ptr<const LlmProvider>;

class MockProvider final : public LlmProvider {
public:
    explicit MockProvider(std::string model) : model_(std::move(model)) {}
    std::string_view name() const override { return PROVIDER_MOCK; }
    const std::string& model() const override { return model_; }
    Result<LlmResponse> complete(const LlmRequest& request) const override;
    SharedProvider with_model(std::string model) const override;

private:
    std::string model_;
};

struct Prices {
    uint64_t input_micros_per_1k = 0, output_micros_per_1k = 0;
    bool operator==(const Prices&) const = default;
};
// Prices by model-name prefix.
Prices openai_prices(std::string_view model);

class OpenAiProvider final : public LlmProvider {
public:
    static Result<std::shared_ptr<const OpenAiProvider>> from_env();
    // The base URL comes from the environment (or the public default).
    static Result<std::shared_ptr<const OpenAiProvider>> make(std::string model, std::string api_key);
    static Result<std::shared_ptr<const OpenAiProvider>> make(std::string model, std::string api_key,
                                                              std::string base_url);
    ~OpenAiProvider() override;

    std::string_view name() const override { return PROVIDER_OPENAI; }
    const std::string& model() const override { return model_; }
    const std::string& base_url() const { return base_url_; }
    const Prices& prices() const { return prices_; }
    // Whether this instance holds the same key as `other`, without exposing it.
    bool same_key(const OpenAiProvider& other) const { return api_key_ == other.api_key_; }
    const std::shared_ptr<const http::Client>& client() const { return client_; }
    Result<LlmResponse> complete(const LlmRequest& request) const override;
    SharedProvider with_model(std::string model) const override;

    OpenAiProvider(std::string model, std::string api_key, std::string base_url,
                   std::shared_ptr<const http::Client> client);

private:
    std::string model_;
    std::string api_key_;  // never logged or shown; wiped with the instance
    std::string base_url_;
    std::shared_ptr<const http::Client> client_;
    Prices prices_;
};

class OllamaProvider final : public LlmProvider {
public:
    static std::shared_ptr<const OllamaProvider> from_env();
    OllamaProvider(std::string model, std::string base_url, std::shared_ptr<const http::Client> client)
        : model_(std::move(model)), base_url_(std::move(base_url)), client_(std::move(client)) {}

    std::string_view name() const override { return PROVIDER_OLLAMA; }
    const std::string& model() const override { return model_; }
    const std::string& base_url() const { return base_url_; }
    const std::shared_ptr<const http::Client>& client() const { return client_; }
    Result<LlmResponse> complete(const LlmRequest& request) const override;
    SharedProvider with_model(std::string model) const override;

private:
    std::string model_, base_url_;
    std::shared_ptr<const http::Client> client_;
};

class ProviderRegistry {
public:
    // "mock" and "ollama" always, "openai" when its environment allows it.
    static std::shared_ptr<ProviderRegistry> make();
    // A registry of exactly these providers, keyed by their names, "mock" current.
    explicit ProviderRegistry(std::vector<SharedProvider> providers);

    std::string current_name() const;
    SharedProvider get(std::string_view name) const;
    Result<SharedProvider> current() const;
    Result<void> switch_to(std::string_view name);
    std::vector<std::string> available() const;

private:
    std::map<std::string, SharedProvider, std::less<>> providers_;
    mutable std::shared_mutex mu_;
    std::string current_ = std::string(PROVIDER_MOCK);
};

struct LlmBudget {
    uint64_t max_calls = 200, max_tokens = 200000, max_cost_micros = 5000000;
    Result<void> check_before(const store::UsageCounters& usage) const;
};

}  // namespace kelvarin_kwp::llm
