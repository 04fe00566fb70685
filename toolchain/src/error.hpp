#pragma once
// The one error kind of the compiler: a message shown to the user unchanged.
#include <expected>
#include <string>
#include <string_view>

namespace tavro_compiler {

struct CompileError {
    std::string message;
};

template <class T>
using CResult = std::expected<T, CompileError>;

inline std::unexpected<CompileError> fail(std::string message) {
    return std::unexpected(CompileError{std::move(message)});
}

}  // namespace tavro_compiler

// Returns the error of a CResult<void> step from the enclosing function.
#define TRY_VOID(e)                                                 \
    do {                                                            \
        if (auto r_ = (e); !r_) return std::unexpected(r_.error()); \
    } while (0)
