// Python-compatible JSON text and repr of generic JSON values.
#include "kelvarin_bridge_tools/pyjson.hpp"

#include <variant>

#include "kelvarin_core/py_json.hpp"

namespace kelvarin_bridge_tools::pyjson {

namespace core_py = kelvarin_core::py_json;

namespace {

// Fixed notation for decimal exponents -5 to 15, otherwise an exponent without sign or padding;
// non-finite numbers are written as null.
std::string finite_text(double d) { return core_py::place_float_digits(d, -5, 15, false, false); }

core_py::Layout layout(std::string_view item_sep, std::string_view key_sep, bool sort_keys,
                       std::optional<size_t> indent = std::nullopt) {
    return {.item_sep = item_sep, .key_sep = key_sep, .sort_keys = sort_keys, .indent = indent,
            .float_text = finite_text, .nonfinite_as_null = true};
}

}  // namespace

void escape_json_into(std::string& out, std::string_view text) { core_py::write_string(text, out); }

void write_number(std::string& out, const Value& number) {
    const auto& v = number.variant();
    if (std::holds_alternative<uint64_t>(v) || std::holds_alternative<int64_t>(v) || std::holds_alternative<double>(v))
        core_py::write_layout(number, out, layout(", ", ": ", false));
}

void write_compact(std::string& out, const Value& value) { core_py::write_layout(value, out, layout(",", ":", false)); }

void write_dumps(std::string& out, const Value& value, bool sort_keys) {
    core_py::write_layout(value, out, layout(", ", ": ", sort_keys));
}

void write_dumps_pretty(std::string& out, const Value& value, bool sort_keys, size_t indent, size_t depth) {
    core_py::write_layout(value, out, layout(", ", ": ", sort_keys, indent), depth);
}

std::string py_dumps(const Value& value, bool sort_keys, std::optional<size_t> indent) {
    std::string out;
    core_py::write_layout(value, out, layout(", ", ": ", sort_keys, indent));
    return out;
}

void repr_str_into(std::string& out, std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    static constexpr char HEX[] = "0123456789abcdef";
    auto hex_escape = [&](char prefix, char32_t c, int digits) {
        out.push_back('\\');
        out.push_back(prefix);
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(HEX[(c >> shift) & 0xF]);
    };
    out.push_back(quote);
    size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = core_py::next_code_point(text, pos);
        if (c == static_cast<char32_t>(quote)) {
            out.push_back('\\');
            out.push_back(quote);
        } else if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c >= 0x20 && c <= 0x7E) out.push_back(static_cast<char>(c));
        else if (c < 0x100) hex_escape('x', c, 2);
        else if (c < 0x10000) hex_escape('u', c, 4);
        else hex_escape('U', c, 8);
    }
    out.push_back(quote);
}

void write_repr(std::string& out, const Value& value) {
    if (const auto* a = value.as_array()) {
        out.push_back('[');
        for (size_t i = 0; i < a->size(); ++i) {
            if (i) out += ", ";
            write_repr(out, (*a)[i]);
        }
        out.push_back(']');
    } else if (const auto* o = value.as_object()) {
        out.push_back('{');
        for (size_t i = 0; i < o->size(); ++i) {
            if (i) out += ", ";
            repr_str_into(out, (*o)[i].first);
            out += ": ";
            write_repr(out, (*o)[i].second);
        }
        out.push_back('}');
    } else if (const auto* s = value.as_string()) {
        repr_str_into(out, *s);
    } else if (value.is_null()) {
        out += "None";
    } else if (const auto* b = std::get_if<bool>(&value.variant())) {
        out += *b ? "True" : "False";
    } else {
        write_number(out, value);
    }
}

std::string py_repr(const Value& value) {
    std::string out;
    write_repr(out, value);
    return out;
}

}  // namespace kelvarin_bridge_tools::pyjson
