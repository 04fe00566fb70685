/*
 * Turns a JSON list of text chunks into an in-memory index and ranks the chunks against a query by
 * shared character pairs and words. Loading runs from parsed JSON through read_chunk to
 * from_chunks, which fills per-chunk tables that share one position with the chunk list. Chunk
 * texts and queries go through the same normalize, bigrams and words steps, so their terms compare
 * byte for byte. Hits point into the index's own chunk list, so the index must outlive them and
 * its chunks must stay in place. The last functions turn hits into JSON or into labelled context
 * placed before a prompt.
 */
#include "zavelo_ai_app/rag.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "kelvarin_core/generic_json.hpp"
#include "kelvarin_core/utf8.hpp"
#include "zavelo_ai_app/json_text.hpp"

namespace zavelo_ai_app::rag {

using kelvarin_core::json::GenericJson;

namespace {

constexpr std::string_view kJaQuestion = "質問: ";
constexpr std::string_view kJaAnswer = "\n回答:";
constexpr std::string_view kEnQuestion = "Question: ";
constexpr std::string_view kEnAnswer = "\nAnswer:";
constexpr std::string_view kContextHeading = "参考情報:\n";
constexpr std::string_view kLabelOpen = "[根拠";
// Damps the gap between ranks when language groups are merged: rank 1 is worth 1/61 and rank 2 is
// worth 1/62.
constexpr double kRrfConstant = 60.0;

// ASCII is settled without ICU; beyond it, kana and kanji count through the Alphabetic property,
// and number characters through their general category.
bool is_alnum(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    UChar32 u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(u);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string text_field_type(const GenericJson& v) {
    const auto& var = v.variant();
    if (std::holds_alternative<std::nullptr_t>(var)) return "null";
    if (std::holds_alternative<bool>(var)) return "boolean";
    if (std::holds_alternative<std::string>(var)) return "string";
    if (std::holds_alternative<GenericJson::Array>(var)) return "sequence";
    if (std::holds_alternative<GenericJson::Members>(var)) return "map";
    return "number";
}

// Accepts a chunk as an array read by position or as an object read by name; kFields and slots
// must keep the same order. Unknown object keys are ignored, and an absent lang or heading keeps
// its default.
Result<RagChunk> read_chunk(const GenericJson& v) {
    constexpr const char* kFields[5] = {"id", "source", "text", "lang", "heading"};
    RagChunk c;
    std::string* slots[5] = {&c.id, &c.source, &c.text, &c.lang, &c.heading};
    if (const auto* arr = v.as_array()) {
        // The upper bound also keeps the index into the five slots in range.
        if (arr->size() < 3 || arr->size() > 5) {
            return fail(fmt("invalid length {}, expected struct RagChunk with 3 to 5 elements", arr->size()));
        }
        for (size_t i = 0; i < arr->size(); ++i) {
            const auto* s = (*arr)[i].as_string();
            if (!s) return fail("invalid type: " + text_field_type((*arr)[i]) + ", expected a string");
            *slots[i] = *s;
        }
        return c;
    }
    const auto* members = v.as_object();
    if (!members) return fail("invalid type: " + text_field_type(v) + ", expected struct RagChunk");
    bool seen[5] = {};
    for (const auto& [key, value] : *members) {
        for (int i = 0; i < 5; ++i) {
            if (key != kFields[i]) continue;
            // A repeat can only be seen here because from_json parses with duplicates kept.
            if (seen[i]) return fail(fmt("duplicate field `{}`", key));
            seen[i] = true;
            const auto* s = value.as_string();
            if (!s) return fail("invalid type: " + text_field_type(value) + ", expected a string for field `" + key + "`");
            *slots[i] = *s;
        }
    }
    // Only the first three fields are required, matching the minimum array length of 3.
    for (int i = 0; i < 3; ++i)
        if (!seen[i]) return fail(fmt("missing field `{}`", kFields[i]));
    return c;
}

// Sorting must come first, since unique drops only neighbouring equals: {b, a, b} becomes {a, b,
// b} and then {a, b}.
std::vector<std::string> distinct_sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// The caller must have checked that prompt starts with prefix. The result is a view into prompt,
// cut at the first marker or running to the end if there is none.
std::string_view after_prefix_until(std::string_view prompt, std::string_view prefix, std::string_view marker) {
    std::string_view rest = prompt.substr(prefix.size());
    size_t at = rest.find(marker);
    return at == std::string_view::npos ? rest : rest.substr(0, at);
}

}  // namespace

// The lead byte gives the length and each following byte adds 6 bits: E3 81 82 starts as 3,
// becomes 0xC1, then 0x3042. A byte that is no valid lead becomes one code point with its own
// value, so the loop always advances.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut off by the end of the text is read byte by byte instead of past the end.
        if (i + len > s.size()) len = 1;
        char32_t cp = len == 1 ? c : c & (0x7f >> len);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string to_utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xc0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xe0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        s += static_cast<char>(0xf0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (c & 0x3f));
    }
    return s;
}

// Maps the text as a whole, so context counts (a Greek capital sigma at a word's end gets its
// final form), unlike normalize, which maps one character at a time.
std::string lowercase(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Each run of other characters becomes one space, with none at either end: "Hello,  World!" gives
// "hello world". bigrams and words rely on that space as the only separator.
std::string normalize(std::string_view text) {
    std::string out;
    // Starting as true keeps leading punctuation from producing a space.
    bool separated = true;
    for (char32_t c : code_points(text)) {
        if (is_alnum(c)) {
            if (c < 0x80) {
                out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            } else {
                // Context-free full mapping of one character (may give several).
                icu::UnicodeString u(static_cast<UChar32>(c));
                // The root locale makes the result independent of the machine's language settings,
                // so index and query terms agree.
                u.toLower(icu::Locale::getRoot());
                u.toUTF8String(out);
            }
            separated = false;
        } else if (!separated) {
            out += ' ';
            separated = true;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Pairs never cross a space: "abc de" gives ab, bc, de. Repeats are kept because from_chunks needs
// them for counts and for the norm.
std::vector<std::string> bigrams(std::string_view normalized) {
    auto cps = code_points(normalized);
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < cps.size(); ++i) {
        if (cps[i] == ' ' || cps[i + 1] == ' ') continue;
        out.push_back(to_utf8(cps[i]) + to_utf8(cps[i + 1]));
    }
    return out;
}

// Length is measured in code points, so a lone kanji is dropped although it takes three bytes. The
// empty piece from empty input is dropped by the same test.
std::vector<std::string> words(std::string_view normalized) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= normalized.size()) {
        size_t sp = normalized.find(' ', start);
        std::string_view piece = normalized.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
        if (code_points(piece).size() >= 2) out.emplace_back(piece);
        if (sp == std::string_view::npos) break;
        start = sp + 1;
    }
    return out;
}

Result<RagIndex> RagIndex::load(const std::string& path) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(text.error());
    if (!kelvarin_core::utf8::valid(*text)) return std::unexpected(Error{"read " + path, {"stream did not contain valid UTF-8"}});
    return from_json(*text);
}

// Takes either a bare array or an object holding it under "chunks"; every other shape ends at the
// single type check below. One bad chunk fails the whole load.
Result<RagIndex> RagIndex::from_json(std::string_view json_text) {
    auto doc = GenericJson::parse_keeping_duplicates(json_text);
    if (!doc) return fail(doc.error());
    const GenericJson* list = &*doc;
    GenericJson null_value;
    if (!doc->is_array()) {
        const GenericJson* member = doc->is_object() ? doc->get("chunks") : nullptr;
        list = member ? member : &null_value;
    }
    if (!list->as_array()) return fail("invalid type: " + text_field_type(*list) + ", expected a sequence");
    std::vector<RagChunk> chunks;
    for (const auto& v : *list->as_array()) {
        auto c = read_chunk(v);
        if (!c) return std::unexpected(c.error());
        chunks.push_back(std::move(*c));
    }
    return from_chunks(std::move(chunks));
}

RagIndex RagIndex::from_chunks(std::vector<RagChunk> chunks) {
    RagIndex idx;
    idx.chunks = std::move(chunks);
    for (const auto& c : idx.chunks) {
        std::string n = normalize(c.text);
        auto bg = bigrams(n);
        std::unordered_map<std::string, uint32_t> tf;
        for (const auto& b : bg) ++tf[b];
        // Walking the distinct keys counts a chunk once per term: "abab" has ab twice but raises
        // its document count by 1. This must happen before tf is moved away.
        for (const auto& [b, _] : tf) ++idx.bigram_df[b];
        idx.bigram_tf.push_back(std::move(tf));
        // The floor of 1 keeps the later division valid for a chunk without bigrams; 100 bigrams
        // give a norm of 10.
        idx.norms.push_back(std::max(std::sqrt(static_cast<double>(bg.size())), 1.0));
        std::unordered_map<std::string, uint32_t> wtf;
        for (const auto& w : words(n)) ++wtf[w];
        for (const auto& [w, _] : wtf) ++idx.word_df[w];
        idx.word_tf.push_back(std::move(wtf));
    }
    return idx;
}

// The share of terms found in the chunk, however often each occurs: 3 of 4 gives 0.75. Terms
// should be distinct, or a repeat would weigh double.
double RagIndex::coverage_of(size_t chunk_index, const std::vector<std::string>& terms) const {
    const auto& tf = bigram_tf[chunk_index];
    if (terms.empty() || tf.empty()) return 0.0;
    size_t hit = 0;
    for (const auto& t : terms) hit += tf.contains(t) ? 1 : 0;
    return static_cast<double>(hit) / static_cast<double>(terms.size());
}

std::vector<RagHit> RagIndex::retrieve_scored(std::string_view query, Ranking ranking) const {
    std::string qn = normalize(query);
    auto qb = distinct_sorted(bigrams(qn));
    auto qw = ranking == Ranking::Legacy ? std::vector<std::string>{} : distinct_sorted(words(qn));
    double n = static_cast<double>(chunks.size());
    // Rarer terms weigh more: with 9 chunks, a term in 4 of them gets 1 + ln(10/5), about 1.69,
    // and one in all 9 gets 1. The weight never falls below 1, so any match makes a score
    // positive.
    auto idf = [&](const std::unordered_map<std::string, uint64_t>& df, const std::string& t) {
        auto it = df.find(t);
        double d = it == df.end() ? 0.0 : static_cast<double>(it->second);
        return 1.0 + std::log((n + 1.0) / (d + 1.0));
    };
    std::vector<double> scores(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        double sum = 0.0;
        // Occurrences count up to 3, so a chunk can't climb by repeating one term.
        for (const auto& b : qb)
            if (auto it = bigram_tf[i].find(b); it != bigram_tf[i].end()) sum += std::min<uint32_t>(it->second, 3) * idf(bigram_df, b);
        for (const auto& w : qw)
            if (auto it = word_tf[i].find(w); it != word_tf[i].end()) sum += std::min<uint32_t>(it->second, 3) * idf(word_df, w);
        scores[i] = sum / norms[i];
    }
    std::vector<std::pair<double, size_t>> order;
    if (ranking != Ranking::ARrf) {
        for (size_t i = 0; i < chunks.size(); ++i) order.emplace_back(scores[i], i);
        // The stable sort leaves equal scores in chunk order, which keeps results repeatable.
        std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
        std::erase_if(order, [](const auto& p) { return !(p.first > 0.0); });
    } else {
        // Chunks compete only within their language, then groups merge by rank: two languages give
        // both firsts, then both seconds. The map's sorted keys decide the order of equal ranks.
        std::map<std::string, std::vector<size_t>> groups;
        for (size_t i = 0; i < chunks.size(); ++i)
            if (scores[i] > 0.0) groups[chunks[i].lang].push_back(i);
        for (auto& [lang, members] : groups) {
            std::stable_sort(members.begin(), members.end(), [&](size_t x, size_t y) { return scores[x] > scores[y]; });
            for (size_t r = 0; r < members.size(); ++r)
                order.emplace_back(1.0 / (kRrfConstant + static_cast<double>(r + 1)), members[r]);
        }
        std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    }
    std::vector<RagHit> hits;
    // Hits carry the term score, not the merged rank value, so under ARrf the scores need not
    // descend along the list.
    for (const auto& [value, i] : order) hits.push_back(RagHit{&chunks[i], scores[i], coverage_of(i, qb)});
    return hits;
}

GenericJson hit_json(const RagHit& h) {
    GenericJson o = GenericJson::object();
    o.insert("coverage", json_number(round3(h.coverage)));
    o.insert("id", h.chunk->id);
    o.insert("score", json_number(round3(h.score)));
    o.insert("source", h.chunk->source);
    return o;
}

// Reads the first two hits by position, so the caller's order matters. Scores 6 and 4 give a ratio
// of 1.5; with fewer than two hits, or a second score of zero, the ratio is infinite and is
// written as null, which JSON can hold.
GenericJson gate_features_json(const std::vector<RagHit>& kept) {
    size_t n = kept.size();
    double top1 = n ? kept[0].score : 0.0, top2 = n >= 2 ? kept[1].score : 0.0, coverage = n ? kept[0].coverage : 0.0;
    double ratio = n >= 2 && top2 > 0 ? top1 / top2 : INFINITY;
    GenericJson f = GenericJson::object();
    f.insert("coverage", json_number(round3(coverage)));
    f.insert("n_hits", static_cast<uint64_t>(n));
    f.insert("ratio", std::isinf(ratio) ? GenericJson(nullptr) : json_number(round3(ratio)));
    f.insert("top1_score", json_number(round3(top1)));
    f.insert("top2_score", json_number(round3(top2)));
    return f;
}

// Recognises only the Japanese form; an English question prompt comes back whole, whereas
// query_from_prompt_a extracts its question too.
std::string query_from_prompt(std::string_view prompt) {
    if (prompt.starts_with(kJaQuestion)) return std::string(after_prefix_until(prompt, kJaQuestion, kJaAnswer));
    return std::string(prompt);
}

std::string query_from_prompt_a(std::string_view prompt) {
    if (prompt.starts_with(kJaQuestion)) return std::string(after_prefix_until(prompt, kJaQuestion, kJaAnswer));
    if (prompt.starts_with(kEnQuestion)) return std::string(after_prefix_until(prompt, kEnQuestion, kEnAnswer));
    return std::string(prompt);
}

// Labels count from 1 in hit order, as in "[根拠1: source / heading] text". Without hits the prompt
// is returned unchanged. With hits the result no longer starts with a question marker, so the
// query has to be extracted from the prompt beforehand.
std::string with_context_labeled(std::string_view prompt, const std::vector<RagHit>& hits) {
    if (hits.empty()) return std::string(prompt);
    std::string joined;
    for (size_t i = 0; i < hits.size(); ++i) {
        const RagChunk& c = *hits[i].chunk;
        if (i) joined += "\n";
        joined += std::string(kLabelOpen) + std::to_string(i + 1) + ": " + c.source;
        if (!c.heading.empty()) joined += " / " + c.heading;
        joined += "] " + c.text;
    }
    return std::string(kContextHeading) + joined + "\n\n" + std::string(prompt);
}

}  // namespace zavelo_ai_app::rag
