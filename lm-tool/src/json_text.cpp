/*
 * Renders JSON values as text with object keys sorted at every depth, so values that differ only
 * in key order print alike; the helpers below prepare numbers for such output.
 */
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
        // The sort is stable, so members that share a key keep their relative order.
        std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        return GenericJson(std::move(out));
    }
    // JSON has no form for NaN or infinity, so they become null.
    if (const auto* d = std::get_if<double>(&v.variant()); d && !std::isfinite(*d)) return GenericJson(nullptr);
    return v;
}

}  // namespace

std::string json_compact(const GenericJson& value) { return sorted(value).dump(); }

std::string json_pretty(const GenericJson& value) { return sorted(value).dump_pretty(); }

double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

GenericJson json_number(double x) { return std::isfinite(x) ? GenericJson(x) : GenericJson(nullptr); }

}  // namespace zavelo_ai_app
