#include "kelvarin_agents/convert.hpp"

namespace kelvarin_kwp::convert {

using kelvarin_core::json::i128;

error::Result<Json> to_core(const GenericJson& v) {
    const auto& var = v.variant();
    if (v.is_null()) return Json();
    if (const auto* b = std::get_if<bool>(&var)) return Json(*b);
    if (const auto* u = std::get_if<uint64_t>(&var)) return Json(i128(*u));
    if (const auto* i = std::get_if<int64_t>(&var)) return Json(i128(*i));
    if (const auto* d = std::get_if<double>(&var))
        return error::fail(error::KwpError::invalid(std::string(E_NON_INTEGER) + kelvarin_core::json::format_double(*d)));
    if (const auto* s = v.as_string()) return Json(*s);
    if (const auto* a = v.as_array()) {
        kelvarin_core::json::List out;
        out.reserve(a->size());
        for (const auto& e : *a) {
            auto c = to_core(e);
            if (!c) return c;
            out.push_back(std::move(*c));
        }
        return Json(std::move(out));
    }
    kelvarin_core::json::Object out;
    for (const auto& [k, e] : *v.as_object()) {
        auto c = to_core(e);
        if (!c) return c;
        out.insert_or_assign(k, std::move(*c));
    }
    return Json(std::move(out));
}

GenericJson to_generic(const Json& v) {
    if (v.is_null()) return GenericJson();
    if (const auto* b = v.as_bool()) return GenericJson(*b);
    if (const auto* i = v.as_int()) {
        if (*i >= 0 && *i <= i128(INT64_MAX)) return GenericJson(uint64_t(*i));
        if (*i < 0 && *i >= i128(INT64_MIN)) return GenericJson(int64_t(*i));
        // Wider than 64 bits: decimal text keeps the value exact.
        bool neg = *i < 0;
        unsigned __int128 mag = neg ? (unsigned __int128)(-(*i + 1)) + 1 : (unsigned __int128)*i;
        std::string digits;
        while (mag > 0) {
            digits.insert(digits.begin(), char('0' + int(mag % 10)));
            mag /= 10;
        }
        return GenericJson((neg ? "-" : "") + digits);
    }
    if (const auto* s = v.as_str()) return GenericJson(*s);
    if (const auto* l = v.as_list()) {
        GenericJson::Array out;
        out.reserve(l->size());
        for (const auto& e : *l) out.push_back(to_generic(e));
        return GenericJson(std::move(out));
    }
    GenericJson out = GenericJson::object();
    for (const auto& [k, e] : *v.as_object()) out.as_object_mut()->emplace_back(k, to_generic(e));
    return out;
}

Json core_obj(std::vector<std::pair<std::string, Json>> pairs) {
    kelvarin_core::json::Object out;
    for (auto& [k, v] : pairs) out.insert_or_assign(std::move(k), std::move(v));
    return Json(std::move(out));
}

}  // namespace kelvarin_kwp::convert
