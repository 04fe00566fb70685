// The assistant: retrieval index, answer gate, generation gate and the model server client.
#include "kelvarin_dashboard/ai.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <system_error>

#include "kelvarin_core/py_json.hpp"
#include "kelvarin_core/utf8.hpp"
#include "raw_http.hpp"

namespace kelvarin_dashboard::ai {

namespace {

// Code points of UTF-8 text.
std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    // next_code_point moves i past the bytes it has read, so the loop has no step of its own.
    for (size_t i = 0; i < s.size();) out.push_back(kelvarin_core::py_json::next_code_point(s, i));
    return out;
}

void encode(std::string& out, char32_t cp) { kelvarin_core::py_json::append_utf8(cp, out); }

// Letters of any script count, kana and kanji included, and so do number characters such as "½"
// that are not decimal digits.
bool alnum(char32_t c) {
    const auto u = UChar32(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    const auto t = u_charType(u);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The full lowercase mapping of one character on its own (so no context rules apply).
void append_lower(std::string& out, char32_t c) {
    // ICU works in UTF-16, where a character beyond U+FFFF takes two units.
    UChar src[2];
    int32_t len = 0;
    U16_APPEND_UNSAFE(src, len, UChar32(c));
    // Lowercasing can lengthen a character: U+0130 becomes "i" and a combining dot. The root
    // locale "" keeps the result independent of the machine's language.
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(dst, 8, src, len, "", &status);
    // A character that cannot be mapped is kept as it is, so no text is lost.
    if (U_FAILURE(status) || n > 8) {
        encode(out, c);
        return;
    }
    for (int32_t i = 0; i < n;) {
        UChar32 cp;
        U16_NEXT(dst, i, n, cp);
        encode(out, char32_t(cp));
    }
}

std::string trim_unicode(std::string_view text) {
    const auto cps = decode(text);
    size_t b = 0, e = cps.size();
    while (b < e && u_isUWhiteSpace(UChar32(cps[b]))) ++b;
    while (e > b && u_isUWhiteSpace(UChar32(cps[e - 1]))) --e;
    std::string out;
    for (size_t i = b; i < e; ++i) encode(out, cps[i]);
    return out;
}

// std::unique removes only neighbouring duplicates, so the sort must come first.
std::vector<std::string> sorted_unique(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// A generation of a few hundred tokens is far below this; a runaway server is not read without end.
constexpr size_t kMaxModelAnswerBytes = 16 * 1024 * 1024;

// For reporting only: the answer gate compares the unrounded values.
double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

// Shortest decimal of a score for the log, "0" for zero, no exponent.
std::string log_number(double x) {
    std::string s = kelvarin_core::json::format_double(x);
    if (s.ends_with(".0")) s.resize(s.size() - 2);
    return s;
}

Value error_object(std::string_view text) {
    Value o = Value::object();
    o.insert("error", std::string(text));
    return o;
}

// One chunk record: an object with the named fields, or an array of 3 to 5 strings.
std::expected<RagChunk, std::string> read_record(const Value& v) {
    RagChunk c;
    if (const auto* a = v.as_array()) {
        // The array form is positional: id, source and text must be there, while lang and heading
        // may be left off the end and then keep their defaults.
        if (a->size() < 3 || a->size() > 5)
            return std::unexpected("invalid length " + std::to_string(a->size()) + ", expected 3 to 5 elements");
        std::string* fields[] = {&c.id, &c.source, &c.text, &c.lang, &c.heading};
        for (size_t i = 0; i < a->size(); ++i) {
            const auto* s = (*a)[i].as_string();
            if (!s) return std::unexpected(std::string("invalid type: expected a string"));
            *fields[i] = *s;
        }
        return c;
    }
    const auto* members = v.as_object();
    if (!members) return std::unexpected(std::string("invalid type: expected struct RagChunk"));
    std::set<std::string> seen;
    for (const auto& [key, value] : *members) {
        std::string* field = key == "id" ? &c.id
                             : key == "source" ? &c.source
                             : key == "text" ? &c.text
                             : key == "lang" ? &c.lang
                             : key == "heading" ? &c.heading
                                                : nullptr;
        // Unknown members are skipped before the duplicate check, so an index may carry extra
        // fields, even repeated ones.
        if (!field) continue;
        if (!seen.insert(key).second) return std::unexpected("duplicate field `" + key + "`");
        const auto* s = value.as_string();
        if (!s) return std::unexpected("invalid type for field `" + key + "`: expected a string");
        *field = *s;
    }
    for (const char* required : {"id", "source", "text"})
        if (!seen.contains(required)) return std::unexpected("missing field `" + std::string(required) + "`");
    return c;
}

}  // namespace

// Chunks and questions both pass through here, which is what makes their bigrams and words
// comparable. Each run of other characters between words becomes one space, and none is left at
// either end: "Hello, World!" gives "hello world".
std::string normalize(std::string_view text) {
    std::string out;
    bool in_word = false;
    for (char32_t c : decode(text)) {
        if (alnum(c)) {
            append_lower(out, c);
            in_word = true;
        } else if (in_word) {
            out.push_back(' ');
            in_word = false;
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Pairs never span a space: "abc de" gives "ab", "bc" and "de". Repeats are kept because the index
// counts them. Pairs of characters let Japanese, written without spaces, be matched without a word
// splitter.
std::vector<std::string> bigrams(std::string_view normalized) {
    const auto cps = decode(normalized);
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < cps.size(); ++i) {
        if (cps[i] == U' ' || cps[i + 1] == U' ') continue;
        std::string b;
        encode(b, cps[i]);
        encode(b, cps[i + 1]);
        out.push_back(std::move(b));
    }
    return out;
}

// Pieces shorter than two code points are dropped. The count is not in bytes, so a lone kanji of
// three bytes goes as well, and so does the empty piece that empty text yields.
std::vector<std::string> words(std::string_view normalized) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t sp = normalized.find(' ', start);
        const std::string_view piece = normalized.substr(start, sp == std::string_view::npos ? sp : sp - start);
        if (decode(piece).size() >= 2) out.emplace_back(piece);
        if (sp == std::string_view::npos) return out;
        start = sp + 1;
    }
}

// One kana or character from U+4E00 to U+9FFF is enough for "ja", even within an English sentence.
// The result picks the score threshold, the prompt labels and the wording of a refusal.
std::string_view question_lang(std::string_view question) {
    for (char32_t c : decode(question))
        if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF)) return "ja";
    return "en";
}

// norms_, bigram_counts_ and word_counts_ run parallel to chunks_, so each pass must append
// exactly one element to each of them.
RagIndex::RagIndex(std::vector<RagChunk> chunks) : chunks_(std::move(chunks)) {
    for (const auto& c : chunks_) {
        const std::string norm = normalize(c.text);
        Counts bc;
        const auto bg = bigrams(norm);
        for (const auto& b : bg) ++bc[b];
        // Walks the distinct bigrams of this chunk, so the total is the number of chunks holding a
        // bigram, not the number of its occurrences.
        for (const auto& [b, n] : bc) ++bigram_df_[b];
        // Long chunks are damped by the square root of their bigram count, 400 giving 20. The
        // floor of 1 prevents a division by zero for a chunk without bigrams.
        norms_.push_back(std::max(std::sqrt(double(bg.size())), 1.0));
        Counts wc;
        for (const auto& w : words(norm)) ++wc[w];
        for (const auto& [w, n] : wc) ++word_df_[w];
        bigram_counts_.push_back(std::move(bc));
        word_counts_.push_back(std::move(wc));
    }
}

// Takes either a bare array of chunks or an object with a "chunks" member. Duplicates are kept by
// the parser so that read_record can refuse a repeated field; of repeated "chunks" members the
// last one counts.
std::expected<RagIndex, std::string> RagIndex::from_text(std::string_view text) {
    auto doc = Value::parse_keeping_duplicates(text);
    if (!doc) return std::unexpected("parse index: " + doc.error());
    const Value* list = &*doc;
    static const Value null_value;
    if (doc->is_object()) {
        const Value* chunks = nullptr;
        for (const auto& [k, v] : *doc->as_object())
            if (k == "chunks") chunks = &v;
        // An object without "chunks" is treated as holding null there and so fails the array test
        // below. The null is static because list keeps pointing to it.
        list = chunks ? chunks : &null_value;
    }
    const auto* items = list->as_array();
    if (!items) return std::unexpected(std::string("index chunks: invalid type: expected a sequence of chunks"));
    std::vector<RagChunk> chunks;
    for (const auto& item : *items) {
        auto c = read_record(item);
        // One bad record refuses the whole index, so a partly loaded one is never served.
        if (!c) return std::unexpected("index chunks: " + c.error());
        chunks.push_back(std::move(*c));
    }
    return RagIndex(std::move(chunks));
}

std::expected<RagIndex, std::string> RagIndex::load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("read index: " + std::error_code(errno, std::generic_category()).message());
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string("read index: read failed"));
    return from_text(ss.str());
}

// The share of the question's bigrams that the chunk holds, however often: 3 of 4 gives 0.75. The
// caller passes distinct bigrams, since a repeated one would weigh twice.
double RagIndex::coverage_of(size_t chunk, const std::vector<std::string>& query_bigrams) const {
    if (query_bigrams.empty()) return 0.0;
    size_t held = 0;
    for (const auto& b : query_bigrams) held += bigram_counts_[chunk].contains(b) ? 1 : 0;
    return double(held) / double(query_bigrams.size());
}

std::vector<RagHit> RagIndex::retrieve_scored(std::string_view question) const {
    const std::string norm = normalize(question);
    // Duplicates go, so repeating a word in the question does not raise its weight.
    const auto qb = sorted_unique(bigrams(norm));
    const auto qw = sorted_unique(words(norm));
    // A term's weight is ln((chunks + 1) / (chunks holding it + 1)) + 1, which is 1 for a term in
    // every chunk and grows with rarity. With 9 chunks and a term in 4 of them it is ln(10 / 5) +
    // 1, about 1.693.
    const double n1 = double(chunks_.size()) + 1.0;
    std::vector<std::pair<double, size_t>> scored;
    for (size_t j = 0; j < chunks_.size(); ++j) {
        double sum = 0.0;
        // Occurrences count up to 3, so repetition cannot dominate: at weight 1.693 a term found 5
        // times adds about 5.08. The at() lookup cannot fail, because a bigram found in this chunk
        // was also counted in bigram_df_.
        for (const auto& b : qb)
            if (auto it = bigram_counts_[j].find(b); it != bigram_counts_[j].end())
                sum += double(std::min<uint32_t>(it->second, 3)) * (std::log(n1 / (double(bigram_df_.at(b)) + 1.0)) + 1.0);
        for (const auto& w : qw)
            if (auto it = word_counts_[j].find(w); it != word_counts_[j].end())
                sum += double(std::min<uint32_t>(it->second, 3)) * (std::log(n1 / (double(word_df_.at(w)) + 1.0)) + 1.0);
        // Words and bigrams share one divisor, the chunk's bigram norm: a sum of 5.08 in a chunk
        // of 100 bigrams scores 0.508.
        scored.emplace_back(sum / norms_[j], j);
    }
    // The sort is stable, so chunks with equal scores keep their index order and the same question
    // gives the same ranking.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Hits point into chunks_, so they must not outlive the index. Chunks that share nothing with
    // the question are dropped, so the list can be empty.
    std::vector<RagHit> hits;
    for (const auto& [score, j] : scored)
        if (score > 0.0) hits.push_back(RagHit{&chunks_[j], score, coverage_of(j, qb)});
    return hits;
}

// Sends one prompt to the model server and returns the text of its "response" member. Each failure
// gives a short text naming the stage that failed, which chat_at logs but does not show to the
// client.
std::expected<std::string, std::string> serve_generate(std::string_view serve_url, std::string_view prompt,
                                                       uint64_t num_predict) {
    using Fail = std::unexpected<std::string>;
    auto to = rawhttp::parse_url(serve_url);
    if (!to) {
        switch (to.error()) {
            case rawhttp::UrlError::Scheme: return Fail("serve url must be http://");
            case rawhttp::UrlError::Port: return Fail("serve port");
            case rawhttp::UrlError::Addr: return Fail("serve addr");
        }
    }
    Value options = Value::object();
    options.insert("num_predict", num_predict);
    Value body = Value::object();
    body.insert("prompt", std::string(prompt));
    // Streaming is turned off because the answer is parsed below as a single JSON value.
    body.insert("stream", false);
    body.insert("options", std::move(options));
    const std::string text = body.dump();
    // Content-Length must be the size in bytes of the dumped body, so the body is built before the
    // header.
    const std::string req = "POST /api/generate HTTP/1.1\r\nHost: " + to->host + ":" + std::to_string(to->port) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                            "\r\nConnection: close\r\n\r\n" + text;
    auto raw = rawhttp::exchange(*to, req, 180, kMaxModelAnswerBytes);
    if (!raw) {
        const char* stage = raw.error().stage == rawhttp::Stage::Connect ? "serve connect: "
                            : raw.error().stage == rawhttp::Stage::Write ? "serve write: "
                                                                          : "serve read: ";
        return Fail(stage + raw.error().text);
    }
    auto answer = rawhttp::split_answer(*raw);
    if (!answer) return Fail("serve response malformed");
    if (answer->status != 200) return Fail("serve status " + std::to_string(answer->status));
    auto value = Value::parse(answer->body);
    if (!value) return Fail("serve json");
    const Value* response = value->get("response");
    if (!value->is_object() || !response || !response->as_string()) return Fail("serve response missing");
    return *response->as_string();
}

// trim_generation searches for these same question labels; a change to one needs a change to the
// other.
std::string qa_prompt(std::string_view question, std::string_view lang) {
    if (lang == "ja") return "質問: " + std::string(question) + "\n回答:";
    return "Question: " + std::string(question) + "\nAnswer:";
}

// Puts the sources before the question, numbered from 1, each with its origin and, if present, its
// heading. Without hits the prompt is returned unchanged.
std::string with_context_labeled(const std::string& prompt, const std::vector<RagHit>& hits) {
    if (hits.empty()) return prompt;
    std::string blocks;
    for (size_t i = 0; i < hits.size(); ++i) {
        const RagChunk& c = *hits[i].chunk;
        if (i) blocks += "\n";
        blocks += "[根拠" + std::to_string(i + 1) + ": " + c.source;
        if (!c.heading.empty()) blocks += " / " + c.heading;
        blocks += "] " + c.text;
    }
    return "参考情報:\n" + blocks + "\n\n" + prompt;
}

// A model may run on and invent a further question; the text is cut at the first new line that
// starts with a question label. "Yes.\nQuestion: why" gives "Yes.". If neither label occurs, both
// positions are npos and the whole text is kept.
std::string trim_generation(std::string_view text) {
    const size_t a = text.find("\n質問");
    const size_t b = text.find("\nQuestion");
    return trim_unicode(text.substr(0, std::min(a, b)));
}

std::string truncate_log(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Backslashes are doubled so that a typed "\n" can be told from an escaped line break.
        // With line feeds escaped and carriage returns dropped, logged text cannot start a new
        // line.
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c != '\r') out.push_back(c);
    }
    // The limit applies to the escaped text and counts code points, so the cut never splits a
    // UTF-8 character.
    const auto cps = decode(out);
    if (cps.size() <= 4000) return out;
    std::string cut;
    for (size_t i = 0; i < 4000; ++i) encode(cut, cps[i]);
    return cut + "…[truncated]";
}

GenPermit::~GenPermit() {
    // A permit whose gate_ is null releases nothing.
    if (gate_) gate_->release();
}

void GenGate::release() {
    {
        std::lock_guard lock(mu_);
        busy_ = false;
    }
    // Notified after the lock is dropped, so the woken waiter does not at once block on mu_.
    cv_.notify_one();
}

// Lets one generation run at a time. A caller takes a free gate at once, and otherwise waits up to
// max_wait_. There is no queue order: a newcomer may take a freed gate before a waiter wakes.
std::optional<GenPermit> GenGate::acquire() {
    const auto deadline = std::chrono::steady_clock::now() + max_wait_;
    std::unique_lock lock(mu_);
    if (!busy_) {
        busy_ = true;
        return GenPermit(this);
    }
    // With the waiting places full, the caller is turned away at once instead of holding its
    // request open.
    if (waiting_ >= kMaxWaiters) return std::nullopt;
    ++waiting_;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        // A wake-up may be spurious, or another caller may have taken the gate first, so busy_ is
        // tested again. It is tested after a timeout too, so a gate freed right at the deadline is
        // still used.
        const bool timed_out = cv_.wait_until(lock, deadline) == std::cv_status::timeout;
        if (!busy_) {
            busy_ = true;
            --waiting_;
            return GenPermit(this);
        }
        if (timed_out) break;
    }
    // Each way out of the loop must give the waiting place back, or the gate would slowly fill
    // with waiters that no longer exist.
    --waiting_;
    return std::nullopt;
}

namespace {

// Reads decimal digits after at most one "+". Anything else, or a value above UINT64_MAX, gives
// nullopt, and the setting keeps its default.
std::optional<uint64_t> env_unsigned(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw) return std::nullopt;
    std::string_view s(raw);
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    // The wider type lets the limit be tested after each digit without wrapping: v is at most
    // UINT64_MAX before the step, and ten times that still fits.
    unsigned __int128 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + unsigned(c - '0');
        if (v > UINT64_MAX) return std::nullopt;
    }
    return uint64_t(v);
}

std::optional<double> env_double(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw || !*raw) return std::nullopt;
    std::string_view s(raw);
    // Decimal and exponent forms with a sign; no surrounding space, no hex, no words.
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(raw, &end);
    // The character filter lets forms such as "1.2.3" through; strtod stops early on them, and the
    // unread rest refuses the value.
    if (end != raw + s.size()) return std::nullopt;
    return v;
}

}  // namespace

// An unset or malformed number leaves the default in place without a message. The URL is checked
// only for valid UTF-8 here; its form is checked when serve_generate uses it.
AiSettings AiSettings::from_env() {
    AiSettings s;
    if (const char* url = std::getenv("ZAVELO_AI_SERVE_URL"); url && kelvarin_core::utf8::valid(url)) s.serve_url = url;
    s.num_predict = env_unsigned("ZAVELO_AI_NUM_PREDICT").value_or(s.num_predict);
    s.min_coverage = env_double("ZAVELO_AI_MIN_COVERAGE").value_or(s.min_coverage);
    s.min_score_ja = env_double("ZAVELO_AI_MIN_SCORE_JA").value_or(s.min_score_ja);
    s.min_score_en = env_double("ZAVELO_AI_MIN_SCORE_EN").value_or(s.min_score_en);
    s.rate_per_min = env_unsigned("ZAVELO_AI_RATE_PER_MIN").value_or(s.rate_per_min);
    return s;
}

// A failed load does not stop the program: the service is built without an index, and its chats
// then end in status 503.
std::unique_ptr<AiService> AiService::from_env(const std::filesystem::path& index_path) {
    std::optional<RagIndex> index;
    if (auto loaded = RagIndex::load(index_path)) {
        std::cout << "zavelo-ai relay: index loaded (" << loaded->size() << " chunks) from " << index_path.string() << "\n";
        index.emplace(std::move(*loaded));
    } else {
        std::cerr << "zavelo-ai relay: DISABLED (" << loaded.error() << ")\n";
    }
    return std::make_unique<AiService>(std::move(index), AiSettings::from_env());
}

ChatAnswer AiService::chat(const std::string& client, std::string_view question) {
    return chat_at(client, question, Clock::now());
}

// Checks run from cheap to costly: length, rate, index, retrieval, answer gate, and only then the
// model. The caller supplies the time that the rate window uses.
ChatAnswer AiService::chat_at(const std::string& client, std::string_view raw_question, Clock::time_point now) {
    const std::string question = trim_unicode(raw_question);
    const size_t chars = decode(question).size();
    // The length is counted in code points after trimming. A question refused here does not use up
    // the client's rate.
    if (chars == 0 || chars > 500) return {400, error_object("invalid question")};
    {
        // The lock covers only the rate log and ends with this block, so a slow generation does
        // not hold up other clients.
        std::lock_guard lock(log_mu_);
        auto& times = log_[client];
        // Whole seconds are compared, rounded down: an entry 59.9 seconds old still counts, one of
        // 60 is removed.
        std::erase_if(times, [&](Clock::time_point t) {
            return std::chrono::duration_cast<std::chrono::seconds>(now - t).count() >= 60;
        });
        // A refused request is not recorded, so retrying does not prolong the wait. One that
        // passes counts even if it later ends in an abstention or an error. A rate of 0 refuses
        // everyone.
        if (times.size() >= settings_.rate_per_min) return {429, error_object("ai rate limit exceeded")};
        times.push_back(now);
    }
    if (!index_) return {503, error_object("ai unavailable")};
    const std::string_view lang = question_lang(question);
    const auto start = Clock::now();
    auto hits = index_->retrieve_scored(question);
    const double top_score = hits.empty() ? 0.0 : round3(hits[0].score);
    const double top_coverage = hits.empty() ? 0.0 : round3(hits[0].coverage);
    std::optional<std::string_view> reason;
    // The empty case must come first, since the second test reads hits[0]. Falling below either
    // minimum abstains, while equality passes. With a minimum score of 0.5, a score of 0.4996
    // abstains although it is reported as 0.5.
    if (hits.empty()) reason = "no_retrieval";
    else if (settings_.min_coverage > hits[0].coverage || (lang == "ja" ? settings_.min_score_ja : settings_.min_score_en) > hits[0].score)
        reason = "low_retrieval_score";

    // Builds the body for both outcomes. It reads reason and the clock when called, so elapsed_ms
    // includes the generation when there was one.
    auto answer_object = [&](std::string answer, bool abstained, Value::Array sources) {
        Value o = Value::object();
        o.insert("answer", std::move(answer));
        o.insert("abstained", abstained);
        o.insert("reason", reason ? Value(std::string(*reason)) : Value());
        o.insert("sources", std::move(sources));
        o.insert("top_score", top_score);
        o.insert("top_coverage", top_coverage);
        o.insert("model", "zavelo-ai-merged-q4");
        o.insert("elapsed_ms", uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
        return o;
    };

    if (reason) {
        std::cerr << "[ai] gate=abstain reason=" << *reason << " lang=" << lang << " top_score=" << log_number(top_score)
                  << " top_coverage=" << log_number(top_coverage) << " q=" << truncate_log(question) << "\n";
        // An abstention is a normal answer with status 200 and no sources; neither the gate nor
        // the model server is used.
        return {200, answer_object(lang == "ja" ? "分かりません（根拠となる情報が見つかりませんでした）"
                                                : "I don't know (no supporting source was found).",
                                   true, {})};
    }
    // Only the two best chunks go into the prompt and the source list. At least one hit exists
    // here, so this never grows the list.
    hits.resize(hits.size() == 1 ? 1 : 2);
    Value::Array sources;
    for (const auto& h : hits) {
        Value s = Value::object();
        s.insert("source", h.chunk->source);
        s.insert("heading", h.chunk->heading);
        s.insert("score", round3(h.score));
        s.insert("coverage", round3(h.coverage));
        sources.push_back(std::move(s));
    }
    const std::string prompt = with_context_labeled(qa_prompt(question, lang), hits);
    // Held until the function returns, so the gate is freed on the error path as well. It is taken
    // after retrieval, which therefore runs without waiting for it.
    auto permit = gate_.acquire();
    if (!permit) return {429, error_object("ai busy")};
    auto generated = serve_generate(settings_.serve_url, prompt, settings_.num_predict);
    if (!generated) {
        std::cerr << "[ai] serve error: " << generated.error() << "\n";
        return {502, error_object("ai upstream unavailable")};
    }
    // Logged before the return below moves sources away.
    std::cerr << "[ai] gate=pass lang=" << lang << " hits=" << Value(sources).dump() << " prompt=" << truncate_log(prompt)
              << " raw=" << truncate_log(*generated) << "\n";
    return {200, answer_object(trim_generation(*generated), false, std::move(sources))};
}

}  // namespace kelvarin_dashboard::ai
