/*
 * Talks to the AI model and keeps account of its cost: it answers questions and translates texts
 * and announcements. Each paid request passes through one function, which reserves an estimated
 * cost, sends the request and then replaces the estimate with the cost worked out from the reply.
 * A question is first looked up among stored answers, then tested against the user's rate and the
 * monthly cap, so the cheap tests come before the paid call. The question command acknowledges the
 * interaction at once, does the work on the model pool and edits its reply afterwards.
 */
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "text.hpp"
#include "zavelo_vozudida/handlers.hpp"
#include "zavelo_vozudida/log.hpp"
#include "zavelo_vozudida/util.hpp"

namespace zavelo_vozudida::ai {
namespace {

constexpr std::string_view kTarget = "zavelo_vozudida::ai";
constexpr auto kTimeout = std::chrono::seconds(45);

// Start of the system prompt for questions; translations do not use it. It ends without a line
// break, so whatever system_prompt appends must begin with one.
constexpr std::string_view kBriefing =
    "ZAVELO NETWORK verified facts (state only what is listed here as fact; anything else is unknown):\n"
    "- ZAVELO NETWORK is a quantum-resistant, AI-native layer-1 blockchain; its native asset is ZUQ and its contract language is TAVRO.\n"
    "- The default signature scheme is ML-DSA-65 (post-quantum); native ECDSA (secp256k1) accounts also exist, and an EVM sub-ledger exists with chain ID 913702.\n"
    "- The running network is a public research devnet; mainnet has not launched and no launch date has been announced.\n"
    "- Validators run the network's own implementation with BFT consensus (4 validators).\n"
    "- A public dashboard and a block explorer exist, and a browser wallet supports ML-DSA-65 signatures.\n"
    "- KWP is an AI-agent platform built on ZAVELO: phases 1 to 5 and an integrated end-to-end test are complete; its escrow is custodial because TAVRO contracts cannot yet hold ledger value.\n"
    "- A Solana bridge round trip has been verified on devnet only; the internal ZUQ/ZEDI bridge is not open for general use, and swap/DEX execution is not open on the resident chain.\n"
    "- No token listing, airdrop or price information has been announced. Never state prices, listings, or dates.\n"
    "- About 126 TPS were measured sustained in past measurements; 10,000 TPS is a long-term target, not a current capability.\n"
    "Rules: answer in the user's language; be concise; if a question goes beyond these facts, say you do not know and point to /docs and the official channels; never ask for a wallet connection, private key, or seed phrase; never give financial advice.";

// Reads one counter from the usage object. A missing object or key, a value that is not an
// integer, or one above the int64_t range reads as 0; complete takes two zeros as no usage
// reported.
int64_t token_count(const chat::Json* usage, std::string_view key) {
    if (usage == nullptr) return 0;
    auto* v = usage->get(key);
    if (v == nullptr) return 0;
    if (auto* i = std::get_if<int64_t>(&v->variant())) return *i;
    if (auto* u = std::get_if<uint64_t>(&v->variant()))
        return *u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(*u) : 0;
    return 0;
}

std::string debug_opt(const std::optional<uint64_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

std::string debug_opt(const std::optional<std::string>& v) {
    if (!v) return "None";
    std::string out = "Some(\"";
    for (char c : *v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

// Counts a user's calls in sliding windows of 60 and 86400 seconds. With a limit of 5 the sixth
// call is refused, because five counted calls already meet the comparison.
bool over_rate(state::BotState& st, chat::Id user) {
    int64_t now = db::now_ts();
    return st.db.ai_user_calls_since(user, now - 60) >= st.config.ai_rate_per_min ||
           st.db.ai_user_calls_since(user, now - 86400) >= st.config.ai_rate_per_day;
}

}  // namespace

// The month is taken in UTC, so it changes at the same moment whatever the server's time zone. The
// same key is used to reserve and to sum up spending, so both must come from here.
std::string month_key() {
    std::time_t t = static_cast<std::time_t>(db::now_ts());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m", &tm);
    return buf;
}

// An early test that spares the request work. The reservation in complete is what decides, since
// the spend can change between the two.
std::pair<bool, double> cap_reached(state::BotState& st) {
    double spend = st.db.ai_month_spend(month_key());
    return {spend >= st.config.ai_monthly_cap_usd, spend};
}

namespace {

// What a request may cost at most: its text at about four bytes a token and every completion
// token it allows. Reserved before the request, so that concurrent requests cannot all pass a
// cap that has room for only some of them.
double estimate_cost(const state::BotState& st, std::string_view system, std::string_view user, int64_t max_completion_tokens) {
    // Prices are per million tokens. With 4000 bytes of text and 700 allowed completion tokens
    // this counts 1001 input and 700 output tokens; the added 1 covers what the division rounds
    // away.
    return static_cast<double>((system.size() + user.size()) / 4 + 1) / 1e6 * st.config.ai_input_price_per_m +
           static_cast<double>(max_completion_tokens) / 1e6 * st.config.ai_output_price_per_m;
}

void settle(state::BotState& st, int64_t row, int64_t prompt_tokens, int64_t completion_tokens, double cost) {
    if (auto s = st.db.settle_ai_usage(row, prompt_tokens, completion_tokens, cost); !s)
        log::warn(kTarget, "could not record AI usage (" + s.error() + "); the reserved estimate stays counted");
}

// One paid request: reserved in ai_usage first (every request sent has its row), then sent, then
// its row set to what it really cost.
std::variant<ChatResult, Failure> complete(state::BotState& st, std::string_view system, std::string_view user,
                                           chat::Id user_id, int64_t max_completion_tokens) {
    if (!st.config.openai_api_key) return Failure::Disabled;
    const double estimate = estimate_cost(st, system, user, max_completion_tokens);
    // The estimate and the cap go into one call, so that the test for room and the new row belong
    // together. Both an error and an empty result refuse the request, so nothing is sent without a
    // row.
    auto slot = st.db.reserve_ai_usage(user_id, month_key(), st.config.openai_model, estimate, st.config.ai_monthly_cap_usd);
    if (!slot) {
        log::warn(kTarget, "AI usage table unavailable (" + slot.error() + "); the monthly cap counts as reached");
        return Failure::CapReached;
    }
    if (!*slot) return Failure::CapReached;
    const int64_t row = **slot;
    chat::Json body = chat::Json::object();
    body.insert("max_completion_tokens", max_completion_tokens);
    chat::Json::Array messages;
    for (auto [role, content] : {std::pair{"system", system}, std::pair{"user", user}}) {
        chat::Json m = chat::Json::object();
        m.insert("content", std::string(content));
        m.insert("role", role);
        messages.push_back(std::move(m));
    }
    body.insert("messages", chat::Json(std::move(messages)));
    body.insert("model", st.config.openai_model);
    // Members in byte order of their names: max_completion_tokens, messages, model.
    auto r = st.http->request("POST", st.config.openai_api_base + "/v1/chat/completions",
                              {{"Authorization", "Bearer " + *st.config.openai_api_key}, {"Content-Type", "application/json"}},
                              body.dump(), kTimeout);
    // A request that got no answer may still have been billed: its estimate stays counted.
    if (!r) return Failure::Failed;
    // A reply with an error status is settled at zero, which gives the reserved amount back to the
    // month's budget.
    if (r->status < 200 || r->status > 299) {
        log::warn(kTarget, "AI API returned status " + std::to_string(r->status) + " " + std::string(http::reason_phrase(r->status)));
        settle(st, row, 0, 0, 0);
        return Failure::Failed;
    }
    auto j = chat::Json::parse(r->body);
    const chat::Json* choices = j ? j->get("choices") : nullptr;
    const chat::Json* content = nullptr;
    // Each level of the reply is tested before it is entered, so a body that is not JSON or an
    // empty choices list leaves content null and the text empty.
    if (choices != nullptr && choices->as_array() && !choices->as_array()->empty())
        if (auto* msg = choices->as_array()->front().get("message")) content = msg->get("content");
    ChatResult out;
    if (content != nullptr && content->as_string()) out.text = text::trim(*content->as_string());
    auto* usage = j ? j->get("usage") : nullptr;
    out.prompt_tokens = token_count(usage, "prompt_tokens");
    out.completion_tokens = token_count(usage, "completion_tokens");
    // With no usage reported, tokens are judged from sizes at four bytes each, so that the call
    // still counts as spending: a 400-byte answer gives 100 completion tokens.
    if (out.prompt_tokens == 0 && out.completion_tokens == 0) {
        out.completion_tokens = static_cast<int64_t>(out.text.size() / 4);
        out.prompt_tokens = static_cast<int64_t>((system.size() + user.size()) / 4);
    }
    out.cost_usd = static_cast<double>(out.prompt_tokens) / 1e6 * st.config.ai_input_price_per_m +
                   static_cast<double>(out.completion_tokens) / 1e6 * st.config.ai_output_price_per_m;
    // Settled before the test for empty text, because an answer without text still used up tokens.
    settle(st, row, out.prompt_tokens, out.completion_tokens, out.cost_usd);
    if (out.text.empty()) return Failure::Failed;
    return out;
}

}  // namespace

std::optional<ChatResult> chat_completion(state::BotState& st, std::string_view system, std::string_view user,
                                          chat::Id user_id, int64_t max_completion_tokens) {
    auto r = complete(st, system, user, user_id, max_completion_tokens);
    if (auto* out = std::get_if<ChatResult>(&r)) return std::move(*out);
    return std::nullopt;
}

// Makes the cache key of a question, so that small differences in typing find the same stored
// answer: "What  is ZUQ?!" becomes "what is zuq". Just the key is changed; the model gets the
// question as it was written.
std::string normalize_question(std::string_view q) {
    std::string lowered = text::lower(q);
    std::string joined, word;
    for (char32_t c : text::decode(lowered)) {
        if (text::is_white_space(c)) {
            if (!word.empty()) joined += (joined.empty() ? "" : " ") + word;
            word.clear();
        } else {
            text::append_utf8(word, c);
        }
    }
    if (!word.empty()) joined += (joined.empty() ? "" : " ") + word;
    auto cps = text::decode(joined);
    while (!cps.empty()) {
        char32_t c = cps.back();
        if (c == U'?' || c == U'!' || c == U'.' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F) cps.pop_back();
        else break;
    }
    std::string out;
    for (char32_t c : cps) text::append_utf8(out, c);
    return out;
}

std::string system_prompt(state::BotState& st, std::string_view lang) {
    std::string system(kBriefing);
    // Live figures are added only when the snapshot has api_ok set; otherwise the prompt leaves
    // them out, and the model is given no stale values.
    if (auto snap = st.snapshot(); snap && snap->api_ok) {
        system += "\nLive status: chain_id=" + debug_opt(snap->chain_id) + ", height=" + debug_opt(snap->height) +
                  ", validators_online=" + debug_opt(snap->validators_online) + "/" + debug_opt(snap->validators_total) + ".";
    }
    system += "\nThe user is writing in language '" + std::string(lang) + "'. Answer in that language.";
    return system;
}

Outcome ask(state::BotState& st, chat::Id user_id, std::string_view lang, std::string_view question) {
    if (!st.config.openai_api_key) return Failure::Disabled;
    std::string key = normalize_question(question);
    // Stored answers come before the rate and cap tests, so they cost nothing and still reach a
    // user who is over the limit. They are kept per language.
    if (auto cached = st.db.faq_get(key, lang)) return *cached;
    if (over_rate(st, user_id)) return Failure::RateLimited;
    if (cap_reached(st).first) return Failure::CapReached;
    auto done = complete(st, system_prompt(st, lang), question, user_id, 700);
    if (auto* f = std::get_if<Failure>(&done)) return *f;
    auto* r = &std::get<ChatResult>(done);
    char cost[64];
    std::snprintf(cost, sizeof cost, "%.5f", r->cost_usd);
    log::debug(kTarget, "AI ask: " + std::to_string(r->prompt_tokens) + "+" + std::to_string(r->completion_tokens) +
                            " tokens, $" + cost);
    // Failures have returned above, so an error is never stored as the answer to a question.
    st.db.faq_put(key, lang, r->text);
    return r->text;
}

// Passes the same gates as ask but stores no result. The text is cut to 2000 characters, which
// bounds the input cost of one call.
Outcome translate_text(state::BotState& st, chat::Id user_id, std::string_view target_lang, std::string_view t) {
    if (!st.config.openai_api_key) return Failure::Disabled;
    if (over_rate(st, user_id)) return Failure::RateLimited;
    if (cap_reached(st).first) return Failure::CapReached;
    std::string name = target_lang == "ja" ? "Japanese" : target_lang == "zh" ? "Simplified Chinese" : target_lang == "ko" ? "Korean" : "English";
    std::string system = "You are a professional translator for a multilingual community chat. Translate the user's message into " +
                         name + ". Preserve meaning, tone, mentions, links and formatting. Output ONLY the translation, with no commentary, quotes, or explanations.";
    auto done = complete(st, system, text::first_chars(t, 2000), user_id, 1000);
    if (auto* f = std::get_if<Failure>(&done)) return *f;
    return std::get<ChatResult>(done).text;
}

// Asks for all other languages in a single request and returns those that came back usable, or
// nothing when none did. The call is booked under user id 0, so it does not count against a
// person's rate.
std::optional<std::map<std::string, std::string>> translate_announcement(state::BotState& st, std::string_view source_lang,
                                                                         std::string_view t) {
    if (!st.config.openai_api_key || cap_reached(st).first) return std::nullopt;
    std::vector<std::string> targets;
    for (auto code : i18n::kLanguages)
        if (code != source_lang) targets.emplace_back(code);
    std::string joined;
    for (size_t k = 0; k < targets.size(); ++k) joined += (k ? ", " : "") + targets[k];
    std::string system =
        "You are a professional translator for the ZAVELO NETWORK community. Translate the announcement faithfully. Do not add "
        "claims, dates, prices, or promises that are not in the source. Respond with ONLY a JSON object mapping language codes to "
        "translations.";
    std::string user = "Source language: " + std::string(source_lang) + ". Translate into: " + joined + ". Source text:\n" + std::string(t);
    auto r = chat_completion(st, system, user, 0, 1200);
    if (!r) return std::nullopt;
    // Models often wrap JSON in a code fence despite the instruction. The fence marks are cut from
    // both ends, and the second trim removes the line breaks left around the object.
    std::string s = text::trim(r->text);
    while (s.starts_with("```json")) s = s.substr(7);
    while (s.starts_with("```")) s = s.substr(3);
    while (s.ends_with("```")) s.resize(s.size() - 3);
    s = text::trim(s);
    auto j = chat::Json::parse(s);
    if (!j || !j->is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    // Reads the requested codes alone, so extra keys in the reply are ignored; an empty value or
    // one that is not a string counts as missing.
    for (const auto& code : targets) {
        auto* v = j->get(code);
        if (v && v->as_string()) {
            std::string tr = text::trim(*v->as_string());
            if (!tr.empty()) out[code] = tr;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace zavelo_vozudida::ai

namespace zavelo_vozudida::commands {

void handle_ask(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    std::string lang = lang_of(st, i);
    auto q = opt_string(i, "question");
    if (!q) {
        respond_ephemeral(api, i, st.i18n.t(lang, "error.generic"));
        return;
    }
    // The interaction is acknowledged here, on the event worker; the answer follows from the
    // model pool whenever the model replies.
    (void)api.defer(i, true);
    // The job may run after this handler has returned, so it copies the interaction, language and
    // question. It holds api and st by reference, and both must outlive it.
    auto answer = [&api, &st, i, lang, question = *q] {
        auto out = ai::ask(st, i.user.id, lang, question);
        chat::OutMessage m;
        if (auto* s = std::get_if<std::string>(&out)) {
            auto e = util::base_embed(util::kBlue, st.i18n.t(lang, "ask.title"), text::first_chars(*s, 1800));
            e.footer = st.i18n.t(lang, "ask.footer");
            m.embeds.push_back(std::move(e));
            m.content = "";
        } else {
            // Indexed by the numeric value of Failure, so the order here must match the order of
            // its enumerators.
            static constexpr std::string_view keys[] = {"ask.disabled", "ask.rate", "ask.cap", "ask.error"};
            m.content = st.i18n.t(lang, keys[static_cast<int>(std::get<ai::Failure>(out))]);
        }
        (void)api.edit_original(i, m);
    };
    if (!st.model.run(std::move(answer))) {
        chat::OutMessage busy;
        busy.content = st.i18n.t(lang, "ask.error");
        (void)api.edit_original(i, busy);
    }
}

}  // namespace zavelo_vozudida::commands
