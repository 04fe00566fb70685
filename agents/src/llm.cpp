/*
 * Sends a system and a user prompt to a language model through interchangeable providers and
 * returns the text with token counts. The mock answers from marks in the prompt, while the two
 * remote providers build a JSON request, share one POST helper and pick the reply text out of the
 * parsed body. A registry holds the providers by name and remembers which one is current; its lock
 * covers that name alone. Providers are not modified to change model: a new one is built instead.
 * The budget check stands apart and is meant to run on the day's counters before a call.
 */
#include "kelvarin_agents/llm.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "kelvarin_agents/json_text.hpp"
#include "kelvarin_core/generic_json.hpp"
#include "kelvarin_core/utf8.hpp"

namespace kelvarin_kwp::llm {

using kelvarin_core::json::GenericJson;

// MOCK_TEST_SET is written against this contract, so the two change together: increment(5) from
// zero returns 5, and increment(0) fails the require.
const std::string_view MOCK_VALID_SOURCE =
    "```tavro\n"
    "contract MockCounter {\n"
    "  state count: u64 = 0;\n"
    "\n"
    "  pub fn increment(by: u64) -> u64 {\n"
    "    require (by > 0 && by <= 100);\n"
    "    set count = count + by;\n"
    "    return count;\n"
    "  }\n"
    "\n"
    "  pub view fn get() -> u64 {\n"
    "    return count;\n"
    "  }\n"
    "}\n"
    "```";

// The state line has no initial value after the equals sign, which is the defect that sets this
// text apart from MOCK_VALID_SOURCE.
const std::string_view MOCK_BROKEN_SOURCE =
    "```tavro\n"
    "contract MockCounter {\n"
    "  state count: u64 = ;\n"
    "}\n"
    "```";

// The order of the tests matters. get_reads_back expects 5, which holds only if the count left by
// increment_adds is kept and the rejected increment(0) leaves it alone.
const std::string_view MOCK_TEST_SET =
    R"({"tests":[{"name":"increment_adds","function":"increment","args":{"by":5},"caller":"anyone",)"
    R"("expect_return":5,"expect_storage":{"count":5}},{"name":"increment_rejects_zero","function":"increment",)"
    R"("args":{"by":0},"caller":"owner","expect_failure":true},{"name":"get_reads_back","function":"get",)"
    R"("args":{},"caller":"anyone","expect_return":5}]})";

// Used when the user text carries no MARK_PLAN. Both steps only read.
const std::string_view MOCK_DEFAULT_PLAN =
    R"({"rationale":"mock default: observe only","steps":[{"action":"read_chain_status"},)"
    R"({"action":"read_balance","address":"OWNER"}]})";

namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(std::string_view name) {
    // The name is copied into a std::string because a string_view need not end in a NUL, which
    // getenv requires. The value is copied out too, since a later change to the environment may
    // invalidate the pointer.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || !kelvarin_core::utf8::valid(v)) return std::nullopt;
    return std::string(v);
}

bool blank(std::string_view s) { return kelvarin_core::utf8::trim_space(s).empty(); }

// The two chat messages every provider sends.
GenericJson messages(const LlmRequest& r) {
    GenericJson sys = GenericJson::object();
    sys.insert("role", "system");
    sys.insert("content", r.system);
    GenericJson user = GenericJson::object();
    user.insert("role", "user");
    user.insert("content", r.user);
    return GenericJson(GenericJson::Array{std::move(sys), std::move(user)});
}

// A missing count and one that does not read as an unsigned 64-bit number both become 0, so odd
// usage data never fails a reply that has usable text.
uint64_t count_or_zero(const GenericJson* v) {
    if (!v) return 0;
    auto u = v->as_u64();
    return u ? *u : 0;
}

// One POST with the shared failure texts of both remote providers ("<name> request failed: "
// and so on); the parsed JSON body on success.
Result<GenericJson> post_json(const http::Client& client, std::string_view provider, const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& headers, const GenericJson& body) {
    const std::string p(provider);
    // Failures are sorted by stage: no reply at all, a status outside 200 to 299, a body that
    // could not be read, then a body that is not JSON. The status is tested before the body, so an
    // HTTP error is reported as such even when its body is unreadable. All four become
    // llm_unavailable.
    auto reply = client.post(url, headers, body.dump());
    if (!reply) return error::fail(KwpError::llm_unavailable(p + " request failed: " + reply.error()));
    if (reply->status < 200 || reply->status > 299) {
        std::string text = p + " http " + std::to_string(reply->status);
        // The phrase is added only when one is known for the status; otherwise the text ends with
        // the number.
        if (auto phrase = http::reason_phrase(reply->status); !phrase.empty()) text += " " + std::string(phrase);
        return error::fail(KwpError::llm_unavailable(std::move(text)));
    }
    if (!reply->body) return error::fail(KwpError::llm_unavailable(p + " decode failed: " + reply->body.error()));
    auto parsed = GenericJson::parse(*reply->body);
    if (!parsed) return error::fail(KwpError::llm_unavailable(p + " decode failed: " + parsed.error()));
    return std::move(*parsed);
}

// If a client with the timeout cannot be made, one without it is tried. The result is null when
// both attempts fail, and OllamaProvider::complete() tests for that before using it.
std::shared_ptr<const http::Client> client_or_plain(std::chrono::seconds timeout) {
    if (auto c = http::Client::make(timeout)) return *c;
    auto plain = http::Client::make(std::nullopt);
    return plain ? *plain : nullptr;
}

}  // namespace

// ---- mock ----

Result<LlmResponse> MockProvider::complete(const LlmRequest& r) const {
    // Tested before the system prompt is looked at, so the mark forces a failure for source, test
    // and plan requests alike.
    if (contains(r.user, MARK_FORCE_OUTAGE)) return error::fail(KwpError::llm_unavailable(std::string(E_MOCK_OUTAGE)));
    LlmResponse out;
    out.provider = std::string(PROVIDER_MOCK);
    out.model = model_;
    if (contains(r.system, MARK_DEV_SOURCE)) {
        // A prompt with MARK_BROKEN_ONCE gets the broken source until it also contains MARK_RETRY,
        // then the valid one. This lets a repair loop be exercised without the mock keeping any
        // state between calls.
        const bool broken = contains(r.user, MARK_BROKEN_ONCE) && !contains(r.user, MARK_RETRY);
        out.text = std::string(broken ? MOCK_BROKEN_SOURCE : MOCK_VALID_SOURCE);
        out.tokens_in = 120;
        out.tokens_out = 90;
        return out;
    }
    if (contains(r.system, MARK_DEV_TESTS)) {
        out.text = std::string(MOCK_TEST_SET);
        out.tokens_in = 80;
        out.tokens_out = 60;
        return out;
    }
    // Whatever follows the first MARK_PLAN is echoed back trimmed, so the prompt itself can script
    // the plan. A mark at the very end of the prompt yields an empty text.
    if (size_t at = r.user.find(MARK_PLAN); at != std::string::npos) {
        out.text = std::string(kelvarin_core::utf8::trim_space(std::string_view(r.user).substr(at + MARK_PLAN.size())));
    } else {
        out.text = std::string(MOCK_DEFAULT_PLAN);
    }
    // The input count is made up from the prompt so that it is repeatable: a user text of three
    // words counts as 6 tokens. The system prompt is not counted.
    out.tokens_in = 2 * uint64_t(kelvarin_core::utf8::split_space(r.user).size());
    out.tokens_out = 32;
    return out;
}

SharedProvider MockProvider::with_model(std::string model) const { return std::make_shared<MockProvider>(std::move(model)); }

// ---- OpenAI-style API ----

Prices openai_prices(std::string_view model) {
    if (model.starts_with("gpt-5-nano")) return {50, 400};
    if (model.starts_with("gpt-4.1-nano")) return {100, 400};
    return {150, 600};
}

// prices_ is computed from the member model_, because the parameter has been moved from by then.
// Members are initialised in the order the class declares them, so model_ has to be declared
// before prices_.
OpenAiProvider::OpenAiProvider(std::string model, std::string api_key, std::string base_url,
                               std::shared_ptr<const http::Client> client)
    : model_(std::move(model)),
      api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      client_(std::move(client)),
      prices_(openai_prices(model_)) {}

// OPENSSL_cleanse is used because a compiler may drop an ordinary overwrite of memory that is
// about to be freed.
OpenAiProvider::~OpenAiProvider() { OPENSSL_cleanse(api_key_.data(), api_key_.size()); }

// An unset key and a blank one give different errors, so an operator can tell them apart.
Result<std::shared_ptr<const OpenAiProvider>> OpenAiProvider::from_env() {
    auto key = env_text(ENV_OPENAI_API_KEY);
    if (!key) return error::fail(KwpError::not_enabled(std::string(E_OPENAI_KEY_UNSET)));
    if (blank(*key)) return error::fail(KwpError::not_enabled(std::string(E_OPENAI_KEY_EMPTY)));
    auto model = env_text(ENV_LLM_MODEL).value_or(std::string(DEFAULT_OPENAI_MODEL));
    auto made = make(std::move(model), *key);
    // make() was given a copy of the key, so this local one can be wiped without touching the
    // provider's.
    OPENSSL_cleanse(key->data(), key->size());
    return made;
}

// Takes the base URL from the environment or the default. Keys opened by LlmAccessManager come
// through here as well, so they follow the same URL setting as the operator's key.
Result<std::shared_ptr<const OpenAiProvider>> OpenAiProvider::make(std::string model, std::string api_key) {
    return make(std::move(model), std::move(api_key),
                env_text(ENV_OPENAI_BASE_URL).value_or(std::string(DEFAULT_OPENAI_BASE_URL)));
}

Result<std::shared_ptr<const OpenAiProvider>> OpenAiProvider::make(std::string model, std::string api_key,
                                                                   std::string base_url) {
    // Repeats the blank test of from_env(), since callers can also reach this overload with a key
    // from elsewhere.
    if (blank(api_key)) return error::fail(KwpError::invalid(std::string(E_OPENAI_KEY_INVALID)));
    auto client = http::Client::make(OPENAI_TIMEOUT);
    if (!client) return error::fail(KwpError::io(client.error()));
    return std::make_shared<const OpenAiProvider>(std::move(model), std::move(api_key), std::move(base_url),
                                                  std::move(*client));
}

// The new provider shares the HTTP client but holds its own copy of the key, which its destructor
// wipes. Going through the constructor also recomputes the prices for the new model.
SharedProvider OpenAiProvider::with_model(std::string model) const {
    return std::make_shared<const OpenAiProvider>(std::move(model), api_key_, base_url_, client_);
}

Result<LlmResponse> OpenAiProvider::complete(const LlmRequest& r) const {
    GenericJson body = GenericJson::object();
    body.insert("model", model_);
    body.insert("messages", messages(r));
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Bearer " + api_key_},
        {"Content-Type", "application/json"},
    };
    auto json = post_json(*client_, PROVIDER_OPENAI, base_url_ + "/chat/completions", headers, body);
    // Wiped before the result is examined, so the success and failure paths both clear the bearer
    // header.
    OPENSSL_cleanse(headers[0].second.data(), headers[0].second.size());
    if (!json) return error::fail(json.error());

    // The text is expected at choices[0].message.content. A missing step on that path, an empty
    // choices array or a content that is not a string, such as null, leads to the same error.
    const GenericJson* content = nullptr;
    if (const auto* choices = json->get("choices"); choices && choices->as_array() && !choices->as_array()->empty())
        if (const auto* msg = choices->as_array()->front().get("message")) content = msg->get("content");
    if (!content || !content->is_string())
        return error::fail(KwpError::llm_unavailable("openai response missing content"));

    LlmResponse out;
    out.text = *content->as_string();
    out.provider = std::string(PROVIDER_OPENAI);
    out.model = model_;
    if (const auto* usage = json->get("usage")) {
        out.tokens_in = count_or_zero(usage->get("prompt_tokens"));
        out.tokens_out = count_or_zero(usage->get("completion_tokens"));
    }
    // Each term is truncated by itself; 128-bit products keep huge counts from wrapping.
    auto term = [](uint64_t tokens, uint64_t per_1k) {
        return uint64_t((unsigned __int128)tokens * per_1k / 1000);
    };
    // With prices of 50 and 400 per 1000, 19 input tokens and 1 output token give 950/1000 and
    // 400/1000. Both truncate to 0, so the cost is 0, although the joint sum of 1350 would have
    // given 1.
    out.cost_micros = term(out.tokens_in, prices_.input_micros_per_1k) + term(out.tokens_out, prices_.output_micros_per_1k);
    return out;
}

// ---- local model server ----

std::shared_ptr<const OllamaProvider> OllamaProvider::from_env() {
    return std::make_shared<const OllamaProvider>(env_text(ENV_OLLAMA_MODEL).value_or(std::string(DEFAULT_OLLAMA_MODEL)),
                                                  env_text(ENV_OLLAMA_URL).value_or(std::string(DEFAULT_OLLAMA_URL)),
                                                  client_or_plain(OLLAMA_TIMEOUT));
}

SharedProvider OllamaProvider::with_model(std::string model) const {
    return std::make_shared<const OllamaProvider>(std::move(model), base_url_, client_);
}

Result<LlmResponse> OllamaProvider::complete(const LlmRequest& r) const {
    if (!client_) return error::fail(KwpError::llm_unavailable("ollama request failed: no http client"));
    GenericJson body = GenericJson::object();
    body.insert("model", model_);
    // Streaming is switched off because post_json() parses the body as one JSON value, while a
    // streamed reply would be a series of them.
    body.insert("stream", false);
    body.insert("messages", messages(r));
    auto json = post_json(*client_, PROVIDER_OLLAMA, base_url_ + "/api/chat", {{"Content-Type", "application/json"}},
                          body);
    if (!json) return error::fail(json.error());
    const GenericJson* content = nullptr;
    if (const auto* msg = json->get("message")) content = msg->get("content");
    if (!content || !content->is_string())
        return error::fail(KwpError::llm_unavailable("ollama response missing content"));
    LlmResponse out;
    out.text = *content->as_string();
    out.provider = std::string(PROVIDER_OLLAMA);
    out.model = model_;
    // These counts sit at the top level of the reply, not under a usage object. No cost is
    // computed for the local server.
    out.tokens_in = count_or_zero(json->get("prompt_eval_count"));
    out.tokens_out = count_or_zero(json->get("eval_count"));
    return out;
}

// ---- registry ----

ProviderRegistry::ProviderRegistry(std::vector<SharedProvider> providers) {
    // Null entries are skipped. emplace keeps the first provider when two share a name. Reading
    // p->name() beside std::move(p) works because the move is only a cast until emplace runs,
    // after the name has been built.
    for (auto& p : providers)
        if (p) providers_.emplace(std::string(p->name()), std::move(p));
}

std::shared_ptr<ProviderRegistry> ProviderRegistry::make() {
    std::vector<SharedProvider> list = {std::make_shared<const MockProvider>(std::string(MOCK_MODEL)),
                                        OllamaProvider::from_env()};
    // Without an operator key the daemon simply has no "openai" provider.
    if (auto openai = OpenAiProvider::from_env()) list.push_back(std::move(*openai));
    return std::make_shared<ProviderRegistry>(std::move(list));
}

std::string ProviderRegistry::current_name() const {
    std::shared_lock g(mu_);
    return current_;
}

// Takes no lock: the map is filled in the constructor, and mu_ protects current_ alone.
SharedProvider ProviderRegistry::get(std::string_view name) const {
    auto it = providers_.find(name);
    return it == providers_.end() ? nullptr : it->second;
}

Result<SharedProvider> ProviderRegistry::current() const {
    // The name is copied under the lock and looked up after its release. The caller then owns a
    // shared pointer, so a later switch_to() does not disturb a call already under way.
    std::string name = current_name();
    if (auto p = get(name)) return p;
    return error::fail(KwpError::not_enabled("llm provider " + name + " is not available"));
}

Result<void> ProviderRegistry::switch_to(std::string_view name) {
    // The name is checked before the lock is taken, and an unknown one leaves the current provider
    // as it was.
    if (!get(name)) {
        std::string names;
        for (const auto& n : available()) names += (names.empty() ? "" : ", ") + n;
        return error::fail(KwpError::not_enabled("llm provider " + std::string(name) +
                                                 " is not available (registered: " + names + ")"));
    }
    std::unique_lock g(mu_);
    current_ = std::string(name);
    return {};
}

std::vector<std::string> ProviderRegistry::available() const {
    std::vector<std::string> out;
    for (const auto& [n, p] : providers_) out.push_back(n);
    return out;  // the map keeps byte order
}

// ---- budget ----

Result<void> LlmBudget::check_before(const store::UsageCounters& u) const {
    // Caps are reached at equality: with a cap of 100 calls, a count of 99 passes and 100 is
    // refused, and a cap of 0 refuses everything. Only past usage is compared, so the call that is
    // let through may itself end above the token or cost cap.
    if (u.llm_calls >= max_calls)
        return error::fail(KwpError::llm_budget_exceeded("daily LLM call cap reached (" + std::to_string(u.llm_calls) +
                                                         "/" + std::to_string(max_calls) + ")"));
    // Saturating, so counters near the top of the range cannot wrap below the cap.
    uint64_t tokens = u.llm_tokens_in + u.llm_tokens_out;
    // An unsigned sum is smaller than one of its operands exactly when it wrapped: UINT64_MAX + 2
    // gives 1, which is replaced by UINT64_MAX.
    if (tokens < u.llm_tokens_in) tokens = UINT64_MAX;
    if (tokens >= max_tokens) return error::fail(KwpError::llm_budget_exceeded("daily LLM token cap reached"));
    if (u.llm_cost_micros >= max_cost_micros)
        return error::fail(KwpError::llm_budget_exceeded("daily LLM cost cap reached"));
    return {};
}

}  // namespace kelvarin_kwp::llm
