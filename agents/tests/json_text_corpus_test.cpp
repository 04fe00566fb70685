// The platform's compact and pretty JSON text over the differential corpus's values.
#include <gtest/gtest.h>

#include "../../kelvarin-core/tests/support/json_corpus.hpp"
#include "kelvarin_agents/json_text.hpp"

namespace {

TEST(JsonTextCorpus, writers_answer_as_recorded) {
    kelvarin_test::json_corpus::check_dialect("agents.writers", [](std::string_view doc) {
        auto v = kelvarin_core::json::GenericJson::parse_keeping_duplicates(doc);
        if (!v) return std::string("-");
        namespace jt = kelvarin_kwp::jsontext;
        return jt::compact(*v) + "\n" + jt::pretty(*v) + "\n" + jt::compact(jt::collapse(*v));
    });
}

}  // namespace
