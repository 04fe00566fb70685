#include "verify.hpp"

#include "kelvarin_core/tavro/verify_program.hpp"

namespace tavro_compiler::verify {

CResult<void> verify_program(const json::Value& program) {
    using kelvarin_core::tavro::Dialect;
    if (auto r = kelvarin_core::tavro::verify_program(program, Dialect::Compiler); !r) return fail(r.error().message);
    return {};
}

}  // namespace tavro_compiler::verify
