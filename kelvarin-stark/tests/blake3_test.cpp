// BLAKE3 against published answers and against an independent implementation.
#include <gtest/gtest.h>

#include "../../kelvarin-core/tests/support/node_peer.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_stark/blake3.hpp"

namespace {

using kelvarin_stark::blake3::hash;

std::string hex_of(std::span<const uint8_t> b) { return kelvarin_core::hex::encode(b); }

// The period of 251 shares no factor with the 64-byte block or the 1024-byte chunk, so
// neighbouring blocks differ and a swapped or repeated one changes the digest. The peer receives
// only lengths and must build the same pattern.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i % 251);
    return v;
}

TEST(Blake3, matches_published_answers) {
    struct Case {
        std::string input;
        std::string digest;
    };
    const Case cases[] = {
        {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
        {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
    };
    for (const auto& c : cases) {
        auto h = hash(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()));
        EXPECT_EQ(hex_of(h), c.digest) << c.input;
    }
}

TEST(Blake3, streaming_in_pieces_equals_one_shot) {
    auto data = pattern(5000);
    // The sizes surround the block and chunk lengths; 5000 bytes make four full chunks and one of
    // 904 bytes.
    for (size_t piece : {1, 63, 64, 65, 1024, 1025}) {
        kelvarin_stark::blake3::Hasher h;
        // The last piece is shortened to what is left, since subspan must not reach past the end.
        for (size_t pos = 0; pos < data.size(); pos += piece)
            h.update(std::span<const uint8_t>(data).subspan(pos, std::min(piece, data.size() - pos)));
        EXPECT_EQ(h.finalize(), hash(data)) << piece;
    }
}

// The lengths of the official test vectors: block, chunk and tree boundaries.
TEST(Blake3, agrees_with_noble_hashes_across_chunk_and_tree_boundaries) {
    // 1025 is the shortest input with a second chunk and therefore a parent node; the other pairs
    // sit at later chunk edges.
    const std::vector<size_t> lengths = {0,    1,    63,   64,   65,   1023, 1024, 1025,  2048,  2049,  3072,
                                         3073, 4096, 4097, 5120, 5121, 6144, 6145, 7168,  7169,  8192,  8193,
                                         16384, 31744, 102400};
    kelvarin_core::json::List req;
    for (size_t n : lengths) req.emplace_back(uint64_t(n));
    std::string error;
    auto out = kelvarin_test::run_node_peer("kelvarin-stark/tests/peers/blake3_peer.mjs",
                                            kelvarin_core::json::Json(req).canonical(), error);
    ASSERT_TRUE(out) << error;
    auto parsed = kelvarin_core::json::Json::parse(*out);
    ASSERT_TRUE(parsed);
    const auto* list = parsed->as_list();
    // The size must match before the loop below indexes the peer's list by position.
    ASSERT_TRUE(list && list->size() == lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i)
        EXPECT_EQ(hex_of(hash(pattern(lengths[i]))), *(*list)[i].as_str()) << lengths[i];
}

}  // namespace
