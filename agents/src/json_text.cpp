/*
 * Converts parsed JSON values into typed data and words the errors for values that do not fit.
 * collect sorts the members of an object, or the elements of an array, into slots ordered like the
 * caller's name list; the read functions then convert single slots. Failures come back as message
 * text in the unexpected side of Read, built largely by describe and invalid_type. The slots point
 * into the source value, which must outlive them.
 */
#include "kelvarin_agents/json_text.hpp"

#include <algorithm>
#include <limits>

namespace kelvarin_kwp::jsontext {

std::string compact(const GenericJson& v) { return v.dump(); }

std::string pretty(const GenericJson& v) { return v.dump_pretty(); }

// Works from the leaves up, taking the value over so that children are moved. Arrays are changed
// in place, while objects are rebuilt through insert in their existing order, so insert decides
// what a repeated key becomes.
GenericJson collapse(GenericJson v) {
    if (auto* a = v.as_array_mut()) {
        for (auto& e : *a) e = collapse(std::move(e));
        return v;
    }
    if (auto* m = v.as_object_mut()) {
        GenericJson out = GenericJson::object();
        for (auto& [k, e] : *m) out.insert(k, collapse(std::move(e)));
        return out;
    }
    return v;
}

// std::visit needs an overload for each alternative of the variant, so a new alternative that none
// accepts stops the build. Arrays and objects are named by kind only, which keeps messages short.
std::string describe(const GenericJson& v) {
    struct Visit {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool b) const { return std::string("boolean `") + (b ? "true" : "false") + "`"; }
        std::string operator()(uint64_t u) const { return "integer `" + std::to_string(u) + "`"; }
        std::string operator()(int64_t i) const { return "integer `" + std::to_string(i) + "`"; }
        std::string operator()(double d) const {
            return "floating point `" + kelvarin_core::json::format_double(d) + "`";
        }
        // Dumping through GenericJson adds the quotes and escapes, so control characters do not
        // reach the message raw.
        std::string operator()(const std::string& s) const { return "string " + GenericJson(s).dump(); }
        std::string operator()(const GenericJson::Array&) const { return "sequence"; }
        std::string operator()(const GenericJson::Members&) const { return "map"; }
    };
    return std::visit(Visit{}, v.variant());
}

std::string invalid_type(const GenericJson& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// Lets callers write the indexes as a braced list. The span is valid only during this call, which
// suffices because collect does not keep it.
Read<Fields> collect(const GenericJson& v, std::span<const std::string_view> names, std::string_view struct_name,
                     std::initializer_list<size_t> required) {
    return collect(v, names, struct_name, std::span<const size_t>(required.begin(), required.size()));
}

Read<Fields> collect(const GenericJson& v, std::span<const std::string_view> names, std::string_view struct_name,
                     std::span<const size_t> required) {
    Fields f;
    f.at.assign(names.size(), nullptr);
    const std::string form =
        std::string(struct_name) + " with " + std::to_string(names.size()) + (names.size() == 1 ? " element" : " elements");
    if (const auto* a = v.as_array()) {
        f.from_array = true;
        f.array_len = a->size();
        // Must come before the copy below, since f.at has just names.size() slots. Seven elements
        // for a six-name struct give "invalid length 7, expected ... with 6 elements".
        if (a->size() > names.size())
            return std::unexpected("invalid length " + std::to_string(a->size()) + ", expected " + form);
        for (size_t i = 0; i < a->size(); ++i) f.at[i] = &(*a)[i];
        // Indexes in `required` must be below names.size(). A JSON null still fills its slot, so
        // only absent elements fail.
        for (size_t r : required)
            if (!f.at[r]) return std::unexpected("invalid length " + std::to_string(a->size()) + ", expected " + form);
        return f;
    }
    const auto* m = v.as_object();
    if (!m) return std::unexpected(invalid_type(v, struct_name));
    for (const auto& [k, e] : *m) {
        auto it = std::find(names.begin(), names.end(), k);
        if (it == names.end()) continue;  // unknown members are skipped, not kept
        size_t i = size_t(it - names.begin());
        // A filled slot means the name came up before. Repeats of unknown names never get this
        // far.
        if (f.at[i]) return std::unexpected("duplicate field `" + k + "`");
        f.at[i] = &e;
    }
    for (size_t r : required)
        if (!f.at[r]) return std::unexpected("missing field `" + std::string(names[r]) + "`");
    return f;
}

Read<std::string> read_string(const GenericJson& v) {
    if (const auto* s = v.as_string()) return *s;
    return std::unexpected(invalid_type(v, "a string"));
}

Read<uint64_t> read_u64(const GenericJson& v) {
    if (const auto* u = std::get_if<uint64_t>(&v.variant())) return *u;
    if (const auto* i = std::get_if<int64_t>(&v.variant())) {
        // A non-negative signed value is accepted, so the result does not depend on which integer
        // type holds the number. Floating point is refused, even when whole.
        if (*i >= 0) return uint64_t(*i);
        return std::unexpected("invalid value: integer `" + std::to_string(*i) + "`, expected u64");
    }
    return std::unexpected(invalid_type(v, "u64"));
}

Read<int64_t> read_i64(const GenericJson& v) {
    if (const auto* i = std::get_if<int64_t>(&v.variant())) return *i;
    if (const auto* u = std::get_if<uint64_t>(&v.variant())) {
        // 9223372036854775807 passes; one more would not fit int64_t and is reported as an invalid
        // value.
        if (*u <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(*u);
        return std::unexpected("invalid value: integer `" + std::to_string(*u) + "`, expected i64");
    }
    return std::unexpected(invalid_type(v, "i64"));
}

Read<bool> read_bool(const GenericJson& v) {
    if (const auto* b = std::get_if<bool>(&v.variant())) return *b;
    return std::unexpected(invalid_type(v, "a boolean"));
}

std::string unknown_variant(std::string_view got, std::span<const std::string_view> texts) {
    std::string out = "unknown variant `" + std::string(got) + "`, expected one of ";
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out.append(", ");
        out.append("`").append(texts[i]).append("`");
    }
    return out;
}

// Accepts "name" or an object of the form {"name": null} and returns the position in `texts`, so
// the caller's list must follow the order of its enum. An object with more members or a non-null
// value is a type error.
Read<size_t> read_variant(const GenericJson& v, std::span<const std::string_view> texts, std::string_view enum_name) {
    const std::string* name = v.as_string();
    if (!name) {
        const auto* m = v.as_object();
        if (m && m->size() == 1 && m->front().second.is_null()) name = &m->front().first;
    }
    if (!name) return std::unexpected(invalid_type(v, enum_name));
    auto it = std::find(texts.begin(), texts.end(), *name);
    if (it == texts.end()) return std::unexpected(unknown_variant(*name, texts));
    return size_t(it - texts.begin());
}

}  // namespace kelvarin_kwp::jsontext
