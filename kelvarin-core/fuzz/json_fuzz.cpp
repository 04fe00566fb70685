// The chain's JSON readers on arbitrary text: the strict reader and the generic one never crash,
// and whatever the strict reader accepts, its canonical text reads back as the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvarin_core/generic_json.hpp"
#include "kelvarin_core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using kelvarin_core::json::Json;
    if (auto v = Json::parse(text)) {
        auto again = Json::parse(v->canonical());
        if (!again || !(*again == *v)) std::abort();
    }
    (void)kelvarin_core::json::GenericJson::parse(text);
    (void)kelvarin_core::json::GenericJson::parse_keeping_duplicates(text);
    return 0;
}
