// The second pool's public inputs and its in-process proof check.
#include <exception>
#include <optional>
#include <vector>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/stark.hpp"
#include "kelvarin_core/stark_v2.hpp"
#include "kelvarin_stark/prover_v2.hpp"

namespace kelvarin_core::stark_v2 {

namespace {

constexpr std::string_view MALFORMED_PI = "malformed stark v2 public inputs";
constexpr std::string_view PI_MODE = "malformed stark v2 public inputs (mode)";
constexpr std::string_view PI_DEPTH = "malformed stark v2 public inputs (depth)";
constexpr std::string_view PI_RANGE = "malformed stark v2 public inputs (scalar range)";
constexpr std::string_view MALFORMED_PROOF = "malformed stark v2 proof";
constexpr std::string_view INVALID_PROOF = "invalid stark v2 proof";
constexpr size_t MAX_PROOF_CHARS = 1'000'000;

kelvarin_stark::note_v2::Digest to_felts(const rescue::Digest& d) {
    using kelvarin_stark::field::Felt;
    return {Felt(d[0]), Felt(d[1]), Felt(d[2]), Felt(d[3])};
}

// The proof bytes of a lowercase hex text of 2 to 1,000,000 characters.
std::optional<std::vector<uint8_t>> proof_bytes(const Json& proof) {
    const std::string* text = proof.as_str();
    if (!text || text->size() < 2 || text->size() > MAX_PROOF_CHARS || text->size() % 2 != 0) return std::nullopt;
    for (char c : *text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    auto bytes = hex::decode(*text);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

Result<PublicInputsV2> parse_public_inputs_v2(const Json& v) {
    if (!v.key_set_eq({"mode", "root", "nullifier", "out_amount", "aux1", "aux2", "recipient", "depth"}))
        return err(MALFORMED_PI);
    PublicInputsV2 in;
    const i128* mode = v.get("mode")->as_int();
    if (!mode || (*mode != 1 && *mode != 2)) return err(PI_MODE);
    const i128* depth = v.get("depth")->as_int();
    if (!depth || *depth < 1 || *depth > 20) return err(PI_DEPTH);
    in.mode = *mode, in.depth = *depth;
    auto out_amount = stark::parse_decimal(*v.get("out_amount"), "out_amount");
    if (!out_amount) return err(out_amount.error());
    auto recipient = stark::parse_decimal(*v.get("recipient"), "recipient");
    if (!recipient) return err(recipient.error());
    if (*out_amount >= i128(rescue::P) || *recipient >= i128(rescue::P)) return err(PI_RANGE);
    in.out_amount = *out_amount, in.recipient = *recipient;
    for (auto [name, slot] : {std::pair{"root", &in.root}, std::pair{"nullifier", &in.nullifier},
                              std::pair{"aux1", &in.aux1}, std::pair{"aux2", &in.aux2}}) {
        auto d = stark::parse_pi_digest(*v.get(name), name);
        if (!d) return err(d.error());
        *slot = *d;
    }
    return in;
}

Result<void> verify_or_reject_v2(const Json& proof, const PublicInputsV2& in) {
    auto bytes = proof_bytes(proof);
    if (!bytes) return err(MALFORMED_PROOF);
    using kelvarin_stark::field::Felt;
    kelvarin_stark::note_v2::PoolV2PublicInputs pi;
    pi.root = to_felts(in.root), pi.nullifier = to_felts(in.nullifier);
    pi.aux1 = to_felts(in.aux1), pi.aux2 = to_felts(in.aux2);
    pi.mode = Felt(uint64_t(in.mode)), pi.out_amount = Felt(uint64_t(in.out_amount));
    pi.recipient = Felt(uint64_t(in.recipient)), pi.depth = Felt(uint64_t(in.depth));
    // Nothing a hostile proof provokes inside the verifier may escape as anything but a refusal.
    try {
        auto parsed = kelvarin_stark::Proof::from_bytes(*bytes);
        if (!parsed) return err(INVALID_PROOF);
        if (auto r = kelvarin_stark::prover_v2::verify_spend_v2(std::move(*parsed), pi); !r) return err(INVALID_PROOF);
        return {};
    } catch (...) {
        return err(INVALID_PROOF);
    }
}


Result<void> verify_deposit_or_reject(const Json& proof, const rescue::Digest& commitment, i128 amount,
                                      std::string_view malformed, std::string_view invalid) {
    auto bytes = proof_bytes(proof);
    if (!bytes) return err(malformed);
    // A note amount is a 64-bit number; nothing larger can be proved, so nothing larger is asked.
    if (amount < 0 || amount > i128(UINT64_MAX)) return err(invalid);
    try {
        auto parsed = kelvarin_stark::Proof::from_bytes(*bytes);
        if (!parsed) return err(invalid);
        if (!kelvarin_stark::prover_v2::verify_deposit(std::move(*parsed), to_felts(commitment), uint64_t(amount)))
            return err(invalid);
        return {};
    } catch (...) {
        return err(invalid);
    }
}

}  // namespace kelvarin_core::stark_v2
