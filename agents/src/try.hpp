#pragma once
// Early return of a failed result inside the agent platform's sources: `KWP_TRY` moves the value
// of a successful result into `out`, `KWP_CHECK` only passes a failure on.
#include <expected>
#include <utility>

#define KWP_TRY(out, expr)                                              \
    do {                                                                \
        auto kwp_r_ = (expr);                                           \
        if (!kwp_r_) return std::unexpected(std::move(kwp_r_.error())); \
        out = std::move(*kwp_r_);                                       \
    } while (0)

#define KWP_CHECK(expr)                                                 \
    do {                                                                \
        auto kwp_r_ = (expr);                                           \
        if (!kwp_r_) return std::unexpected(std::move(kwp_r_.error())); \
    } while (0)
