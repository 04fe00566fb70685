#pragma once
// A STARK prover and verifier over the Goldilocks field: BLAKE3 Merkle commitments, a BLAKE3
// Fiat-Shamir coin, DEEP composition and FRI with folding factor 2 in the quadratic extension.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "kelvarin_stark/blake3.hpp"
#include "kelvarin_stark/field.hpp"

namespace kelvarin_stark {

using field::Ext2;
using field::Felt;
using blake3::Hash;

struct ProofOptions {
    uint8_t blowup = 16;
    uint8_t num_queries = 27;
    uint8_t grinding_bits = 0;
    uint8_t field_extension = 2;
    uint8_t fri_folding = 2;
    uint8_t fri_remainder_max_degree = 7;

    // Bits of conjectured security for a trace of the given length.
    uint32_t conjectured_security(uint64_t trace_length) const;
    bool operator==(const ProofOptions&) const = default;
};

// Degree of one transition constraint: its degree in the trace values and the cycles of the
// periodic columns it multiplies by.
struct ConstraintDegree {
    uint32_t base;
    std::vector<uint32_t> cycles;
    uint64_t full(uint64_t trace_length) const;
};

// One boundary value: the trace holds `value` at `column`, `step`.
struct Assertion {
    size_t column;
    size_t step;
    Felt value;
};

// The statement a proof is checked against.
class Air {
public:
    virtual ~Air() = default;
    virtual size_t trace_width() const = 0;
    virtual size_t trace_length() const = 0;
    virtual const std::vector<ConstraintDegree>& constraint_degrees() const = 0;
    virtual const std::vector<Assertion>& assertions() const = 0;
    // Each column's length is its cycle, a power of two dividing the trace length.
    virtual const std::vector<std::vector<Felt>>& periodic_columns() const = 0;
    virtual void evaluate(std::span<const Felt> current, std::span<const Felt> next, std::span<const Felt> periodic,
                          std::span<Felt> out) const = 0;
    virtual void evaluate(std::span<const Ext2> current, std::span<const Ext2> next, std::span<const Ext2> periodic,
                          std::span<Ext2> out) const = 0;
    // How many trace-length columns the composition polynomial is split into.
    size_t composition_columns() const;
};

struct Proof {
    // Context: the trace shape and the options the prover chose.
    uint32_t trace_width = 0;
    uint32_t trace_length = 0;
    ProofOptions options;
    uint8_t num_unique_queries = 0;
    // Commitments.
    Hash trace_root{};
    Hash composition_root{};
    std::vector<Hash> fri_roots;
    // Openings at the query positions, in ascending position order.
    std::vector<std::vector<Felt>> trace_rows;
    std::vector<std::vector<Hash>> trace_paths;
    std::vector<std::vector<Ext2>> composition_rows;
    std::vector<std::vector<Hash>> composition_paths;
    // Out-of-domain evaluations at z and z·w.
    std::vector<Ext2> ood_current;
    std::vector<Ext2> ood_next;
    std::vector<Ext2> ood_composition;
    // FRI: per layer, per query, the pair of values at x and -x with its path; then the remainder.
    std::vector<std::vector<std::array<Ext2, 2>>> fri_pairs;
    std::vector<std::vector<std::vector<Hash>>> fri_paths;
    std::vector<Ext2> fri_remainder;
    uint64_t pow_nonce = 0;

    std::vector<uint8_t> to_bytes() const;
    // Reads one proof; bytes after it are not examined.
    static std::expected<Proof, std::string> from_bytes(std::span<const uint8_t> bytes);
};

std::expected<Proof, std::string> prove(const Air& air, const std::vector<std::vector<Felt>>& trace,
                                        std::span<const Felt> public_elements, const ProofOptions& options);
std::expected<void, std::string> verify(const Air& air, const Proof& proof, std::span<const Felt> public_elements,
                                        uint32_t min_security_bits);

}  // namespace kelvarin_stark
