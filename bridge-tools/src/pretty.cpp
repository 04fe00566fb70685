#include "kelvarin_bridge_tools/pretty.hpp"

#include <cstdio>

namespace kelvarin_bridge_tools::pretty {

namespace {

using kelvarin_core::json::GenericJson;

void escape(std::string& out, const std::string& s) {
    out.push_back('"');
    for (char ch : s) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(ch) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(ch));
                    out += buf;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void indent(std::string& out, size_t depth) { out.append(depth * 2, ' '); }

}  // namespace

void write_pretty(std::string& out, const GenericJson& value, size_t depth) {
    if (const auto* members = value.as_object()) {
        if (members->empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        for (size_t i = 0; i < members->size(); ++i) {
            indent(out, depth + 1);
            escape(out, (*members)[i].first);
            out += ": ";
            write_pretty(out, (*members)[i].second, depth + 1);
            out += i + 1 < members->size() ? ",\n" : "\n";
        }
        indent(out, depth);
        out.push_back('}');
    } else if (const auto* items = value.as_array()) {
        if (items->empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (size_t i = 0; i < items->size(); ++i) {
            indent(out, depth + 1);
            write_pretty(out, (*items)[i], depth + 1);
            out += i + 1 < items->size() ? ",\n" : "\n";
        }
        indent(out, depth);
        out.push_back(']');
    } else if (const auto* s = value.as_string()) {
        escape(out, *s);
    } else {
        value.write(out);
    }
}

std::string pretty(const GenericJson& value) {
    std::string out;
    write_pretty(out, value);
    return out;
}

}  // namespace kelvarin_bridge_tools::pretty
