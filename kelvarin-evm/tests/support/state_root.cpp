// The secure Merkle Patricia trie root, built bottom-up from the sorted leaves: each node is the
// RLP of a leaf, extension or 17-way branch, referenced by its hash unless its RLP is shorter than
// 32 bytes, in which case the parent embeds it.
#include "support/state_root.hpp"

#include <algorithm>

#include "kelvarin_core/evm.hpp"

namespace evm_test {

namespace {

using kelvarin_core::evm::Rlp;
using kelvarin_evm::Bytes;
using kelvarin_evm::Hash;

struct Leaf {
    // Two per hash byte, so 64 in each leaf.
    Bytes nibbles;  // of the hashed key
    Bytes value;
};

// Packs nibbles [from, to) into bytes behind a flag nibble: 2 marks a leaf, and 1 is added for an
// odd count. An odd path shares its first byte with the flag, an even one gets a zero nibble as
// filler. A leaf path 1 2 3 becomes 31 23; an extension path 1 2 becomes 00 12.
Bytes hex_prefix(const Bytes& nibbles, size_t from, size_t to, bool leaf) {
    const size_t n = to - from;
    Bytes out;
    const uint8_t flag = uint8_t((leaf ? 2 : 0) + (n % 2));
    size_t i = from;
    if (n % 2)
        out.push_back(uint8_t(flag << 4 | nibbles[i++]));
    else
        out.push_back(uint8_t(flag << 4));
    for (; i < to; i += 2) out.push_back(uint8_t(nibbles[i] << 4 | nibbles[i + 1]));
    return out;
}

// Builds the node for the leaves in [lo, hi), which must be a non-empty sorted range agreeing on
// the first depth nibbles. It recurses through reference, hence the declaration ahead of both.
Rlp node(const std::vector<Leaf>& leaves, size_t lo, size_t hi, size_t depth);

// How a parent refers to a child node.
Rlp reference(const std::vector<Leaf>& leaves, size_t lo, size_t hi, size_t depth) {
    Rlp n = node(leaves, lo, hi, depth);
    const Bytes enc = kelvarin_core::evm::rlp_encode(n);
    if (enc.size() < 32) return n;
    const Hash h = kelvarin_core::evm::keccak256(enc);
    return Rlp::string(Bytes(h.begin(), h.end()));
}

Rlp node(const std::vector<Leaf>& leaves, size_t lo, size_t hi, size_t depth) {
    const Bytes& first = leaves[lo].nibbles;
    if (hi - lo == 1)
        return Rlp::list({Rlp::string(hex_prefix(first, depth, first.size(), true)), Rlp::string(leaves[lo].value)});
    // Sorted keys: the prefix shared by all is the one shared by the first and the last.
    const Bytes& last = leaves[hi - 1].nibbles;
    size_t common = depth;
    while (common < first.size() && first[common] == last[common]) ++common;
    // The shared nibbles go into an extension. Its child starts at the first nibble where the
    // leaves differ, so the child is a branch.
    if (common > depth)
        return Rlp::list({Rlp::string(hex_prefix(first, depth, common, false)), reference(leaves, lo, hi, common)});
    std::vector<Rlp> branch;
    size_t i = lo;
    for (uint8_t nib = 0; nib < 16; ++nib) {
        // Sorting puts leaves with the same nibble next to each other, so one pass cuts [lo, hi)
        // into up to 16 runs; an empty run becomes an empty string.
        size_t j = i;
        while (j < hi && leaves[j].nibbles[depth] == nib) ++j;
        branch.push_back(j == i ? Rlp::string({}) : reference(leaves, i, j, depth + 1));
        i = j;
    }
    branch.push_back(Rlp::string({}));  // keys are all of one length: no value ends at a branch
    return Rlp::list(std::move(branch));
}

// Drops leading zero bytes, as RLP integers require; zero becomes an empty string.
Bytes be_min(const kelvarin_evm::U256& v) {
    auto it = std::find_if(v.be.begin(), v.be.end(), [](uint8_t b) { return b != 0; });
    return Bytes(it, v.be.end());
}

}  // namespace

// Keys must be distinct: two equal ones would give identical paths, which node has no way to
// split.
Hash secure_trie_root(const std::vector<std::pair<Bytes, Bytes>>& items) {
    std::vector<Leaf> leaves;
    leaves.reserve(items.size());
    for (const auto& [key, value] : items) {
        const Hash h = kelvarin_core::evm::keccak256(key);
        Leaf l;
        for (uint8_t b : h) {
            l.nibbles.push_back(b >> 4);
            l.nibbles.push_back(b & 15);
        }
        l.value = value;
        leaves.push_back(std::move(l));
    }
    std::sort(leaves.begin(), leaves.end(), [](const Leaf& a, const Leaf& b) { return a.nibbles < b.nibbles; });
    const Bytes enc = leaves.empty() ? kelvarin_core::evm::rlp_encode(Rlp::string({}))
                                     : kelvarin_core::evm::rlp_encode(node(leaves, 0, leaves.size(), 0));
    // The root is hashed whatever its length; the 32-byte embedding rule applies only to children.
    return kelvarin_core::evm::keccak256(enc);
}

Hash state_root(const World& world) {
    std::vector<std::pair<Bytes, Bytes>> accounts;
    for (const auto& [address, acc] : world) {
        std::vector<std::pair<Bytes, Bytes>> slots;
        // A zero slot is equal to an absent one in the trie, so it must not produce a leaf.
        for (const auto& [key, value] : acc.storage)
            if (!value.is_zero())
                slots.emplace_back(Bytes(key.be.begin(), key.be.end()),
                                   kelvarin_core::evm::rlp_encode(Rlp::string(be_min(value))));
        const Hash storage_root = secure_trie_root(slots);
        const Hash code_hash = kelvarin_core::evm::keccak256(acc.code);
        // The field order is fixed by Ethereum: nonce, balance, storage root, code hash. An
        // account without code carries the hash of empty input.
        const Rlp body = Rlp::list({Rlp::string(kelvarin_core::evm::be_min(acc.nonce)), Rlp::string(be_min(acc.balance)),
                                    Rlp::string(Bytes(storage_root.begin(), storage_root.end())),
                                    Rlp::string(Bytes(code_hash.begin(), code_hash.end()))});
        accounts.emplace_back(Bytes(address.begin(), address.end()), kelvarin_core::evm::rlp_encode(body));
    }
    return secure_trie_root(accounts);
}

// Order matters at both levels: logs as emitted, and within each the address, topics and data.
Hash logs_hash(const std::vector<kelvarin_evm::LogEntry>& logs) {
    std::vector<Rlp> items;
    for (const auto& log : logs) {
        std::vector<Rlp> topics;
        for (const auto& t : log.topics) topics.push_back(Rlp::string(Bytes(t.begin(), t.end())));
        items.push_back(Rlp::list({Rlp::string(Bytes(log.address.begin(), log.address.end())),
                                   Rlp::list(std::move(topics)), Rlp::string(log.data)}));
    }
    return kelvarin_core::evm::keccak256(kelvarin_core::evm::rlp_encode(Rlp::list(std::move(items))));
}

}  // namespace evm_test
