// The gateway's own JSON reader and writer over the differential corpus. The gateway keeps a reader
// of its own, apart from the chain library; its answers are recorded with the others' so that a
// change to either side shows.
#include <gtest/gtest.h>

#include "../../kelvarin-core/tests/support/json_corpus.hpp"
#include "zavelo_public_proxy/pyjson.hpp"

namespace {

namespace pj = zavelo_public_proxy::pyjson;

std::string answer(std::string_view doc, bool strict) {
    auto r = pj::parse(doc, strict);
    if (!r.ok()) return r.failure == pj::ParseFailure::TooDeep ? "err too deep" : "err malformed";
    return "ok " + pj::dumps(*r.value) + "\n" + pj::py_repr_value(*r.value);
}

TEST(GatewayJsonCorpus, strict_reader_answers_as_recorded) {
    kelvarin_test::json_corpus::check_dialect("gateway.strict", [](std::string_view d) { return answer(d, true); });
}

TEST(GatewayJsonCorpus, lenient_reader_answers_as_recorded) {
    kelvarin_test::json_corpus::check_dialect("gateway.lenient", [](std::string_view d) { return answer(d, false); });
}

}  // namespace
