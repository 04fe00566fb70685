/*
 * Turns an instruction in English or Japanese into a few facts and rejects planned actions that
 * contradict them. extract_facts gathers addresses, ZUQ amounts, method names and two keyword
 * flags. check_plan runs the steps through check_action, then looks for an instructed step that
 * the plan lacks. Both checks return nullopt when they have no objection, otherwise a finished
 * message. A fact list that came out empty constrains nothing. Addresses are matched in the
 * original text, everything else in the output of lowercase.
 */
#include "kelvarin_agents/intent.hpp"

#include <algorithm>

#include "kelvarin_core/utf8.hpp"

namespace kelvarin_kwp::intent {

namespace {

// Matched as substrings of lowercased text, so Latin entries must be lower case here; "pay" is
// also found in "payment".
constexpr std::string_view TRANSFER_WORDS[] = {"transfer", "send", "pay", "送金", "振込", "支払"};
constexpr std::string_view CALL_WORDS[] = {"call", "invoke", "呼び出", "実行して"};
// Each lead ends in a space because the name is read from the very next byte. extract_facts
// compares against the literal "call method " to spot the form that needs no trailing "method", so
// change both together.
constexpr std::string_view METHOD_LEADS[] = {"call the ", "call its ", "call method "};
constexpr std::string_view JA_METHOD = "メソッド";
constexpr std::string_view ADDRESS_PREFIX = "kelv1";
// Five prefix bytes plus 40 hex digits; extract_facts skips the prefix with a literal 5.
constexpr size_t ADDRESS_LEN = 45;

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool method_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '_'; }
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Decodes the character at `i` (valid UTF-8 assumed, else the byte itself); sets its length.
uint32_t decode(std::string_view s, size_t i, size_t& len) {
    auto b = [&](size_t k) { return uint32_t(uint8_t(s[i + k])); };
    uint32_t c = b(0);
    if (c < 0x80) return len = 1, c;
    // Bytes C3 89 give 3 << 6 | 9, which is 0xC9. The size test runs before b(1), so a cut-off
    // sequence is not read past the end.
    if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) return len = 2, (c & 0x1F) << 6 | (b(1) & 0x3F);
    if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) return len = 3, (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if ((c & 0xF8) == 0xF0 && i + 3 < s.size())
        return len = 4, (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    // Stray continuation bytes and cut-off sequences end here. The value lies outside Unicode, so
    // lowercase can recognise it and copy the single byte unchanged.
    return len = 1, 0xFFFFFFFF;
}

void encode(uint32_t c, std::string& out) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3F));
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Returns any code point outside the listed ranges unchanged, and lowercase relies on that
// equality to copy the original bytes. U+0130 is left to lowercase because its result needs two
// code points.
uint32_t lower_of(uint32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c < 0xC0) return c;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
    // Upper case is the even value of each pair here, so setting the low bit is enough: 0x100 and
    // 0x101 both give 0x101.
    if (c >= 0x100 && c <= 0x137 && c != 0x130) return c | 1;
    // In this stretch upper case is the odd value, so 0x139 becomes 0x13A while 0x13A stays.
    if (c >= 0x139 && c <= 0x148) return (c & 1) ? c + 1 : c;
    if (c >= 0x14A && c <= 0x177) return c | 1;
    if (c == 0x178) return 0xFF;
    if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c + 1 : c;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c >= 0x531 && c <= 0x556) return c + 48;
    if (c >= 0x1E00 && c <= 0x1E95) return c | 1;
    if (c >= 0x1EA0 && c <= 0x1EFF) return c | 1;
    if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
    // Letters whose lower case is plain ASCII or Latin-1: "CHEC\u212A" must read as "check".
    if (c == 0x212A) return 'k';
    if (c == 0x212B) return 0xE5;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    return c;
}

template <class T>
void push_unique(std::vector<T>& v, T x) {
    if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(std::move(x));
}

std::string list_text(const std::vector<int64_t>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
    return out + "]";
}
std::string list_text(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", \"" : "\"") + v[i] + "\"";
    return out + "]";
}

}  // namespace

// The result can differ in length from the input: three-byte U+212A shrinks to "k", two-byte
// U+0130 grows to three bytes. Offsets into it therefore do not fit the original text.
std::string lowercase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t len = 1;
        uint32_t c = decode(text, i, len);
        if (c == 0x130) {  // capital I with dot: i followed by a combining dot above
            out += "i\xCC\x87";
        } else if (c == 0xFFFFFFFF || lower_of(c) == c) {
            out.append(text.substr(i, len));
        } else {
            encode(lower_of(c), out);
        }
        i += len;
    }
    return out;
}

InstructionFacts extract_facts(std::string_view instruction) {
    InstructionFacts f;
    const std::string lower = lowercase(instruction);
    const std::string_view low = lower;

    // A match moves on by the full address length, a miss by one byte, so an address may start
    // anywhere in the text.
    for (size_t s = 0; s + ADDRESS_LEN <= instruction.size();) {
        std::string_view cand = instruction.substr(s, ADDRESS_LEN);
        if (cand.starts_with(ADDRESS_PREFIX) && std::all_of(cand.begin() + 5, cand.end(), lower_hex)) {
            push_unique(f.addresses, std::string(cand));
            s += ADDRESS_LEN;
        } else {
            ++s;
        }
    }

    // A digit run counts only with the unit beside it, on either side: "50 ZUQ" and "ZUQ 50" both
    // give 50, "step 3" gives nothing.
    for (size_t i = 0; i < low.size();) {
        if (!digit(low[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < low.size() && digit(low[j])) ++j;
        int64_t value = 0;
        for (size_t k = i; k < j; ++k) {
            // Tests before multiplying, since signed overflow is undefined. With value
            // 922337203685477580 the digit 7 still fits and gives INT64_MAX; for 8 the limit drops
            // to 922337203685477579 and the number is discarded.
            if (value > (INT64_MAX - (low[k] - '0')) / 10) {
                value = 0;  // too large for 64 bits
                break;
            }
            value = value * 10 + (low[k] - '0');
        }
        size_t after = j;
        while (after < low.size() && (low[after] == ' ' || low[after] == '\t')) ++after;
        bool marked = low.substr(after).starts_with("zuq");
        if (!marked) {
            // The text before the run, trailing white space removed, may end with the unit. Only the
            // white space right before the run is walked, so the scan stays linear.
            size_t before = i;
            for (bool stepped = true; stepped && before > 0;) {
                stepped = false;
                // Tries character widths of one to three bytes; requiring the length to equal k
                // means the white space found ends exactly at `before`.
                for (size_t k = 1; k <= 3 && k <= before; ++k)
                    if (kelvarin_core::utf8::space_at(low, before - k) == k) {
                        before -= k;
                        stepped = true;
                        break;
                    }
            }
            marked = low.substr(0, before).ends_with("zuq");
        }
        if (value > 0 && marked) push_unique(f.amounts, value);
        i = j;
    }

    for (std::string_view lead : METHOD_LEADS) {
        for (size_t at = low.find(lead); at != std::string_view::npos; at = low.find(lead, at + 1)) {
            size_t start = at + lead.size(), end = start;
            while (end < low.size() && method_char(low[end])) ++end;
            if (end == start) continue;
            // "call the mint method" yields mint, but "call the office" yields nothing, because
            // these leads also precede ordinary nouns.
            if (lead != "call method ") {
                // White space after the run, then "method".
                size_t skip = end;
                while (skip < low.size()) {
                    const size_t n = kelvarin_core::utf8::space_at(low, skip);
                    if (n == 0) break;
                    skip += n;
                }
                if (!low.substr(skip).starts_with("method")) continue;
            }
            push_unique(f.methods, std::string(low.substr(start, end - start)));
        }
    }
    if (size_t at = low.find(JA_METHOD); at != std::string_view::npos) {
        // Here the name stands before the word, so it is read backwards. Bytes of multi-byte
        // characters are not method_char, so the walk stops at preceding Japanese text.
        size_t start = at;
        while (start > 0 && method_char(low[start - 1])) --start;
        if (start < at) push_unique(f.methods, std::string(low.substr(start, at - start)));
    }

    for (std::string_view w : TRANSFER_WORDS) f.mentions_transfer = f.mentions_transfer || contains(low, w);
    for (std::string_view w : CALL_WORDS) f.mentions_call = f.mentions_call || contains(low, w);
    return f;
}

std::optional<std::string> check_action(const InstructionFacts& f, const model::PlannedAction& action) {
    const std::string head = "plan deviates from instruction: ";
    if (const auto* c = std::get_if<model::CallContract>(&action)) {
        if (!f.addresses.empty() && std::find(f.addresses.begin(), f.addresses.end(), c->contract) == f.addresses.end())
            return head + "contract target " + c->contract +
                   " is not an address named in the instruction; substitution is prohibited";
        // f.methods holds lowercased names, so the planned name is lowercased too; the message
        // keeps its planned spelling.
        if (!f.methods.empty() && std::find(f.methods.begin(), f.methods.end(), lowercase(c->method)) == f.methods.end())
            return head + "method '" + c->method + "' is not the instructed method(s) " + list_text(f.methods) +
                   "; substitution is prohibited";
    }
    if (const auto* t = std::get_if<model::Transfer>(&action)) {
        // Any listed amount will do: with 50 and 80 instructed, a transfer of 80 passes and one of
        // 60 is refused.
        if (!f.amounts.empty() && std::find(f.amounts.begin(), f.amounts.end(), t->amount) == f.amounts.end())
            return head + "transfer amount " + std::to_string(t->amount) + " does not match the instructed amount(s) " +
                   list_text(f.amounts) + "; substitution is prohibited \u2014 refuse the instruction instead";
        if (!f.addresses.empty() &&
            std::find(f.addresses.begin(), f.addresses.end(), t->recipient) == f.addresses.end())
            return head + "transfer recipient " + t->recipient +
                   " is not an address named in the instruction; substitution is prohibited";
    }
    return std::nullopt;
}

std::optional<std::string> check_plan(const InstructionFacts& f, const model::Plan& plan) {
    for (const auto& s : plan.steps)
        if (auto d = check_action(f, s)) return d;
    // The argument serves only as a type tag; its value is never read.
    auto has = [&](auto tag) {
        return std::any_of(plan.steps.begin(), plan.steps.end(),
                           [](const auto& s) { return std::holds_alternative<decltype(tag)>(s); });
    };
    // Needs both a transfer word and an amount, so "is the balance above 50 ZUQ" demands no
    // transfer. An empty plan passes the loop above and is caught here.
    if (f.mentions_transfer && !f.amounts.empty() && !has(model::Transfer{}))
        return "plan deviates from instruction: the instructed transfer of " + list_text(f.amounts) +
               " ZUQ is missing from the plan; silently dropping or downgrading an instruction is prohibited \u2014 "
               "refuse it explicitly";
    if (f.mentions_call && !f.methods.empty() && !has(model::CallContract{}))
        return "plan deviates from instruction: the instructed contract call (" + list_text(f.methods) +
               ") is missing from the plan; silently dropping it is prohibited \u2014 refuse it explicitly";
    return std::nullopt;
}

}  // namespace kelvarin_kwp::intent
