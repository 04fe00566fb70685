#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/gguf_writer.hpp"
#include "support/tiny_gguf.hpp"
#include "support/tiny_tokenizer.hpp"
#include "zavelo_ai_app/gguf.hpp"

using namespace zavelo_ai_app;

TEST(Dequantize, HandMadeQ4KBlock) {
    std::vector<uint8_t> block(144, 0);
    auto d = tiny::half_bits(1.0f), dmin = tiny::half_bits(0.5f);
    block[0] = d & 255, block[1] = d >> 8, block[2] = dmin & 255, block[3] = dmin >> 8;
    uint8_t* sc = block.data() + 4;
    sc[0] = 2;            // sub-block 0: scale 2
    sc[4] = 1;            //              min 1
    sc[1] = 0xC0 | 4;     // sub-block 1: scale 4; top bits feed sub-block 5's scale
    sc[5] = 0x40;         // sub-block 1: min 0; top bits feed sub-block 5's min
    sc[9] = 0x21;         // sub-block 5: scale 1 | 3<<4 = 49, min 2 | 1<<4 = 18
    uint8_t* qs = block.data() + 16;
    qs[0] = 0x73;   // element 0: low nibble 3; element 32: high nibble 7
    qs[64] = 0xA0;  // element 160: high nibble 10
    auto v = gguf::dequantize(12, block.data(), 256);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)[0], 2 * 3 - 0.5f * 1);
    EXPECT_EQ((*v)[32], 4 * 7);
    EXPECT_EQ((*v)[160], 49 * 10 - 0.5f * 18);
    EXPECT_EQ((*v)[1], -0.5f);  // nibble 0 leaves only the min
}

TEST(Dequantize, HandMadeQ6KBlock) {
    std::vector<uint8_t> block(210, 0);
    auto d = tiny::half_bits(0.5f);
    block[208] = d & 255, block[209] = d >> 8;
    block[0] = 5;            // element 0: low 4 bits 5
    block[32] = 0x10;        // element 96: high nibble 1
    block[128] = 2;          // element 0: bits 4-5 = 2; element 96: bits 6-7 = 0
    block[192] = 3;          // scale of elements 0..15
    block[192 + 6] = static_cast<uint8_t>(-2);  // scale of elements 96..111
    auto v = gguf::dequantize(14, block.data(), 256);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)[0], 0.5f * 3 * ((5 | 2 << 4) - 32));
    EXPECT_EQ((*v)[96], 0.5f * -2 * (1 - 32));
}

TEST(Dequantize, RandomBlocksMatchElementDecoder) {
    std::mt19937_64 rng(5);
    for (uint32_t type : {12u, 14u}) {
        auto data = tiny::random_blocks(type, 1024, rng);
        auto v = gguf::dequantize(type, data.data(), 1024);
        ASSERT_TRUE(v);
        for (size_t i = 0; i < 1024; ++i) ASSERT_FLOAT_EQ((*v)[i], static_cast<float>(tiny::element(type, data, i))) << type << " " << i;
    }
    EXPECT_FALSE(gguf::dequantize(99, nullptr, 0));
    EXPECT_FALSE(gguf::dequantize(12, nullptr, 100));
}

namespace {
struct GgufFixture : ::testing::Test {
    void SetUp() override {
        dir = tiny::make_scratch_dir("gguf");
        path = dir + "/model.gguf";
        weights = tiny::write_gguf_model(path, 11, 4, tiny::kEndOfText);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir, path;
    tiny::Weights weights;
};
}  // namespace

TEST_F(GgufFixture, ForwardMatchesReferenceAndCacheSteps) {
    auto loaded = load_gguf(path);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->eos, tiny::kEndOfText);
    std::vector<uint32_t> ids = {3, 77, 200, 5, 301, 42};
    auto ref = tiny::reference_logits(weights, ids, {}, 0, 0);
    auto full = loaded->model.forward(ids, 0);
    ASSERT_TRUE(full) << full.error().message;
    ASSERT_EQ(full->size(), 304u);
    // A single position meets the packed weights with its activations rounded to 8 bits (a scale
    // per 32 elements), as llama.cpp does (with one scale per 256 elements for K-quant weights,
    // which lands as far from the float64 logits on these models). Here only the output
    // projection sees one position (about 1% of 1 + |logit| here); the rest widens the weights
    // for the six positions.
    for (size_t v = 0; v < 304; ++v) ASSERT_NEAR((*full)[v], ref.back()[v], 2.5e-2 * (1 + std::abs(ref.back()[v]))) << v;

    // Feeding the same ids one step at a time through the cache gives every position's logits;
    // every projection rounds its activations then (about 2% here, at most 3.2% over 24 models).
    auto stepwise = load_gguf(path);
    for (size_t i = 0; i < ids.size(); ++i) {
        auto row = stepwise->model.forward({ids[i]}, i);
        ASSERT_TRUE(row);
        for (size_t v = 0; v < 304; ++v) ASSERT_NEAR((*row)[v], ref[i][v], 5e-2 * (1 + std::abs(ref[i][v])));
    }
    EXPECT_FALSE(stepwise->model.forward({1}, 0));  // offset behind the cache
    EXPECT_FALSE(stepwise->model.forward({304}, ids.size()));
}

TEST_F(GgufFixture, EndOfSequenceKeyTypes) {
    struct Case { uint32_t type; uint64_t value; uint32_t eos; };
    const Case cases[] = {{4, 7, 7}, {5, 0xffffffffu, 0xffffffffu}, {10, 7, kGgufDefaultEos}, {0, 0, kGgufDefaultEos},
                          {6, 7, kGgufDefaultEos}};
    for (const auto& c : cases) {
        std::string p = dir + "/eos.gguf";
        tiny::write_gguf_model(p, 1, c.type, c.value);
        auto loaded = load_gguf(p);
        ASSERT_TRUE(loaded) << loaded.error().message;
        EXPECT_EQ(loaded->eos, c.eos) << c.type;
    }
}

TEST_F(GgufFixture, BadFilesFailCleanly) {
    auto missing = load_gguf(dir + "/none.gguf");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().causes.at(0).find("No such file"), std::string::npos);
    std::ofstream(dir + "/bad.gguf") << "NOTGGUF-----------";
    EXPECT_FALSE(load_gguf(dir + "/bad.gguf"));
    // Every truncation of a valid file is refused without reading past the end.
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (size_t cut : {size_t{10}, size_t{100}, size_t{600}, bytes.size() / 2, bytes.size() - 1}) {
        std::ofstream(dir + "/cut.gguf", std::ios::binary) << bytes.substr(0, cut);
        EXPECT_FALSE(load_gguf(dir + "/cut.gguf")) << cut;
    }
}

TEST_F(GgufFixture, FreshGenerationIsGreedyAndStateless) {
    auto tok = tokenizer::Tokenizer::from_json(tiny::tokenizer_json()).value();
    auto first = gguf_generate_fresh(path, tok, "ZAVELO is the chain", 6);
    ASSERT_TRUE(first) << first.error().message;
    auto ids = tok.encode("ZAVELO is the chain", false).value();
    EXPECT_EQ(first->prompt_tokens, ids.size());
    // The same greedy ids by hand through the model.
    auto loaded = load_gguf(path).value();
    std::vector<uint32_t> generated;
    auto logits = loaded.model.forward(ids, 0).value();
    size_t offset = ids.size();
    for (int step = 0; step < 6; ++step) {
        uint32_t next = static_cast<uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        generated.push_back(next);
        if (next == tiny::kEndOfText) break;
        logits = loaded.model.forward({next}, offset++).value();
    }
    EXPECT_EQ(first->generated_tokens, generated.size());
    EXPECT_EQ(first->text, tok.decode(generated, true).value());
    auto again = gguf_generate_fresh(path, tok, "ZAVELO is the chain", 6);
    EXPECT_EQ(again->text, first->text);
    auto none = gguf_generate_fresh(path, tok, "ZAVELO is the chain", 0);
    EXPECT_EQ(none->generated_tokens, 0u);
    EXPECT_EQ(none->text, "");

    // A model whose end-of-sequence id is its first choice stops after one id and shows no text of it.
    tiny::write_gguf_model(dir + "/eos.gguf", 11, 4, generated[0]);
    auto stop = gguf_generate_fresh(dir + "/eos.gguf", tok, "ZAVELO is the chain", 6);
    EXPECT_EQ(stop->generated_tokens, 1u);
}
