/*
 * Builds a GGUF file image in memory, fills quantised tensors with random blocks and decodes
 * single elements of them. random_blocks and element must agree on the block layout: 256 elements
 * take 144 bytes for type 12 and 210 bytes for the other quantised type. half_bits writes the
 * scales that half_value reads back. Numbers are copied in host byte order, which gives GGUF's
 * little-endian form on a little-endian machine.
 */
#include "support/gguf_writer.hpp"

#include <cmath>
#include <cstring>

namespace tiny {

namespace {
void put(std::string& out, const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }
template <class T>
void put(std::string& out, T v) { put(out, &v, sizeof v); }
// GGUF strings carry a 64-bit byte length and no terminator.
void put_str(std::string& out, const std::string& s) {
    put<uint64_t>(out, s.size());
    out += s;
}
// Exponent 0 means a subnormal, without the implicit 1024. For 0x3C00 the exponent is 15 and the
// mantissa 0, giving 1024 * 2^-10 = 1.
double half_value(uint16_t h) {
    int exp = (h >> 10) & 31, mant = h & 1023;
    double v = exp == 0 ? std::ldexp(mant, -24) : std::ldexp(1024 + mant, exp - 25);
    return (h & 0x8000) ? -v : v;
}
}  // namespace

uint16_t half_bits(float v) {
    // Exact for the values the tests use (normal numbers with at most 11 significant bits).
    if (v == 0) return 0;
    uint16_t sign = v < 0 ? 0x8000 : 0;
    int e;
    double m = std::frexp(std::fabs(v), &e);  // [0.5, 1)
    // frexp returns a fraction in [0.5, 1), so the exponent drops by one before the bias of 15 is
    // added. For 1.5: m = 0.75, e = 1, exp = 15, mant = 512, result 0x3E00.
    int exp = e - 1 + 15;
    int mant = static_cast<int>(std::lround((m * 2 - 1) * 1024));
    return static_cast<uint16_t>(sign | (exp << 10) | mant);
}

std::string gguf_bytes(const std::vector<GgufKv>& kvs, const std::vector<GgufTensor>& tensors) {
    std::string out;
    put<uint32_t>(out, 0x46554747);
    put<uint32_t>(out, 3);
    put<uint64_t>(out, tensors.size());
    put<uint64_t>(out, kvs.size());
    for (const auto& kv : kvs) {
        put_str(out, kv.key);
        put<uint32_t>(out, kv.type);
        switch (kv.type) {
            case 4: put<uint32_t>(out, static_cast<uint32_t>(kv.u)); break;
            case 5: put<int32_t>(out, static_cast<int32_t>(kv.u)); break;
            case 6: put<float>(out, static_cast<float>(kv.f)); break;
            case 7: put<uint8_t>(out, kv.u != 0); break;
            case 8: put_str(out, kv.s); break;
            case 10: put<uint64_t>(out, kv.u); break;
            case 9:
                // An empty array is written as an i32 array of length 0.
                if (!kv.strings.empty()) {
                    put<uint32_t>(out, 8);
                    put<uint64_t>(out, kv.strings.size());
                    for (const auto& e : kv.strings) put_str(out, e);
                } else {
                    put<uint32_t>(out, 5);
                    put<uint64_t>(out, kv.ints.size());
                    for (int32_t e : kv.ints) put<int32_t>(out, e);
                }
                break;
        }
    }
    uint64_t offset = 0;
    for (const auto& t : tensors) {
        put_str(out, t.name);
        put<uint32_t>(out, static_cast<uint32_t>(t.dims.size()));
        for (auto d : t.dims) put<uint64_t>(out, d);
        put<uint32_t>(out, t.type);
        put<uint64_t>(out, offset);
        // Offsets count from the start of the data section and round up to 32, so 100 bytes
        // advance it by 128. The padding after each tensor below must follow the same rule.
        offset += (t.data.size() + 31) / 32 * 32;
    }
    while (out.size() % 32) out += '\0';
    for (const auto& t : tensors) {
        put(out, t.data.data(), t.data.size());
        while (out.size() % 32) out += '\0';
    }
    return out;
}

std::vector<uint8_t> random_blocks(uint32_t type, size_t count, std::mt19937_64& rng) {
    std::vector<uint8_t> out;
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t b = 0; b < count / 256; ++b) {
        if (type == 12) {
            // Only the two half-float scales are fixed; any random byte is valid in the packed
            // fields. The largest product is 63 * 15 * 0.0005, about 0.47.
            uint16_t d = half_bits(0.0005f), dmin = half_bits(0.00025f);
            out.push_back(static_cast<uint8_t>(d & 255));
            out.push_back(static_cast<uint8_t>(d >> 8));
            out.push_back(static_cast<uint8_t>(dmin & 255));
            out.push_back(static_cast<uint8_t>(dmin >> 8));
            // 12 bytes of packed 6-bit scales and minimums, then 128 bytes holding two 4-bit
            // values each.
            for (int i = 0; i < 12 + 128; ++i) out.push_back(static_cast<uint8_t>(byte(rng)));
        } else {
            // 128 bytes of low nibbles, 64 of high bit pairs and 16 signed scales; the half-float
            // scale comes last in this layout.
            for (int i = 0; i < 208; ++i) out.push_back(static_cast<uint8_t>(byte(rng)));
            uint16_t d = half_bits(0.0001f);
            out.push_back(static_cast<uint8_t>(d & 255));
            out.push_back(static_cast<uint8_t>(d >> 8));
        }
    }
    return out;
}

double element(uint32_t type, const std::vector<uint8_t>& data, size_t i) {
    size_t e = i % 256;
    if (type == 0) {
        float f;
        std::memcpy(&f, data.data() + 4 * i, 4);
        return f;
    }
    if (type == 12) {
        const uint8_t* x = data.data() + (i / 256) * 144;
        double d = half_value(static_cast<uint16_t>(x[0] | x[1] << 8));
        double dmin = half_value(static_cast<uint16_t>(x[2] | x[3] << 8));
        const uint8_t* sc = x + 4;
        // For i = 300: e = 44, group 0, high 1, l = 12, sub 1, so the value is the upper nibble of
        // x[28] in the second block.
        size_t group = e / 64, high = (e % 64) / 32, l = e % 32, sub = group * 2 + high;
        uint8_t q = x[16 + group * 32 + l];
        int nib = high ? q >> 4 : q & 15;
        int scale, min;
        // Sub-blocks 0 to 3 use the low six bits of their bytes. Later ones split the number: sub
        // 5 takes its scale from the low nibble of sc[9] plus the top bits of sc[1], and its
        // minimum from the high nibble plus the top bits of sc[5].
        if (sub < 4) {
            scale = sc[sub] & 63;
            min = sc[sub + 4] & 63;
        } else {
            scale = (sc[sub + 4] & 15) | ((sc[sub - 4] >> 6) << 4);
            min = (sc[sub + 4] >> 4) | ((sc[sub] >> 6) << 4);
        }
        return d * scale * nib - dmin * min;
    }
    const uint8_t* x = data.data() + (i / 256) * 210;
    // For e = 200: n = 1, quarter 2, l = 8, so the low bits are the upper nibble of x[72], the
    // high bits come from x[168] and the scale from x[204].
    size_t n = e / 128, r = e % 128, quarter = r / 32, l = r % 32;
    uint8_t lo_byte = x[n * 64 + l + (quarter & 1) * 32];
    int lo = quarter < 2 ? lo_byte & 15 : lo_byte >> 4;
    int hi = (x[128 + n * 32 + l] >> (2 * quarter)) & 3;
    // Six bits give 0 to 63, shifted to -32 to 31.
    int q = (lo | hi << 4) - 32;
    int scale = static_cast<int8_t>(x[192 + n * 8 + l / 16 + 2 * quarter]);
    double d = half_value(static_cast<uint16_t>(x[208] | x[209] << 8));
    return d * scale * q;
}

}  // namespace tiny
