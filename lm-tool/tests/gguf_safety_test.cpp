// Model files that lie about their tensors or metadata: each is refused with one line that names
// what is wrong, without reading outside the file or reserving memory the file cannot back.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/gguf_writer.hpp"
#include "support/tiny_gguf.hpp"
#include "support/tiny_model.hpp"
#include "support/tiny_tokenizer.hpp"
#include "kelvarin_core/store/atomic_file.hpp"
#include "zavelo_ai_app/gguf.hpp"

using namespace zavelo_ai_app;

namespace {

template <class T>
T load_at(const std::string& s, size_t at) {
    T v;
    std::memcpy(&v, s.data() + at, sizeof v);
    return v;
}
template <class T>
void store_at(std::string& s, size_t at, T v) {
    std::memcpy(s.data() + at, &v, sizeof v);
}

// Where each tensor's fields sit in a file written by the test writer (scalar and string
// metadata only), so a case can change one field in place.
struct TensorFields {
    std::vector<size_t> dims;  // positions of the dimensions
    size_t type = 0, offset = 0;
};
std::map<std::string, TensorFields> directory(const std::string& s) {
    size_t at = 8;
    uint64_t n_tensors = load_at<uint64_t>(s, at), n_kv = load_at<uint64_t>(s, at + 8);
    at += 16;
    auto skip_str = [&] { at += 8 + load_at<uint64_t>(s, at); };
    for (uint64_t i = 0; i < n_kv; ++i) {
        skip_str();
        uint32_t type = load_at<uint32_t>(s, at);
        at += 4;
        if (type == 8) skip_str();
        else at += (type == 10 || type == 11 || type == 12) ? 8 : 4;
    }
    std::map<std::string, TensorFields> out;
    for (uint64_t i = 0; i < n_tensors; ++i) {
        uint64_t len = load_at<uint64_t>(s, at);
        std::string name = s.substr(at + 8, len);
        at += 8 + len;
        uint32_t nd = load_at<uint32_t>(s, at);
        at += 4;
        TensorFields f;
        for (uint32_t d = 0; d < nd; ++d, at += 8) f.dims.push_back(at);
        f.type = at;
        f.offset = at + 4;
        at += 12;
        out[name] = f;
    }
    return out;
}

struct GgufSafety : ::testing::Test {
    void SetUp() override {
        dir = tiny::make_scratch_dir("gguf-safety");
        tiny::write_gguf_model(dir + "/good.gguf", 3, 4, tiny::kEndOfText);
        good = kelvarin_core::store::read_whole_file(dir + "/good.gguf").value();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir, good;
};

}  // namespace

TEST_F(GgufSafety, ChangedTensorDirectoryIsRefusedNamingTheTensor) {
    enum Field { Dim0, Dim1, Type, Offset };
    struct Case { const char* tensor; Field field; uint64_t value; };
    // The tiny model: hidden 256, 4 heads and 2 key/value heads of 64, feed-forward 256,
    // vocabulary 304; projections Q4_K, embedding Q6_K, norms F32.
    const Case cases[] = {
        {"blk.0.attn_q.weight", Dim1, 512},          {"blk.0.attn_k.weight", Dim1, 256},
        {"blk.1.attn_v.weight", Dim1, 64},           {"blk.0.attn_k.weight", Dim0, 128},
        {"blk.0.attn_output.weight", Dim0, 512},     {"blk.1.ffn_down.weight", Dim1, 512},
        {"blk.0.ffn_up.weight", Dim1, 512},          {"output_norm.weight", Dim0, 255},
        {"blk.1.attn_q_norm.weight", Dim0, 128},     {"blk.0.ffn_norm.weight", Dim0, 512},
        {"token_embd.weight", Dim0, 512},            {"token_embd.weight", Dim1, 1u << 20},
        {"blk.0.attn_q.weight", Type, 99},           {"blk.1.ffn_gate.weight", Type, 2},
        {"blk.0.attn_v.weight", Type, 0},            {"blk.0.ffn_up.weight", Type, 8},
        {"blk.0.attn_q.weight", Offset, 1},          {"blk.0.attn_k.weight", Offset, 32},
        {"blk.1.ffn_down.weight", Offset, uint64_t{1} << 63},
        {"blk.0.attn_q_norm.weight", Offset, 4096},
    };
    auto fields = directory(good);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tensor) + " field " + std::to_string(c.field) + " = " + std::to_string(c.value));
        ASSERT_TRUE(fields.contains(c.tensor));
        const auto& f = fields[c.tensor];
        std::string bad = good;
        switch (c.field) {
            case Dim0: store_at<uint64_t>(bad, f.dims.at(0), c.value); break;
            case Dim1: store_at<uint64_t>(bad, f.dims.at(1), c.value); break;
            case Type: store_at<uint32_t>(bad, f.type, static_cast<uint32_t>(c.value)); break;
            // Offsets move the tensor by the value from where it was.
            case Offset: store_at<uint64_t>(bad, f.offset, load_at<uint64_t>(bad, f.offset) + c.value); break;
        }
        std::ofstream(dir + "/bad.gguf", std::ios::binary) << bad;
        auto loaded = load_gguf(dir + "/bad.gguf");
        ASSERT_FALSE(loaded);
        std::string message = loaded.error().message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_NE(message.find(c.tensor), std::string::npos) << message;
    }
    EXPECT_TRUE(load_gguf(dir + "/good.gguf"));
}

TEST_F(GgufSafety, ShapeErrorShowsBothShapes) {
    auto fields = directory(good);
    std::string bad = good;
    store_at<uint64_t>(bad, fields["blk.0.attn_q.weight"].dims.at(1), 128);
    std::ofstream(dir + "/bad.gguf", std::ios::binary) << bad;
    auto loaded = load_gguf(dir + "/bad.gguf");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message,
              "tensor blk.0.attn_q.weight has shape [256, 128] but the model settings need [256, 256]");
}

namespace {
// A header whose metadata is one array of `count` elements of `type`, nested `depth` times.
std::string nested_array_file(uint32_t depth, uint64_t count, uint32_t inner_type, const std::string& payload) {
    std::string out;
    auto put32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto put64 = [&](uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); };
    put32(0x46554747);
    put32(3);
    put64(0);  // tensors
    put64(1);  // metadata entries
    put64(1);
    out += "k";
    put32(9);
    for (uint32_t d = 1; d < depth; ++d) {
        put32(9);
        put64(count);
    }
    put32(inner_type);
    put64(count);
    return out + payload;
}

// Resident memory the child gains while reading `bytes`, in bytes; -1 when the read failed.
long read_growth(const std::string& bytes, bool expect_ok) {
    int fd[2];
    if (pipe(fd) != 0) return -2;
    pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        long pages = 0, resident = 0;
        std::ifstream("/proc/self/statm") >> pages >> resident;
        long before = resident * sysconf(_SC_PAGESIZE);
        auto content = gguf::read_content(bytes);
        struct rusage ru {};
        getrusage(RUSAGE_SELF, &ru);
        long growth = content.has_value() == expect_ok ? ru.ru_maxrss * 1024 - before : -1;
        (void)!write(fd[1], &growth, sizeof growth);
        _exit(0);
    }
    close(fd[1]);
    long growth = -2;
    (void)!read(fd[0], &growth, sizeof growth);
    close(fd[0]);
    waitpid(pid, nullptr, 0);
    return growth;
}
}  // namespace

TEST(GgufMetadata, DeclaredCountsNeedTheBytesBehindThem) {
    // Four levels of arrays each declaring 2^26 elements, in 85 bytes.
    std::string tiny_lie = nested_array_file(4, uint64_t{1} << 26, 9, "");
    tiny_lie.resize(85, '\0');
    auto content = gguf::read_content(tiny_lie);
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error().message, "unexpected end of GGUF file");
    EXPECT_FALSE(gguf::read_content(nested_array_file(1, 1000, 0, std::string(999, 'x'))));
    EXPECT_FALSE(gguf::read_content(nested_array_file(2, 3, 8, std::string(20, '\0'))));

    // An honest 16 MiB byte array costs a small multiple of its size, not 48 bytes an element.
    constexpr uint64_t n = uint64_t{1} << 24;
    std::string big = nested_array_file(1, n, 0, std::string(n, '\x07'));
    auto read = gguf::read_content(big);
    ASSERT_TRUE(read) << read.error().message;
    const auto& arr = std::get<gguf::MetaArray>(read->metadata.at("k").value);
    EXPECT_EQ(arr.count, n);
    EXPECT_EQ(arr.raw.size(), n);
    long growth = read_growth(big, true);
    ASSERT_GE(growth, 0);
    EXPECT_LT(growth, 4 * static_cast<long>(n)) << growth;
}
