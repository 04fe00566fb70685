// Python-compatible JSON text and repr of generic JSON values.
#include "kelvarin_bridge_tools/pyjson.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kelvarin_core/py_json.hpp"

namespace kelvarin_bridge_tools::pyjson {

namespace core_py = kelvarin_core::py_json;
using Members = Value::Members;
using Array = Value::Array;

namespace {

// Fixed notation for decimal exponents -5 to 15, otherwise an exponent without sign or padding.
std::string double_text(double d) {
    if (!std::isfinite(d)) return "null";
    return core_py::place_float_digits(d, -5, 15, false, false);
}

// Members in the order to write: insertion order, or a stable sort by key.
std::vector<const Members::value_type*> ordered(const Members& members, bool sort_keys) {
    std::vector<const Members::value_type*> order;
    order.reserve(members.size());
    for (const auto& m : members) order.push_back(&m);
    if (sort_keys)
        std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return order;
}

void write_json(std::string& out, const Value& value, bool sort_keys, std::string_view item_sep,
                std::string_view key_sep) {
    if (const auto* a = value.as_array()) {
        out.push_back('[');
        for (size_t i = 0; i < a->size(); ++i) {
            if (i) out += item_sep;
            write_json(out, (*a)[i], sort_keys, item_sep, key_sep);
        }
        out.push_back(']');
    } else if (const auto* o = value.as_object()) {
        out.push_back('{');
        bool first = true;
        for (const auto* m : ordered(*o, sort_keys)) {
            if (!first) out += item_sep;
            first = false;
            escape_json_into(out, m->first);
            out += key_sep;
            write_json(out, m->second, sort_keys, item_sep, key_sep);
        }
        out.push_back('}');
    } else if (const auto* s = value.as_string()) {
        escape_json_into(out, *s);
    } else if (value.is_null()) {
        out += "null";
    } else if (const auto* b = std::get_if<bool>(&value.variant())) {
        out += *b ? "true" : "false";
    } else {
        write_number(out, value);
    }
}

}  // namespace

void escape_json_into(std::string& out, std::string_view text) { core_py::write_string(text, out); }

void write_number(std::string& out, const Value& number) {
    const auto& v = number.variant();
    if (const auto* u = std::get_if<uint64_t>(&v)) out += std::to_string(*u);
    else if (const auto* i = std::get_if<int64_t>(&v)) out += std::to_string(*i);
    else if (const auto* d = std::get_if<double>(&v)) out += double_text(*d);
}

void write_compact(std::string& out, const Value& value) { write_json(out, value, false, ",", ":"); }

void write_dumps(std::string& out, const Value& value, bool sort_keys) {
    write_json(out, value, sort_keys, ", ", ": ");
}

void write_dumps_pretty(std::string& out, const Value& value, bool sort_keys, size_t indent, size_t depth) {
    const auto* a = value.as_array();
    const auto* o = value.as_object();
    if ((!a && !o) || (a && a->empty()) || (o && o->empty())) {
        write_dumps(out, value, sort_keys);
        return;
    }
    const std::string inner(indent * (depth + 1), ' ');
    out.push_back(a ? '[' : '{');
    bool first = true;
    auto line = [&] {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('\n');
        out += inner;
    };
    if (a) {
        for (const auto& e : *a) {
            line();
            write_dumps_pretty(out, e, sort_keys, indent, depth + 1);
        }
    } else {
        for (const auto* m : ordered(*o, sort_keys)) {
            line();
            escape_json_into(out, m->first);
            out += ": ";
            write_dumps_pretty(out, m->second, sort_keys, indent, depth + 1);
        }
    }
    out.push_back('\n');
    out += std::string(indent * depth, ' ');
    out.push_back(a ? ']' : '}');
}

std::string py_dumps(const Value& value, bool sort_keys, std::optional<size_t> indent) {
    std::string out;
    if (indent) write_dumps_pretty(out, value, sort_keys, *indent, 0);
    else write_dumps(out, value, sort_keys);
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
