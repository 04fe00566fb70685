#pragma once
// The compiler's program verifier: the chain's verifier walk under the compiler's dialect, whose
// texts tell a program's author more precisely what is wrong (see kelvarin_core::tavro::Dialect).
#include "error.hpp"
#include "json.hpp"

namespace tavro_compiler::verify {

CResult<void> verify_program(const json::Value& program);

}  // namespace tavro_compiler::verify
