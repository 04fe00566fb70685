// Starkx statements: the local checks of the public memory, then the page registration in the
// registry contract and the proof check by the verifier contract, both in the EVM subledger.
#include <algorithm>
#include <optional>

#include "kelvarin_core/evm.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/starkx.hpp"

namespace kelvarin_core::starkx {

namespace {

constexpr std::string_view LIST_NOT_LIST = "starkx word list must be a list";
constexpr std::string_view PUBLIC_INPUT_SIZE = "starkx public_input must carry 21 words (prod is appended by the gate)";
constexpr size_t PUBLIC_INPUT_SENT = 21;
constexpr size_t PUBLIC_INPUT_WORDS = 22;
constexpr size_t PI_OUTPUT_START = 8;
constexpr size_t PI_OUTPUT_END = 9;
constexpr size_t PI_PAGES = 18;
constexpr size_t PI_PAGE_HASH = 20;
constexpr size_t PI_PROD = 21;

constexpr std::array<uint8_t, 4> SEL_REGISTER{0x40, 0x5a, 0x63, 0x62};  // registerRegularMemoryPage
constexpr std::array<uint8_t, 4> SEL_IS_VALID{0x6a, 0x93, 0x85, 0x67};  // isValid(bytes32)
constexpr std::array<uint8_t, 4> SEL_VERIFY{0x1c, 0xb7, 0xdd, 0x79};    // verifyProofExternal

// The sync and transfer programs are not shipped yet; until they are, the accepted images are the
// all-zero images of their sizes and these are their Keccak-256 hashes.
Word zero_image_hash(size_t words) { return evm::keccak256(Bytes(words * 32, 0)); }

Word u64_word(uint64_t v) {
    Word w{};
    for (size_t i = 0; i < 8; ++i) w[31 - i] = static_cast<uint8_t>(v >> (8 * i));
    return w;
}

void put(Bytes& out, const Word& w) { out.insert(out.end(), w.begin(), w.end()); }

Bytes concat(const Words& words) {
    Bytes b;
    b.reserve(words.size() * 32);
    for (const auto& w : words) put(b, w);
    return b;
}

Result<Words> word_list(const Json& policy, std::string_view member, std::string_view missing) {
    const Json* v = policy.get(member);
    if (!v) return err(missing);
    const json::List* list = v->as_list();
    if (!list) return err(LIST_NOT_LIST);
    Words out;
    out.reserve(list->size());
    for (const auto& entry : *list) {
        auto w = parse_word(entry);
        if (!w) return std::unexpected(w.error());
        out.push_back(*w);
    }
    return out;
}

Result<Word> word_member(const Json& policy, std::string_view member, std::string_view missing) {
    const Json* v = policy.get(member);
    if (!v) return err(missing);
    return parse_word(*v);
}

Result<Words> proof_words(const Json& policy) {
    const Json* v = policy.get("proof");
    if (!v) return err("starkx policy missing proof");
    const std::string* s = v->as_str();
    if (!s) return err("starkx proof must be a hex string");
    std::string_view digits = *s;
    if (digits.size() >= 2 && digits.substr(0, 2) == "0x") digits.remove_prefix(2);
    auto bytes = hex::decode(digits);
    if (!bytes) return err("starkx proof is not valid hex");
    if (bytes->empty() || bytes->size() % 32 != 0) return err("starkx proof must be a non-empty multiple of 32 bytes");
    Words out(bytes->size() / 32);
    for (size_t i = 0; i < out.size(); ++i) std::copy_n(bytes->begin() + i * 32, 32, out[i].begin());
    return out;
}

Word slice_word(const Bytes& out, size_t at) {
    Word w{};
    std::copy_n(out.begin() + at, 32, w.begin());
    return w;
}

}  // namespace

const Word& sync_program_hash() {
    static const Word h = zero_image_hash(SYNC_IMAGE_WORDS);
    return h;
}

const Word& transfer_program_hash() {
    static const Word h = zero_image_hash(TRANSFER_IMAGE_WORDS);
    return h;
}

Result<Words> parse_pairs(const Json& value) {
    const json::List* list = value.as_list();
    if (!list) return err("starkx pairs must be a list");
    Words out;
    out.reserve(list->size() * 2);
    for (const auto& entry : *list) {
        const json::List* pair = entry.as_list();
        if (!pair || pair->size() != 2) return err("starkx pair must be [address, value]");
        const i128* address = (*pair)[0].as_int();
        if (!address) return err("starkx pair address must be an integer");
        if (*address < 0 || *address > 4294967295) return err("starkx pair address out of range");
        auto v = parse_word((*pair)[1]);
        if (!v) return std::unexpected(v.error());
        out.push_back(u64_word(static_cast<uint64_t>(*address)));
        out.push_back(*v);
    }
    return out;
}

Result<Words> extract_outputs(const Words& public_input, const Words& pair_words, const Word& program_hash,
                              size_t image_words, size_t n) {
    if (public_input.size() != PUBLIC_INPUT_WORDS) return err("starkx publicInput must have 22 words (1 page)");
    if (word_to_u64(public_input[PI_PAGES]) != 1) return err("starkx exactly one memory page supported");
    if (pair_words.size() % 2 != 0) return err("starkx pairs must be even");
    if (evm::keccak256(concat(pair_words)) != public_input[PI_PAGE_HASH]) return err("starkx page hash mismatch");
    const auto start = word_to_u64(public_input[PI_OUTPUT_START]);
    const auto end = word_to_u64(public_input[PI_OUTPUT_END]);
    if (!start || !end) return err("starkx bad output range");

    Bytes image(image_words * 32, 0);
    size_t filled = 0;
    Words outputs;
    std::optional<uint64_t> previous;
    for (size_t i = 0; i < pair_words.size(); i += 2) {
        // Addresses were written from 32-bit integers, so the word is always small.
        const uint64_t a = *word_to_u64(pair_words[i]);
        // Public memory is one value per address, read in address order: a repeated address could
        // overwrite a proved value and a reordered list could reorder the outputs.
        if (previous && a <= *previous) return err("starkx memory pairs must have strictly increasing addresses");
        previous = a;
        const Word& v = pair_words[i + 1];
        if (a >= 1 && a <= image_words) {
            std::copy(v.begin(), v.end(), image.begin() + (a - 1) * 32);
            ++filled;
        }
        if (a >= *start && a < *end) {
            if (outputs.size() == n) return err("starkx too many outputs");
            outputs.push_back(v);
        }
    }
    if (filled != image_words) return err("starkx program image incomplete");
    if (evm::keccak256(image) != program_hash) return err("starkx program hash mismatch");
    if (outputs.size() != n) return err("starkx output count mismatch");
    return outputs;
}

Bytes enc_array(const Words& words) {
    Bytes out;
    out.reserve(32 * (words.size() + 1));
    put(out, u64_word(words.size()));
    for (const auto& w : words) put(out, w);
    return out;
}

Bytes enc_call_register(const Words& pair_words, const Word& z, const Word& alpha, const Word& prime) {
    Bytes out(SEL_REGISTER.begin(), SEL_REGISTER.end());
    put(out, u64_word(128));
    put(out, z);
    put(out, alpha);
    put(out, prime);
    const Bytes arr = enc_array(pair_words);
    out.insert(out.end(), arr.begin(), arr.end());
    return out;
}

Bytes enc_call_3arrays(const Words& first, const Words& second, const Words& third) {
    const uint64_t l1 = 32 * (first.size() + 1);
    const uint64_t l2 = 32 * (second.size() + 1);
    Bytes out(SEL_VERIFY.begin(), SEL_VERIFY.end());
    put(out, u64_word(96));
    put(out, u64_word(96 + l1));
    put(out, u64_word(96 + l1 + l2));
    for (const Words* ws : {&first, &second, &third}) {
        const Bytes arr = enc_array(*ws);
        out.insert(out.end(), arr.begin(), arr.end());
    }
    return out;
}

Result<Verified> verify_statement(Json& state, const evm_contract::EvmBlockCtx& ctx, const EvmAddress& verifier,
                                  const EvmAddress& registry, const Word& program_hash, size_t image_words, size_t n,
                                  const Json& policy) {
    auto params = word_list(policy, "proof_params", "starkx policy missing proof_params");
    if (!params) return std::unexpected(params.error());
    auto proof = proof_words(policy);
    if (!proof) return std::unexpected(proof.error());
    auto public_input = word_list(policy, "public_input", "starkx policy missing public_input");
    if (!public_input) return std::unexpected(public_input.error());
    if (public_input->size() != PUBLIC_INPUT_SENT) return err(PUBLIC_INPUT_SIZE);
    const Json* pairs_value = policy.get("pairs");
    if (!pairs_value) return err("starkx policy missing pairs");
    auto pairs = parse_pairs(*pairs_value);
    if (!pairs) return std::unexpected(pairs.error());
    auto z = word_member(policy, "z", "starkx policy missing z");
    if (!z) return std::unexpected(z.error());
    auto alpha = word_member(policy, "alpha", "starkx policy missing alpha");
    if (!alpha) return std::unexpected(alpha.error());
    public_input->push_back(Word{});

    auto outputs = extract_outputs(*public_input, *pairs, program_hash, image_words, n);
    if (!outputs) return std::unexpected(outputs.error());

    const EvmAddress caller = pool_evm_address();
    const Bytes reg_call = enc_call_register(*pairs, *z, *alpha, cairo_prime());
    auto dry = evm_contract::call_readonly(state, ctx, caller, registry, reg_call, evm_contract::U256{},
                                           STATEMENT_CALL_GAS);
    if (!dry) return std::unexpected(dry.error());
    if (!dry->success || dry->output.size() < 96) return err("starkx page registration dry-run failed");
    const Word fact = slice_word(dry->output, 0);
    const Word prod = slice_word(dry->output, 64);

    Verified v;
    Bytes fact_call(SEL_IS_VALID.begin(), SEL_IS_VALID.end());
    put(fact_call, fact);
    auto known = evm_contract::call_readonly(state, ctx, caller, registry, fact_call, evm_contract::U256{},
                                             STATEMENT_CALL_GAS);
    if (!known) return std::unexpected(known.error());
    const bool registered = known->success && known->output.size() >= 32 && known->output[31] == 1;
    if (!registered) {
        auto reg = evm_contract::internal_call(state, ctx, caller, registry, reg_call, STATEMENT_CALL_GAS);
        if (!reg) return std::unexpected(reg.error());
        if (reg->output.size() < 96) return err("starkx page registration returned short output");
        if (slice_word(reg->output, 64) != prod) return err("starkx page registration prod mismatch");
        v.register_gas = reg->gas_used;
    }

    (*public_input)[PI_PROD] = prod;
    const Bytes verify_call = enc_call_3arrays(*params, *proof, *public_input);
    auto checked = evm_contract::call_readonly(state, ctx, caller, verifier, verify_call, evm_contract::U256{},
                                               STATEMENT_CALL_GAS);
    if (!checked) return std::unexpected(checked.error());
    if (!checked->success) return err("starkx proof verification failed");
    v.verify_gas = checked->gas_used;
    v.outputs = std::move(*outputs);
    return v;
}

}  // namespace kelvarin_core::starkx
