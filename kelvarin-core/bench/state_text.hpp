#pragma once
// A state document of about 1 MB: 18,000 address keys in two maps, the text the JSON benchmarks read.
#include <string>

namespace kelvarin_bench {

inline std::string make_state_text() {
    std::string t = "{\"balances\":{";
    for (int i = 0; i < 12000; ++i) {
        if (i) t += ',';
        t += "\"kelv1" + std::to_string(1000000000 + i) + "00000000000000000000000000000\":" + std::to_string(i * 7919);
    }
    t += "},\"nonces\":{";
    for (int i = 0; i < 6000; ++i) {
        if (i) t += ',';
        t += "\"kelv1" + std::to_string(1000000000 + i) + "00000000000000000000000000000\":" + std::to_string(i);
    }
    t += "},\"fee_pool\":12345,\"note\":\"caf\\u00e9\"}";
    return t;
}

}  // namespace kelvarin_bench
