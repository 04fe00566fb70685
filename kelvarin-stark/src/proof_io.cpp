// The proof's byte layout: context, query count, commitments, trace and constraint queries,
// out-of-domain evaluations, FRI proof and proof-of-work nonce. Every count is bounded before
// anything is allocated, so hostile bytes cannot make the reader allocate without limit.
#include <cstring>

#include "kelvarin_stark/stark.hpp"

namespace kelvarin_stark {

namespace {

constexpr uint32_t MAX_WIDTH = 256;
// The error text in from_bytes spells out 2^20, so change both together.
constexpr uint32_t MAX_LOG_LENGTH = 20;
constexpr size_t MAX_PATH = 40;
constexpr size_t MAX_COMPOSITION = 64;
constexpr size_t MAX_LAYERS = 32;
constexpr size_t MAX_REMAINDER = 1024;

class Writer {
public:
    std::vector<uint8_t> out;
    void u8(uint8_t v) { out.push_back(v); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
    }
    void felt(Felt f) { u64(f.v); }
    void ext(Ext2 e) { felt(e.a), felt(e.b); }
    void hash(const Hash& h) { out.insert(out.end(), h.begin(), h.end()); }
    // The length is a single byte, and the reader refuses paths of more than MAX_PATH hashes.
    void path(const std::vector<Hash>& p) {
        u8(uint8_t(p.size()));
        for (const auto& h : p) hash(h);
    }
};

// Reads little-endian values from a borrowed span. Failure is sticky: once ok is false, reads
// return zeros and stop advancing, so a caller can read several fields and test ok once. Counts
// still need their own check before they size anything.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> b) : b_(b) {}
    bool ok = true;
    uint8_t u8() { return uint8_t(take(1)); }
    uint32_t u32() { return uint32_t(take(4)); }
    uint64_t u64() { return take(8); }
    Felt felt() {
        uint64_t v = u64();
        // Values from P upwards are refused, so a field element has one accepted encoding. Reading
        // goes on, and the final test of ok rejects the proof.
        if (v >= field::P) ok = false;
        return Felt(v);
    }
    Ext2 ext() {
        Felt a = felt();
        Felt b = felt();
        return {a, b};
    }
    Hash hash() {
        Hash h{};
        if (!need(32)) return h;
        std::memcpy(h.data(), b_.data() + pos_, 32);
        pos_ += 32;
        return h;
    }
    std::vector<Hash> path() {
        size_t n = u8();
        // The count is limited and its bytes confirmed present before the vector is allocated.
        if (n > MAX_PATH || !need(n * 32)) {
            ok = false;
            return {};
        }
        std::vector<Hash> p(n);
        for (auto& h : p) h = hash();
        return p;
    }
    // Compares with the bytes that remain instead of computing pos_ + n, which could overflow.
    // pos_ moves only after this test succeeds, so the subtraction cannot wrap.
    bool need(size_t n) {
        if (!ok || b_.size() - pos_ < n) ok = false;
        return ok;
    }

private:
    uint64_t take(size_t n) {
        if (!need(n)) return 0;
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t(b_[pos_ + i]) << (8 * i);
        pos_ += n;
        return v;
    }
    std::span<const uint8_t> b_;
    size_t pos_ = 0;
};

}  // namespace

// The order here must match from_bytes field by field, as the format has no tags. The query
// vectors must hold at least num_unique_queries entries, and the fri_pairs and fri_paths vectors
// one entry per FRI root.
std::vector<uint8_t> Proof::to_bytes() const {
    Writer w;
    w.u32(trace_width), w.u32(trace_length);
    w.u8(options.blowup), w.u8(options.num_queries), w.u8(options.grinding_bits);
    w.u8(options.field_extension), w.u8(options.fri_folding), w.u8(options.fri_remainder_max_degree);
    w.u8(num_unique_queries);
    w.hash(trace_root), w.hash(composition_root);
    w.u8(uint8_t(fri_roots.size()));
    for (const auto& r : fri_roots) w.hash(r);
    for (size_t q = 0; q < num_unique_queries; ++q) {
        // Row lengths are not stored. Each row must have trace_width elements, or the reader loses
        // its place.
        for (Felt f : trace_rows[q]) w.felt(f);
        w.path(trace_paths[q]);
    }
    // Written before the rows because the reader needs this width to split them.
    w.u8(uint8_t(ood_composition.size()));
    for (size_t q = 0; q < num_unique_queries; ++q) {
        for (Ext2 e : composition_rows[q]) w.ext(e);
        w.path(composition_paths[q]);
    }
    for (Ext2 e : ood_current) w.ext(e);
    for (Ext2 e : ood_next) w.ext(e);
    for (Ext2 e : ood_composition) w.ext(e);
    for (size_t l = 0; l < fri_roots.size(); ++l)
        for (size_t q = 0; q < num_unique_queries; ++q) {
            w.ext(fri_pairs[l][q][0]), w.ext(fri_pairs[l][q][1]);
            w.path(fri_paths[l][q]);
        }
    w.u32(uint32_t(fri_remainder.size()));
    for (Ext2 e : fri_remainder) w.ext(e);
    w.u64(pow_nonce);
    // w.out is a member of a local, which a plain return would copy, so it is moved explicitly.
    return std::move(w.out);
}

std::expected<Proof, std::string> Proof::from_bytes(std::span<const uint8_t> bytes) {
    Reader r(bytes);
    Proof p;
    p.trace_width = r.u32();
    p.trace_length = r.u32();
    p.options.blowup = r.u8(), p.options.num_queries = r.u8(), p.options.grinding_bits = r.u8();
    p.options.field_extension = r.u8(), p.options.fri_folding = r.u8();
    p.options.fri_remainder_max_degree = r.u8();
    // Tested before the range checks so that truncated input is reported as such and not as a zero
    // width.
    if (!r.ok) return std::unexpected("truncated proof context");
    if (p.trace_width == 0 || p.trace_width > MAX_WIDTH) return std::unexpected("trace width out of range");
    // A power of two shares no bit with its predecessor: 512 & 511 is 0, while 12 & 11 is 8.
    if (p.trace_length < 8 || (p.trace_length & (p.trace_length - 1)) != 0 || p.trace_length > (1u << MAX_LOG_LENGTH))
        return std::unexpected("trace length must be a power of two from 8 to 2^20");
    p.num_unique_queries = r.u8();
    if (p.num_unique_queries == 0) return std::unexpected("proof has no queries");
    p.trace_root = r.hash(), p.composition_root = r.hash();
    size_t layers = r.u8();
    if (layers > MAX_LAYERS) return std::unexpected("too many FRI layers");
    // On truncated input this adds at most MAX_LAYERS zero hashes, and the need call below then
    // fails.
    for (size_t l = 0; l < layers; ++l) p.fri_roots.push_back(r.hash());
    const size_t q = p.num_unique_queries;
    // Covers the field elements of all rows at 8 bytes each, at most 255 * 256 * 8 = 522240 bytes.
    // The paths between the rows are not counted here; path() checks its own.
    if (!r.need(q * p.trace_width * 8)) return std::unexpected("truncated trace queries");
    for (size_t i = 0; i < q; ++i) {
        std::vector<Felt> row(p.trace_width);
        for (auto& f : row) f = r.felt();
        p.trace_rows.push_back(std::move(row));
        p.trace_paths.push_back(r.path());
    }
    size_t k = r.u8();
    if (k == 0 || k > MAX_COMPOSITION) return std::unexpected("composition width out of range");
    if (!r.need(q * k * 16)) return std::unexpected("truncated constraint queries");
    for (size_t i = 0; i < q; ++i) {
        std::vector<Ext2> row(k);
        for (auto& e : row) e = r.ext();
        p.composition_rows.push_back(std::move(row));
        p.composition_paths.push_back(r.path());
    }
    // Two frames of trace_width elements plus k composition values, at 16 bytes per Ext2.
    if (!r.need((2 * p.trace_width + k) * 16)) return std::unexpected("truncated out-of-domain frame");
    p.ood_current.resize(p.trace_width), p.ood_next.resize(p.trace_width), p.ood_composition.resize(k);
    for (auto& e : p.ood_current) e = r.ext();
    for (auto& e : p.ood_next) e = r.ext();
    for (auto& e : p.ood_composition) e = r.ext();
    p.fri_pairs.resize(layers), p.fri_paths.resize(layers);
    for (size_t l = 0; l < layers; ++l) {
        // Each query holds a pair of Ext2 values, 32 bytes, ahead of its path.
        if (!r.need(q * 32)) return std::unexpected("truncated FRI layer");
        for (size_t i = 0; i < q; ++i) {
            Ext2 a = r.ext();
            Ext2 b = r.ext();
            p.fri_pairs[l].push_back({a, b});
            p.fri_paths[l].push_back(r.path());
        }
    }
    size_t rem = r.u32();
    if (rem == 0 || rem > MAX_REMAINDER || !r.need(rem * 16)) return std::unexpected("bad FRI remainder");
    p.fri_remainder.resize(rem);
    for (auto& e : p.fri_remainder) e = r.ext();
    p.pow_nonce = r.u64();
    // Catches failures that had no check of their own, such as a short path, an element not below
    // P or a missing nonce.
    if (!r.ok) return std::unexpected("truncated or non-canonical proof");
    return p;
}

}  // namespace kelvarin_stark
