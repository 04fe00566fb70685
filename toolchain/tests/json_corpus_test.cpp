// The compiler's JSON reader over the differential corpus.
#include <gtest/gtest.h>

#include "../../kelvarin-core/tests/support/json_corpus.hpp"
#include "json.hpp"

namespace {

TEST(ToolchainJsonCorpus, reader_answers_as_recorded) {
    kelvarin_test::json_corpus::check_dialect("toolchain", [](std::string_view doc) {
        auto v = tavro_compiler::json::parse(doc);
        if (!v) return "err " + v.error();
        return "ok " + v->canonical();
    });
}

}  // namespace
