// The tavro compiler's front end on arbitrary source text: lexing, parsing, checking and
// assembling never crash; what compiles passes the verifier the compiler runs on its output.
#include <cstdint>
#include <string_view>

#include "compiler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    auto compiler = tavro_compiler::compiler::Compiler::create(source);
    if (!compiler) return 0;
    (void)compiler->compile();
    return 0;
}
