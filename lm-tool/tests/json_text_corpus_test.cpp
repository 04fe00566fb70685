// The tool's sorted JSON text over the differential corpus's values.
#include <gtest/gtest.h>

#include "../../kelvarin-core/tests/support/json_corpus.hpp"
#include "zavelo_ai_app/json_text.hpp"

namespace {

TEST(JsonTextCorpus, writers_answer_as_recorded) {
    kelvarin_test::json_corpus::check_dialect("lm.writers", [](std::string_view doc) {
        auto v = kelvarin_core::json::GenericJson::parse_keeping_duplicates(doc);
        if (!v) return std::string("-");
        return zavelo_ai_app::json_compact(*v) + "\n" + zavelo_ai_app::json_pretty(*v);
    });
}

}  // namespace
