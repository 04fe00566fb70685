// Random corruptions of the binary and JSON inputs the tool reads from disk: every reader must
// answer with a value or an error, never crash or read out of bounds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/tiny_gguf.hpp"
#include "support/tiny_model.hpp"
#include "support/tiny_tokenizer.hpp"
#include "kelvarin_core/store/atomic_file.hpp"
#include "zavelo_ai_app/gguf.hpp"
#include "zavelo_ai_app/rag.hpp"
#include "zavelo_ai_app/safetensors.hpp"
#include "zavelo_ai_app/tokenizer.hpp"

using namespace zavelo_ai_app;

namespace {
// Flips a few bytes near the front (where headers and directories live) or cuts the text.
std::string corrupt(std::string s, std::mt19937_64& rng, size_t front) {
    std::uniform_int_distribution<int> kind(0, 2), byte(0, 255);
    if (kind(rng) == 0 && !s.empty()) return s.substr(0, std::uniform_int_distribution<size_t>(0, s.size() - 1)(rng));
    size_t span = std::min(front, s.size());
    for (int i = 0; i < 4 && span > 0; ++i) s[std::uniform_int_distribution<size_t>(0, span - 1)(rng)] = static_cast<char>(byte(rng));
    return s;
}
}  // namespace

TEST(ParsersFuzz, CorruptedFilesAreRefusedOrReadSafely) {
    auto dir = tiny::make_scratch_dir("fuzz");
    tiny::write_model(dir + "/m.safetensors", tiny::make_weights(tiny::Dims{}, 1), true);
    tiny::write_gguf_model(dir + "/m.gguf", 1, 4, 7);
    using kelvarin_core::store::read_whole_file;
    std::string st = read_whole_file(dir + "/m.safetensors").value(), gg = read_whole_file(dir + "/m.gguf").value(),
                tok = tiny::tokenizer_json();
    std::string idx = R"({"chunks":[{"id":"a","source":"s","text":"ZAVELO chain","lang":"en"},["b","s","ブロック"]]})";
    std::mt19937_64 rng(2024);
    for (int round = 0; round < 300; ++round) {
        (void)safetensors::File::parse(corrupt(st, rng, 2000));
        auto g = corrupt(gg, rng, 1500);
        if (auto content = gguf::read_content(g)) (void)QuantQwen3::build(*content, g);
        (void)rag::RagIndex::from_json(corrupt(idx, rng, idx.size()));
        if (round % 10 == 0) {
            if (auto t = tokenizer::Tokenizer::from_json(corrupt(tok, rng, tok.size()))) (void)t->encode("ZAVELO は chain", false);
        }
    }
    std::filesystem::remove_all(dir);
}
