// tokenizer.json files as downloaded from anywhere: reading never crashes, and a tokenizer that
// was read encodes and decodes a fixed mixed-script text without crashing.
#include <cstdint>
#include <string_view>

#include "zavelo_ai_app/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto tok = zavelo_ai_app::tokenizer::Tokenizer::from_json(text);
    if (!tok) return 0;
    auto ids = tok->encode("Hello, w\xc3\xb6rld! 123 \xe4\xbd\xa0\xe5\xa5\xbd <|im_start|>", true);
    if (ids) (void)tok->decode(*ids, false);
    (void)tok->decode({0, 1, 2, 3, 100000, 4294967295u}, true);
    return 0;
}
