/*
 * Parses a GGUF file, checks its tensor directory and runs a quantised Qwen3 model from it.
 * load_gguf maps the file, read_content turns the header into metadata and tensor positions, and
 * build copies the tensors of the Qwen3 layout into a model. forward then takes token ids at an
 * offset, extends the key and value caches of the layers and returns the logits of the last
 * position. gguf_generate_fresh drives it greedily, feeding the prompt once and then one token at
 * a time. File bounds and tensor shapes are checked at load, and later steps rely on that.
 */
#include "zavelo_ai_app/gguf.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "zavelo_ai_app/lora_model.hpp"
#include "zavelo_ai_app/parallel.hpp"
#include "qdot.hpp"

namespace zavelo_ai_app {

namespace gguf {

namespace {

constexpr uint32_t kMagic = 0x46554747;  // "GGUF" little-endian
constexpr uint64_t kDefaultAlignment = 32;
// Bounds on counts read from the file, so a corrupt header cannot ask for absurd allocations.
constexpr uint64_t kMaxCount = 1u << 26;
constexpr uint32_t kMaxDepth = 4;

// A cursor over the file bytes. pos_ does not pass the end, so the subtractions size() - pos_
// cannot wrap. A failed get or take leaves pos_ where it was, while a failed str may already have
// consumed its length.
class Reader {
public:
    explicit Reader(std::string_view b) : bytes_(b) {}
    template <class T>
    Result<T> get() {
        if (bytes_.size() - pos_ < sizeof(T)) return fail("unexpected end of GGUF file");
        T v;
        // memcpy because header values can sit at any address; the bytes are taken in host order,
        // which must be little-endian like the file's.
        std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }
    Result<std::string> str() {
        auto n = get<uint64_t>();
        if (!n) return std::unexpected(n.error());
        // Compares with the bytes left, since pos_ + *n could wrap for a length near 2^64 and
        // pass.
        if (*n > bytes_.size() - pos_) return fail("unexpected end of GGUF file");
        std::string s(bytes_.substr(pos_, *n));
        pos_ += *n;
        return s;
    }
    Result<std::string_view> take(size_t n) {
        if (n > bytes_.size() - pos_) return fail("unexpected end of GGUF file");
        auto v = bytes_.substr(pos_, n);
        pos_ += n;
        return v;
    }
    size_t pos() const { return pos_; }
    size_t left() const { return bytes_.size() - pos_; }

private:
    std::string_view bytes_;
    size_t pos_ = 0;
};

// Bytes one element of a scalar type takes in the file; 0 for strings, arrays and unknown codes.
size_t scalar_size(uint32_t type) {
    switch (type) {
        case 0: case 1: case 7: return 1;
        case 2: case 3: return 2;
        case 4: case 5: case 6: return 4;
        case 10: case 11: case 12: return 8;
    }
    return 0;
}

// The fewest bytes one element of the type can take, to check a declared count against the
// bytes left before anything is reserved for it.
size_t min_element_size(uint32_t type) {
    if (size_t n = scalar_size(type)) return n;
    if (type == 8) return 8;   // length
    if (type == 9) return 12;  // element type and count
    return 1;
}

Result<MetaArray> read_array(Reader& r, uint32_t depth);

// Reads one value and widens it, so the variant needs few types: unsigned integers become
// uint64_t, signed ones int64_t, floats double. type keeps the original code, which load_gguf uses
// to tell a 32-bit id from other widths.
Result<MetaValue> read_value(Reader& r, uint32_t type, uint32_t depth) {
    MetaValue v;
    v.type = type;
    auto take = [&]<class T>(auto convert) -> Status {
        auto x = r.get<T>();
        if (!x) return std::unexpected(x.error());
        v.value = convert(*x);
        return {};
    };
    Status ok;
    switch (type) {
        case 0: ok = take.operator()<uint8_t>([](auto x) { return uint64_t{x}; }); break;
        case 1: ok = take.operator()<int8_t>([](auto x) { return int64_t{x}; }); break;
        case 2: ok = take.operator()<uint16_t>([](auto x) { return uint64_t{x}; }); break;
        case 3: ok = take.operator()<int16_t>([](auto x) { return int64_t{x}; }); break;
        case 4: ok = take.operator()<uint32_t>([](auto x) { return uint64_t{x}; }); break;
        case 5: ok = take.operator()<int32_t>([](auto x) { return int64_t{x}; }); break;
        case 6: ok = take.operator()<float>([](auto x) { return double{x}; }); break;
        case 7: ok = take.operator()<uint8_t>([](auto x) { return x != 0; }); break;
        case 10: ok = take.operator()<uint64_t>([](auto x) { return x; }); break;
        case 11: ok = take.operator()<int64_t>([](auto x) { return x; }); break;
        case 12: ok = take.operator()<double>([](auto x) { return x; }); break;
        case 8: {
            auto s = r.str();
            if (!s) return std::unexpected(s.error());
            v.value = std::move(*s);
            break;
        }
        case 9: {
            // depth is passed on unchanged here and grows only from array to inner array, so a
            // top-level array is read at depth 0 and four levels are accepted.
            auto a = read_array(r, depth);
            if (!a) return std::unexpected(a.error());
            v.value = std::move(*a);
            break;
        }
        default: return fail("unknown GGUF metadata value type " + std::to_string(type));
    }
    if (!ok) return std::unexpected(ok.error());
    return v;
}

// Reads element type, count and elements. Scalars stay as raw file bytes, while strings and inner
// arrays are read one by one; arr.type tells which of the three members is filled.
Result<MetaArray> read_array(Reader& r, uint32_t depth) {
    if (depth >= kMaxDepth) return fail("GGUF metadata nested too deeply");
    auto inner = r.get<uint32_t>();
    auto n = inner ? r.get<uint64_t>() : Result<uint64_t>(std::unexpected(inner.error()));
    if (!n) return std::unexpected(n.error());
    if (*n > kMaxCount) return fail("GGUF metadata array too long");
    if (*inner > 12) return fail("unknown GGUF metadata value type " + std::to_string(*inner));
    // A count the rest of the file cannot hold is refused before memory is set aside for it.
    if (*n > r.left() / min_element_size(*inner)) return fail("unexpected end of GGUF file");
    MetaArray arr;
    arr.type = *inner;
    arr.count = *n;
    if (size_t size = scalar_size(*inner)) {
        // The product cannot overflow: n is at most 2^26 and size at most 8.
        auto bytes = r.take(*n * size);
        if (!bytes) return std::unexpected(bytes.error());
        arr.raw.assign(*bytes);
    } else if (*inner == 8) {
        arr.strings.reserve(*n);
        for (uint64_t i = 0; i < *n; ++i) {
            auto s = r.str();
            if (!s) return std::unexpected(s.error());
            arr.strings.push_back(std::move(*s));
        }
    } else {
        arr.arrays.reserve(*n);
        for (uint64_t i = 0; i < *n; ++i) {
            auto a = read_array(r, depth + 1);
            if (!a) return std::unexpected(a.error());
            arr.arrays.push_back(std::move(*a));
        }
    }
    return arr;
}

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

float f16_to_f32(uint16_t h) { return tensor::f16_to_f32(h); }

// Splits by size: NaN, overflow to infinity, underflow to signed zero, subnormal, normal. For 1.0,
// frexp gives e = 1, so exp is 15 and mant 1024, whose low ten bits are 0, and the result is
// 0x3c00.
uint16_t f32_to_f16(float f) {
    // Used only to write test and tool files; round to nearest through float arithmetic.
    uint16_t sign = std::signbit(f) ? 0x8000 : 0;
    float a = std::fabs(f);
    if (std::isnan(a)) return 0x7e00;
    // 65520 is halfway between 65504, the largest finite half, and 65536, so from there on
    // rounding gives infinity.
    if (a >= 65520.0f) return sign | 0x7c00;
    if (a < std::ldexp(1.0f, -24) / 2) return sign;
    int e;
    std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
    int exp = e - 1 + 15;
    // Subnormals count units of 2^-24. A value just under 2^-14 can round to 1024, which is 0x400
    // and thus already the right code for the smallest normal half.
    if (exp <= 0) return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(std::ldexp(a, 24))));
    uint32_t mant = static_cast<uint32_t>(std::nearbyint(std::ldexp(a, 10 - (e - 1)))) ;
    // Rounding can carry out of the 11-bit significand: 1.9999 gives 2048, which becomes 1024 with
    // exp one higher.
    if (mant >= 2048) {
        mant >>= 1;
        ++exp;
    }
    if (exp >= 31) return sign | 0x7c00;
    return static_cast<uint16_t>(sign | (exp << 10) | (mant & 0x3ff));
}

// Bytes in one block, or 0 for other types. The sizes follow the layouts read in dequantize_into:
// Q8_0 is 2 + 32 = 34, Q4_K is 2 + 2 + 12 + 128 = 144 and Q6_K is 128 + 64 + 16 + 2 = 210.
size_t block_bytes(uint32_t type) {
    switch (static_cast<GgmlType>(type)) {
        case GgmlType::F32: return 4;
        case GgmlType::F16:
        case GgmlType::BF16: return 2;
        case GgmlType::Q8_0: return 34;
        case GgmlType::Q4_K: return 144;
        case GgmlType::Q6_K: return 210;
    }
    return 0;
}

// Elements in one block; 0 marks an unsupported type, which dequantize_into, read_content and
// check_blocks test for. block_bytes must list the same types.
size_t block_elems(uint32_t type) {
    switch (static_cast<GgmlType>(type)) {
        case GgmlType::F32:
        case GgmlType::F16:
        case GgmlType::BF16: return 1;
        case GgmlType::Q8_0: return 32;
        case GgmlType::Q4_K:
        case GgmlType::Q6_K: return 256;
    }
    return 0;
}

Result<std::vector<float>> dequantize(uint32_t type, const uint8_t* data, size_t count) {
    std::vector<float> out(count);
    auto ok = dequantize_into(type, data, count, out.data());
    if (!ok) return std::unexpected(ok.error());
    return out;
}

// Widens count elements block by block. data must hold count / per blocks and out must have room
// for count floats; neither is checked. It also works on a single row, since rows hold whole
// blocks.
Status dequantize_into(uint32_t type, const uint8_t* data, size_t count, float* out) {
    size_t per = block_elems(type);
    if (per == 0) return fail("unsupported GGUF tensor type " + std::to_string(type));
    if (count % per != 0) return fail("element count is not a multiple of the block size");
    size_t blocks = count / per, bsz = block_bytes(type);
    for (size_t b = 0; b < blocks; ++b) {
        const uint8_t* x = data + b * bsz;
        float* y = out + b * per;
        switch (static_cast<GgmlType>(type)) {
            case GgmlType::F32: std::memcpy(y, x, 4); break;
            case GgmlType::F16: y[0] = f16_to_f32(load16(x)); break;
            case GgmlType::BF16: y[0] = tensor::bf16_to_f32(load16(x)); break;
            case GgmlType::Q8_0: {
                float d = f16_to_f32(load16(x));
                // Signed bytes times one shared scale: d = 0.5 and a byte of 0xfc, which is -4,
                // give -2.
                for (int i = 0; i < 32; ++i) y[i] = d * static_cast<float>(static_cast<int8_t>(x[2 + i]));
                break;
            }
            case GgmlType::Q4_K: {
                float d = f16_to_f32(load16(x)), dmin = f16_to_f32(load16(x + 2));
                const uint8_t* scales = x + 4;
                const uint8_t* q = x + 16;
                // Eight sub-blocks of 32, two per turn. The 32 bytes at q hold both: low nibbles
                // are elements j to j + 31, high nibbles the next 32. Each sub-block has its own
                // scale and minimum, so with d1 = 0.5, m1 = 2 and a nibble of 7 the element is
                // 1.5.
                for (int j = 0, is = 0; j < 256; j += 64, is += 2, q += 32) {
                    uint8_t sc, m;
                    qdot::scale_min_k4(is, scales, sc, m);
                    float d1 = d * sc, m1 = dmin * m;
                    qdot::scale_min_k4(is + 1, scales, sc, m);
                    float d2 = d * sc, m2 = dmin * m;
                    for (int l = 0; l < 32; ++l) y[j + l] = d1 * static_cast<float>(q[l] & 0xF) - m1;
                    for (int l = 0; l < 32; ++l) y[j + 32 + l] = d2 * static_cast<float>(q[l] >> 4) - m2;
                }
                break;
            }
            case GgmlType::Q6_K: {
                const uint8_t* ql = x;
                const uint8_t* qh = x + 128;
                const int8_t* sc = reinterpret_cast<const int8_t*>(x + 192);
                float d = f16_to_f32(load16(x + 208));
                // Two halves of 128 elements. Each turn uses 64 bytes of low bits, 32 bytes of
                // high bit pairs and 8 scales, one for every 16 elements.
                for (int n = 0; n < 256; n += 128, ql += 64, qh += 32, sc += 8) {
                    for (int l = 0; l < 32; ++l) {
                        int is = l / 16;
                        // Six bits, four from ql and two from qh, with 32 taken off to move the
                        // range to -32 to 31. A nibble of 5 and high bits 2 give 37 - 32 = 5.
                        int q1 = ((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32;
                        int q2 = ((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32;
                        int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
                        int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
                        y[n + l] = d * sc[is + 0] * static_cast<float>(q1);
                        y[n + l + 32] = d * sc[is + 2] * static_cast<float>(q2);
                        y[n + l + 64] = d * sc[is + 4] * static_cast<float>(q3);
                        y[n + l + 96] = d * sc[is + 6] * static_cast<float>(q4);
                    }
                }
                break;
            }
        }
    }
    return {};
}

// Reads header, metadata and tensor directory, then checks the directory against the file size. No
// tensor data is touched. take_matrix and take_vector add offsets without testing them again, so
// these checks must stay ahead of them.
Result<Content> read_content(std::string_view bytes) {
    Reader r(bytes);
    auto magic = r.get<uint32_t>();
    if (!magic || *magic != kMagic) return fail("not a GGUF file (bad magic)");
    auto version = r.get<uint32_t>();
    if (!version) return std::unexpected(version.error());
    if (*version < 2 || *version > 3) return fail("unsupported GGUF version " + std::to_string(*version));
    auto n_tensors = r.get<uint64_t>();
    auto n_kv = n_tensors ? r.get<uint64_t>() : Result<uint64_t>(std::unexpected(n_tensors.error()));
    if (!n_kv) return std::unexpected(n_kv.error());
    if (*n_tensors > kMaxCount || *n_kv > kMaxCount) return fail("GGUF header counts are too large");
    Content c;
    c.version = *version;
    for (uint64_t i = 0; i < *n_kv; ++i) {
        auto key = r.str();
        if (!key) return std::unexpected(key.error());
        auto type = r.get<uint32_t>();
        if (!type) return std::unexpected(type.error());
        auto value = read_value(r, *type, 0);
        if (!value) return std::unexpected(value.error());
        // A key listed twice keeps its last value, whereas a tensor listed twice is refused.
        c.metadata[*key] = std::move(*value);
    }
    for (uint64_t i = 0; i < *n_tensors; ++i) {
        TensorInfo t;
        auto name = r.str();
        if (!name) return std::unexpected(name.error());
        t.name = *name;
        auto nd = r.get<uint32_t>();
        if (!nd) return std::unexpected(nd.error());
        if (*nd == 0 || *nd > 4) return fail("tensor " + t.name + " has an unsupported number of dimensions");
        for (uint32_t d = 0; d < *nd; ++d) {
            auto v = r.get<uint64_t>();
            if (!v) return std::unexpected(v.error());
            t.dims.push_back(*v);
        }
        auto type = r.get<uint32_t>();
        auto off = type ? r.get<uint64_t>() : Result<uint64_t>(std::unexpected(type.error()));
        if (!off) return std::unexpected(off.error());
        t.type = *type;
        t.offset = *off;
        if (c.tensors.contains(t.name)) return fail("tensor " + t.name + " is listed twice");
        c.tensors[t.name] = std::move(t);
    }
    uint64_t align = kDefaultAlignment;
    if (auto it = c.metadata.find("general.alignment"); it != c.metadata.end()) {
        // An alignment that is not stored as an unsigned integer, is 0 or exceeds 4096 is passed
        // over and 32 is used.
        if (const auto* a = std::get_if<uint64_t>(&it->second.value); a && *a > 0 && *a <= 4096) align = *a;
    }
    // Rounds up to a multiple of align: a header ending at 100 with align 32 puts the data at 128.
    c.data_start = (r.pos() + align - 1) / align * align;
    // Every tensor must be of a known type, fill whole blocks, start aligned and lie inside the file.
    struct Extent {
        uint64_t begin, end;  // from the start of the data section
        const std::string* name;
    };
    std::vector<Extent> extents;
    for (const auto& [name, t] : c.tensors) {
        size_t per = block_elems(t.type), bsz = block_bytes(t.type);
        if (per == 0) return fail("tensor " + name + " has unsupported GGUF type " + std::to_string(t.type));
        uint64_t n = 1;
        for (uint64_t d : t.dims)
            if (__builtin_mul_overflow(n, d, &n)) return fail("tensor " + name + " lies beyond the end of the file");
        if (n == 0) return fail("tensor " + name + " has no elements");
        // dims[0] is the row length, so each row can be found and decoded without its neighbours.
        if (t.dims[0] % per != 0) return fail("tensor " + name + " does not fill whole blocks");
        if (t.offset % align != 0) return fail("tensor " + name + " is not aligned in the file");
        // 128 bits, as offset and size come from the file and their sum could wrap in 64 and look
        // small.
        unsigned __int128 end = static_cast<unsigned __int128>(c.data_start) + t.offset +
                                static_cast<unsigned __int128>(n / per) * bsz;
        if (end > bytes.size()) return fail("tensor " + name + " lies beyond the end of the file");
        extents.push_back({t.offset, static_cast<uint64_t>(end - c.data_start), &name});
    }
    // No two tensors share bytes: a type or offset changed in place shows up as an overlap.
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.begin < b.begin; });
    // After sorting, comparing neighbours is enough: if two extents overlap, some neighbouring
    // pair does too. Touching extents, where one ends as the next begins, pass.
    for (size_t i = 1; i < extents.size(); ++i)
        if (extents[i - 1].end > extents[i].begin)
            return fail("tensor " + *extents[i - 1].name + " overlaps tensor " + *extents[i].name);
    return c;
}

}  // namespace gguf

// ---- quantised model ----

namespace {

// Accepts an unsigned value or a signed one that is not negative, so the key may be stored either
// way.
Result<uint64_t> meta_uint(const gguf::Content& c, const std::string& key) {
    auto it = c.metadata.find(key);
    if (it == c.metadata.end()) return fail("cannot find " + key + " in metadata");
    if (const auto* u = std::get_if<uint64_t>(&it->second.value)) return *u;
    if (const auto* i = std::get_if<int64_t>(&it->second.value); i && *i >= 0) return static_cast<uint64_t>(*i);
    return fail("metadata " + key + " is not an unsigned integer");
}

// Takes unsigned integers too, so a rope base written as 1000000 is accepted as well as 1000000.0.
Result<double> meta_float(const gguf::Content& c, const std::string& key) {
    auto it = c.metadata.find(key);
    if (it == c.metadata.end()) return fail("cannot find " + key + " in metadata");
    if (const auto* d = std::get_if<double>(&it->second.value)) return *d;
    if (const auto* u = std::get_if<uint64_t>(&it->second.value)) return static_cast<double>(*u);
    return fail("metadata " + key + " is not a number");
}

// The tensor `name`, whose dimensions must be exactly `want` (dims[0] first); 0 in `want`
// accepts any size there (the vocabulary, the feed-forward width), which the caller checks after.
Result<const gguf::TensorInfo*> find_tensor(const gguf::Content& c, const std::string& name, std::vector<uint64_t> want) {
    auto it = c.tensors.find(name);
    if (it == c.tensors.end()) return fail("cannot find tensor info for " + name);
    const auto& t = it->second;
    bool match = t.dims.size() == want.size();
    for (size_t i = 0; match && i < want.size(); ++i) {
        // The wildcard takes the actual size, so the comparison passes and the message shows that
        // size instead of 0.
        if (want[i] == 0) want[i] = t.dims[i];
        match = t.dims[i] == want[i];
    }
    if (!match)
        return fail("tensor " + name + " has shape " + tensor::shape_text(t.dims) + " but the model settings need " +
                    tensor::shape_text(want));
    return &t;
}

// The tensor directory was checked against the file when it was read: known type, whole
// blocks per row, inside the file.
Result<QuantQwen3::QMatrix> take_matrix(const gguf::Content& c, std::string_view bytes, const std::string& name,
                                        uint64_t cols, uint64_t rows) {
    auto found = find_tensor(c, name, {cols, rows});
    if (!found) return std::unexpected(found.error());
    const auto& t = **found;
    QuantQwen3::QMatrix m;
    m.type = t.type;
    m.cols = t.dims[0];
    m.rows = t.dims[1];
    // For 1024 columns of Q4_K a row is 4 blocks of 144 bytes, 576 in all.
    size_t size = m.rows * (m.cols / gguf::block_elems(t.type)) * gguf::block_bytes(t.type);
    const char* start = bytes.data() + c.data_start + t.offset;
    // Copied, so that the model stays usable after the file is unmapped.
    m.data.assign(start, start + size);
    return m;
}

Result<std::vector<float>> take_vector(const gguf::Content& c, std::string_view bytes, const std::string& name, uint64_t n) {
    auto found = find_tensor(c, name, {n});
    if (!found) return std::unexpected(found.error());
    const auto& t = **found;
    const auto* start = reinterpret_cast<const uint8_t*>(bytes.data() + c.data_start + t.offset);
    return gguf::dequantize(t.type, start, n);
}

// One row of a quantised matrix widened to F32 (rows hold whole blocks).
Result<std::vector<float>> matrix_row(const QuantQwen3::QMatrix& m, size_t r) {
    size_t per = gguf::block_elems(m.type), bytes = m.cols / per * gguf::block_bytes(m.type);
    if (m.cols % per != 0) return fail("matrix rows do not hold whole blocks");
    return gguf::dequantize(m.type, m.data.data() + r * bytes, m.cols);
}

size_t row_bytes(const QuantQwen3::QMatrix& m) { return m.cols / gguf::block_elems(m.type) * gguf::block_bytes(m.type); }

// The test for 32 binds the unquantised types, whose blocks are single elements; the quantised
// ones meet it by their block size.
Status check_blocks(const QuantQwen3::QMatrix& m) {
    size_t per = gguf::block_elems(m.type);
    if (per == 0 || m.cols % per != 0 || m.cols % 32 != 0) return fail("matrix rows do not hold whole blocks");
    return {};
}

// Rows handed to a worker at a time: enough to amortise taking them, few enough that workers
// slowed by other load leave little for the rest to wait on.
constexpr size_t kRowChunk = 32;

// y_k[t, rows_k] = x[t, cols] * M_k^T for matrices that read the same input, in one pass of the
// pool. One position's activations are prepared once and every row is read in its packed form;
// several positions widen each row once into a per-worker buffer and reuse it.
Result<std::vector<std::vector<float>>> project_all(std::initializer_list<const QuantQwen3::QMatrix*> ms,
                                                    const std::vector<float>& x, size_t t) {
    std::vector<const QuantQwen3::QMatrix*> mats(ms);
    std::vector<size_t> first{0};  // index of each matrix's first row among all rows
    std::vector<std::vector<float>> ys;
    for (const auto* m : mats) {
        // All matrices are tested against the same x and t, so for t above 0 passing also means
        // that they have equal widths, and mats[0] can speak for all below.
        if (x.size() != t * m->cols) return fail("shape mismatch in quantised matmul");
        if (auto ok = check_blocks(*m); !ok) return std::unexpected(ok.error());
        // Running row totals: matrices of 4, 2 and 2 rows give 0, 4, 6, 8. A chunk of rows 3 to 6
        // then covers row 3 of the first, rows 0 and 1 of the second and row 0 of the third.
        first.push_back(first.back() + m->rows);
        ys.emplace_back(t * m->rows);
    }
    size_t cols = mats[0]->cols;
    qdot::Activation a;
    if (t == 1) qdot::prepare(x.data(), cols, a);
    parallel::parallel_chunks(first.back(), kRowChunk, [&](size_t begin, size_t end) {
        std::vector<float> row(t == 1 ? 0 : cols);
        for (size_t k = 0; k < mats.size(); ++k) {
            size_t lo = std::max(begin, first[k]), hi = std::min(end, first[k + 1]);
            if (lo >= hi) continue;
            const auto& m = *mats[k];
            size_t stride = row_bytes(m);
            float* y = ys[k].data();
            for (size_t r = lo - first[k]; r < hi - first[k]; ++r) {
                const uint8_t* packed = m.data.data() + r * stride;
                if (t == 1) {
                    y[r] = qdot::dot(m.type, packed, a, x.data(), cols);
                    continue;
                }
                qdot::widen(m.type, packed, row.data(), cols);
                // Positions are the outer dimension of y, so row r of position i goes to i * rows
                // + r; for t = 1 this is y[r], as above.
                for (size_t i = 0; i < t; ++i) y[i * m.rows + r] = qdot::dot_f32(x.data() + i * cols, row.data(), cols);
            }
        }
    });
    return ys;
}

Result<std::vector<float>> project(const QuantQwen3::QMatrix& m, const std::vector<float>& x, size_t t) {
    auto ys = project_all({&m}, x, t);
    if (!ys) return std::unexpected(ys.error());
    return std::move((*ys)[0]);
}

// Normalises x in place, row by row, with the length of w as row length. That lets the same helper
// serve whole hidden states and single heads, where w has head_dim entries.
void norm_rows(std::vector<float>& x, const std::vector<float>& w, double eps) {
    tensor::Tensor in({x.size() / w.size(), w.size()}, std::move(x));
    x = lora_model::rms_norm(in, tensor::Tensor({w.size()}, w), eps).data;
}

// Rotates each head's vector by its position. Element i pairs with i + half, so d must be even,
// which build makes sure of. With d = 4 and base 10000 the rates are 1 and 0.01, so position 3
// turns the pairs by 3 and 0.03. offset gives a token fed alone the same angles as in a full pass.
void rope_rows(std::vector<float>& x, size_t heads, size_t d, size_t offset, double base) {
    size_t half = d / 2, t = x.size() / (heads * d);
    float theta = static_cast<float>(base);
    for (size_t p = 0; p < t; ++p) {
        for (size_t i = 0; i < half; ++i) {
            float inv = std::pow(theta, -static_cast<float>(2 * i) / static_cast<float>(d));
            float angle = static_cast<float>(offset + p) * inv, c = std::cos(angle), s = std::sin(angle);
            for (size_t h = 0; h < heads; ++h) {
                float* v = x.data() + (p * heads + h) * d;
                float a = v[i], b = v[i + half];
                v[i] = a * c - b * s;
                v[i + half] = b * c + a * s;
            }
        }
    }
}

}  // namespace

Result<tensor::Tensor> QuantQwen3::QMatrix::to_f32() const {
    auto v = gguf::dequantize(type, data.data(), rows * cols);
    if (!v) return std::unexpected(v.error());
    return tensor::Tensor({rows, cols}, std::move(*v));
}

Result<QuantQwen3> QuantQwen3::build(const gguf::Content& c, std::string_view bytes) {
    QuantQwen3 m;
    auto heads = meta_uint(c, "qwen3.attention.head_count");
    auto kv = meta_uint(c, "qwen3.attention.head_count_kv");
    auto hd = meta_uint(c, "qwen3.attention.key_length");
    auto blocks = meta_uint(c, "qwen3.block_count");
    auto hidden = meta_uint(c, "qwen3.embedding_length");
    auto ctx = meta_uint(c, "qwen3.context_length");
    auto eps = meta_float(c, "qwen3.attention.layer_norm_rms_epsilon");
    auto base = meta_float(c, "qwen3.rope.freq_base");
    for (const auto* r : {&heads, &kv, &hd, &blocks, &hidden, &ctx})
        if (!*r) return std::unexpected(r->error());
    if (!eps) return std::unexpected(eps.error());
    if (!base) return std::unexpected(base.error());
    // Zero is tested first, as the modulo would divide by it. Each key/value head serves heads /
    // kv query heads in forward.
    if (*kv == 0 || *heads % *kv != 0) return fail("qwen3 head counts do not group");
    uint64_t q_width = 0, kv_width = 0;
    // The products are checked for overflow because they become expected tensor widths; a wrapped
    // one could match a small tensor. An odd head_dim could not be split into rotation pairs.
    if (*heads == 0 || *hd == 0 || *hd % 2 != 0 || *hidden == 0 || *ctx == 0 ||
        __builtin_mul_overflow(*heads, *hd, &q_width) || __builtin_mul_overflow(*kv, *hd, &kv_width))
        return fail("qwen3 settings are out of range");
    m.heads = *heads;
    m.kv_heads = *kv;
    m.head_dim = *hd;
    m.hidden = *hidden;
    m.context = *ctx;
    m.eps = *eps;
    m.rope_base = *base;
    // 0 leaves the row count open: the file decides the vocabulary size, and output.weight must
    // then agree with it.
    auto embed = take_matrix(c, bytes, "token_embd.weight", m.hidden, 0);
    if (!embed) return std::unexpected(embed.error());
    m.embed = std::move(*embed);
    // Files with tied embeddings carry no output matrix; the embedding serves then (read in
    // place, not copied).
    if (c.tensors.contains("output.weight")) {
        auto out = take_matrix(c, bytes, "output.weight", m.hidden, m.embed.rows);
        if (!out) return std::unexpected(out.error());
        m.output = std::move(*out);
    }
    auto on = take_vector(c, bytes, "output_norm.weight", m.hidden);
    if (!on) return std::unexpected(on.error());
    m.output_norm = std::move(*on);
    for (uint64_t i = 0; i < *blocks; ++i) {
        std::string p = "blk." + std::to_string(i) + ".";
        Layer l;
        // gate comes first because its row count sets the feed-forward width that up and down are
        // held to.
        auto gate = take_matrix(c, bytes, p + "ffn_gate.weight", m.hidden, 0);
        if (!gate) return std::unexpected(gate.error());
        uint64_t ffn = gate->rows;
        l.gate = std::move(*gate);
        struct Want { QMatrix* dst; const char* name; uint64_t cols, rows; };
        // The targets point into the local l, so the loops must fill it before it is moved into
        // m.layers.
        const Want mats[] = {{&l.q, "attn_q", m.hidden, q_width},         {&l.k, "attn_k", m.hidden, kv_width},
                             {&l.v, "attn_v", m.hidden, kv_width},        {&l.o, "attn_output", q_width, m.hidden},
                             {&l.up, "ffn_up", m.hidden, ffn},            {&l.down, "ffn_down", ffn, m.hidden}};
        for (const auto& w : mats) {
            auto t = take_matrix(c, bytes, p + w.name + ".weight", w.cols, w.rows);
            if (!t) return std::unexpected(t.error());
            *w.dst = std::move(*t);
        }
        struct WantVec { std::vector<float>* dst; const char* name; uint64_t n; };
        const WantVec vecs[] = {{&l.q_norm, "attn_q_norm", m.head_dim}, {&l.k_norm, "attn_k_norm", m.head_dim},
                                {&l.attn_norm, "attn_norm", m.hidden},  {&l.ffn_norm, "ffn_norm", m.hidden}};
        for (const auto& w : vecs) {
            auto t = take_vector(c, bytes, p + w.name + ".weight", w.n);
            if (!t) return std::unexpected(t.error());
            *w.dst = std::move(*t);
        }
        m.layers.push_back(std::move(l));
    }
    return m;
}

// Runs t tokens through the layers and returns logits for the last one only. Calls must follow one
// another: offset has to equal cached, the number of positions already in the caches. The first
// call on a new model passes 0.
Result<std::vector<float>> QuantQwen3::forward(const std::vector<uint32_t>& ids, size_t offset) {
    size_t t = ids.size();
    if (t == 0) return fail("empty input to the quantised model");
    if (offset != cached) return fail("position offset does not match the attention cache");
    if (offset + t > context) return fail("sequence exceeds the model's context length");
    if (embed.cols != hidden) return fail("embedding width does not match the qwen3 settings");
    std::vector<float> x(t * hidden);
    for (size_t i = 0; i < t; ++i) {
        if (ids[i] >= embed.rows) return fail("token id " + std::to_string(ids[i]) + " out of range");
        auto row = matrix_row(embed, ids[i]);
        if (!row) return std::unexpected(row.error());
        std::copy(row->begin(), row->end(), x.begin() + static_cast<std::ptrdiff_t>(i * hidden));
    }
    size_t H = heads, K = kv_heads, D = head_dim, n_rep = H / K, total = offset + t;
    float inv_sqrt = static_cast<float>(1.0 / std::sqrt(static_cast<double>(D)));
    for (auto& l : layers) {
        // A copy is normalised and x stays as it was, because the attention output is added back
        // to x.
        std::vector<float> a = x;
        norm_rows(a, l.attn_norm, eps);
        auto qkv = project_all({&l.q, &l.k, &l.v}, a, t);
        if (!qkv) return std::unexpected(qkv.error());
        auto& q = (*qkv)[0];
        auto& k = (*qkv)[1];
        auto& v = (*qkv)[2];
        // q is laid out as positions times heads times head_dim, so each head's part is normalised
        // alone. Values get neither norm nor rotation.
        norm_rows(q, l.q_norm, eps);
        norm_rows(k, l.k_norm, eps);
        rope_rows(q, H, D, offset, rope_base);
        rope_rows(k, K, D, offset, rope_base);
        // Rotated keys are cached, so earlier positions need no second rotation. The new positions
        // are appended before scoring, so new tokens can see themselves.
        l.k_cache.insert(l.k_cache.end(), k.begin(), k.end());
        l.v_cache.insert(l.v_cache.end(), v.begin(), v.end());
        std::vector<float> o(t * H * D, 0.0f);
        // Heads are independent: each worker takes whole heads with its own score buffer.
        parallel::parallel_chunks(H, 1, [&](size_t hb, size_t he) {
            std::vector<float> scores(total);
            for (size_t h = hb; h < he; ++h) {
                // Query heads share key/value heads in groups: with 16 and 8, n_rep is 2 and heads
                // 6 and 7 both read group 3.
                size_t g = h / n_rep;
                for (size_t i = 0; i < t; ++i) {
                    // A token sees positions up to and including its own; with offset 5, token i =
                    // 1 of the call sees 7.
                    size_t visible = offset + i + 1;
                    const float* qi = q.data() + (i * H + h) * D;
                    float mx = -std::numeric_limits<float>::infinity();
                    for (size_t j = 0; j < visible; ++j) {
                        scores[j] = qdot::dot_f32(qi, l.k_cache.data() + (j * K + g) * D, D) * inv_sqrt;
                        mx = std::max(mx, scores[j]);
                    }
                    float sum = 0.0f;
                    // Subtracting the largest score keeps exp at or below 1 and makes the largest
                    // term exactly 1, so for finite scores the sum is at least 1.
                    for (size_t j = 0; j < visible; ++j) sum += (scores[j] = std::exp(scores[j] - mx));
                    float* oi = o.data() + (i * H + h) * D;
                    for (size_t j = 0; j < visible; ++j) {
                        const float* vj = l.v_cache.data() + (j * K + g) * D;
                        float p = scores[j] / sum;
                        for (size_t e = 0; e < D; ++e) oi[e] += p * vj[e];
                    }
                }
            }
        });
        auto attn = project(l.o, o, t);
        if (!attn) return std::unexpected(attn.error());
        for (size_t i = 0; i < x.size(); ++i) x[i] += (*attn)[i];
        std::vector<float> mlp_in = x;
        norm_rows(mlp_in, l.ffn_norm, eps);
        auto gu = project_all({&l.gate, &l.up}, mlp_in, t);
        if (!gu) return std::unexpected(gu.error());
        auto& g = (*gu)[0];
        const auto& u = (*gu)[1];
        // SiLU of the gate, g * sigmoid(g), times the up projection; the result replaces g and
        // feeds down.
        for (size_t i = 0; i < g.size(); ++i) g[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
        auto down = project(l.down, g, t);
        if (!down) return std::unexpected(down.error());
        for (size_t i = 0; i < x.size(); ++i) x[i] += (*down)[i];
    }
    cached = total;
    // Only the last position goes through the output matrix, which has one row per vocabulary
    // entry; that saves the work for the others.
    std::vector<float> last(x.end() - static_cast<std::ptrdiff_t>(hidden), x.end());
    norm_rows(last, output_norm, eps);
    return project(output.data.empty() ? embed : output, last, 1);
}

Result<LoadedGguf> load_gguf(const std::string& path) {
    auto mapped = MappedFile::open(path);
    if (!mapped) return std::unexpected(mapped.error());
    std::string_view bytes = mapped->bytes();
    auto content = gguf::read_content(bytes);
    if (!content) return std::unexpected(content.error());
    LoadedGguf out;
    if (auto it = content->metadata.find("tokenizer.ggml.eos_token_id"); it != content->metadata.end()) {
        // Only 32-bit ids are taken; with another type eos keeps its initial value.
        if (it->second.type == 4) out.eos = static_cast<uint32_t>(std::get<uint64_t>(it->second.value));
        if (it->second.type == 5) out.eos = static_cast<uint32_t>(static_cast<int32_t>(std::get<int64_t>(it->second.value)));
    }
    auto model = QuantQwen3::build(*content, bytes);
    if (!model) return std::unexpected(model.error());
    out.model = std::move(*model);
    return out;
}

// Loads the model anew for each call, so the caches start empty and offset at 0. A max_new of 0
// yields no tokens without running the model; otherwise an empty prompt fails in forward.
Result<GgufOutput> gguf_generate_fresh(const std::string& path, const tokenizer::Tokenizer& tok,
                                       const std::string& prompt, uint64_t max_new) {
    auto loaded = load_gguf(path);
    if (!loaded) return std::unexpected(loaded.error());
    auto ids = tok.encode(prompt, false);
    if (!ids) return std::unexpected(ids.error());
    GgufOutput out;
    out.prompt_tokens = ids->size();
    std::vector<uint32_t> all = *ids, generated;
    size_t offset = 0;
    for (uint64_t step = 0; step < max_new; ++step) {
        // The caches hold the earlier tokens, so only the newest one is fed after the prompt. A
        // prompt of 5 goes in at offset 0, the next tokens at 5 and 6.
        std::vector<uint32_t> input = step == 0 ? all : std::vector<uint32_t>{all.back()};
        auto logits = loaded->model.forward(input, offset);
        if (!logits) return std::unexpected(logits.error());
        // max_element returns the first of equal maxima, so ties go to the lowest id.
        uint32_t next = static_cast<uint32_t>(std::max_element(logits->begin(), logits->end()) - logits->begin());
        generated.push_back(next);
        all.push_back(next);
        // The end token is stored before this test, so generated_tokens includes it.
        if (next == loaded->eos) break;
        offset += input.size();
    }
    auto text = tok.decode(generated, true);
    if (!text) return std::unexpected(text.error());
    out.text = std::move(*text);
    out.generated_tokens = generated.size();
    return out;
}

}  // namespace zavelo_ai_app
