// The chain's program verifier on arbitrary JSON documents, in both of its dialects: a program
// comes from a transaction, so any document must be refused or accepted without a crash.
#include <cstdint>
#include <string_view>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/tavro/verify_program.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto program = kelvarin_core::json::Json::parse(text);
    if (!program) return 0;
    (void)kelvarin_core::tavro::verify_program(*program, kelvarin_core::tavro::Dialect::Chain);
    (void)kelvarin_core::tavro::verify_program(*program, kelvarin_core::tavro::Dialect::Compiler);
    return 0;
}
