#pragma once
// Builds GGUF files for tests, with K-quant blocks and an element-by-element dequantiser
// written independently of the tool's block loops.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tiny {

struct GgufTensor {
    std::string name;
    std::vector<uint64_t> dims;  // dims[0] is the row length
    uint32_t type;               // 0 F32, 12 Q4_K, 14 Q6_K
    std::vector<uint8_t> data;
};

struct GgufKv {
    std::string key;
    uint32_t type;  // 4 u32, 5 i32, 6 f32, 7 bool, 8 string, 10 u64, 9 array (of strings or i32)
    uint64_t u = 0;
    double f = 0;
    std::string s;
    std::vector<std::string> strings;  // an array of strings when type is 9 and this is not empty
    std::vector<int32_t> ints;         // otherwise an array of i32
};

std::string gguf_bytes(const std::vector<GgufKv>& kvs, const std::vector<GgufTensor>& tensors);

uint16_t half_bits(float v);
// Random blocks of the type with small scales; `count` elements (a multiple of 256).
std::vector<uint8_t> random_blocks(uint32_t type, size_t count, std::mt19937_64& rng);
// Element i of a quantised buffer, decoded from the format's bit layout one element at a time.
double element(uint32_t type, const std::vector<uint8_t>& data, size_t i);

}  // namespace tiny
