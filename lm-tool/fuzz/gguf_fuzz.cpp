// GGUF model files as downloaded from anywhere: the header, metadata and tensor table reader, and
// the model built from what it accepts. Reading and building never crash or allocate without
// bound.
#include <cstdint>
#include <string_view>

#include "zavelo_ai_app/gguf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto content = zavelo_ai_app::gguf::read_content(bytes);
    if (!content) return 0;
    (void)zavelo_ai_app::QuantQwen3::build(*content, bytes);
    return 0;
}
