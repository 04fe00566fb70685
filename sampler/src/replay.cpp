// Replay: re-checks a stored sample series byte for byte without contacting the host.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sampler/evaluate.hpp"
#include "sampler/sampler.hpp"

namespace zavelo_stability_sampler {

namespace {

std::optional<std::string> read_whole(const std::string& path, std::string& error) {
    errno = 0;
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = std::strerror(errno ? errno : ENOENT);
        return std::nullopt;
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    if (f.bad()) {
        error = std::strerror(errno ? errno : EIO);
        return std::nullopt;
    }
    return ss.str();
}

// Lines split at "\n" (a "\r" before it dropped), blank ones left out, kept ones untrimmed.
std::vector<std::string> line_list(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t\n\r\f\v") != std::string::npos) lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

Value base_of(const Value& v) {
    if (!v.is_object()) return v;
    Value base = Value::object();
    for (const auto& [k, val] : *v.as_object())
        if (k != "label" && k != "sampled_at_local" && k != "anomalies") base.insert(k, val);
    return base;
}

}  // namespace

int replay_main(const std::vector<std::string>& args) {
    const std::string samples_path = *option_value(args, "--replay");
    const auto anomalies_path = option_value(args, "--anomalies");
    std::string error;
    auto text = read_whole(samples_path, error);
    if (!text) {
        std::fprintf(stderr, "REPLAY cannot read %s: %s\n", samples_path.c_str(), error.c_str());
        return 1;
    }
    const auto lines = line_list(*text);
    const size_t n = lines.size();
    size_t roundtrip = 0, evaluated = 0, failures = 0;
    std::vector<std::string> expected;
    std::optional<Value> prev_base;
    for (size_t i = 0; i < n; ++i) {
        const size_t k = i + 1;
        auto parsed = Value::parse(lines[i]);
        if (!parsed) {
            std::fprintf(stderr, "REPLAY line %zu: JSON parse failed: %s\n", k, parsed.error().c_str());
            ++failures;
            continue;
        }
        const Value& v = *parsed;
        if (pydump::dumps(v) == lines[i]) {
            ++roundtrip;
        } else {
            std::fprintf(stderr, "REPLAY line %zu: round-trip mismatch\n", k);
            ++failures;
        }
        Value base = base_of(v);
        auto recomputed = evaluate::evaluate(base, prev_base ? &*prev_base : nullptr);
        const Value* stored_ptr = v.is_object() ? v.get("anomalies") : nullptr;
        const Value stored = stored_ptr ? *stored_ptr : Value(nullptr);
        const std::string computed_text = pydump::dumps(Value(Value::Array(recomputed)));
        const std::string stored_text = pydump::dumps(stored);
        if (computed_text == stored_text) {
            ++evaluated;
        } else {
            std::fprintf(stderr, "REPLAY line %zu: evaluate mismatch\n  recorded: %s\n  computed: %s\n", k,
                         stored_text.c_str(), computed_text.c_str());
            ++failures;
        }
        const Value* label = v.is_object() ? v.get("label") : nullptr;
        const std::string label_text = label && label->as_string() ? *label->as_string() : kDefaultLabel;
        std::printf("%s\n", summary_line(label_text, base, recomputed).c_str());
        if (const auto* arr = stored.as_array())
            for (const auto& a : *arr) expected.push_back(anomaly_line(v, a));
        prev_base = std::move(base);
    }
    std::string suffix;
    if (anomalies_path) {
        auto atext = read_whole(*anomalies_path, error);
        if (!atext) {
            std::fprintf(stderr, "REPLAY cannot read %s: %s\n", anomalies_path->c_str(), error.c_str());
            ++failures;
        } else {
            const auto actual = line_list(*atext);
            if (actual == expected) {
                suffix = ", anomalies.jsonl lines " + std::to_string(actual.size()) + "/" +
                         std::to_string(actual.size()) + " match";
            } else {
                std::fprintf(stderr, "REPLAY anomalies file mismatch: actual %zu lines vs expected %zu\n",
                             actual.size(), expected.size());
                for (size_t i = 0; i < actual.size() && i < expected.size(); ++i) {
                    if (actual[i] != expected[i]) {
                        std::fprintf(stderr, "  first difference at line %zu:\n    actual:   %s\n    expected: %s\n",
                                     i + 1, actual[i].c_str(), expected[i].c_str());
                        break;
                    }
                }
                ++failures;
            }
        }
    }
    // Like every other REPLAY message the final count goes to standard error, so standard
    // output holds the summary lines alone.
    std::fflush(stdout);
    std::fprintf(stderr, "REPLAY roundtrip %zu/%zu lines, evaluate %zu/%zu samples%s\n", roundtrip, n, evaluated, n,
                 suffix.c_str());
    std::fflush(stderr);
    return failures == 0 ? 0 : 1;
}

}  // namespace zavelo_stability_sampler
