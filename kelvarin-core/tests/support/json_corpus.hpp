#pragma once
// The differential corpus of the JSON readers: hand-picked malformed and edge documents plus
// generated valid documents and their mutations, the same on every machine. Each reader test
// maps every document to one result text (verdict, value or exact error) and compares digests
// of those texts, taken over fixed chunks, with the recorded ones in tests/data/json_corpus.golden.
//
// KELVARIN_JSON_CORPUS_RECORD=1 rewrites the lines of the dialects a run checks (only after a
// reader's behaviour was meant to change); KELVARIN_JSON_CORPUS_DUMP=<dir> writes every result
// text to <dir>/<dialect>.txt, to diff two builds when a digest differs.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin_test::json_corpus {

inline constexpr size_t GENERATED = 12000;
inline constexpr size_t CHUNK = 200;

class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return size_t(next() % n); }
    bool one_in(size_t n) { return below(n) == 0; }

private:
    uint64_t s_;
};

// Malformed and boundary documents every reader must answer as before.
inline std::vector<std::string> edge_cases() {
    std::vector<std::string> v = {
        "", " ", "\n\t\r ", "\xEF\xBB\xBF{}", "{}", "[]", "{} ", " []\n", "{}{}", "[] x", "null", "true", "false",
        "nul", "tru", "fals", "nulll", "True", "None", "NaN", "-NaN", "Infinity", "-Infinity", "inf", "nan",
        "0", "-0", "00", "01", "-01", "0.", ".5", "-.5", "1.", "1.e5", "1e", "1e+", "1e-", "1E5", "1e5", "-1e-5",
        "0.0", "-0.0", "1.5", "-", "--1", "+1", "0x10", "1_000", "0e0", "0E+0", "1e400", "-1e400", "1e-400",
        "-1e-400", "1e308", "1.7976931348623157e308", "1.7976931348623159e308", "4.9e-324", "2.4e-324",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        "9223372036854775807", "9223372036854775808", "170141183460469231731687303715884105727",
        "170141183460469231731687303715884105728", "-170141183460469231731687303715884105728",
        "-170141183460469231731687303715884105729", "340282366920938463463374607431768211456",
        "123456789012345678901234567890123456789012345678901234567890",
        "[1,]", "[,1]", "[1 2]", "[1,,2]", "[", "]", "[[]", "[]]", "{\"a\":1,}", "{,}", "{\"a\"}", "{\"a\":}",
        "{\"a\" 1}", "{a:1}", "{'a':1}", "{1:1}", "{null:1}", "{[1]:2}", "{{}:2}", "{\"a\":1 \"b\":2}",
        "{\"a\":1,\"a\":2}", "{\"a\":1,\"b\":2,\"a\":3}", "{\"\":1,\"\":1}", "{\"a\":{\"b\":1,\"b\":2}}",
        "\"", "\"abc", "\"\\", "\"\\\"", "\"\\x\"", "\"\\u\"", "\"\\u12\"", "\"\\u12", "\"\\u12G4\"", "\"\\uGGGG\"",
        "\"\\u0000\"", "\"\\u001f\"", "\"\\u0041\"", "\"\\u00e9\"", "\"\\uFFFF\"", "\"\\ud83d\\ude00\"",
        "\"\\uD83D\\uDE00\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"\\ud83dx\"", "\"\\ud83d\\\"",
        "\"\\ud83d\\ud83d\"", "\"\\ud83d\\u12\"", "\"\\ud83d\\uzzzz\"", "\"\\udbff\\udfff\"", "\"\\ud800\\udc00\"",
        "\"\\/\\b\\f\\n\\r\\t\\\\\\\"\"", "\"a\tb\"", "\"a\nb\"", "\"\x01\"", "\"\x1f\"", "\"\x7f\"",
        "\"caf\xC3\xA9\"", "\"\xE2\x82\xAC\"", "\"\xF0\x9F\x98\x80\"", "\"\xC3\"", "\"\xC0\x80\"", "\"\xC1\xBF\"",
        "\"\xE0\x80\x80\"", "\"\xED\xA0\x80\"", "\"\xED\xBF\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"",
        "\"\xFF\"", "\"\x80\"", "\xC3\xA9", "[\"\xFE\"]", "{\"\xC3\xA9\":1}", "{\"\xFF\":1}",
        "[1e5]", "[1.0]", "[-0]", "[-0.0]", "{\"a\":1.5}", "{\"a\":-0}", "[01]", "[00]", "{\"a\":01}", "[1]x",
        "[true false]", "[truex]", "[nulL]", "[-]", "[-a]", "[1e]", "[\"a\":1]", "{\"a\":1]", "[1}", "{\"a\":[}",
        "[Infinity]", "[NaN]", "[-Infinity]", "{\"a\":NaN}", "[I]", "[N]", "\x00", "[\x00]", "[1]\x00",
        "\"\\u00\"", "\"\\", "\"\\u", "\"\\ud83d\\u", "\"\\ud83d\\", "\"\\ud83d\\ude0", " \"x\" ", "\t[\n1\r,\n2\t]\n",
        "[\f]", "[\v]", "[\xC2\xA0]", "{\"a\":1}\n\n", "{\"\\u0000\":1}", "{\"a\\u0000b\":1}",
    };
    // Nesting around every reader's bound.
    for (size_t depth : {47, 48, 49, 50, 126, 127, 128, 129, 255, 256, 257, 258, 399, 400, 401, 499, 500, 501, 502, 600}) {
        v.push_back(std::string(depth, '[') + std::string(depth, ']'));
        v.push_back(std::string(depth, '['));
        std::string obj;
        for (size_t i = 0; i < depth; ++i) obj += "{\"k\":";
        obj += "1";
        obj += std::string(depth, '}');
        v.push_back(obj);
        v.push_back(std::string(depth - 1, '[') + "{\"a\":1}" + std::string(depth - 1, ']'));
    }
    // Long strings and many values around the node's limits.
    v.push_back("\"" + std::string(2000000, 'a') + "\"");
    v.push_back("\"" + std::string(2000001, 'a') + "\"");
    v.push_back("\"" + std::string(1999999, 'a') + "\\u00e9\"");
    v.push_back("\"" + std::string(1999998, 'a') + "\\n\"");
    {
        std::string many = "[";
        for (int i = 0; i < 100000; ++i) many += i ? ",0" : "0";
        v.push_back(many + "]");
        v.push_back(many + ",0]");
    }
    return v;
}

// Writes a random number text: integers of every width, fractions, exponents, -0.
inline std::string gen_number(Rng& r) {
    std::string s;
    if (r.one_in(3)) s += '-';
    switch (r.below(8)) {
        case 0: s += std::to_string(r.below(10)); break;
        case 1: s += std::to_string(r.next() >> r.below(64)); break;
        case 2: s += std::to_string(r.next()); break;
        case 3: {  // wider than 64 bits
            s += std::to_string(1 + r.below(9));
            size_t n = 18 + r.below(24);
            for (size_t i = 0; i < n; ++i) s += char('0' + r.below(10));
            break;
        }
        case 4: s += std::to_string(r.below(100000)) + "." + std::to_string(r.below(100000)); break;
        case 5: {
            s += std::to_string(r.below(1000));
            if (r.one_in(2)) s += "." + std::to_string(r.below(1000));
            s += r.one_in(2) ? 'e' : 'E';
            if (r.one_in(2)) s += r.one_in(2) ? '+' : '-';
            s += std::to_string(r.below(r.one_in(4) ? 400 : 30));
            break;
        }
        case 6: {  // a random double's shortest text
            double d;
            uint64_t bits = r.next();
            std::memcpy(&d, &bits, 8);
            if (!std::isfinite(d)) d = 1.0 / 3.0;
            char buf[64];
            auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d));
            s.append(buf, res.ptr);
            break;
        }
        default: s += "0"; break;
    }
    return s;
}

inline std::string gen_string(Rng& r) {
    static const char* const PIECES[] = {"a",      "key",    "kelv1",  " ",      "\\\"",   "\\\\",   "\\/",
                                         "\\b",    "\\f",    "\\n",    "\\r",    "\\t",    "\\u0041", "\\u00e9",
                                         "\\u0000", "\\u001F", "\\u2028", "\\uFFFF", "\\ud83d\\ude00", "\xC3\xA9",
                                         "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE4\xB8\xAD", "'",   "\x7F",   "~"};
    std::string s = "\"";
    size_t n = r.below(6);
    for (size_t i = 0; i < n; ++i) s += PIECES[r.below(std::size(PIECES))];
    return s + "\"";
}

inline std::string gen_ws(Rng& r) {
    static const char* const WS[] = {"", "", "", " ", "\n", "\t", "\r\n", "  "};
    return WS[r.below(std::size(WS))];
}

inline std::string gen_value(Rng& r, int depth) {
    size_t kind = r.below(depth > 6 ? 6 : 9);
    switch (kind) {
        case 0: return "null";
        case 1: return r.one_in(2) ? "true" : "false";
        case 2:
        case 3: return gen_number(r);
        case 4:
        case 5: return gen_string(r);
        case 6: {
            std::string s = "[" + gen_ws(r);
            size_t n = r.below(5);
            for (size_t i = 0; i < n; ++i) s += (i ? "," + gen_ws(r) : "") + gen_value(r, depth + 1) + gen_ws(r);
            return s + "]";
        }
        default: {
            std::string s = "{" + gen_ws(r);
            size_t n = r.below(5);
            for (size_t i = 0; i < n; ++i) {
                // Few distinct keys, so repeats are common.
                std::string key = r.one_in(3) ? "\"k" + std::to_string(r.below(3)) + "\"" : gen_string(r);
                s += (i ? "," + gen_ws(r) : "") + key + gen_ws(r) + ":" + gen_ws(r) + gen_value(r, depth + 1);
            }
            return s + gen_ws(r) + "}";
        }
    }
}

// One random damage: a byte dropped, doubled, replaced by a token, or the text cut short.
inline std::string mutate(Rng& r, std::string s) {
    static const char* const TOKENS[] = {",", ":", "[", "]", "{", "}", "\"", "\\", "-", ".", "e", "0", "1", " ",
                                         "\x01", "\x80", "\xC3", "\xFF", "\\u", "\\ud83d", "tru", "nul", "NaN"};
    if (s.empty()) return TOKENS[r.below(std::size(TOKENS))];
    size_t at = r.below(s.size());
    switch (r.below(4)) {
        case 0: s.erase(at, 1); break;
        case 1: s.insert(at, 1, s[at]); break;
        case 2: s.replace(at, 1, TOKENS[r.below(std::size(TOKENS))]); break;
        default: s.resize(at); break;
    }
    return s;
}

// The whole corpus: edge cases first, then GENERATED documents, about a third of them damaged.
inline const std::vector<std::string>& documents() {
    static const std::vector<std::string> docs = [] {
        std::vector<std::string> v = edge_cases();
        Rng r(0x4B454C56u);
        for (size_t i = 0; i < GENERATED; ++i) {
            std::string d = gen_ws(r) + gen_value(r, 0) + gen_ws(r);
            if (r.below(3) == 0) {
                d = mutate(r, std::move(d));
                if (r.one_in(3)) d = mutate(r, std::move(d));
            }
            v.push_back(std::move(d));
        }
        return v;
    }();
    return docs;
}

// Number texts for the readers of settings and options: every text of up to three characters
// from a small alphabet, the bounds of each width, and random longer texts.
inline const std::vector<std::string>& number_texts() {
    static const std::vector<std::string> texts = [] {
        static const char* const A[] = {"0", "1", "9", "+", "-", ".", "e", "E", "i", "n", "f", "a", "t", "y", "N", "I", "x", " "};
        std::vector<std::string> v = {"", "inf", "infinity", "nan", "-inf", "+Infinity", "-NaN", "NAN", "+nan", "infinit",
                                      "1e400", "-1e400", "1e-400", "-1e-400", "1" + std::string(400, '0') + "e-1",
                                      "0." + std::string(400, '0') + "1e400", "4.9e-324", "2e-324", "1e-320",
                                      "1.7976931348623157e308", "1.7976931348623159e308", "0x1p1", "1.e5", ".5", "5.",
                                      "-0", "+0", "-0.0", "00", "0065535", "65535", "65536", "+65535", "-1",
                                      "18446744073709551615", "18446744073709551616", "+18446744073709551615",
                                      "99999999999999999999999", "9223372036854775807", "9223372036854775808",
                                      "-9223372036854775808", "-9223372036854775809", "-99999999999999999999",
                                      "1_0", " 1", "1 ", "1e5", "1E+05", "1e-5", "١", "1\x00"};
        for (const char* a : A) {
            v.push_back(a);
            for (const char* b : A) {
                v.push_back(std::string(a) + b);
                for (const char* c : A) v.push_back(std::string(a) + b + c);
            }
        }
        static const char* const B[] = {"0", "1", "5", "9", "9", "9", "+", "-", ".", "e", "E", "n", "i", "f"};
        Rng r(0x4E554D42u);
        for (int k = 0; k < 6000; ++k) {
            std::string s;
            size_t n = 4 + r.below(24);
            for (size_t i = 0; i < n; ++i) s += B[r.below(std::size(B))];
            v.push_back(std::move(s));
        }
        // Well-formed numbers of every shape, most of them in range.
        for (int k = 0; k < 4000; ++k) {
            std::string s = r.one_in(3) ? (r.one_in(2) ? "-" : "+") : "";
            s += std::to_string(r.next() >> r.below(64));
            if (r.one_in(2)) s += "." + std::to_string(r.below(1000000));
            if (r.one_in(3)) s += (r.one_in(2) ? "e" : "E") + std::string(r.one_in(2) ? "-" : "") + std::to_string(r.below(330));
            v.push_back(std::move(s));
        }
        return v;
    }();
    return texts;
}

// A double as its bits, so that the sign of zeros and NaNs shows.
inline std::string bits_text(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(b));
    return buf;
}

inline uint64_t fnv1a(uint64_t h, std::string_view s) {
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001B3ULL;
    }
    return h;
}

inline std::string golden_path() { return std::string(KELVARIN_SOURCE_DIR) + "/kelvarin-core/tests/data/json_corpus.golden"; }

// Golden lines "<dialect> <chunk> <digest>", keyed by "<dialect> <chunk>".
inline std::map<std::string, std::string> read_golden() {
    std::map<std::string, std::string> out;
    std::ifstream in(golden_path());
    std::string dialect, chunk, digest;
    while (in >> dialect >> chunk >> digest) out[dialect + " " + chunk] = digest;
    return out;
}

// Runs `result` over the corpus under the name `dialect` and compares the chunk digests with the
// recorded ones; a differing chunk is reported by its documents' range.
inline void check_dialect(const std::string& dialect, const std::function<std::string(std::string_view)>& result,
                          const std::vector<std::string>& docs = documents()) {
    std::vector<std::string> digests;
    std::ofstream dump;
    if (const char* dir = std::getenv("KELVARIN_JSON_CORPUS_DUMP")) dump.open(std::string(dir) + "/" + dialect + ".txt");
    uint64_t h = 0xCBF29CE484222325ULL;
    for (size_t i = 0; i < docs.size(); ++i) {
        const std::string res = result(docs[i]);
        h = fnv1a(h, res);
        h = fnv1a(h, std::string_view("\x00", 1));
        if (dump.is_open()) dump << i << '\t' << res << '\n';
        if ((i + 1) % CHUNK == 0 || i + 1 == docs.size()) {
            char buf[17];
            std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
            digests.emplace_back(buf);
            h = 0xCBF29CE484222325ULL;
        }
    }
    if (std::getenv("KELVARIN_JSON_CORPUS_RECORD")) {
        auto golden = read_golden();
        for (auto it = golden.begin(); it != golden.end();)
            it = it->first.starts_with(dialect + " ") ? golden.erase(it) : std::next(it);
        for (size_t c = 0; c < digests.size(); ++c) golden[dialect + " " + std::to_string(c)] = digests[c];
        std::ofstream out(golden_path());
        for (const auto& [k, d] : golden) out << k << ' ' << d << '\n';
        return;
    }
    const auto golden = read_golden();
    size_t differing = 0;
    for (size_t c = 0; c < digests.size(); ++c) {
        auto it = golden.find(dialect + " " + std::to_string(c));
        ASSERT_NE(it, golden.end()) << "no recorded digest for " << dialect << " chunk " << c;
        if (it->second != digests[c]) {
            ++differing;
            ADD_FAILURE() << dialect << ": documents " << c * CHUNK << ".." << (c + 1) * CHUNK - 1
                          << " answer differently than recorded";
        }
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(golden.count(dialect + " " + std::to_string(digests.size())), 0u) << "the corpus shrank";
}

}  // namespace kelvarin_test::json_corpus
