/*
 * Reads and writes tensor files made of an 8-byte little-endian header length, a JSON header and
 * one data block. Opening maps the file and parses it, checking each entry and copying its bytes
 * out. Lookups by name then give the raw bytes, a float tensor or a stored matrix. Writing goes
 * the other way: it lays out F32 tensors back to back and records their offsets in the header.
 */
#include "zavelo_ai_app/safetensors.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "kelvarin_core/generic_json.hpp"

namespace zavelo_ai_app::safetensors {

using kelvarin_core::json::GenericJson;

namespace {

// Zero stands for an unsupported dtype; parse turns it into an error before the size is used.
size_t dtype_size(const std::string& dtype) {
    if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
    if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
    if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
    if (dtype == "I8" || dtype == "U8" || dtype == "BOOL") return 1;
    return 0;
}

// The header is outside input: every offset and size is checked against the data block.
constexpr uint64_t kMaxHeader = 100u << 20;

}  // namespace

Result<File> File::open(const std::string& path) {
    auto mapped = MappedFile::open(path);
    if (!mapped) return std::unexpected(mapped.error());
    // parse copies every tensor's bytes, so the returned File does not depend on the mapping,
    // which ends with this function.
    auto file = parse(mapped->bytes());
    if (!file) return std::unexpected(std::move(file.error()).context("safetensors " + path));
    return file;
}

Result<File> File::parse(std::string_view bytes) {
    if (bytes.size() < 8) return fail("header too small");
    uint64_t n = 0;
    // Runs from byte 7 down to byte 0 because the lowest byte comes first: 10 01 followed by six
    // zeros gives 0x110, or 272.
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
    // The size test above keeps the subtraction from wrapping, and this one keeps data_start
    // within the input.
    if (n > kMaxHeader || n > bytes.size() - 8) return fail("invalid header length");
    auto header = GenericJson::parse(bytes.substr(8, n));
    if (!header) return fail("invalid header: " + header.error());
    const auto* members = header->as_object();
    if (!members) return fail("invalid header: not an object");
    size_t data_start = 8 + n;
    size_t data_len = bytes.size() - data_start;
    File file;
    for (const auto& [name, desc] : *members) {
        if (name == "__metadata__") continue;
        const auto* dtype = desc.get("dtype") ? desc.get("dtype")->as_string() : nullptr;
        const auto* shape = desc.get("shape") ? desc.get("shape")->as_array() : nullptr;
        const auto* offs = desc.get("data_offsets") ? desc.get("data_offsets")->as_array() : nullptr;
        if (!dtype || !shape || !offs || offs->size() != 2) return fail("invalid header entry for " + name);
        size_t esize = dtype_size(*dtype);
        if (esize == 0) return fail("unsupported dtype " + *dtype + " for " + name);
        RawTensor raw;
        raw.dtype = *dtype;
        // An empty shape leaves the count at 1, a scalar. The count never exceeds data_len + 1
        // before a multiplication, so its product with a 64-bit dimension fits in 128 bits.
        unsigned __int128 count = 1;
        for (const auto& d : *shape) {
            auto v = d.as_u64();
            if (!v) return fail("invalid shape for " + name);
            raw.shape.push_back(*v);
            count *= *v;
            // data_len + 1 is already too many elements to match any accepted range, while a later
            // zero dimension can still bring the count down to 0.
            if (count > data_len) count = static_cast<unsigned __int128>(data_len) + 1;
        }
        auto b = (*offs)[0].as_u64(), e = (*offs)[1].as_u64();
        if (!b || !e || *b > *e || *e > data_len) return fail("invalid data offsets for " + name);
        // An F32 tensor of shape [2, 3] must span exactly 6 * 4 = 24 bytes. to_f32 and matrix rely
        // on this when they read without checking lengths.
        if (count * esize != *e - *b) return fail("tensor " + name + " has a size that does not match its shape");
        raw.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(data_start + *b),
                         bytes.begin() + static_cast<std::ptrdiff_t>(data_start + *e));
        file.entries_[name] = std::move(raw);
    }
    return file;
}

// The pointer refers into entries_, so it lasts no longer than this File; null means the name is
// absent.
const RawTensor* File::find(const std::string& name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

Result<tensor::Tensor> to_f32(const RawTensor& raw) {
    size_t n = tensor::shape_numel(raw.shape);
    std::vector<float> out(n);
    const uint8_t* p = raw.bytes.data();
    if (raw.dtype == "F32") {
        // Copies the bits as they are, which gives the right values on a little-endian host.
        std::memcpy(out.data(), p, n * 4);
    } else if (raw.dtype == "BF16" || raw.dtype == "F16") {
        for (size_t i = 0; i < n; ++i) {
            // The low byte comes first: 00 3C becomes 0x3C00, which is 1.0 in F16.
            uint16_t v = static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
            out[i] = raw.dtype == "BF16" ? tensor::bf16_to_f32(v) : tensor::f16_to_f32(v);
        }
    } else {
        return fail("cannot convert " + raw.dtype + " to F32");
    }
    return tensor::Tensor(raw.shape, std::move(out));
}

Result<tensor::Tensor> File::f32(const std::string& name) const {
    const RawTensor* raw = find(name);
    if (!raw) return fail("cannot find tensor " + name);
    return to_f32(*raw);
}

// BF16 stays in its 16-bit form. Everything else goes through to_f32, so F16 is widened and
// integer or F64 matrices come back as errors.
Result<tensor::StoredMatrix> File::matrix(const std::string& name) const {
    const RawTensor* raw = find(name);
    if (!raw) return fail("cannot find tensor " + name);
    if (raw->shape.size() != 2) return fail("tensor " + name + " is not two-dimensional: shape " + tensor::shape_text(raw->shape));
    tensor::StoredMatrix m;
    m.rows = raw->shape[0];
    m.cols = raw->shape[1];
    if (raw->dtype == "BF16") {
        m.dtype = tensor::DType::BF16;
        m.bf16.resize(m.rows * m.cols);
        std::memcpy(m.bf16.data(), raw->bytes.data(), raw->bytes.size());
    } else {
        auto t = to_f32(*raw);
        if (!t) return std::unexpected(t.error());
        m.dtype = tensor::DType::F32;
        m.f32 = std::move(t->data);
    }
    return m;
}

std::string serialize(const std::vector<std::pair<std::string, tensor::Tensor>>& tensors) {
    GenericJson header = GenericJson::object();
    uint64_t offset = 0;
    for (const auto& [name, t] : tensors) {
        GenericJson::Array shape;
        for (size_t d : t.shape) shape.emplace_back(static_cast<uint64_t>(d));
        GenericJson desc = GenericJson::object();
        desc.insert("dtype", "F32");
        desc.insert("shape", GenericJson(std::move(shape)));
        // Offsets count from the start of the data block: tensors of 6 and 4 floats get [0, 24]
        // and [24, 40].
        uint64_t end = offset + t.data.size() * 4;
        desc.insert("data_offsets", GenericJson(GenericJson::Array{GenericJson(offset), GenericJson(end)}));
        header.insert(name, std::move(desc));
        offset = end;
    }
    std::string text = header.dump();
    while (text.size() % 8 != 0) text += ' ';  // keeps the data 8-byte aligned
    std::string out;
    out.reserve(8 + text.size() + offset);
    // The length includes the padding spaces, since a reader finds the data at 8 + n.
    uint64_t n = text.size();
    for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    out += text;
    // Must follow the same order as the loop that assigned the offsets.
    for (const auto& [name, t] : tensors) out.append(reinterpret_cast<const char*>(t.data.data()), t.data.size() * 4);
    return out;
}

Status save(const std::string& path, const std::vector<std::pair<std::string, tensor::Tensor>>& tensors) {
    return write_file_atomic(path, serialize(tensors));
}

}  // namespace zavelo_ai_app::safetensors
