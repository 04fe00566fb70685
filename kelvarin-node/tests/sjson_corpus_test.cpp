// The node's strict reader over the differential corpus, under each set of limits.
#include <gtest/gtest.h>

#include "../../kelvarin-core/tests/support/json_corpus.hpp"
#include "kelvarin_node/sjson.hpp"

namespace {

namespace sjson = kelvarin_node::sjson;
namespace corpus = kelvarin_test::json_corpus;

std::string answer(std::string_view doc, const sjson::JsonLimits& limits) {
    auto v = sjson::parse_strict(doc, limits);
    if (!v) return "err " + v.error();
    return "ok " + v->canonical();
}

TEST(SjsonCorpus, network_limits_answer_as_recorded) {
    corpus::check_dialect("node.network", [](std::string_view d) { return answer(d, sjson::NETWORK_LIMITS); });
}

TEST(SjsonCorpus, file_limits_answer_as_recorded) {
    corpus::check_dialect("node.file", [](std::string_view d) { return answer(d, sjson::FILE_LIMITS); });
}

// Small limits, so that the generated documents cross each of them.
TEST(SjsonCorpus, small_limits_answer_as_recorded) {
    corpus::check_dialect("node.small", [](std::string_view d) { return answer(d, sjson::JsonLimits{12, 3, 6}); });
}

}  // namespace
