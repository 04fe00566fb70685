// Checking first-pool spends against the pool v2 statement.
#include "kelvarin_stark/runner_v1.hpp"

#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/stark.hpp"

namespace kelvarin_stark::runner_v1 {

namespace {

using kelvarin_core::json::Json;

note_v2::Digest felts(const kelvarin_core::rescue::Digest& d) { return {Felt(d[0]), Felt(d[1]), Felt(d[2]), Felt(d[3])}; }

}  // namespace

// The last field is payout plus fee, so a payout of 90 with a fee of 10 gives 100. The fee also
// stands in a field of its own, so the commitment covers the split as well as the sum.
prover_v2::Note public_note(const V1Inputs& in) { return {in.recipient, Felt(in.fee), in.payout + in.fee}; }

prover_v2::PoolV2PublicInputs statement_inputs(const V1Inputs& in) {
    prover_v2::PoolV2PublicInputs pi;
    pi.mode = Felt(1);
    pi.root = in.root;
    pi.nullifier = in.nullifier;
    pi.aux1 = in.out_commitment;
    // Recomputed from the clear recipient, fee and payout, so a proof made for other values meets
    // different public inputs.
    pi.aux2 = prover_v2::note_commitment(public_note(in));
    pi.depth = Felt(in.depth);
    return pi;
}

std::expected<V1Inputs, std::string> parse_inputs(const Json& value) {
    // The chain has already checked these; the runner checks again rather than trust its caller.
    auto parsed = kelvarin_core::stark::parse_public_inputs(value);
    if (!parsed) return std::unexpected(parsed.error().message);
    V1Inputs in;
    in.root = felts(parsed->root), in.nullifier = felts(parsed->nullifier);
    in.out_commitment = felts(parsed->out_commitment);
    in.fee = uint64_t(parsed->fee), in.payout = uint64_t(parsed->payout);
    in.recipient = Felt(uint64_t(parsed->recipient)), in.depth = uint64_t(parsed->depth);
    return in;
}

// Failures take two routes: a malformed request or malformed inputs give an error with a message,
// while a proof that does not decode or does not verify gives plain false.
std::expected<bool, std::string> answer(std::string_view request) {
    auto req = Json::parse(request);
    if (!req) return std::unexpected(req.error().message);
    const Json* op = req->get("op");
    if (!op || !op->as_str() || *op->as_str() != "verify") return std::unexpected("unknown op");
    const Json* proof_hex = req->get("proof_hex");
    const Json* inputs = req->get("public_inputs");
    if (!proof_hex || !proof_hex->as_str() || !inputs) return std::unexpected("request needs proof_hex and public_inputs");
    // Inputs are parsed before the proof is decoded, so a request with both bad inputs and bad hex
    // ends in an error, not in false.
    auto in = parse_inputs(*inputs);
    if (!in) return std::unexpected(in.error());
    auto bytes = kelvarin_core::hex::decode(*proof_hex->as_str());
    if (!bytes) return false;
    auto proof = Proof::from_bytes(*bytes);
    if (!proof) return false;
    // The conversion to bool drops any detail the verifier gives.
    return bool(prover_v2::verify_spend_v2(std::move(*proof), statement_inputs(*in)));
}

}  // namespace kelvarin_stark::runner_v1
