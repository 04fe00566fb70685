#pragma once
// The statement of a pool v2 spend: 39 columns by 512 rows, 37 transition constraints,
// 34 periodic columns and 34 assertions.
#include <stdexcept>
#include <string>

#include "kelvarin_stark/note_v2.hpp"
#include "kelvarin_stark/stark.hpp"

namespace kelvarin_stark::air_v2 {

inline constexpr size_t TRACE_WIDTH = 39;
inline constexpr size_t TRACE_LENGTH = 512;
inline constexpr size_t NUM_CONSTRAINTS = 37;
inline constexpr size_t NUM_PERIODIC = 34;
inline constexpr size_t NUM_ASSERTIONS = 34;
inline constexpr size_t MAX_DEPTH = 20;

// Raised when a statement cannot be built for a trace description or depth.
class ConstructionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// First row of the range region for depth m: 64 · (ceil(m / 4) + 1).
size_t range_start(size_t depth);
// The inverse of the Rescue MDS matrix, by rows.
const std::array<std::array<Felt, 12>, 12>& mds_inverse();

class PoolV2Air final : public Air {
public:
    // Throws ConstructionError for a trace shape other than 39 × 512 or a depth outside 1..20.
    PoolV2Air(size_t trace_width, size_t trace_length, const note_v2::PoolV2PublicInputs& inputs);

    size_t trace_width() const override { return TRACE_WIDTH; }
    size_t trace_length() const override { return TRACE_LENGTH; }
    const std::vector<ConstraintDegree>& constraint_degrees() const override;
    const std::vector<Assertion>& assertions() const override { return assertions_; }
    const std::vector<std::vector<Felt>>& periodic_columns() const override { return periodic_; }
    void evaluate(std::span<const Felt> current, std::span<const Felt> next, std::span<const Felt> periodic,
                  std::span<Felt> out) const override;
    void evaluate(std::span<const Ext2> current, std::span<const Ext2> next, std::span<const Ext2> periodic,
                  std::span<Ext2> out) const override;
    size_t depth() const { return depth_; }

private:
    note_v2::PoolV2PublicInputs inputs_;
    size_t depth_;
    std::vector<std::vector<Felt>> periodic_;
    std::vector<Assertion> assertions_;
};

// The 34 periodic columns for tree depth m.
std::vector<std::vector<Felt>> build_periodic_columns(size_t depth);

}  // namespace kelvarin_stark::air_v2
