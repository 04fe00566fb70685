// Dot products read from packed blocks: equal to widening the row first up to the rounding of the
// activations to 8 bits, and the same bits on the AVX2 path and the portable one, so a machine
// without AVX2 picks the same tokens.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "qdot.hpp"
#include "support/gguf_writer.hpp"
#include "zavelo_ai_app/gguf.hpp"
#include "zavelo_ai_app/tensor.hpp"

using namespace zavelo_ai_app;

namespace {
std::vector<uint8_t> q8_0_blocks(size_t count, std::mt19937_64& rng) {
    std::vector<uint8_t> out;
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t b = 0; b < count / 32; ++b) {
        uint16_t d = tiny::half_bits(0.01f);
        out.push_back(static_cast<uint8_t>(d & 255));
        out.push_back(static_cast<uint8_t>(d >> 8));
        for (int i = 0; i < 32; ++i) out.push_back(static_cast<uint8_t>(byte(rng)));
    }
    return out;
}
}  // namespace

TEST(QuantisedDot, MatchesWideningAndIsTheSameOnEveryPath) {
    std::mt19937_64 rng(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    // Activations: plain, with an all-zero block and one large value per block (most values
    // round to 0 or +-1 then), and Q8_0 rows whose length leaves blocks after the last 8.
    struct Case { uint32_t type; size_t cols; std::vector<uint8_t> row; bool skewed; };
    std::vector<Case> cases = {{12, 1024, tiny::random_blocks(12, 1024, rng), false}, {14, 1024, tiny::random_blocks(14, 1024, rng), false},
                               {8, 1024, q8_0_blocks(1024, rng), false},  {12, 512, tiny::random_blocks(12, 512, rng), true},
                               {14, 512, tiny::random_blocks(14, 512, rng), true}, {8, 352, q8_0_blocks(352, rng), true},
                               {8, 96, std::vector<uint8_t>(3 * 34, 0x80), true}};  // weights of -128 (scales 0x8080)
    for (const auto& c : cases) {
        size_t cols = c.cols;
        std::vector<float> x(cols);
        for (size_t i = 0; i < cols; ++i) x[i] = !c.skewed ? normal(rng) : i < 32 ? 0.0f : i % 32 == 5 ? -40.0f : normal(rng);
        qdot::Activation act;
        qdot::prepare(x.data(), cols, act);
        auto wide = gguf::dequantize(c.type, c.row.data(), cols).value();
        double expect = 0;
        for (size_t i = 0; i < cols; ++i) expect += static_cast<double>(wide[i]) * x[i];
        qdot::use_portable_kernels(false);
        float fast = qdot::dot(c.type, c.row.data(), act, x.data(), cols);
        qdot::use_portable_kernels(true);
        float portable = qdot::dot(c.type, c.row.data(), act, x.data(), cols);
        qdot::use_portable_kernels(false);
        EXPECT_EQ(fast, portable) << "type " << c.type << " cols " << cols << (qdot::using_avx2() ? " (AVX2)" : " (no AVX2 here)");
        // Each activation is off by at most half its block's step after rounding to 8 bits; the
        // float arithmetic adds little beyond that.
        double scale = 0, rounding = 0;
        for (size_t i = 0; i < cols; ++i) {
            scale += std::abs(static_cast<double>(wide[i]) * x[i]);
            rounding += std::abs(static_cast<double>(wide[i])) * act.scale[i / 32] / 2;
        }
        EXPECT_NEAR(fast, expect, rounding + 1e-5 * scale) << "type " << c.type << " cols " << cols;
        std::vector<float> widened(cols);
        qdot::widen(c.type, c.row.data(), widened.data(), cols);
        EXPECT_EQ(widened, wide);
        qdot::use_portable_kernels(true);
        float f_portable = qdot::dot_f32(widened.data(), x.data(), cols);
        qdot::use_portable_kernels(false);
        EXPECT_EQ(qdot::dot_f32(widened.data(), x.data(), cols), f_portable);
    }
}

TEST(HalfFloats, EveryBitPatternWidensExactly) {
    for (uint32_t h = 0; h < 65536; ++h) {
        uint32_t exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
        float want = exp == 0    ? std::ldexp(static_cast<float>(mant), -24)
                     : exp == 31 ? (mant ? NAN : INFINITY)
                                 : std::ldexp(static_cast<float>(mant | 0x400), static_cast<int>(exp) - 25);
        if (h & 0x8000) want = -want;
        float got = tensor::f16_to_f32(static_cast<uint16_t>(h));
        if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << h;
        else EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want)) << h;
    }
}
