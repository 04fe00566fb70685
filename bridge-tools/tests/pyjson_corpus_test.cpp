// The bridge's Python-compatible writers over the differential corpus's values.
#include <gtest/gtest.h>

#include <cstring>

#include "../../kelvarin-core/tests/support/json_corpus.hpp"
#include "kelvarin_bridge_tools/pretty.hpp"
#include "kelvarin_bridge_tools/pyjson.hpp"

namespace {

namespace py = kelvarin_bridge_tools::pyjson;
namespace corpus = kelvarin_test::json_corpus;

TEST(BridgePyJsonCorpus, writers_answer_as_recorded) {
    corpus::check_dialect("bridge.writers", [](std::string_view doc) {
        auto v = py::Value::parse(doc);
        if (!v) return std::string("-");
        std::string out;
        py::write_compact(out, *v);
        return out + "\n" + py::py_dumps(*v, true) + "\n" + py::py_dumps(*v, false, 2) + "\n" + py::py_repr(*v);
    });
}

TEST(BridgePyJsonCorpus, indented_text_answers_as_recorded) {
    corpus::check_dialect("bridge.pretty", [](std::string_view doc) {
        auto v = py::Value::parse_keeping_duplicates(doc);
        return v ? kelvarin_bridge_tools::pretty::pretty(*v) : std::string("-");
    });
}

TEST(BridgePyJsonCorpus, float_texts_answer_as_recorded) {
    corpus::check_dialect("bridge.floats", [](std::string_view doc) {
        const uint64_t bits = corpus::fnv1a(0xCBF29CE484222325ULL, doc);
        double spread;
        std::memcpy(&spread, &bits, 8);
        std::string out;
        for (double d : {spread, double(bits >> 11) / double(1ULL << 53) * std::pow(10.0, double(bits % 40) - 20.0)}) {
            py::write_number(out, py::Value(d));
            out += ';';
        }
        return out;
    });
}

}  // namespace
