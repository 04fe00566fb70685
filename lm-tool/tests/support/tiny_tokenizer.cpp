#include "support/tiny_tokenizer.hpp"

#include <vector>

#include "zavelo_ai_app/tokenizer.hpp"

namespace tiny {

namespace {
std::string json_escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
        else out += static_cast<char>(c);
    }
    return out;
}
}  // namespace

std::string tokenizer_json(unsigned swap_first) {
    using zavelo_ai_app::tokenizer::byte_to_mapped;
    std::string vocab;
    for (unsigned b = 0; b < 256; ++b) {
        vocab += (b ? "," : "") + std::string("\"") + json_escape(byte_to_mapped(static_cast<uint8_t>(b))) + "\":" + std::to_string(b == 0 ? swap_first : b == swap_first ? 0 : b);
    }
    const std::string sp = byte_to_mapped(' ');
    // Merges in rank order; each result gets the next id from 256.
    const std::vector<std::pair<std::string, std::string>> merges = {
        {"t", "h"}, {"th", "e"}, {sp, "the"}, {"i", "s"}, {sp, "is"}, {"Z", "A"}, {"ZA", "V"}, {"e", "r"}};
    std::string merge_list;
    unsigned id = 256;
    for (const auto& [a, b] : merges) {
        vocab += ",\"" + json_escape(a + b) + "\":" + std::to_string(id++);
        merge_list += (merge_list.empty() ? "" : ",") + std::string("\"") + json_escape(a) + " " + json_escape(b) + "\"";
    }
    std::string pattern =
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+)";
    return std::string(R"({"version":"1.0","added_tokens":[)") +
           R"({"id":300,"content":"<|endoftext|>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},)"
           R"({"id":301,"content":"<|im_start|>","special":true},{"id":302,"content":"<|im_end|>","special":true}],)"
           R"("normalizer":{"type":"NFC"},"pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":")" +
           pattern +
           R"("},"behavior":"Isolated","invert":false},{"type":"ByteLevel","add_prefix_space":false,"trim_offsets":false,"use_regex":false}]},)"
           R"("post_processor":{"type":"ByteLevel"},"decoder":{"type":"ByteLevel"},)"
           R"("model":{"type":"BPE","dropout":null,"unk_token":null,"vocab":{)" +
           vocab + "},\"merges\":[" + merge_list + "]}}";
}

}  // namespace tiny
