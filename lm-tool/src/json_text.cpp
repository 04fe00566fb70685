#include "zavelo_ai_app/json_text.hpp"

#include <algorithm>
#include <cmath>

namespace zavelo_ai_app {

using kelvarin_core::json::GenericJson;

namespace {

GenericJson sorted(const GenericJson& v) {
    if (const auto* a = v.as_array()) {
        GenericJson::Array out;
        for (const auto& e : *a) out.push_back(sorted(e));
        return GenericJson(std::move(out));
    }
    if (const auto* m = v.as_object()) {
        GenericJson::Members out;
        for (const auto& [k, e] : *m) out.emplace_back(k, sorted(e));
        std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        return GenericJson(std::move(out));
    }
    if (const auto* d = std::get_if<double>(&v.variant()); d && !std::isfinite(*d)) return GenericJson(nullptr);
    return v;
}

void write_pretty(const GenericJson& v, int depth, std::string& out) {
    std::string pad(static_cast<size_t>(depth + 1) * 2, ' '), close(static_cast<size_t>(depth) * 2, ' ');
    if (const auto* a = v.as_array(); a && !a->empty()) {
        out += "[\n";
        for (size_t i = 0; i < a->size(); ++i) {
            out += pad;
            write_pretty((*a)[i], depth + 1, out);
            out += i + 1 < a->size() ? ",\n" : "\n";
        }
        out += close + "]";
    } else if (const auto* m = v.as_object(); m && !m->empty()) {
        out += "{\n";
        for (size_t i = 0; i < m->size(); ++i) {
            out += pad;
            GenericJson(std::string((*m)[i].first)).write(out);
            out += ": ";
            write_pretty((*m)[i].second, depth + 1, out);
            out += i + 1 < m->size() ? ",\n" : "\n";
        }
        out += close + "}";
    } else {
        v.write(out);
    }
}

}  // namespace

std::string json_compact(const GenericJson& value) { return sorted(value).dump(); }

std::string json_pretty(const GenericJson& value) {
    std::string out;
    write_pretty(sorted(value), 0, out);
    return out;
}

double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

GenericJson json_number(double x) { return std::isfinite(x) ? GenericJson(x) : GenericJson(nullptr); }

}  // namespace zavelo_ai_app
