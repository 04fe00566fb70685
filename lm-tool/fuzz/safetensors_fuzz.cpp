// safetensors files as downloaded from anywhere: the JSON header and the tensor table never crash
// the reader.
#include <cstdint>
#include <string_view>

#include "zavelo_ai_app/safetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)zavelo_ai_app::safetensors::File::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
