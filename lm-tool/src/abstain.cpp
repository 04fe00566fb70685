/*
 * Checks an answer against the evidence behind it and replaces it with a fixed refusal when a
 * checkable piece of it does not occur there. apply_layer2 decides whether the check applies and
 * builds the result record; layer2_abstains does the check on the spans that layer2_spans picks
 * out, with latin_spans supplying the Latin ones. Spans are found on code points but compared as
 * UTF-8 text. Nothing is kept between calls.
 */
#include "zavelo_ai_app/abstain.hpp"

#include <algorithm>

#include "zavelo_ai_app/rag.hpp"

namespace zavelo_ai_app {

using kelvarin_core::json::GenericJson;
using rag::code_points;
using rag::to_utf8;

namespace {
constexpr size_t kMaxSpans = 8;

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_katakana(char32_t c) { return (c >= 0x30A1 && c <= 0x30F6) || c == 0x30FC; }
// Joining punctuation belongs to the run, so "v1.2-beta" stays one piece; latin_spans trims it
// from the ends.
bool is_latin_run(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.' || c == '_';
}
}  // namespace

std::string_view abstain_message(std::string_view lang) { return lang == "en" ? kAbstainEn : kAbstainJa; }

// Dynamic programming over two rows: cur[j] is the length of the common run ending at x[i-1] and
// y[j-1], so a mismatch resets it to 0. Lengths count code points, not bytes; "abcd" and "xbcy"
// give 2.
size_t longest_common_substring(std::string_view a, std::string_view b) {
    auto x = code_points(a), y = code_points(b);
    if (x.empty() || y.empty()) return 0;
    std::vector<size_t> prev(y.size() + 1, 0), cur(y.size() + 1, 0);
    size_t best = 0;
    for (size_t i = 1; i <= x.size(); ++i) {
        for (size_t j = 1; j <= y.size(); ++j) {
            cur[j] = x[i - 1] == y[j - 1] ? prev[j - 1] + 1 : 0;
            best = std::max(best, cur[j]);
        }
        // Column 0 stays 0 in both rows and the inner loop rewrites the other columns, so the old
        // row is reused without clearing.
        std::swap(prev, cur);
    }
    return best;
}

namespace abstain {

std::vector<std::string> latin_spans(std::string_view answer) {
    std::vector<std::string> out;
    auto cps = code_points(answer);
    size_t i = 0;
    while (i < cps.size()) {
        if (!is_latin_run(cps[i])) {
            ++i;
            continue;
        }
        size_t b = i;
        while (i < cps.size() && is_latin_run(cps[i])) ++i;
        size_t e = i;
        auto trim = [](char32_t c) { return c == '-' || c == '.' || c == '_'; };
        while (b < e && trim(cps[b])) ++b;
        while (e > b && trim(cps[e - 1])) --e;
        // Length is tested after trimming: "-v1.2." becomes "v1.2" and passes, while "-A1-"
        // shrinks to two characters and is dropped.
        if (e - b < 3) continue;
        // A run needs a capital or a digit to count, so "server" is passed over and "IPv6" is
        // kept.
        bool marked = std::any_of(cps.begin() + static_cast<std::ptrdiff_t>(b), cps.begin() + static_cast<std::ptrdiff_t>(e),
                                  [](char32_t c) { return (c >= 'A' && c <= 'Z') || is_digit(c); });
        if (!marked) continue;
        std::string span;
        // The cast loses nothing, because is_latin_run admits only ASCII.
        for (size_t k = b; k < e; ++k) span += static_cast<char>(cps[k]);
        out.push_back(std::move(span));
    }
    return out;
}

// Candidates are collected as number, katakana runs, then Latin runs; that order decides which
// survive the kMaxSpans cut.
std::vector<std::string> layer2_spans(std::string_view answer) {
    auto cps = code_points(answer);
    std::vector<std::string> candidates;
    // The first number: digits with thousands commas dropped, then an optional decimal part.
    auto first = std::find_if(cps.begin(), cps.end(), is_digit);
    if (first != cps.end()) {
        std::string number;
        auto it = first;
        for (; it != cps.end() && (is_digit(*it) || *it == ','); ++it)
            if (*it != ',') number += static_cast<char>(*it);
        // A point is decimal only with a digit after it: "1,234.5" gives "1234.5", but "12." gives
        // "12".
        if (it != cps.end() && *it == '.' && it + 1 != cps.end() && is_digit(*(it + 1))) {
            number += '.';
            for (++it; it != cps.end() && is_digit(*it); ++it) number += static_cast<char>(*it);
        }
        candidates.push_back(std::move(number));
    }
    for (size_t i = 0; i < cps.size();) {
        if (!is_katakana(cps[i])) {
            ++i;
            continue;
        }
        size_t b = i;
        while (i < cps.size() && is_katakana(cps[i])) ++i;
        if (i - b >= 3) {
            std::string run;
            for (size_t k = b; k < i; ++k) run += to_utf8(cps[k]);
            candidates.push_back(std::move(run));
        }
    }
    for (auto& s : latin_spans(answer)) candidates.push_back(std::move(s));
    std::vector<std::string> spans;
    for (auto& c : candidates) {
        if (spans.size() >= kMaxSpans) break;
        if (std::find(spans.begin(), spans.end(), c) == spans.end()) spans.push_back(std::move(c));
    }
    return spans;
}

// Returns nullopt both when the answer has no spans to check and when all are found; a single
// missing span is enough to abstain.
std::optional<GroundingCheck> layer2_abstains(std::string_view answer, std::string_view evidence) {
    GroundingCheck check;
    check.spans = layer2_spans(answer);
    if (check.spans.empty()) return std::nullopt;
    std::string no_commas;
    for (char c : evidence)
        if (c != ',') no_commas += c;
    std::string lower_evidence = rag::lowercase(evidence);
    for (const auto& span : check.spans) {
        // Numbers are searched in the evidence without commas, matching how layer2_spans wrote
        // them: "1234" is found in "1,234".
        bool numeric = !span.empty() && is_digit(static_cast<unsigned char>(span[0])) &&
                       std::all_of(span.begin(), span.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
        bool grounded;
        if (numeric) {
            grounded = no_commas.find(span) != std::string::npos;
        } else {
            auto cps = code_points(span);
            // Katakana is matched as written, while Latin spans ignore case, so "IPv6" is grounded
            // by "ipv6".
            if (std::any_of(cps.begin(), cps.end(), is_katakana)) grounded = evidence.find(span) != std::string_view::npos;
            else grounded = lower_evidence.find(rag::lowercase(span)) != std::string::npos;
        }
        if (!grounded) check.ungrounded.push_back(span);
    }
    if (check.ungrounded.empty()) return std::nullopt;
    return check;
}

}  // namespace abstain

std::pair<std::string, GenericJson> apply_layer2(bool abstain_on, bool layer2_on, const std::vector<std::string>& categories,
                                                 std::string_view category, std::string_view lang,
                                                 std::string_view evidence, std::string answer) {
    GenericJson record = GenericJson::object();
    bool applies = abstain_on && layer2_on && !categories.empty() &&
                   std::find(categories.begin(), categories.end(), category) != categories.end();
    if (applies) {
        // The check holds its own copies of the spans, so the answer can be moved into raw_output
        // below.
        if (auto check = abstain::layer2_abstains(answer, evidence)) {
            auto to_array = [](const std::vector<std::string>& v) {
                GenericJson::Array a;
                for (const auto& s : v) a.emplace_back(s);
                return GenericJson(std::move(a));
            };
            record.insert("abstain_reason", std::string(kReasonSpanNotGrounded));
            record.insert("abstained", true);
            record.insert("layer2_spans", to_array(check->spans));
            record.insert("layer2_ungrounded", to_array(check->ungrounded));
            record.insert("raw_output", std::move(answer));
            return {std::string(abstain_message(lang)), std::move(record)};
        }
    }
    // An answer that passed and one that was never checked get the same record.
    record.insert("abstain_reason", nullptr);
    record.insert("abstained", false);
    return {std::move(answer), std::move(record)};
}

}  // namespace zavelo_ai_app
