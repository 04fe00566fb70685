// The chain library's JSON readers and writers over the differential corpus: every verdict,
// error text and written text stays as recorded.
#include <gtest/gtest.h>

#include <cstring>

#include "kelvarin_core/generic_json.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_core/py_json.hpp"
#include "support/json_corpus.hpp"

namespace {

using kelvarin_core::json::GenericJson;
using kelvarin_core::json::Json;
namespace corpus = kelvarin_test::json_corpus;

TEST(JsonCorpus, generic_reader_and_writers_answer_as_recorded) {
    corpus::check_dialect("core.generic", [](std::string_view doc) {
        auto v = GenericJson::parse(doc);
        if (!v) return "err " + v.error();
        return "ok " + v->dump() + "\n" + kelvarin_core::py_json::dumps(*v);
    });
}

TEST(JsonCorpus, reader_keeping_duplicates_answers_as_recorded) {
    corpus::check_dialect("core.generic_dups", [](std::string_view doc) {
        auto v = GenericJson::parse_keeping_duplicates(doc);
        if (!v) return "err " + v.error();
        return "ok " + v->dump();
    });
}

TEST(JsonCorpus, chain_value_reader_answers_as_recorded) {
    corpus::check_dialect("core.chain", [](std::string_view doc) {
        auto v = Json::parse(doc);
        if (!v) return "err " + v.error().message;
        auto g = v->to_generic();
        return "ok " + v->canonical() + "\n" + (g ? g->dump() : "err " + g.error().message);
    });
}

// Float texts of doubles spread over the whole bit range, and of the corpus's own numbers.
TEST(JsonCorpus, float_texts_answer_as_recorded) {
    corpus::check_dialect("core.floats", [](std::string_view doc) {
        uint64_t bits = corpus::fnv1a(0xCBF29CE484222325ULL, doc);
        double spread;
        std::memcpy(&spread, &bits, 8);
        std::string out;
        for (double d : {spread, double(bits >> 11) / double(1ULL << 53) * std::pow(10.0, double(bits % 40) - 20.0),
                         std::strtod(std::string(doc).c_str(), nullptr)}) {
            out += kelvarin_core::json::format_double(d) + " " + kelvarin_core::py_json::python_float_repr(d) + " " +
                   kelvarin_core::py_json::place_float_digits(d, -6, 20, false) + ";";
        }
        return out;
    });
}

}  // namespace
