// The POST body reader over the differential corpus.
#include <gtest/gtest.h>

#include "../../kelvarin-core/tests/support/json_corpus.hpp"
#include "kelvarin_dashboard/strict_json.hpp"

namespace {

TEST(StrictJsonCorpus, body_reader_answers_as_recorded) {
    kelvarin_test::json_corpus::check_dialect("dashboard.strict", [](std::string_view doc) {
        auto v = kelvarin_dashboard::parse_strict_json(doc);
        if (!v) return "err " + v.error();
        return "ok " + v->dump();
    });
}

}  // namespace
