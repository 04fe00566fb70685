/*
 * Turns text into token ids and back with byte-level BPE, driven by a JSON description. Loading
 * fills the vocabulary, merge ranks, added tokens and split pattern. Encoding cuts the text at
 * added tokens, normalises and splits what lies between, rewrites each byte as a visible character
 * and merges the characters by rank. Decoding joins the token texts, maps the characters back to
 * bytes and repairs invalid UTF-8 at the end.
 */
#include "zavelo_ai_app/tokenizer.hpp"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <queue>

#include "kelvarin_core/generic_json.hpp"

namespace zavelo_ai_app::tokenizer {

using kelvarin_core::json::GenericJson;

namespace {

// The pattern byte-level pre-tokenizers use when they split by themselves.
constexpr const char* kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

std::string utf8_of(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xc0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        s += static_cast<char>(0xe0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return s;
}

// A one-to-one map between the 256 byte values and visible characters, so that any bytes can be
// written as vocabulary text without spaces or control characters.
struct ByteTable {
    std::array<std::string, 256> to_mapped;
    std::unordered_map<std::string, uint8_t> from_mapped;
    ByteTable() {
        uint32_t extra = 0;
        for (uint32_t b = 0; b < 256; ++b) {
            bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
            // Printable bytes keep their own code point, and the other 68 take 256 to 323 in
            // order. The space, byte 32, is the 33rd of these and becomes 256 + 32 = 288, or
            // U+0120.
            uint32_t cp = printable ? b : 256 + extra++;
            to_mapped[b] = utf8_of(cp);
            from_mapped[to_mapped[b]] = static_cast<uint8_t>(b);
        }
    }
};
const ByteTable& byte_table() {
    // Built on the first call; the language guarantees one initialisation even when threads race
    // here.
    static const ByteTable table;
    return table;
}

// Splits UTF-8 text into its characters (invalid bytes become single-byte pieces).
std::vector<std::string> utf8_chars(std::string_view s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Takes the length from the leading bits alone. A sequence that would run past the end
        // falls back to a single byte.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (i + len > s.size()) len = 1;
        out.emplace_back(s.substr(i, len));
        i += len;
    }
    return out;
}

// Returns null for a non-object, so lookups in unexpected JSON need no separate type test.
const GenericJson* member(const GenericJson& j, std::string_view key) { return j.is_object() ? j.get(key) : nullptr; }

// Finds the regex of a Split pre-tokenizer (alone or inside a Sequence); ByteLevel with
// use_regex asks for the standard pattern.
void find_split(const GenericJson& pre, std::string& pattern) {
    const auto* type = member(pre, "type") ? member(pre, "type")->as_string() : nullptr;
    if (!type) return;
    if (*type == "Sequence") {
        if (const auto* list = member(pre, "pretokenizers"); list && list->as_array())
            for (const auto& p : *list->as_array()) find_split(p, pattern);
    } else if (*type == "Split") {
        const auto* pat = member(pre, "pattern");
        if (pat && member(*pat, "Regex") && member(*pat, "Regex")->as_string())
            pattern = *member(*pat, "Regex")->as_string();
    } else if (*type == "ByteLevel") {
        const auto* use = member(pre, "use_regex");
        // A missing or non-boolean use_regex counts as true.
        bool on = !use || std::get_if<bool>(&use->variant()) == nullptr || *std::get_if<bool>(&use->variant());
        // Fills the pattern only if none is set, whereas Split overwrites it, so a Split wins
        // wherever it stands in the sequence.
        if (on && pattern.empty()) pattern = kByteLevelPattern;
    }
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    // Each maximal prefix of a well-formed sequence that cannot be completed becomes one U+FFFD,
    // and so does every byte that cannot start a sequence.
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t need;
        // The narrower ranges below exclude overlong forms (E0, F0), surrogates (ED) and values
        // above U+10FFFF (F4).
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c >= 0xE0 && c <= 0xEF) need = 2, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        else if (c >= 0xF0 && c <= 0xF4) need = 3, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        else {
            out += kReplacement;
            ++i;
            continue;
        }
        // k ends as the number of bytes accepted. For E2 82 41 it stops at 2: those two bytes
        // become one U+FFFD and 41 is then read afresh as "A".
        size_t k = 1;
        for (; k <= need && i + k < bytes.size(); ++k) {
            unsigned char b = static_cast<unsigned char>(bytes[i + k]);
            bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
        }
        if (k == need + 1) out.append(bytes.substr(i, k));
        else out += kReplacement;
        i += k;
    }
    return out;
}

std::string byte_to_mapped(uint8_t b) { return byte_table().to_mapped[b]; }

Result<Tokenizer> Tokenizer::from_file(const std::string& path) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(text.error());
    return from_json(*text);
}

Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
    auto doc = GenericJson::parse(json_text);
    if (!doc) return fail(doc.error());
    Tokenizer tok;
    const auto* model = member(*doc, "model");
    const auto* vocab = model ? member(*model, "vocab") : nullptr;
    if (!vocab || !vocab->as_object()) return fail("tokenizer.json: model.vocab is missing");
    if (const auto* type = member(*model, "type"); type && type->as_string() && *type->as_string() != "BPE")
        return fail("tokenizer.json: unsupported model type " + *type->as_string());
    // Fills both directions at once. Ids above 32 bits are refused because the cast would
    // otherwise cut them short.
    for (const auto& [token, id] : *vocab->as_object()) {
        auto v = id.as_u64();
        if (!v || *v > UINT32_MAX) return fail("tokenizer.json: bad id for token " + token);
        tok.vocab_[token] = static_cast<uint32_t>(*v);
        tok.id_to_token_[static_cast<uint32_t>(*v)] = token;
    }
    if (const auto* merges = member(*model, "merges"); merges && merges->as_array()) {
        // The rank is the position in the list, and lower ranks merge first. An entry may be one
        // string, "a b", or an array, ["a", "b"]; a string is split at its first space.
        size_t rank = 0;
        for (const auto& m : *merges->as_array()) {
            std::pair<std::string, std::string> pair;
            if (const auto* s = m.as_string()) {
                size_t sp = s->find(' ');
                if (sp == std::string::npos) return fail("tokenizer.json: bad merge " + *s);
                pair = {s->substr(0, sp), s->substr(sp + 1)};
            } else if (const auto* a = m.as_array(); a && a->size() == 2 && (*a)[0].as_string() && (*a)[1].as_string()) {
                pair = {*(*a)[0].as_string(), *(*a)[1].as_string()};
            } else {
                return fail("tokenizer.json: bad merge entry");
            }
            // The first of a repeated pair keeps its rank, as a scan for the lowest rank would find.
            tok.merge_rank_.emplace(merge_key(pair.first, pair.second), rank++);
        }
    }
    if (const auto* unk = member(*model, "unk_token"); unk && unk->as_string()) tok.unk_id_ = tok.token_to_id(*unk->as_string());
    if (const auto* added = member(*doc, "added_tokens"); added && added->as_array()) {
        for (const auto& a : *added->as_array()) {
            auto id = member(a, "id") ? member(a, "id")->as_u64() : std::nullopt;
            const auto* content = member(a, "content") ? member(a, "content")->as_string() : nullptr;
            // Empty content must be refused, because encode would match it at every position
            // without moving forward.
            if (!id || !content || content->empty()) return fail("tokenizer.json: bad added token");
            const auto* sp = member(a, "special");
            bool special = sp && std::get_if<bool>(&sp->variant()) && *std::get_if<bool>(&sp->variant());
            tok.added_.push_back({static_cast<uint32_t>(*id), *content, special});
            // Replaces the vocabulary text if the id is already known.
            tok.id_to_token_[static_cast<uint32_t>(*id)] = *content;
        }
    }
    // Longest first, so the first match encode finds is also the longest; tokens of equal length
    // keep their order in the file.
    std::stable_sort(tok.added_.begin(), tok.added_.end(),
                     [](const Added& x, const Added& y) { return x.content.size() > y.content.size(); });
    // Stores pointers into added_, so this must come after the sort, and the vector must not grow
    // or be reordered later.
    for (const auto& a : tok.added_) tok.added_by_id_[a.id] = &a;
    if (const auto* norm = member(*doc, "normalizer"); norm && norm->is_object()) {
        const auto* type = member(*norm, "type") ? member(*norm, "type")->as_string() : nullptr;
        tok.nfc_ = type && *type == "NFC";
    }
    if (const auto* pre = member(*doc, "pre_tokenizer"); pre && pre->is_object()) find_split(*pre, tok.split_pattern_);
    if (!tok.split_pattern_.empty()) {
        // Compiles the pattern once just to report a bad one at load time; pre_tokenize compiles
        // its own copy.
        UErrorCode status = U_ZERO_ERROR;
        UParseError perr;
        std::unique_ptr<icu::RegexPattern> probe(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(tok.split_pattern_), perr, status));
        if (U_FAILURE(status)) return fail("tokenizer.json: bad pre-tokenizer pattern: " + std::string(u_errorName(status)));
    }
    return tok;
}

// The vocabulary takes precedence over added tokens, which are searched one by one.
std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
    auto it = vocab_.find(std::string(token));
    if (it != vocab_.end()) return it->second;
    for (const auto& a : added_)
        if (a.content == token) return a.id;
    return std::nullopt;
}

Result<std::vector<std::string>> Tokenizer::pre_tokenize(std::string_view text) const {
    std::vector<std::string> pieces;
    if (split_pattern_.empty()) {
        // Without a pattern the whole text is a single piece.
        pieces.emplace_back(text);
        return pieces;
    }
    UErrorCode status = U_ZERO_ERROR;
    UParseError perr;
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(split_pattern_), perr, status));
    if (U_FAILURE(status)) return fail("pre-tokenizer pattern: " + std::string(u_errorName(status)));
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    if (U_FAILURE(status)) return fail("pre-tokenizer: " + std::string(u_errorName(status)));
    // ICU offsets count UTF-16 units, not bytes, so pieces are cut from the converted string and
    // never from text.
    auto piece = [&](int32_t b, int32_t e) {
        std::string s;
        input.tempSubStringBetween(b, e).toUTF8String(s);
        pieces.push_back(std::move(s));
    };
    // Isolated behaviour: every match is a piece, and so is the text between matches.
    int32_t last = 0;
    while (matcher->find(status) && U_SUCCESS(status)) {
        // With the byte-level pattern "Hi 42!" gives "Hi", " 42" and "!". An empty match adds no
        // piece of its own.
        int32_t b = matcher->start(status), e = matcher->end(status);
        if (b > last) piece(last, b);
        if (e > b) piece(b, e);
        last = e;
    }
    // Keeps the text after the last match, or all of it if nothing matched.
    if (last < input.length()) piece(last, input.length());
    return pieces;
}

std::string Tokenizer::merge_key(std::string_view left, std::string_view right) {
    // The left length first, so no choice of separator can make two pairs collide.
    std::string key;
    key.reserve(4 + left.size() + right.size());
    // ("a", "bc") and ("ab", "c") both join to "abc", but their keys begin with 1 and 2.
    uint32_t n = static_cast<uint32_t>(left.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key.append(left);
    key.append(right);
    return key;
}

// Expects text already rewritten through the byte table, and appends to out. A word that is itself
// in the vocabulary needs no merging.
void Tokenizer::bpe(const std::string& mapped, std::vector<uint32_t>& out) const {
    if (auto it = vocab_.find(mapped); it != vocab_.end()) {
        out.push_back(it->second);
        return;
    }
    // Symbols are spans of `mapped` in a linked list; candidate merges wait in a heap ordered by
    // rank, then position, which picks the same merge as scanning for the lowest rank leftmost,
    // in O(n log n) instead of O(n^2) for a long word.
    struct Symbol {
        uint32_t start, len;
        int32_t prev, next;
    };
    std::vector<Symbol> sym;
    for (size_t i = 0; i < mapped.size();) {
        unsigned char c = static_cast<unsigned char>(mapped[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (i + len > mapped.size()) len = 1;
        int32_t idx = static_cast<int32_t>(sym.size());
        sym.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(len), idx - 1, idx + 1});
        i += len;
    }
    // Empty input has to leave here, since back() on an empty vector is undefined.
    if (sym.empty()) return;
    sym.back().next = -1;
    struct Candidate {
        size_t rank;
        int32_t left, right;
        uint32_t len;  // both symbols' length when queued; a change means the pair is gone
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
    std::string_view text(mapped);
    auto span = [&](int32_t i) { return text.substr(sym[i].start, sym[i].len); };
    // Queues the pair that starts at l if it has a merge rank; a missing symbol or right neighbour
    // is ignored, so callers need not check.
    auto consider = [&](int32_t l) {
        if (l < 0 || sym[l].next < 0) return;
        int32_t r = sym[l].next;
        if (auto it = merge_rank_.find(merge_key(span(l), span(r))); it != merge_rank_.end())
            heap.push({it->second, l, r, sym[l].len + sym[r].len});
    };
    for (int32_t i = 0; i + 1 < static_cast<int32_t>(sym.size()); ++i) consider(i);
    while (!heap.empty()) {
        Candidate c = heap.top();
        heap.pop();
        Symbol& l = sym[c.left];
        // Merges do not remove outdated candidates from the heap, so they are dropped here: the
        // left symbol was absorbed, its neighbour changed, or one of the two has grown.
        if (l.len == 0 || l.next != c.right || l.len + sym[c.right].len != c.len) continue;
        Symbol& r = sym[c.right];
        // The left symbol absorbs the right one, whose length of 0 marks it as gone. With (b, c)
        // ranked before (a, bc) and (a, b), "abc" first joins b and c, then a and bc; the queued
        // (a, b) is dropped because a no longer has a neighbour.
        l.len += r.len;
        l.next = r.next;
        if (r.next >= 0) sym[r.next].prev = c.left;
        r.len = 0;
        // Only the pairs on either side of the merged symbol are new; other queued pairs remain
        // valid.
        consider(l.prev);
        consider(c.left);
    }
    // Symbol 0 is never absorbed, because a merge keeps its left side, so the walk can start
    // there. A symbol outside the vocabulary gives the unknown id, or nothing if there is none.
    for (int32_t i = 0; i >= 0; i = sym[i].next) {
        if (auto it = vocab_.find(std::string(span(i))); it != vocab_.end()) out.push_back(it->second);
        else if (unk_id_) out.push_back(*unk_id_);
    }
}

Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view text, bool /*add_special_tokens*/) const {
    // The byte-level post-processor adds no tokens, so add_special_tokens changes nothing here;
    // added tokens written in the text are recognised either way.
    std::vector<uint32_t> ids;
    auto encode_plain = [&](std::string_view segment) -> Status {
        if (segment.empty()) return {};
        std::string normalized(segment);
        // If ICU fails at any step, the segment goes on without normalisation.
        if (nfc_) {
            UErrorCode status = U_ZERO_ERROR;
            const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
            if (U_SUCCESS(status)) {
                icu::UnicodeString u = icu::UnicodeString::fromUTF8(
                    icu::StringPiece(segment.data(), static_cast<int32_t>(segment.size())));
                icu::UnicodeString n = nfc->normalize(u, status);
                if (U_SUCCESS(status)) {
                    // toUTF8String appends, so the original text has to be cleared first.
                    normalized.clear();
                    n.toUTF8String(normalized);
                }
            }
        }
        auto pieces = pre_tokenize(normalized);
        if (!pieces) return std::unexpected(pieces.error());
        for (const auto& p : *pieces) {
            std::string mapped;
            // Maps bytes, not characters: "é" is C3 A9 and becomes the two characters "Ã" and "©".
            for (unsigned char b : p) mapped += byte_table().to_mapped[b];
            bpe(mapped, ids);
        }
        return {};
    };
    // Text from start up to i is still to be encoded, while i looks for the next added token.
    size_t start = 0, i = 0;
    while (i < text.size()) {
        const Added* hit = nullptr;
        for (const auto& a : added_) {
            // Matches the text as written, before normalisation and splitting, so an added token
            // is never broken up.
            if (text.substr(i, a.content.size()) == a.content) {
                hit = &a;
                break;
            }
        }
        if (!hit) {
            ++i;
            continue;
        }
        // The plain text before the token must be encoded first to keep the ids in text order.
        if (auto ok = encode_plain(text.substr(start, i - start)); !ok) return std::unexpected(ok.error());
        ids.push_back(hit->id);
        i += hit->content.size();
        start = i;
    }
    if (auto ok = encode_plain(text.substr(start)); !ok) return std::unexpected(ok.error());
    return ids;
}

Result<std::string> Tokenizer::decode(const std::vector<uint32_t>& ids, bool skip_special_tokens) const {
    std::string out, pending;  // pending: byte-level characters not yet turned back into bytes
    auto flush = [&] {
        for (const auto& ch : utf8_chars(pending)) {
            auto it = byte_table().from_mapped.find(ch);
            // A character outside the byte table is passed through unchanged.
            out += it != byte_table().from_mapped.end() ? std::string(1, static_cast<char>(it->second)) : ch;
        }
        pending.clear();
    };
    for (uint32_t id : ids) {
        if (auto a = added_by_id_.find(id); a != added_by_id_.end()) {
            // Skipping without a flush leaves pending untouched, so the texts on either side of a
            // hidden token still join.
            if (skip_special_tokens && a->second->special) continue;
            // Added tokens hold literal text, not mapped bytes, so what is pending is converted
            // first and their content bypasses the table.
            flush();
            out += a->second->content;
            continue;
        }
        auto it = id_to_token_.find(id);
        if (it == id_to_token_.end()) continue;  // ids outside the vocabulary decode to nothing
        pending += it->second;
    }
    flush();
    // The repair waits until all bytes are joined, because one character may be spread over
    // several tokens: the three bytes of "€" can come from two ids.
    return lossy_utf8(out);
}

}  // namespace zavelo_ai_app::tokenizer
