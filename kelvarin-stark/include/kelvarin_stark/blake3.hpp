#pragma once
// BLAKE3 with 256-bit output (default hash mode), the hash of the proof commitments and transcript.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kelvarin_stark::blake3 {

using Hash = std::array<uint8_t, 32>;

class Hasher {
public:
    Hasher();
    void update(std::span<const uint8_t> data);
    void update(std::string_view data) {
        update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    }
    Hash finalize() const;

private:
    struct ChunkState {
        std::array<uint32_t, 8> cv;
        uint64_t counter = 0;
        std::array<uint8_t, 64> block{};
        uint8_t block_len = 0;
        uint8_t blocks_compressed = 0;
        size_t len() const { return size_t(blocks_compressed) * 64 + block_len; }
    };
    ChunkState chunk_;
    std::vector<std::array<uint32_t, 8>> stack_;
};

Hash hash(std::span<const uint8_t> data);
// Hash of two digests side by side: the inner node of a commitment tree.
Hash merge(const Hash& left, const Hash& right);

}  // namespace kelvarin_stark::blake3
