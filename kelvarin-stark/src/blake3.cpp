// BLAKE3, written from its public specification (single-threaded, default hash mode only).
#include "kelvarin_stark/blake3.hpp"

#include <cstring>

namespace kelvarin_stark::blake3 {

namespace {

constexpr std::array<uint32_t, 8> IV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t PERMUTATION[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr uint32_t CHUNK_START = 1, CHUNK_END = 2, PARENT = 4, ROOT = 8;
constexpr size_t CHUNK_LEN = 1024;

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
    s[a] = s[a] + s[b] + mx;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + my;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
}

// Returns all 16 output words, of which the callers here use the first eight. Counter, length and
// flags enter the state, so equal blocks in different positions give different results.
std::array<uint32_t, 16> compress(const std::array<uint32_t, 8>& cv, const uint32_t block[16], uint64_t counter,
                                  uint32_t block_len, uint32_t flags) {
    uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                      IV[0], IV[1], IV[2], IV[3], uint32_t(counter), uint32_t(counter >> 32), block_len, flags};
    uint32_t m[16];
    std::memcpy(m, block, sizeof m);
    for (int round = 0; round < 7; ++round) {
        // The first four calls mix the columns of the 4 by 4 state and the next four its
        // diagonals, which spreads each word across the whole state.
        g(s, 0, 4, 8, 12, m[0], m[1]);
        g(s, 1, 5, 9, 13, m[2], m[3]);
        g(s, 2, 6, 10, 14, m[4], m[5]);
        g(s, 3, 7, 11, 15, m[6], m[7]);
        g(s, 0, 5, 10, 15, m[8], m[9]);
        g(s, 1, 6, 11, 12, m[10], m[11]);
        g(s, 2, 7, 8, 13, m[12], m[13]);
        g(s, 3, 4, 9, 14, m[14], m[15]);
        uint32_t permuted[16];
        for (int i = 0; i < 16; ++i) permuted[i] = m[PERMUTATION[i]];
        std::memcpy(m, permuted, sizeof m);
    }
    std::array<uint32_t, 16> out;
    for (int i = 0; i < 8; ++i) {
        out[i] = s[i] ^ s[i + 8];
        out[i + 8] = s[i + 8] ^ cv[i];
    }
    return out;
}

void words_from_bytes(const uint8_t* bytes, uint32_t* words) {
    for (int i = 0; i < 16; ++i)
        words[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
                   uint32_t(bytes[4 * i + 3]) << 24;
}

std::array<uint32_t, 8> first8(const std::array<uint32_t, 16>& w) {
    std::array<uint32_t, 8> r;
    std::memcpy(r.data(), w.data(), 32);
    return r;
}

// A node whose chaining value, or root output, is still to be computed.
struct Output {
    std::array<uint32_t, 8> cv;
    uint32_t block[16];
    uint64_t counter;
    uint32_t block_len;
    uint32_t flags;

    std::array<uint32_t, 8> chaining_value() const { return first8(compress(cv, block, counter, block_len, flags)); }
    // The ROOT flag belongs to the final compression alone, so a node is kept as an Output until
    // it is known whether another node sits above it.
    Hash root() const {
        auto w = compress(cv, block, 0, block_len, flags | ROOT);
        Hash h;
        for (int i = 0; i < 8; ++i)
            for (int b = 0; b < 4; ++b) h[4 * i + b] = uint8_t(w[i] >> (8 * b));
        return h;
    }
};

Output parent_output(const std::array<uint32_t, 8>& left, const std::array<uint32_t, 8>& right) {
    Output o{IV, {}, 0, 64, PARENT};
    std::memcpy(o.block, left.data(), 32);
    std::memcpy(o.block + 8, right.data(), 32);
    return o;
}

}  // namespace

Hasher::Hasher() { chunk_.cv = IV; }

// A full block or chunk stays buffered until more input arrives, since a chunk's last block needs
// CHUNK_END and the last node needs ROOT. After exactly 64 bytes, block_len is 64 and nothing has
// been compressed yet.
void Hasher::update(std::span<const uint8_t> data) {
    size_t pos = 0;
    while (pos < data.size()) {
        if (chunk_.len() == CHUNK_LEN) {
            // The chunk is complete and more input follows: fold it into the tree.
            uint32_t words[16];
            words_from_bytes(chunk_.block.data(), words);
            // This is the chunk's sixteenth block, so CHUNK_START was already used on the first
            // one and only CHUNK_END applies.
            auto cv = first8(compress(chunk_.cv, words, chunk_.counter, 64, CHUNK_END));
            uint64_t total = chunk_.counter + 1;
            // Does one merge per trailing zero bit in the number of finished chunks. After the
            // fourth chunk (binary 100) it merges twice: with the third chunk, then with the
            // parent of the first two. The stack is left with one entry per set bit, largest
            // subtree at the bottom.
            while ((total & 1) == 0) {
                cv = parent_output(stack_.back(), cv).chaining_value();
                stack_.pop_back();
                total >>= 1;
            }
            stack_.push_back(cv);
            uint64_t next = chunk_.counter + 1;
            chunk_ = ChunkState{};
            chunk_.cv = IV;
            chunk_.counter = next;
        }
        if (chunk_.block_len == 64) {
            uint32_t words[16];
            words_from_bytes(chunk_.block.data(), words);
            uint32_t flags = chunk_.blocks_compressed == 0 ? CHUNK_START : 0;
            chunk_.cv = first8(compress(chunk_.cv, words, chunk_.counter, 64, flags));
            chunk_.blocks_compressed++;
            chunk_.block_len = 0;
            // A short last block has to be padded with zeros, so the previous block's bytes must
            // not remain.
            chunk_.block.fill(0);
        }
        size_t take = std::min(size_t(64 - chunk_.block_len), data.size() - pos);
        // Never fill past the chunk: the block is compressed above once more input arrives.
        std::memcpy(chunk_.block.data() + chunk_.block_len, data.data() + pos, take);
        chunk_.block_len = uint8_t(chunk_.block_len + take);
        pos += take;
    }
}

// Works on a copy of the last node and leaves the hasher unchanged, so more input may follow.
// Empty input becomes a single block of length 0 with both chunk flags.
Hash Hasher::finalize() const {
    Output out{chunk_.cv, {}, chunk_.counter, chunk_.block_len,
               uint32_t((chunk_.blocks_compressed == 0 ? CHUNK_START : 0) | CHUNK_END)};
    words_from_bytes(chunk_.block.data(), out.block);
    // Joins the waiting subtrees from the smallest up, with the newer data on the right. For three
    // chunks the stack holds the parent of the first two, and the root is that parent joined with
    // the third chunk.
    for (size_t i = stack_.size(); i-- > 0;) out = parent_output(stack_[i], out.chaining_value());
    return out.root();
}

Hash hash(std::span<const uint8_t> data) {
    Hasher h;
    h.update(data);
    return h.finalize();
}

// Hashes the 64 bytes as ordinary input, so the result equals hash(left || right) and carries the
// chunk flags, not PARENT.
Hash merge(const Hash& left, const Hash& right) {
    uint8_t both[64];
    std::memcpy(both, left.data(), 32);
    std::memcpy(both + 32, right.data(), 32);
    return hash(both);
}

}  // namespace kelvarin_stark::blake3
