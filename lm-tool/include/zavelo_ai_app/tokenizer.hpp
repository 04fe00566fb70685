#pragma once
// Byte-level BPE tokenizer read from a tokenizer.json file: added (special) tokens, the NFC
// normalizer, the regex split pre-tokenizer, byte-to-character mapping and ranked merges.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zavelo_ai_app/error.hpp"

namespace zavelo_ai_app::tokenizer {

class Tokenizer {
public:
    static Result<Tokenizer> from_file(const std::string& path);
    static Result<Tokenizer> from_json(std::string_view json_text);

    Result<std::vector<uint32_t>> encode(std::string_view text, bool add_special_tokens) const;
    Result<std::string> decode(const std::vector<uint32_t>& ids, bool skip_special_tokens) const;
    std::optional<uint32_t> token_to_id(std::string_view token) const;

private:
    struct Added {
        uint32_t id;
        std::string content;
        bool special;
    };
    void bpe(const std::string& mapped, std::vector<uint32_t>& out) const;
    static std::string merge_key(std::string_view left, std::string_view right);
    Result<std::vector<std::string>> pre_tokenize(std::string_view text) const;

    std::unordered_map<std::string, uint32_t> vocab_;
    std::unordered_map<uint32_t, std::string> id_to_token_;
    std::unordered_map<std::string, size_t> merge_rank_;  // merge_key(left, right) -> rank
    std::vector<Added> added_;  // longest content first, for matching
    std::unordered_map<uint32_t, const Added*> added_by_id_;
    std::string split_pattern_;  // empty: no regex split
    bool nfc_ = false;
    std::optional<uint32_t> unk_id_;
};

// The bytes as UTF-8 text: each ill-formed part becomes U+FFFD (maximal subparts, as a lossy
// conversion does), so decoded text is always valid UTF-8.
std::string lossy_utf8(std::string_view bytes);

// The reversible byte <-> printable character table of byte-level BPE.
std::string byte_to_mapped(uint8_t b);

}  // namespace zavelo_ai_app::tokenizer
