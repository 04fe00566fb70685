#pragma once
// Starkx statements for tests: the accepted program image, outputs after it, and the public input
// that names them.
#include <string>
#include <vector>

#include "kelvarin_core/evm.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/starkx.hpp"

namespace starkx_test {

using kelvarin_core::json::Json;
using kelvarin_core::json::List;
using kelvarin_core::starkx::Bytes;
using kelvarin_core::starkx::Word;
using kelvarin_core::starkx::Words;

// A word holding `v` in its bytes ending at `at` (31: a small word).
inline Word w(uint64_t v, size_t at = 31) {
    Word x{};
    for (size_t i = 0; i < 8 && at >= i; ++i) x[at - i] = static_cast<uint8_t>(v >> (8 * i));
    return x;
}
inline std::string wh(uint64_t v) { return kelvarin_core::starkx::word_hex(w(v)); }

inline Bytes concat(const Words& words) {
    Bytes all;
    for (const auto& x : words) all.insert(all.end(), x.begin(), x.end());
    return all;
}

struct Statement {
    Words pairs;         // flattened: address word, value word, ...
    Words public_input;  // 22 words, the last one left for prod
};

inline void rehash(Statement& st) { st.public_input[20] = kelvarin_core::evm::keccak256(concat(st.pairs)); }

// The accepted (all-zero) image of `image` words and `outputs` at the addresses after it.
inline Statement statement(size_t image, const Words& outputs) {
    Statement st;
    for (size_t a = 1; a <= image; ++a) {
        st.pairs.push_back(w(a));
        st.pairs.push_back(Word{});
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        st.pairs.push_back(w(image + 1 + i));
        st.pairs.push_back(outputs[i]);
    }
    st.public_input.assign(22, Word{});
    st.public_input[8] = w(image + 1);
    st.public_input[9] = w(image + 1 + outputs.size());
    st.public_input[18] = w(1);
    rehash(st);
    return st;
}

// The transaction policy carrying a statement; `k` is set for syncs only (k > 0).
inline Json policy(const Statement& st, const Words& proof, const Words& params, const Word& z, const Word& alpha,
                   int k = 0) {
    using kelvarin_core::starkx::word_hex;
    auto texts = [](const Words& ws, size_t n) {
        List l;
        for (size_t i = 0; i < n; ++i) l.push_back(Json(word_hex(ws[i])));
        return Json(std::move(l));
    };
    List pairs;
    for (size_t i = 0; i < st.pairs.size(); i += 2) {
        const auto a = *kelvarin_core::starkx::word_to_u64(st.pairs[i]);
        pairs.push_back(Json(List{Json(static_cast<unsigned long long>(a)), Json(word_hex(st.pairs[i + 1]))}));
    }
    Json p = Json::object();
    p.set("alpha", word_hex(alpha));
    p.set("pairs", Json(std::move(pairs)));
    p.set("proof", "0x" + kelvarin_core::hex::encode(concat(proof)));
    p.set("proof_params", texts(params, params.size()));
    p.set("public_input", texts(st.public_input, 21));
    p.set("z", word_hex(z));
    if (k > 0) p.set("k", k);
    return p;
}

}  // namespace starkx_test
