#pragma once
// A small byte-level BPE tokenizer.json: the 256 byte characters, a few merges and the
// Qwen-style special tokens, with the Qwen pre-tokenizer pattern.
#include <string>

namespace tiny {
// Ids: 0..255 the byte characters in byte order, then the merged tokens, then the specials
// "<|endoftext|>" (kEndOfText) and "<|im_start|>", "<|im_end|>".
// `swap_first` exchanges the ids of bytes 0 and `swap_first` (so id 0 can stand for a digit).
std::string tokenizer_json(unsigned swap_first = 0);
inline constexpr unsigned kEndOfText = 300;
}  // namespace tiny
