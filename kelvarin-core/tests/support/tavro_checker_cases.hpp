#pragma once
// Runs one code block through the bytecode checker in the standard test context: the state layout
// of tavro_programs.hpp, the parameters n: u64, to: address, ok: bool, and the event Paid.
#include <string>

#include "support/tavro_programs.hpp"

namespace tavro_fixture {

struct CheckCase {
    const char* what;
    const char* code;      // "@A" stands for a valid address, "@U" for one in upper case
    const char* expected;  // "ok" or the refusal
    int version = 3;
    bool view = false;
    const char* return_type = nullptr;
};

inline std::string expand(std::string text) {
    const std::string lower = "\"" + ADDR_A + "\"";
    const std::string upper = "\"kelv1" + std::string(40, 'A') + "\"";
    for (size_t at; (at = text.find("@A")) != std::string::npos;) text.replace(at, 2, lower);
    for (size_t at; (at = text.find("@U")) != std::string::npos;) text.replace(at, 2, upper);
    return text;
}

inline std::string check_verdict(const CheckCase& c,
                                 kelvarin_core::tavro::Dialect dialect = kelvarin_core::tavro::Dialect::Chain) {
    namespace tavro = kelvarin_core::tavro;
    static const tavro::TypeMap state = {{"count", tavro::ValueType::U64},
                                         {"flag", tavro::ValueType::Bool},
                                         {"keeper", tavro::ValueType::Address},
                                         {"vault", tavro::ValueType::Resource},
                                         {"reserve", tavro::ValueType::Resource}};
    static const tavro::TypeMap params = {
        {"n", tavro::ValueType::U64}, {"to", tavro::ValueType::Address}, {"ok", tavro::ValueType::Bool}};
    static const tavro::EventTable events = {
        {"Paid", {{"amount", tavro::ValueType::U64}, {"to", tavro::ValueType::Address}}}};
    const Json code = parse(expand(c.code));
    tavro::CheckContext ctx;
    ctx.code = &code;
    ctx.state_types = &state;
    ctx.params = &params;
    ctx.events = &events;
    ctx.view = c.view;
    ctx.version = c.version;
    ctx.dialect = dialect;
    if (c.return_type) ctx.return_type = tavro::value_type(c.return_type);
    auto r = tavro::check_code(ctx);
    return r ? std::string("ok") : r.error().message;
}

}  // namespace tavro_fixture
