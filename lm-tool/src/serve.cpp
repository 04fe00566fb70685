/*
 * Serves text generation over a small HTTP and JSON API on the loopback address. Startup turns
 * options into a shared context, loads the optional retrieval index and the tokenizer, tries the
 * model, and only then listens. Each request passes from the head parser to the API handler, which
 * uses the question-answering pipeline when an index is loaded and otherwise sends the prompt
 * straight to the generator. The pipeline may decline to answer, either before generation because
 * retrieval is weak or afterwards because the answer is not grounded in the evidence.
 */
#include "zavelo_ai_app/serve.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kelvarin_core/utf8.hpp"
#include "kelvarin_ui/server_core.hpp"
#include "zavelo_ai_app/abstain.hpp"
#include "zavelo_ai_app/gguf.hpp"
#include "zavelo_ai_app/guard.hpp"
#include "zavelo_ai_app/json_text.hpp"
#include "zavelo_ai_app/options.hpp"

namespace zavelo_ai_app {

using kelvarin_core::json::GenericJson;

namespace {

// serve_qa_pipeline tells the kinds of prompt apart by these exact prefixes, including the space
// or newline at the end.
constexpr std::string_view kContextHeading = "参考情報:\n";
constexpr std::string_view kJaQuestion = "質問: ";
constexpr std::string_view kEnQuestion = "Question: ";
constexpr size_t kMaxHeaderBytes = 1000000;
// A client that declares a longer body is refused before any of it is read.
constexpr size_t kMaxBodyBytes = 64u << 20;
// Waiting for a request, receiving one whole, and writing one answer are each bounded, so a slow
// or silent client never holds the model's one worker.
constexpr auto kIdleTimeout = std::chrono::seconds(10);
constexpr auto kRequestDeadline = std::chrono::seconds(30);
constexpr auto kWriteDeadline = std::chrono::seconds(30);
constexpr size_t kMaxConnPerAddress = 16;
// 30 * 86400 seconds, or 30 days; cmd_serve hands it to the resource guard.
constexpr uint64_t kServeWallSecs = 2592000;

std::string trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Only the English label selects "en"; text with any other opening counts as Japanese.
std::string lang_of_question(std::string_view text) {
    return text.size() > 8 && text.starts_with("Question:") ? "en" : "ja";
}

// One kana or CJK ideograph is enough, so an English sentence that quotes a single kanji is
// handled as Japanese.
bool has_japanese(std::string_view text) {
    for (char32_t c : rag::code_points(text))
        if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF)) return true;
    return false;
}

// Last occurrence of `needle` in `hay`, or npos.
size_t last_of(std::string_view hay, std::string_view needle) { return hay.rfind(needle); }

GenericJson string_array(const std::vector<std::string>& v) {
    GenericJson::Array a;
    for (const auto& s : v) a.emplace_back(s);
    return GenericJson(std::move(a));
}

GenericJson error_body(std::string message) {
    GenericJson o = GenericJson::object();
    o.insert("error", std::move(message));
    return o;
}

}  // namespace

// An empty optional means a blank prompt, and the caller then generates without the pipeline; an
// error comes from generation. A prompt without the context heading needs ctx.index to be set,
// because retrieval goes through it.
Result<std::optional<QaResult>> serve_qa_pipeline(const std::string& prompt, uint64_t max_new,
                                                  const std::optional<std::string>& category, const ServeContext& ctx) {
    const ServeAbstainCfg& cfg = ctx.cfg;
    std::string lang, query, generation_prompt, evidence;
    bool pre_grounded = prompt.starts_with(kContextHeading);
    QaResult result;
    // These stay null for a prompt that brings its own context, so the reply shows that no
    // retrieval took place.
    GenericJson rag_hits(nullptr), features(nullptr);
    std::vector<rag::RagHit> used;
    if (pre_grounded) {
        std::string_view rest = std::string_view(prompt).substr(kContextHeading.size());
        // Searches from the end, so a question label quoted inside the context is not mistaken for
        // the real question.
        size_t ja = last_of(rest, "\n\n質問: "), en = last_of(rest, "\n\nQuestion: ");
        // npos is the largest size_t, so a plain max would choose it whenever one label is
        // missing. The later position wins only when both are found.
        size_t p = ja == std::string_view::npos ? en : en == std::string_view::npos ? ja : std::max(ja, en);
        std::string context;
        if (p == std::string_view::npos) {
            // Without a question block everything after the heading is evidence, and the query
            // stays empty.
            context = std::string(rest);
            lang = "ja";
        } else {
            context = std::string(rest.substr(0, p));
            // Skips the two newlines, so the question begins with its label, as lang_of_question
            // expects.
            std::string_view question = rest.substr(p + 2);
            if (question.empty()) {
                lang = "ja";
            } else {
                lang = lang_of_question(question);
                query = rag::query_from_prompt_a(question);
            }
        }
        // The model gets the caller's prompt unchanged; the split above serves only the language
        // choice and the evidence.
        generation_prompt = prompt;
        evidence = context;
    } else {
        std::string question_text;
        if (prompt.starts_with(kJaQuestion) || prompt.starts_with(kEnQuestion)) {
            lang = lang_of_question(prompt);
            question_text = prompt;
        } else {
            std::string trimmed = trim(prompt);
            if (trimmed.empty()) return std::optional<QaResult>{};
            lang = has_japanese(trimmed) ? "ja" : "en";
            // Gives a bare question the labelled form: "What is TCP?" becomes "Question: What is
            // TCP?" and then "Answer:" on a new line.
            question_text = lang == "en" ? "Question: " + trimmed + "\nAnswer:" : "質問: " + trimmed + "\n回答:";
        }
        query = rag::query_from_prompt_a(question_text);
        auto hits = ctx.index->retrieve_scored(query, rag::Ranking::A);
        // Keeps at most two hits, in the order retrieval returned them. The gate below takes the
        // first as the best and the second as its rival.
        used.assign(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(2, hits.size())));
        double top1 = used.size() > 0 ? used[0].score : 0.0;
        double top2 = used.size() > 1 ? used[1].score : 0.0;
        double coverage = used.size() > 0 ? used[0].coverage : 0.0;
        // With a single hit, or a second score that is not positive, there is no rival to compare
        // with. Infinity then lets the ratio test pass whatever finite threshold is set.
        double ratio = used.size() == 2 && top2 > 0 ? top1 / top2 : INFINITY;
        GenericJson::Array hit_list;
        for (const auto& h : used) hit_list.push_back(rag::hit_json(h));
        rag_hits = GenericJson(std::move(hit_list));
        features = rag::gate_features_json(used);
        if (cfg.abstain) {
            bool en = lang == "en";
            double s = en ? cfg.en_score : cfg.ja_score, c = en ? cfg.en_coverage : cfg.ja_coverage,
                   r = en ? cfg.en_ratio : cfg.ja_ratio;
            std::optional<std::string> reason;
            if (used.empty()) reason = "no_retrieval";
            else if (s > top1 || c > coverage || r > ratio) reason = "low_retrieval_score";
            if (reason) {
                // Abstaining here returns before the model runs, so the token counts keep their
                // initial values.
                result.answer = std::string(abstain_message(lang));
                result.fields = {{"abstained", true}, {"abstain_reason", *reason}, {"rag_hits", rag_hits},
                                 {"gate_features", features}};
                return std::optional<QaResult>(std::move(result));
            }
        }
        generation_prompt = rag::with_context_labeled(question_text, used);
        // Joins the text of the chunks used, one after another, as the evidence the answer is
        // later checked against.
        for (size_t i = 0; i < used.size(); ++i) evidence += (i ? "\n" : "") + used[i].chunk->text;
    }
    // Adds the question to the evidence, so the check also has the wording an answer may repeat
    // from it.
    if (!query.empty()) evidence += "\n" + query;
    auto out = gguf_generate_fresh(ctx.model_path, ctx.tokenizer, generation_prompt, max_new);
    if (!out) return std::unexpected(out.error());
    result.answer = out->text;
    result.prompt_tokens = out->prompt_tokens;
    result.generated_tokens = out->generated_tokens;
    result.fields = {{"abstained", false}, {"abstain_reason", nullptr}, {"rag_hits", rag_hits}, {"gate_features", features}};
    // A request without a category is checked; one with a category is checked only if the list
    // contains it. With the default list "json" is checked and "chat" is not.
    bool layer2_applies = cfg.abstain && cfg.layer2 &&
                          (!category || std::find(cfg.layer2_categories.begin(), cfg.layer2_categories.end(), *category) !=
                                            cfg.layer2_categories.end());
    if (layer2_applies) {
        if (auto check = abstain::layer2_abstains(result.answer, evidence)) {
            // raw_output has to take the generated text before the answer is replaced below. The
            // token counts are left alone, because the model did run.
            result.fields = {{"abstained", true},
                             {"abstain_reason", std::string(kReasonSpanNotGrounded)},
                             {"rag_hits", rag_hits},
                             {"gate_features", features},
                             {"raw_output", result.answer},
                             {"layer2_ungrounded", string_array(check->ungrounded)}};
            result.answer = std::string(abstain_message(lang));
        }
    }
    return std::optional<QaResult>(std::move(result));
}

// Method and path are compared exactly, so a path with a query string gets 404. A body that is not
// valid JSON is not refused: it leaves the prompt empty and the options at their defaults.
ApiReply handle_api_request(const std::string& method, const std::string& path, const std::string& body,
                            const ServeContext& ctx) {
    if (method == "GET" && path == "/api/version") {
        GenericJson o = GenericJson::object();
        o.insert("version", std::string(kServeVersion));
        return {200, o};
    }
    if (method == "GET" && path == "/api/tags") {
        GenericJson details = GenericJson::object();
        details.insert("family", "qwen3");
        details.insert("parameter_size", "0.6B");
        details.insert("quantization_level", "Q4_K_M");
        GenericJson model = GenericJson::object();
        model.insert("details", details);
        model.insert("model", std::string(kServedModelName));
        model.insert("name", std::string(kServedModelName));
        GenericJson o = GenericJson::object();
        o.insert("models", GenericJson(GenericJson::Array{model}));
        return {200, o};
    }
    bool generate = method == "POST" && path == "/api/generate";
    bool chat = method == "POST" && path == "/api/chat";
    if (!generate && !chat) return {404, error_body("not found")};

    auto parsed = GenericJson::parse(body);
    // A parse failure becomes null, and each lookup below tests is_object() first, so such a body
    // behaves like one with no fields.
    GenericJson doc = parsed ? std::move(*parsed) : GenericJson(nullptr);
    std::string prompt;
    if (generate) {
        if (const auto* p = doc.is_object() ? doc.get("prompt") : nullptr; p && p->as_string()) prompt = *p->as_string();
    } else if (const auto* msgs = doc.is_object() ? doc.get("messages") : nullptr; msgs && msgs->as_array()) {
        // Joins the string contents with newlines and ignores the roles. Messages without a string
        // content are skipped and add no newline: "A", null, "B" gives "A" and "B" on two lines.
        bool first = true;
        for (const auto& m : *msgs->as_array()) {
            const auto* c = m.is_object() ? m.get("content") : nullptr;
            if (!c || !c->as_string()) continue;
            if (!first) prompt += "\n";
            prompt += *c->as_string();
            first = false;
        }
    }
    uint64_t limit = ctx.max_new;
    if (const auto* opts = doc.is_object() ? doc.get("options") : nullptr; opts && opts->is_object()) {
        // A number held as a double is ignored, as is one that as_u64 cannot return; the server's
        // own limit then stands.
        if (const auto* n = opts->get("num_predict"); n && !std::holds_alternative<double>(n->variant())) {
            if (auto v = n->as_u64()) limit = *v;
        }
    }
    // Comes after the choice of limit, so the cap also holds for the default set with --max-new.
    limit = std::min(limit, kMaxRequestTokens);
    std::optional<std::string> category;
    if (const auto* c = doc.is_object() ? doc.get("category") : nullptr; c && c->as_string()) category = *c->as_string();

    // The reported duration covers retrieval, generation and the grounding check, but not the
    // parsing above.
    auto start = std::chrono::steady_clock::now();
    QaResult result;
    bool qa = false;
    if (ctx.index) {
        auto r = serve_qa_pipeline(prompt, limit, category, ctx);
        if (!r) return {500, error_body(r.error().message)};
        // An empty result is not an error: qa stays false and the prompt goes to the generator as
        // it came.
        if (*r) {
            result = std::move(**r);
            qa = true;
        }
    }
    if (!qa) {
        auto out = gguf_generate_fresh(ctx.model_path, ctx.tokenizer, prompt, limit);
        if (!out) return {500, error_body(out.error().message)};
        result.answer = out->text;
        result.prompt_tokens = out->prompt_tokens;
        result.generated_tokens = out->generated_tokens;
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    GenericJson o = GenericJson::object();
    o.insert("model", std::string(kServedModelName));
    if (generate) {
        o.insert("response", result.answer);
    } else {
        GenericJson message = GenericJson::object();
        message.insert("content", result.answer);
        message.insert("role", "assistant");
        o.insert("message", message);
    }
    o.insert("done", true);
    o.insert("prompt_eval_count", result.prompt_tokens);
    o.insert("eval_count", result.generated_tokens);
    o.insert("total_duration", static_cast<uint64_t>(elapsed));
    // Only the pipeline fills these fields, so replies from plain generation carry no abstain or
    // retrieval keys. The values are moved out, and result is not read again.
    for (auto& [k, v] : result.fields) o.insert(k, std::move(v));
    return {200, o};
}

// The body is serialised first because content-length needs its size in bytes. Every status other
// than 200 carries the reason "Error".
std::string wire_reply(const ApiReply& reply) {
    std::string body = json_compact(reply.body);
    return "HTTP/1.1 " + std::to_string(reply.status) + " " + (reply.status == 200 ? "OK" : "Error") +
           "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
           "\r\nconnection: close\r\n\r\n" + body;
}

namespace {

// read_head stores this in the frame and the respond callback takes it out of a std::any. Both
// must name the same type, or the cast throws.
struct RequestHead {
    std::string method, path;
};

// The request line's first two words and the first readable content-length; the rest of the head
// is not used.
kelvarin_ui::httpx::Frame read_head(std::string_view raw) {
    const std::string header = kelvarin_core::utf8::lossy(raw);
    std::vector<std::string> lines;
    // Splits at newlines and drops a trailing carriage return, so heads with either line ending
    // are read alike.
    for (size_t start = 0; start < header.size();) {
        size_t nl = header.find('\n', start);
        std::string line = header.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    if (lines.empty()) return kelvarin_ui::httpx::Frame::close();
    RequestHead h;
    {
        std::vector<std::string> words;
        std::string w;
        // Runs of whitespace count as one separator. The clear() after the move matters because a
        // moved-from string has no specified content.
        for (char c : lines[0]) {
            if (std::isspace(static_cast<unsigned char>(c))) {
                if (!w.empty()) words.push_back(std::move(w));
                w.clear();
            } else {
                w += c;
            }
        }
        if (!w.empty()) words.push_back(std::move(w));
        if (words.empty()) return kelvarin_ui::httpx::Frame::close();
        h.method = words[0];
        // A missing path stays empty, which the handler answers with 404.
        if (words.size() > 1) h.path = words[1];
    }
    // Without a readable content-length the body is taken to be empty.
    uint64_t content_length = 0;
    for (const auto& line : lines) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = trim(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name != "content-length") continue;
        if (auto v = parse_u64(trim(line.substr(colon + 1)))) {
            content_length = *v;
            break;
        }
    }
    return kelvarin_ui::httpx::Frame::body(content_length, std::move(h));
}

std::string error_reply(int status, std::string_view text) {
    GenericJson o = GenericJson::object();
    o.insert("error", std::string(text));
    return wire_reply({status, o});
}

}  // namespace

// Blocks until run_core returns. The callbacks hold references to ctx, stop, answered and
// max_requests, so they must not be called after that.
void serve_connections(int listen_fd, const ServeContext& ctx, uint64_t max_requests) {
    namespace hx = kelvarin_ui::httpx;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answered{0};
    hx::Program p;
    p.frame = [](std::string_view head, const std::string&) { return read_head(head); };
    p.respond = [&](std::any& parsed, std::string body) {
        const auto& h = std::any_cast<const RequestHead&>(parsed);
        hx::Reply r;
        r.bytes = wire_reply(handle_api_request(h.method, h.path, body, ctx));
        // A limit of 0 means no limit and skips the counting. fetch_add returns the old value, so
        // the added 1 includes this request: with a limit of 1 the first reply sets stop.
        if (max_requests != 0 && answered.fetch_add(1) + 1 >= max_requests) stop = true;
        return r;
    };
    p.refusal = [](hx::Refusal why) {
        if (why == hx::Refusal::BodyTooLarge) return error_reply(413, "request body too large");
        if (why == hx::Refusal::TooManyFromAddress) return error_reply(503, "too many connections from this address");
        return error_reply(503, "server busy, try again");
    };
    hx::Limits l;
    l.workers = 1;  // the model answers one request at a time
    l.queue = 8;
    l.max_conn_per_ip = kMaxConnPerAddress;
    l.max_head_bytes = kMaxHeaderBytes;
    l.max_body = kMaxBodyBytes;
    l.idle_timeout = kIdleTimeout;
    l.request_deadline = kRequestDeadline;
    l.write_deadline = kWriteDeadline;
    hx::run_core(listen_fd, l, p, stop);
}

namespace {
// Thresholds print in their shortest form without a trailing ".0".
std::string short_number(double x) {
    std::string s = kelvarin_core::json::format_double(x);
    // 3.0 prints as "3", while 1.1 stays as it is.
    if (s.ends_with(".0")) s.resize(s.size() - 2);
    return s;
}
}  // namespace

// Options are checked before anything is loaded, and the socket is opened only once loading has
// succeeded, so no client can connect to a server that is still starting.
Status cmd_serve(const std::vector<std::string>& tail) {
    OptionMap opts = parse_args(tail);
    auto port = parse_u16(get(opts, "port", "11434"));
    if (!port) return std::unexpected(port.error());
    std::string model_path = get(opts, "model", "models/qwen3-0.6b-q4_k_m.gguf");
    auto max_new = parse_u64(get(opts, "max-new", "256"));
    if (!max_new) return std::unexpected(max_new.error());
    auto mem = parse_u64(get(opts, "mem-limit-mb", "4096"));
    if (!mem) return std::unexpected(mem.error());
    std::string index_path = get(opts, "rag-index", "");
    ServeAbstainCfg cfg;
    cfg.abstain = get(opts, "abstain", "0") == "1";
    if (cfg.abstain && index_path.empty()) {
        return fail("--abstain requires --rag-index (abstention is defined over retrieval evidence)");
    }
    std::string preset = get(opts, "abstain-preset", "recommended");
    // The preset supplies only the default for the Japanese coverage gate; an explicit
    // --gate-ja-coverage overrides it. An unknown preset is refused even when abstention is off.
    double preset_ja_coverage;
    if (preset == "recommended") preset_ja_coverage = 0.0;
    else if (preset == "max-safe") preset_ja_coverage = 0.4;
    else return fail("unknown abstain-preset " + preset + " (recommended|max-safe)");
    // A missing option and a value that does not parse both give the fallback. With an index
    // loaded, the startup line prints the thresholds in effect.
    auto decimal = [&](const char* name, double fallback) {
        auto it = opts.find(name);
        if (it == opts.end()) return fallback;
        auto v = parse_f64(it->second);
        return v ? *v : fallback;
    };
    // With these defaults the Japanese gate lets through any hit whose values are not negative,
    // while the English one asks for a score of at least 3 and a clear lead over the second hit.
    cfg.ja_score = decimal("gate-ja-score", 0.0);
    cfg.ja_coverage = decimal("gate-ja-coverage", preset_ja_coverage);
    cfg.ja_ratio = decimal("gate-ja-ratio", 0.0);
    cfg.en_score = decimal("gate-en-score", 3.0);
    cfg.en_coverage = decimal("gate-en-coverage", 0.0);
    cfg.en_ratio = decimal("gate-en-ratio", 1.1);
    cfg.layer2 = get(opts, "layer2", "1") == "1";
    std::string cats = get(opts, "layer2-categories", "network,zuq,json,refusal");
    // The last piece has no comma after it and ends the loop. Pieces are trimmed, so "network,
    // json" gives "network" and "json".
    for (size_t start = 0;;) {
        size_t comma = cats.find(',', start);
        cfg.layer2_categories.push_back(trim(cats.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    ServeContext ctx;
    ctx.max_new = *max_new;
    ctx.cfg = cfg;
    ctx.model_path = model_path;
    if (!index_path.empty()) {
        auto idx = rag::RagIndex::load(index_path);
        if (!idx) return std::unexpected(idx.error());
        ctx.index = std::move(*idx);
    }
    // Started before the tokenizer and the model are loaded, and kept in a named variable so that
    // it lives until this function returns.
    auto guard = guard::ResourceGuard::spawn(*mem, kServeWallSecs);
    auto tok = tokenizer::Tokenizer::from_file("models/tokenizer.json");
    if (!tok) return std::unexpected(tok.error());
    ctx.tokenizer = std::move(*tok);
    {
        // Loads the model once and drops it at the end of the block. A missing or unreadable model
        // is thus reported at startup and not on the first request, which is given only the path.
        auto probe = load_gguf(model_path);
        if (!probe) return std::unexpected(probe.error());
    }
    std::printf("serve: model loaded (%s), listening on 127.0.0.1:%u rss=%.0f MB\n", model_path.c_str(),
                static_cast<unsigned>(*port), static_cast<double>(guard::read_rss_bytes()) / 1e6);
    if (ctx.index) {
        std::printf("serve: QA pipeline on (index=%s chunks=%zu, abstain=%s preset=%s ja_gate=(%s,%s,%s) en_gate=(%s,%s,%s) layer2=%s)\n",
                    index_path.c_str(), ctx.index->chunks.size(), cfg.abstain ? "true" : "false", preset.c_str(),
                    short_number(cfg.ja_score).c_str(), short_number(cfg.ja_coverage).c_str(),
                    short_number(cfg.ja_ratio).c_str(), short_number(cfg.en_score).c_str(),
                    short_number(cfg.en_coverage).c_str(), short_number(cfg.en_ratio).c_str(),
                    cfg.layer2 ? "true" : "false");
    }
    // Output to a pipe or file is buffered in blocks, so a process waiting for the startup line
    // might not see it without this.
    std::fflush(stdout);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(Error{std::strerror(errno), {}});
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    // Binds to loopback only, so other machines cannot connect.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        // Builds the message before close(), which may change errno. The condition above stops at
        // the first failing call, so errno belongs to that call.
        std::string err = std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")";
        ::close(fd);
        return fail(err);
    }
    serve_connections(fd, ctx, 0);
    return {};
}

}  // namespace zavelo_ai_app
